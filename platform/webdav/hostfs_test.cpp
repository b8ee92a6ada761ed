// Tests of the host file system: names kept beneath the root ("..", symbolic links),
// reading, writing, renaming and removal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/webdav/webdav.h"

namespace tavmira::platform::webdav {
namespace {

namespace fs = std::filesystem;

// Reads to the end through a four-byte buffer, so that even "inner" takes several calls: four
// bytes, one byte, then ErrEOF. The bytes are appended before the error is looked at, so data
// delivered together with an error would count.
std::string ReadAll(File& f) {
  std::string out;
  uint8_t buf[4];
  while (true) {
    auto r = f.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (!r.err.ok()) {
      EXPECT_TRUE(r.err.Is(pub::ErrEOF)) << r.err.String();
      return out;
    }
  }
}

// root/ holds a.txt, d/inner.txt, a link inside (in -> d) and links out of it
// (out -> ../outside, sec -> ../outside/secret.txt, dangling -> ../outside/new.txt).
class HostFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/webdav-hostfs-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards. Each test gets a
    // directory of its own.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "d");
    // Lies beside the root, not in it, so that a leak shows up as a change here.
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "a.txt") << "alpha";
    std::ofstream(root_ / "d" / "inner.txt") << "inner";
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    // Link targets are relative to the directory that holds the link, hence "d" and not "root/d".
    fs::create_directory_symlink("d", root_ / "in");
    fs::create_directory_symlink("../outside", root_ / "out");
    fs::create_symlink("../outside/secret.txt", root_ / "sec");
    // The target is missing on purpose: a create that followed this link would make new.txt
    // outside, which the count of entries there would show.
    fs::create_symlink("../outside/new.txt", root_ / "dangling");
    auto h = NewHostFS(root_.string());
    ASSERT_TRUE(h) << h.error().String();
    fs_ = *h;
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
  std::shared_ptr<FileSystem> fs_;
  Context ctx_;
};

TEST_F(HostFSTest, NamesThatLeaveTheRootDoNotExist) {
  // The length is given because the literal would otherwise end at its NUL: six characters, the
  // NUL and "x" make 8.
  const std::string nul("/a.txt\0x", 8);
  // Two defences are covered. Names with ".." or a NUL are turned away by Rel before any host
  // call, while "/out" and "/sec" look harmless and are stopped when the path is resolved.
  for (const std::string& name : std::vector<std::string>{
           "/../outside/secret.txt", "/d/../../outside/secret.txt", "/..", "/out/secret.txt",
           "/sec", "/out", "/in/../../outside/secret.txt", nul}) {
    auto st = fs_->Stat(ctx_, name);
    EXPECT_FALSE(st) << name;
    if (!st) {
      EXPECT_TRUE(webdav::IsNotExist(st.error())) << name << ": " << st.error().String();
    }
    EXPECT_FALSE(fs_->OpenFile(ctx_, name, OpenReadOnly, 0)) << name;
  }
  // Writes through links out of the root are refused and change nothing outside.
  EXPECT_FALSE(fs_->OpenFile(ctx_, "/dangling", OpenWriteOnly | OpenCreate, 0666));
  EXPECT_FALSE(fs_->OpenFile(ctx_, "/out/new2.txt", OpenWriteOnly | OpenCreate, 0666));
  // Truncation would happen during the open itself, so a refusal that came too late would still
  // empty the file; the size check below would catch that.
  EXPECT_FALSE(fs_->OpenFile(ctx_, "/sec", OpenWriteOnly | OpenTrunc, 0));
  EXPECT_FALSE(fs_->Mkdir(ctx_, "/out/made", 0777));
  EXPECT_FALSE(fs_->RemoveAll(ctx_, "/out/secret.txt"));
  EXPECT_FALSE(fs_->Rename(ctx_, "/a.txt", "/out/stolen.txt"));
  EXPECT_FALSE(fs_->Rename(ctx_, "/out/secret.txt", "/mine.txt"));
  // Together with the count below, this shows that secret.txt is still there and that nothing was
  // added.
  EXPECT_EQ(fs::directory_iterator(base_ / "outside")->path().filename(), "secret.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::file_size(base_ / "outside" / "secret.txt"), 6u);
  // Removing a link, or a tree holding one, removes the link and not what it leads to.
  EXPECT_TRUE(fs_->RemoveAll(ctx_, "/out"));
  // Seen from root/d, two steps up lead to the base directory, so this link reaches outside from
  // within the tree that is removed next.
  fs::create_directory_symlink("../../outside", root_ / "d" / "up");
  EXPECT_TRUE(fs_->RemoveAll(ctx_, "/d"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret.txt"));
  EXPECT_FALSE(fs::exists(root_ / "d"));
}

TEST_F(HostFSTest, LinksInsideTheRootWork) {
  // Needs a kernel with openat2, as the name-by-name walk would refuse "in" for being a link.
  auto f = fs_->OpenFile(ctx_, "/in/inner.txt", OpenReadOnly, 0);
  ASSERT_TRUE(f) << f.error().String();
  EXPECT_EQ(ReadAll(**f), "inner");
  auto dir = fs_->OpenFile(ctx_, "/", OpenReadOnly, 0);
  ASSERT_TRUE(dir);
  // The three calls use one stream: the first takes a single entry, the second all the rest, and
  // the third finds the end.
  auto one = (*dir)->Readdir(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto list = (*dir)->Readdir(0);
  ASSERT_TRUE(list);
  // The order of entries is up to the host, so both parts are merged into a map before comparing.
  std::map<std::string, bool> seen;
  for (const auto& e : *one) seen[e.Name] = e.IsDir();
  for (const auto& e : *list) seen[e.Name] = e.IsDir();
  auto end = (*dir)->Readdir(5);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(pub::ErrEOF));
  // Links out of the root are not listed; the one inside is listed as a directory.
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"a.txt", false}, {"d", true}, {"in", true}}));
}

