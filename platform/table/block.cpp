#include "platform/table/block.h"

#include <fmt/format.h>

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

Result<std::shared_ptr<const Block>> Block::Parse(std::string data, FileDesc fd,
                                                  std::shared_ptr<BufferPool> pool) {
  if (data.size() < 4) return pub::Fail(BlockCorrupt(fd, "block too short"));
  uint32_t n = DecodeFixed32(data.data() + data.size() - 4);
  if (n == 0 || n > (data.size() - 4) / 4) return pub::Fail(BlockCorrupt(fd, "bad restart count"));
  std::shared_ptr<Block> b(new Block());
  b->numRestarts_ = n;
  b->restartsOff_ = static_cast<uint32_t>(data.size() - 4 - 4 * size_t(n));
  b->data_ = std::move(data);
  b->fd_ = fd;
  b->pool_ = std::move(pool);
  for (uint32_t i = 0; i < n; i++)
    if (b->RestartPoint(i) > b->restartsOff_)
      return pub::Fail(BlockCorrupt(fd, "bad restart point"));
  return std::shared_ptr<const Block>(std::move(b));
}

Block::~Block() {
  if (pool_) pool_->Put(std::move(data_));
}

uint32_t Block::RestartPoint(uint32_t i) const {
  return DecodeFixed32(data_.data() + restartsOff_ + 4 * size_t(i));
}

namespace {

class BlockIter : public Iterator {
 public:
  BlockIter(std::shared_ptr<const Block> b, const Comparer* cmp) : b_(std::move(b)), cmp_(cmp) {}

  bool First() override {
    if (!Ok()) return false;
    ToRestart(0);
    return ParseNext() || End(false);
  }
  bool Last() override {
    if (!Ok()) return false;
    ToRestart(b_->NumRestarts() - 1);
    bool any = false;
    while (ParseNext()) any = true;
    if (err_) return End(true);
    if (!any) return End(true);
    // Step back to the last entry parsed.
    return SeekOffset(lastOff_);
  }
  bool Seek(std::string_view target) override {
    if (!Ok()) return false;
    uint32_t left = 0, right = b_->NumRestarts() - 1;
    while (left < right) {
      uint32_t mid = (left + right + 1) / 2;
      std::string_view k;
      if (!KeyAtRestart(mid, &k)) return End(false);
      if (cmp_->Compare(k, target) < 0) {
        left = mid;
      } else {
        right = mid - 1;
      }
    }
    ToRestart(left);
    while (ParseNext()) {
      if (cmp_->Compare(key_, target) >= 0) return true;
    }
    return End(false);
  }
  bool Next() override {
    if (!Ok() || dir_ == kEOI) return false;
    if (dir_ == kSOI) return First();
    return ParseNext() || End(false);
  }
  bool Prev() override {
    if (!Ok() || dir_ == kSOI) return false;
    if (dir_ == kEOI) return Last();
    uint32_t cur = cur_;
    if (cur == 0) return End(true);
    // The last restart before the current entry, then forward to the entry before it.
    uint32_t r = b_->NumRestarts() - 1;
    while (b_->RestartPoint(r) >= cur) {
      if (r == 0) return End(true);
      r--;
    }
    ToRestart(r);
    uint32_t prev = 0;
    bool any = false;
    while (next_ < cur) {
      if (!ParseNext()) return End(true);
      prev = cur_;
      any = true;
    }
    if (!any) return End(true);
    (void)prev;
    return true;
  }
  bool Valid() const override { return dir_ == kOn && !released_; }
  std::string_view Key() const override {
    return Valid() ? std::string_view(key_) : std::string_view();
  }
  std::string_view Value() const override { return Valid() ? value_ : std::string_view(); }
  pub::Error Err() const override { return released_ ? ErrIterReleased : err_; }
  void Release() override {
    if (released_) return;
    b_.reset();
    dir_ = kEOI;
    Iterator::Release();
  }

 private:
  enum Dir { kSOI, kEOI, kOn };
  bool Ok() const { return !released_ && !err_; }
  bool End(bool atStart) {
    dir_ = atStart && !err_ ? kSOI : kEOI;
    key_.clear();
    value_ = {};
    return false;
  }
  void ToRestart(uint32_t i) {
    key_.clear();
    next_ = b_->RestartPoint(i);
  }
  bool SeekOffset(uint32_t off) {
    // Re-parse from the restart at or before off.
    uint32_t r = b_->NumRestarts() - 1;
    while (b_->RestartPoint(r) > off) r--;
    ToRestart(r);
    while (ParseNext()) {
      if (cur_ == off) return true;
    }
    return End(false);
  }
  bool KeyAtRestart(uint32_t i, std::string_view* k) {
    std::string_view in =
        b_->Data().substr(b_->RestartPoint(i), b_->RestartsOffset() - b_->RestartPoint(i));
    uint32_t shared, nonShared, vlen;
    if (!GetVarint32(&in, &shared) || !GetVarint32(&in, &nonShared) || !GetVarint32(&in, &vlen) ||
        shared != 0 || nonShared > in.size()) {
      Corrupt("bad entry at restart point");
      return false;
    }
    *k = in.substr(0, nonShared);
    return true;
  }
  void Corrupt(std::string_view why) {
    err_ = NewErrCorrupted(b_->Fd(),
                           Error::New(fmt::format("leveldb/table: corrupted block: {}", why)));
  }
  // Parses the entry at next_; false at the end of the block or on a bad entry.
  bool ParseNext() {
    if (next_ >= b_->RestartsOffset()) return false;
    std::string_view in = b_->Data().substr(next_, b_->RestartsOffset() - next_);
    size_t before = in.size();
    uint32_t shared, nonShared, vlen;
    if (!GetVarint32(&in, &shared) || !GetVarint32(&in, &nonShared) || !GetVarint32(&in, &vlen) ||
        shared > key_.size() || uint64_t(nonShared) + vlen > in.size()) {
      Corrupt("bad entry");
      return false;
    }
    key_.resize(shared);
    key_.append(in.substr(0, nonShared));
    value_ = in.substr(nonShared, vlen);
    cur_ = next_;
    lastOff_ = cur_;
    next_ += static_cast<uint32_t>(before - in.size()) + nonShared + vlen;
    dir_ = kOn;
    return true;
  }

  std::shared_ptr<const Block> b_;
  const Comparer* cmp_;
  std::string key_;
  std::string_view value_;
  uint32_t cur_ = 0, next_ = 0, lastOff_ = 0;
  Dir dir_ = kSOI;
  pub::Error err_;
};

}  // namespace

IteratorPtr Block::NewIterator(std::shared_ptr<const Block> self, const Comparer* cmp) {
  return std::make_unique<BlockIter>(std::move(self), cmp);
}

}  // namespace tavmira::platform::table
