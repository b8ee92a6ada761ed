// Tests of the file stores: files by name and identifier, content files, and misuse that
// stops the program.
#include "mimei/mmpub/filestore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pub/id.h"

namespace mm = tavmira::mimei::mmpub;
namespace fs = std::filesystem;

namespace {
// Runs the disk stores against real directories and checks both the returned results and what is
// left on disk. Each test first makes a Dir, whose path joins the process id and the test name, so
// that parallel runs do not meet; it is emptied before use and removed at the end. The store is
// then pointed at that path or at directories below it. The last test does its write in a child
// process, because the file-size limit it sets would hamper the rest of the run.
struct Dir {
  fs::path p;
  Dir() {
    p = fs::path(testing::TempDir()) /
        ("mmpub_fs_" + std::to_string(getpid()) + "_" +
         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(p);
  }
  ~Dir() { fs::remove_all(p); }
};
}  // namespace

TEST(FileStore, PathsStayInsideTheDirectory) {
  Dir d;
  mm::BaseDiskFileStore mac(true), cur;
  ASSERT_TRUE(mac.SetPath((d.p / "mac").string()));
  ASSERT_TRUE(cur.SetPath((d.p / "mid").string()));
  std::string id = tavmira::pub::BtArray2MacID(std::string_view("x"));
  EXPECT_EQ(mac.GetPath(id), (d.p / "mac" / id).string());
  // This file lies beside the two store directories, exactly where "../hostkey.cfg" would lead
  // from either of them.
  std::ofstream((d.p / "hostkey.cfg").string()) << "secret";

  // The second name climbs out only after its dots are resolved, ".." is the parent, and the empty
  // name is the store directory itself, which RemoveAll must not take.
  for (const char* bad : {"../hostkey.cfg", "a/../../hostkey.cfg", "..", ""}) {
    EXPECT_TRUE(cur.Open(bad).error().Is(mm::ErrBadFileName)) << bad;
    EXPECT_TRUE(mac.Open(bad).error().Is(mm::ErrBadFileName)) << bad;
    EXPECT_FALSE(cur.Stat(bad)) << bad;
    EXPECT_FALSE(cur.RemoveAll(bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(d.p / "hostkey.cfg"));
  // a content store takes identifiers only
  EXPECT_TRUE(mac.Create("plain.txt").error().Is(mm::ErrBadFileName));
  EXPECT_FALSE(fs::exists(d.p / "mac" / "plain.txt"));
  ASSERT_TRUE(cur.Create("sub.txt"));
  EXPECT_TRUE(fs::exists(d.p / "mid" / "sub.txt"));
}

TEST(FileStore, RemoveTakesOneEntry) {
  Dir d;
  mm::BaseDiskFileStore s;
  ASSERT_TRUE(s.SetPath(d.p.string()));
  fs::create_directories(d.p / "full");
  std::ofstream((d.p / "full" / "f").string()) << "x";
  fs::create_directories(d.p / "empty");
  // The directory still holds "f", so the removal has to fail and leave that file in place.
  auto st = s.RemoveAll("full");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().String().find("directory not empty"), std::string::npos);
  EXPECT_TRUE(fs::exists(d.p / "full" / "f"));
  EXPECT_TRUE(s.RemoveAll("empty"));
  EXPECT_FALSE(fs::exists(d.p / "empty"));
}

TEST(FileStore, ContentFiles) {
  Dir d;
  auto store = std::make_shared<mm::BaseDiskFileStore>(true);
  ASSERT_TRUE(store->SetPath(d.p.string()));
  auto id = mm::BtArray2Macfile(*store, "hello");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, tavmira::pub::BtArray2MacID(std::string_view("hello")));
  EXPECT_TRUE(mm::IsExist(*store, *id));
  // a second call finds the file and does not write it again
  std::ofstream(store->GetPath(*id)) << "marker";
  // Had the bytes been written again, the file would now hold "hello" instead of "marker".
  EXPECT_EQ(*mm::BtArray2Macfile(*store, "hello"), *id);
  std::ifstream in(store->GetPath(*id));
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "marker");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(d.p)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary left beside it

  mm::FileStoreOpener op(store, *id);
  auto fi = mm::FileInfoOS2Api(op.Stat());
  ASSERT_TRUE(fi);
  EXPECT_EQ((*fi)->FName, *id);
  // Six is the length of "marker", so the size comes from the file on disk and not from the five
  // bytes first stored.
  EXPECT_EQ((*fi)->FSize, 6);
  mm::FileStoreOpener missing(store, tavmira::pub::BtArray2MacID(std::string_view("nope")));
  EXPECT_FALSE(missing.Stat());
  EXPECT_FALSE(mm::FileInfoOS2Api(
      tavmira::pub::Result<tavmira::pub::FileStat>(tavmira::pub::FailText("gone"))));
}

namespace {
void WriteUnderFileLimit(mm::BaseDiskFileStore& store, const std::string& data,
                         const fs::path& dir) {
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit come back as a
  // failure that BtArray2Macfile can handle.
  signal(SIGXFSZ, SIG_IGN);
  // The limit of 4096 bytes is far below the 65536 the caller passes, so the file can be begun but
  // not completed.
  rlimit lim{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &lim);
  auto r = mm::BtArray2Macfile(store, data);
  bool clean = !r && !fs::exists(store.GetPath(tavmira::pub::BtArray2MacID(data)));
  size_t left = 0;
  // Counts whatever is in the directory, so a leftover temporary fails the test as well as a file
  // under the identifier.
  for (auto& e : fs::directory_iterator(dir)) left += e.exists() ? 1 : 0;
  // The exit code is the only verdict the parent sees: 0 when the call failed and the directory is
  // empty.
  _exit(clean && left == 0 ? 0 : 1);
}
}  // namespace

// A write cut short by the file-size limit leaves nothing under the content name.
TEST(FileStoreDeathTest, InterruptedWriteLeavesNoContentFile) {
  Dir d;
  mm::BaseDiskFileStore store(true);
  ASSERT_TRUE(store.SetPath(d.p.string()));
  std::string data(1 << 16, 'z');
  std::string id = tavmira::pub::BtArray2MacID(data);
  EXPECT_EXIT(WriteUnderFileLimit(store, data, d.p), testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(store.GetPath(id)));
}
