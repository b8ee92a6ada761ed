// Tests of the small tools: files, texts and locks.
#include "pub/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "pub/bytes_test_helper.h"

namespace {

using namespace tavmira::pub;
namespace fs = std::filesystem;

using pubtest::TempDir;

// Checks the small tools by their results, with real files in a temporary directory for the file
// tests and literal texts for the rest. ReadAll returns a file's bytes so that a test can compare
// what Copy left behind; a file that cannot be opened reads as empty. Two tests change state of
// the whole process, the program path and the working directory, and reset it as their last step.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Files, IsExistAndFileSize) {
  TempDir d;
  std::ofstream(d / "f") << "12345";
  EXPECT_TRUE(IsExist(d / "f"));
  EXPECT_TRUE(IsExist(d.path.string()));
  EXPECT_FALSE(IsExist(d / "g"));
  auto f = OsFile::Open(d / "f", O_RDONLY);
  ASSERT_TRUE(f);
  // Moves off the start first, to show that the size does not depend on the position the caller
  // left.
  ASSERT_TRUE((*f)->Seek(3, 0));
  EXPECT_EQ(FileSize(**f), 5);
  // Seeking by 0 from the current position reports it without moving.
  EXPECT_EQ(*(*f)->Seek(0, 1), 0);  // back at the start
}

// The steps build on each other: each copy meets the files the earlier ones left, so their order
// matters.
TEST(Files, CopyRespectsOverwriteAlsoIntoADirectory) {
  TempDir d;
  std::ofstream(d / "src") << "new content";
  std::ofstream(d / "dst") << "old";
  EXPECT_EQ(*Copy(d / "dst", d / "src", false), 0);
  EXPECT_EQ(ReadAll(d / "dst"), "old");
  // The result is the number of bytes copied, and "new content" has 11.
  EXPECT_EQ(*Copy(d / "dst", d / "src", true), 11);
  EXPECT_EQ(ReadAll(d / "dst"), "new content");
  fs::create_directories(d.path / "dir");
  // The directory exists but holds no "src" yet, so the copy goes ahead even without overwrite.
  EXPECT_EQ(*Copy(d / "dir", d / "src", false), 11);
  EXPECT_EQ(ReadAll(d / "dir/src"), "new content");
  // an existing file inside the directory is not replaced without overwrite
  std::ofstream(d / "dir/src") << "kept";
  EXPECT_EQ(*Copy(d / "dir", d / "src", false), 0);
  EXPECT_EQ(ReadAll(d / "dir/src"), "kept");
  // The trailing slash covers the branch that adds no separator of its own.
  EXPECT_EQ(*Copy(d / "dir/", d / "src", true), 11);
  EXPECT_EQ(ReadAll(d / "dir/src"), "new content");
  auto notRegular = Copy(d / "x", d / "dir", true);
  ASSERT_FALSE(notRegular);
  EXPECT_EQ(notRegular.error().String(), d / "dir" + " is not a regular file");
  EXPECT_FALSE(Copy(d / "x", d / "missing", true));
  // Copy does not create missing parent directories, so opening the target fails.
  EXPECT_FALSE(Copy(d / "no/dir/x", d / "src", true));
}

TEST(Files, RangeDir) {
  TempDir d;
  for (const char* n : {"a", "b", "c"}) std::ofstream(d / n) << n;
  fs::create_directories(d.path / "sub");
  // A set, because the order in which a directory lists its entries is not fixed.
  std::set<std::string> names;
  ASSERT_TRUE(RangeDirByPath(d.path.string(), [&](const FileStat& fi) -> Status {
    names.insert(fi.Name + (fi.IsDir() ? "/" : ""));
    return {};
  }));
  // The exact comparison also shows that "." and ".." are not passed to the callback.
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "sub/"}));
  int calls = 0;
  auto s = RangeDirByPath(d.path.string(), [&](const FileStat&) -> Status {
    calls++;
    return FailText("stop");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().String(), "stop");
  // The directory has four entries, so a single call proves that the first error ends the walk.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(RangeDirByPath(d / "missing", [](const FileStat&) -> Status { return {}; }));
}

