// The WebDAV adapter over a real file-system manager (fake object center, rights by table),
// the front end's authentication and routing, and the "/mf/" download.
#include "dav/dav.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "dav/fixture_test.h"
#include "mimei/mmfs/fixture_test.h"
#include "tests/common/expect.h"
#include "tests/common/helpers.h"

namespace tavmira::dav {
namespace {

using namespace fixture;

TEST_F(DavFixture, RightsDecideEveryOperation) {
  struct Case {
    std::string what;
    std::function<pub::Error(const webdav::Context&)> op;
    bool write;
  };
  auto err = [](auto r) { return pub::ErrOf(r); };
  std::vector<Case> cases = {
      {"stat", [&](auto& c) { return err(fs->Stat(c, "/docs/a.txt")); }, false},
      {"open read-only", [&](auto& c) { return err(fs->OpenFile(c, "/docs/a.txt", 0, 0)); }, false},
      {"open create alone",
       [&](auto& c) { return err(fs->OpenFile(c, "/docs/a.txt", webdav::OpenCreate, 0666)); },
       true},
      {"open append",
       [&](auto& c) { return err(fs->OpenFile(c, "/docs/a.txt", webdav::OpenAppend, 0)); }, true},
      {"open read-write",
       [&](auto& c) { return err(fs->OpenFile(c, "/docs/a.txt", webdav::OpenReadWrite, 0)); },
       true},
      {"mkdir", [&](auto& c) { return err(fs->Mkdir(c, "/newdir", 0777)); }, true},
      {"rename", [&](auto& c) { return err(fs->Rename(c, "/docs/a.txt", "/docs/b.txt")); }, true},
  };
  for (const auto& c : cases) {
    for (std::string user : {"", "reader", "wonly"}) {
      bool allowed = user == "reader" ? !c.write : user == "wonly" ? c.write : false;
      auto e = c.op(As(user));
      if (allowed) {
        EXPECT_FALSE(e) << c.what << " as " << user << ": " << e.String();
      } else {
        EXPECT_TRUE(e.Is(pub::ErrPermissionDenied))
            << c.what << " as " << user << ": " << e.String();
      }
    }
  }
  // No context entry at all is the empty user.
  EXPECT_TRUE(pub::ErrOf(fs->Stat(webdav::Context{}, "/")).Is(pub::ErrPermissionDenied));
}

TEST_F(DavFixture, PathErrorsNameTheirOperation) {
  auto w = As("writer");
  ASSERT_OK(fs->Mkdir(w, "/x/y", 0777));
  EXPECT_TRUE(fs::is_directory(Host("x/y")));
  auto e = pub::ErrOf(fs->Mkdir(w, "/x/y", 0777));
  EXPECT_TRUE(webdav::IsExist(e)) << e.String();
  EXPECT_NE(e.String().find("Mkdir /x/y"), std::string::npos) << e.String();

  for (auto [op, err] : std::vector<std::pair<std::string, pub::Error>>{
           {"Stat", pub::ErrOf(fs->Stat(w, "/missing/f"))},
           {"RemoveAll", pub::ErrOf(fs->RemoveAll(w, "/missing/f"))},
           {"GetFilePath", pub::ErrOf(fs->GetFilePath("writer", "missing/f"))}}) {
    EXPECT_TRUE(webdav::IsNotExist(err)) << op << ": " << err.String();
    EXPECT_NE(err.String().find(op), std::string::npos) << err.String();
  }
  // Rename: the old must exist, the new must not.
  EXPECT_TRUE(webdav::IsNotExist(pub::ErrOf(fs->Rename(w, "/none", "/n2"))));
  std::ofstream(Host("docs/b.txt")) << "b";
  EXPECT_FALSE(fs->Rename(w, "/docs/a.txt", "/docs/b.txt"));
  EXPECT_EQ(ReadFile(Host("docs/b.txt")), "b");
  ASSERT_OK(fs->Rename(w, "/docs/a.txt", "/docs/c.txt"));
  EXPECT_EQ(ReadFile(Host("docs/c.txt")), "hello");
}

// A rename inside one host directory is the host's rename: the moved files keep what a copy
// would lose (their times, modes and setting files) and the move costs no copy.
TEST_F(DavFixture, RenamesInOneHostDirectoryMoveTheFiles) {
  auto w = As("writer");
  fs::create_directories(Host("docs/sub"));
  std::ofstream(Host("docs/sub/b.txt")) << "b";
  std::ofstream(Host("docs/Photos.mmfs")) << "not a tree";
  ::chmod(Host("docs/a.txt").c_str(), 0604);
  auto old = fs::last_write_time(Host("docs/a.txt")) - std::chrono::hours(24 * 400);
  fs::last_write_time(Host("docs/a.txt"), old);
  struct stat before {};
  ASSERT_EQ(::stat(Host("docs/a.txt").c_str(), &before), 0);
  struct Case {
    std::string from, to, file;
  };
  const Case cases[] = {
      {"/docs/a.txt", "/docs/moved.txt", "docs/moved.txt"},
      {"/docs/moved.txt", "/mynode/myhome/moved.txt", "moved.txt"},
      {"/moved.txt", "/docs/sub/a.txt", "docs/sub/a.txt"},
      {"/docs", "/folder", "folder/sub/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " to " + c.to);
    ASSERT_OK(fs->Rename(w, c.from, c.to));
    struct stat after {};
    ASSERT_EQ(::stat(Host(c.file).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0604u);
    EXPECT_EQ(fs::last_write_time(Host(c.file)), old);
    EXPECT_EQ(ReadFile(Host(c.file)), "hello");
  }
  EXPECT_EQ(ReadFile(Host("folder/Photos.mmfs")), "not a tree");
  EXPECT_EQ(ReadFile(Host("folder/sub/b.txt")), "b");
  EXPECT_FALSE(fs::exists(Host("docs")));
}

TEST_F(DavFixture, GetFilePathAndRootFiles) {
  auto p = fs->GetFilePath("reader", "docs/a.txt");
  ASSERT_OK(p);
  EXPECT_EQ(fs::canonical(*p), fs::canonical(Host("docs/a.txt")));
  EXPECT_TRUE(pub::ErrOf(fs->GetFilePath("", "docs/a.txt")).Is(pub::ErrPermissionDenied));
  // A link leading out of the root is not served, though its name lies in the root.
  std::ofstream(dir.File("secret")) << "secret";
  fs::create_symlink(dir.File("secret"), Host("docs/out"));
  auto f = fs->OpenRootFile("reader", "docs/out");
  EXPECT_TRUE(!f && webdav::IsNotExist(f.error()));
  auto g = fs->OpenRootFile("reader", "docs/a.txt");
  ASSERT_OK(g);
  uint8_t buf[16];
  auto r = (*g)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
}

// A truncating write open replaces the file only at Close: dropped midway, the old bytes and
// the directory's listing stay as they were.
TEST_F(DavFixture, TruncatingWritesAreStaged) {
  auto w = As("writer");
  auto names = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(Host("docs"))) out.insert(e.path().filename());
    return out;
  };
  auto before = names();
  {
    auto f = fs->OpenFile(w, "/docs/a.txt",
                          webdav::OpenReadWrite | webdav::OpenCreate | webdav::OpenTrunc, 0666);
    ASSERT_OK(f);
    EXPECT_EQ(Write(**f, "half of a new"), "");
    EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
  }  // never closed: an interrupted upload
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
  EXPECT_EQ(names(), before);
  auto f = fs->OpenFile(w, "/docs/a.txt",
                        webdav::OpenReadWrite | webdav::OpenCreate | webdav::OpenTrunc, 0666);
  ASSERT_OK(f);
  EXPECT_EQ(Write(**f, "new text"), "");
  auto st = (*f)->Stat();
  ASSERT_OK(st);
  EXPECT_EQ(st->Size, 8);
  ASSERT_OK((*f)->Close());
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "new text");
  EXPECT_EQ(names(), before);
  // A new file appears only at Close as well.
  auto n = fs->OpenFile(w, "/docs/new.txt",
                        webdav::OpenReadWrite | webdav::OpenCreate | webdav::OpenTrunc, 0666);
  ASSERT_OK(n);
  EXPECT_FALSE(fs::exists(Host("docs/new.txt")));
  ASSERT_OK((*n)->Close());
  EXPECT_TRUE(fs::exists(Host("docs/new.txt")));
}

// Files of a tree are written whole at Close too: a dropped upload leaves the stored node.
TEST_F(DavFixture, TreeWritesWaitForClose) {
  std::string tree = center.NewTreeID();
  {
    auto t = mgr->LoadMTreeFSByID(tree);
    ASSERT_OK(t);
    std::lock_guard lk((*t)->Lock());
    (*t)->Root()->initMTreeNode("root", mmfs::fixture::At(1700000000), pub::FileStat::ModeDir,
                                mmfs::Dir);
  }
  auto w = As("writer");
  std::string name = "/mynode/" + tree + "/f.txt";
  auto put = [&](std::string_view text, bool close) {
    auto f =
        fs->OpenFile(w, name, webdav::OpenReadWrite | webdav::OpenCreate | webdav::OpenTrunc, 0666);
    ASSERT_OK(f);
    EXPECT_EQ(Write(**f, text), "");
    if (close) {
      ASSERT_OK((*f)->Close());
    }
    mgr->RunQueuedVerifyTasks();
  };
  auto read = [&] {
    auto f = fs->OpenFile(w, name, webdav::OpenReadOnly, 0);
    if (!f) return "<" + f.error().String() + ">";
    uint8_t buf[64];
    auto r = (*f)->Read(buf);
    (void)(*f)->Close();
    return std::string(reinterpret_cast<char*>(buf), r.n);
  };
  put("old", false);
  EXPECT_TRUE(webdav::IsNotExist(pub::ErrOf(fs->Stat(w, name))));
  put("old", true);
  EXPECT_EQ(read(), "old");
  put("partial upload", false);
  EXPECT_EQ(read(), "old");
  auto st = fs->Stat(w, name);
  ASSERT_OK(st);
  EXPECT_EQ(st->Size, 3);
  put("new", true);
  EXPECT_EQ(read(), "new");
}

// ---- the front end ----

TEST_F(FrontFixture, AuthenticationReplies) {
  for (auto [what, headers] :
       std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"none", {}},
           {"wrong password", {{"Authorization", Basic("writer", "nope")}}},
           {"unknown cookie", {{"Cookie", "sid=forged"}}},
           {"not basic", {{"Authorization", "Bearer x"}}}}) {
    auto w = Do("PROPFIND", "/r/", headers);
    EXPECT_EQ(w.status, 401) << what;
    EXPECT_EQ(w.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"") << what;
    EXPECT_EQ(w.body, "") << what;
  }
  // Basic over plain HTTP from the internet is refused even with the right password.
  auto far = Do("GET", "/r/", {{"Authorization", Basic("writer", "pw1")}}, {}, "8.8.8.8:5000");
  EXPECT_EQ(far.status, 401);
  EXPECT_EQ(bus.made, 0);

  auto first = Do("GET", "/r/", {{"Authorization", Basic("writer", "pw1")}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Get("Set-Cookie"), "sid=s1; HttpOnly");
  auto again = Do("GET", "/r/", {{"Cookie", "a=b; sid=s1"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Get("Set-Cookie"), "<none>");
  // The same verified credentials reuse their session; an ended session is not reused.
  for (int i = 0; i < 5; i++) Do("GET", "/r/", {{"Authorization", Basic("writer", "pw1")}});
  EXPECT_EQ(bus.made, 1);
  bus.sessions.clear();
  auto fresh = Do("GET", "/r/", {{"Authorization", Basic("writer", "pw1")}});
  EXPECT_EQ(fresh.Get("Set-Cookie"), "sid=s2; HttpOnly");
  // Other credentials never share a session.
  Do("GET", "/r/", {{"Authorization", Basic("reader", "pw2")}});
  EXPECT_EQ(bus.made, 3);
}

TEST_F(FrontFixture, UserAgentsAndRewrites) {
  auto cookie = std::pair<std::string, std::string>{"Authorization", Basic("writer", "pw1")};
  // The redirector's PROPFIND of "/" and OPTIONS of any path are the prefix's.
  auto pf = Do("PROPFIND", "/", {cookie, {"User-Agent", kWin}, {"Depth", "1"}});
  EXPECT_EQ(pf.status, 207);
  EXPECT_NE(pf.body.find("/r/docs/"), std::string::npos) << pf.body;
  auto op = Do("OPTIONS", "/some/where", {cookie, {"User-Agent", kWin}});
  EXPECT_EQ(op.status, 200);
  EXPECT_NE(op.Get("DAV"), "<none>");
  auto below = Do("PROPFIND", "/r/docs/", {cookie, {"User-Agent", kWin}, {"Depth", "0"}});
  EXPECT_EQ(below.status, 207);
  EXPECT_NE(below.body.find("/r/docs/"), std::string::npos);
  // 25 bytes is not the redirector: the static side answers, with a listing.
  auto shortUA = Do("PROPFIND", "/r/", {cookie, {"User-Agent", kWin.substr(0, 25)}});
  EXPECT_EQ(shortUA.status, 405);
  EXPECT_EQ(shortUA.Get("Allow"), "GET, HEAD");
  std::ofstream(Host("<b>.txt")) << "x";
  auto list = Do("GET", "/r/", {cookie, {"User-Agent", "Mozilla/5.0"}});
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("docs/"), std::string::npos);
  EXPECT_NE(list.body.find("&lt;b&gt;.txt"), std::string::npos);
  EXPECT_EQ(list.body.find("<b>"), std::string::npos);
  EXPECT_EQ(list.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(list.Get("Content-Security-Policy"), "sandbox");
  auto file = Do("GET", "/r/docs/a.txt", {cookie, {"Range", "bytes=1-3"}});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body, "ell");
  EXPECT_EQ(Do("GET", "/r/docs", {cookie}).status, 301);
  EXPECT_EQ(Do("GET", "/r/nothing", {cookie}).status, 404);
}

TEST_F(FrontFixture, ReadOnlyUserChangesNothing) {
  auto ro = std::pair<std::string, std::string>{"Authorization", Basic("reader", "pw2")};
  auto ua = std::pair<std::string, std::string>{"User-Agent", kWin};
  std::string lockBody =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  for (const auto& c : std::vector<Case>{
           {"PUT", "/r/docs/a.txt", "overwritten", {}},
           {"PUT", "/r/docs/new.txt", "new", {}},
           {"MKCOL", "/r/made", "", {}},
           {"LOCK", "/r/docs/locked.txt", lockBody, {}},
           {"LOCK", "/r/docs/a.txt", lockBody, {}},
           {"DELETE", "/r/docs/a.txt", "", {}},
           {"MOVE", "/r/docs/a.txt", "", {{"Destination", "http://h/r/docs/moved.txt"}}},
           {"COPY", "/r/docs/a.txt", "", {{"Destination", "http://h/r/docs/copied.txt"}}}}) {
    auto headers = c.extra;
    headers.push_back(ro);
    headers.push_back(ua);
    auto w = Do(c.method, c.path, headers, c.body);
    EXPECT_EQ(w.status, 401) << c.method << " " << c.path;
    EXPECT_EQ(w.Get("WWW-Authenticate"), "<none>") << c.method;
    if (c.method != "LOCK") {  // refused inside the server, where the reply is its own
      EXPECT_EQ(w.body, "no right on the WebDAV root for this user\n") << c.method;
    }
  }
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
  for (auto n : {"docs/new.txt", "made", "docs/locked.txt", "docs/moved.txt", "docs/copied.txt"})
    EXPECT_FALSE(fs::exists(Host(n))) << n;
  // The writer may, and its PUT replaces the content.
  auto rw = std::pair<std::string, std::string>{"Authorization", Basic("writer", "pw1")};
  EXPECT_EQ(Do("PUT", "/r/docs/a.txt", {rw, ua}, "replaced").status, 204);
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "replaced");
  EXPECT_EQ(Do("MKCOL", "/r/made", {rw, ua}).status, 201);
}