TEST_F(HostFSTest, OperationsAndTheirErrors) {
  auto st = fs_->Stat(ctx_, "/missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(webdav::IsNotExist(st.error()));
  // Pins the whole text: operation, the name as the caller gave it, then the cause.
  EXPECT_EQ(st.error().String(), "stat /missing: file does not exist");
  // The host's own texts, as pub's files report them, are recognised too.
  auto os = pub::OsFile::Open((root_ / "missing").string(), 0);
  ASSERT_FALSE(os);
  EXPECT_TRUE(webdav::IsNotExist(os.error())) << os.error().String();
  EXPECT_TRUE(IsExist(Error::New("mkdir /x: file exists")));
  EXPECT_TRUE(IsPermission(Error::New("open /x: permission denied")));
  EXPECT_FALSE(webdav::IsNotExist(Error::New("read /x: input/output error")));
  auto mk = fs_->Mkdir(ctx_, "/d", 0777);
  ASSERT_FALSE(mk);
  EXPECT_TRUE(IsExist(mk.error()));
  // "/x" does not exist yet, so opening the parent fails; it is created a few lines below for the
  // rest of the test.
  mk = fs_->Mkdir(ctx_, "/x/y", 0777);
  ASSERT_FALSE(mk);
  EXPECT_TRUE(webdav::IsNotExist(mk.error())) << "Mkdir makes one level only";
  EXPECT_TRUE(fs_->Mkdir(ctx_, "/x", 0777));
  EXPECT_FALSE(fs_->RemoveAll(ctx_, "/")) << "the root itself stays";
  EXPECT_FALSE(fs_->RemoveAll(ctx_, "/missing"));

  auto w = fs_->OpenFile(ctx_, "/x/new.txt", OpenReadWrite | OpenCreate | OpenTrunc, 0644);
  ASSERT_TRUE(w);
  std::string digits = "0123456789";
  auto wr =
      (*w)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digits.data()), 10));
  ASSERT_TRUE(wr.err.ok());
  ASSERT_EQ(wr.n, 10u);
  uint8_t two[2];
  // The write left the position at 10. ReadAt names its own offset and so still finds "34".
  auto at = (*w)->ReadAt(two, 3);
  EXPECT_EQ(at.n, 2u);
  EXPECT_EQ(two[0], '3');
  // Only "9" is left at offset 9, so the buffer cannot be filled and the short read reports the
  // end.
  EXPECT_TRUE((*w)->ReadAt(two, 9).err.Is(pub::ErrEOF));
  // Four back from the end of ten bytes is 6. The remaining "6789" fills the buffer of ReadAll
  // exactly, so the end is seen by a further read that returns nothing.
  ASSERT_EQ(*(*w)->Seek(-4, 2), 6);
  EXPECT_EQ(ReadAll(**w), "6789");
  auto info = (*w)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 10);
  EXPECT_EQ(info->Name, "new.txt");
  EXPECT_TRUE((*w)->Close());
  // A closed file answers ErrInvalid and does not touch the descriptor number, which may be in use
  // elsewhere by then.
  EXPECT_FALSE((*w)->Read(two).err.ok());

  EXPECT_TRUE(fs_->Rename(ctx_, "/x/new.txt", "/d/moved.txt"));
  auto m = fs_->Stat(ctx_, "/d/moved.txt");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Size, 10);
  EXPECT_FALSE(m->IsDir());
  EXPECT_TRUE(fs_->Stat(ctx_, "/")->IsDir());
  // The directory holds inner.txt and the moved file at this point, so this removes a tree that is
  // not empty.
  EXPECT_TRUE(fs_->RemoveAll(ctx_, "/d"));
  EXPECT_FALSE(fs_->Stat(ctx_, "/d/moved.txt"));
}

}  // namespace
}  // namespace tavmira::platform::webdav
