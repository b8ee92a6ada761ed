// Path routing, the WebDAV root and host directories with setting files, over the fake center.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mimei/mmfs/fixture_test.h"

namespace tavmira::mimei::mmfs {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

const std::string N = pub::CreateID("node n", 0);
const std::string M = pub::CreateID("object m", 1);

TEST(PathRoute, EveryForm) {
  using R = std::tuple<std::string, std::string, std::string>;
  struct Case {
    std::string in;
    R want;
  } cases[] = {
      {"", {"", "", ""}},
      {"\\", {"mynode", "myhome", ""}},
      {"docs\\a.txt", {"mynode", "myhome", "docs\\a.txt"}},
      {"\\docs\\a.txt", {"mynode", "myhome", "docs\\a.txt"}},
      {"myhome\\docs", {"mynode", "myhome", "docs"}},
      {"\\myhome", {"mynode", "myhome", ""}},
      {"mynode\\docs", {"mynode", "myhome", "docs"}},
      {"\\mynode\\myhome\\docs", {"mynode", "myhome", "docs"}},
      {"\\mynode\\" + M + "\\x", {"mynode", M, "x"}},
      {"\\" + N + "\\myhome\\x", {N, "myhome", "x"}},
      {"\\" + N + "\\" + M + "\\x", {N, M, "x"}},
      {"\\" + N + "\\docs\\x", {N, "myhome", "docs\\x"}},
      {"\\" + N, {N, "myhome", ""}},
      // Any 27 characters in first place are a node id, whatever they are.
      {"\\" + std::string(27, '.') + "\\x", {std::string(27, '.'), "myhome", "x"}},
      // Two leading backslashes: an empty first name, a rest in this node's root.
      {"\\\\docs", {"mynode", "myhome", "\\docs"}},
      {"\\mynode\\" + M.substr(1) + "\\x", {"mynode", "myhome", M.substr(1) + "\\x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pathRoute(c.in), c.want) << c.in;
}

struct OSFSTest : Fixture {
  std::string root = dir.File("dav");
  void SetUp() override {
    Fixture::SetUp();
    fs::create_directories(root + "/a/b");
    std::ofstream(root + "/a/b/f.txt") << "hello";
    std::ofstream(root + "/top.txt") << "top";
  }
  class OSFS Dav() {
    return {mgr.get(), root, "rootid"};
  }
  void Setting(const std::string& name) { std::ofstream(root + "/" + name) << ""; }
};

TEST_F(OSFSTest, LookupsSplitExistingAndMissing) {
  auto d = Dav();
  struct Case {
    std::string name, full, left;
  } cases[] = {
      {"", "", ""},
      {"a\\b\\f.txt", "a\\b\\f.txt", ""},
      {"a\\b\\c", "a\\b", "c"},
      {"a\\b\\c\\d", "a\\b", "c\\d"},
      {"a\\\\b", "a\\b", ""},
      {"x\\y", "", "x\\y"},
      {"a/b", "a\\b", ""},  // a slash separates as well
      {"a\\..\\top.txt", "top.txt", ""},
      // Names that would leave the directory stop where they would.
      {"..\\x", "", "..\\x"},
      {"a\\..\\..\\x", "", "..\\x"},
      {"a/../../x", "", "a/../../x"},
      {"a\\b\\..\\..\\..\\dav\\top.txt", "", "..\\dav\\top.txt"},
  };
  for (const auto& c : cases) {
    auto r = d.FindNode(*mgr, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().String();
    EXPECT_EQ(r->FullName, c.full) << c.name;
    EXPECT_EQ(r->Left, c.left) << c.name;
    EXPECT_EQ(r->FS->GetFSID(), "rootid");
  }
}

TEST_F(OSFSTest, OperationsStayInsideTheDirectory) {
  fs::create_directories(dir.File("outside"));
  std::ofstream(dir.File("outside/secret")) << "s";
  auto d = Dav();
  for (std::string bad : {"..\\outside\\secret", "a\\..\\..\\outside\\secret", "../outside/secret",
                          "a/../../outside"}) {
    auto st = d.Stat(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(IsNotExistErr(st.error())) << st.error().String();
    EXPECT_EQ(st.error().String(), "Stat " + bad + ": file does not exist");
    auto f = d.OpenFileForFind("", bad, kORdWr | kOCreate, 0666);
    ASSERT_FALSE(f);
    EXPECT_TRUE(IsNotExistErr(f.error()));
    EXPECT_FALSE(d.RemoveAll(bad));
    EXPECT_FALSE(d.Mkdir("", bad, 0777));
    EXPECT_FALSE(d.Rename("top.txt", "", bad));
    EXPECT_FALSE(d.Rename(bad, "", "moved"));
    EXPECT_EQ(d.GetPath(bad), "");
  }
  EXPECT_TRUE(fs::exists(dir.File("outside/secret")));
  EXPECT_TRUE(fs::exists(root + "/top.txt"));
  EXPECT_EQ(d.GetPath("a\\b\\f.txt"), root + "/a/b/f.txt");
}

// A part of a name past 255 bytes is refused before the host is asked, in the file space's
// words (the name as given, not the host's path or its error text), and nothing is made;
// 255 bytes are a name like any other.
TEST_F(OSFSTest, OverlongNamesAreRefusedInTheFileSpacesWords) {
  auto d = Dav();
  const std::string ok(255, 'n');
  for (const std::string& name : {std::string(256, 'n'), std::string(4000, 'n')}) {
    struct Case {
      std::string what, want;
      Error err;
    };
    const std::vector<Case> cases = {
        {"mkdir", "Mkdir a\\" + name, pub::ErrOf(d.Mkdir("a", name, 0777))},
        {"mkdir below", "Mkdir " + name + "\\x", pub::ErrOf(d.Mkdir("", name + "\\x", 0777))},
        {"create", "open a\\" + name,
         pub::ErrOf(d.OpenFileForFind("a", name, kORdWr | kOCreate, 0666))},
        {"rename", "Rename a\\" + name, pub::ErrOf(d.Rename("top.txt", "a", name))},
        {"stat", "Stat a\\b\\" + name, pub::ErrOf(d.Stat("a\\b\\" + name))},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(c.err.String(), c.want + ": file name too long") << c.what;
      EXPECT_EQ(c.err.String().find(root), std::string::npos) << c.what;
    }
    EXPECT_TRUE(fs::exists(root + "/top.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/a"), {}), 1);
  }
  ASSERT_TRUE(d.Mkdir("a", ok, 0777));
  ASSERT_TRUE(d.Rename("top.txt", "a\\" + ok, ok));
  EXPECT_EQ(ReadFile(root + "/a/" + ok + "/" + ok), "top");
}

TEST_F(OSFSTest, HostOperations) {
  auto d = Dav();
  // Mkdir: parents made, an existing directory is fine, an existing file is not.
  ASSERT_TRUE(d.Mkdir("a", "n\\m", 0755));
  EXPECT_TRUE(fs::is_directory(root + "/a/n/m"));
  EXPECT_TRUE(d.Mkdir("a", "", 0755));
  EXPECT_FALSE(d.Mkdir("top.txt", "", 0755));
  // Opening: one missing name with the create flag; missing parents are not made.
  auto f = d.OpenFileForFind("a", "new.txt", kORdWr | kOCreate, 0644);
  ASSERT_TRUE(f) << f.error().String();
  ASSERT_FALSE((*f)->Write({reinterpret_cast<const uint8_t*>("xy"), 2}).err);
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(ReadFile(root + "/a/new.txt"), "xy");
  EXPECT_FALSE(d.OpenFileForFind("", "q\\r.txt", kORdWr | kOCreate, 0644));
  EXPECT_FALSE(d.OpenFileForFind("", "nope.txt", kORdOnly, 0));
  // Rename never replaces; a free target is fine.
  auto r = d.Rename("top.txt", "a", "new.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExistErr(r.error())) << r.error().String();
  EXPECT_EQ(ReadFile(root + "/a/new.txt"), "xy");
  ASSERT_TRUE(d.Rename("top.txt", "a", "top2.txt"));
  EXPECT_EQ(ReadFile(root + "/a/top2.txt"), "top");
  // RemoveAll: a tree goes, a missing name is fine, the root itself stays.
  ASSERT_TRUE(d.RemoveAll("a\\n"));
  EXPECT_FALSE(fs::exists(root + "/a/n"));
  EXPECT_TRUE(d.RemoveAll("missing\\x"));
  EXPECT_FALSE(d.RemoveAll(""));
  EXPECT_FALSE(d.RemoveAll("a\\.."));
  EXPECT_TRUE(fs::exists(root + "/a/b/f.txt"));
}

// Each lookup hands out its own handle of the directory: two of them are still one file
// system, so a move is the host's rename (the same inode, mode kept), not a copy.
TEST_F(OSFSTest, MoveBetweenTwoLookupsOfOneDirectoryIsTheHostsRename) {
  fs::permissions(root + "/a/b/f.txt", fs::perms(0640));
  struct stat before;
  ASSERT_EQ(::stat((root + "/a/b/f.txt").c_str(), &before), 0);
  auto d = Dav();
  auto o = d.FindNode(*mgr, "a");
  auto n = d.FindNode(*mgr, "moved");
  ASSERT_TRUE(o && n);
  ASSERT_NE(o->FS, n->FS);
  ASSERT_TRUE(Rename(&*o, &*n, "a", "moved"));
  struct stat after;
  ASSERT_EQ(::stat((root + "/moved/b/f.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(root + "/a"));
}

// A move between two host directories walks the folders one level per call: a deep folder (a
// few hundred levels, as a client can make them) arrives whole.
TEST_F(OSFSTest, DeepFolderMovesBetweenHostDirectories) {
  std::string path = "top";
  for (int i = 0; i < 200; ++i) path += "/d";
  fs::create_directories(root + "/" + path);
  std::ofstream(root + "/" + path + "/f") << "deep";
  fs::create_directories(dir.File("other"));
  class OSFS d = Dav(), other(mgr.get(), dir.File("other"), "otherid");
  auto o = d.FindNode(*mgr, "top");
  auto n = other.FindNode(*mgr, "moved");
  ASSERT_TRUE(o && n);
  auto moved = Rename(&*o, &*n, "top", "moved");
  ASSERT_TRUE(moved) << moved.error().String();
  EXPECT_EQ(ReadFile(dir.File("other/moved") + path.substr(3) + "/f"), "deep");
  EXPECT_FALSE(fs::exists(root + "/top"));
}

// The copy of a move between host directories holds no descriptor per level: 300 levels
// arrive whole with a process allowed 64 descriptors.
TEST_F(OSFSTest, DeepFolderCopiesWithFewDescriptors) {
  std::string path = "top";
  for (int i = 0; i < 300; ++i) path += "/d";
  fs::create_directories(root + "/" + path);
  std::ofstream(root + "/" + path + "/f") << "deep";
  fs::create_directories(dir.File("other"));
  class OSFS d = Dav(), other(mgr.get(), dir.File("other"), "otherid");
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit few = was;
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto copied = copyFile(d, "top", other, "", "moved");
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(copied) << copied.error().String();
  EXPECT_EQ(ReadFile(dir.File("other/moved") + path.substr(3) + "/f"), "deep");
}

// A copy whose target is its source or lies inside it would read what it writes, level after
// level: it is refused before anything is made, whichever handles name the two places.
TEST_F(OSFSTest, CopyOntoOrIntoItselfIsRefused) {
  auto t = DirTree();
  ASSERT_TRUE(t->Mkdir("", "d\\e", 0));
  WriteFile(t, "d\\e", "f", "tree");
  mgr->RunQueuedVerifyTasks();
  class OSFS d = Dav(), again = Dav(), inner(mgr.get(), root + "/a", "innerid"),
             slashed(mgr.get(), root + "/./a/", "slashedid");
  struct Case {
    FS& src;
    std::string name;
    FS& dst;
    std::string full, left, made;  // made: a host path, or a tree path, that must not appear
  } cases[] = {
      {d, "a", d, "a\\b", "in", root + "/a/b/in"},
      {d, "a", again, "a", "in", root + "/a/in"},
      {d, "a", inner, "b", "in", root + "/a/b/in"},
      {d, "a", slashed, "", "in", root + "/a/in"},
      {inner, "", d, "a", "in", root + "/a/in"},
      {d, "a\\b\\f.txt", inner, "b", "f.txt", ""},
      {*t, "d", *t, "d", "in", "d\\in"},
      {*t, "d", *t, "d\\e", "in", "d\\e\\in"},
      {*t, "d\\e\\f", *t, "d\\e", "f", ""},
  };
  for (auto& c : cases) {
    std::string what = c.name + " -> " + c.full + " + " + c.left;
    EXPECT_FALSE(copyFile(c.src, c.name, c.dst, c.full, c.left)) << what;
    if (c.made.starts_with("/")) {
      EXPECT_FALSE(fs::exists(c.made)) << what;
    } else if (!c.made.empty()) {
      EXPECT_FALSE(t->Stat(c.made)) << what;
    }
  }
  EXPECT_EQ(ReadFile(root + "/a/b/f.txt"), "hello");
  EXPECT_EQ(ReadNode(t, "d\\e\\f"), "tree");
  // A neighbour whose name begins with the source's is no place inside it.
  ASSERT_TRUE(copyFile(d, "a", d, "", "a2"));
  EXPECT_EQ(ReadFile(root + "/a2/b/f.txt"), "hello");
  ASSERT_TRUE(copyFile(*t, "d", *t, "", "d2"));
  mgr->RunQueuedVerifyTasks();
  EXPECT_EQ(ReadNode(t, "d2\\e\\f"), "tree");
}

TEST_F(OSFSTest, SettingFilesMountTreesAtTheFirstMissingName) {
  Setting("Photos.mmfs");
  Setting(".mmfs");
  Setting("Caps.MMFS");
  fs::create_directories(root + "/Dup");
  Setting("Dup.mmfs");
  auto d = Dav();

  auto r = d.FindNode(*mgr, "Photos\\x");
  ASSERT_TRUE(r) << r.error().String();
  auto tree = std::dynamic_pointer_cast<MTreeFS>(r->FS);
  ASSERT_TRUE(tree);
  EXPECT_EQ(r->Left, "x");
  // The setting file now names its tree, which the next lookup finds again.
  EXPECT_NE(ReadFile(root + "/Photos.mmfs").find(tree->MTreeID()), std::string::npos);
  auto again = d.FindNode(*mgr, "Photos");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FS, r->FS);
  EXPECT_EQ(again->Left, "");

  // ".mmfs" alone counts (the empty name cannot be looked up, but it lists); ".MMFS" does not.
  auto caps = d.FindNode(*mgr, "Caps\\x");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->FS->GetFSID(), "rootid");
  EXPECT_EQ(caps->Left, "Caps\\x");
  // An existing directory wins over its setting file.
  auto dup = d.FindNode(*mgr, "Dup\\x");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->FS->GetFSID(), "rootid");
  EXPECT_EQ(dup->FullName, "Dup");
  // Only the first missing name is tried.
  fs::create_directories(root + "/a");
  auto deep = d.FindNode(*mgr, "zz\\Photos\\x");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->FS->GetFSID(), "rootid");
  EXPECT_EQ(deep->Left, "zz\\Photos\\x");

  // A listing shows loadable setting files as their trees' roots, others as files.
  std::ofstream(root + "/Broken.mmfs") << "{not json";
  auto f = d.OpenFile("", kORdOnly, 0);
  ASSERT_TRUE(f) << f.error().String();
  auto list = (*f)->Readdir(0);
  (void)(*f)->Close();
  ASSERT_TRUE(list) << list.error().String();
  std::map<std::string, bool> seen;
  for (auto& e : *list) seen[e.Name] = e.IsDir();
  EXPECT_TRUE(seen.count("Photos") && seen["Photos"]);
  EXPECT_FALSE(seen.count("Photos.mmfs"));
  EXPECT_TRUE(seen.count("Broken.mmfs") && !seen["Broken.mmfs"]);
  EXPECT_TRUE(seen.count("Caps.MMFS") && !seen["Caps.MMFS"]);
  EXPECT_FALSE(seen.count(".mmfs"));  // listed as its tree's root, which has no name
  EXPECT_TRUE(seen.count("") && seen[""]);
  EXPECT_EQ(ReadFile(root + "/Broken.mmfs"), "{not json");  // left as it was
}

TEST_F(Fixture, FindMTreeNodeRoutesToRootTreesAndRefusesWithoutRoot) {
  // Before the root exists every lookup of this node fails cleanly.
  EXPECT_FALSE(mgr->FindMTreeNode("\\mynode\\myhome\\x"));
  EXPECT_FALSE(mgr->FindMTreeNode("\\mynode\\" + treeID + "\\x"));
  EXPECT_FALSE(mgr->FindMTreeNode(""));

  std::string root = dir.File("webdav");
  ASSERT_TRUE(mgr->InitDav(root));
  EXPECT_TRUE(fs::is_directory(root));
  std::string rootID = mgr->GetDavRootMid();
  EXPECT_EQ(rootID.size(), 27u);
  EXPECT_EQ(center.infos[rootID]->Mark, root);
  EXPECT_EQ(center.infos[rootID]->Ext, "osfs");
  EXPECT_EQ(mgr->GetDavRootPath(), root);
  fs::create_directories(root + "/docs");
  EXPECT_FALSE(mgr->FindMTreeNode(""));

  for (std::string p : {std::string("\\mynode\\myhome\\docs\\a.txt"), std::string("\\docs\\a.txt"),
                        "\\" + center.GetSystemID() + "\\myhome\\docs\\a.txt",
                        "\\mynode\\" + rootID + "\\docs\\a.txt"}) {
    auto r = mgr->FindMTreeNode(p);
    ASSERT_TRUE(r) << p << ": " << r.error().String();
    EXPECT_EQ(r->FS->GetFSID(), rootID) << p;
    EXPECT_EQ(r->FullName, "docs") << p;
    EXPECT_EQ(r->Left, "a.txt") << p;
  }
  // A 26-character text is a name of the root, not an id.
  auto short26 = mgr->FindMTreeNode("\\mynode\\" + treeID.substr(1) + "\\x");
  ASSERT_TRUE(short26);
  EXPECT_EQ(short26->FS->GetFSID(), rootID);
  EXPECT_EQ(short26->Left, treeID.substr(1) + "\\x");
  // A tree by its id; an id without a record fails.
  DirTree();
  auto t = mgr->FindMTreeNode("\\mynode\\" + treeID + "\\x");
  ASSERT_TRUE(t) << t.error().String();
  EXPECT_EQ(t->FS->GetFSID(), treeID);
  auto none = mgr->FindMTreeNode("\\mynode\\" + pub::CreateID("nothing", 1) + "\\x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(mmpub::ErrNoMiMei->Is(none.error()));
  // Another node that cannot be reached.
  EXPECT_FALSE(mgr->FindMTreeNode("\\" + N + "\\myhome\\x"));
}

TEST_F(Fixture, MountOntoHostDirectoryNeedsAMirror) {
  EXPECT_FALSE(mgr->InitFS(OSFSID, "dirobject"));
  fs::create_directories(dir.File("mirror"));
  center.mirrors["dirobject"] = dir.File("mirror");
  auto fs = mgr->InitFS(OSFSID, "dirobject");
  ASSERT_TRUE(fs) << fs.error().String();
  EXPECT_EQ((*fs)->GetFSID(), "dirobject");
  EXPECT_EQ((*fs)->GetPath("x"), dir.File("mirror") + "/x");
  auto os = mgr->InitOSFS(dir.File("mirror"), "d");
  ASSERT_TRUE(os);
  EXPECT_FALSE(mgr->InitOSFS(dir.File("mirror/none"), "d"));
  EXPECT_TRUE(pub::ErrToBeContinued->Is(mgr->Snapshot("a", "b").error()));
}

}  // namespace
}  // namespace tavmira::mimei::mmfs
