// Sorted tables in the LevelDB table format: data blocks, a filter block, a metaindex
// block, an index block and the footer with the table magic.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/table/block.h"
#include "platform/table/bufpool.h"
#include "platform/table/cache.h"
#include "platform/table/comparer.h"
#include "platform/table/filter.h"
#include "platform/table/iterator.h"
#include "platform/table/storage.h"

namespace tavmira::platform::table {

// Block compression as the block trailer stores it.
enum class BlockCompression : uint8_t { None = 0, Snappy = 1 };

inline constexpr uint64_t kTableMagic = 0xdb4775248b80fb57ull;
inline constexpr size_t kFooterLen = 48;
inline constexpr size_t kBlockTrailerLen = 5;

struct BlockHandle {
  uint64_t Offset = 0, Size = 0;
  void EncodeTo(std::string* dst) const;
  bool DecodeFrom(std::string_view* in);
};

struct WriterOptions {
  const Comparer* Cmp = BytewiseComparer();
  const FilterPolicy* Filter = nullptr;  // none: no filter block
  int BlockSize = 4096;
  int RestartInterval = 16;
  BlockCompression Compression = BlockCompression::None;
};

class TableWriter {
 public:
  // w is not owned.
  TableWriter(Writer* w, WriterOptions o);
  // Keys must not decrease under the comparer; equal keys are accepted.
  Status Append(std::string_view key, std::string_view value);
  // Writes the last data block, the filter, the metaindex, the index and the footer.
  Status Close();
  int64_t BytesLen() const { return offset_; }
  int EntriesLen() const { return entries_; }
  int BlocksLen() const { return blocks_; }

 private:
  Status FlushBlock();
  Status WriteBlock(std::string raw, bool compress, BlockHandle* h);

  Writer* w_;
  WriterOptions o_;
  BlockWriter data_, index_;
  std::unique_ptr<FilterBlockWriter> filter_;
  std::string lastKey_;
  bool pendingIndex_ = false;
  BlockHandle pendingHandle_;
  int64_t offset_ = 0;
  int entries_ = 0;
  int blocks_ = 0;
  bool closed_ = false;
  pub::Error err_;
};

struct ReaderOptions {
  const Comparer* Cmp = BytewiseComparer();
  const FilterPolicy* Filter = nullptr;
  std::vector<const FilterPolicy*> AltFilters;
  bool VerifyChecksums = false;  // every block read is verified
};

struct TableReadOptions {
  bool DontFillCache = false;
  bool VerifyChecksums = false;  // in addition to the reader's setting
  bool Strict = false;           // a corrupted block stops an iterator
};

class TableReader : public std::enable_shared_from_this<TableReader> {
 public:
  // bcache may be null; its namespace for this table is ns.
  static Result<std::shared_ptr<TableReader>> Open(std::unique_ptr<Reader> f, int64_t size,
                                                   FileDesc fd, std::shared_ptr<Cache> bcache,
                                                   uint64_t ns, std::shared_ptr<BufferPool> pool,
                                                   ReaderOptions o);
  ~TableReader();

  // The first entry at or after key. filtered: the table's filter is asked first about the
  // filter key and a negative answer is ErrNotFound without reading a data block; the
  // answer is then also limited to the block the index names.
  Result<std::pair<std::string, std::string>> Find(std::string_view key, bool filtered,
                                                   const TableReadOptions& ro, bool noValue);
  // Find into the caller's strings (their room is reused); value null: the key alone.
  Status FindInto(std::string_view key, bool filtered, const TableReadOptions& ro,
                  std::string* foundKey, std::string* value);
  // Approximate file offset of key's data.
  Result<int64_t> OffsetOf(std::string_view key);
  IteratorPtr NewIterator(const Range* r, const TableReadOptions& ro);

  // Reads of data blocks from the file (cache hits not counted) and bytes read.
  uint64_t DataBlockReads() const { return dataBlockReads_.load(); }
  uint64_t BytesRead() const { return bytesRead_.load(); }
  FileDesc Fd() const { return fd_; }

 private:
  TableReader() = default;
  Result<std::string> ReadRaw(const BlockHandle& h, bool verify);
  // A block read through the file's mapping: used in place when stored uncompressed.
  // hint: the block's position in the index when the caller knows it (else npos).
  Result<std::shared_ptr<const Block>> MappedBlock(const BlockHandle& h, bool verify, size_t hint);
  // The data block at off was verified once; tables never change once written, so it
  // need not be again. Blocks outside the index are never marked.
  bool Verified(uint64_t off, size_t hint) const;
  void MarkVerified(uint64_t off, size_t hint);
  // The position of the block at off in blockOffsets_, or npos.
  size_t BlockAt(uint64_t off, size_t hint) const;
  void IndexBlocks();
  Result<std::shared_ptr<const Block>> ReadBlock(const BlockHandle& h, bool verify,
                                                 size_t hint = std::string::npos);
  Result<std::shared_ptr<const Block>> DataBlock(const BlockHandle& h, const TableReadOptions& ro,
                                                 size_t hint = std::string::npos);
  Error Corrupt(std::string_view what) const;
  // FindInto's search of the data block h (hint: its position, or npos).
  Status FindInBlock(std::string_view key, const BlockHandle& h, size_t hint,
                     const TableReadOptions& ro, std::string* foundKey, std::string* value);

  friend class TableIndexer;
  // Shared with the blocks that view its mapping, so that the mapping outlives them.
  std::shared_ptr<Reader> f_;
  std::string_view map_;  // the file's mapping; empty when read through system calls
  // The data blocks' offsets (and sizes) in file order, and one bit per block: its checksum
  // matched.
  std::vector<uint64_t> blockOffsets_, blockSizes_;
  std::unique_ptr<std::atomic<uint64_t>[]> verified_;
  int64_t size_ = 0;
  FileDesc fd_;
  std::shared_ptr<Cache> bcache_;
  uint64_t ns_ = 0;
  std::shared_ptr<BufferPool> pool_;
  ReaderOptions o_;
  std::shared_ptr<const Block> index_;
  // The order prefixes of the index's restart keys (empty when they cannot narrow a search),
  // and whether every index entry is a restart (so an entry's position is its block's).
  std::vector<uint64_t> indexPrefix_;
  bool indexFlat_ = false;
  std::string filterData_;
  const FilterPolicy* filterPolicy_ = nullptr;
  std::unique_ptr<FilterBlockReader> filter_;
  BlockHandle metaHandle_;
  std::atomic<uint64_t> dataBlockReads_{0}, bytesRead_{0};
};

}  // namespace tavmira::platform::table
