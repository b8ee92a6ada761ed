// The bucket store in bbolt's version-2 page layout: meta and tree pages, raw I/O, nodes, the
// tree walks of cursors and bucket changes, and the Cursor, Bucket and Tx handles.
#include <cctype>
#include <cerrno>
#include <unordered_set>

#include "platform/bolt/bolt_internal.h"

namespace tavmira::platform::bolt {

// The system's text for an error number with its first letter lowered, so that it can follow a
// prefix: "No such file" becomes "no such file".
std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Builds a whole meta page, zero beyond the fields. P must have room for the page header, the meta
// body and its checksum.
std::string EncodeMeta(const Meta& m, uint32_t P) {
  std::string buf(P, '\0');
  char* p = buf.data();
  // The page id follows the parity of the transaction: 7 goes to page 1 and 8 to page 0, so
  // successive commits alternate and the previous meta stays in place.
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
  // The checksum covers the fields before it, so it must be computed after all of them are set.
  EncodeFixed64(b + 56, Fnv1a64(std::string_view(b, kMetaBody)));
  return buf;
}

// Decodes and validates a meta page read at the position of page size P.
Result<Meta> DecodeMeta(std::string_view page, uint32_t P, uint64_t fileSize) {
  if (page.size() < kPageHeader + kMetaBody + 8) return Fail(ErrInvalid);
  const char* b = page.data() + kPageHeader;
  // Magic and version are tested before the checksum, so a foreign file and another version get
  // their own errors instead of a checksum error.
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
  // hwm is the first page id not in use, so it may equal but not exceed the pages in the file:
  // 16,384 bytes in pages of 4,096 allow exactly 4, also the least accepted.
  if (m.hwm < 4 || m.hwm > fileSize / P) return Fail(ErrInvalid);
  // Pages 0 and 1 are the metas, so neither the root nor a stored freelist can be there.
  if (m.root < 2 || m.root >= m.hwm) return Fail(ErrInvalid);
  if (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.hwm)) {
    return Fail(ErrInvalid);
  }
  return m;
}

// Reads 16 bytes without a length check: id, flags, count, overflow. The caller must have checked
// the size.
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
  // A branch without children leads nowhere and is damage, whereas an empty leaf is valid: an
  // empty bucket has one.
  if (h.flags == kBranch && h.count == 0) return Fail(ErrCorrupt);
  uint64_t size = buf.size();
  // The element table itself must fit before any element in it is read.
  if (kPageHeader + uint64_t(h.count) * kElem > size) return Fail(ErrCorrupt);
  const char* base = buf.data();
  for (size_t i = 0; i < h.count; ++i) {
    uint64_t off = kPageHeader + i * kElem;
    const char* e = base + off;
    // Positions count from the element, not from the page. An element at 32 with position 40, a
    // key of 3 bytes and a value of 5 ends at 80. The sum is made in 64 bits, so large 32-bit
    // fields cannot wrap to a small end.
    uint64_t end = h.flags == kLeaf ? off + uint64_t(DecodeFixed32(e + 4)) + DecodeFixed32(e + 8) +
                                          DecodeFixed32(e + 12)
                                    : off + uint64_t(DecodeFixed32(e)) + DecodeFixed32(e + 4);
    if (end > size) return Fail(ErrCorrupt);
  }
  pg->buf = std::move(buf);
  return PagePtr(std::move(pg));
}

// Returns the bytes read. A short count with *err unchanged means the file ended, and with *err
// set it means a failure, so the caller must clear *err first.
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

// Resumes after partial writes: if 1,000 of 4,096 bytes go out, the next call starts at off +
// 1,000. After a failure part of the data may already be in the file.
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

// 64-bit FNV-1a, XOR before multiply. Meta pages on disk carry this value, so any change here
// makes existing files fail their checksum. Bytes are taken as unsigned, since a negative char
// would alter the upper bits.
uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// ---------------------------------------------------------------------------------------
// Nodes: pages a write transaction has read for change; written back at commit.

