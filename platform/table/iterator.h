// Ordered iterators: the common interface, an empty iterator carrying an error, a range
// clamp, the merged iterator over many sources and the indexed (two-level) iterator.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/table/comparer.h"
#include "platform/table/errors.h"

namespace tavmira::platform::table {

// A key range: Start inclusive, Limit exclusive; an absent bound is open.
struct Range {
  std::optional<std::string> Start;
  std::optional<std::string> Limit;
};

class Iterator {
 public:
  virtual ~Iterator();
  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Seek(std::string_view key) = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  virtual bool Valid() const = 0;
  // Views valid until the next move.
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  virtual pub::Error Err() const = 0;
  // Releases what the iterator holds (also done by the destructor) and runs the releaser
  // once. Later moves answer false.
  virtual void Release();
  void SetReleaser(std::function<void()> r) { releaser_ = std::move(r); }

 protected:
  bool released_ = false;

 private:
  std::function<void()> releaser_;
};
using IteratorPtr = std::unique_ptr<Iterator>;

// Never positioned; reports err (possibly none).
IteratorPtr NewEmptyIterator(pub::Error err = {});

// Clamps it to r under cmp.
IteratorPtr NewRangeIterator(IteratorPtr it, const Comparer* cmp, const Range* r);

// Merges sources in cmp order. strict: a corruption of a source stops the iterator; else that
// source is skipped.
IteratorPtr NewMergedIterator(std::vector<IteratorPtr> its, const Comparer* cmp, bool strict);

// An index whose entries each give a data iterator.
class IteratorIndexer : public Iterator {
 public:
  virtual IteratorPtr Get() = 0;
};
using IndexerPtr = std::unique_ptr<IteratorIndexer>;

// A fixed array of data iterators found by position.
class ArrayIndexer {
 public:
  virtual ~ArrayIndexer() = default;
  virtual int Len() const = 0;
  // First index whose data may hold keys >= key; Len() when none.
  virtual int Search(std::string_view key) const = 0;
  virtual IteratorPtr Get(int i) = 0;
};
IndexerPtr NewArrayIndexer(std::unique_ptr<ArrayIndexer> a);

// Walks the data iterators of an index in order. strict: a corruption of a data iterator
// stops the walk; else that data is skipped.
IteratorPtr NewIndexedIterator(IndexerPtr index, bool strict);

}  // namespace tavmira::platform::table