// An overwriting COPY or MOVE removes its destination first: a destination that holds the
// source, by any of the names the file space gives it, is refused and nothing changes.
TEST_F(FrontFixture, OverwritingNeverRemovesTheSource) {
  auto rw = std::pair<std::string, std::string>{"Authorization", Basic("writer", "pw1")};
  auto ua = std::pair<std::string, std::string>{"User-Agent", kWin};
  std::string rootId = mgr->GetDavRootMid();
  struct Case {
    std::string method, src, dst;
  };
  const Case cases[] = {
      {"MOVE", "/r/docs/a.txt", "/r/x%5C..%5Cdocs"},
      {"MOVE", "/r/docs/a.txt", "http://h/r/docs%5C"},
      {"COPY", "/r/docs/a.txt", "/r/%5Cdocs"},
      {"MOVE", "/r/docs/a.txt", "/r/mynode/myhome/docs"},
      {"MOVE", "/r/docs/a.txt", "/r/myhome/docs/"},
      {"COPY", "/r/docs/a.txt", "/r/mynode/" + rootId + "/docs"},
      {"MOVE", "/r/docs", "/r/mynode/myhome"},
      {"COPY", "/r/docs", "/r/myhome/docs"},
      {"MOVE", "/r/mynode/myhome/docs/a.txt", "/r/docs/a.txt"},
      {"MOVE", "/r/docs%5Ca.txt", "/r/docs/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.src + " to " + c.dst);
    EXPECT_EQ(Do(c.method, c.src, {rw, ua, {"Destination", c.dst}}).status, 403);
    EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
  }
  for (std::string dst : {"/r/docs%5Cin", "/r/myhome/docs/in", "/r/mynode/myhome/docs/in/deeper"}) {
    EXPECT_EQ(Do("COPY", "/r/docs", {rw, ua, {"Destination", dst}}).status, 403) << dst;
    EXPECT_EQ(Do("MOVE", "/r/docs", {rw, ua, {"Destination", dst}}).status, 403) << dst;
    EXPECT_FALSE(fs::exists(Host("docs/in"))) << dst;
  }
  // Below a file there is no parent collection.
  EXPECT_EQ(Do("COPY", "/r/docs/a.txt", {rw, ua, {"Destination", "/r/myhome/docs/a.txt/x"}}).status,
            409);
  // Other names are copied and moved over, also by routed names.
  std::ofstream(Host("b.txt")) << "b";
  EXPECT_EQ(Do("COPY", "/r/docs/a.txt", {rw, ua, {"Destination", "/r/myhome/b.txt"}}).status, 204);
  EXPECT_EQ(ReadFile(Host("b.txt")), "hello");
  EXPECT_EQ(Do("MOVE", "/r/b.txt", {rw, ua, {"Destination", "/r/mynode/myhome/docs/c.txt"}}).status,
            201);
  EXPECT_EQ(ReadFile(Host("docs/c.txt")), "hello");
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
}

// The file space takes a backslash as a separator: a name spelt with one is the same
// resource to the locks of the WebDAV server as to the files.
TEST_F(FrontFixture, BackslashesNameTheSameResource) {
  auto rw = std::pair<std::string, std::string>{"Authorization", Basic("writer", "pw1")};
  auto ua = std::pair<std::string, std::string>{"User-Agent", kWin};
  // Another user's lock holds for every spelling of the name.
  objects.rights["other"] = 0x06;
  bus.users["other"] = "pw4";
  auto lock = Do("LOCK", "/r/docs/a.txt", {{"Authorization", Basic("other", "pw4")}, ua},
                 "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                 "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>");
  ASSERT_EQ(lock.status, 200);
  for (std::string p : {"/r/docs%5Ca.txt", "/r/docs/.%5Ca.txt", "/r/%5Cdocs%5C%5Ca.txt"}) {
    EXPECT_EQ(Do("PUT", p, {rw, ua}, "overwritten").status, 423) << p;
    EXPECT_EQ(Do("DELETE", p, {rw, ua}).status, 423) << p;
  }
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
  // Names are still served through either spelling.
  auto get = Do("PROPFIND", "/r/docs%5Ca.txt", {rw, ua, {"Depth", "0"}});
  EXPECT_EQ(get.status, 207);
  EXPECT_NE(get.body.find("<D:href>/r/docs/a.txt</D:href>"), std::string::npos) << get.body;
}

// The file space gives one resource several names, routed through the node and the root:
// another user's lock holds against each of them, its maker's token works through any of
// them, and the lock's root is shown as the maker spelt it.
TEST_F(FrontFixture, RoutedNamesShareTheirLocks) {
  auto rw = std::pair<std::string, std::string>{"Authorization", Basic("writer", "pw1")};
  auto ua = std::pair<std::string, std::string>{"User-Agent", kWin};
  objects.rights["other"] = 0x06;
  bus.users["other"] = "pw4";
  auto other = std::pair<std::string, std::string>{"Authorization", Basic("other", "pw4")};
  const std::string body =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  fs::create_directories(Host("sub"));
  std::ofstream(Host("sub/f.txt")) << "f";
  std::ofstream(Host("b.txt")) << "b";
  auto file = Do("LOCK", "/r/docs/a.txt", {other, ua, {"Depth", "0"}}, body);
  ASSERT_EQ(file.status, 200);
  auto folder = Do("LOCK", "/r/myhome/sub", {other, ua}, body);
  ASSERT_EQ(folder.status, 200);
  EXPECT_NE(folder.body.find("<D:lockroot><D:href>/r/myhome/sub"), std::string::npos)
      << folder.body;
  const std::string rootId = mgr->GetDavRootMid(), sys = center.GetSystemID();
  const std::vector<std::string> names = {"/r/myhome/docs/a.txt",
                                          "/r/mynode/docs/a.txt",
                                          "/r/mynode/myhome/docs/a.txt",
                                          "/r/" + sys + "/myhome/docs/a.txt",
                                          "/r/mynode/" + rootId + "/docs/a.txt",
                                          "/r/sub/f.txt",
                                          "/r/mynode/" + rootId + "/sub/f.txt"};
  for (const auto& p : names) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Do("PUT", p, {rw, ua}, "overwritten").status, 423);
    EXPECT_EQ(Do("DELETE", p, {rw, ua}).status, 423);
    EXPECT_EQ(Do("COPY", "/r/b.txt", {rw, ua, {"Destination", p}}).status, 423);
  }
  EXPECT_EQ(Do("MOVE", "/r/myhome/docs", {rw, ua, {"Destination", "/r/moved"}}).status, 423);
  EXPECT_EQ(Do("MKCOL", "/r/mynode/sub/new", {rw, ua}).status, 423);
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
  EXPECT_EQ(ReadFile(Host("sub/f.txt")), "f");
  EXPECT_FALSE(fs::exists(Host("sub/new")));
  // Through another name the lock is found, with the root as it was locked.
  auto pf = Do("PROPFIND", "/r/sub/f.txt", {rw, ua, {"Depth", "0"}});
  EXPECT_EQ(pf.status, 207);
  EXPECT_NE(pf.body.find("<D:lockroot><D:href>/r/myhome/sub"), std::string::npos) << pf.body;
  auto refresh =
      Do("LOCK", "/r/mynode/sub/f.txt", {other, ua, {"If", "(" + folder.Get("Lock-Token") + ")"}});
  EXPECT_EQ(refresh.status, 200);
  EXPECT_NE(refresh.body.find("<D:lockroot><D:href>/r/myhome/sub"), std::string::npos)
      << refresh.body;
  // Names beside the locked ones stay free.
  EXPECT_EQ(Do("PUT", "/r/myhome/docs/b.txt", {rw, ua}, "b").status, 201);
  // The maker writes and unlocks through other names.
  std::string tok = file.Get("Lock-Token");
  EXPECT_EQ(
      Do("PUT", "/r/mynode/myhome/docs/a.txt", {other, ua, {"If", "(" + tok + ")"}}, "mine").status,
      204);
  EXPECT_EQ(Do("UNLOCK", "/r/myhome/docs/a.txt", {other, ua, {"Lock-Token", tok}}).status, 204);
  EXPECT_EQ(Do("PUT", "/r/docs/a.txt", {rw, ua}, "free").status, 204);
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "free");
}

