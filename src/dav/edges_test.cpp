// The WebDAV front end driven as hostile and ordinary clients drive it: failed preconditions on
// the methods that change names, logins whose password changed, trees deeper than a client
// expects and names longer than a host allows. Each refusal leaves every file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dav/dav.h"
#include "dav/fixture_test.h"

namespace tavmira::dav {
namespace {

using namespace fixture;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

struct EdgeFixture : FrontFixture {
  std::pair<std::string, std::string> rw{"Authorization", Basic("writer", "pw1")};
  std::pair<std::string, std::string> ua{"User-Agent", kWin};

  Recorder As(const std::string& method, const std::string& path, Hdrs extra = {},
              std::string body = {}) {
    extra.push_back(rw);
    extra.push_back(ua);
    return Do(method, path, extra, body);
  }
  std::string ETag(const std::string& path) { return As("HEAD", path).Get("ETag"); }
  // A tree of this node, empty, and the WebDAV name of its root.
  std::string NewTree() {
    std::string id = center.NewTreeID();
    auto t = mgr->LoadMTreeFSByID(id);
    EXPECT_TRUE(t);
    std::lock_guard lk((*t)->Lock());
    (*t)->Root()->initMTreeNode("root", mmfs::fixture::At(1700000000), pub::FileStat::ModeDir,
                                mmfs::Dir);
    return "/r/mynode/" + id;
  }
  int Responses(const std::string& body) {
    int n = 0;
    for (size_t at = 0; (at = body.find("<D:response>", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// ---- preconditions ----

// A DELETE, MOVE or COPY whose condition fails answers 412 and removes, moves and makes
// nothing, for a file and for a collection; the same request with a condition that holds
// goes through.
TEST_F(EdgeFixture, FailedPreconditionsChangeNothing) {
  fs::create_directories(Host("docs/sub"));
  std::ofstream(Host("docs/sub/b.txt")) << "b";
  for (std::string target : {"/r/docs/a.txt", "/r/docs/sub"}) {
    const std::string etag = ETag(target) == "<none>" ? "" : ETag(target);
    struct Cond {
      std::string name, value;
    };
    std::vector<Cond> failing = {
        {"If-Match", "\"bogus\""},
        {"If-Match", "\"bogus\", W/\"other\""},
        {"If-Unmodified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"},
        {"If-None-Match", "*"},
    };
    std::vector<Cond> holding = {{"If-None-Match", "\"bogus\""},
                                 {"If-Unmodified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"},
                                 {"If-Match", "*"}};
    if (!etag.empty()) {
      failing.push_back({"If-None-Match", etag});
      failing.push_back({"If-None-Match", "\"x\", " + etag});
      holding.push_back({"If-Match", etag});
    }
    for (std::string method : {"DELETE", "MOVE", "COPY"}) {
      for (const auto& c : failing) {
        SCOPED_TRACE(method + " " + target + " " + c.name + ": " + c.value);
        Hdrs h = {{c.name, c.value}};
        if (method != "DELETE") h.push_back({"Destination", "/r/dst"});
        EXPECT_EQ(As(method, target, h).status, 412);
        EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
        EXPECT_EQ(ReadFile(Host("docs/sub/b.txt")), "b");
        EXPECT_FALSE(fs::exists(Host("dst")));
      }
    }
    // An overwriting COPY keeps the destination it would have replaced.
    std::ofstream(Host("dst")) << "kept";
    EXPECT_EQ(As("COPY", target, {{"If-Match", "\"bogus\""}, {"Destination", "/r/dst"}}).status,
              412);
    EXPECT_EQ(ReadFile(Host("dst")), "kept");
    fs::remove(Host("dst"));
    for (const auto& c : holding) {
      SCOPED_TRACE(target + " " + c.name + ": " + c.value);
      EXPECT_EQ(As("COPY", target, {{c.name, c.value}, {"Destination", "/r/dst"}}).status, 201);
      EXPECT_TRUE(fs::exists(Host("dst")));
      fs::remove_all(Host("dst"));
    }
  }
  const std::string etag = ETag("/r/docs/a.txt");
  EXPECT_EQ(As("MOVE", "/r/docs/a.txt", {{"If-Match", etag}, {"Destination", "/r/m.txt"}}).status,
            201);
  EXPECT_EQ(ReadFile(Host("m.txt")), "hello");
  EXPECT_EQ(As("DELETE", "/r/m.txt", {{"If-Match", etag}}).status, 204);
  EXPECT_FALSE(fs::exists(Host("m.txt")));
}

// ---- deep trees ----

// 70 nested collections with a file at the bottom: 71 entries, as a client makes them.
std::string MakeDeep(const std::string& root, int levels) {
  std::string rel = "deep";
  for (int i = 1; i < levels; ++i) rel += "/d" + std::to_string(i);
  fs::create_directories(root + "/" + rel);
  std::ofstream(root + "/" + rel + "/f.txt") << "bottom";
  return rel;
}

TEST_F(EdgeFixture, DeepTreesAreCopiedMovedAndListedWhole) {
  const std::string rel = MakeDeep(root, 70);
  auto list = As("PROPFIND", "/r/deep", {{"Depth", "infinity"}});
  EXPECT_EQ(list.status, 207);
  EXPECT_EQ(Responses(list.body), 71);
  EXPECT_NE(list.body.find("/r/" + rel + "/f.txt</D:href>"), std::string::npos);

  EXPECT_EQ(As("COPY", "/r/deep", {{"Destination", "/r/copy"}}).status, 201);
  EXPECT_EQ(ReadFile(Host("copy" + rel.substr(4) + "/f.txt")), "bottom");
  EXPECT_EQ(As("MOVE", "/r/copy", {{"Destination", "/r/docs/moved"}}).status, 201);
  EXPECT_EQ(ReadFile(Host("docs/moved" + rel.substr(4) + "/f.txt")), "bottom");
  EXPECT_FALSE(fs::exists(Host("copy")));
}

// A tree of this node holds far fewer levels than a host directory: a copy or a move into one
// is refused as too large for it, and neither the tree nor the source keeps a part of it.
TEST_F(EdgeFixture, TreeTooDeepForItsDestinationLeavesNothingBehind) {
  const std::string rel = MakeDeep(root, 70);
  const std::string tree = NewTree();
  for (std::string method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(As(method, "/r/deep", {{"Destination", tree + "/deep"}}).status, 507);
    auto in = As("PROPFIND", tree, {{"Depth", "1"}});
    EXPECT_EQ(in.status, 207);
    EXPECT_EQ(Responses(in.body), 1) << in.body;
    EXPECT_EQ(ReadFile(Host(rel + "/f.txt")), "bottom");
  }
  // A shallow one fits and is moved.
  EXPECT_EQ(As("MOVE", "/r/docs", {{"Destination", tree + "/docs"}}).status, 201);
  EXPECT_EQ(As("GET", tree + "/docs/a.txt").body, "hello");
  EXPECT_FALSE(fs::exists(Host("docs")));
}

// ---- long names ----

// A name of 256 bytes or more is a client error on every method that would make it, and
// nothing is made or moved; 255 bytes are a name like any other.
TEST_F(EdgeFixture, OverlongNamesAreClientErrors) {
  const std::string ok(255, 'n'), longer(256, 'n'), much(1000, 'n');
  struct Case {
    std::string method, path;
    Hdrs extra;
    std::string body;
  };
  for (const auto& name : {longer, much}) {
    const std::vector<Case> cases = {
        {"PUT", "/r/" + name, {}, "x"},
        {"PUT", "/r/docs/" + name, {}, "x"},
        {"MKCOL", "/r/" + name, {}, ""},
        {"MKCOL", "/r/docs/" + name, {}, ""},
        {"MOVE", "/r/docs/a.txt", {{"Destination", "/r/" + name}}, ""},
        {"MOVE", "/r/docs", {{"Destination", "/r/" + name + "/x"}}, ""},
        {"COPY", "/r/docs/a.txt", {{"Destination", "/r/docs/" + name}}, ""},
        {"LOCK",
         "/r/" + name,
         {},
         "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
         "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path.substr(0, 20) + " " + std::to_string(name.size()));
      EXPECT_EQ(As(c.method, c.path, c.extra, c.body).status, 400);
      EXPECT_EQ(ReadFile(Host("docs/a.txt")), "hello");
      std::set<std::string> names;
      for (auto& e : fs::directory_iterator(root)) names.insert(e.path().filename());
      EXPECT_EQ(names, std::set<std::string>{"docs"});
    }
    // Reads of such a name find nothing there.
    EXPECT_EQ(As("GET", "/r/" + name).status, 404);
    EXPECT_EQ(As("DELETE", "/r/" + name).status, 404);
    EXPECT_EQ(As("PROPFIND", "/r/docs/" + name, {{"Depth", "0"}}).status, 404);
  }
  EXPECT_EQ(As("PUT", "/r/" + ok, {}, "x").status, 201);
  EXPECT_EQ(As("MKCOL", "/r/docs/" + ok).status, 201);
  EXPECT_EQ(As("MOVE", "/r/" + ok, {{"Destination", "/r/docs/" + ok + "/" + ok}}).status, 201);
  EXPECT_EQ(ReadFile(Host("docs/" + ok + "/" + ok)), "x");
}

// ---- logins ----

// A reused Basic login dies with its password: after the change the old password fails at
// once and the new one works; a removed user fails at once too.
TEST_F(EdgeFixture, ReusedLoginsDieWithTheirPassword) {
  auto with = [&](const std::string& user, const std::string& pw) {
    return Do("PROPFIND", "/r/", {{"Authorization", Basic(user, pw)}, ua, {"Depth", "0"}}).status;
  };
  EXPECT_EQ(with("writer", "pw1"), 207);
  EXPECT_EQ(with("writer", "pw1"), 207);
  EXPECT_EQ(bus.made, 1);
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string user, oldPw, newPw;
  };
  const std::vector<Step> steps = {
      {"password changed", [&] { bus.users["writer"] = "pw9"; }, "writer", "pw1", "pw9"},
      {"password changed back", [&] { bus.users["writer"] = "pw1"; }, "writer", "pw9", "pw1"},
      {"user removed", [&] { bus.users.erase("writer"); }, "writer", "pw1", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(with(s.user, s.oldPw), 207);  // reused before the change
    s.change();
    EXPECT_EQ(with(s.user, s.oldPw), 401);
    EXPECT_EQ(with(s.user, s.oldPw), 401);
    if (!s.newPw.empty()) {
      EXPECT_EQ(with(s.user, s.newPw), 207);
    }
  }
  // Another user's reuse is untouched by these changes.
  EXPECT_EQ(with("reader", "pw2"), 207);
  int made = bus.made;
  EXPECT_EQ(with("reader", "pw2"), 207);
  EXPECT_EQ(bus.made, made);
}

}  // namespace
}  // namespace tavmira::dav
