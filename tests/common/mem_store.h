// A small in-memory store for the tests of the database layer: a sorted list of entries, each with
// a sequence, and an iterator over it that moves like a store iterator.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::mimei::mmdb::dbpub::memtest {

struct MemEntry {
  std::string value;
  uint64_t seq = 0;
};
using MemData = std::map<std::string, MemEntry, std::less<>>;

// Counts live and released iterators, to see that adapters end what they wrap.
struct IterCounters {
  int live = 0;
  int released = 0;
};

// Walks a private copy of the chosen range, so later changes to the source map don't show. It
// stands before the first entry (soi_), on an entry, or past the last (pos_ at the end); a
// released iterator refuses every move.
class MemIterator : public IIterator {
 public:
  MemIterator(const MemData& d, std::string_view start, std::string_view limit,
              IterCounters* counters = nullptr)
      : counters_(counters) {
    for (auto it = d.lower_bound(start); it != d.end(); ++it) {
      // The range includes start and excludes limit: over a, b, c, from "b" to "c" holds only b.
      // An empty limit means no upper bound.
      if (!limit.empty() && it->first >= limit) break;
      data_.emplace(it->first, it->second);
    }
    if (counters_) counters_->live++;
  }
  ~MemIterator() override {
    Release();
    // live drops only at destruction, while released rises at the first Release, so an iterator
    // released but still held counts in both.
    if (counters_) counters_->live--;
  }

  pub::Error Error() override { return {}; }
  bool First() override { return Place(data_.begin()); }
  bool Last() override {
    // std::prev on the end of an empty map is undefined, hence the separate case.
    return data_.empty() ? Place(data_.end()) : Place(std::prev(data_.end()));
  }
  bool Next() override {
    if (released_) return false;
    // A new iterator can be walked with Next alone, since the first call lands on the first entry.
    if (soi_) return First();
    if (pos_ == data_.end()) return false;
    return Place(std::next(pos_));
  }
  bool Prev() override {
    if (released_ || soi_) return false;
    // Stepping back from the first entry moves before it, so a following Next returns to that
    // entry. From past the end, Prev gives the last entry.
    if (pos_ == data_.begin()) {
      soi_ = true;
      pos_ = data_.end();
      return false;
    }
    return Place(std::prev(pos_));
  }
  void Release() override {
    if (!released_ && counters_) counters_->released++;
    released_ = true;
    pos_ = data_.end();
  }
  // Lands on the first key not below the one asked for: with a and c, seeking b gives c, and
  // seeking d gives false.
  bool Seek(std::string_view key) override { return Place(data_.lower_bound(key)); }
  uint64_t Seq() override { return Valid() ? pos_->second.seq : 0; }
  bool Valid() override { return !released_ && !soi_ && pos_ != data_.end(); }
  std::string_view Key() override { return Valid() ? std::string_view(pos_->first) : ""; }
  std::string_view Value() override { return Valid() ? std::string_view(pos_->second.value) : ""; }

 private:
  bool Place(MemData::const_iterator p) {
    if (released_) return false;
    soi_ = false;
    pos_ = p;
    return Valid();
  }

  MemData data_;
  // Must stay declared after data_, whose end it takes at construction. Map insertions leave that
  // end iterator valid while the constructor fills data_.
  MemData::const_iterator pos_ = data_.end();
  bool soi_ = true;  // before the first entry
  bool released_ = false;
  IterCounters* counters_;
};

// A read-only view over a copy of the data; a snapshot when Snap is true.
class MemView : public IKvDbReadApi {
 public:
  explicit MemView(MemData d) : data_(std::move(d)) {}
  Result<std::optional<std::string>> Get(std::string_view key) override {
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second.value;
  }
  std::unique_ptr<IIterator> NewIterator(std::string_view start, std::string_view limit) override {
    return std::make_unique<MemIterator>(data_, start, limit);
  }
  const MemData& data() const { return data_; }

 protected:
  MemData data_;
};

class MemSnapshot : public ISnapshot {
 public:
  MemSnapshot(MemData d, bool* released) : view_(std::move(d)), released_(released) {}
  ~MemSnapshot() override { Release(); }
  Result<std::optional<std::string>> Get(std::string_view key) override { return view_.Get(key); }
  std::unique_ptr<IIterator> NewIterator(std::string_view start, std::string_view limit) override {
    return view_.NewIterator(start, limit);
  }
  // Only raises the caller's flag; reads still work afterwards. The destructor raises it too, so
  // the flag must outlive the snapshot.
  void Release() override { *released_ = true; }
  const MemData& data() const { return view_.data(); }

 private:
  MemView view_;
  bool* released_;
};

inline MemData Keys(std::initializer_list<std::string> keys) {
  MemData d;
  uint64_t seq = 1;
  // Sequences follow the order of the arguments, not of the keys: {"b", "a"} gives b "vb" with 1
  // and a "va" with 2. A repeated key keeps its last sequence.
  for (const auto& k : keys) d[k] = MemEntry{"v" + k, seq++};
  return d;
}

}  // namespace tavmira::mimei::mmdb::dbpub::memtest
