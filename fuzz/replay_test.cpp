// Feeds every saved input of fuzz/corpus/<harness>/ to its harness: the inputs that once
// crashed a decoder, and a small corpus of each, stay tests without the fuzzer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

fs::path CorpusRoot() {
  const char* src = std::getenv("TAVMIRA_SOURCE_DIR");
  return fs::path(src ? src : ".") / "fuzz" / "corpus";
}

TEST(FuzzCorpus, EveryHarnessHasSavedInputs) {
  std::set<std::string> dirs;
  for (const auto& e : fs::directory_iterator(CorpusRoot()))
    if (e.is_directory()) dirs.insert(e.path().filename().string());
  std::set<std::string> names;
  for (const auto& [name, t] : tavmira::fuzz::Targets()) names.insert(name);
  EXPECT_EQ(dirs, names);
}

TEST(FuzzCorpus, SavedInputsDecodeWithoutFault) {
  for (const auto& [name, target] : tavmira::fuzz::Targets()) {
    fs::path dir = CorpusRoot() / name;
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
      for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty()) << name;
    for (const auto& f : files) {
      SCOPED_TRACE(f.string());
      std::ifstream in(f, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target(data);
    }
  }
}

}  // namespace
