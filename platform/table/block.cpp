// Blocks of the table format: the writer with its restart points, reading a block with its
// checksum, and the iterator over its prefix-compressed entries.
#include "platform/table/block.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/table/coding.h"

namespace tavmira::platform::table {

void BlockWriter::Append(std::string_view key, std::string_view value) {
  size_t shared = 0;
  if (counter_ < interval_) {
    size_t n = std::min(last_.size(), key.size());
    while (shared < n && last_[shared] == key[shared]) shared++;
  } else {
    restarts_.push_back(static_cast<uint32_t>(buf_.size()));
    counter_ = 0;
  }
  PutVarint(&buf_, shared);
  PutVarint(&buf_, key.size() - shared);
  PutVarint(&buf_, value.size());
  buf_.append(key.substr(shared));
  buf_.append(value);
  last_.assign(key);
  counter_++;
  entries_++;
}

std::string BlockWriter::Finish() {
  for (uint32_t r : restarts_) PutFixed32(&buf_, r);
  PutFixed32(&buf_, static_cast<uint32_t>(restarts_.size()));
  std::string out = std::move(buf_);
  buf_.clear();
  restarts_.assign(1, 0);
  counter_ = 0;
  entries_ = 0;
  last_.clear();
  return out;
}

namespace {
Error BlockCorrupt(FileDesc fd, std::string_view reason) {
  return NewErrCorrupted(fd, Error::New(fmt::format("leveldb/table: corrupted block: {}", reason)));
}
}  // namespace

Result<std::shared_ptr<const Block>> Block::Check(std::shared_ptr<Block> b) {
  std::string_view data = b->data_;
  if (data.size() < 4) return pub::Fail(BlockCorrupt(b->fd_, "block too short"));
  uint32_t n = DecodeFixed32(data.data() + data.size() - 4);
  if (n == 0 || n > (data.size() - 4) / 4)
    return pub::Fail(BlockCorrupt(b->fd_, "bad restart count"));
  b->numRestarts_ = n;
  b->restartsOff_ = static_cast<uint32_t>(data.size() - 4 - 4 * size_t(n));
  for (uint32_t i = 0; i < n; i++)
    if (b->RestartPoint(i) > b->restartsOff_)
      return pub::Fail(BlockCorrupt(b->fd_, "bad restart point"));
  return std::shared_ptr<const Block>(std::move(b));
}

Result<std::shared_ptr<const Block>> Block::Parse(std::string data, FileDesc fd,
                                                  std::shared_ptr<BufferPool> pool) {
  // One allocation for the block and its count: blocks come and go with every cache miss.
  auto b = std::make_shared<Block>(Tag{});
  b->own_ = std::move(data);
  b->data_ = b->own_;
  b->fd_ = fd;
  b->pool_ = std::move(pool);
  return Check(std::move(b));
}

Result<std::shared_ptr<const Block>> Block::ParseView(std::string_view data,
                                                      std::shared_ptr<const void> owner,
                                                      FileDesc fd) {
  // One allocation for the block and its count: blocks come and go with every cache miss.
  auto b = std::make_shared<Block>(Tag{});
  b->data_ = data;
  b->owner_ = std::move(owner);
  b->fd_ = fd;
  return Check(std::move(b));
}

Block::~Block() {
  if (pool_ && !owner_) pool_->Put(std::move(own_));
}

uint32_t Block::RestartPoint(uint32_t i) const {
  return DecodeFixed32(data_.data() + restartsOff_ + 4 * size_t(i));
}

namespace {

// Walks a block's entries from a restart point. A key that shares nothing with the one
// before it is a view into the block; one that does is built in buf.
struct Walker {
  const Block* b = nullptr;
  std::string* buf = nullptr;
  std::string_view key, value;
  uint32_t cur = 0, next = 0;

