// The WebDAV file system over the manager's path routing, with the user's rights, and the
// staged replace of truncating writes into host directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "dav/dav.h"
#include "log/log.h"
#include "mimei/mmfs/mmfs.h"
#include "mimei/mmfs/remote.h"
#include "pub/id.h"

namespace tavmira::dav {

namespace mmfs = mimei::mmfs;
namespace fs = std::filesystem;
// (The node type of the same name hides the class.)
using HostDir = mmfs::OSFSPtr::element_type;

log::Logger& Log() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[dav]");
  return *l;
}

namespace {

thread_local DenialWatch* tWatch = nullptr;

// ---- files on a descriptor ----

Error Errno(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

pub::FileStat StatOf(const struct stat& st, std::string name) {
  pub::FileStat fi;
  fi.Name = std::move(name);
  fi.Size = int64_t(st.st_size);
  fi.Mode = uint32_t(st.st_mode & 0777);
  if (S_ISDIR(st.st_mode)) fi.Mode |= pub::FileStat::ModeDir;
  fi.ModTime.Unix = st.st_mtim.tv_sec;
  fi.ModTime.Nsec = int32_t(st.st_mtim.tv_nsec);
  return fi;
}

// A regular file on a descriptor it owns. With a target, the file is unnamed (O_TMPFILE) and
// takes the target's name at a successful Close; dropped unclosed, it vanishes.
class FdFile final : public pub::File {
 public:
  FdFile(int fd, std::string path, std::string target = {})
      : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  pub::IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return {0, Errno("read", path_, errno)};
    if (n == 0) return {0, pub::ErrEOF};
    return {size_t(n), {}};
  }
  Result<std::vector<pub::FileStat>> Readdir(int) override {
    return pub::Fail(Errno("readdir", path_, ENOTDIR));
  }
  Status Close() override {
    if (fd_ < 0) return pub::Fail(mmfs::ErrFileNotOpen);
    int fd = fd_;
    fd_ = -1;
    Status st;
    if (!target_.empty()) st = Place(fd);
    if (::close(fd) != 0 && st) st = pub::Fail(Errno("close", path_, errno));
    return st;
  }
  pub::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n < 0) return {0, Errno("read", path_, errno)};
    if (size_t(n) < buf.size()) return {size_t(n), pub::ErrEOF};
    return {size_t(n), {}};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t p = ::lseek(fd_, offset, whence);
    if (p < 0) return pub::Fail(Errno("seek", path_, errno));
    return int64_t(p);
  }
  Result<pub::FileStat> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return pub::Fail(Errno("stat", path_, errno));
    return StatOf(st, fs::path(target_.empty() ? path_ : target_).filename().string());
  }
  Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return pub::Fail(Errno("truncate", path_, errno));
    return {};
  }
  pub::IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Errno("write", path_, errno)};
      }
      done += size_t(n);
    }
    // A staged file is synced at Close: its writeback starts while the rest still comes, so
    // that the sync finds little left to do.
    if (!target_.empty() && (unsynced_ += done) >= kWritebackStep) {
      unsynced_ = 0;
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return {done, {}};
  }

 private:
  // Gives the finished bytes a name beside the target, then moves it over the target.
  Status Place(int fd) {
    if (::fsync(fd) != 0) return pub::Fail(Errno("sync", target_, errno));
    struct stat old;
    if (::stat(target_.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
    fs::path t(target_);
    std::string tmp =
        (t.parent_path() / (".put-" + pub::CreateRandomID("put").substr(0, 16))).string();
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return pub::Fail(Errno("link", target_, errno));
    if (::rename(tmp.c_str(), target_.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return pub::Fail(Errno("rename", target_, e));
    }
    return {};
  }

  static constexpr size_t kWritebackStep = 8 << 20;

  int fd_;
  std::string path_, target_;
  size_t unsynced_ = 0;  // bytes written since writeback was last started
};

// The staged open of a host file; none when staging does not apply (or O_TMPFILE is not
// offered by the host's file system), so the plain open runs.
std::optional<Result<std::unique_ptr<webdav::File>>> OpenStaged(HostDir& os,
                                                                const mmfs::FSResult& r,
                                                                uint32_t perm) {
  auto host = os.Join(r.FullName, r.Left);
  if (!host || host->empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(*host, ec)) return std::nullopt;
  fs::path dir = fs::path(*host).parent_path();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, perm ? perm : 0666);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return Result<std::unique_ptr<webdav::File>>(
          pub::Fail(mmfs::NotExistErr("open", r.FullName.empty() ? r.Left : r.FullName)));
    return std::nullopt;
  }
  return Result<std::unique_ptr<webdav::File>>(
      std::unique_ptr<webdav::File>(std::make_unique<FdFile>(fd, dir.string(), *host)));
}