// Every spelling of a resource has one lock name: itself, written the shortest way that
// routes to it again.
TEST_F(DavFixture, LockNamesOfRoutedSpellings) {
  const std::string rootId = mgr->GetDavRootMid(), sys = center.GetSystemID();
  const std::string tree = center.NewTreeID(), node = pub::CreateID("another node", 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/myhome", "/"},
      {"/mynode/myhome", "/"},
      {"/" + sys, "/"},
      {"/docs/a.txt", "/docs/a.txt"},
      {"/myhome/docs/a.txt", "/docs/a.txt"},
      {"/mynode/docs/a.txt", "/docs/a.txt"},
      {"/" + sys + "/myhome/docs", "/docs"},
      {"/mynode/" + rootId + "/docs", "/docs"},
      {"/" + sys + "/" + rootId, "/"},
      // Folders of the root named like a route keep the route's word in front.
      {"/myhome/mynode/x", "/myhome/mynode/x"},
      {"/mynode/mynode/x", "/myhome/mynode/x"},
      {"/myhome/myhome", "/myhome/myhome"},
      {"/myhome/" + tree, "/myhome/" + tree},
      // Trees by id, and other nodes.
      {"/mynode/" + tree + "/x", "/mynode/" + tree + "/x"},
      {"/" + sys + "/" + tree + "/x", "/mynode/" + tree + "/x"},
      {"/mynode/" + tree, "/mynode/" + tree},
      {"/" + node + "/x", "/" + node + "/myhome/x"},
      {"/" + node + "/myhome/x", "/" + node + "/myhome/x"},
      {"/" + node + "/" + tree, "/" + node + "/" + tree},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(fs->LockName(name), want) << name;
}

// A body that gives its bytes in odd pieces and, with a cut, fails there as a dropped
// connection does.
class CutBody final : public webdav::Body {
 public:
  CutBody(const std::string& s, size_t cut) : s_(s), cut_(cut) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (at_ == s_.size()) return size_t(0);
    if (at_ == cut_) return pub::FailText("request body: partial message");
    size_t n = std::min({buf.size(), cut_ - at_, size_t(70001)});
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  const std::string& s_;
  size_t cut_, at_ = 0;
};

// Large uploads cross the server's blocks and the staged file's writeback steps: one cut
// after several of them leaves the old file whole and no stray name; a whole one replaces it.
TEST_F(FrontFixture, LargePutCutMidwayKeepsTheOldFile) {
  std::string big(12 * 1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char((i * 2654435761u) >> 13);
  auto names = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(Host("docs"))) out.insert(e.path().filename());
    return out;
  };
  auto before = names();
  auto put = [&](size_t cut) {
    http::Request r;
    r.Method = "PUT";
    r.Target = r.Path = "/r/docs/a.txt";
    r.RemoteAddr = "127.0.0.1:40000";
    r.Header.Add("Authorization", Basic("writer", "pw1"));
    r.Header.Add("User-Agent", kWin);
    r.Header.Add("Content-Length", std::to_string(big.size()));
    CutBody b(big, cut);
    r.BodyReader = &b;
    Recorder w;
    dav->ServeHTTP(w, r);
    return w.status;
  };
  EXPECT_EQ(put(9 * 1024 * 1024 + 12345), 400);
  EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
  EXPECT_EQ(names(), before);
  EXPECT_EQ(put(big.size()), 204);
  EXPECT_TRUE(ReadFile(Host("docs/a.txt")) == big);
  EXPECT_EQ(names(), before);
}

