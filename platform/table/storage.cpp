// The storage directory: file numbers and names, the LOCK file, CURRENT and the manifest,
// the LOG file, and files opened for reading and writing.
#include "platform/table/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace tavmira::platform::table {

std::string_view FileTypeName(FileType t) {
  switch (t) {
    case TypeManifest:
      return "manifest";
    case TypeJournal:
      return "journal";
    case TypeTable:
      return "table";
    case TypeTemp:
      return "temp";
    default:
      return "<unknown>";
  }
}

std::string FileDesc::Name() const {
  switch (Type) {
    case TypeManifest:
      return fmt::format("MANIFEST-{:06d}", Num);
    case TypeJournal:
      return fmt::format("{:06d}.log", Num);
    case TypeTable:
      return fmt::format("{:06d}.ldb", Num);
    case TypeTemp:
      return fmt::format("{:06d}.dbtmp", Num);
    default:
      return fmt::format("{:#x}-{:06d}", int(Type), Num);
  }
}

namespace {
bool ParseNum(std::string_view s, int64_t* n) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *n);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

bool ParseFileName(std::string_view name, FileDesc* fd) {
  int64_t n;
  if (name.starts_with("MANIFEST-")) {
    if (!ParseNum(name.substr(9), &n)) return false;
    *fd = FileDesc(TypeManifest, n);
    return true;
  }
  auto dot = name.find('.');
  if (dot == std::string_view::npos || !ParseNum(name.substr(0, dot), &n)) return false;
  auto ext = name.substr(dot + 1);
  if (ext == "log")
    *fd = FileDesc(TypeJournal, n);
  else if (ext == "ldb" || ext == "sst")
    *fd = FileDesc(TypeTable, n);
  else if (ext == "dbtmp" || ext == "tmp")
    *fd = FileDesc(TypeTemp, n);
  else
    return false;
  return true;
}

Error NewErrCorrupted(FileDesc fd, Error inner) {
  ErrCorrupted c;
  c.Fd = fd;
  c.Err = inner;
  c.Msg = fd.Zero() ? inner.Error_() : inner.Error_() + " [file=" + fd.Name() + "]";
  return MakeTyped(std::move(c));
}

const ErrCorrupted* AsCorrupted(const Error& e) { return AsTyped<ErrCorrupted>(e); }

Error SetCorruptedFd(const Error& e, FileDesc fd) {
  if (auto c = AsCorrupted(e)) return NewErrCorrupted(fd, c->Err);
  return e;
}

bool IsNotExist(const Error& e) { return AsTyped<ErrNotExist>(e) != nullptr; }

namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err, FileDesc fd = {}) {
  if (err == ENOENT) {
    ErrNotExist n;
    n.Path = path;
    n.Fd = fd;
    n.Msg = fmt::format("{} {}: no such file or directory", op, path);
    return MakeTyped(std::move(n));
  }
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

class PosixReader : public Reader {
 public:
  PosixReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReader() override { Close(); }
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return pub::Fail(ErrnoError("read", path_, errno));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = ReadAt(buf, n, pos_);
    if (r) pos_ += *r;
    return r;
  }
  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return pub::Fail(ErrnoError("stat", path_, errno));
    return static_cast<uint64_t>(st.st_size);
  }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  std::string path_;
  uint64_t pos_ = 0;
};

// Tables never change once written, so they are read through a mapping: a read is a copy,
// not a system call, and a table reader may use the mapped bytes in place. At most kMaxMappedTables
// are mapped at once; the rest use pread.
constexpr int kMaxMappedTables = 1000;
std::atomic<int> mappedTables{0};

class MmapReader;

// The mapped tables of the process, so that their pages can be dropped from it on request.
// A mapping leaves the set before it is unmapped, under the same lock.
struct MappedSet {
  std::mutex mu;
  std::vector<MmapReader*> readers;
};
MappedSet& MappedReaders() {
  static MappedSet* set = new MappedSet;  // outlives readers destroyed at exit
  return *set;
}

class MmapReader : public Reader {
 public:
  MmapReader(const char* data, size_t size) : data_(data), size_(size) {
    auto& set = MappedReaders();
    std::lock_guard lock(set.mu);
    set.readers.push_back(this);
  }
  ~MmapReader() override { Close(); }
  // The mapping is read-only and shared: dropped pages stay in the page cache and the next
  // read of them faults them back in with the same bytes.
  void Release() const {
    if (data_ && size_ > 0) ::madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
  }
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override {
    if (!data_) return pub::Fail(Error::New("read of a closed file"));
    if (off >= size_) return size_t(0);
    size_t got = std::min<uint64_t>(n, size_ - off);
    std::memcpy(buf, data_ + off, got);
    return got;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = ReadAt(buf, n, pos_);
    if (r) pos_ += *r;
    return r;
  }
  Result<uint64_t> Size() override { return static_cast<uint64_t>(size_); }
  std::string_view Mapped() const override {
    return data_ ? std::string_view(data_, size_) : std::string_view();
  }
  Status Close() override {
    if (data_) {
      auto& set = MappedReaders();
      std::lock_guard lock(set.mu);
      std::erase(set.readers, this);
      if (size_ > 0) ::munmap(const_cast<char*>(data_), size_);
      mappedTables.fetch_sub(1);
      data_ = nullptr;
    }
    return {};
  }