// A file of a tree or of another node written whole at Close: the bytes wait in an unnamed
// temporary file, and only a successful Close opens the real file and copies them in.
class CopyOnClose final : public pub::File {
 public:
  using Opener = std::function<Result<std::unique_ptr<pub::File>>()>;
  CopyOnClose(std::unique_ptr<FdFile> tmp, Opener open, std::string name)
      : tmp_(std::move(tmp)), open_(std::move(open)), name_(std::move(name)) {}

  pub::IoResult Read(std::span<uint8_t> buf) override { return tmp_->Read(buf); }
  Result<std::vector<pub::FileStat>> Readdir(int n) override { return tmp_->Readdir(n); }
  Status Close() override {
    if (!tmp_) return pub::Fail(mmfs::ErrFileNotOpen);
    auto tmp = std::move(tmp_);
    if (auto s = tmp->Seek(0, 0); !s) return pub::Fail(s.error());
    auto out = open_();
    if (!out) return pub::Fail(out.error());
    std::vector<uint8_t> buf(64 * 1024);
    while (true) {
      auto r = tmp->Read(buf);
      if (r.n > 0) {
        auto w = (*out)->Write(std::span<const uint8_t>(buf.data(), r.n));
        if (w.err) return pub::Fail(w.err);
      }
      if (r.err.Is(pub::ErrEOF) || (r.n == 0 && !r.err)) break;
      if (r.err) return pub::Fail(r.err);
    }
    return (*out)->Close();
  }
  pub::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    return tmp_->ReadAt(buf, off);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override { return tmp_->Seek(offset, whence); }
  Result<pub::FileStat> Stat() override {
    auto st = tmp_->Stat();
    if (st) st->Name = name_;
    return st;
  }
  Status Truncate(int64_t size) override { return tmp_->Truncate(size); }
  pub::IoResult Write(std::span<const uint8_t> data) override { return tmp_->Write(data); }

 private:
  std::unique_ptr<FdFile> tmp_;
  Opener open_;
  std::string name_;
};

std::optional<std::unique_ptr<webdav::File>> OpenCopyOnClose(mmfs::MMFSMangaer& m,
                                                             const mmfs::FSResult& r, int flags,
                                                             uint32_t perm) {
  std::string dir = m.GetTempPath({});
  std::error_code ec;
  fs::create_directories(dir, ec);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::string full = r.FullName.empty() ? r.Left
                     : r.Left.empty()   ? r.FullName
                                        : r.FullName + "\\" + r.Left;
  std::string name =
      full.substr(full.find_last_of('\\') == std::string::npos ? 0 : full.find_last_of('\\') + 1);
  auto open = [fsys = r.FS, fullName = r.FullName, left = r.Left, flags, perm] {
    return fsys->OpenFileForFind(fullName, left, flags, perm);
  };
  return std::unique_ptr<webdav::File>(std::make_unique<CopyOnClose>(
      std::make_unique<FdFile>(fd, dir), std::move(open), std::move(name)));
}

