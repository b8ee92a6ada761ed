// Harnesses feeding hostile bytes to every decoder of outside input. A harness file defines
// its entry with TAVMIRA_FUZZ_TARGET(name): in a fuzzer build (TAVMIRA_FUZZER) that is the
// fuzzer's entry point, in the replay test it is registered under name, and the saved inputs
// of fuzz/corpus/<name>/ are fed to it. A harness only checks that decoding ends, whatever it
// answers; the sanitizers catch what goes wrong inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmira::fuzz {

using Target = void (*)(std::string_view in);

bool Register(const char* name, Target t);
// Every registered harness by name, sorted.
std::vector<std::pair<std::string, Target>> Targets();

// A directory of this process's own, made on first use and removed at exit.
const std::string& ScratchDir();
// Replaces path's contents with data.
void WriteFile(const std::string& path, std::string_view data);
// Sends standard output to /dev/null: some decoders print their complaints there, which
// would only slow a fuzzer down (libFuzzer reports on standard error).
void QuietStdout();

}  // namespace tavmira::fuzz

#ifdef TAVMIRA_FUZZER
#define TAVMIRA_FUZZ_TARGET(name)                                           \
  static void FuzzOne(std::string_view in);                                 \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
    ::tavmira::fuzz::QuietStdout();                                         \
    return 0;                                                               \
  }                                                                         \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));   \
    return 0;                                                               \
  }                                                                         \
  static void FuzzOne(std::string_view in)
#else
#define TAVMIRA_FUZZ_TARGET(name)                                                             \
  static void FuzzOne(std::string_view in);                                                   \
  [[maybe_unused]] static const bool kRegistered = ::tavmira::fuzz::Register(#name, FuzzOne); \
  static void FuzzOne(std::string_view in)
#endif
