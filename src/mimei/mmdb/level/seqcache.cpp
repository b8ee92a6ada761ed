// The per-database sub-sequence counters of a level store and their file.
#include "mimei/mmdb/level/seqcache.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "log/log.h"
#include "platform/table/storage.h"
#include "pub/stdout.h"

namespace tavmira::mimei::mmdb::level {

namespace {

// Database indices are small; a larger file is not ours.
constexpr uint64_t kMaxSeqFileSize = uint64_t(1) << 24;

// Reads errno at the moment of the call, so callers build this text before a close or unlink can
// overwrite it.
std::string errnoText(const std::string& what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Prints keys in ascending order, as std::map walks them: counters 5 and 7 give "map[5:1 7:2]".
std::string mapText(const std::map<uint64_t, uint64_t>& m) {
  std::string s = "map[";
  bool first = true;
  for (auto& [k, v] : m) {
    s += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  return s + "]";
}

}  // namespace

// The descriptor serves only this load: the whole file is copied into image_, later reads come
// from there, and later writes go by path through writeFile.
pub::Result<std::unique_ptr<SeqCache>> SeqCache::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows at the open below
  std::unique_ptr<SeqCache> c(new SeqCache(dir));
  // A leftover temp file belongs to a write that never reached its rename, so it is dropped; the
  // file under the real name still holds a whole image.
  std::string path = dir + "/" + kSeqFileName;
  ::unlink((path + ".tmp").c_str());
  // O_CREAT makes a missing file empty, and an empty image reads as 0 for every slot.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return pub::FailText(errnoText("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = errnoText("stat " + path);
    ::close(fd);
    return pub::FailText(e);
  }
  // Checked before the resize, so the file's length bounds the memory taken. The limit of 2^24
  // bytes leaves room for 2097152 slots.
  if (uint64_t(st.st_size) > kMaxSeqFileSize) {
    ::close(fd);
    return pub::FailText(fmt::format("{} too large: {} bytes", path, st.st_size));
  }
  c->image_.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < c->image_.size()) {
    // pread may return fewer bytes than asked, so each round continues at got. A return of 0 means
    // the file became shorter since fstat and fails the load.
    ssize_t n = ::pread(fd, c->image_.data() + got, c->image_.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = n < 0 ? errnoText("read " + path) : "read " + path + ": short file";
      ::close(fd);
      return pub::FailText(e);
    }
    got += size_t(n);
  }
  ::close(fd);
  return c;
}

// Slot 5 is read at offset 40. The first test also keeps 8 * idx from wrapping: an index of 2^61
// would otherwise land on slot 0.
pub::Result<uint64_t> SeqCache::readSlot(uint64_t idx) const {
  if (idx >= kMaxSeqFileSize / 8 || 8 * idx >= image_.size()) return uint64_t(0);
  size_t off = size_t(8 * idx);
  // A slot only partly present is an error, not 0: in a 51-byte image slot 6 starts at 48 but
  // needs 56 bytes. Taking it as 0 would hand out used numbers again.
  if (off + 8 > image_.size()) {
    auto e = pub::NewPlain(fmt::format("slot {} of {} ends inside the slot", idx, kSeqFileName));
    pub::Stdout(fmt::format("read selfSeq err={}\n", e.String()));
    return pub::Fail(e);
  }
  uint64_t v = 0;
  // The most significant byte comes first: six zero bytes, then 01 and 02, give 258.
  for (size_t i = 0; i < 8; i++) v = (v << 8) | uint8_t(image_[off + i]);
  return v;
}

// Leaves image_ alone; callers assign it only after success, so a failed write keeps the state
// they can retry from.
pub::Status SeqCache::writeFile(const std::string& image) {
  // Close takes effect here: it refuses writes, while numbers can still be read and given from
  // memory.
  if (closed_) return pub::FailText(std::string(kSeqFileName) + " closed");
  std::string path = dir_ + "/" + kSeqFileName;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return pub::FailText(errnoText("open " + tmp));
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = errnoText("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return pub::FailText(e);
    }
    done += size_t(n);
  }
  // The data must be on disk before the rename, or a crash could leave the real name pointing at
  // incomplete contents.
  if (::fsync(fd) != 0) {
    auto e = errnoText("fsync " + tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return pub::FailText(e);
  }
  ::close(fd);
  // The temp file sits in the same directory, so the rename replaces the old file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = errnoText("rename " + tmp);
    ::unlink(tmp.c_str());
    return pub::FailText(e);
  }
  // The rename is durable only once the directory is synced.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return pub::FailText(errnoText("open " + dir_));
  int rc = ::fsync(dfd);
  auto e = rc != 0 ? errnoText("fsync " + dir_) : std::string();
  ::close(dfd);
  if (rc != 0) return pub::FailText(e);
  return {};
}

