// Adapters that wrap an iterator and are iterators themselves: bounds (RangeIterator), offset
// and count (LimitIterator), reversed direction (RevIterator) and prefix stripping
// (HeaderIterator). They nest: a reversed ranged walk is a RevIterator around a RangeIterator,
// a limited one a LimitIterator around either. An adapter owns what it wraps; destroying or
// releasing it releases the wrapped iterator.
//
// Unlike a bare store iterator, moves of RangeIterator and LimitIterator answer Valid() of the
// adapter, so a loop on the answers never runs past a bound or the count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::mimei::mmdb::dbpub {

// Passes every operation to the wrapped iterator; adapters override what they change.
class WrappedIterator : public IIterator {
 public:
  explicit WrappedIterator(std::unique_ptr<IIterator> it) : it_(std::move(it)) {}

  pub::Error Error() override { return it_->Error(); }
  bool First() override { return it_->First(); }
  std::string_view Key() override { return it_->Key(); }
  bool Last() override { return it_->Last(); }
  bool Next() override { return it_->Next(); }
  bool Prev() override { return it_->Prev(); }
  void Release() override { it_->Release(); }
  bool Seek(std::string_view key) override { return it_->Seek(key); }
  uint64_t Seq() override { return it_->Seq(); }
  bool Valid() override { return it_->Valid(); }
  std::string_view Value() override { return it_->Value(); }

 protected:
  std::unique_ptr<IIterator> it_;
};

// Limits the wrapped iterator to the bounds of a Range. First seeks Min (stepping over it when
// excluded), Last seeks Max (stepping back past it when greater or excluded).
class RangeIterator : public WrappedIterator {
 public:
  RangeIterator(std::unique_ptr<IIterator> it, Range r)
      : WrappedIterator(std::move(it)), r_(std::move(r)) {}

  bool First() override;
  bool Last() override;
  bool Next() override;
  bool Prev() override;
  bool Seek(std::string_view key) override;
  bool Valid() override;

 private:
  Range r_;
};

// Skips Offset entries after positioning and stops after Count entries (Count < 0: no limit;
// Offset < 0: empty). Walks backward when direction is not 0.
class LimitIterator : public WrappedIterator {
 public:
  LimitIterator(std::unique_ptr<IIterator> it, Limit l, uint8_t direction = 0)
      : WrappedIterator(std::move(it)), l_(l), direction_(direction) {}

  bool First() override;
  bool Last() override;  // a programming error: stops the program
  bool Next() override;
  bool Prev() override;
  bool Valid() override;

 private:
  bool Forward() { return direction_ == 0 ? it_->Next() : it_->Prev(); }
  bool Backward() { return direction_ == 0 ? it_->Prev() : it_->Next(); }

  Limit l_;
  int64_t step_ = 0;  // entries moved past since positioning
  uint8_t direction_ = 0;
};

// A forward LimitIterator, already positioned by First.
std::unique_ptr<IIterator> InitLimitIterator(std::unique_ptr<IIterator> it, int64_t offset,
                                             int64_t count);

// Walks the wrapped iterator backward. Seek is unchanged: it still stands on the first key not
// less than the given one.
class RevIterator : public WrappedIterator {
 public:
  using WrappedIterator::WrappedIterator;

  bool First() override { return it_->Last(); }
  bool Last() override { return it_->First(); }
  bool Next() override { return it_->Prev(); }
  bool Prev() override { return it_->Next(); }
};

// Hides a prefix that every key of the wrapped iterator begins with.
class HeaderIterator : public IIterator {
 public:
  HeaderIterator(std::unique_ptr<IIterator0> it, std::string header)
      : it_(std::move(it)), header_(std::move(header)) {}

  pub::Error Error() override { return it_->Error(); }
  bool First() override { return it_->First(); }
  // The wrapped key without the header; empty if the wrapped key is shorter than the header.
  std::string_view Key() override;
  bool Last() override { return it_->Last(); }
  bool Next() override { return it_->Next(); }
  bool Prev() override { return it_->Prev(); }
  void Release() override { it_->Release(); }
  bool Seek(std::string_view key) override;
  uint64_t Seq() override;  // the wrapped iterator has no sequences: stops the program
  bool Valid() override { return it_->Valid(); }
  std::string_view Value() override { return it_->Value(); }

 private:
  std::unique_ptr<IIterator0> it_;
  std::string header_;
  std::string seekKey_;  // reused buffer for header + key
};

// The least key greater than every key that begins with prefix. For an empty or all-0xFF
// prefix there is none, and the result is 256 bytes of 0xFF standing for "no upper bound".
std::string AfterBytes(std::string_view prefix);

}  // namespace tavmira::mimei::mmdb::dbpub
