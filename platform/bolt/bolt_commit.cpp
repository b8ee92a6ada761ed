// Committing a write transaction: rebalancing, splitting and writing its nodes, the freelist
// and the meta page; and the walk over a snapshot's pages that Check and Open run.
#include <limits>

#include "platform/bolt/bolt_internal.h"

namespace tavmira::platform::bolt {

namespace {

// --- commit: rebalancing, splitting, writing --------------------------------------------

bool IsDirty(const BucketState& b) {
  // A deleted bucket counts as clean whatever changed inside it, so SpillChildren does not write
  // it and put its entry back into the parent.
  if (b.deleted) return false;
  if (b.rootNode || b.seqDirty) return true;
  // A change deep down makes every enclosing bucket dirty, because a nested bucket's root page
  // number is stored in its parent's leaf and changes when the tree is rewritten.
  for (auto& [_, c] : b.children) {
    if (IsDirty(*c)) return true;
  }
  return false;
}

// Makes sure in.child is set, keeping a node that is already in memory since it may hold changes.
// The page number is checked against the snapshot's high-water mark, so call this before the
// branch is spilled and gets newly allocated page numbers.
Status LoadChild(TxState& tx, Inode& in) {
  if (in.child) return {};
  auto pg = tx.core->ReadPage(in.pgid, tx.orig.hwm);
  if (!pg) return Fail(pg.error());
  in.child = NodeFromPage(**pg, false);
  return {};
}

// With 4096-byte pages a node below 1024 bytes is underfull. So is a branch with a single child or
// a leaf without entries, whatever its size.
bool Underfull(const Node& n, uint32_t P) {
  return n.Size() < P / 4 || n.inodes.size() < (n.leaf ? 1u : 2u);
}

// Merges underfull children of p that lost entries into a sibling, bottom-up.
Status RebalanceNode(TxState& tx, Node* p, size_t depth) {
  if (p->leaf) return {};
  if (depth >= kMaxDepth) return Fail(ErrCorrupt);
  // Children that were not loaded have no changes and are left on disk. A sibling is read in
  // further down only when a merge needs it.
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
    // An empty child just disappears from its parent. The index stays, as the next child has moved
    // into this slot, and p is marked so that the level above looks at it in turn.
    if (c->inodes.empty()) {
      tx.FreeNode(*c);
      p->inodes.erase(p->inodes.begin() + i);
      p->unbalanced = true;
      continue;
    }
    // An only child has no sibling to merge with and stays. A branch left like this is underfull
    // itself, or, when it is the root, is replaced by its child in Rebalance.
    if (p->inodes.size() < 2) {
      ++i;
      continue;
    }
    // The right sibling is preferred; the last child takes its left one. Of three children, i = 2
    // gives j = 1, so l = 1 and r = 2.
    size_t j = i + 1 < p->inodes.size() ? i + 1 : i - 1;
    if (auto s = LoadChild(tx, p->inodes[j]); !s) return s;
    size_t l = std::min(i, j), r = std::max(i, j);
    Node* L = p->inodes[l].child.get();
    Node* R = p->inodes[r].child.get();
    if (L->leaf != R->leaf) return Fail(ErrCorrupt);
    // Entries move from right to left, so appending keeps the keys in order and the parent's key
    // for L still bounds the merged node from below.
    for (auto& x : R->inodes) L->inodes.push_back(std::move(x));
    // R must be passed on before the erase below, which destroys the node together with its inode.
    tx.FreeNode(*R);
    p->inodes.erase(p->inodes.begin() + r);
    L->unbalanced = true;
    p->unbalanced = true;
    // Looks at the merged node again, since it may still be underfull and need the next sibling.
    i = l;
  }
  return {};
}

Status Rebalance(BucketState& b) {
  TxState& tx = *b.tx;
  if (auto s = RebalanceNode(tx, b.rootNode.get(), 0); !s) return s;
  // A root branch with one child gives way to that child. A chain longer than any tree
  // can be only comes from a damaged file, perhaps a branch that is its own child.
  for (size_t depth = 0; !b.rootNode->leaf && b.rootNode->inodes.size() == 1; ++depth) {
    if (depth >= kMaxDepth) return Fail(ErrCorrupt);
    Inode& in = b.rootNode->inodes[0];
    if (auto s = LoadChild(tx, in); !s) return s;
    // The child is moved out first because in lies inside the root node that is about to be
    // destroyed.
    std::unique_ptr<Node> child = std::move(in.child);
    tx.FreeNode(*b.rootNode);
    b.rootNode = std::move(child);
  }
  // All children were emptied and removed. A fresh node takes the root's place so that the bucket
  // still has a root to write.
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
  // Keys and values are packed after the whole element array, each key followed directly by its
  // value.
  size_t data = kPageHeader + (e - s) * kElem;
  for (size_t i = s; i < e; ++i) {
    const Inode& in = n.inodes[i];
    size_t eo = kPageHeader + (i - s) * kElem;
    char* el = dst + eo;
    if (n.leaf) {
      EncodeFixed32(el, in.flags);
      // Offsets count from the element itself, not from the page start. With a 16-byte header and
      // 16-byte elements, the first of two elements sits at 16 and its data at 48, so 32 is
      // stored.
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

// One written run of pages: its first key and first page number, which together form an entry in
// the branch above.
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
  // A node with too few entries for two valid groups stays whole even when it exceeds a page, and
  // then runs over overflow pages.
  if (total <= P || count < 2 * minPer) {
    groups.emplace_back(0, count);
    return groups;
  }
  // For 10000 bytes and 4096-byte pages this gives 3 pages and a target of 3333 bytes, which
  // avoids two full pages followed by a nearly empty one.
  size_t pages = (total + P - 1) / P;
  size_t target = total / pages;
  size_t start = 0, cur = kPageHeader;
  for (size_t i = 0; i < count; ++i) {
    size_t e = n.ElemSize(i);
    // Cuts before element i when it would not fit, when the group has reached the target, or when
    // the 16-bit element count in the page header is at its limit.
    if (i - start >= minPer && (cur + e > P || cur >= target || i - start == 0xFFFF)) {
      groups.emplace_back(start, i);
      start = i;
      cur = kPageHeader;
    }
    cur += e;
  }
  // This arises for branches whose last group has one child. Groups [0,3) and [3,4) become [0,2)
  // and [2,4), while a previous group of just two absorbs the tail. There is a previous group
  // here, because without a cut the tail would hold all the elements.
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

// Writes the subtree bottom-up, as a branch can be written only once the new page numbers of its
// children are known. Returns one piece per page run; with more than one, the caller has to link
// them from a branch. The node's entries are partly moved out on the way, so it must not be
// spilled twice.
Result<std::vector<Piece>> SpillNode(TxState& tx, Node* n, size_t depth) {
  if (depth >= kMaxDepth) return Fail(ErrCorrupt);
  const uint32_t P = tx.P();
  if (!n->leaf) {
    std::vector<Inode> out;
    out.reserve(n->inodes.size());
    for (auto& in : n->inodes) {
      // A child without a node in memory is unchanged and keeps its page and key.
      if (!in.child) {
        out.push_back(std::move(in));
        continue;
      }
      auto pcs = SpillNode(tx, in.child.get(), depth + 1);
      if (!pcs) return Fail(pcs.error());
      // A child that was split contributes several entries here, which may in turn split this
      // branch.
      for (auto& pc : *pcs) {
        Inode x;
        x.key = std::move(pc.key);
        x.pgid = pc.pgid;
        out.push_back(std::move(x));
      }
    }
    n->inodes = std::move(out);
  }
  // The contents go to newly allocated pages instead of over the old one, so the last commit stays
  // whole on disk until the meta page changes.
  tx.FreeNode(*n);
  n->origPgid = 0;
  std::vector<Piece> pieces;
  for (auto [s, e] : SplitGroups(*n, P)) {
    size_t size = kPageHeader;
    for (size_t i = s; i < e; ++i) size += n->ElemSize(i);
    uint64_t npages = (size + P - 1) / P;
    // The page header stores the extra pages, npages - 1, in 32 bits.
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
      // With a single element the key starts right behind it, so the offset is one element size.
      // The layout must match what Serialize produces.
      EncodeFixed32(el + 4, kElem);
      EncodeFixed32(el + 8, uint32_t(big->key.size()));
      EncodeFixed32(el + 12, uint32_t(big->value.size()));
      std::memcpy(buf.data() + kPageHeader + kElem, big->key.data(), big->key.size());
      if (auto w = tx.core->WriteAt(buf.data(), buf.size(), off); !w) return Fail(w.error());
      if (auto w = tx.core->WriteAt(big->value.data(), big->value.size(), off + head); !w) {
        return Fail(w.error());
      }
      // Fills up the last page of the run: 10000 bytes in 4096-byte pages take 3 pages and 2288
      // bytes of zeros.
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
  // Each round writes one more branch level above the pieces. Groups hold at least two children,
  // so the number of pieces at least halves each time and the loop ends with one root.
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

// Must run before b itself is rebalanced and written, because PutRaw changes b's own entries.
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
  // The entries were not loaded for change, for example when just the sequence was set. The old
  // root page, or the inline page's bytes when root is 0, is carried over as it is.
  if (!b.rootNode) {
    EncodeFixed64(v.data(), b.root);
    if (b.root == 0) v += b.inlinePage->buf;
    return v;
  }
  if (auto s = Rebalance(b); !s) return Fail(s.error());
  // Taken after Rebalance, which may replace the root node.
  const Node& r = *b.rootNode;
  bool inlineable = r.leaf && r.Size() <= b.tx->P() / 4 &&
                    std::none_of(r.inodes.begin(), r.inodes.end(),
                                 [](const Inode& in) { return in.flags & kBucketFlag; });
  // The first 8 bytes of v stay 0; a root page of 0 tells readers that the page follows inside the
  // value.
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

}  // namespace

// Marks the pages reachable from the snapshot m (trees, nested buckets, the freelist page)
// and, with freeIds, the listed free pages; fails on a page seen twice or out of range.
Status MarkPages(const Core& core, const Meta& m, std::vector<uint8_t>& seen, bool freeIds) {
  seen.assign(m.hwm, 0);
  // Pages 0 and 1 are the two meta pages, so m.hwm must be at least 2.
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
    // Marking the listed pages too means that a page both free and in use is reported as
    // referenced twice.
    if (freeIds) {
      for (uint64_t id : *ids) {
        if (auto s = mark(id, 1); !s) return s;
      }
    }
  }
  // Keys must lie in lo (inclusive) to hi (exclusive); an unset bound is open. For an inline
  // bucket, id is the page that contains it and serves error messages.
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
      // The page has to be read first to learn its overflow count. A page that refers back to an
      // ancestor fails here, so damaged files cannot keep the walk going forever.
      if (auto s = mark(it.id, uint64_t(pg->overflow) + 1); !s) return s;
    }
    // Root pages are exempt, since an empty bucket has a leaf root without entries. The minimums
    // are those SplitGroups keeps.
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
        // The first child inherits the parent's lower bound instead of its own separator. With
        // keys a, m and t, the second child covers m up to t and the last one t up to the parent's
        // upper bound.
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
          // An inline bucket has no page of its own to mark, and it must be a leaf because its
          // value has room for one page without children.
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

// ---------------------------------------------------------------------------------------
// Tx: commit and check

Status Tx::Commit() {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  if (!s_->writable) return Fail(ErrTxNotWritable);
  TxState& tx = *s_;
  Core& core = *tx.core;
  if (!IsDirty(*tx.root)) {
    tx.End();
    return {};
  }
  // Ends the transaction on an error. The shared meta and free page list in core are assigned
  // after the last sync, so a failure before that leaves them as they were.
  auto fail = [&](Error e) {
    tx.End();
    return Fail(std::move(e));
  };
  BucketState& root = *tx.root;
  if (auto s = SpillChildren(root); !s) return fail(s.error());
  // There is no root node when just the root's sequence changed; its old root page is then kept.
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
    // pending is shared with other transactions, so it is copied under the lock.
    std::lock_guard lk(core.mu);
    for (auto& [_, ids] : core.pending) pendingIds.insert(pendingIds.end(), ids.begin(), ids.end());
  }
  // An upper bound, as the list's own pages must be allocated before its contents are final and
  // Allocate may take some from freePages. The extra slot is for a long count: 600 ids need 16 + 8
  // * 601 = 4824 bytes, two pages of 4096.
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
    // The count field is 16 bits wide. 0xFFFF there means that the real count stands in the first
    // 8-byte slot and the ids follow it.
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

  // Trees and freelist must be on disk before a meta page refers to them; otherwise a crash could
  // leave a valid meta page pointing at unwritten pages.
  if (auto s = core.Sync(); !s) return fail(s.error());
  std::string metaPage = EncodeMeta(tx.meta, core.P);
  // Transaction 7 writes page 1 and transaction 8 page 0, so the previous commit's meta page
  // survives a write that is cut short.
  if (auto w = core.WriteAt(metaPage.data(), metaPage.size(), (tx.meta.txid % 2) * core.P); !w) {
    return fail(w.error());
  }
  if (auto s = core.Sync(); !s) return fail(s.error());

  {
    std::lock_guard lk(core.mu);
    core.meta = tx.meta;
    core.freelistPages = uint32_t(flPages);
    core.freePages = std::move(tx.freePages);
    // Pages given up by this commit wait under its id instead of joining freePages, because
    // readers of older snapshots may still need them.
    if (!tx.freed.empty()) core.pending[tx.meta.txid] = std::move(tx.freed);
  }
  tx.End();
  return {};
}

Status Tx::Check() const {
  if (!s_ || s_->done) return Fail(ErrTxClosed);
  std::vector<uint8_t> seen;
  // Checks the state the transaction started from, so a writer's own uncommitted changes are not
  // covered.
  if (auto s = MarkPages(*s_->core, s_->orig, seen, true); !s) return s;
  // A page left unmarked is neither in use nor listed as free and would be lost for good.
  for (uint64_t id = 2; id < seen.size(); ++id) {
    if (!seen[id]) return pub::FailText(fmt::format("page {}: unreachable unfreed", id));
  }
  return {};
}

}  // namespace tavmira::platform::bolt
