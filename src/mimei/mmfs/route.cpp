// The WebDAV root and path routing: "\node\object\rest" to one file system and a position in
// it, for this node's root, its trees and the file systems of other nodes.
#include <filesystem>

#include "log/log.h"
#include "mimei/mmfs/mmfs.h"
#include "mimei/mmpub/mmpub.h"

namespace tavmira::mimei::mmfs {

log::Logger& Log();

namespace {}

// Replaces separators one for one and nothing else: doubled separators and ".." stay as they are.
std::string ToSlash(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string FromSlash(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Splits a path into node, object and the rest below that object, filling in "mynode" and "myhome"
// for what is not named. At most one leading backslash is dropped, so "\\docs" with two of them
// keeps "\docs" as its rest.
std::tuple<std::string, std::string, std::string> pathRoute(std::string_view p) {
  if (p.empty()) return {"", "", ""};
  std::string_view q = p.front() == '\\' ? p.substr(1) : p;
  auto [a, r] = splitPath(q);
  Log().Debug("nodeid=%s, leftps=%s", a, r);
  if (a == "myhome") return {"mynode", "myhome", r};
  // Length alone marks an id: 27 characters count as one unchecked, 26 are an ordinary name.
  if (a.size() == 27 || a == "mynode") {
    auto [b, r2] = splitPath(r);
    if (b.size() == 27 || b == "myhome") return {a, b, r2};
    // The second name was no object, so it stays in the path: r is returned, not r2, and
    // "\mynode\docs\x" gives "docs\x" in "myhome".
    return {a, "myhome", r};
  }
  return {"mynode", "myhome", std::string(q)};
}

Status MMFSMangaer::InitDav(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    Log().Error("InitWebDavAndStartMonitor MkdirAll fail. err=%s", ec.message());
    return pub::Fail(Error::New("mkdir " + path + ": " + ec.message()));
  }
  {
    // The path must be set before InitDavOSFS, which reads it back; the inner scope releases
    // rootMu_ before that call locks it again.
    std::lock_guard lk(rootMu_);
    pathDav_ = path;
  }
  return InitDavOSFS();
}

Status MMFSMangaer::InitDavOSFS() {
  std::string path = GetDavRootPath();
  auto [id, err] =
      bus_->CreateMiMei(bus_->GetSystemID(), "", "osfs", path, 0, kDefaultRight, false);
  Log().Debug("InitDavOSFS");
  // A record that already exists is no failure: the id returned along with that error becomes the
  // root's id.
  if (err && !mmpub::ErrMiMeiExists->Is(err)) {
    Log().Error("InitDavOSFS err=%s", err.String());
    return pub::Fail(err);
  }
  std::lock_guard lk(rootMu_);
  rootinfo_ = std::make_shared<class OSFS>(this, path, id);
  return {};
}

std::string MMFSMangaer::GetDavRootMid() {
  std::lock_guard lk(rootMu_);
  return rootinfo_ ? rootinfo_->GetFSID() : std::string();
}

std::string MMFSMangaer::GetDavRootPath() {
  std::lock_guard lk(rootMu_);
  return pathDav_;
}

// The returned shared pointer keeps the root alive for the caller after rootMu_ is released, even
// if InitDavOSFS replaces it.
OSFSPtr MMFSMangaer::RootInfo() {
  std::lock_guard lk(rootMu_);
  return rootinfo_;
}

Result<std::string> MMFSMangaer::Snapshot(const std::string&, const std::string&) {
  return pub::Fail(pub::ErrToBeContinued);
}

Result<OSFSPtr> MMFSMangaer::InitOSFS(const std::string& path, const std::string& id) {
  auto st = pub::StatPath(path);
  if (!st) return pub::Fail(st.error());
  if (!st->IsDir()) return pub::Fail(Error::New("file does not exist"));
  return std::make_shared<class OSFS>(this, path, id);
}

Result<FSResult> MMFSMangaer::FindMTreeNode(const std::string& p) {
  Log().Debug("FindMTreeNode [%s]", p);
  if (p.empty()) return pub::FailText("FindMTreeNode: empty path");
  auto [node, object, rest] = pathRoute(p);
  Log().Debug("FindMTreeNode [%s][%s][%s]", node, object, rest);
  std::lock_guard lk(lock_);
  bool local = node == "mynode" || node == bus_->GetSystemID();
  if (local) {
    // The root is required for every local lookup, even one that names a tree by its id.
    auto root = RootInfo();
    if (!root) return pub::FailText("FindMTreeNode: the WebDAV root is not set up");
    // The root also answers to its own id, which therefore never reaches the tree loader.
    if (object == "myhome" || object == root->GetFSID()) return root->FindNode(*this, rest);
    auto t = LoadMTreeFSByID(object);
    if (!t) return pub::Fail(t.error());
    return (*t)->FindNode(*this, rest);
  }
  auto fs = LoadRemoteFS(node, object);
  if (!fs) {
    Log().Error("FindMTreeNode LoadRemoteFS %s", fs.error().String());
    return pub::Fail(fs.error());
  }
  return (*fs)->FindNode(*this, rest);
}

}  // namespace tavmira::mimei::mmfs
