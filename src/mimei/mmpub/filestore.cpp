// File stores: files reached by name or identifier in a host directory, content files made
// from bytes, and operating-system files.
#include "mimei/mmpub/filestore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "mimei/mmpub/mmpub.h"
#include "pub/format.h"
#include "pub/id.h"

namespace tavmira::mimei::mmpub {

namespace fs = std::filesystem;

namespace {
// Turns names into paths under one host directory, opens, examines or removes what lies there, and
// saves bytes under an identifier computed from them. SetPath has to run first, since the paths
// are built on the directory it keeps. Opening, removal and Stat pass through CheckedPath, which
// takes the path from GetPath and refuses one that is not below the directory. BtArray2Macfile
// asks the store only for Stat and GetPath and does its writing and renaming on the host path
// itself.
log::Logger& StoreLog() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[mmfs]");
  return *l;
}

// Go's errno texts begin in lower case.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

pub::Error PathError(const char* op, const std::string& path, int e) {
  return pub::Errorf("%s %s: %s", op, path, ErrnoText(e));
}
}  // namespace

Status BaseDiskFileStore::SetPath(std::string path) {
  dir_ = std::move(path);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    auto e = pub::Errorf("mkdir %s: %s", dir_, ec.message());
    StoreLog().Error("%s", e.String());
    return pub::Fail(e);
  }
  return {};
}

// relative_path drops a leading slash, because joining an absolute name would replace dir_: with
// "/d", the name "/a/b" gives "/d/a/b". Dots are resolved as text, so "../x" gives "/x"; only
// CheckedPath refuses that.
std::string BaseDiskFileStore::GetPath(std::string_view name) const {
  return (fs::path(dir_) / fs::path(std::string(name)).relative_path()).lexically_normal().string();
}

Result<std::string> BaseDiskFileStore::CheckedPath(std::string_view name) const {
  if (idsOnly_ && !IsMID(name)) return pub::Fail(ErrBadFileName);
  // The base is normalized like the full path. Otherwise a directory set as "d/./m" would not
  // match "d/m/x", and good names would be refused.
  fs::path base = fs::path(dir_).lexically_normal();
  fs::path full = fs::path(GetPath(name));
  auto rel = full.lexically_relative(base);
  // Under "/d", the name "" or "a/.." yields ".", the directory itself, and "a/../../x" yields
  // "../x". The whole first component is compared, so a file named "..a" still passes.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return pub::Fail(ErrBadFileName);
  return full.string();
}

Result<std::unique_ptr<pub::File>> BaseDiskFileStore::OpenFile(std::string_view name, int flags,
                                                               unsigned perm) {
  auto p = CheckedPath(name);
  if (!p) return pub::Fail(p.error());
  auto f = pub::OsFile::Open(*p, flags, perm);
  if (!f) return pub::Fail(f.error());
  return std::unique_ptr<pub::File>(std::move(*f));
}

Result<std::unique_ptr<pub::File>> BaseDiskFileStore::Open(std::string_view name) {
  return OpenFile(name, O_RDONLY, 0);
}

Result<std::unique_ptr<pub::File>> BaseDiskFileStore::Create(std::string_view name) {
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
}

Status BaseDiskFileStore::DelFile(std::string_view name) {
  auto p = CheckedPath(name);
  if (!p) return pub::Fail(p.error());
  if (::remove(p->c_str()) != 0) return pub::Fail(PathError("remove", *p, errno));
  return {};
}

Status BaseDiskFileStore::RemoveAll(std::string_view name) { return DelFile(name); }

Result<pub::FileStat> BaseDiskFileStore::Stat(std::string_view name) {
  auto p = CheckedPath(name);
  if (!p) return pub::Fail(p.error());
  return pub::StatPath(*p);
}

Result<pub::FileStat> FileStoreOpener::Stat() {
  // MiniOpenFiler offers no Stat, so the file must be opened, and one that cannot be opened for
  // reading gives an error here.
  auto f = store_->OpenFile(ID, O_RDONLY, 0);
  if (!f) return pub::Fail(f.error());
  auto st = (*f)->Stat();
  (void)(*f)->Close();
  return st;
}

bool IsExist(BaseFileStorer& store, std::string_view name) {
  auto st = store.Stat(name);
  if (st) return true;
  // Other failures, a refused name among them, count as not existing.
  return st.error().String().find(ErrnoText(EEXIST)) != std::string::npos;
}

Result<std::string> BtArray2Macfile(BaseFileStorer& store, std::string_view data) {
  std::string id = pub::BtArray2MacID(data);
  // Only the name is looked up; the content of a file already there is not compared with data.
  if (IsExist(store, id)) {
    StoreLog().Debug("BtArray2Macfile isexist");
    return id;
  }
  StoreLog().Debug("CreateByFileStorer id=%s", id);
  std::string final = store.GetPath(id);
  // The temporary lies in the same directory so that rename stays within one file system, and the
  // random suffix keeps two writers of the same bytes apart.
  std::string tmp = final + ".tmp" + pub::Sprintf("%x", pub::SecureRandom63());
  auto f = pub::OsFile::Open(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!f) {
    StoreLog().Error("CreateByFileStorer err=%s", f.error().String());
    return pub::Fail(f.error());
  }
  auto w = (*f)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  StoreLog().Debug("count=%d err=%v", int64_t(w.n), w.err);
  pub::Error err = w.err;
  // A short count without an error must become one, or the incomplete file would be renamed into
  // place.
  if (!err && w.n != data.size())
    err = pub::Errorf("short write %d of %d", int64_t(w.n), int64_t(data.size()));
  if (!err)
    if (auto s = (*f)->Sync(); !s) err = s.error();
  // Close runs after a failure too, but its error counts only when no earlier one exists, so the
  // first cause is reported.
  if (auto s = (*f)->Close(); !s && !err) err = s.error();
  // rename replaces an existing target, so a second writer of the same bytes also succeeds.
  if (!err && ::rename(tmp.c_str(), final.c_str()) != 0) err = PathError("rename", tmp, errno);
  if (err) {
    ::remove(tmp.c_str());
    return pub::Fail(err);
  }
  return id;
}

Result<std::shared_ptr<api::FileInfo>> FileInfoOS2Api(const Result<pub::FileStat>& fi) {
  if (!fi) return pub::Fail(fi.error());
  auto out = std::make_shared<api::FileInfo>();
  out->FName = fi->Name;
  out->FSize = fi->Size;
  out->FModTime = fi->ModTime;
  out->FIsDir = fi->IsDir();
  out->FMode = fi->Mode;
  return out;
}

}  // namespace tavmira::mimei::mmpub
