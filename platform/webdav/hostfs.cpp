// A host directory as a file system. Every path is opened relative to a descriptor of the
// root with openat2(RESOLVE_BENEATH), so neither ".." nor a symbolic link can lead out of
// it; where the kernel lacks openat2 the walk is done name by name and refuses every link.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/webdav/webdav.h"
#include "pub/slashpath.h"

namespace tavmira::platform::webdav {

namespace {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  // The number may also be a negative errno handed back by Root::Open. It is kept as it is, so
  // callers test get() < 0 and recover the cause with -get().
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // What is held so far gets closed before the new descriptor is taken over; OpenWalk relies on
  // this to drop each directory as it steps down. Without the self check, Reset would close the
  // very descriptor that is to be kept.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Gives up ownership: the caller must close the result, and the destructor then finds -1 and
  // does nothing.
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    // Descriptor 0 is valid, hence >= 0. A stored -errno falls below it and is never passed to
    // close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Folds host errors into the package's own, so callers can test for a kind. A path that leaves the
// root (EXDEV) looks the same as one that is missing, and a file used as a directory (ENOTDIR)
// counts as missing too. What has no kind keeps the host's text.
Error Cause(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // the path would leave the root
    case ELOOP:
      return ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrExist;
    case EACCES:
    case EPERM:
      return ErrPermission;
    case ENAMETOOLONG:
      return ErrNameTooLong;
    case ENOSPC:
    case EDQUOT:
      return ErrNoSpace;
    default:
      return Error::New(std::strerror(err));
  }
}

// Takes err as a positive errno; results of Root::Open must be negated first.
Error HostErr(std::string_view op, std::string_view name, int err) {
  return PathError(op, name, Cause(err));
}

// The caller supplies the name because a stat record holds none. Readdir uses this to list a link
// under its own name with the data of its target.
FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = int64_t(st.st_size);
  fi.ModTime.Unix = st.st_mtim.tv_sec;
  fi.ModTime.Nsec = int32_t(st.st_mtim.tv_nsec);
  // Keeps the nine permission bits; set-id and sticky bits are dropped. The type is then added as
  // a flag, and a regular file gets none.
  fi.Mode = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode))
    fi.Mode |= FileInfo::ModeDir;
  else if (!S_ISREG(st.st_mode))
    fi.Mode |= FileInfo::ModeIrregular;
  return fi;
}

// Last part of a path made by Rel: "d/inner.txt" gives "inner.txt", "a.txt" gives itself, and the
// root, stored as ".", is shown as "/".
std::string BaseOf(std::string_view rel) {
  if (rel == ".") return "/";
  auto p = rel.rfind('/');
  return std::string(p == std::string_view::npos ? rel : rel.substr(p + 1));
}

// The root descriptor, shared by the file system and its open directories.
struct Root {
  // Set once by NewHostFS before the object is shared, and read-only from then on. Open files hold
  // the Root as well, so it outlives the HostFS if they do.
  Fd fd;

