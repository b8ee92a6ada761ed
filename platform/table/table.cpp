// Sorted tables: block handles and the footer, the table writer with its filter and index
// blocks, and the reader with its filtered look-ups and iterators.
#include "platform/table/table.h"

#include <fmt/format.h>
#include <snappy.h>

#include <algorithm>

#include "platform/table/coding.h"
#include "platform/table/crc32c.h"

namespace tavmira::platform::table {

namespace {
// Blocks larger than this are refused before allocating (a damaged length).
constexpr uint64_t kMaxBlock = 256ull << 20;
constexpr uint64_t kMaxSnappyRatio = 22;  // above 64/3, snappy's largest expansion
}  // namespace

// The two varints are appended with no length or end mark. DecodeFrom must read them back in the
// same order, and several handles can stand one after the other, as in the footer.
void BlockHandle::EncodeTo(std::string* dst) const {
  PutVarint(dst, Offset);
  PutVarint(dst, Size);
}

bool BlockHandle::DecodeFrom(std::string_view* in) {
  std::string_view s = *in;
  // Decoding runs on a copy, so *in moves past the handle just when both varints are good. On
  // failure *in is unchanged, though Offset may already have been overwritten.
  if (GetVarint(&s, &Offset) != VarintStatus::Ok || GetVarint(&s, &Size) != VarintStatus::Ok)
    return false;
  *in = s;
  return true;
}

// The index block has a restart interval of 1, so each of its entries is a restart. The reader
// tests for this at open (indexFlat_) and then takes an entry's position as its block's position.
TableWriter::TableWriter(Writer* w, WriterOptions o)
    : w_(w), o_(o), data_(o.RestartInterval), index_(1) {
  if (o_.BlockSize <= 0) o_.BlockSize = 4096;
  if (o_.Filter) {
    filter_ = std::make_unique<FilterBlockWriter>(o_.Filter);
    // The filter block needs its first data block's offset before any key is added; FlushBlock
    // announces the later ones.
    filter_->StartBlock(0);
  }
}

// Writes one block and its five-byte trailer (type, then masked checksum) and reports where it
// went. raw is taken by value because the trailer is appended to it when the block stays
// uncompressed.
Status TableWriter::WriteBlock(std::string raw, bool compress, BlockHandle* h) {
  std::string out;
  char type = static_cast<char>(BlockCompression::None);
  std::string* body = &raw;
  if (compress && o_.Compression == BlockCompression::Snappy) {
    // For a raw block of 4096 bytes the limit below is 4096 - 512 = 3584: 3583 compressed bytes
    // are kept, while 3584 are dropped and the raw form is written.
    snappy::Compress(raw.data(), raw.size(), &out);
    // Keep the compressed form only when it saves at least an eighth.
    if (out.size() < raw.size() - raw.size() / 8) {
      body = &out;
      type = static_cast<char>(BlockCompression::Snappy);
    }
  }
  // The handle is filled before the trailer is appended, so Size counts the stored body without
  // its trailer. Readers add kBlockTrailerLen themselves.
  h->Offset = static_cast<uint64_t>(offset_);
  h->Size = body->size();
  // The checksum covers the body as stored, after any compression, and the type byte. A reader can
  // therefore check a block before it decompresses it.
  uint32_t c = crc32c::Extend(0, body->data(), body->size());
  c = crc32c::Extend(c, &type, 1);
  body->push_back(type);
  PutFixed32(body, crc32c::Mask(c));
  if (auto st = w_->Write(*body); !st) return st;
  // The offset moves on after a successful write, and by body and trailer together, so the next
  // handle starts right behind this trailer.
  offset_ += static_cast<int64_t>(body->size());
  return {};
}

Status TableWriter::FlushBlock() {
  // Without entries there is nothing to write, so neither an empty data block nor an index entry
  // comes from calling this on an empty writer, as Close may do.
  if (data_.Empty()) return {};
  if (auto st = WriteBlock(data_.Finish(), true, &pendingHandle_); !st) return st;
  // The block's index entry waits until the next key is known, because the separator is chosen
  // between the two. Append adds it, or Close does for the last block.
  pendingIndex_ = true;
  blocks_++;
  // offset_ already points behind the block just written, which is where the next data block will
  // start.
  if (filter_) filter_->StartBlock(static_cast<uint64_t>(offset_));
  return {};
}

Status TableWriter::Append(std::string_view key, std::string_view value) {
  if (err_) return pub::Fail(err_);
  if (closed_) return pub::FailText("leveldb/table: writer closed");
  // lastKey_ means nothing before the first entry, hence the test of entries_. A key out of order
  // is refused without setting err_, so the writer can still take later keys in order.
  if (entries_ > 0 && o_.Cmp->Compare(key, lastKey_) < 0) {
    return pub::FailText("leveldb/table: Writer: keys are not in increasing order");
  }
  // The first key after a flush completes the index entry of the block before. This must happen
  // before lastKey_ is overwritten. If that block ended at "apple" and the new key is "cat", a
  // short separator such as "b" can stand in the index.
  if (pendingIndex_) {
    std::string sep;
    // When the comparer offers no shorter key, the last key itself serves: it is still at or after
    // everything in its block and not after the new key.
    if (!o_.Cmp->Separator(&sep, lastKey_, key)) sep = lastKey_;
    std::string h;
    pendingHandle_.EncodeTo(&h);
    index_.Append(sep, h);
    pendingIndex_ = false;
  }
  // The key goes to the filter before a flush can happen, since FlushBlock moves the filter on to
  // the next block's offset.
  if (filter_) filter_->Add(key);
  lastKey_.assign(key);
  entries_++;
  data_.Append(key, value);
  // The size is tested after the entry is added, so a block can pass BlockSize by its last entry,
  // and an entry is not split between blocks.
  if (data_.EstimatedSize() >= static_cast<size_t>(o_.BlockSize)) {
    if (auto st = FlushBlock(); !st) {
      // A failed write may leave part of a block behind, so the error is kept and each later
      // Append or Close returns it.
      err_ = st.error();
      return st;
    }
  }
  return {};
}

// Finishes the table. The order matters: a handle is known once its block is written, so the
// metaindex follows the filter, the index follows the data blocks, and the footer comes last.
// Calling it again returns the first error, or success without writing anything.
Status TableWriter::Close() {
  if (err_) return pub::Fail(err_);
  if (closed_) return {};
  // Set before the writes, so that Append refuses keys even if one of them fails.
  closed_ = true;
  auto fail = [&](Status st) {
    err_ = st.error();
    return st;
  };
  if (auto st = FlushBlock(); !st) return fail(st);
  // The metaindex is written even without a filter, then holding no entries, because the footer
  // needs a handle for it.
  BlockWriter meta(1);
  if (filter_) {
    BlockHandle fh;
    if (auto st = WriteBlock(filter_->Finish(), false, &fh); !st) return fail(st);
    std::string h;
    fh.EncodeTo(&h);
    meta.Append("filter." + std::string(o_.Filter->Name()), h);
  }
  BlockHandle mh, ih;
  if (auto st = WriteBlock(meta.Finish(), true, &mh); !st) return fail(st);
  // No key follows the last block, so its index key comes from Successor instead of Separator,
  // with the last key as fallback. In a table without entries nothing is pending and the index
  // stays empty.
  if (pendingIndex_) {
    std::string succ;
    if (!o_.Cmp->Successor(&succ, lastKey_)) succ = lastKey_;
    std::string h;
    pendingHandle_.EncodeTo(&h);
    index_.Append(succ, h);
    pendingIndex_ = false;
  }
  if (auto st = WriteBlock(index_.Finish(), true, &ih); !st) return fail(st);
  std::string footer;
  mh.EncodeTo(&footer);
  ih.EncodeTo(&footer);
  // Two handles take at most 4 varints of 10 bytes, 40 in all, which is kFooterLen - 8. Padding to
  // that length and adding the 8-byte magic gives the footer a fixed size, so a reader finds it
  // from the end of the file.
  footer.resize(kFooterLen - 8, '\0');
  PutFixed64(&footer, kTableMagic);
  if (auto st = w_->Write(footer); !st) return fail(st);
  offset_ += static_cast<int64_t>(footer.size());
  return {};
}

Error TableReader::Corrupt(std::string_view what) const {
  return NewErrCorrupted(fd_, Error::New(fmt::format("leveldb/table: {}", what)));
}

TableReader::~TableReader() = default;

// Reads a block through ReadAt and returns its contents without the trailer, decompressed if
// needed. Used for files without a mapping, and for the filter block in either case.
Result<std::string> TableReader::ReadRaw(const BlockHandle& h, bool verify) {
  // The order of the tests keeps the arithmetic from wrapping: Size is bounded before the trailer
  // length is added, and Offset before it is subtracted. With size_ 1000 and Offset 900, 100 bytes
  // remain, so Size may be at most 95.
  if (h.Size > kMaxBlock || h.Offset > static_cast<uint64_t>(size_) ||
      h.Size + kBlockTrailerLen > static_cast<uint64_t>(size_) - h.Offset) {
    return pub::Fail(
        Corrupt(fmt::format("block handle out of range (off={} len={})", h.Offset, h.Size)));
  }
  size_t n = static_cast<size_t>(h.Size) + kBlockTrailerLen;
  std::string buf = pool_ ? pool_->Get(n) : std::string(n, '\0');
  auto r = f_->ReadAt(buf.data(), n, h.Offset);
  if (!r) return pub::Fail(r.error());
  // Counted before the length test, so a short read adds the bytes it did deliver.
  bytesRead_ += *r;
  if (*r != n) return pub::Fail(Corrupt("truncated block read"));
  const char* trailer = buf.data() + h.Size;
  if (verify || o_.VerifyChecksums) {
    uint32_t want = crc32c::Unmask(DecodeFixed32(trailer + 1));
    // One byte more than the body is summed, because the writer included the type byte.
    uint32_t got = crc32c::Extend(0, buf.data(), h.Size + 1);
    if (want != got) {
      return pub::Fail(
          Corrupt(fmt::format("block checksum mismatch (off={} len={})", h.Offset, h.Size)));
    }
  }
  switch (static_cast<BlockCompression>(static_cast<uint8_t>(trailer[0]))) {
    case BlockCompression::None:
      // Cuts off the trailer, which was read into the same buffer.
      buf.resize(h.Size);
      return buf;
    case BlockCompression::Snappy: {
      // The claimed length is checked before the buffer is allocated: snappy gives at most
      // 64 bytes per 3-byte copy, so a damaged header cannot cost more than the block's own
      // bounds allow.
      size_t ulen = 0;
      // Size is at most kMaxBlock here, so the product cannot overflow. A stored block of 100
      // bytes may claim up to 2200.
      if (!snappy::GetUncompressedLength(buf.data(), h.Size, &ulen) || ulen > kMaxBlock ||
          ulen > h.Size * kMaxSnappyRatio)
        return pub::Fail(Corrupt("bad snappy block"));
      std::string out = pool_ ? pool_->Get(ulen) : std::string(ulen, '\0');
      if (!snappy::RawUncompress(buf.data(), h.Size, out.data()))
        return pub::Fail(Corrupt("bad snappy block"));
      // The compressed bytes are the input of the decompression, so their buffer goes back to the
      // pool after it has finished.
      if (pool_) pool_->Put(std::move(buf));
      return out;
    }
    default:
      return pub::Fail(
          Corrupt(fmt::format("unknown block compression {:#x}", uint8_t(trailer[0]))));
  }
}

// Walks the index once, when a mapped table is opened, and records the position of each data block
// along with a cleared bit for its checksum. With the lists left empty, BlockAt finds nothing and
// verified_ is not touched.
void TableReader::IndexBlocks() {
  auto it = Block::NewIterator(index_, o_.Cmp);
  for (bool ok = it->First(); ok; ok = it->Next()) {
    std::string_view hv = it->Value();
    BlockHandle h;
    // A damaged or unordered index leaves every block to be verified at each read.
    if (!h.DecodeFrom(&hv) || (!blockOffsets_.empty() && h.Offset <= blockOffsets_.back())) {
      blockOffsets_.clear();
      blockSizes_.clear();
      return;
    }
    blockOffsets_.push_back(h.Offset);
    blockSizes_.push_back(h.Size);
  }
  // The walk also ends on an error. A partial list is dropped, as its length would no longer tell
  // the number of blocks.
  if (it->Err()) {
    blockOffsets_.clear();
    blockSizes_.clear();
    return;
  }
  // One word holds 64 blocks, rounded up: 130 blocks need (130 + 63) / 64 = 3 words. The closing
  // parentheses set them to zero.
  verified_.reset(new std::atomic<uint64_t>[(blockOffsets_.size() + 63) / 64]());
}

// The hint is a shortcut and may be wrong: it counts when the offset there matches, and otherwise
// the list is searched. npos fails the bounds test and so means no hint.
size_t TableReader::BlockAt(uint64_t off, size_t hint) const {
  if (hint < blockOffsets_.size() && blockOffsets_[hint] == off) return hint;
  auto at = std::lower_bound(blockOffsets_.begin(), blockOffsets_.end(), off);
  if (at == blockOffsets_.end() || *at != off) return std::string::npos;
  return static_cast<size_t>(at - blockOffsets_.begin());
}

bool TableReader::Verified(uint64_t off, size_t hint) const {
  size_t i = BlockAt(off, hint);
  if (i == std::string::npos) return false;
  // Block 70 is bit 6 of word 1. Relaxed order is enough because the bit guards no other data: a
  // thread that misses a fresh bit just checks the block once more.
  return (verified_[i / 64].load(std::memory_order_relaxed) >> (i % 64)) & 1;
}

void TableReader::MarkVerified(uint64_t off, size_t hint) {
  size_t i = BlockAt(off, hint);
  if (i == std::string::npos) return;
  // An atomic or keeps the bits that other threads set in the same word at the same time.
  verified_[i / 64].fetch_or(uint64_t(1) << (i % 64), std::memory_order_relaxed);
}

Result<std::shared_ptr<const Block>> TableReader::MappedBlock(const BlockHandle& h, bool verify,
                                                              size_t hint) {
  // The same limits as in ReadRaw, tested in the same order to keep the sums from wrapping.
  if (h.Size > kMaxBlock || h.Offset > static_cast<uint64_t>(size_) ||
      h.Size + kBlockTrailerLen > static_cast<uint64_t>(size_) - h.Offset) {
    return pub::Fail(
        Corrupt(fmt::format("block handle out of range (off={} len={})", h.Offset, h.Size)));
  }
  size_t n = static_cast<size_t>(h.Size) + kBlockTrailerLen;
  // size_ comes from the caller and the mapping from the file, so they may differ. This test keeps
  // the pointer inside the mapping.
  if (h.Offset > map_.size() || n > map_.size() - h.Offset)
    return pub::Fail(Corrupt("truncated block read"));
  const char* p = map_.data() + h.Offset;
  f_->NoteMappedRead(n);
  bytesRead_ += n;
  const char* trailer = p + h.Size;
  // A set bit skips the checksum even when verification is asked for. The index and metaindex
  // blocks are not in the list, so BlockAt finds no bit for them and they are checked on each such
  // read.
  if ((verify || o_.VerifyChecksums) && !Verified(h.Offset, hint)) {
    uint32_t want = crc32c::Unmask(DecodeFixed32(trailer + 1));
    uint32_t got = crc32c::Extend(0, p, h.Size + 1);
    if (want != got) {
      return pub::Fail(
          Corrupt(fmt::format("block checksum mismatch (off={} len={})", h.Offset, h.Size)));
    }
    MarkVerified(h.Offset, hint);
  }
  switch (static_cast<BlockCompression>(static_cast<uint8_t>(trailer[0]))) {
    case BlockCompression::None:
      // The block points into the mapping without a copy, so it is given f_ to keep the mapping
      // alive.
      return Block::ParseView(std::string_view(p, h.Size), f_, fd_);
    case BlockCompression::Snappy: {
      size_t ulen = 0;
      if (!snappy::GetUncompressedLength(p, h.Size, &ulen) || ulen > kMaxBlock ||
          ulen > h.Size * kMaxSnappyRatio)
        return pub::Fail(Corrupt("bad snappy block"));
      std::string out = pool_ ? pool_->Get(ulen) : std::string(ulen, '\0');
      if (!snappy::RawUncompress(p, h.Size, out.data()))
        return pub::Fail(Corrupt("bad snappy block"));
      // Decompressed data has its own buffer and does not depend on the mapping.
      return Block::Parse(std::move(out), fd_, pool_);
    }
    default:
      return pub::Fail(
          Corrupt(fmt::format("unknown block compression {:#x}", uint8_t(trailer[0]))));
  }
}

Result<std::shared_ptr<const Block>> TableReader::ReadBlock(const BlockHandle& h, bool verify,
                                                            size_t hint) {
  // The hint matters for mapped files alone; ReadRaw keeps no record of earlier checks and
  // verifies again whenever asked.
  if (!map_.empty()) return MappedBlock(h, verify, hint);
  auto raw = ReadRaw(h, verify);
  if (!raw) return pub::Fail(raw.error());
  return Block::Parse(std::move(*raw), fd_, pool_);
}

// Gets a data block from the cache if there is one, else from the file. All file reads go through
// load, which is why dataBlockReads_ leaves out cache hits.
Result<std::shared_ptr<const Block>> TableReader::DataBlock(const BlockHandle& h,
                                                            const TableReadOptions& ro,
                                                            size_t hint) {
  auto load = [&]() -> Result<std::shared_ptr<const Block>> {
    dataBlockReads_++;
    return ReadBlock(h, ro.VerifyChecksums, hint);
  };
  if (!bcache_) return load();
  auto asBlock = [](const std::shared_ptr<void>& sp) {
    // The typed pointer shares ownership with the cache's untyped one, so the block stays alive
    // while the caller holds it.
    return std::shared_ptr<const Block>(sp, static_cast<const Block*>(sp.get()));
  };
  // Without a loader this is a plain look-up: a hit is used, and a block read after a miss is not
  // put into the cache.
  if (ro.DontFillCache) {
    auto got = bcache_->Get(ns_, h.Offset, nullptr);
    if (got && *got) return asBlock(got->Value());
    return load();
  }
  // The loader holds one reference, so that making it allocates nothing.
  auto* loadp = &load;
  // Blocks are keyed by the table's namespace and their offset in the file, so tables sharing a
  // cache need different namespaces. The loader reports the block's size together with the block.
  auto got =
      bcache_->Get(ns_, h.Offset, [loadp]() -> Result<std::pair<int64_t, std::shared_ptr<void>>> {
        auto b = (*loadp)();
        if (!b) return pub::Fail(b.error());
        auto size = static_cast<int64_t>((*b)->Size());
        // The cache holds untyped, non-const pointers. The const dropped here is put back by
        // asBlock.
        return std::make_pair(
            size, std::const_pointer_cast<void>(std::static_pointer_cast<const void>(*b)));
      });
  if (!got) return pub::Fail(got.error());
  if (!*got) return load();  // cache closed
  return asBlock(got->Value());
}

Result<std::shared_ptr<TableReader>> TableReader::Open(std::unique_ptr<Reader> f, int64_t size,
                                                       FileDesc fd, std::shared_ptr<Cache> bcache,
                                                       uint64_t ns,
                                                       std::shared_ptr<BufferPool> pool,
                                                       ReaderOptions o) {
  std::shared_ptr<TableReader> t(new TableReader());
  t->f_ = std::move(f);
  t->size_ = size;
  t->fd_ = fd;
  t->bcache_ = std::move(bcache);
  t->ns_ = ns;
  t->pool_ = std::move(pool);
  t->o_ = std::move(o);
  // Taken before the first ReadBlock, which chooses its way of reading by whether map_ is empty.
  t->map_ = t->f_->Mapped();
  // Must come before the footer's offset is computed: a smaller size would wrap the unsigned
  // subtraction.
  if (size < static_cast<int64_t>(kFooterLen))
    return pub::Fail(t->Corrupt("file is too short to be an sstable"));
  char footer[kFooterLen];
  auto r = t->f_->ReadAt(footer, kFooterLen, static_cast<uint64_t>(size) - kFooterLen);
  if (!r) return pub::Fail(r.error());
  if (*r != kFooterLen) return pub::Fail(t->Corrupt("file is too short to be an sstable"));
  if (DecodeFixed64(footer + kFooterLen - 8) != kTableMagic)
    return pub::Fail(t->Corrupt("bad magic number"));
  std::string_view in(footer, kFooterLen - 8);
  BlockHandle ih;
  // Metaindex first, then index, as Close writes them. The padding after them is left unread.
  if (!t->metaHandle_.DecodeFrom(&in) || !ih.DecodeFrom(&in))
    return pub::Fail(t->Corrupt("bad footer"));
  auto idx = t->ReadBlock(ih, true);
  if (!idx) return pub::Fail(idx.error());
  t->index_ = *idx;
  if (!t->map_.empty()) t->IndexBlocks();
  // Prefixes that are all equal cannot narrow a search (a comparer without them).
  if (t->index_->RestartPrefixes(t->o_.Cmp, &t->indexPrefix_) &&
      std::equal(t->indexPrefix_.begin(), t->indexPrefix_.begin() + 2, t->indexPrefix_.end() - 2))
    t->indexPrefix_.clear();
  // As many blocks as restarts means that each entry is a restart. Without a mapping blockOffsets_
  // is empty, so this stays false.
  t->indexFlat_ = !t->blockOffsets_.empty() && t->blockOffsets_.size() == t->index_->NumRestarts();
  // The filter named by the metaindex, when one of ours; a damaged filter is left unused.
  if (t->o_.Filter || !t->o_.AltFilters.empty()) {
    auto meta = t->ReadBlock(t->metaHandle_, true);
    // An unreadable metaindex fails the open, unlike a filter block that cannot be read, which
    // leaves filter_ unset.
    if (!meta) return pub::Fail(meta.error());
    std::vector<const FilterPolicy*> ps;
    // The main filter is tried before the alternatives, and the first one whose name is in the
    // metaindex ends the search, even if its block proves unreadable.
    if (t->o_.Filter) ps.push_back(t->o_.Filter);
    for (auto* p : t->o_.AltFilters) ps.push_back(p);
    // Metaindex keys are plain names, so they are compared bytewise whatever the table's own
    // comparer is.
    auto it = Block::NewIterator(*meta, BytewiseComparer());
    for (auto* p : ps) {
      std::string name = "filter." + std::string(p->Name());
      // Seek stops at the first key at or after the name, so the key must still be compared for
      // equality.
      if (it->Seek(name) && it->Key() == name) {
        std::string_view hv = it->Value();
        BlockHandle fh;
        if (fh.DecodeFrom(&hv)) {
          auto fd2 = t->ReadRaw(fh, true);
          if (fd2) {
            // The bytes are moved into the member before the filter reader is built on them, so
            // they last as long as the table.
            t->filterData_ = std::move(*fd2);
            t->filterPolicy_ = p;
            t->filter_ = std::make_unique<FilterBlockReader>(p, t->filterData_);
          }
        }
        break;
      }
    }
  }
  return t;
}

Status TableReader::FindInto(std::string_view key, bool filtered, const TableReadOptions& ro,
                             std::string* foundKey, std::string* value) {
  // An unfiltered search may have to go on into later blocks, which Find does; the path below
  // looks in one block.
  if (!filtered) {
    auto r = Find(key, false, ro, value == nullptr);
    if (!r) return pub::Fail(r.error());
    *foundKey = std::move(r->first);
    if (value) *value = std::move(r->second);
    return {};
  }
  // Searched in place, without iterators: the index's keys share no prefix, so its scratch
  // is rarely touched; the data block's keys are built in foundKey.
  thread_local std::string indexScratch;
  std::string_view ik, iv;
  Error err;
  uint32_t entry = UINT32_MAX;
  Block::SeekHint hint{.Entry = &entry};
  if (!indexPrefix_.empty()) {
    // Restarts [lo, hi) have the key's prefix: those below are before it, those from hi on
    // after it, so the restart the search wants lies in [lo-1, hi-1].
    uint64_t kp[2];
    o_.Cmp->OrderPrefix(key, kp);
    const uint64_t* p = indexPrefix_.data();
    // Whether restart i's prefix sorts before the key's, the first word deciding before the
    // second. With orEqual an equal prefix counts as before, which turns the same halving search
    // from a lower into an upper bound.
    auto below = [&](size_t i, bool orEqual) {
      if (p[2 * i] != kp[0]) return p[2 * i] < kp[0];
      return orEqual ? p[2 * i + 1] <= kp[1] : p[2 * i + 1] < kp[1];
    };
    size_t n = indexPrefix_.size() / 2, lo = 0, hi = n;
    // Finds the first restart whose prefix is not below the key's; the next loop finds the first
    // one above it. For prefixes 10, 20, 20, 40 and a key prefix of 20, lo is 1 and end is 3, so
    // the hint becomes 0 to 2.
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (below(mid, false))
        lo = mid + 1;
      else
        hi = mid;
    }
    size_t end = n;
    for (size_t l = lo; l < end;) {
      size_t mid = (l + end) / 2;
      if (below(mid, true))
        l = mid + 1;
      else
        end = mid;
    }
    // One restart before the run is included, as the search may have to start there. At the front
    // of the index both bounds stop at 0.
    hint.Lo = static_cast<uint32_t>(lo > 0 ? lo - 1 : 0);
    hint.Hi = static_cast<uint32_t>(end > 0 ? end - 1 : 0);
    // No index key has the key's prefix: the first one after it is entry lo, whose handle
    // was read at open, and the index block need not be touched.
    if (lo == end && indexFlat_) {
      if (lo == n) return pub::Fail(ErrNotFound);
      BlockHandle h{blockOffsets_[lo], blockSizes_[lo]};
      return FindInBlock(key, h, lo, ro, foundKey, value);
    }
  }
  if (!index_->Seek(key, o_.Cmp, &indexScratch, &ik, &iv, &err, hint)) {
    if (err) return pub::Fail(err);
    return pub::Fail(ErrNotFound);
  }
  BlockHandle h;
  if (!h.DecodeFrom(&iv)) return pub::Fail(Corrupt("bad data block handle"));
  // The entry number is a block position just when the index is flat; otherwise BlockAt has to
  // search for it.
  return FindInBlock(key, h, indexFlat_ ? entry : std::string::npos, ro, foundKey, value);
}