  void ToRestart(uint32_t i) {
    key = {};
    next = b->RestartPoint(i);
  }
  // 1: on the entry at next; 0: the end of the block; -1: a damaged entry.
  int ParseNext() {
    if (next >= b->RestartsOffset()) return 0;
    std::string_view in = b->Data().substr(next, b->RestartsOffset() - next);
    size_t before = in.size();
    uint32_t shared, nonShared, vlen;
    // Most entries give their three lengths in one byte each.
    if (in.size() >= 3 && ((uint8_t(in[0]) | uint8_t(in[1]) | uint8_t(in[2])) & 0x80) == 0) {
      shared = uint8_t(in[0]);
      nonShared = uint8_t(in[1]);
      vlen = uint8_t(in[2]);
      in.remove_prefix(3);
    } else if (!GetVarint32(&in, &shared) || !GetVarint32(&in, &nonShared) ||
               !GetVarint32(&in, &vlen)) {
      return -1;
    }
    if (shared > key.size() || uint64_t(nonShared) + vlen > in.size()) return -1;
    if (shared == 0) {
      key = in.substr(0, nonShared);
    } else {
      if (key.data() == buf->data()) {
        buf->resize(shared);
      } else {
        buf->assign(key.data(), shared);
      }
      buf->append(in.data(), nonShared);
      key = *buf;
    }
    value = in.substr(nonShared, vlen);
    cur = next;
    next += static_cast<uint32_t>(before - in.size()) + nonShared + vlen;
    return 1;
  }
  // The key at restart i; false for a damaged entry.
  bool KeyAtRestart(uint32_t i, std::string_view* k) const {
    std::string_view in =
        b->Data().substr(b->RestartPoint(i), b->RestartsOffset() - b->RestartPoint(i));
    uint32_t shared, nonShared, vlen;
    if (!GetVarint32(&in, &shared) || !GetVarint32(&in, &nonShared) || !GetVarint32(&in, &vlen) ||
        shared != 0 || nonShared > in.size())
      return false;
    *k = in.substr(0, nonShared);
    return true;
  }
  // The restart to scan from for target: the last one whose key is below it. False for a
  // damaged restart entry.
  bool FindRestart(std::string_view target, const Comparer* cmp, uint32_t* at, uint32_t lo = 0,
                   uint32_t hi = UINT32_MAX) const {
    uint32_t left = lo, right = std::min(hi, b->NumRestarts() - 1);
    if (left > right) left = right;
    // The search reads a few restart keys, each a cache miss in a block just read: loaded
    // together when they are few.
    if (right - left < 16)
      for (uint32_t i = left; i <= right; i++)
        __builtin_prefetch(b->Data().data() + b->RestartPoint(i));
    while (left < right) {
      uint32_t mid = (left + right + 1) / 2;
      std::string_view k;
      if (!KeyAtRestart(mid, &k)) return false;
      if (cmp->Compare(k, target) < 0) {
        left = mid;
      } else {
        right = mid - 1;
      }
    }
    *at = left;
    return true;
  }
};

Error EntryCorrupt(FileDesc fd, std::string_view why) {
  return NewErrCorrupted(fd, Error::New(fmt::format("leveldb/table: corrupted block: {}", why)));
}

class BlockIter : public Iterator {
 public:
  BlockIter(std::shared_ptr<const Block> b, const Comparer* cmp) : b_(std::move(b)), cmp_(cmp) {
    w_.b = b_.get();
    w_.buf = &buf_;
  }

  bool First() override {
    if (!Ok()) return false;
    w_.ToRestart(0);
    return Parse() || End(false);
  }
  bool Last() override {
    if (!Ok()) return false;
    w_.ToRestart(b_->NumRestarts() - 1);
    bool any = false;
    uint32_t last = 0;
    while (Parse()) {
      any = true;
      last = w_.cur;
    }
    if (err_) return End(true);
    if (!any) return End(true);
    // Step back to the last entry parsed.
    return SeekOffset(last);
  }
  bool Seek(std::string_view target) override {
    if (!Ok()) return false;
    uint32_t left = 0;
    if (!w_.FindRestart(target, cmp_, &left)) {
      Corrupt("bad entry at restart point");
      return End(false);
    }
    w_.ToRestart(left);
    while (Parse()) {
      if (cmp_->Compare(w_.key, target) >= 0) return true;
    }
    return End(false);
  }
  bool Next() override {
    if (!Ok() || dir_ == kEOI) return false;
    if (dir_ == kSOI) return First();
    return Parse() || End(false);
  }
  bool Prev() override {
    if (!Ok() || dir_ == kSOI) return false;
    if (dir_ == kEOI) return Last();
    uint32_t cur = w_.cur;
    if (cur == 0) return End(true);
    // The last restart before the current entry, then forward to the entry before it.
    uint32_t r = b_->NumRestarts() - 1;
    while (b_->RestartPoint(r) >= cur) {
      if (r == 0) return End(true);
      r--;
    }
    w_.ToRestart(r);
    bool any = false;
    while (w_.next < cur) {
      if (!Parse()) return End(true);
      any = true;
    }
    if (!any) return End(true);
    return true;
  }
  bool Valid() const override { return dir_ == kOn && !released_; }
  std::string_view Key() const override { return Valid() ? w_.key : std::string_view(); }
  std::string_view Value() const override { return Valid() ? w_.value : std::string_view(); }
  pub::Error Err() const override { return released_ ? ErrIterReleased : err_; }
  void Release() override {
    if (released_) return;
    b_.reset();
    w_.b = nullptr;
    dir_ = kEOI;
    Iterator::Release();
  }

