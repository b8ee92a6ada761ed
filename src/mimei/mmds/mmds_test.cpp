// Data sources: finding the master, adopting a linked directory, and the failures that stop
// a start.
#include "mimei/mmds/mmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/adapters.h"
#include "mimei/mmdb/backup.h"
#include "mimei/mmdb/boltdb/boltdb.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/id.h"
#include "tests/common/helpers.h"

namespace tavmira::mimei::mmds {
namespace {

namespace fs = std::filesystem;

// Runs MMDSMangaer::Init against real directories and symlinks, with a real key-value database
// behind the bus. The fixture makes a temporary directory the working directory and creates
// "filestore" and "mac" there, so the tests use the short relative paths that Init gets as dspath
// and as its default macDir. Each test lays out links and files, starts a manager, then looks at
// the directory, the link names and the "datasource" and "ds2mid" records. A restart is played by
// a second manager on the same bus.
class FakeBus : public Bus {
 public:
  explicit FakeBus(std::shared_ptr<mmdb::dbpub::IKvDb> d) : db(std::move(d)) {}
  api::RedisDataer& SysDB() override { return db; }
  std::string GetSystemID() override { return pub::CreateID("owner", 0); }
  mmdb::redis::RedisDb db;
};

void Write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it is saved here and put back in
    // TearDown, before dir_ is destroyed.
    old_ = fs::current_path();
    fs::current_path(dir_.Path());
    ASSERT_TRUE(mgr.init("db", "level"));
    bus = std::make_unique<FakeBus>(*mgr.Select("mmdb", false));
    fs::create_directories("filestore");
    fs::create_directories("mac");
  }
  void TearDown() override {
    // The bus holds a database obtained from mgr and has to let go of it before mgr is closed.
    bus.reset();
    (void)mgr.Close();
    fs::current_path(old_);
  }
  // Reads through ObjHget, which decodes the stored value; a field that was never set comes back
  // as "".
  std::string Master() {
    std::string m;
    EXPECT_TRUE(api::ObjHget(m, bus->SysDB(), "datasource", "master"));
    return m;
  }
  // A content file and a backup of a database in the node's own mac.
  void FillMac() {
    // The file lies directly in mac and the backup one level down, so the adoption has to handle
    // both depths.
    Write(fs::path("mac") / content, "content");
    auto live = mgr.Select("branchdb", false);
    ASSERT_TRUE(live);
    ASSERT_TRUE((*live)->Put("k", "v"));
    fs::path bdir = fs::path("mac") / (branch + ".db");
    fs::create_directories(bdir);
    auto store = mmdb::boltdb::OpenDatabase(bdir.string());
    ASSERT_TRUE(store);
    auto bucket = (*store)->Select(mmdb::kBackupBucket, false);
    ASSERT_TRUE(mmdb::BackupUpdates(mgr, "branchdb", *bucket, 0, 0));
    // Closed here so that the backup is finished before an adoption copies its file.
    ASSERT_TRUE((*store)->Close());
  }

  tests::TempDir dir_{"mmds"};
  fs::path old_;
  mmdb::MMDbMangaer mgr;
  std::unique_ptr<FakeBus> bus;
  std::string content = pub::CreateID("content", 0);
  std::string branch = pub::CreateID("branch", 0);
};

TEST_F(DataSourceTest, NothingLinkedKeepsTheNodesOwnStore) {
  // A real directory, not a symlink: Init logs it and goes on, and still succeeds.
  fs::create_directories("filestore/plain");  // left alone
  MMDSMangaer m;
  ASSERT_TRUE(m.Init(bus.get(), "filestore"));
  EXPECT_EQ(m.MasterDS(), nullptr);
  EXPECT_EQ(m.MasterID(), "");
  EXPECT_EQ(Master(), "");
  EXPECT_TRUE(fs::exists("filestore/plain"));
  EXPECT_TRUE(pub::ErrToBeContinued->Is(m.InitNodeFileStore("x").error()));
}