std::unique_ptr<Node> NodeFromPage(const Page& pg, bool isInline) {
  // Keys and values are copied, so the node does not depend on the page and Materialize can let
  // the page go.
  auto n = std::make_unique<Node>();
  n->leaf = pg.Leaf();
  n->origPgid = isInline ? 0 : pg.id;
  // A page with overflow 2 occupies 3 pages in a row. An inline page has none of its own in the
  // file, hence 0 here and 0 as its id.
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

namespace {

// The gate that bucket and cursor operations pass before they touch the tree. Writes also need a
// writable transaction.
Status Usable(const TxState& tx, const BucketState& b, bool write) {
  if (tx.done) return Fail(ErrTxClosed);
  if (tx.core->closed) return Fail(ErrDatabaseNotOpen);
  if (b.deleted) return Fail(ErrBucketNotFound);
  if (write && !tx.writable) return Fail(ErrTxNotWritable);
  return {};
}

// The caller supplies the error for an empty key, so keys and bucket names report differently. A
// key of exactly MaxKeySize is accepted.
Status CheckKey(std::string_view key, const Error& empty) {
  if (key.empty()) return Fail(empty);
  if (key.size() > MaxKeySize) return Fail(ErrKeyTooLarge);
  return {};
}

// The zeroed header means root 0 and sequence 0. Root 0 tells BucketFromValue that an inline page
// follows, here a leaf with no entries.
std::string EmptyBucketValue() {
  std::string v(kBucketHeader + kPageHeader, '\0');
  EncodeFixed16(v.data() + kBucketHeader + 8, kLeaf);
  return v;
}

// Builds a bucket's state from its value in the parent's leaf.
Result<std::shared_ptr<BucketState>> BucketFromValue(TxState& tx, std::string_view v) {
  if (v.size() < kBucketHeader) return Fail(ErrCorrupt);
  auto b = std::make_shared<BucketState>();
  // A bare pointer: the bucket's state must not be used after its transaction state is gone.
  b->tx = &tx;
  b->root = DecodeFixed64(v.data());
  b->seq = DecodeFixed64(v.data() + 8);
  if (b->root == 0) {
    // The inline page is parsed from a copy, so later changes to the parent's leaf do not reach
    // it.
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
  // When node is set it is used and page is ignored. Otherwise page must be set, and holding it
  // keeps the returned views alive.
  Node* node = nullptr;
  PagePtr page;
  // Signed because a position before the first entry is -1. One past the last is Count().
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
    // With keys b, d, f this gives 1 for "d", 2 for "e" and 3, equal to Count(), for "g".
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
    // With keys b, d, f, "e" finds 2 and steps back to 1, while "d" stays at 1. "a" stays at 0, so
    // a key below all others still goes to the first child.
    int64_t i = LowerBound(key);
    if ((i == Count() || Key(size_t(i)) != key) && i > 0) --i;
    return i;
  }
};

namespace {

using Stack = std::vector<Frame>;

Result<Frame> RootFrame(BucketState& b) {
  Frame f;
  // The changed root comes first, so the transaction sees its own writes. Only then is the inline
  // or stored page used.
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
    // A child already loaded for change replaces its page, which still has the old contents.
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
    // Damaged branches can point back to themselves. The depth limit turns that into an error
    // instead of an endless descent.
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
    // Taken anew on each pass, since Descend pushes frames and may move the stack's storage. The
    // loop repeats because the leaf reached may be empty, as deletions leave them.
    Frame& t = st.back();
    if (t.index + 1 < t.Count()) {
      ++t.index;
      return true;
    }
    // Climbs to the nearest ancestor with another child to the right. With none left, the index
    // rests past the end and a repeated call returns false again.
    int64_t i = int64_t(st.size()) - 2;
    while (i >= 0 && st[size_t(i)].index + 1 >= st[size_t(i)].Count()) --i;
    if (i < 0) {
      t.index = t.Count();
      return false;
    }
    ++st[size_t(i)].index;
    // The levels below belong to the old child and must go before the new one is descended into.
    st.resize(size_t(i) + 1);
    if (auto s = Descend(b, st, true); !s) return Fail(s.error());
  }
}

Result<bool> StepPrev(BucketState& b, Stack& st) {
  for (;;) {
    Frame& t = st.back();
    // Deletions can shorten a leaf under a writer's cursor: index 5 in a leaf now holding 3
    // entries becomes 3, and the step then lands on 2.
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
    // The chosen index is stored because Materialize later uses it to find the parent's entry for
    // the next level.
    t.index = t.BranchIndex(key);
    auto c = ChildFrame(b, t, t.index);
    if (!c) return Fail(c.error());
    st.push_back(std::move(*c));
  }
  st.back().index = st.back().LowerBound(key);
  return {};
}

// The index may be one past the end after SeekLeaf, so it is checked before the key is read.
bool ExactAt(const Stack& st, std::string_view key) {
  const Frame& t = st.back();
  return t.index < t.Count() && t.Key(size_t(t.index)) == key;
}

// Turns the path of st into nodes of the write transaction and returns the leaf.
Node* Materialize(BucketState& b, Stack& st) {
  // Works from the top down, since each new node is owned by its parent's entry. Entry order is
  // kept, so the indexes in st stay valid. The returned pointer is not owning.
  if (!st[0].node) {
    b.rootNode = NodeFromPage(*st[0].page, b.root == 0);
    st[0].node = b.rootNode.get();
    st[0].page.reset();
  }
  for (size_t i = 1; i < st.size(); ++i) {
    if (st[i].node) continue;
    Inode& in = st[i - 1].node->inodes[size_t(st[i - 1].index)];
    // Another path may have loaded this child already. Replacing it would discard its changes and
    // leave pointers to it dangling.
    if (!in.child) in.child = NodeFromPage(*st[i].page, false);
    st[i].node = in.child.get();
    st[i].page.reset();
  }
  return st.back().node;
}

}  // namespace

Status PutRaw(BucketState& b, std::string_view key, std::string_view value, uint32_t flags) {
  Stack st;
  if (auto s = SeekLeaf(b, key, st); !s) return s;
  // The conflict is checked before Materialize, so a refused put changes no node. A plain value
  // cannot replace a bucket nor a bucket a plain value, but the same kind is overwritten.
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
    // The index is the first entry not below key, so inserting there keeps the leaf sorted. The
    // leaf may outgrow a page; nothing is split here.
    leaf->inodes.insert(leaf->inodes.begin() + idx, std::move(in));
  }
  return {};
}