  // A descriptor of rel (a relative path without "..") opened beneath the root, or -errno.
  int Open(const std::string& rel, int flags, mode_t mode) const {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = uint64_t(flags | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode is given without O_CREAT, where plain openat would
    // ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_BENEATH makes the kernel fail with EXDEV as soon as a step would leave the root,
    // while links that stay inside still work. Magic links, as found under /proc, jump without
    // walking a path and are refused separately.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long r;
    // EAGAIN means that a rename or mount ran at the same time and the kernel could not vouch for
    // a ".." step, for example one inside a link's target. Trying again is the expected answer.
    do {
      r = syscall(SYS_openat2, fd.get(), rel.c_str(), &how, sizeof how);
    } while (r < 0 && (errno == EAGAIN || errno == EINTR));
    if (r >= 0) return int(r);
    // Only a kernel that does not know the call leads to the walk; any other failure is final, so
    // a refused path is not tried a second way.
    if (errno != ENOSYS) return -errno;
    return OpenWalk(rel, flags, mode);
  }

  // Without openat2: one name at a time, never following a link.
  int OpenWalk(const std::string& rel, int flags, mode_t mode) const {
    // The root has no name to walk, so "." is opened on its own. This yields a new descriptor,
    // which the caller may close without harming the shared one.
    if (rel == ".") {
      int n = ::openat(fd.get(), ".", flags | O_CLOEXEC, mode);
      return n < 0 ? -errno : n;
    }
    // Works on a duplicate because cur is closed at each step; using the root's own descriptor
    // here would close it for everybody.
    Fd cur(::dup(fd.get()));
    if (cur.get() < 0) return -errno;
    size_t start = 0;
    while (true) {
      size_t slash = rel.find('/', start);
      bool last = slash == std::string::npos;
      std::string part = rel.substr(start, last ? std::string::npos : slash - start);
      // For "d/inner.txt" the first round opens "d" as a bare directory handle, and the second
      // opens "inner.txt" with the caller's flags. O_NOFOLLOW guards just the last part of a path,
      // which is why each name needs a call of its own.
      int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
      int n = ::openat(cur.get(), part.c_str(), f, mode);
      if (n < 0) return -errno;
      // The parent is closed here, after the child has been opened from it.
      cur = Fd(n);
      if (last) return cur.release();
      start = slash + 1;
    }
  }
};

// An open file or directory. Once closed, fd_ is negative and the operations answer ErrInvalid
// instead of reaching the host. The read and write position belongs to the descriptor, so Read,
// Write and Seek share it while ReadAt leaves it alone.
class HostFile final : public File {
 public:
  HostFile(std::shared_ptr<const Root> root, Fd fd, std::string rel)
      : root_(std::move(root)), fd_(std::move(fd)), rel_(std::move(rel)) {}
  ~HostFile() override { (void)Close(); }

  Status Close() override {
    // The stream owns a second descriptor, made in Readdir, so closedir and fd_.Reset() each close
    // their own. A second Close finds null and -1 and does nothing, which the destructor depends
    // on.
    if (dir_) {
      ::closedir(dir_);
      dir_ = nullptr;
    }
    fd_.Reset();
    return {};
  }

  pub::IoResult Read(std::span<uint8_t> buf) override {
    if (fd_.get() < 0) return {0, ErrInvalid};
    // read returns 0 for an empty buffer too, which would be mistaken for the end of the file
    // below.
    if (buf.empty()) return {};
    while (true) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      // One successful read is enough, even if it fills part of the buffer; ReadAt by contrast
      // goes on until the buffer is full.
      if (n > 0) return {size_t(n), {}};
      if (n == 0) return {0, pub::ErrEOF};
      if (errno != EINTR) return {0, HostErr("read", rel_, errno)};
    }
  }

  pub::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (fd_.get() < 0) return {0, ErrInvalid};
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd_.get(), buf.data() + done, buf.size() - done, off_t(off) + off_t(done));
      // A short result comes with ErrEOF: two bytes asked at offset 9 of a ten-byte file give one
      // byte, then pread returns 0 and the answer is {1, ErrEOF}.
      if (n == 0) return {done, pub::ErrEOF};
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, HostErr("read", rel_, errno)};
      }
      done += size_t(n);
    }
    return {done, {}};
  }

  pub::IoResult Write(std::span<const uint8_t> data) override {
    if (fd_.get() < 0) return {0, ErrInvalid};
    size_t done = 0;
    while (done < data.size()) {
      // write may take part of the data, so the rest is offered again. On an error the count tells
      // how much had already been written.
      ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, HostErr("write", rel_, errno)};
      }
      done += size_t(n);
    }
    return {done, {}};
  }

  Status Truncate(int64_t size) override {
    if (fd_.get() < 0) return pub::Fail(ErrInvalid);
    if (::ftruncate(fd_.get(), off_t(size)) != 0)
      return pub::Fail(HostErr("truncate", rel_, errno));
    return {};
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Limits whence to 0, 1 and 2 (start, current position, end), as the number goes to lseek
    // unchanged and Linux knows further values.
    if (fd_.get() < 0 || whence < 0 || whence > 2) return pub::Fail(ErrInvalid);
    off_t r = ::lseek(fd_.get(), offset, whence);
    if (r < 0) return pub::Fail(HostErr("seek", rel_, errno));
    return int64_t(r);
  }

  Result<std::vector<FileInfo>> Readdir(int count) override {
    if (fd_.get() < 0) return pub::Fail(ErrInvalid);
    if (!dir_) {
      // The directory is opened afresh through "." because fdopendir takes over the descriptor it
      // is given; fd_ must stay with its own owner. The stream is then kept, so later calls go on
      // where the last one stopped.
      int d = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0) return pub::Fail(HostErr("readdir", rel_, errno));
      dir_ = ::fdopendir(d);
      if (!dir_) {
        // Saved because close may overwrite errno.
        int e = errno;
        ::close(d);
        return pub::Fail(HostErr("readdir", rel_, e));
      }
    }
    std::vector<FileInfo> out;
    while (count < 1 || int(out.size()) < count) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      struct dirent* de = ::readdir(dir_);
      if (!de) {
        if (errno != 0) return pub::Fail(HostErr("readdir", rel_, errno));
        break;
      }
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // An entry that vanished since it was read is left out and does not fail the listing.
      if (::fstatat(::dirfd(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // A link is listed as what it leads to, and only when that stays inside the root.
        std::string child = rel_ == "." ? name : rel_ + "/" + name;
        Fd fd(root_->Open(child, O_PATH, 0));
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
      }
      out.push_back(InfoOf(st, name));
    }
    // With a count, an empty result means the end and is reported as ErrEOF. Without one, the end
    // is normal and gives an empty list.
    if (count >= 1 && out.empty()) return pub::Fail(pub::ErrEOF);
    return out;
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (fd_.get() < 0) return pub::Fail(ErrInvalid);
    if (::fstat(fd_.get(), &st) != 0) return pub::Fail(HostErr("stat", rel_, errno));
    // The name is the one the file was opened under; a later rename does not change it.
    return InfoOf(st, BaseOf(rel_));
  }

 private:
  std::shared_ptr<const Root> root_;
  Fd fd_;
  std::string rel_;
  DIR* dir_ = nullptr;
};