// Callers check idx against the size limit first. Writing slot 5 into an empty image grows it to
// 48 bytes, with slots 0 to 4 zero; a partly present slot is filled up to its 8 bytes.
static void putSlot(std::string& image, uint64_t idx, uint64_t v) {
  size_t off = size_t(8 * idx);
  if (image.size() < off + 8) image.resize(off + 8, '\0');
  for (int i = 7; i >= 0; i--) {
    image[off + size_t(i)] = char(v & 0xff);
    v >>= 8;
  }
}

// Looks for a live counter, then a pending restore value, then the last number from the frozen map
// or the slot. A restore value waits as long as idx has a live or frozen counter.
pub::Result<uint64_t> SeqCache::Next(uint64_t idx) {
  std::lock_guard g(lock_);
  auto it = subSeqs_.find(idx);
  if (it == subSeqs_.end()) {
    if (auto r = restoreSeqs_.find(idx); r != restoreSeqs_.end() && !froSeqs_.contains(idx)) {
      uint64_t v = r->second;
      // The restored number does not enter subSeqs_, so no flush writes it and the following call
      // loads the counter as if it had not been given.
      restoreSeqs_.erase(r);
      return v;
    }
    // The live counters may have been written out while frozen ones wait: continue from
    // the larger, never from an older value.
    auto s = lastLocked(idx);
    if (!s) {
      pub::Stdout(fmt::format("read loadDbSeq err={}\n", s.error().String()));
      return pub::Fail(s.error());
    }
    // The live counter starts at the last number given, not the next one: a slot of 3 is entered
    // as 3 and the increment below returns 4.
    it = subSeqs_.emplace(idx, *s).first;
  }
  // A counter at its largest value was damaged (no store hands out 2^64 numbers): the next
  // would wrap to numbers already given, and a flush would keep the larger stored value.
  if (it->second == std::numeric_limits<uint64_t>::max()) {
    auto e = platform::table::NewErrCorrupted(
        platform::table::FileDesc(),
        pub::NewPlain(fmt::format("{}: sub-sequence of database {} is at its largest value {}",
                                  kSeqFileName, idx, it->second)));
    pub::Stdout(fmt::format("read loadDbSeq err={}\n", e.String()));
    return pub::Fail(e);
  }
  return ++it->second;
}

// A live counter wins without a look at the slot. Otherwise the larger of frozen and slot counts:
// with 3 frozen and 5 already flushed from live, the answer is 5. An unreadable slot fails even if
// a frozen counter exists.
pub::Result<uint64_t> SeqCache::lastLocked(uint64_t idx) const {
  if (auto it = subSeqs_.find(idx); it != subSeqs_.end()) return it->second;
  auto s = readSlot(idx);
  if (!s) return s;
  if (auto it = froSeqs_.find(idx); it != froSeqs_.end()) return std::max(*s, it->second);
  return s;
}

pub::Result<uint64_t> SeqCache::GetLastSeq(uint64_t idx) {
  std::lock_guard g(lock_);
  return lastLocked(idx);
}

// Never lowers a counter. With slot 3, raising to 10 makes a live 10 and the next number 11; the
// file changes only at a flush.
pub::Status SeqCache::Raise(uint64_t idx, uint64_t v) {
  std::lock_guard g(lock_);
  auto s = lastLocked(idx);
  if (!s) return pub::Fail(s.error());
  if (*s < v) subSeqs_[idx] = v;
  return {};
}

std::map<uint64_t, uint64_t> SeqCache::Live() {
  std::lock_guard g(lock_);
  return subSeqs_;
}