Status TableReader::FindInBlock(std::string_view key, const BlockHandle& h, size_t hint,
                                const TableReadOptions& ro, std::string* foundKey,
                                std::string* value) {
  // Asked before the block is fetched, so a negative answer costs neither a cache look-up nor a
  // read.
  if (filter_ && !filter_->Contains(h.Offset, key)) return pub::Fail(ErrNotFound);
  // A mapped block's tail (its restarts and trailer) is read first: loaded while the block
  // cache is asked.
  if (h.Offset < map_.size() && h.Size + kBlockTrailerLen <= map_.size() - h.Offset) {
    const char* tail = map_.data() + h.Offset + h.Size;
    // The two addresses lie on either side of the trailer's start and may fall on different cache
    // lines. Prefetching is a hint to the processor and does not change the result.
    __builtin_prefetch(tail - 16);
    __builtin_prefetch(tail + kBlockTrailerLen - 1);
  }
  auto b = DataBlock(h, ro, hint);
  if (!b) return pub::Fail(b.error());
  std::string_view dk, dv;
  Error err;
  if (!(*b)->Seek(key, o_.Cmp, foundKey, &dk, &dv, &err)) {
    if (err) return pub::Fail(err);
    // The key lies past the last entry of that block.
    return pub::Fail(ErrNotFound);
  }
  // Seek may have built the key in foundKey already; a key that points elsewhere has to be copied.
  // Both copies are made while b still holds the block.
  if (dk.data() != foundKey->data()) foundKey->assign(dk);
  if (value) value->assign(dv);
  return {};
}