TEST_F(DataSourceTest, ALinkIsAdoptedWithTheNodesFilesAtTheirPaths) {
  FillMac();
  std::string a = pub::CreateID("a", 0), b = pub::CreateID("b", 0);
  Write("ext/" + a, "a");
  Write("ext/" + b, "b");
  // Nine characters, not 27, so this name must be missing from the "ds2mid" set checked below.
  Write("ext/notes.txt", "other");
  fs::create_directory_symlink(fs::absolute("ext"), "filestore/link");
  MMDSMangaer m;
  auto s = m.Init(bus.get(), "filestore");
  ASSERT_TRUE(s) << s.error().String();
  std::string id = m.MasterID();
  ASSERT_EQ(id.size(), 27u);
  ASSERT_NE(m.MasterDS(), nullptr);
  // Compares the exact bytes: ID is the only field written, and the line ends with a newline.
  EXPECT_EQ(tests::ReadFile("ext/config.json"), "{\"ID\":\"" + id + "\"}\n");
  // HGet shows the raw value, which is the id as a quoted JSON string; Master() would return it
  // without the quotes.
  EXPECT_EQ(*bus->SysDB().HGet("datasource", "master"), "\"" + id + "\"");
  EXPECT_TRUE(fs::is_symlink("filestore/" + id));
  // Looks at the link itself. A plain exists would follow it and could not tell a missing link
  // from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status("filestore/link")));
  auto listed = api::GoZrange(bus->SysDB(), "ds2mid" + id, 0, -1);
  ASSERT_TRUE(listed);
  std::set<std::string> names;
  for (auto& sp : *listed) names.insert(sp.Member);
  // The node's content file also has a 27-character name, yet is absent here because the names are
  // listed before the copy.
  EXPECT_EQ(names, (std::set<std::string>{a, b}));
  // The node's files, subdirectories kept.
  EXPECT_EQ(tests::ReadFile("ext/" + content), "content");
  fs::path copied = fs::path("ext") / (branch + ".db");
  EXPECT_TRUE(fs::exists(copied / "bolt.db"));
  // Would exist if the copy flattened the tree and dropped the subdirectory.
  EXPECT_FALSE(fs::exists("ext/bolt.db"));
  auto view = mmdb::GetBackupKvDb(copied.string(), "1000");
  ASSERT_TRUE(view) << view.error().String();
  // Reading k back through the copied backup shows that the file arrived usable and not merely
  // present.
  EXPECT_EQ(*(*view)->Get("k"), std::optional<std::string>("v"));
  for (auto& e : fs::recursive_directory_iterator("ext"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  // The next start opens the master by its id, without walking filestore.
  fs::create_directory_symlink(fs::absolute("ext"), "filestore/second");
  MMDSMangaer again;
  ASSERT_TRUE(again.Init(bus.get(), "filestore"));
  EXPECT_EQ(again.MasterID(), id);
  // A walk would have renamed this link to an id, so its old name proves that none took place.
  EXPECT_TRUE(fs::is_symlink("filestore/second"));

  // A master that lost its configuration stops the start.
  fs::remove("ext/config.json");
  MMDSMangaer lost;
  auto r = lost.Init(bus.get(), "filestore");
  ASSERT_FALSE(r);
  // The parentheses are empty because the message prints the ID just read, and without config.json
  // that is "".
  EXPECT_EQ(r.error().String(), "filestore ()no inited");
}

TEST_F(DataSourceTest, AFailedCopyFailsTheAdoptionAndChangesNothing) {
  FillMac();
  // Something CopyBeside must refuse by its type alone; opening it for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo("mac/fifo", 0600), 0);
  fs::create_directories("ext");
  fs::create_directory_symlink(fs::absolute("ext"), "filestore/link");
  MMDSMangaer m;
  auto s = m.Init(bus.get(), "filestore");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().String().find("is not a regular file"), std::string::npos);
  EXPECT_EQ(m.MasterDS(), nullptr);
  EXPECT_EQ(Master(), "");
  EXPECT_TRUE(fs::is_symlink("filestore/link"));
  // With no config.json, no master field and the link under its old name, the next start would try
  // the adoption again. Which files were copied before the fifo was reached depends on directory
  // order, so that is not checked.
  EXPECT_FALSE(fs::exists("ext/config.json"));
}

TEST_F(DataSourceTest, ALinkToAFileStopsTheStart) {
  // The "." gives Write a parent path to create; for a bare "afile" the parent would be empty,
  // which create_directories rejects.
  Write(fs::path(".") / "afile", "x");
  fs::create_symlink(fs::absolute("afile"), "filestore/link");
  MMDSMangaer m;
  auto s = m.Init(bus.get(), "filestore");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().String(), "find Symlink, but not dir");
}

using DataSourceDeathTest = DataSourceTest;

TEST_F(DataSourceDeathTest, InconsistentMastersAreFatal) {
  // In this style the child runs the test binary again from the start, so CreateID must give the
  // same ids for the same input there, or the pattern built here would not match the child's
  // message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), "datasource", "master", std::string("short")));
  EXPECT_DEATH(
      {
        MMDSMangaer m;
        (void)m.Init(bus.get(), "filestore");
      },
      "len\\(short\\)!= pub.LenShortKey");
  std::string id = pub::CreateID("one", 0), other = pub::CreateID("two", 0);
  // The directory name and the master field agree and are well formed, so only the comparison with
  // the ID inside config.json can fail.
  Write("filestore/" + id + "/config.json", "{\"ID\":\"" + other + "\"}\n");
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), "datasource", "master", id));
  EXPECT_DEATH(
      {
        MMDSMangaer m;
        (void)m.Init(bus.get(), "filestore");
      },
      "info.ID\\(" + other + "\\)!= MasterID\\(" + id + "\\)");
}

}  // namespace
}  // namespace tavmira::mimei::mmds
