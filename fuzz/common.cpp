// The registry of harnesses and the scratch files some decoders need.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fuzz/fuzz.h"

namespace tavmira::fuzz {

namespace {
// A function-local static is built on the first call, so harnesses can register from static
// initializers in other files, whatever order those run in. A second target under the same name
// replaces the first.
std::map<std::string, Target>& Registry() {
  static std::map<std::string, Target> r;
  return r;
}
}  // namespace

bool Register(const char* name, Target t) {
  Registry()[name] = t;
  return true;
}

std::vector<std::pair<std::string, Target>> Targets() {
  return {Registry().begin(), Registry().end()};
}

const std::string& ScratchDir() {
  static const std::string dir = [] {
    // Memory-backed when the host has it: harnesses rewrite their file on every input.
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? "/dev/shm"
                                     : std::filesystem::temp_directory_path();
    auto d = base / ("tavmira-fuzz-" + std::to_string(::getpid()));
    // A killed process runs no exit handler, and its pid can come round again, so a leftover
    // folder is cleared first.
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    // The exit handler captures nothing, so it needs a static to read. This one is complete before
    // atexit is called and is therefore destroyed after the handler has run; dir is completed
    // later and would already be gone.
    static std::string keep = d.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return d.string();
  }();
  return dir;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}

void QuietStdout() {
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::close(fd);
  }
}

}  // namespace tavmira::fuzz