// Each value returns only if it is above what the frozen map and the slot hold. A saved 3 against
// a slot now at 4 is left out, and the next number is 5.
void SeqCache::RestoreLive(std::map<uint64_t, uint64_t> m) {
  std::lock_guard g(lock_);
  // Has to come first: lastLocked would otherwise answer with the live counter being undone.
  subSeqs_.clear();
  // A value written out meanwhile stays: a live counter never stands below it.
  for (auto& [idx, v] : m) {
    auto s = lastLocked(idx);
    if (s && *s < v) subSeqs_[idx] = v;
  }
}

// Frozen counters must be flushed before the next freeze; replacing them would lose numbers
// already given, so that is fatal.
void SeqCache::Freeze() {
  std::lock_guard g(lock_);
  if (!froSeqs_.empty()) pub::Fatal(fmt::format("db.froSeqs={}", mapText(froSeqs_)));
  froSeqs_ = std::move(subSeqs_);
  // A moved-from map has no guaranteed contents; the clear makes it empty for certain.
  subSeqs_.clear();
}

// Works on a copy of the image; image_ and the chosen map change only after the file is written.
// An empty map succeeds without touching the file, even after Close.
pub::Status SeqCache::Flush(int which) {
  if (which != kFlushLive && which != kFlushFrozen)
    pub::Fatal(fmt::format("flushSeqs: bad map {}", which));
  std::lock_guard g(lock_);
  auto& m = which == kFlushLive ? subSeqs_ : froSeqs_;
  if (m.empty()) return {};
  std::string image = image_;
  for (auto& [idx, v] : m) {
    // Returns before anything is written, so one bad index keeps the whole batch in memory.
    if (idx >= kMaxSeqFileSize / 8)
      return pub::FailText(fmt::format("saveDbSeq: index {} out of range", idx));
    // A slot never goes back: frozen counters may be written after newer live ones.
    auto cur = readSlot(idx);
    // With slot 4 and a frozen 2, the slot stays 4. A slot that cannot be read fails this test and
    // is overwritten in full.
    if (cur && *cur >= v) continue;
    putSlot(image, idx, v);
  }
  if (auto st = writeFile(image); !st) {
    pub::Stdout(fmt::format("saveDbSeq err={}\n", st.error().String()));
    tavmira::log::DefaultLog().Error("db.seqFp.Sync() err=%s", st.error().String());
    return st;
  }
  for (auto& [idx, v] : m) pub::Stdout(fmt::format("saveDbSeq ok {} {}\n", idx, v));
  image_ = std::move(image);
  m.clear();
  return {};
}

// The next number continues from the frozen counter or the slot: with slot 1 and a discarded live
// 2, Next gives 2 again.
void SeqCache::DiscardLive() {
  std::lock_guard g(lock_);
  subSeqs_.clear();
}

void SeqCache::SetRestoreSeq(uint64_t idx, uint64_t v) {
  std::lock_guard g(lock_);
  if (auto it = restoreSeqs_.find(idx); it != restoreSeqs_.end())
    pub::Fatal(fmt::format("SetRestoreSeq restoreSeqs no empty: {}", it->second));
  restoreSeqs_[idx] = v;
}

// Unlike Flush it may also lower a slot. Counters in memory would hide the new value or later
// write over it, hence the fatal checks.
pub::Status SeqCache::SetLastSeq(uint64_t idx, uint64_t v) {
  std::lock_guard g(lock_);
  if (subSeqs_.contains(idx)) pub::Fatal("SetLastSeq subSeqs no empty");
  if (froSeqs_.contains(idx)) pub::Fatal("SetLastSeq froSeqs no empty");
  if (auto it = restoreSeqs_.find(idx); it != restoreSeqs_.end())
    pub::Fatal(fmt::format("SetLastSeq restoreSeqs no empty: {}", it->second));
  if (idx >= kMaxSeqFileSize / 8)
    return pub::FailText(fmt::format("saveDbSeq: index {} out of range", idx));
  std::string image = image_;
  putSlot(image, idx, v);
  if (auto st = writeFile(image); !st) {
    pub::Stdout(fmt::format("saveDbSeq err={}\n", st.error().String()));
    return st;
  }
  pub::Stdout(fmt::format("saveDbSeq ok {} {}\n", idx, v));
  image_ = std::move(image);
  return {};
}

// Holds no descriptor to release and writes nothing, so counters must be flushed before this call.
pub::Status SeqCache::Close() {
  std::lock_guard g(lock_);
  closed_ = true;
  return {};
}

}  // namespace tavmira::mimei::mmdb::level
