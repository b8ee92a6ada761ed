// The bucket store in bbolt's version-2 page layout: meta and freelist pages, the B+tree of
// pages and inline buckets, copy-on-write transactions, and the file's lock and mapping.
#include "platform/bolt/bolt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "pub/coding.h"

namespace tavmira::platform::bolt {

using pub::DecodeFixed16;
using pub::DecodeFixed32;
using pub::DecodeFixed64;
using pub::EncodeFixed16;
using pub::EncodeFixed32;
using pub::EncodeFixed64;
using pub::Fail;

namespace {

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;
constexpr uint16_t kBranch = 0x01;
constexpr uint16_t kLeaf = 0x02;
constexpr uint16_t kMetaFlag = 0x04;
constexpr uint16_t kFreelist = 0x10;
constexpr uint32_t kBucketFlag = 0x01;
constexpr size_t kPageHeader = 16;
constexpr size_t kElem = 16;
constexpr size_t kBucketHeader = 16;
constexpr size_t kMetaBody = 56;  // the meta fields the checksum covers
constexpr uint64_t kNoFreelist = ~uint64_t{0};
constexpr size_t kMaxDepth = 64;  // deeper trees only come from corrupt files (cycles)

std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Meta {
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t seq = 0;
  uint64_t freelist = 0;
  uint64_t hwm = 0;  // first page id not yet used
  uint64_t txid = 0;
};

std::string EncodeMeta(const Meta& m, uint32_t P) {
  std::string buf(P, '\0');
  char* p = buf.data();
  EncodeFixed64(p, m.txid % 2);
  EncodeFixed16(p + 8, kMetaFlag);
  char* b = p + kPageHeader;
  EncodeFixed32(b, kMagic);
  EncodeFixed32(b + 4, kVersion);
  EncodeFixed32(b + 8, m.pageSize);
  EncodeFixed32(b + 12, m.flags);
  EncodeFixed64(b + 16, m.root);
  EncodeFixed64(b + 24, m.seq);
  EncodeFixed64(b + 32, m.freelist);
  EncodeFixed64(b + 40, m.hwm);
  EncodeFixed64(b + 48, m.txid);
  EncodeFixed64(b + 56, Fnv1a64(std::string_view(b, kMetaBody)));
  return buf;
}

// Decodes and validates a meta page read at the position of page size P.
Result<Meta> DecodeMeta(std::string_view page, uint32_t P, uint64_t fileSize) {
  if (page.size() < kPageHeader + kMetaBody + 8) return Fail(ErrInvalid);
  const char* b = page.data() + kPageHeader;
  if (DecodeFixed32(b) != kMagic) return Fail(ErrInvalid);
  if (DecodeFixed32(b + 4) != kVersion) return Fail(ErrVersionMismatch);
  if (DecodeFixed64(b + 56) != Fnv1a64(std::string_view(b, kMetaBody))) return Fail(ErrChecksum);
  Meta m;
  m.pageSize = DecodeFixed32(b + 8);
  m.flags = DecodeFixed32(b + 12);
  m.root = DecodeFixed64(b + 16);
  m.seq = DecodeFixed64(b + 24);
  m.freelist = DecodeFixed64(b + 32);
  m.hwm = DecodeFixed64(b + 40);
  m.txid = DecodeFixed64(b + 48);
  if (m.pageSize != P) return Fail(ErrInvalid);
  if (m.hwm < 4 || m.hwm > fileSize / P) return Fail(ErrInvalid);
  if (m.root < 2 || m.root >= m.hwm) return Fail(ErrInvalid);
  if (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.hwm)) {
    return Fail(ErrInvalid);
  }
  return m;
}

// One tree page (branch or leaf) with validated element bounds. For an inline bucket the
// bytes are those after the bucket header.
struct Page {
  std::string buf;
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;