Result<std::pair<std::string, std::string>> TableReader::Find(std::string_view key, bool filtered,
                                                              const TableReadOptions& ro,
                                                              bool noValue) {
  auto idx = Block::NewIterator(index_, o_.Cmp);
  if (!idx->Seek(key)) {
    if (auto e = idx->Err()) return pub::Fail(e);
    return pub::Fail(ErrNotFound);
  }
  // The index names the first block that can hold the key. An unfiltered search goes on from there
  // until a block has an entry at or after it.
  for (bool first = true;; first = false) {
    std::string_view hv = idx->Value();
    BlockHandle h;
    if (!h.DecodeFrom(&hv)) return pub::Fail(Corrupt("bad data block handle"));
    // If the key is in the table at all, it can be found from the first block named, so the filter
    // is not asked about later ones.
    if (first && filtered && filter_ && !filter_->Contains(h.Offset, key)) {
      return pub::Fail(ErrNotFound);
    }
    auto b = DataBlock(h, ro);
    if (!b) return pub::Fail(b.error());
    auto it = Block::NewIterator(*b, o_.Cmp);
    if (it->Seek(key)) {
      std::pair<std::string, std::string> out;
      // Copied out, since the iterator and its block are released on return.
      out.first.assign(it->Key());
      if (!noValue) out.second.assign(it->Value());
      return out;
    }
    if (auto e = it->Err()) return pub::Fail(e);
    // The key lies past the last entry of that block.
    if (filtered) return pub::Fail(ErrNotFound);
    // A separator can lie beyond its block's last key. If a block ends at "apple" and has the
    // index key "b", a search for "az" is sent to it, yet the answer is the first entry of the
    // next block.
    if (!idx->Next()) {
      if (auto e = idx->Err()) return pub::Fail(e);
      return pub::Fail(ErrNotFound);
    }
  }
}