TEST(Files, GetWorkPath) {
  SetProgramPath("/usr/local/./bin/../bin/tavmira");
  EXPECT_EQ(GetWorkPath(), "/usr/local/bin");
  SetProgramPath("rel/prog");
  // "rel" need not exist, since the path is only joined and cleaned as text.
  EXPECT_EQ(GetWorkPath(), fs::current_path().string() + "/rel");
  // An empty path brings back the lookup through /proc/self/exe for whatever runs later in this
  // process.
  SetProgramPath("");
}

TEST(Texts, Small) {
  EXPECT_EQ(GetDomainFromHost("myhost:8080"), "myhost");
  EXPECT_EQ(GetDomainFromHost("10.0.0.1:9000"), "");
  EXPECT_EQ(GetDomainFromHost("localhost"), "localhost");
  EXPECT_FALSE(IsNum(""));
  EXPECT_TRUE(IsNum("007"));
  EXPECT_FALSE(IsNum("12a"));
  // Each of these digits is three bytes long in UTF-8, and none of the bytes is an ASCII digit.
  EXPECT_FALSE(IsNum("\xef\xbc\x91\xef\xbc\x92"));  // full-width digits
  EXPECT_TRUE(MatchMac("00-1A-2b-3C-4d-5E"));
  EXPECT_FALSE(MatchMac("00:1A:2b:3C:4d:5E"));
  EXPECT_TRUE(MatchIPv4("192.168.1.1"));
  EXPECT_FALSE(MatchIPv4("192.168.1"));
  for (auto h : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(IsLocalMailHost(h)) << h;
  // Near misses: names that merely begin like a loopback address, another loopback address, an
  // empty host and a trailing dot.
  for (auto h : {"127.mail.example.com", "127.0.0.1.example.com", "127.0.0.2", "", "localhost."})
    EXPECT_FALSE(IsLocalMailHost(h)) << h;
  testing::internal::CaptureStdout();
  auto m = Txt2Map("a=1;b;c=2=3");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"c", "2"}}));
  // Each item is echoed before its pair, and "b" has no pair line.
  EXPECT_EQ(out, "a=1\na 1\nb\nc=2=3\nc 2\n");
}

TEST(Texts, ReadTavmiraLocalUrl) {
  TempDir d;
  fs::path old = fs::current_path();
  // The configuration file is found by a relative name, so the test has to move into its own
  // directory.
  fs::current_path(d.path);
  EXPECT_EQ(ReadTavmiraLocalUrl(), "http://127.0.0.1:9000");
  std::ofstream("SystemVars.json") << R"({"ServicePort":8123,"Other":1})";
  EXPECT_EQ(ReadTavmiraLocalUrl(), "http://127.0.0.1:8123");
  std::ofstream("SystemVars.json") << R"({"ServicePort":0})";
  EXPECT_EQ(ReadTavmiraLocalUrl(), "http://127.0.0.1:9000");
  // A text where a number belongs makes decoding fail, which gives an empty URL and not the
  // default port.
  std::ofstream("SystemVars.json") << R"({"ServicePort":"x"})";
  EXPECT_EQ(ReadTavmiraLocalUrl(), "");
  fs::current_path(old);
}

TEST(Locks, WithLockReleasesOnEveryPath) {
  std::mutex mu;
  int n = 0;
  WithLock(mu, [&] { n++; });
  EXPECT_TRUE(mu.try_lock());
  // The successful try_lock took the mutex, so it must be given back before WithLock locks it
  // again.
  mu.unlock();
  try {
    WithLock(mu, [&] { throw std::runtime_error("fatal"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  // Only the first callback counts up; the second throws.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(NoNextRunTime.Unix, 1406851200);
}

}  // namespace