  bool Leaf() const { return flags == kLeaf; }
  const char* Elem(size_t i) const { return buf.data() + kPageHeader + i * kElem; }
  uint32_t ElemFlags(size_t i) const { return Leaf() ? DecodeFixed32(Elem(i)) : 0; }
  std::string_view Key(size_t i) const {
    const char* e = Elem(i);
    return Leaf() ? std::string_view(e + DecodeFixed32(e + 4), DecodeFixed32(e + 8))
                  : std::string_view(e + DecodeFixed32(e), DecodeFixed32(e + 4));
  }
  std::string_view Value(size_t i) const {
    const char* e = Elem(i);
    return std::string_view(e + DecodeFixed32(e + 4) + DecodeFixed32(e + 8), DecodeFixed32(e + 12));
  }
  uint64_t Child(size_t i) const { return DecodeFixed64(Elem(i) + 8); }
};
using PagePtr = std::shared_ptr<const Page>;

struct RawHeader {
  uint64_t id;
  uint16_t flags, count;
  uint32_t overflow;
};
RawHeader ParseHeader(const char* p) {
  return RawHeader{DecodeFixed64(p), DecodeFixed16(p + 8), DecodeFixed16(p + 10),
                   DecodeFixed32(p + 12)};
}

// Validates the element table of a tree page; every key and value must lie in the page.
Result<PagePtr> MakeTreePage(std::string buf) {
  if (buf.size() < kPageHeader) return Fail(ErrCorrupt);
  RawHeader h = ParseHeader(buf.data());
  auto pg = std::make_shared<Page>();
  pg->id = h.id;
  pg->flags = h.flags;
  pg->count = h.count;
  pg->overflow = h.overflow;
  if (h.flags != kLeaf && h.flags != kBranch) return Fail(ErrCorrupt);
  if (h.flags == kBranch && h.count == 0) return Fail(ErrCorrupt);
  uint64_t size = buf.size();
  if (kPageHeader + uint64_t(h.count) * kElem > size) return Fail(ErrCorrupt);
  const char* base = buf.data();
  for (size_t i = 0; i < h.count; ++i) {
    uint64_t off = kPageHeader + i * kElem;
    const char* e = base + off;
    uint64_t end = h.flags == kLeaf ? off + uint64_t(DecodeFixed32(e + 4)) + DecodeFixed32(e + 8) +
                                          DecodeFixed32(e + 12)
                                    : off + uint64_t(DecodeFixed32(e)) + DecodeFixed32(e + 4);
    if (end > size) return Fail(ErrCorrupt);
  }
  pg->buf = std::move(buf);
  return PagePtr(std::move(pg));
}

size_t ReadAll(int fd, char* p, size_t len, uint64_t off, int* err) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, off_t(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return done;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

bool WriteAll(int fd, const char* p, size_t len, uint64_t off, int* err) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, p + done, len - done, off_t(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace

uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// ---------------------------------------------------------------------------------------
// The open file and the state shared by its transactions.

class Core {
 public:
  std::string path;
  uint32_t P = 0;
  std::function<size_t(uint64_t, size_t)> hook;

  // Guards fd and closed: every file access holds it shared, Close holds it exclusively so
  // that no read runs on a descriptor number the process may already have reused.
  mutable std::shared_mutex ioMu;
  int fd = -1;
  std::atomic<bool> closed{false};  // also read without ioMu, to refuse work early

  // Guards meta, freelistPages, freePages, pending, readers and writerActive.
  std::mutex mu;
  std::condition_variable writerFree;
  Meta meta;
  uint32_t freelistPages = 1;
  std::vector<uint64_t> freePages;  // sorted; free for the next writer
  // Pages freed by the commit of txid t; reachable in snapshot t-1, so free once no reader
  // older than t remains.
  std::map<uint64_t, std::vector<uint64_t>> pending;
  std::multiset<uint64_t> readers;  // txids of the open read transactions
  bool writerActive = false;

  ~Core() {
    if (fd >= 0) ::close(fd);
  }

  Status Close() {
    std::unique_lock lk(ioMu);
    if (closed) return {};
    closed = true;
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return pub::FailText(fmt::format("close {}: {}", path, SysText(errno)));
    return {};
  }

  // Reads page id with its overflow; every page must end below hwm.
  Result<std::string> ReadRaw(uint64_t id, uint64_t hwm) const {
    if (id < 2 || id >= hwm) return Fail(ErrCorrupt);
    std::shared_lock lk(ioMu);
    if (closed) return Fail(ErrDatabaseNotOpen);
    int err = 0;
    size_t got = 0;
    std::string buf;
    // Filled by the read itself: large overflow pages are not zeroed first.
    buf.resize_and_overwrite(P, [&](char* p, size_t n) {
      got = ReadAll(fd, p, n, id * P, &err);
      return n;
    });
    if (got != P) return ReadError(err);
    RawHeader h = ParseHeader(buf.data());
    if (h.id != id) return Fail(ErrCorrupt);
    if (h.overflow > 0) {
      if (uint64_t(h.overflow) >= hwm - id) return Fail(ErrCorrupt);
      size_t total = size_t(uint64_t(h.overflow) + 1) * P;
      std::string all;
      all.resize_and_overwrite(total, [&](char* p, size_t n) {
        std::memcpy(p, buf.data(), P);
        got = ReadAll(fd, p + P, n - P, (id + 1) * P, &err);
        return n;
      });
      if (got != total - P) return ReadError(err);
      buf = std::move(all);
    }
    return buf;
  }

  Result<PagePtr> ReadPage(uint64_t id, uint64_t hwm) const {
    auto raw = ReadRaw(id, hwm);
    if (!raw) return Fail(raw.error());
    return MakeTreePage(std::move(*raw));
  }

  // The ids of a freelist page (0xFFFF count rule), each checked to lie in [2, hwm).
  Result<std::vector<uint64_t>> ReadFreelist(uint64_t id, uint64_t hwm, uint32_t* pages) const {
    auto raw = ReadRaw(id, hwm);
    if (!raw) return Fail(raw.error());
    RawHeader h = ParseHeader(raw->data());
    if (h.flags != kFreelist) return Fail(ErrCorrupt);
    uint64_t n = h.count;
    size_t at = kPageHeader;
    if (h.count == 0xFFFF) {
      if (raw->size() < kPageHeader + 8) return Fail(ErrCorrupt);
      n = DecodeFixed64(raw->data() + kPageHeader);
      at += 8;
    }
    if (n > (raw->size() - at) / 8) return Fail(ErrCorrupt);
    std::vector<uint64_t> ids(n);
    for (uint64_t i = 0; i < n; ++i) {
      ids[i] = DecodeFixed64(raw->data() + at + i * 8);
      if (ids[i] < 2 || ids[i] >= hwm) return Fail(ErrCorrupt);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (pages) *pages = h.overflow + 1;
    return ids;
  }

  // Writes through the crash-test hook, holding the file open against Close.
  Status WriteAt(const char* p, size_t len, uint64_t off) const {
    std::shared_lock lk(ioMu);
    if (closed) return Fail(ErrDatabaseNotOpen);
    size_t n = hook ? std::min(hook(off, len), len) : len;
    int err = 0;
    if (!WriteAll(fd, p, n, off, &err)) {
      return pub::FailText(fmt::format("write {}: {}", path, SysText(err)));
    }
    if (n < len) return pub::FailText("write " + path + ": simulated crash");
    return {};
  }

  Status Sync() const {
    std::shared_lock lk(ioMu);
    if (closed) return Fail(ErrDatabaseNotOpen);
    if (::fdatasync(fd) != 0)
      return pub::FailText(fmt::format("sync {}: {}", path, SysText(errno)));
    return {};
  }

 private:
  std::unexpected<Error> ReadError(int err) const {
    if (err != 0) return pub::FailText(fmt::format("read {}: {}", path, SysText(err)));
    return Fail(ErrCorrupt);
  }
};

// ---------------------------------------------------------------------------------------
// Nodes: pages a write transaction has read for change; written back at commit.

struct Node;
struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;  // branch: the child page when child is not loaded
  std::string key;
  std::string value;
  std::unique_ptr<Node> child;  // branch: the loaded child
};

struct Node {
  bool leaf = true;
  uint64_t origPgid = 0;  // the page this node came from (0: new or inline), freed at commit
  uint32_t origPages = 0;
  bool unbalanced = false;
  std::vector<Inode> inodes;

  size_t ElemSize(size_t i) const {
    const Inode& in = inodes[i];
    return kElem + in.key.size() + (leaf ? in.value.size() : 0);
  }
  size_t Size() const {
    size_t s = kPageHeader;
    for (size_t i = 0; i < inodes.size(); ++i) s += ElemSize(i);
    return s;
  }
};

std::unique_ptr<Node> NodeFromPage(const Page& pg, bool isInline) {
  auto n = std::make_unique<Node>();
  n->leaf = pg.Leaf();
  n->origPgid = isInline ? 0 : pg.id;
  n->origPages = isInline ? 0 : pg.overflow + 1;
  n->inodes.resize(pg.count);
  for (size_t i = 0; i < pg.count; ++i) {
    Inode& in = n->inodes[i];
    in.key.assign(pg.Key(i));
    if (n->leaf) {
      in.flags = pg.ElemFlags(i);
      in.value.assign(pg.Value(i));
    } else {
      in.pgid = pg.Child(i);
    }
  }
  return n;
}

// ---------------------------------------------------------------------------------------
// Transactions and buckets.

struct BucketState {
  TxState* tx = nullptr;
  uint64_t root = 0;  // 0: inline, content in inlinePage
  uint64_t seq = 0;
  bool seqDirty = false;
  bool deleted = false;
  PagePtr inlinePage;
  std::unique_ptr<Node> rootNode;
  std::map<std::string, std::shared_ptr<BucketState>, std::less<>> children;
};

struct TxState {
  std::shared_ptr<Core> core;
  bool writable = false;
  bool done = false;
  Meta orig;  // the snapshot read
  Meta meta;  // what a writer will commit
  std::shared_ptr<BucketState> root;
  // Writer only: pages it may allocate (sorted), pages it frees, the freelist page count.
  std::vector<uint64_t> freePages;
  std::vector<uint64_t> freed;
  uint32_t freelistPages = 1;

  ~TxState() { End(); }

  uint32_t P() const { return core->P; }

  void End() {
    if (done) return;
    done = true;
    {
      std::lock_guard lk(core->mu);
      if (writable) {
        core->writerActive = false;
        core->writerFree.notify_all();
      } else {
        auto it = core->readers.find(orig.txid);
        if (it != core->readers.end()) core->readers.erase(it);
      }
    }
    root.reset();
  }

  void Free(uint64_t id, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) freed.push_back(id + k);
  }
  void FreeNode(const Node& n) {
    if (n.origPgid != 0) Free(n.origPgid, n.origPages);
  }

  // First fit over the free pages, else the end of the file.
  uint64_t Allocate(uint64_t n) {
    auto& f = freePages;
    for (size_t i = 0; i < f.size();) {
      size_t j = i;
      while (j + 1 < f.size() && f[j + 1] == f[j] + 1 && j - i + 1 < n) ++j;
      if (j - i + 1 >= n) {
        uint64_t id = f[i];
        f.erase(f.begin() + i, f.begin() + i + n);
        return id;
      }
      i = j + 1;
    }
    uint64_t id = meta.hwm;
    meta.hwm += n;
    return id;
  }
};

namespace {

Status Usable(const TxState& tx, const BucketState& b, bool write) {
  if (tx.done) return Fail(ErrTxClosed);
  if (tx.core->closed) return Fail(ErrDatabaseNotOpen);
  if (b.deleted) return Fail(ErrBucketNotFound);
  if (write && !tx.writable) return Fail(ErrTxNotWritable);
  return {};
}

Status CheckKey(std::string_view key, const Error& empty) {
  if (key.empty()) return Fail(empty);
  if (key.size() > MaxKeySize) return Fail(ErrKeyTooLarge);
  return {};
}

std::string EmptyBucketValue() {
  std::string v(kBucketHeader + kPageHeader, '\0');
  EncodeFixed16(v.data() + kBucketHeader + 8, kLeaf);
  return v;
}

// Builds a bucket's state from its value in the parent's leaf.
Result<std::shared_ptr<BucketState>> BucketFromValue(TxState& tx, std::string_view v) {
  if (v.size() < kBucketHeader) return Fail(ErrCorrupt);
  auto b = std::make_shared<BucketState>();
  b->tx = &tx;
  b->root = DecodeFixed64(v.data());
  b->seq = DecodeFixed64(v.data() + 8);
  if (b->root == 0) {
    auto pg = MakeTreePage(std::string(v.substr(kBucketHeader)));
    if (!pg) return Fail(pg.error());
    if (!(*pg)->Leaf()) return Fail(ErrCorrupt);
    b->inlinePage = std::move(*pg);
  } else if (b->root < 2 || b->root >= tx.orig.hwm) {
    return Fail(ErrCorrupt);
  }
  return b;
}

}  // namespace

// A cursor level: a loaded node or a page read from the file.
struct Frame {
  Node* node = nullptr;
  PagePtr page;
  int64_t index = 0;

  int64_t Count() const { return node ? int64_t(node->inodes.size()) : int64_t(page->count); }
  bool Leaf() const { return node ? node->leaf : page->Leaf(); }
  std::string_view Key(size_t i) const {
    return node ? std::string_view(node->inodes[i].key) : page->Key(i);
  }
  std::string_view Value(size_t i) const {
    return node ? std::string_view(node->inodes[i].value) : page->Value(i);
  }
  uint32_t Flags(size_t i) const { return node ? node->inodes[i].flags : page->ElemFlags(i); }
  // First index whose key is not below key.
  int64_t LowerBound(std::string_view key) const {
    int64_t lo = 0, hi = Count();
    while (lo < hi) {
      int64_t mid = lo + (hi - lo) / 2;
      if (Key(size_t(mid)) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // The child of a branch that may hold key: the last whose key is not above it.
  int64_t BranchIndex(std::string_view key) const {
    int64_t i = LowerBound(key);
    if ((i == Count() || Key(size_t(i)) != key) && i > 0) --i;
    return i;
  }
};

namespace {

using Stack = std::vector<Frame>;

Result<Frame> RootFrame(BucketState& b) {
  Frame f;
  if (b.rootNode) {
    f.node = b.rootNode.get();
  } else if (b.root == 0) {
    f.page = b.inlinePage;
  } else {
    auto pg = b.tx->core->ReadPage(b.root, b.tx->orig.hwm);
    if (!pg) return Fail(pg.error());
    f.page = std::move(*pg);
  }
  return f;
}

Result<Frame> ChildFrame(BucketState& b, const Frame& p, int64_t i) {
  if (i < 0 || i >= p.Count()) return Fail(ErrCorrupt);
  Frame f;
  uint64_t id;
  if (p.node) {
    const Inode& in = p.node->inodes[size_t(i)];
    if (in.child) {
      f.node = in.child.get();
      return f;
    }
    id = in.pgid;
  } else {
    id = p.page->Child(size_t(i));
  }
  auto pg = b.tx->core->ReadPage(id, b.tx->orig.hwm);
  if (!pg) return Fail(pg.error());
  f.page = std::move(*pg);
  return f;
}

// Descends from the top of st to a leaf along the first (or last) children. The leaf index
// is left one before its first (or one after its last) entry for the step that follows.
Status Descend(BucketState& b, Stack& st, bool first) {
  while (!st.back().Leaf()) {
    if (st.size() >= kMaxDepth) return Fail(ErrCorrupt);
    auto c = ChildFrame(b, st.back(), st.back().index);
    if (!c) return Fail(c.error());
    if (c->Leaf()) {
      c->index = first ? -1 : c->Count();
    } else {
      c->index = first ? 0 : c->Count() - 1;
    }
    st.push_back(std::move(*c));
  }
  return {};
}

Status Start(BucketState& b, Stack& st, bool first) {
  st.clear();
  auto r = RootFrame(b);
  if (!r) return Fail(r.error());
  if (r->Leaf()) {
    r->index = first ? -1 : r->Count();
  } else {
    r->index = first ? 0 : r->Count() - 1;
  }
  st.push_back(std::move(*r));
  return Descend(b, st, first);
}

Result<bool> StepNext(BucketState& b, Stack& st) {
  for (;;) {
    Frame& t = st.back();
    if (t.index + 1 < t.Count()) {
      ++t.index;
      return true;
    }
    int64_t i = int64_t(st.size()) - 2;
    while (i >= 0 && st[size_t(i)].index + 1 >= st[size_t(i)].Count()) --i;
    if (i < 0) {
      t.index = t.Count();
      return false;
    }
    ++st[size_t(i)].index;
    st.resize(size_t(i) + 1);
    if (auto s = Descend(b, st, true); !s) return Fail(s.error());
  }
}

Result<bool> StepPrev(BucketState& b, Stack& st) {
  for (;;) {
    Frame& t = st.back();
    if (t.index > t.Count()) t.index = t.Count();
    if (t.index > 0) {
      --t.index;
      return true;
    }
    int64_t i = int64_t(st.size()) - 2;
    while (i >= 0 && st[size_t(i)].index <= 0) --i;
    if (i < 0) {
      t.index = -1;
      return false;
    }
    --st[size_t(i)].index;
    st.resize(size_t(i) + 1);
    if (auto s = Descend(b, st, false); !s) return Fail(s.error());
  }
}

// Leaves the leaf holding (or due to hold) key at the top, its index the first entry not
// below key (possibly one past the leaf's end).
Status SeekLeaf(BucketState& b, std::string_view key, Stack& st) {
  st.clear();
  auto r = RootFrame(b);
  if (!r) return Fail(r.error());
  st.push_back(std::move(*r));
  while (!st.back().Leaf()) {
    if (st.size() >= kMaxDepth) return Fail(ErrCorrupt);
    Frame& t = st.back();
    t.index = t.BranchIndex(key);
    auto c = ChildFrame(b, t, t.index);
    if (!c) return Fail(c.error());
    st.push_back(std::move(*c));
  }
  st.back().index = st.back().LowerBound(key);
  return {};
}

bool ExactAt(const Stack& st, std::string_view key) {
  const Frame& t = st.back();
  return t.index < t.Count() && t.Key(size_t(t.index)) == key;
}

// Turns the path of st into nodes of the write transaction and returns the leaf.
Node* Materialize(BucketState& b, Stack& st) {
  if (!st[0].node) {
    b.rootNode = NodeFromPage(*st[0].page, b.root == 0);
    st[0].node = b.rootNode.get();
    st[0].page.reset();
  }
  for (size_t i = 1; i < st.size(); ++i) {
    if (st[i].node) continue;
    Inode& in = st[i - 1].node->inodes[size_t(st[i - 1].index)];
    if (!in.child) in.child = NodeFromPage(*st[i].page, false);
    st[i].node = in.child.get();
    st[i].page.reset();
  }
  return st.back().node;
}

Status PutRaw(BucketState& b, std::string_view key, std::string_view value, uint32_t flags) {
  Stack st;
  if (auto s = SeekLeaf(b, key, st); !s) return s;
  bool exact = ExactAt(st, key);
  if (exact && (st.back().Flags(size_t(st.back().index)) & kBucketFlag) != (flags & kBucketFlag)) {
    return Fail(ErrIncompatibleValue);
  }
  Node* leaf = Materialize(b, st);
  size_t idx = size_t(st.back().index);
  if (exact) {
    leaf->inodes[idx].value.assign(value);
    leaf->inodes[idx].flags = flags;
  } else {
    Inode in;
    in.flags = flags;
    in.key.assign(key);
    in.value.assign(value);
    leaf->inodes.insert(leaf->inodes.begin() + idx, std::move(in));
  }
  return {};
}

Status DeleteAt(BucketState& b, Stack& st) {
  Node* leaf = Materialize(b, st);
  leaf->inodes.erase(leaf->inodes.begin() + st.back().index);
  leaf->unbalanced = true;
  return {};
}

Result<std::shared_ptr<BucketState>> OpenChild(BucketState& b, std::string_view name) {
  if (auto it = b.children.find(name); it != b.children.end()) return it->second;
  Stack st;
  if (auto s = SeekLeaf(b, name, st); !s) return Fail(s.error());
  if (!ExactAt(st, name)) return Fail(ErrBucketNotFound);
  const Frame& t = st.back();
  if (!(t.Flags(size_t(t.index)) & kBucketFlag)) return Fail(ErrBucketNotFound);
  auto c = BucketFromValue(*b.tx, t.Value(size_t(t.index)));
  if (!c) return Fail(c.error());
  b.children.emplace(std::string(name), *c);
  return *c;
}

Result<std::shared_ptr<BucketState>> CreateChild(BucketState& b, std::string_view name,
                                                 bool mayExist) {
  if (auto s = CheckKey(name, ErrBucketNameRequired); !s) return Fail(s.error());
  Stack st;
  if (auto s = SeekLeaf(b, name, st); !s) return Fail(s.error());
  if (ExactAt(st, name)) {
    if (!(st.back().Flags(size_t(st.back().index)) & kBucketFlag)) {
      return Fail(ErrIncompatibleValue);
    }
    if (!mayExist) return Fail(ErrBucketExists);
    return OpenChild(b, name);
  }
  std::string v = EmptyBucketValue();
  if (auto s = PutRaw(b, name, v, kBucketFlag); !s) return Fail(s.error());
  auto c = BucketFromValue(*b.tx, v);
  if (!c) return Fail(c.error());
  b.children[std::string(name)] = *c;
  return *c;
}

void MarkDeleted(BucketState& b) {
  b.deleted = true;
  for (auto& [_, c] : b.children) MarkDeleted(*c);
}

// Frees every page of a bucket's tree as it is in the file, nested buckets included.
Status FreeTree(TxState& tx, uint64_t root, const PagePtr& inlinePage,
                std::unordered_set<uint64_t>& seen) {
  std::vector<uint64_t> todo;
  std::vector<PagePtr> inlines;
  if (root != 0) todo.push_back(root);
  if (root == 0 && inlinePage) inlines.push_back(inlinePage);
  auto scanLeaf = [&](const Page& pg) -> Status {
    for (size_t i = 0; i < pg.count; ++i) {
      if (!(pg.ElemFlags(i) & kBucketFlag)) continue;
      std::string_view v = pg.Value(i);
      if (v.size() < kBucketHeader) return Fail(ErrCorrupt);
      uint64_t r = DecodeFixed64(v.data());
      if (r != 0) {
        todo.push_back(r);
      } else {
        auto ip = MakeTreePage(std::string(v.substr(kBucketHeader)));
        if (!ip) return Fail(ip.error());
        inlines.push_back(std::move(*ip));
      }
    }
    return {};
  };
  while (!todo.empty() || !inlines.empty()) {
    if (!inlines.empty()) {
      PagePtr ip = std::move(inlines.back());
      inlines.pop_back();
      if (ip->Leaf()) {
        if (auto s = scanLeaf(*ip); !s) return s;
      }
      continue;
    }
    uint64_t id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second) continue;
    auto pg = tx.core->ReadPage(id, tx.orig.hwm);
    if (!pg) return Fail(pg.error());
    tx.Free(id, uint64_t((*pg)->overflow) + 1);
    if ((*pg)->Leaf()) {
      if (auto s = scanLeaf(**pg); !s) return s;
    } else {
      for (size_t i = 0; i < (*pg)->count; ++i) todo.push_back((*pg)->Child(i));
    }
  }
  return {};
}

Status DeleteChild(BucketState& b, std::string_view name) {
  if (auto s = CheckKey(name, ErrBucketNameRequired); !s) return s;
  Stack st;
  if (auto s = SeekLeaf(b, name, st); !s) return s;
  if (!ExactAt(st, name)) return Fail(ErrBucketNotFound);
  if (!(st.back().Flags(size_t(st.back().index)) & kBucketFlag)) {
    return Fail(ErrIncompatibleValue);
  }
  auto c = OpenChild(b, name);
  if (!c) return Fail(c.error());
  std::unordered_set<uint64_t> seen;
  if (auto s = FreeTree(*b.tx, (*c)->root, (*c)->inlinePage, seen); !s) return s;
  MarkDeleted(**c);
  b.children.erase(b.children.find(name));
  // OpenChild may have read other pages; seek again for a fresh path.
  if (auto s = SeekLeaf(b, name, st); !s) return s;
  return DeleteAt(b, st);
}

// --- commit: rebalancing, splitting, writing --------------------------------------------

bool IsDirty(const BucketState& b) {
  if (b.deleted) return false;
  if (b.rootNode || b.seqDirty) return true;
  for (auto& [_, c] : b.children) {
    if (IsDirty(*c)) return true;
  }
  return false;
}

Status LoadChild(TxState& tx, Inode& in) {
  if (in.child) return {};
  auto pg = tx.core->ReadPage(in.pgid, tx.orig.hwm);
  if (!pg) return Fail(pg.error());
  in.child = NodeFromPage(**pg, false);
  return {};
}

bool Underfull(const Node& n, uint32_t P) {
  return n.Size() < P / 4 || n.inodes.size() < (n.leaf ? 1u : 2u);
}

// Merges underfull children of p that lost entries into a sibling, bottom-up.
Status RebalanceNode(TxState& tx, Node* p, size_t depth) {
  if (p->leaf) return {};
  if (depth >= kMaxDepth) return Fail(ErrCorrupt);
  for (auto& in : p->inodes) {
    if (in.child) {
      if (auto s = RebalanceNode(tx, in.child.get(), depth + 1); !s) return s;
    }
  }
  for (size_t i = 0; i < p->inodes.size();) {
    Node* c = p->inodes[i].child.get();
    if (!c || !c->unbalanced || !Underfull(*c, tx.P())) {
      ++i;
      continue;
    }
    if (c->inodes.empty()) {
      tx.FreeNode(*c);
      p->inodes.erase(p->inodes.begin() + i);
      p->unbalanced = true;
      continue;
    }
    if (p->inodes.size() < 2) {
      ++i;
      continue;
    }
    size_t j = i + 1 < p->inodes.size() ? i + 1 : i - 1;
    if (auto s = LoadChild(tx, p->inodes[j]); !s) return s;
    size_t l = std::min(i, j), r = std::max(i, j);
    Node* L = p->inodes[l].child.get();
    Node* R = p->inodes[r].child.get();
    if (L->leaf != R->leaf) return Fail(ErrCorrupt);
    for (auto& x : R->inodes) L->inodes.push_back(std::move(x));
    tx.FreeNode(*R);
    p->inodes.erase(p->inodes.begin() + r);
    L->unbalanced = true;
    p->unbalanced = true;
    i = l;
  }
  return {};
}

Status Rebalance(BucketState& b) {
  TxState& tx = *b.tx;
  if (auto s = RebalanceNode(tx, b.rootNode.get(), 0); !s) return s;
  // A root branch with one child gives way to that child.
  while (!b.rootNode->leaf && b.rootNode->inodes.size() == 1) {
    Inode& in = b.rootNode->inodes[0];
    if (auto s = LoadChild(tx, in); !s) return s;
    std::unique_ptr<Node> child = std::move(in.child);
    tx.FreeNode(*b.rootNode);
    b.rootNode = std::move(child);
  }
  if (!b.rootNode->leaf && b.rootNode->inodes.empty()) {
    tx.FreeNode(*b.rootNode);
    b.rootNode = std::make_unique<Node>();
  }
  return {};
}

// Writes the elements, keys and values of inodes [s, e) in page layout into dst.
void Serialize(const Node& n, size_t s, size_t e, char* dst, uint64_t id, uint32_t overflow) {
  EncodeFixed64(dst, id);
  EncodeFixed16(dst + 8, n.leaf ? kLeaf : kBranch);
  EncodeFixed16(dst + 10, uint16_t(e - s));
  EncodeFixed32(dst + 12, overflow);
  size_t data = kPageHeader + (e - s) * kElem;
  for (size_t i = s; i < e; ++i) {
    const Inode& in = n.inodes[i];
    size_t eo = kPageHeader + (i - s) * kElem;
    char* el = dst + eo;
    if (n.leaf) {
      EncodeFixed32(el, in.flags);
      EncodeFixed32(el + 4, uint32_t(data - eo));
      EncodeFixed32(el + 8, uint32_t(in.key.size()));
      EncodeFixed32(el + 12, uint32_t(in.value.size()));
    } else {
      EncodeFixed32(el, uint32_t(data - eo));
      EncodeFixed32(el + 4, uint32_t(in.key.size()));
      EncodeFixed64(el + 8, in.pgid);
    }
    std::memcpy(dst + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (n.leaf) {
      std::memcpy(dst + data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

struct Piece {
  std::string key;
  uint64_t pgid;
};

// Cuts the inodes into page-sized groups of about even size; a single large element keeps
// a group of its own, running over overflow pages. A branch page keeps at least two
// children, as readers that rebalance expect.
std::vector<std::pair<size_t, size_t>> SplitGroups(const Node& n, uint32_t P) {
  std::vector<std::pair<size_t, size_t>> groups;
  const size_t count = n.inodes.size();
  const size_t minPer = n.leaf ? 1 : 2;
  size_t total = n.Size();
  if (total <= P || count < 2 * minPer) {
    groups.emplace_back(0, count);
    return groups;
  }
  size_t pages = (total + P - 1) / P;
  size_t target = total / pages;
  size_t start = 0, cur = kPageHeader;
  for (size_t i = 0; i < count; ++i) {
    size_t e = n.ElemSize(i);
    if (i - start >= minPer && (cur + e > P || cur >= target || i - start == 0xFFFF)) {
      groups.emplace_back(start, i);
      start = i;
      cur = kPageHeader;
    }
    cur += e;
  }
  if (count - start < minPer) {
    // Too short a tail: take an element from the group before, or join it.
    auto& prev = groups.back();
    if (prev.second - prev.first > minPer) {
      --prev.second;
      start = prev.second;
    } else {
      start = prev.first;
      groups.pop_back();
    }
  }
  groups.emplace_back(start, count);
  return groups;
}

Result<std::vector<Piece>> SpillNode(TxState& tx, Node* n, size_t depth) {
  if (depth >= kMaxDepth) return Fail(ErrCorrupt);
  const uint32_t P = tx.P();
  if (!n->leaf) {
    std::vector<Inode> out;
    out.reserve(n->inodes.size());
    for (auto& in : n->inodes) {
      if (!in.child) {
        out.push_back(std::move(in));
        continue;
      }
      auto pcs = SpillNode(tx, in.child.get(), depth + 1);
      if (!pcs) return Fail(pcs.error());
      for (auto& pc : *pcs) {
        Inode x;
        x.key = std::move(pc.key);
        x.pgid = pc.pgid;
        out.push_back(std::move(x));
      }
    }
    n->inodes = std::move(out);
  }
  tx.FreeNode(*n);
  n->origPgid = 0;
  std::vector<Piece> pieces;
  for (auto [s, e] : SplitGroups(*n, P)) {
    size_t size = kPageHeader;
    for (size_t i = s; i < e; ++i) size += n->ElemSize(i);
    uint64_t npages = (size + P - 1) / P;
    if (npages - 1 > std::numeric_limits<uint32_t>::max()) return Fail(ErrValueTooLarge);
    uint64_t id = tx.Allocate(npages);
    uint64_t off = id * P;
    const Inode* big =
        (n->leaf && e - s == 1 && n->inodes[s].value.size() > P) ? &n->inodes[s] : nullptr;
    if (big) {
      // Header, element and key from a small buffer; the value straight from the node.
      size_t head = kPageHeader + kElem + big->key.size();
      std::string buf(head, '\0');
      EncodeFixed64(buf.data(), id);
      EncodeFixed16(buf.data() + 8, kLeaf);
      EncodeFixed16(buf.data() + 10, 1);
      EncodeFixed32(buf.data() + 12, uint32_t(npages - 1));
      char* el = buf.data() + kPageHeader;
      EncodeFixed32(el, big->flags);
      EncodeFixed32(el + 4, kElem);
      EncodeFixed32(el + 8, uint32_t(big->key.size()));
      EncodeFixed32(el + 12, uint32_t(big->value.size()));
      std::memcpy(buf.data() + kPageHeader + kElem, big->key.data(), big->key.size());
      if (auto w = tx.core->WriteAt(buf.data(), buf.size(), off); !w) return Fail(w.error());
      if (auto w = tx.core->WriteAt(big->value.data(), big->value.size(), off + head); !w) {
        return Fail(w.error());
      }
      size_t pad = npages * P - size;
      if (pad > 0) {
        std::string zeros(pad, '\0');
        if (auto w = tx.core->WriteAt(zeros.data(), pad, off + size); !w) return Fail(w.error());
      }
    } else {
      std::string buf(npages * P, '\0');
      Serialize(*n, s, e, buf.data(), id, uint32_t(npages - 1));
      if (auto w = tx.core->WriteAt(buf.data(), buf.size(), off); !w) return Fail(w.error());
    }
    pieces.push_back(Piece{s < e ? n->inodes[s].key : std::string(), id});
  }
  return pieces;
}

// Writes a bucket's tree and returns its new root page.
Result<uint64_t> SpillTree(BucketState& b) {
  auto pieces = SpillNode(*b.tx, b.rootNode.get(), 0);
  if (!pieces) return Fail(pieces.error());
  while (pieces->size() > 1) {
    Node top;
    top.leaf = false;
    for (auto& pc : *pieces) {
      Inode in;
      in.key = std::move(pc.key);
      in.pgid = pc.pgid;
      top.inodes.push_back(std::move(in));
    }
    pieces = SpillNode(*b.tx, &top, 0);
    if (!pieces) return Fail(pieces.error());
  }
  b.rootNode.reset();
  return (*pieces)[0].pgid;
}

Result<std::string> SpillBucket(BucketState& b);

Status SpillChildren(BucketState& b) {
  for (auto& [name, c] : b.children) {
    if (!IsDirty(*c)) continue;
    auto v = SpillBucket(*c);
    if (!v) return Fail(v.error());
    if (auto s = PutRaw(b, name, *v, kBucketFlag); !s) return s;
  }
  return {};
}

// Writes a nested bucket and returns its new value for the parent's leaf: inline when it
// holds no bucket and its leaf takes at most a quarter page.
Result<std::string> SpillBucket(BucketState& b) {
  if (auto s = SpillChildren(b); !s) return Fail(s.error());
  std::string v(kBucketHeader, '\0');
  EncodeFixed64(v.data() + 8, b.seq);
  if (!b.rootNode) {
    EncodeFixed64(v.data(), b.root);
    if (b.root == 0) v += b.inlinePage->buf;
    return v;
  }
  if (auto s = Rebalance(b); !s) return Fail(s.error());
  const Node& r = *b.rootNode;
  bool inlineable = r.leaf && r.Size() <= b.tx->P() / 4 &&
                    std::none_of(r.inodes.begin(), r.inodes.end(),
                                 [](const Inode& in) { return in.flags & kBucketFlag; });
  if (inlineable) {
    b.tx->FreeNode(r);
    std::string page(r.Size(), '\0');
    Serialize(r, 0, r.inodes.size(), page.data(), 0, 0);
    v += page;
    return v;
  }
  auto root = SpillTree(b);
  if (!root) return Fail(root.error());
  EncodeFixed64(v.data(), *root);
  return v;
}

// Marks the pages reachable from the snapshot m (trees, nested buckets, the freelist page)
// and, with freeIds, the listed free pages; fails on a page seen twice or out of range.
Status MarkPages(const Core& core, const Meta& m, std::vector<uint8_t>& seen, bool freeIds) {
  seen.assign(m.hwm, 0);
  seen[0] = seen[1] = 1;
  auto mark = [&](uint64_t id, uint64_t n) -> Status {
    for (uint64_t k = 0; k < n; ++k) {
      if (id + k >= m.hwm) {
        return pub::FailText(fmt::format("page {}: out of bounds: {}", id + k, m.hwm));
      }
      if (seen[id + k]) return pub::FailText(fmt::format("page {}: multiple references", id + k));
      seen[id + k] = 1;
    }
    return {};
  };
  if (m.freelist != kNoFreelist) {
    uint32_t pages = 1;
    auto ids = core.ReadFreelist(m.freelist, m.hwm, &pages);
    if (!ids) return Fail(ids.error());
    if (auto s = mark(m.freelist, pages); !s) return s;
    if (freeIds) {
      for (uint64_t id : *ids) {
        if (auto s = mark(id, 1); !s) return s;
      }
    }
  }
  struct Item {
    uint64_t id;
    PagePtr inlinePage;
    std::optional<std::string> lo, hi;
    bool root = true;  // the root page of a bucket
  };
  std::vector<Item> todo{{m.root, nullptr, std::nullopt, std::nullopt}};
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    PagePtr pg = it.inlinePage;
    if (!pg) {
      auto rp = core.ReadPage(it.id, m.hwm);
      if (!rp) return pub::FailText(fmt::format("page {}: {}", it.id, rp.error().String()));
      pg = std::move(*rp);
      if (auto s = mark(it.id, uint64_t(pg->overflow) + 1); !s) return s;
    }
    if (!it.root && pg->count < (pg->Leaf() ? 1 : 2)) {
      return pub::FailText(fmt::format("page {}: too few elements: {}", it.id, pg->count));
    }
    for (size_t i = 0; i < pg->count; ++i) {
      std::string_view k = pg->Key(i);
      if (i > 0 && !(pg->Key(i - 1) < k)) {
        return pub::FailText(fmt::format("page {}: keys out of order", it.id));
      }
      if ((it.lo && k < *it.lo) || (it.hi && k >= *it.hi)) {
        return pub::FailText(fmt::format("page {}: key outside its parent's range", it.id));
      }
      if (!pg->Leaf()) {
        Item c{pg->Child(i), nullptr, std::string(k),
               i + 1 < pg->count ? std::optional<std::string>(std::string(pg->Key(i + 1))) : it.hi};
        if (i == 0) c.lo = it.lo;
        c.root = false;
        todo.push_back(std::move(c));
      } else if (pg->ElemFlags(i) & kBucketFlag) {
        std::string_view v = pg->Value(i);
        if (v.size() < kBucketHeader) {
          return pub::FailText(fmt::format("page {}: short bucket value", it.id));
        }
        uint64_t r = DecodeFixed64(v.data());
        if (r != 0) {
          todo.push_back(Item{r, nullptr, std::nullopt, std::nullopt});
        } else {
          auto ip = MakeTreePage(std::string(v.substr(kBucketHeader)));
          if (!ip || !(*ip)->Leaf()) {
            return pub::FailText(fmt::format("page {}: bad inline bucket", it.id));
          }
          todo.push_back(Item{it.id, std::move(*ip), std::nullopt, std::nullopt});
        }
      }
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Cursor

Cursor::Cursor(std::shared_ptr<TxState> tx, std::shared_ptr<BucketState> b)
    : tx_(std::move(tx)), b_(std::move(b)), stack_(std::make_unique<std::vector<Frame>>()) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

Result<bool> Cursor::Settle(Result<bool> moved) {
  valid_ = false;
  bucket_ = false;
  key_.clear();
  value_.clear();
  if (!moved) return moved;
  if (!*moved) return false;
  const Frame& t = stack_->back();
  size_t i = size_t(t.index);
  key_.assign(t.Key(i));
  bucket_ = t.Flags(i) & kBucketFlag;
  if (!bucket_) value_.assign(t.Value(i));
  valid_ = true;
  return true;
}

Result<bool> Cursor::First() {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  if (auto s = Start(*b_, *stack_, true); !s) return Settle(Fail(s.error()));
  return Settle(StepNext(*b_, *stack_));
}

Result<bool> Cursor::Last() {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  if (auto s = Start(*b_, *stack_, false); !s) return Settle(Fail(s.error()));
  return Settle(StepPrev(*b_, *stack_));
}

Result<bool> Cursor::Next() {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  if (!valid_) return false;
  return Settle(StepNext(*b_, *stack_));
}

Result<bool> Cursor::Prev() {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  if (!valid_) return false;
  return Settle(StepPrev(*b_, *stack_));
}

Result<bool> Cursor::Seek(std::string_view key) {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  if (auto s = SeekLeaf(*b_, key, *stack_); !s) return Settle(Fail(s.error()));
  --stack_->back().index;
  return Settle(StepNext(*b_, *stack_));
}

// ---------------------------------------------------------------------------------------
// Bucket

Result<std::optional<std::string>> Bucket::Get(std::string_view key) const {
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  Stack st;
  if (auto s = SeekLeaf(*b_, key, st); !s) return Fail(s.error());
  if (!ExactAt(st, key)) return std::optional<std::string>();
  const Frame& t = st.back();
  if (t.Flags(size_t(t.index)) & kBucketFlag) return std::optional<std::string>();
  return std::optional<std::string>(std::string(t.Value(size_t(t.index))));
}

Status Bucket::Put(std::string_view key, std::string_view value) {
  if (auto s = Usable(*tx_, *b_, true); !s) return s;
  if (auto s = CheckKey(key, ErrKeyRequired); !s) return s;
  if (value.size() > MaxValueSize) return Fail(ErrValueTooLarge);
  return PutRaw(*b_, key, value, 0);
}

Status Bucket::Delete(std::string_view key) {
  if (auto s = Usable(*tx_, *b_, true); !s) return s;
  if (auto s = CheckKey(key, ErrKeyRequired); !s) return s;
  Stack st;
  if (auto s = SeekLeaf(*b_, key, st); !s) return s;
  if (!ExactAt(st, key)) return {};
  if (st.back().Flags(size_t(st.back().index)) & kBucketFlag) return Fail(ErrIncompatibleValue);
  return DeleteAt(*b_, st);
}

Result<Bucket> Bucket::GetBucket(std::string_view name) const {
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  auto c = OpenChild(*b_, name);
  if (!c) return Fail(c.error());
  return Bucket(tx_, *c);
}

Result<Bucket> Bucket::CreateBucket(std::string_view name) {
  if (auto s = Usable(*tx_, *b_, true); !s) return Fail(s.error());
  auto c = CreateChild(*b_, name, false);
  if (!c) return Fail(c.error());
  return Bucket(tx_, *c);
}

Result<Bucket> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (auto s = Usable(*tx_, *b_, true); !s) return Fail(s.error());
  auto c = CreateChild(*b_, name, true);
  if (!c) return Fail(c.error());
  return Bucket(tx_, *c);
}

Status Bucket::DeleteBucket(std::string_view name) {
  if (auto s = Usable(*tx_, *b_, true); !s) return s;
  return DeleteChild(*b_, name);
}

Cursor Bucket::NewCursor() const { return Cursor(tx_, b_); }

Status Bucket::ForEach(
    const std::function<Status(std::string_view, std::string_view, bool)>& fn) const {
  Cursor c = NewCursor();
  for (auto r = c.First();; r = c.Next()) {
    if (!r) return Fail(r.error());
    if (!*r) return {};
    if (auto s = fn(c.Key(), c.Value(), c.IsBucket()); !s) return s;
  }
}

uint64_t Bucket::Sequence() const { return b_->seq; }

Status Bucket::SetSequence(uint64_t seq) {
  if (auto s = Usable(*tx_, *b_, true); !s) return s;
  b_->seq = seq;
  b_->seqDirty = true;
  return {};
}

Result<uint64_t> Bucket::NextSequence() {
  if (auto s = SetSequence(b_->seq + 1); !s) return Fail(s.error());
  return b_->seq;
}

bool Bucket::Writable() const { return tx_->writable; }

// ---------------------------------------------------------------------------------------
// Tx

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (s_) s_->End();
    s_ = std::move(o.s_);
  }
  return *this;
}

Tx::~Tx() {
  if (s_) s_->End();
}

bool Tx::Writable() const { return s_ && s_->writable; }
uint64_t Tx::ID() const { return s_ ? s_->meta.txid : 0; }

Result<Bucket> Tx::GetBucket(std::string_view name) const {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  return Bucket(s_, s_->root).GetBucket(name);
}
Result<Bucket> Tx::CreateBucket(std::string_view name) {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  return Bucket(s_, s_->root).CreateBucket(name);
}
Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  return Bucket(s_, s_->root).CreateBucketIfNotExists(name);
}
Status Tx::DeleteBucket(std::string_view name) {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  return Bucket(s_, s_->root).DeleteBucket(name);
}
Cursor Tx::NewCursor() const {
  if (!s_ || s_->done) return Cursor(nullptr, nullptr);
  return Cursor(s_, s_->root);
}

Status Tx::Rollback() {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  s_->End();
  return {};
}

Status Tx::Commit() {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  if (!s_->writable) return Fail(ErrTxNotWritable);
  TxState& tx = *s_;
  Core& core = *tx.core;
  if (!IsDirty(*tx.root)) {
    tx.End();
    return {};
  }
  auto fail = [&](Error e) {
    tx.End();
    return Fail(std::move(e));
  };
  BucketState& root = *tx.root;
  if (auto s = SpillChildren(root); !s) return fail(s.error());
  if (root.rootNode) {
    if (auto s = Rebalance(root); !s) return fail(s.error());
    auto r = SpillTree(root);
    if (!r) return fail(r.error());
    root.root = *r;
  }
  tx.meta.root = root.root;
  tx.meta.seq = root.seq;

  // The freelist: every page free once this commit is the newest and no reader is left.
  if (tx.orig.freelist != kNoFreelist) tx.Free(tx.orig.freelist, tx.freelistPages);
  std::sort(tx.freed.begin(), tx.freed.end());
  tx.freed.erase(std::unique(tx.freed.begin(), tx.freed.end()), tx.freed.end());
  std::vector<uint64_t> pendingIds;
  {
    std::lock_guard lk(core.mu);
    for (auto& [_, ids] : core.pending) pendingIds.insert(pendingIds.end(), ids.begin(), ids.end());
  }
  size_t bound = tx.freePages.size() + pendingIds.size() + tx.freed.size();
  size_t bytes = kPageHeader + 8 * (bound + 1);
  uint64_t flPages = (bytes + core.P - 1) / core.P;
  uint64_t flId = tx.Allocate(flPages);
  std::vector<uint64_t> all;
  all.reserve(bound);
  all.insert(all.end(), tx.freePages.begin(), tx.freePages.end());
  all.insert(all.end(), pendingIds.begin(), pendingIds.end());
  all.insert(all.end(), tx.freed.begin(), tx.freed.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  {
    std::string buf(flPages * core.P, '\0');
    EncodeFixed64(buf.data(), flId);
    EncodeFixed16(buf.data() + 8, kFreelist);
    EncodeFixed32(buf.data() + 12, uint32_t(flPages - 1));
    size_t at = kPageHeader;
    if (all.size() < 0xFFFF) {
      EncodeFixed16(buf.data() + 10, uint16_t(all.size()));
    } else {
      EncodeFixed16(buf.data() + 10, 0xFFFF);
      EncodeFixed64(buf.data() + at, all.size());
      at += 8;
    }
    for (uint64_t id : all) {
      EncodeFixed64(buf.data() + at, id);
      at += 8;
    }
    if (auto w = core.WriteAt(buf.data(), buf.size(), flId * core.P); !w) return fail(w.error());
  }
  tx.meta.freelist = flId;

  if (auto s = core.Sync(); !s) return fail(s.error());
  std::string metaPage = EncodeMeta(tx.meta, core.P);
  if (auto w = core.WriteAt(metaPage.data(), metaPage.size(), (tx.meta.txid % 2) * core.P); !w) {
    return fail(w.error());
  }
  if (auto s = core.Sync(); !s) return fail(s.error());

  {
    std::lock_guard lk(core.mu);
    core.meta = tx.meta;
    core.freelistPages = uint32_t(flPages);
    core.freePages = std::move(tx.freePages);
    if (!tx.freed.empty()) core.pending[tx.meta.txid] = std::move(tx.freed);
  }
  tx.End();
  return {};
}

Status Tx::Check() const {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  std::vector<uint8_t> seen;
  if (auto s = MarkPages(*s_->core, s_->orig, seen, true); !s) return s;
  for (uint64_t id = 2; id < seen.size(); ++id) {
    if (!seen[id]) return pub::FailText(fmt::format("page {}: unreachable unfreed", id));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// DB

namespace {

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

Status LoadFreelist(Core& c) {
  if (c.meta.freelist == kNoFreelist) {
    // Written without a freelist: everything not reachable is free.
    std::vector<uint8_t> seen;
    if (auto s = MarkPages(c, c.meta, seen, false); !s) return Fail(ErrCorrupt);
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
      core_->writerFree.wait(lk, [&] { return !core_->writerActive; });
      core_->writerActive = true;
      uint64_t minReader =
          core_->readers.empty() ? std::numeric_limits<uint64_t>::max() : *core_->readers.begin();
      bool merged = false;
      for (auto it = core_->pending.begin();
           it != core_->pending.end() && it->first <= minReader;) {
        auto& f = core_->freePages;
        f.insert(f.end(), it->second.begin(), it->second.end());
        merged = true;
        it = core_->pending.erase(it);
      }
      if (merged) std::sort(core_->freePages.begin(), core_->freePages.end());
      s->freePages = core_->freePages;
      s->freelistPages = core_->freelistPages;
    } else {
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