// Gives the start of the block the index names for key, without reading that block, so the result
// is as coarse as a block. A key past the last index entry gets the metaindex's offset, which lies
// behind the data blocks and any filter block.
Result<int64_t> TableReader::OffsetOf(std::string_view key) {
  auto idx = Block::NewIterator(index_, o_.Cmp);
  if (idx->Seek(key)) {
    std::string_view hv = idx->Value();
    BlockHandle h;
    if (!h.DecodeFrom(&hv)) return pub::Fail(Corrupt("bad data block handle"));
    return static_cast<int64_t>(h.Offset);
  }
  if (auto e = idx->Err()) return pub::Fail(e);
  return static_cast<int64_t>(metaHandle_.Offset);
}

// The outer half of a table iterator: it moves over the index entries, and Get opens the data
// block of the current one. It holds the table by shared pointer, so the reader outlives its
// iterators.
class TableIndexer : public IteratorIndexer {
 public:
  TableIndexer(std::shared_ptr<TableReader> t, const TableReadOptions& ro)
      : t_(std::move(t)), ro_(ro), it_(Block::NewIterator(t_->index_, t_->o_.Cmp)) {}
  bool First() override { return it_->First(); }
  bool Last() override { return it_->Last(); }
  bool Seek(std::string_view k) override { return it_->Seek(k); }
  bool Next() override { return it_->Next(); }
  bool Prev() override { return it_->Prev(); }
  bool Valid() const override { return it_->Valid(); }
  std::string_view Key() const override { return it_->Key(); }
  std::string_view Value() const override { return it_->Value(); }
  pub::Error Err() const override { return it_->Err(); }
  void Release() override {
    if (released_) return;
    it_->Release();
    Iterator::Release();
  }
  IteratorPtr Get() override {
    std::string_view hv = it_->Value();
    BlockHandle h;
    // Errors travel inside an empty iterator, so the caller gets an iterator to ask in each case.
    if (!h.DecodeFrom(&hv)) return NewEmptyIterator(t_->Corrupt("bad data block handle"));
    // Its position among the blocks, found from the last one's when it follows it.
    size_t at = t_->BlockAt(h.Offset, pos_ + 1);
    pos_ = at;
    auto b = t_->DataBlock(h, ro_, at);
    if (!b) return NewEmptyIterator(b.error());
    // An iterator mostly goes on to the next block, which lies right after this one: its
    // first bytes and its tail (read first) are fetched while this one is read.
    std::string_view m = t_->map_;
    uint64_t next = h.Offset + h.Size + kBlockTrailerLen;
    // Without a mapping m is empty, so neither this nor the tail's prefetch below takes place.
    if (next < m.size()) __builtin_prefetch(m.data() + next);
    if (at + 1 < t_->blockOffsets_.size()) {
      uint64_t tail = t_->blockOffsets_[at + 1] + t_->blockSizes_[at + 1];
      if (tail + kBlockTrailerLen <= m.size()) {
        __builtin_prefetch(m.data() + tail - 16);
        __builtin_prefetch(m.data() + tail + kBlockTrailerLen - 1);
      }
    }
    return Block::NewIterator(*b, t_->o_.Cmp);
  }

 private:
  std::shared_ptr<TableReader> t_;
  TableReadOptions ro_;
  IteratorPtr it_;
  size_t pos_ = std::string::npos;  // the position of the last block got (npos: unknown)
};

// Joins the index walk and the data blocks into one iterator, then limits it to r.
// shared_from_this needs the table to be owned by a shared pointer, which Open provides.
IteratorPtr TableReader::NewIterator(const Range* r, const TableReadOptions& ro) {
  auto it = NewIndexedIterator(std::make_unique<TableIndexer>(shared_from_this(), ro), ro.Strict);
  return NewRangeIterator(std::move(it), o_.Cmp, r);
}

}  // namespace tavmira::platform::table