 private:
  const char* data_;
  size_t size_;
  uint64_t pos_ = 0;
};

// A mapping of the whole file behind f (closed on success), or null to read it with pread.
std::unique_ptr<Reader> MapTable(int f) {
  struct stat st;
  if (::fstat(f, &st) != 0 || st.st_size <= 0) return nullptr;
  if (mappedTables.fetch_add(1) >= kMaxMappedTables) {
    mappedTables.fetch_sub(1);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f, 0);
  if (m == MAP_FAILED) {
    mappedTables.fetch_sub(1);
    return nullptr;
  }
  ::close(f);
  return std::make_unique<MmapReader>(static_cast<const char*>(m), size);
}

Status SyncFd(int fd, const std::string& path) {
  if (fd < 0) return pub::Fail(ErrStorageClosed);
  if (::fdatasync(fd) != 0) return pub::Fail(ErrnoError("sync", path, errno));
  return {};
}

class PosixWriter : public Writer {
 public:
  PosixWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWriter() override { Close(); }
  Status Write(std::string_view data) override {
    if (fd_ < 0) return pub::Fail(ErrStorageClosed);
    while (!data.empty()) {
      ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return pub::Fail(ErrnoError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }
  Status Sync() override { return SyncFd(fd_, path_); }
  Status Close() override {
    if (fd_ < 0) return {};
    int r = ::close(fd_);
    fd_ = -1;
    if (r != 0) return pub::Fail(ErrnoError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// A journal on a host file, appended in place through a shared mapping: a record is stored
// where it goes, with no system call (a write() of a short record cost more than the rest
// of a put). The file grows in allocated steps, so that a full disk is an error of the
// growth, never a fault when a page is first stored to; the mapping follows it. Close cuts
// the file back to what was appended; a process that dies leaves zeroed room after it,
// which journal readers skip. Sync is fdatasync, which writes the mapping's pages too.
class MappedAppendWriter : public Writer {
 public:
  // The plain writer where the file system allocates no room ahead or nothing maps.
  static std::unique_ptr<Writer> Make(int fd, std::string path) {
    std::unique_ptr<MappedAppendWriter> w(new MappedAppendWriter(fd, path));
    if (w->Grow(0)) return w;
    w->fd_ = -1;  // the descriptor goes on with the plain writer, on an empty file
    (void)::ftruncate(fd, 0);
    return std::unique_ptr<Writer>(new PosixWriter(fd, std::move(path)));
  }
  ~MappedAppendWriter() override { Close(); }
  Status Write(std::string_view data) override {
    auto r = Room(data.size());
    if (!r) return pub::Fail(r.error());
    std::memcpy(*r, data.data(), data.size());
    Appended(data.size());
    return {};
  }
  Result<char*> Room(size_t n) override {
    if (fd_ < 0) return pub::Fail(ErrStorageClosed);
    if (n + kSlack > cap_ - size_) {
      if (auto st = Grow(n); !st) return pub::Fail(st.error());
    }
    if (size_ + n + kSlack > ready_) Prepare(size_ + n + kSlack);
    return map_ + size_;
  }
  void Appended(size_t n) override { size_ += n; }
  Status Sync() override { return SyncFd(fd_, path_); }
  Status Close() override {
    if (fd_ < 0) return {};
    if (map_) ::munmap(map_, cap_);
    map_ = nullptr;
    Status st;
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
      st = pub::Fail(ErrnoError("truncate", path_, errno));
    if (::close(fd_) != 0 && st) st = pub::Fail(ErrnoError("close", path_, errno));
    fd_ = -1;
    return st;
  }

 private:
  static constexpr size_t kSlack = 8;           // the room's bytes past n
  static constexpr size_t kFirst = 64 << 10;    // the first step
  static constexpr size_t kMaxStep = 16 << 20;  // steps double up to this
  static constexpr size_t kAhead = 256 << 10;   // pages made ready at once
  MappedAppendWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Faults in the pages up to end and kAhead past it, within the mapping, in one call: a
  // store's own fault on each new page cost more than the rest of a short record. Only a
  // help: where the system has no such call, stores fault their pages in as before.
  void Prepare(size_t end) {
    size_t to = std::min(cap_, (std::max(end, ready_) + kAhead + 4095) / 4096 * 4096);
    if (!prepare_) {
      ready_ = cap_;
      return;
    }
    if (::madvise(map_ + ready_, to - ready_, kPopulateWrite) != 0) prepare_ = false;
    ready_ = to;
  }

  // Room for n more bytes and the slack past the end of what was appended.
  Status Grow(size_t n) {
    size_t step = cap_ == 0 ? kFirst : std::min(cap_, kMaxStep);
    size_t want = std::max(cap_ + step, size_ + n + kSlack);
    want = (want + kFirst - 1) / kFirst * kFirst;
    int r = ::posix_fallocate(fd_, static_cast<off_t>(cap_), static_cast<off_t>(want - cap_));
    if (r != 0) return pub::Fail(ErrnoError("allocate", path_, r));
    void* m = map_ ? ::mremap(map_, cap_, want, MREMAP_MAYMOVE)
                   : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) return pub::Fail(ErrnoError("map", path_, errno));
    map_ = static_cast<char*>(m);
    cap_ = want;
    return {};
  }

  int fd_;
  std::string path_;
  char* map_ = nullptr;
  size_t cap_ = 0;    // bytes of the file and of the mapping
  size_t size_ = 0;   // bytes appended
  size_t ready_ = 0;  // bytes whose pages are faulted in (page aligned)
  bool prepare_ = true;
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif
};

class FileLocker : public Locker {
 public:
  FileLocker(int fd, std::atomic<bool>* held) : fd_(fd), held_(held) {}
  ~FileLocker() override { Unlock(); }
  void Unlock() override {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    held_->store(false);
  }

 private:
  int fd_;
  std::atomic<bool>* held_;
};

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pub::Fail(ErrnoError("open", dir, errno));
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0 && e != EINVAL) return pub::Fail(ErrnoError("sync", dir, e));
  return {};
}

class FileStorage : public Storage {
 public:
  FileStorage(std::string path, bool ro) : path_(std::move(path)), ro_(ro) {}
  ~FileStorage() override { Close(); }

  bool Init() {
    if (ro_) return true;
    // Keep the previous log as LOG.old.
    std::string log = Join("LOG");
    ::rename(log.c_str(), Join("LOG.old").c_str());
    logFd_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return true;
  }

  Result<std::unique_ptr<Locker>> Lock() override {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true)) return pub::Fail(ErrLocked);
    std::string p = Join("LOCK");
    int fd = ::open(p.c_str(), (ro_ ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0644);
    if (fd < 0) {
      held_.store(false);
      return pub::Fail(ErrnoError("open", p, errno));
    }
    if (::flock(fd, (ro_ ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      held_.store(false);
      if (e == EWOULDBLOCK) return pub::Fail(ErrLocked);
      return pub::Fail(ErrnoError("lock", p, e));
    }
    return std::unique_ptr<Locker>(new FileLocker(fd, &held_));
  }

  void Log(std::string_view line) override {
    // guards the LOG file descriptor and the order of its lines
    std::lock_guard<std::mutex> g(logMu_);
    if (logFd_ < 0) return;
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) % 1000000;
    struct tm tm;
    ::localtime_r(&t, &tm);
    std::string s =
        fmt::format("{:04d}/{:02d}/{:02d}-{:02d}:{:02d}:{:02d}.{:06d} {}\n", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us.count(), line);
    [[maybe_unused]] auto r = ::write(logFd_, s.data(), s.size());
  }

  Status SetMeta(FileDesc fd) override {
    if (ro_) return pub::Fail(ErrReadOnly);
    if (fd.Type != TypeManifest) return pub::Fail(ErrInvalidArgument);
    std::string content = fd.Name() + "\n";
    std::string tmp = Join(FileDesc(TypeTemp, fd.Num).Name());
    int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return pub::Fail(ErrnoError("open", tmp, errno));
    PosixWriter w(f, tmp);
    auto st = w.Write(content);
    if (st) st = w.Sync();
    auto cst = w.Close();
    if (st && !cst) st = cst;
    if (!st) {
      ::unlink(tmp.c_str());
      return st;
    }
    std::string cur = Join("CURRENT");
    if (::rename(tmp.c_str(), cur.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return pub::Fail(ErrnoError("rename", tmp, e));
    }
    return SyncDir(path_);
  }

  Result<FileDesc> GetMeta() override {
    std::string cur = Join("CURRENT");
    int f = ::open(cur.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return pub::Fail(ErrnoError("open", cur, errno));
    PosixReader r(f, cur);
    char buf[256];
    auto n = r.Read(buf, sizeof buf);
    if (!n) return pub::Fail(n.error());
    std::string_view s(buf, *n);
    FileDesc fd;
    if (s.size() < 2 || s.size() == sizeof buf || s.back() != '\n' ||
        !ParseFileName(s.substr(0, s.size() - 1), &fd) || fd.Type != TypeManifest) {
      return pub::Fail(NewErrCorrupted(FileDesc(), Error::New("leveldb/storage: corrupted or "
                                                              "incomplete CURRENT file")));
    }
    // CURRENT must name a file that exists; else the database is missing its manifest.
    struct stat st;
    std::string mp = Join(fd.Name());
    if (::stat(mp.c_str(), &st) != 0) return pub::Fail(ErrnoError("open", mp, errno, fd));
    return fd;
  }

  Result<std::vector<FileDesc>> List(int typeMask) override {
    DIR* d = ::opendir(path_.c_str());
    if (!d) return pub::Fail(ErrnoError("open", path_, errno));
    std::vector<FileDesc> out;
    while (auto* e = ::readdir(d)) {
      FileDesc fd;
      if (ParseFileName(e->d_name, &fd) && (fd.Type & typeMask)) out.push_back(fd);
    }
    ::closedir(d);
    return out;
  }

  Result<std::unique_ptr<Reader>> Open(FileDesc fd) override {
    std::string p = Join(fd.Name());
    int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0 && errno == ENOENT && fd.Type == TypeTable) {
      // Tables written by older LevelDB versions end in .sst.
      std::string alt = Join(fmt::format("{:06d}.sst", fd.Num));
      f = ::open(alt.c_str(), O_RDONLY | O_CLOEXEC);
      if (f < 0) errno = ENOENT;
    }
    if (f < 0) return pub::Fail(ErrnoError("open", p, errno, fd));
    if (fd.Type == TypeTable) {
      if (auto m = MapTable(f)) return m;
    }
    return std::unique_ptr<Reader>(new PosixReader(f, p));
  }

  Result<std::unique_ptr<Writer>> Create(FileDesc fd) override {
    if (ro_) return pub::Fail(ErrReadOnly);
    std::string p = Join(fd.Name());
    // The journal is written in place (a shared mapping needs the file readable too).
    bool journal = fd.Type == TypeJournal;
    int f = ::open(p.c_str(), (journal ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return pub::Fail(ErrnoError("open", p, errno, fd));
    if (journal) return MappedAppendWriter::Make(f, p);
    return std::unique_ptr<Writer>(new PosixWriter(f, p));
  }

  Status Remove(FileDesc fd) override {
    if (ro_) return pub::Fail(ErrReadOnly);
    std::string p = Join(fd.Name());
    if (::unlink(p.c_str()) != 0) {
      int e = errno;
      if (e == ENOENT && fd.Type == TypeTable) {
        std::string alt = Join(fmt::format("{:06d}.sst", fd.Num));
        if (::unlink(alt.c_str()) == 0) return {};
      }
      return pub::Fail(ErrnoError("remove", p, e, fd));
    }
    return {};
  }

  Status Rename(FileDesc oldfd, FileDesc newfd) override {
    if (ro_) return pub::Fail(ErrReadOnly);
    std::string a = Join(oldfd.Name()), b = Join(newfd.Name());
    if (::rename(a.c_str(), b.c_str()) != 0)
      return pub::Fail(ErrnoError("rename", a, errno, oldfd));
    return {};
  }

  Status Close() override {
    std::lock_guard<std::mutex> g(logMu_);
    if (logFd_ >= 0) ::close(logFd_);
    logFd_ = -1;
    return {};
  }

 private:
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

  std::string path_;
  bool ro_;
  std::atomic<bool> held_{false};
  std::mutex logMu_;  // guards logFd_ and the order of LOG lines
  int logFd_ = -1;
};

}  // namespace

Result<std::unique_ptr<Storage>> OpenFileStorage(const std::string& path, bool readOnly) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (readOnly || errno != ENOENT) return pub::Fail(ErrnoError("stat", path, errno));
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return pub::Fail(ErrnoError("mkdir", path, errno));
  } else if (!S_ISDIR(st.st_mode)) {
    return pub::Fail(Error::New(fmt::format("leveldb/storage: open {}: not a directory", path)));
  }
  auto s = std::make_unique<FileStorage>(path, readOnly);
  s->Init();
  return std::unique_ptr<Storage>(std::move(s));
}

Result<std::unique_ptr<Reader>> OpenFileReader(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return pub::Fail(ErrnoError("open", path, errno));
  return std::unique_ptr<Reader>(new PosixReader(f, path));
}

size_t ReleaseMappedTables() {
  auto& set = MappedReaders();
  std::lock_guard lock(set.mu);
  for (auto* r : set.readers) r->Release();
  return set.readers.size();
}

}  // namespace tavmira::platform::table