std::string Backslashed(std::string_view name) {
  std::string p = mmfs::SlashClean(name);
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

// A file system reached through a login on another node: a host directory there, or a tree
// whose files that node holds.
bool OfAnotherNode(mmfs::FS& fs) {
  if (dynamic_cast<mmfs::RFS*>(&fs)) return true;
  auto* tree = dynamic_cast<mmfs::MTreeFS*>(&fs);
  return tree && dynamic_cast<mmfs::RFiles*>(tree->host());
}

struct Found {
  mmfs::FSResult r;
  uint8_t right = 0;
  bool remote = false;  // on another node's file system
};

Result<Found> getFSResultAndRight(Objects& o, const std::string& uid, const std::string& path) {
  auto m = o.MMFS();
  if (!m) return pub::Fail(m.error());
  auto r = (*m)->FindMTreeNode(path);
  if (!r) {
    Log().Error("getFSResultAndRight FindMTreeNode err=%s", r.error().String());
    return pub::Fail(r.error());
  }
  if (!r->FS) return pub::Fail(mmfs::NotExistErr("open", path));
  // This node keeps no object records of another node's trees: that node checks the rights
  // of this node's login there, which only this node's system owner may use.
  if (OfAnotherNode(*r->FS)) {
    uint8_t right = uid == (*m)->GetSystemID() ? uint8_t(kRightRead | kRightWrite) : uint8_t(0);
    return Found{std::move(*r), right, true};
  }
  auto right = o.ReadMiMeiRight(uid, r->FS->GetFSID());
  if (!right) {
    Log().Error("getFSResultAndRight ReadMiMeiRight err=%s", right.error().String());
    return pub::Fail(right.error());
  }
  return Found{std::move(*r), *right};
}

Result<mmfs::FSResult> getFSResultAndCheck(Objects& o, const std::string& uid,
                                           std::string_view name, bool write) {
  auto f = getFSResultAndRight(o, uid, Backslashed(name));
  if (!f) return pub::Fail(f.error());
  Log().Debug("CheckRWRight %x %v", int64_t(f->right), write);
  if (f->right & (write ? kRightWrite : kRightRead)) return std::move(f->r);
  Log().Error("getFSResultAndCheck CheckRWRight %x fail", int64_t(f->right));
  // Other credentials would not help: only the system owner reaches other nodes.
  if (!f->remote) DenialWatch::Note();
  return pub::Fail(pub::ErrPermissionDenied);
}

std::string UidOf(const webdav::Context& ctx) { return ctx.Text("uid"); }

// A tree that may not grow has no room for the request (507 to a WebDAV client).
Error Roomless(const Error& e) {
  if (!e.Is(mmfs::ErrTreeTooLarge)) return e;
  return Error::New(e.String() + ": " + webdav::ErrNoSpace.String());
}

}  // namespace

DenialWatch::DenialWatch() : outer_(tWatch) { tWatch = this; }
DenialWatch::~DenialWatch() { tWatch = outer_; }
void DenialWatch::Note() {
  if (tWatch) tWatch->denied_ = true;
}

Status MMFSAdapter::Check(const std::string& uid, std::string_view name, bool write) {
  auto r = getFSResultAndCheck(objects_, uid, name, write);
  if (!r) return pub::Fail(r.error());
  return {};
}

