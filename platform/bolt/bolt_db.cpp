// Opening the bucket store's file: the exclusive lock, a new file's first pages, the meta and
// freelist it starts from; and the DB handle that begins transactions.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "platform/bolt/bolt_internal.h"

namespace tavmira::platform::bolt {

// ---------------------------------------------------------------------------------------
// DB

namespace {

// Builds the four pages in one zero-filled buffer, then writes and syncs them together. The two
// metas differ only in txid, 0 and 1, so LoadMeta starts a new file from meta 1 and the first
// writer gets txid 2. Page 3 is an empty leaf serving as the root, and hwm 4 is the next unused
// page.
Status InitFile(Core& c) {
  const uint32_t P = c.P;
  std::string buf(4 * size_t(P), '\0');
  for (uint64_t i = 0; i < 2; ++i) {
    Meta m;
    m.pageSize = P;
    m.root = 3;
    m.freelist = 2;
    m.hwm = 4;
    m.txid = i;
    std::string page = EncodeMeta(m, P);
    std::memcpy(buf.data() + i * P, page.data(), P);
  }
  EncodeFixed64(buf.data() + 2 * P, 2);
  EncodeFixed16(buf.data() + 2 * P + 8, kFreelist);
  EncodeFixed64(buf.data() + 3 * P, 3);
  EncodeFixed16(buf.data() + 3 * P + 8, kLeaf);
  int err = 0;
  if (!WriteAll(c.fd, buf.data(), buf.size(), 0, &err)) {
    return pub::FailText(fmt::format("write {}: {}", c.path, SysText(err)));
  }
  if (::fdatasync(c.fd) != 0)
    return pub::FailText(fmt::format("sync {}: {}", c.path, SysText(errno)));
  return {};
}

// Picks the newer valid meta; the page size comes from meta 0, or from wherever a valid
// meta 1 is found when meta 0 is damaged.
Status LoadMeta(Core& c, uint64_t fileSize) {
  auto readAt = [&](uint64_t off, size_t len) {
    std::string buf(len, '\0');
    int err = 0;
    buf.resize(ReadAll(c.fd, buf.data(), len, off, &err));
    return buf;
  };
  std::string first = readAt(0, 4096);
  // Candidate page sizes in the order tried: the field in meta 0, still unchecked here, then the
  // system's page size, then the powers of two from 512 to 65536.
  std::vector<uint32_t> sizes;
  if (first.size() >= kPageHeader + 12)
    sizes.push_back(DecodeFixed32(first.data() + kPageHeader + 8));
  sizes.push_back(uint32_t(::sysconf(_SC_PAGESIZE)));
  for (uint32_t s = 512; s <= (1u << 16); s <<= 1) sizes.push_back(s);
  Error firstErr = ErrInvalid;
  for (uint32_t P : sizes) {
    if (P < 512 || P > (1u << 20) || (P & (P - 1)) != 0) continue;
    if (fileSize < 4 * uint64_t(P)) continue;
    auto m0 = DecodeMeta(readAt(0, P), P, fileSize);
    auto m1 = DecodeMeta(readAt(P, P), P, fileSize);
    if (!m0 && !m1) {
      // Only the first candidate's error is kept, so a checksum failure at the recorded size is
      // not replaced by what the later guesses report.
      if (P == sizes[0] && !m0.error().Is(ErrInvalid)) firstErr = m0.error();
      continue;
    }
    c.P = P;
    if (m0 && m1) {
      c.meta = m0->txid >= m1->txid ? *m0 : *m1;
    } else {
      c.meta = m0 ? *m0 : *m1;
    }
    return {};
  }
  return Fail(firstErr);
}

// Must run after LoadMeta, which sets P and meta. It takes no lock, since Open has not handed out
// the core yet.
Status LoadFreelist(Core& c) {
  if (c.meta.freelist == kNoFreelist) {
    // Written without a freelist: everything not reachable is free.
    std::vector<uint8_t> seen;
    if (auto s = MarkPages(c, c.meta, seen, false); !s) return Fail(ErrCorrupt);
    // Pages 0 and 1 are the metas and never free. Ascending ids keep freePages sorted, as
    // Allocate's search for runs needs.
    for (uint64_t id = 2; id < seen.size(); ++id) {
      if (!seen[id]) c.freePages.push_back(id);
    }
    c.freelistPages = 0;
    return {};
  }
  auto ids = c.ReadFreelist(c.meta.freelist, c.meta.hwm, &c.freelistPages);
  if (!ids) return Fail(ids.error());
  c.freePages = std::move(*ids);
  return {};
}

}  // namespace

// Takes the lock before looking at the size, so that a file another process is still creating is
// not initialised twice. On an early return the core's destructor closes the descriptor, which
// also drops the lock. PageSize counts only for an empty file.
Result<DB> DB::Open(const std::string& path, const Options& opt) {
  auto core = std::make_shared<Core>();
  core->path = path;
  core->hook = opt.TestWriteHook;
  core->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (core->fd < 0) return pub::FailText(fmt::format("open {}: {}", path, SysText(errno)));
  auto deadline = std::chrono::steady_clock::now() + opt.LockTimeout;
  for (;;) {
    if (::flock(core->fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return pub::FailText(fmt::format("flock {}: {}", path, SysText(errno)));
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct stat st;
  if (::fstat(core->fd, &st) != 0) {
    return pub::FailText(fmt::format("stat {}: {}", path, SysText(errno)));
  }
  if (st.st_size == 0) {
    uint32_t P = opt.PageSize ? opt.PageSize : uint32_t(::sysconf(_SC_PAGESIZE));
    if (P < 512 || (P & (P - 1)) != 0) return Fail(ErrInvalid);
    core->P = P;
    if (auto s = InitFile(*core); !s) return Fail(s.error());
    st.st_size = off_t(4 * uint64_t(P));
  }
  if (auto s = LoadMeta(*core, uint64_t(st.st_size)); !s) return Fail(s.error());
  if (auto s = LoadFreelist(*core); !s) return Fail(s.error());
  return DB(std::move(core));
}

// Closes the store held so far instead of only dropping it: open transactions share the core and
// would otherwise keep the file and its lock.
DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    if (core_) (void)core_->Close();
    core_ = std::move(o.core_);
  }
  return *this;
}

DB::~DB() {
  if (core_) (void)core_->Close();
}

Result<Tx> DB::Begin(bool writable) const {
  if (!core_) return Fail(ErrDatabaseNotOpen);
  {
    std::shared_lock lk(core_->ioMu);
    if (core_->closed) return Fail(ErrDatabaseNotOpen);
  }
  auto s = std::make_shared<TxState>();
  s->core = core_;
  s->writable = writable;
  {
    std::unique_lock lk(core_->mu);
    if (writable) {
      // TxState::End frees the slot. A thread that begins a second writer while its first is still
      // open waits here forever.
      core_->writerFree.wait(lk, [&] { return !core_->writerActive; });
      core_->writerActive = true;
      uint64_t minReader =
          core_->readers.empty() ? std::numeric_limits<uint64_t>::max() : *core_->readers.begin();
      bool merged = false;
      // Pages freed by commit t are still reachable in snapshot t-1. With the oldest reader at 5,
      // entries 4 and 5 are merged and 6 stays, because that reader may still need its pages; with
      // no reader everything is merged.
      for (auto it = core_->pending.begin();
           it != core_->pending.end() && it->first <= minReader;) {
        auto& f = core_->freePages;
        f.insert(f.end(), it->second.begin(), it->second.end());
        merged = true;
        it = core_->pending.erase(it);
      }
      if (merged) std::sort(core_->freePages.begin(), core_->freePages.end());
      // A copy, so a writer that is dropped leaves the core's list as it was.
      s->freePages = core_->freePages;
      s->freelistPages = core_->freelistPages;
    } else {
      // Registered under the same lock that guards the copy of meta, so no writer can recycle this
      // snapshot's pages in between.
      core_->readers.insert(core_->meta.txid);
    }
    s->orig = core_->meta;
  }
  s->meta = s->orig;
  if (writable) s->meta.txid = s->orig.txid + 1;
  s->root = std::make_shared<BucketState>();
  s->root->tx = s.get();
  s->root->root = s->orig.root;
  s->root->seq = s->orig.seq;
  return Tx(std::move(s));
}

Status DB::Update(const std::function<Status(Tx&)>& fn) const {
  auto tx = Begin(true);
  if (!tx) return Fail(tx.error());
  if (auto s = fn(*tx); !s) return s;
  return tx->Commit();
}

Status DB::View(const std::function<Status(Tx&)>& fn) const {
  auto tx = Begin(false);
  if (!tx) return Fail(tx.error());
  return fn(*tx);
}

Status DB::Close() {
  if (!core_) return {};
  return core_->Close();
}

uint32_t DB::PageSize() const { return core_ ? core_->P : 0; }

const std::string& DB::Path() const {
  static const std::string none;
  return core_ ? core_->path : none;
}

}  // namespace tavmira::platform::bolt