// A denial inside the WebDAV server (a member it cannot read) turns its error into 401.
TEST_F(FrontFixture, DenialInsideTheServerIs401) {
  objects.rights["peek"] = 0x02;  // write without read
  bus.users["peek"] = "pw3";
  auto w = Do("PROPFIND", "/r/docs/",
              {{"Authorization", Basic("peek", "pw3")}, {"User-Agent", kWin}, {"Depth", "1"}});
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.Get("WWW-Authenticate"), "<none>");
}

TEST_F(DavFixture, GetMFileReplies) {
  auto run = [&](std::string path, std::string mmsid, bool header) {
    http::Request r;
    r.Method = "GET";
    r.Path = path;
    r.Target = path + (header || mmsid.empty() ? "" : "?mmsid=" + mmsid);
    r.RawQuery = header || mmsid.empty() ? "" : "mmsid=" + mmsid;
    if (header) r.Header.Set("mmsid", mmsid);
    Recorder w;
    ActionGetMFile(w, r, *fs, [](const std::string& s) -> Result<std::string> {
      if (s == "bad") return pub::FailText("no such session");
      return s == "m-reader" ? std::string("reader") : std::string();
    });
    return w;
  };
  auto ok = run("/mf/docs/a.txt", "m-reader", true);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(ok.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(run("/mf/docs/a.txt", "m-reader", false).body, "hello");
  auto anon = run("/mf/docs/a.txt", "", false);
  EXPECT_EQ(anon.status, 403);
  EXPECT_EQ(anon.body, "ActionGetMFile GetFilePath err=1101:Permission denied\r\n");
  auto bad = run("/mf/docs/a.txt", "bad", true);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "ActionGetMFile getUidFromMMSID err=no such session\r\n");
  auto missing = run("/mf/docs/none.txt", "m-reader", true);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.starts_with("ActionGetMFile GetFilePath err=")) << missing.body;
  EXPECT_EQ(run("/mf/docs", "m-reader", true).status, 404);
}

TEST(DavIsExplorer, LengthAndPrefix) {
  EXPECT_TRUE(IsExplorer("Microsoft-WebDAV-MiniRedir/"));
  EXPECT_FALSE(IsExplorer("Microsoft-WebDAV-MiniRedi"));
  EXPECT_TRUE(IsExplorer("Microsoft-WebDAV-MiniRedir"));  // 26 bytes
  EXPECT_FALSE(IsExplorer("Mozilla/5.0 Microsoft-WebDAV-MiniRedir/10"));
}

}  // namespace
}  // namespace tavmira::dav