namespace {

// st must come from a fresh seek that found its key exactly. The leaf may end up empty and is only
// marked, not merged, so the stepping functions have to pass over it.
Status DeleteAt(BucketState& b, Stack& st) {
  Node* leaf = Materialize(b, st);
  leaf->inodes.erase(leaf->inodes.begin() + st.back().index);
  leaf->unbalanced = true;
  return {};
}

Result<std::shared_ptr<BucketState>> OpenChild(BucketState& b, std::string_view name) {
  // One state per name, so all handles to a bucket see the same nodes and sequence.
  if (auto it = b.children.find(name); it != b.children.end()) return it->second;
  Stack st;
  if (auto s = SeekLeaf(b, name, st); !s) return Fail(s.error());
  if (!ExactAt(st, name)) return Fail(ErrBucketNotFound);
  const Frame& t = st.back();
  // A plain key of this name counts as no bucket here, while creating or deleting a bucket reports
  // it as incompatible.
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
  // The state is built from the same bytes that were stored, so the new bucket starts inline and
  // empty.
  auto c = BucketFromValue(*b.tx, v);
  if (!c) return Fail(c.error());
  b.children[std::string(name)] = *c;
  return *c;
}

// Handles to nested buckets can outlive this call, so every opened descendant is marked too and
// Usable then refuses them.
void MarkDeleted(BucketState& b) {
  b.deleted = true;
  for (auto& [_, c] : b.children) MarkDeleted(*c);
}

// Frees every page of a bucket's tree as it is in the file, nested buckets included.
Status FreeTree(TxState& tx, uint64_t root, const PagePtr& inlinePage,
                std::unordered_set<uint64_t>& seen) {
  // Two work lists replace recursion: pages still to read and inline pages still to scan. Inline
  // pages have no page of their own to free, but their entries may name nested buckets that do.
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
    // A page reached twice, through damage or a loop, is freed and followed only once.
    if (!seen.insert(id).second) continue;
    auto pg = tx.core->ReadPage(id, tx.orig.hwm);
    if (!pg) return Fail(pg.error());
    // Overflow pages go with their head: overflow 1 frees two pages starting at id.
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
  // Done before the child leaves the map, so handles still held elsewhere fail from now on instead
  // of changing a tree whose pages are freed.
  MarkDeleted(**c);
  b.children.erase(b.children.find(name));
  // OpenChild may have read other pages; seek again for a fresh path.
  if (auto s = SeekLeaf(b, name, st); !s) return s;
  return DeleteAt(b, st);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Cursor

Cursor::Cursor(std::shared_ptr<TxState> tx, std::shared_ptr<BucketState> b)
    : tx_(std::move(tx)), b_(std::move(b)), stack_(std::make_unique<std::vector<Frame>>()) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
// Defined here, as are the moves, because destroying the stack needs the full definition of Frame.
Cursor::~Cursor() = default;

Result<bool> Cursor::Settle(Result<bool> moved) {
  // Everything is cleared first, so a failed or finished move leaves the cursor invalid with no
  // stale key.
  valid_ = false;
  bucket_ = false;
  key_.clear();
  value_.clear();
  if (!moved) return moved;
  if (!*moved) return false;
  const Frame& t = stack_->back();
  size_t i = size_t(t.index);
  // Copies, so key and value stay readable when the transaction later changes the leaf. A bucket
  // entry shows an empty value.
  key_.assign(t.Key(i));
  bucket_ = t.Flags(i) & kBucketFlag;
  if (!bucket_) value_.assign(t.Value(i));
  valid_ = true;
  return true;
}

Result<bool> Cursor::First() {
  // A cursor taken from a closed transaction has no bucket, and this test must come before Usable
  // dereferences it.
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

// A step of a reader must reach a key beyond the one it left: a damaged tree whose branches
// share or repeat children would otherwise show the same keys again, maybe without end. A
// writer's changes may move its cursors, so only readers are held to it.
Result<bool> Cursor::Ordered(Result<bool> moved, bool forward) {
  if (!moved || !*moved || tx_->writable) return moved;
  const Frame& t = stack_->back();
  std::string_view k = t.Key(size_t(t.index));
  // key_ still holds the key being left, because Settle clears it only after this check. From "m",
  // a forward step accepts "n" but neither "m" nor "c"; backward it is the reverse.
  if (forward ? !(std::string_view(key_) < k) : !(k < std::string_view(key_))) {
    return Fail(ErrCorrupt);
  }
  return moved;
}

Result<bool> Cursor::Next() {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  // Once past either end the cursor does not come back by stepping: it needs First, Last or Seek.
  if (!valid_) return false;
  return Settle(Ordered(StepNext(*b_, *stack_), true));
}

Result<bool> Cursor::Prev() {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  if (!valid_) return false;
  return Settle(Ordered(StepPrev(*b_, *stack_), false));
}

Result<bool> Cursor::Seek(std::string_view key) {
  if (!b_) return Fail(ErrTxClosed);
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  if (auto s = SeekLeaf(*b_, key, *stack_); !s) return Settle(Fail(s.error()));
  // One step back lets StepNext land on the entry found, or move to the next leaf when the index
  // was past the end: 0 becomes -1 and returns to 0, while 3 of 3 becomes 2 and moves on.
  --stack_->back().index;
  return Settle(StepNext(*b_, *stack_));
}

// ---------------------------------------------------------------------------------------
// Bucket

Result<std::optional<std::string>> Bucket::Get(std::string_view key) const {
  if (auto s = Usable(*tx_, *b_, false); !s) return Fail(s.error());
  Stack st;
  if (auto s = SeekLeaf(*b_, key, st); !s) return Fail(s.error());
  // A missing key and a bucket's name both give an empty optional, not an error. A stored empty
  // value gives an optional holding an empty string.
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
  // Deleting an absent key succeeds and loads no node for change.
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
  // The callback gets views of the cursor's copies, valid until the next step. Its first error
  // ends the walk and is returned.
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
  // Only the state in memory changes, and seqDirty records that it differs from the stored header.
  b_->seq = seq;
  b_->seqDirty = true;
  return {};
}

Result<uint64_t> Bucket::NextSequence() {
  // The first number of a new bucket is 1. If SetSequence refuses, the sequence stays as it was.
  if (auto s = SetSequence(b_->seq + 1); !s) return Fail(s.error());
  return b_->seq;
}

bool Bucket::Writable() const { return tx_->writable; }

// ---------------------------------------------------------------------------------------
// Tx

Tx& Tx::operator=(Tx&& o) noexcept {
  // Self-assignment must not end the transaction. Otherwise the one held so far is ended before
  // its state is replaced.
  if (this != &o) {
    if (s_) s_->End();
    s_ = std::move(o.s_);
  }
  return *this;
}

Tx::~Tx() {
  // Rollback ends the transaction but keeps s_, so End is called again here and must tolerate it.
  if (s_) s_->End();
}

bool Tx::Writable() const { return s_ && s_->writable; }
uint64_t Tx::ID() const { return s_ ? s_->meta.txid : 0; }

Result<Bucket> Tx::GetBucket(std::string_view name) const {
  // A moved-from Tx has no state, so this is tested before the root bucket is reached.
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
  // The constructor cannot report an error, so a cursor without a bucket is returned and its first
  // move fails with ErrTxClosed.
  if (!s_ || s_->done) return Cursor(nullptr, nullptr);
  return Cursor(s_, s_->root);
}

Status Tx::Rollback() {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  s_->End();
  return {};
}

}  // namespace tavmira::platform::bolt
