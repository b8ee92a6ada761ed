// Blocks of the LevelDB table format: prefix-compressed entries with restart points.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/table/bufpool.h"
#include "platform/table/comparer.h"
#include "platform/table/iterator.h"
#include "platform/table/storage.h"

namespace tavmira::platform::table {

class BlockWriter {
 public:
  explicit BlockWriter(int restartInterval)
      : interval_(restartInterval < 1 ? 1 : restartInterval) {}
  void Append(std::string_view key, std::string_view value);
  // The block's bytes; the writer is reset.
  std::string Finish();
  size_t EstimatedSize() const { return buf_.size() + restarts_.size() * 4 + 4; }
  bool Empty() const { return entries_ == 0; }
  int Entries() const { return entries_; }

 private:
  int interval_;
  std::string buf_;
  std::vector<uint32_t> restarts_{0};
  int counter_ = 0;
  int entries_ = 0;
  std::string last_;
};

class Block {
 public:
  // Checks the restart array; a malformed block is a corruption of fd.
  static Result<std::shared_ptr<const Block>> Parse(std::string data, FileDesc fd,
                                                    std::shared_ptr<BufferPool> pool);
  // The same over bytes it does not own: owner keeps them alive and unchanged (a table's
  // mapping) for as long as the block lives.
  static Result<std::shared_ptr<const Block>> ParseView(std::string_view data,
                                                        std::shared_ptr<const void> owner,
                                                        FileDesc fd);
  ~Block();
  // Public for make_shared only: Tag cannot be named outside the class.
  struct Tag {
   private:
    friend class Block;
    Tag() = default;
  };
  explicit Block(Tag) {}
  // The iterator holds self.
  static IteratorPtr NewIterator(std::shared_ptr<const Block> self, const Comparer* cmp);
  // The first entry at or after target, without an iterator: key is a view into the block or
  // into *scratch, value into the block. False past the last entry, or on a damaged entry
  // with *err set.
  bool Seek(std::string_view target, const Comparer* cmp, std::string* scratch,
            std::string_view* key, std::string_view* value, Error* err) const {
    return Seek(target, cmp, scratch, key, value, err, SeekHint{});
  }
  // Where a search may start: the answer's restart lies in [Lo, Hi] (the last restart whose
  // key is below the target, or 0). Entry, when given, receives the position of the entry
  // found, counted in entries from restart 0 when every entry is a restart.
  struct SeekHint {
    uint32_t Lo = 0, Hi = UINT32_MAX;
    uint32_t* Entry = nullptr;
  };
  bool Seek(std::string_view target, const Comparer* cmp, std::string* scratch,
            std::string_view* key, std::string_view* value, Error* err, SeekHint hint) const;
  // The comparer's order prefixes of the keys at the restarts, two words per restart, so that
  // a search can narrow the restarts it compares in full without touching the block. False
  // (out cleared) when a restart key does not parse or the prefixes are out of order.
  bool RestartPrefixes(const Comparer* cmp, std::vector<uint64_t>* out) const;
  size_t Size() const { return data_.size(); }
  std::string_view Data() const { return data_; }
  FileDesc Fd() const { return fd_; }
  uint32_t RestartsOffset() const { return restartsOff_; }
  uint32_t NumRestarts() const { return numRestarts_; }
  uint32_t RestartPoint(uint32_t i) const;

 private:
  static Result<std::shared_ptr<const Block>> Check(std::shared_ptr<Block> b);
  std::string own_;  // the bytes when the block owns them
  std::string_view data_;
  std::shared_ptr<const void> owner_;  // keeps data_ alive when it is not own_
  FileDesc fd_;
  std::shared_ptr<BufferPool> pool_;
  uint32_t restartsOff_ = 0;
  uint32_t numRestarts_ = 0;
};

}  // namespace tavmira::platform::table
