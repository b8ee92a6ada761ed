// The operating-system file behind pub's file interfaces: opening, reading, writing,
// syncing and directory listing.
#include "pub/iface.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavmira::pub {

namespace {

// Go's texts for system errors are strerror's with a lower-case first letter.
std::string ErrnoText(int err) {
  // Wraps a Unix file descriptor in OsFile, whose calls report system failures as errors naming
  // the operation, the path and the reason. Reads and writes are repeated when a signal interrupts
  // them; ReadAt and Write also loop until all is done, while Read returns after one piece. A
  // closed file has fd_ at -1, which the operations test first. Readdir keeps its own stream in
  // dir_ between calls, and StatPath and LstatPath work on a path without opening it.
  std::string s = std::strerror(err);
  // "No such file" becomes "no such file", but a text that starts with two capitals is taken as an
  // abbreviation and kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Error PathErr(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t at = p.rfind('/');
  // "/a/b/" gives b; the root alone stays "/", since cutting after its slash would leave nothing.
  return at == std::string::npos || p.size() == 1 ? p : p.substr(at + 1);
}

FileStat FromStat(const struct stat& st, std::string name) {
  FileStat fs;
  fs.Name = std::move(name);
  fs.Size = st.st_size;
  // Only the nine permission bits are taken over; setuid, setgid and sticky are dropped, and the
  // file type is added below.
  fs.Mode = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      fs.Mode |= FileStat::ModeDir;
      break;
    case S_IFLNK:
      fs.Mode |= FileStat::ModeSymlink;
      break;
    case S_IFIFO:
      fs.Mode |= FileStat::ModeNamedPipe;
      break;
    case S_IFSOCK:
      fs.Mode |= FileStat::ModeSocket;
      break;
    case S_IFBLK:
      fs.Mode |= FileStat::ModeDevice;
      break;
    case S_IFCHR:
      fs.Mode |= FileStat::ModeDevice | FileStat::ModeCharDevice;
      break;
    case S_IFREG:
      break;
    default:
      fs.Mode |= FileStat::ModeIrregular;
      break;
  }
  fs.ModTime.Unix = st.st_mtim.tv_sec;
  fs.ModTime.Nsec = int32_t(st.st_mtim.tv_nsec);
  return fs;
}

}  // namespace

struct OsFile::DirState {
  DIR* d = nullptr;
  ~DirState() {
    if (d) closedir(d);
  }
};

Result<std::unique_ptr<OsFile>> OsFile::Open(const std::string& path, int flags, unsigned perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  return std::unique_ptr<OsFile>(new OsFile(fd, path));
}

OsFile::OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

OsFile::~OsFile() {
  dir_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Error OsFile::PathError(const char* op, int err) const { return PathErr(op, path_, err); }

IoResult OsFile::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return {0, PathError("read", EBADF)};
  // read returns 0 for an empty buffer too, which below would be taken for the end of the file.
  if (buf.empty()) return {};
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, PathError("read", errno)};
  if (n == 0) return {0, ErrEOF};
  return {size_t(n), {}};
}

IoResult OsFile::ReadAt(std::span<uint8_t> buf, int64_t off) {
  if (fd_ < 0) return {0, PathError("read", EBADF)};
  if (off < 0) return {0, Error::New("readat " + path_ + ": negative offset")};
  size_t done = 0;
  while (done < buf.size()) {
    // pread leaves the file's own position alone, so the offset moves with done: if 60 of 100
    // bytes at 50 arrive, the next call asks for 40 at 110.
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + int64_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, PathError("read", errno)};
    if (n == 0) return {done, ErrEOF};
    done += size_t(n);
  }
  return {done, {}};
}

IoResult OsFile::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return {0, PathError("write", EBADF)};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, PathError("write", errno)};
    done += size_t(n);
  }
  return {done, {}};
}

Result<int64_t> OsFile::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return Fail(PathError("seek", EBADF));
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (w < 0) return Fail(PathError("seek", EINVAL));
  off_t r = ::lseek(fd_, offset, w);
  if (r < 0) return Fail(PathError("seek", errno));
  return int64_t(r);
}

Result<FileStat> OsFile::Stat() {
  if (fd_ < 0) return Fail(PathError("stat", EBADF));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", errno));
  return FromStat(st, Base(path_));
}

Status OsFile::Truncate(int64_t size) {
  if (fd_ < 0) return Fail(PathError("truncate", EBADF));
  if (::ftruncate(fd_, size) != 0) return Fail(PathError("truncate", errno));
  return {};
}

Status OsFile::Sync() {
  if (fd_ < 0) return Fail(PathError("sync", EBADF));
  if (::fsync(fd_) != 0) return Fail(PathError("sync", errno));
  return {};
}

Status OsFile::Close() {
  if (fd_ < 0) return Fail(PathError("close", EBADF));
  // The directory stream goes first, so its closedir cannot overwrite the errno tested after
  // close.
  dir_.reset();
  int r = ::close(fd_);
  // Cleared whatever close returned, so the destructor cannot close the same number again after
  // another open has taken it.
  fd_ = -1;
  if (r != 0 && errno != EINTR) return Fail(PathError("close", errno));
  return {};
}

Result<std::vector<FileStat>> OsFile::Readdir(int n) {
  if (fd_ < 0) return Fail(PathError("readdirent", EBADF));
  if (!dir_) {
    // The stream owns the descriptor it is given and closedir closes it, so it gets a duplicate
    // and fd_ stays usable.
    int dfd = ::dup(fd_);
    if (dfd < 0) return Fail(PathError("readdirent", errno));
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      int e = errno;
      ::close(dfd);
      return Fail(PathError("readdirent", e));
    }
    dir_ = std::make_unique<DirState>();
    dir_->d = d;
  }
  std::vector<FileStat> out;
  while (n <= 0 || int(out.size()) < n) {
    // readdir returns null both at the end and on error, and only a changed errno tells them
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(dir_->d);
    if (!e) {
      if (errno != 0) return Fail(PathError("readdirent", errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir_->d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // removed meanwhile
    out.push_back(FromStat(st, e->d_name));
  }
  // With three entries and n = 2, successive calls give two, one and then EOF; with n at 0 or
  // below, an empty directory gives an empty list.
  if (n > 0 && out.empty()) return Fail(ErrEOF);
  return out;
}

bool IsNotExist(const Error& e) {
  // The match goes by the end of the message, so the operation and path do not matter, but the
  // reason must come last.
  static const std::string suffix = ": " + ErrnoText(ENOENT);
  std::string t = e.String();
  // Without the size test, a shorter text would make the subtraction wrap and compare throw.
  return t.size() >= suffix.size() &&
         t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Result<FileStat> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("stat", path, errno));
  return FromStat(st, Base(path));
}

Result<FileStat> LstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathErr("lstat", path, errno));
  return FromStat(st, Base(path));
}

}  // namespace tavmira::pub