Result<bool> MMFSAdapter::Holds(std::string_view outer, std::string_view inner) {
  auto m = objects_.MMFS();
  if (!m) return pub::Fail(m.error());
  auto o = (*m)->FindMTreeNode(Backslashed(outer));
  if (!o) return pub::Fail(o.error());
  if (o->NotFind()) return false;
  auto i = (*m)->FindMTreeNode(Backslashed(inner));
  if (!i) return pub::Fail(i.error());
  if (!i->FS || o->FS->GetFSID() != i->FS->GetFSID()) return false;
  auto parts = [](std::vector<std::string_view>& out, std::string_view p) {
    while (!p.empty()) {
      auto k = p.find('\\');
      if (k != 0) out.push_back(p.substr(0, k));
      p = k == std::string_view::npos ? std::string_view() : p.substr(k + 1);
    }
  };
  std::vector<std::string_view> a, b;
  parts(a, o->FullName);
  parts(b, i->FullName);
  parts(b, i->Left);
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string MMFSAdapter::LockName(std::string_view name) {
  auto m = objects_.MMFS();
  if (!m) return std::string(name);
  auto [node, object, rest] = mmfs::pathRoute(Backslashed(name));
  if (node == (*m)->GetSystemID()) node = "mynode";
  std::string rootID = (*m)->GetDavRootMid();
  if (node == "mynode" && !rootID.empty() && object == rootID) object = "myhome";
  std::string tail = rest.empty() ? std::string() : "/" + mmfs::ToSlash(rest);
  if (node != "mynode" || object != "myhome") return "/" + node + "/" + object + tail;
  // A name of the root whose first part reads as a route keeps "/myhome" in front.
  if (mmfs::pathRoute(Backslashed(tail)) == std::tuple{node, object, rest})
    return tail.empty() ? "/" : tail;
  return "/myhome" + tail;
}

Status MMFSAdapter::Mkdir(const webdav::Context& ctx, std::string_view name, uint32_t perm) {
  Log().Info("[webdav]MMFSMangaer.Mkdir name=%s", std::string(name));
  auto r = getFSResultAndCheck(objects_, UidOf(ctx), name, true);
  if (!r) return pub::Fail(r.error());
  if (!r->Left.empty()) {
    auto st = r->FS->Mkdir(r->FullName, r->Left, perm);
    if (!st) return pub::Fail(Roomless(st.error()));
    return {};
  }
  Log().Error("mkdir exist, FullName=%s fs=%v", r->FullName, r->FS->GetFSID());
  return pub::Fail(mmfs::ExistErr("Mkdir", name));
}

Result<std::unique_ptr<webdav::File>> MMFSAdapter::OpenFile(const webdav::Context& ctx,
                                                            std::string_view name, int flags,
                                                            uint32_t perm) {
  // Creating, truncating and appending change the file as much as writing does.
  bool write = flags != mmfs::kORdOnly;
  auto r = getFSResultAndCheck(objects_, UidOf(ctx), name, write);
  if (!r) {
    Log().Error("MMFSMangaer.OpenFile[%s] FindMTreeNode err=%s", std::string(name),
                r.error().String());
    return pub::Fail(r.error());
  }
  if ((flags & 3) != 0 && (flags & mmfs::kOTrunc) && !(flags & mmfs::kOAppend)) {
    if (auto* os = dynamic_cast<HostDir*>(r->FS.get())) {
      if (auto staged = OpenStaged(*os, *r, perm)) return std::move(*staged);
    } else if (auto m = objects_.MMFS()) {
      if (auto staged = OpenCopyOnClose(**m, *r, flags, perm)) return std::move(*staged);
    }
  }
  auto f = r->FS->OpenFileForFind(r->FullName, r->Left, flags, perm);
  if (!f) {
    Log().Error("MMFSMangaer.OpenFileForFind [%s][%s] err=%s", r->FullName, r->Left,
                f.error().String());
    return pub::Fail(Roomless(f.error()));
  }
  return std::move(*f);
}

Status MMFSAdapter::RemoveAll(const webdav::Context& ctx, std::string_view name) {
  Log().Info("[webdav]MMFSMangaer.RemoveAll name=%s", std::string(name));
  auto r = getFSResultAndCheck(objects_, UidOf(ctx), name, true);
  if (!r) return pub::Fail(r.error());
  if (!r->Left.empty()) return pub::Fail(mmfs::NotExistErr("RemoveAll", name));
  return r->FS->RemoveAll(r->FullName);
}

Status MMFSAdapter::Rename(const webdav::Context& ctx, std::string_view oldName,
                           std::string_view newName) {
  Log().Info("[webdav]MMFSMangaer.rename %s 2 %s", std::string(oldName), std::string(newName));
  auto o = getFSResultAndCheck(objects_, UidOf(ctx), oldName, true);
  if (!o) return pub::Fail(o.error());
  auto n = getFSResultAndCheck(objects_, UidOf(ctx), newName, true);
  if (!n) return pub::Fail(n.error());
  Log().Debug("newResult fsid=%s fullname=%s, left=%s", n->FS->GetFSID(), n->FullName, n->Left);
  auto st = mmfs::Rename(&*o, &*n, std::string(oldName), std::string(newName));
  if (!st) return pub::Fail(Roomless(st.error()));
  return {};
}

Result<webdav::FileInfo> MMFSAdapter::Stat(const webdav::Context& ctx, std::string_view name) {
  Log().Info("[webdav]MMFSMangaer.Stat name=%s ", std::string(name));
  auto r = getFSResultAndCheck(objects_, UidOf(ctx), name, false);
  if (!r) return pub::Fail(r.error());
  if (!r->Left.empty()) return pub::Fail(mmfs::NotExistErr("Stat", name));
  auto st = r->FS->Stat(r->FullName);
  if (!st && !mmfs::IsNotExistErr(st.error()) && !mmfs::IsExistErr(st.error()))
    Log().Error("MMFSMangaer.Stat err=[%s]", st.error().String());
  return st;
}

namespace {

// The lookup of a root file with the read check: (result, host path).
Result<std::pair<mmfs::FSResult, std::string>> RootFile(Objects& o, const std::string& uid,
                                                        std::string_view name) {
  Log().Debug("MMFSMangaer.GetFilePath name=%s", std::string(name));
  std::string ps = mmfs::SlashClean("/mynode/myhome/" + std::string(name));
  Log().Debug("MMFSMangaer.GetFilePath ps=%s", ps);
  auto f = getFSResultAndRight(o, uid, Backslashed(ps));
  if (!f) {
    Log().Error("getFSResultAndRight err=%s", f.error().String());
    return pub::Fail(f.error());
  }
  if (!f->r.Left.empty()) {
    Log().Debug("GetFilePath left=%s", f->r.Left);
    return pub::Fail(mmfs::NotExistErr("GetFilePath", name));
  }
  Log().Debug("CheckRWRight %x %v", int64_t(f->right), false);
  if (!(f->right & kRightRead)) {
    Log().Error("GetFilePath CheckRWRight %x fail", int64_t(f->right));
    return pub::Fail(pub::ErrPermissionDenied);
  }
  std::string host = f->r.FS->GetPath(f->r.FullName);
  if (host.empty()) return pub::Fail(mmfs::NotExistErr("GetFilePath", name));
  return std::pair{std::move(f->r), std::move(host)};
}

}  // namespace

Result<std::string> MMFSAdapter::GetFilePath(const std::string& uid, std::string_view name) {
  auto r = RootFile(objects_, uid, name);
  if (!r) return pub::Fail(r.error());
  return std::move(r->second);
}

Result<std::unique_ptr<pub::File>> MMFSAdapter::OpenRootFile(const std::string& uid,
                                                             std::string_view name) {
  auto r = RootFile(objects_, uid, name);
  if (!r) return pub::Fail(r.error());
  auto* os = dynamic_cast<HostDir*>(r->first.FS.get());
  if (!os) return r->first.FS->OpenFileForFind(r->first.FullName, "", mmfs::kORdOnly, 0);
  // The handle opened is the one served: it must lie inside the host directory once every
  // link on the way has been followed.
  int fd = ::open(r->second.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return pub::Fail(mmfs::NotExistErr("GetFilePath", name));
    return pub::Fail(Errno("open", r->second, errno));
  }
  auto file = std::make_unique<FdFile>(fd, r->second);
  std::error_code ec;
  fs::path root = fs::canonical(os->HostPath(), ec);
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  auto [a, b] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (ec || a != root.end()) return pub::Fail(mmfs::NotExistErr("GetFilePath", name));
  return std::unique_ptr<pub::File>(std::move(file));
}

}  // namespace tavmira::dav