// Turns slash names into calls relative to the root. Operations that change a directory entry open
// the parent through Root::Open and then act on one bare name in it, so a link in the last place
// is treated as an entry and not followed.
class HostFS final : public FileSystem {
 public:
  explicit HostFS(std::shared_ptr<const Root> root) : root_(std::move(root)) {}

  Status Mkdir(const Context&, std::string_view name, uint32_t perm) override {
    auto rel = Rel("mkdir", name);
    if (!rel) return pub::Fail(rel.error());
    // The root has no parent here to create it in, and it exists already.
    if (*rel == ".") return pub::Fail(PathError("mkdir", name, ErrExist));
    auto [parent, base] = Split(*rel);
    Fd pfd(root_->Open(parent, O_PATH | O_DIRECTORY, 0));
    if (pfd.get() < 0) return pub::Fail(HostErr("mkdir", name, -pfd.get()));
    // One level only: a missing parent has already failed in Open with ErrNotExist.
    if (::mkdirat(pfd.get(), base.c_str(), mode_t(perm & 07777)) != 0)
      return pub::Fail(HostErr("mkdir", name, errno));
    return {};
  }

  Result<std::unique_ptr<File>> OpenFile(const Context&, std::string_view name, int flags,
                                         uint32_t perm) override {
    auto rel = Rel("open", name);
    if (!rel) return pub::Fail(rel.error());
    // Passes on the listed bits and drops the rest, since openat2 rejects flags it does not know.
    // The caller's flags must have the host's O_ values, as they are not translated.
    int host = flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND);
    Fd fd(root_->Open(*rel, host, mode_t(perm & 07777)));
    if (fd.get() < 0) return pub::Fail(HostErr("open", name, -fd.get()));
    return std::unique_ptr<File>(new HostFile(root_, std::move(fd), *rel));
  }

  Status RemoveAll(const Context&, std::string_view name) override {
    auto rel = Rel("remove", name);
    if (!rel) return pub::Fail(rel.error());
    if (*rel == ".") return pub::Fail(PathError("remove", name, ErrPermission));
    auto [parent, base] = Split(*rel);
    Fd pfd(root_->Open(parent, O_PATH | O_DIRECTORY, 0));
    if (pfd.get() < 0) return pub::Fail(HostErr("remove", name, -pfd.get()));
    // A name that does not exist is an error here, as RemoveTree reports ENOENT for its top entry.
    int err = RemoveTree(pfd.get(), base, 0);
    if (err != 0) return pub::Fail(HostErr("remove", name, err));
    return {};
  }

  Status Rename(const Context&, std::string_view oldName, std::string_view newName) override {
    auto from = Rel("rename", oldName);
    if (!from) return pub::Fail(from.error());
    auto to = Rel("rename", newName);
    if (!to) return pub::Fail(to.error());
    if (*from == "." || *to == ".") return pub::Fail(PathError("rename", oldName, ErrPermission));
    auto [p1, b1] = Split(*from);
    auto [p2, b2] = Split(*to);
    Fd f1(root_->Open(p1, O_PATH | O_DIRECTORY, 0));
    if (f1.get() < 0) return pub::Fail(HostErr("rename", oldName, -f1.get()));
    Fd f2(root_->Open(p2, O_PATH | O_DIRECTORY, 0));
    if (f2.get() < 0) return pub::Fail(HostErr("rename", newName, -f2.get()));
    // An existing target file is replaced without an error, as renameat does; a directory that is
    // not empty in its place gives ErrExist.
    if (::renameat(f1.get(), b1.c_str(), f2.get(), b2.c_str()) != 0)
      return pub::Fail(HostErr("rename", oldName, errno));
    return {};
  }

  Result<FileInfo> Stat(const Context&, std::string_view name) override {
    auto rel = Rel("stat", name);
    if (!rel) return pub::Fail(rel.error());
    // O_PATH needs no read permission on the file itself, so a file that cannot be read can still
    // be described.
    Fd fd(root_->Open(*rel, O_PATH, 0));
    if (fd.get() < 0) return pub::Fail(HostErr("stat", name, -fd.get()));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return pub::Fail(HostErr("stat", name, errno));
    return InfoOf(st, BaseOf(*rel));
  }

 private:
  // The name relative to the root ("." for the root itself). A ".." part or a NUL byte
  // makes the name one that does not exist.
  static Result<std::string> Rel(std::string_view op, std::string_view name) {
    // The host calls take C strings, so "/a.txt" followed by a NUL and "x" would otherwise reach
    // a.txt.
    if (name.find('\0') != std::string_view::npos)
      return pub::Fail(PathError(op, name, ErrNotExist));
    bool dotdot = false;
    auto parts = pub::PathParts(name, &dotdot);
    if (dotdot) return pub::Fail(PathError(op, name, ErrNotExist));
    if (parts.empty()) return std::string(".");
    return pub::JoinPathParts(parts, false);
  }

  // Parent and last name: "d/inner.txt" gives {"d", "inner.txt"} and "a.txt" gives {".", "a.txt"}.
  // Callers refuse "." first, as the root has no last name.
  static std::pair<std::string, std::string> Split(const std::string& rel) {
    auto p = rel.rfind('/');
    if (p == std::string::npos) return {".", rel};
    return {rel.substr(0, p), rel.substr(p + 1)};
  }

  // Removes name inside dirfd with everything below it, never following a link; returns 0
  // or an errno.
  static int RemoveTree(int dirfd, const std::string& name, int depth) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
    // Each level keeps a directory open while its children are removed, so the limit bounds both
    // descriptors and stack.
    if (depth > 256) return ELOOP;
    // O_NOFOLLOW matters even after the check above: the name could have been replaced by a link
    // in between.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return e;
    }
    // All names are collected before anything is deleted, because removing entries while reading a
    // directory can affect what readdir returns.
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = 0;
    for (const auto& n : names) {
      err = RemoveTree(::dirfd(d), n, depth + 1);
      // A child that somebody else removed meanwhile is as good as deleted. Any other error stops
      // the loop and leaves the tree partly removed.
      if (err != 0 && err != ENOENT) break;
      err = 0;
    }
    ::closedir(d);
    if (err != 0) return err;
    // Fails with ENOTEMPTY, seen by the caller as ErrExist, if something was added to the
    // directory after its names were read.
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  }

  std::shared_ptr<const Root> root_;
};

}  // namespace

Result<std::shared_ptr<FileSystem>> NewHostFS(const std::string& root) {
  // Links in the root's own path are followed; the limits apply from this descriptor downwards. As
  // the descriptor stands for the directory itself, renaming that directory later does not
  // redirect the file system.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pub::Fail(HostErr("open", root, errno));
  auto r = std::make_shared<Root>();
  r->fd = Fd(fd);
  return std::shared_ptr<FileSystem>(std::make_shared<HostFS>(std::move(r)));
}

}  // namespace tavmira::platform::webdav