 private:
  enum Dir { kSOI, kEOI, kOn };
  bool Ok() const { return !released_ && !err_; }
  bool End(bool atStart) {
    dir_ = atStart && !err_ ? kSOI : kEOI;
    w_.key = {};
    w_.value = {};
    return false;
  }
  bool SeekOffset(uint32_t off) {
    // Re-parse from the restart at or before off.
    uint32_t r = b_->NumRestarts() - 1;
    while (b_->RestartPoint(r) > off) r--;
    w_.ToRestart(r);
    while (Parse()) {
      if (w_.cur == off) return true;
    }
    return End(false);
  }
  void Corrupt(std::string_view why) { err_ = EntryCorrupt(b_->Fd(), why); }
  // Parses the entry at the walker's next offset; false at the end of the block or on a bad
  // entry.
  bool Parse() {
    int r = w_.ParseNext();
    if (r < 0) Corrupt("bad entry");
    if (r <= 0) return false;
    dir_ = kOn;
    return true;
  }

  std::shared_ptr<const Block> b_;
  const Comparer* cmp_;
  std::string buf_;
  Walker w_;
  Dir dir_ = kSOI;
  pub::Error err_;
};

}  // namespace

bool Block::Seek(std::string_view target, const Comparer* cmp, std::string* scratch,
                 std::string_view* key, std::string_view* value, Error* err, SeekHint hint) const {
  Walker w;
  w.b = this;
  w.buf = scratch;
  uint32_t left = 0;
  if (!w.FindRestart(target, cmp, &left, hint.Lo, hint.Hi)) {
    *err = EntryCorrupt(fd_, "bad entry at restart point");
    return false;
  }
  w.ToRestart(left);
  // The entries up to the next restart are read in turn, each found from the one before:
  // loaded together, their misses overlap.
  {
    uint32_t end = left + 1 < numRestarts_ ? RestartPoint(left + 1) + 1 : restartsOff_;
    end = std::min({end, restartsOff_, w.next + 4096});
    for (uint32_t off = w.next; off < end; off += 64) __builtin_prefetch(data_.data() + off);
  }
  for (uint32_t n = left;; n++) {
    int r = w.ParseNext();
    if (r < 0) *err = EntryCorrupt(fd_, "bad entry");
    if (r <= 0) return false;
    if (cmp->Compare(w.key, target) >= 0) {
      *key = w.key;
      *value = w.value;
      if (hint.Entry) *hint.Entry = n;
      return true;
    }
  }
}

bool Block::RestartPrefixes(const Comparer* cmp, std::vector<uint64_t>* out) const {
  out->assign(2 * size_t(numRestarts_), 0);
  Walker w;
  w.b = this;
  for (uint32_t i = 0; i < numRestarts_; i++) {
    std::string_view k;
    if (!w.KeyAtRestart(i, &k)) {
      out->clear();
      return false;
    }
    uint64_t* p = out->data() + 2 * size_t(i);
    cmp->OrderPrefix(k, p);
    if (i > 0 && std::pair(p[-2], p[-1]) > std::pair(p[0], p[1])) {
      out->clear();
      return false;
    }
  }
  return true;
}

IteratorPtr Block::NewIterator(std::shared_ptr<const Block> self, const Comparer* cmp) {
  return std::make_unique<BlockIter>(std::move(self), cmp);
}

}  // namespace tavmira::platform::table
