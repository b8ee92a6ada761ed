// What the bucket store's files share: the page layout's constants, meta and tree pages, the
// open file, nodes, and the state of transactions and buckets.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bolt/bolt.h"
#include "pub/coding.h"

namespace tavmira::platform::bolt {

using pub::DecodeFixed16;
using pub::DecodeFixed32;
using pub::DecodeFixed64;
using pub::EncodeFixed16;
using pub::EncodeFixed32;
using pub::EncodeFixed64;
using pub::Fail;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint16_t kBranch = 0x01;
inline constexpr uint16_t kLeaf = 0x02;
inline constexpr uint16_t kMetaFlag = 0x04;
inline constexpr uint16_t kFreelist = 0x10;
inline constexpr uint32_t kBucketFlag = 0x01;
inline constexpr size_t kPageHeader = 16;
inline constexpr size_t kElem = 16;
inline constexpr size_t kBucketHeader = 16;
inline constexpr size_t kMetaBody = 56;  // the meta fields the checksum covers
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};
inline constexpr size_t kMaxDepth = 64;  // deeper trees only come from corrupt files (cycles)

std::string SysText(int err);

struct Meta {
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t seq = 0;
  uint64_t freelist = 0;
  uint64_t hwm = 0;  // first page id not yet used
  uint64_t txid = 0;
};

std::string EncodeMeta(const Meta& m, uint32_t P);
Result<Meta> DecodeMeta(std::string_view page, uint32_t P, uint64_t fileSize);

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
RawHeader ParseHeader(const char* p);

Result<PagePtr> MakeTreePage(std::string buf);
size_t ReadAll(int fd, char* p, size_t len, uint64_t off, int* err);
bool WriteAll(int fd, const char* p, size_t len, uint64_t off, int* err);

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

std::unique_ptr<Node> NodeFromPage(const Page& pg, bool isInline);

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

// Shared between the files: the leaf write that commit reuses for nested buckets, and the walk
// over a snapshot's pages that both Check and opening a file without a freelist run.
Status PutRaw(BucketState& b, std::string_view key, std::string_view value, uint32_t flags);
Status MarkPages(const Core& core, const Meta& m, std::vector<uint8_t>& seen, bool freeIds);

}  // namespace tavmira::platform::bolt
