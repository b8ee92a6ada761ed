// The ordered iterators shared by tables and the engine: empty, clamped to a range, merged
// over many sources, and indexed (an index iterator over data iterators).
#include "platform/table/iterator.h"

#include "platform/table/storage.h"

namespace tavmira::platform::table {

// Gives cursors over sorted keys that narrow, merge or chain other cursors behind one interface.
// The range, merged and indexed cursors keep a Dir state: Next at kSOI starts over with First and
// Prev at kEOI with Last, so Next on a fresh cursor yields the first entry. The range cursor moves
// its inner one and then tests the key, the merged one picks among its sources through a heap, and
// the indexed one opens one data iterator at a time as its index moves. An error kept in err_ by
// the last two ends all later moves. Release lets go of the inner cursors before the releaser
// runs.
Iterator::~Iterator() {
  if (releaser_) {
    auto r = std::move(releaser_);
    releaser_ = nullptr;
    r();
  }
}

// Sets released_ before the releaser runs, so a move made from inside the releaser is already
// refused.
void Iterator::Release() {
  released_ = true;
  if (releaser_) {
    auto r = std::move(releaser_);
    // A moved-from std::function may still test true, so it is emptied by hand; otherwise the
    // destructor could call the releaser a second time.
    releaser_ = nullptr;
    r();
  }
}

namespace {

// Position states shared by the iterators here: before the first entry, after the last one,
// or on an entry.
enum Dir { kSOI, kEOI, kOn };

class EmptyIterator : public Iterator {
 public:
  // The error stays readable after Release too, where the other iterators answer ErrIterReleased.
  explicit EmptyIterator(pub::Error e) : err_(std::move(e)) {}
  bool First() override { return false; }
  bool Last() override { return false; }
  bool Seek(std::string_view) override { return false; }
  bool Next() override { return false; }
  bool Prev() override { return false; }
  bool Valid() const override { return false; }
  std::string_view Key() const override { return {}; }
  std::string_view Value() const override { return {}; }
  pub::Error Err() const override { return err_; }

 private:
  pub::Error err_;
};

class RangeIterator : public Iterator {
 public:
  // cmp is kept as a bare pointer and must outlive the iterator, while the range is held by value.
  RangeIterator(IteratorPtr it, const Comparer* cmp, Range r)
      : it_(std::move(it)), cmp_(cmp), r_(std::move(r)) {}
  bool First() override {
    if (released_) return false;
    if (r_.Start) {
      it_->Seek(*r_.Start);
    } else {
      it_->First();
    }
    return Check(kEOI);
  }
  bool Last() override {
    if (released_) return false;
    if (r_.Limit) {
      // Limit is exclusive: Seek lands on the first key >= Limit, so the entry before it is the
      // last one inside. When Seek finds nothing and there is no error, every key is below Limit
      // and the inner Last is right.
      if (it_->Seek(*r_.Limit)) {
        it_->Prev();
      } else if (it_->Err()) {
        return Check(kSOI);
      } else {
        it_->Last();
      }
    } else {
      it_->Last();
    }
    return Check(kSOI);
  }
  bool Seek(std::string_view key) override {
    if (released_) return false;
    // A key below Start is raised to Start, so the inner iterator never lands on an entry before
    // the range.
    if (r_.Start && cmp_->Compare(key, *r_.Start) < 0) key = *r_.Start;
    it_->Seek(key);
    return Check(kEOI);
  }
  bool Next() override {
    if (released_ || dir_ == kEOI) return false;
    if (dir_ == kSOI) return First();
    it_->Next();
    return Check(kEOI);
  }
  bool Prev() override {
    if (released_ || dir_ == kSOI) return false;
    // The inner iterator may stand on an entry past Limit or on none at all, so Last positions it
    // afresh instead of stepping from there.
    if (dir_ == kEOI) return Last();
    it_->Prev();
    return Check(kSOI);
  }
  bool Valid() const override { return dir_ == kOn; }
  std::string_view Key() const override { return Valid() ? it_->Key() : std::string_view(); }
  std::string_view Value() const override { return Valid() ? it_->Value() : std::string_view(); }
  pub::Error Err() const override { return released_ ? ErrIterReleased : it_->Err(); }
  void Release() override {
    if (released_) return;
    it_->Release();
    dir_ = kEOI;
    Iterator::Release();
  }

 private:
  // Sets dir_ from where the inner iterator landed; off is the end to report when it is on no
  // entry. With the range [b, d), landing on d gives kEOI and landing on a gives kSOI, whichever
  // way the move went.
  bool Check(Dir off) {
    if (!it_->Valid()) {
      dir_ = off;
      return false;
    }
    auto k = it_->Key();
    if (r_.Start && cmp_->Compare(k, *r_.Start) < 0) {
      dir_ = kSOI;
      return false;
    }
    if (r_.Limit && cmp_->Compare(k, *r_.Limit) >= 0) {
      dir_ = kEOI;
      return false;
    }
    dir_ = kOn;
    return true;
  }
  IteratorPtr it_;
  const Comparer* cmp_;
  Range r_;
  Dir dir_ = kSOI;
};

class MergedIterator : public Iterator {
 public:
  // keys_ and heads_ run parallel to its_, one slot per source, and the index of a source breaks
  // ties between equal keys.
  MergedIterator(std::vector<IteratorPtr> its, const Comparer* cmp, bool strict)
      : its_(std::move(its)), cmp_(cmp), strict_(strict), keys_(its_.size()), heads_(its_.size()) {}

  bool First() override {
    if (!Ready()) return false;
    for (size_t i = 0; i < its_.size(); i++) Track(i, its_[i]->First());
    // Tested after all sources have moved, so one fatal error refuses the whole position even if
    // other sources have entries.
    if (err_) return Stop();
    forward_ = true;
    return Rebuild();
  }
  bool Last() override {
    if (!Ready()) return false;
    for (size_t i = 0; i < its_.size(); i++) Track(i, its_[i]->Last());
    if (err_) return Stop();
    forward_ = false;
    return Rebuild();
  }
  bool Seek(std::string_view key) override {
    if (!Ready()) return false;
    for (size_t i = 0; i < its_.size(); i++) Track(i, its_[i]->Seek(key));
    if (err_) return Stop();
    forward_ = true;
    return Rebuild();
  }
  bool Next() override {
    if (released_ || err_ || dir_ == kEOI) return false;
    if (dir_ == kSOI) return First();
    bool turn = !forward_;
    if (turn) {
      // Put every other source on its first key after the current one.
      std::string k(Key());
      // Going backward, the other sources stand at or before the current key, or have run out, so
      // their heads are no use for a forward step. With sources {a, d} and {b, c}, on c and with
      // the first source on a, Seek(c) moves that source to d; the second then runs out and d
      // comes next.
      for (size_t i = 0; i < its_.size(); i++) {
        if (static_cast<int>(i) == cur_) continue;
        bool ok = its_[i]->Seek(k);
        if (ok && cmp_->Compare(its_[i]->Key(), k) == 0) ok = its_[i]->Next();
        Track(i, ok);
      }
      forward_ = true;
    }
    Track(cur_, its_[cur_]->Next());
    if (err_) return Stop();
    // A turn reverses the heap order and moves every source, so the heap is built anew; otherwise
    // only the top changed.
    return turn ? Rebuild() : StepTop();
  }
  bool Prev() override {
    if (released_ || err_ || dir_ == kSOI) return false;
    if (dir_ == kEOI) return Last();
    bool turn = forward_;
    if (turn) {
      std::string k(Key());
      for (size_t i = 0; i < its_.size(); i++) {
        if (static_cast<int>(i) == cur_) continue;
        bool ok;
        // Seek stops at the first key >= k, so one step back is the last key below k. If no such
        // key exists, all keys of the source are below k and its Last is wanted. After an error
        // the source is not moved again, so that Track can still read the error.
        if (its_[i]->Seek(k)) {
          ok = its_[i]->Prev();
        } else if (its_[i]->Err()) {
          ok = false;
        } else {
          ok = its_[i]->Last();
        }
        Track(i, ok);
      }
      forward_ = false;
    }
    Track(cur_, its_[cur_]->Prev());
    if (err_) return Stop();
    return turn ? Rebuild() : StepTop();
  }
  bool Valid() const override { return dir_ == kOn; }
  std::string_view Key() const override { return Valid() ? heads_[cur_].key : std::string_view(); }
  std::string_view Value() const override {
    return Valid() ? its_[cur_]->Value() : std::string_view();
  }
  pub::Error Err() const override { return released_ ? ErrIterReleased : err_; }
  void Release() override {
    if (released_) return;
    // The heads are views into the sources' keys, so they are dropped before the sources are
    // released.
    for (auto& h : heads_) h.key = {};
    for (auto& it : its_) it->Release();
    dir_ = kEOI;
    Iterator::Release();
  }

 private:
  bool Ready() {
    if (released_) return false;
    if (err_) return false;
    return true;
  }
  // Nothing clears err_, so after this First, Last and Seek fail as well as the steps.
  bool Stop() {
    dir_ = kEOI;
    return false;
  }
  // Notes whether source i is on an entry; a source error stops the merge when it matters.
  void Track(size_t i, bool ok) {
    keys_[i] = ok;
    if (ok) {
      heads_[i].key = its_[i]->Key();
      cmp_->OrderPrefix(heads_[i].key, heads_[i].prefix);
      return;
    }
    // The prefix is left stale, which does no harm: with keys_[i] at 0 the source is kept out of
    // the heap, and only sources in the heap are compared.
    heads_[i].key = {};
    auto e = its_[i]->Err();
    if (e && (strict_ || !IsCorrupted(e))) err_ = e;
  }
  // The sources on an entry make a binary heap on (head, index), in the order of the
  // direction: going forward the smallest head is on top and, among equal heads, the lowest
  // index; going backward the largest and the highest index. That is the order a scan of
  // every head picks in, at a step cost of log n compares instead of n.
  bool OutFirst(size_t a, size_t b) const {
    int c = CompareHeads(a, b);
    if (c == 0) return forward_ ? a < b : a > b;
    return forward_ ? c < 0 : c > 0;
  }
  // Keeps x aside and pulls the better child up until x fits. Going forward with heap [2, 0, 1]
  // and heads m for source 2, c for 0 and f for 1: source 0 moves to the top and 2 takes its slot,
  // giving [0, 2, 1]. The heap must not be empty.
  void SiftDown(size_t at) {
    size_t n = heap_.size();
    uint32_t x = heap_[at];
    for (;;) {
      size_t l = 2 * at + 1;
      if (l >= n) break;
      size_t c = l + 1 < n && OutFirst(heap_[l + 1], heap_[l]) ? l + 1 : l;
      if (!OutFirst(heap_[c], x)) break;
      heap_[at] = heap_[c];
      at = c;
    }
    heap_[at] = x;
  }
  // Every source placed anew (after First, Last, Seek or a turn of direction).
  bool Rebuild() {
    heap_.clear();
    for (size_t i = 0; i < its_.size(); i++)
      if (keys_[i]) heap_.push_back(static_cast<uint32_t>(i));
    // The slots from size / 2 on have no children and are heaps already, so sifting starts at the
    // last parent; with 5 entries that is slot 1, then slot 0.
    for (size_t i = heap_.size() / 2; i-- > 0;) SiftDown(i);
    return Top();
  }
  // The top source moved (Track has noted where): it sinks to its place, or leaves the heap
  // when it ran out.
  bool StepTop() {
    // Relies on cur_ being heap_[0], which Top sets up after each change of the heap.
    if (!keys_[static_cast<size_t>(cur_)]) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) SiftDown(0);
    return Top();
  }
  bool Top() {
    cur_ = heap_.empty() ? -1 : static_cast<int>(heap_[0]);
    // An empty heap means the end in the direction of travel, so a step the other way starts again
    // from that end.
    dir_ = cur_ >= 0 ? kOn : forward_ ? kEOI : kSOI;
    return cur_ >= 0;
  }

  std::vector<IteratorPtr> its_;
  const Comparer* cmp_;
  bool strict_;
  std::vector<char> keys_;  // source i is on an entry
  // The key source i is on (valid until that source moves, and every move goes through
  // Track) and its order prefix, compared before the keys: most steps of a merge then make
  // no call into the sources or the comparer.
  struct Head {
    std::string_view key;
    uint64_t prefix[2] = {0, 0};
  };
  std::vector<Head> heads_;
  std::vector<uint32_t> heap_;  // the sources on an entry; see OutFirst
  // Unequal prefixes settle the order without a look at the keys, so OrderPrefix must never
  // contradict Compare; equal prefixes settle nothing and the full keys decide.
  int CompareHeads(size_t a, size_t b) const {
    const Head& x = heads_[a];
    const Head& y = heads_[b];
    if (x.prefix[0] != y.prefix[0]) return x.prefix[0] < y.prefix[0] ? -1 : 1;
    if (x.prefix[1] != y.prefix[1]) return x.prefix[1] < y.prefix[1] ? -1 : 1;
    return cmp_->Compare(x.key, y.key);
  }
  int cur_ = -1;
  bool forward_ = true;
  Dir dir_ = kSOI;
  pub::Error err_;
};

// Turns positions of an array into an index iterator. Key and Value stay empty, since
// IndexedIterator moves by position and takes its data from Get.
class ArrayIndexerIter : public IteratorIndexer {
 public:
  explicit ArrayIndexerIter(std::unique_ptr<ArrayIndexer> a) : a_(std::move(a)) {}
  bool First() override { return Set(0); }
  bool Last() override { return Set(a_->Len() - 1); }
  bool Seek(std::string_view key) override { return Set(a_->Search(key)); }
  bool Next() override {
    if (released_) return false;
    return Set(pos_ + 1);
  }
  bool Prev() override {
    if (released_) return false;
    return Set(pos_ - 1);
  }
  bool Valid() const override { return !released_ && pos_ >= 0 && pos_ < a_->Len(); }
  std::string_view Key() const override { return {}; }
  std::string_view Value() const override { return {}; }
  pub::Error Err() const override { return released_ ? ErrIterReleased : pub::Error(); }
  IteratorPtr Get() override { return Valid() ? a_->Get(pos_) : nullptr; }

 private:
  bool Set(int p) {
    if (released_) return false;
    int n = a_->Len();
    // pos_ stays within -1 to n, so repeated steps past an end do not pile up: with n = 3, Next
    // from 2 gives 3, another Next still 3, and one Prev is back on 2. An empty array leaves no
    // valid position.
    pos_ = p < 0 ? -1 : p >= n ? n : p;
    return Valid();
  }
  std::unique_ptr<ArrayIndexer> a_;
  int pos_ = -1;
};

class IndexedIterator : public Iterator {
 public:
  IndexedIterator(IndexerPtr index, bool strict) : index_(std::move(index)), strict_(strict) {}

  bool First() override {
    if (released_ || err_) return false;
    if (!index_->First()) return IndexEnd(kEOI);
    return ForwardFrom(SetData() && data_->First());
  }
  bool Last() override {
    if (released_ || err_) return false;
    if (!index_->Last()) return IndexEnd(kSOI);
    return BackwardFrom(SetData() && data_->Last());
  }
  bool Seek(std::string_view key) override {
    if (released_ || err_) return false;
    if (!index_->Seek(key)) return IndexEnd(kEOI);
    // The data iterator the index picks may have no key >= key; ForwardFrom then takes the first
    // entry of the next one. With data {a, c} and {f}, Seek(d) landing on the first data ends on
    // f.
    return ForwardFrom(SetData() && data_->Seek(key));
  }
  bool Next() override {
    if (released_ || err_ || dir_ == kEOI) return false;
    if (dir_ == kSOI) return First();
    return ForwardFrom(data_ && data_->Next());
  }
  bool Prev() override {
    if (released_ || err_ || dir_ == kSOI) return false;
    if (dir_ == kEOI) return Last();
    return BackwardFrom(data_ && data_->Prev());
  }
  bool Valid() const override { return dir_ == kOn; }
  std::string_view Key() const override { return Valid() ? data_->Key() : std::string_view(); }
  std::string_view Value() const override { return Valid() ? data_->Value() : std::string_view(); }
  pub::Error Err() const override { return released_ ? ErrIterReleased : err_; }
  void Release() override {
    if (released_) return;
    // The data iterator is released before the index that handed it out.
    ClearData();
    index_->Release();
    dir_ = kEOI;
    Iterator::Release();
  }

 private:
  void ClearData() {
    if (data_) data_->Release();
    data_.reset();
  }
  bool SetData() {
    // The old data iterator goes before the next is fetched, so at most one is held at a time.
    ClearData();
    data_ = index_->Get();
    return data_ != nullptr;
  }
  bool IndexEnd(Dir d) {
    ClearData();
    // An index error is kept whatever strict_ says, since without the index there is no way on to
    // further data.
    if (auto e = index_->Err()) err_ = e;
    dir_ = d;
    return false;
  }
  // A data iterator ended: false when its error stops the walk.
  bool DataEnded() {
    if (!data_) return true;
    auto e = data_->Err();
    if (e && (strict_ || !IsCorrupted(e))) {
      err_ = e;
      ClearData();
      dir_ = kEOI;
      return false;
    }
    return true;
  }
  // Loops rather than stepping once, because several data iterators in a row may be empty, null or
  // skipped as corrupted. On success data_ is set and on an entry, which Key and Value rely on
  // when dir_ is kOn.
  bool ForwardFrom(bool ok) {
    while (!ok) {
      if (!DataEnded()) return false;
      if (!index_->Next()) return IndexEnd(kEOI);
      ok = SetData() && data_->First();
    }
    dir_ = kOn;
    return true;
  }
  bool BackwardFrom(bool ok) {
    while (!ok) {
      if (!DataEnded()) return false;
      if (!index_->Prev()) return IndexEnd(kSOI);
      ok = SetData() && data_->Last();
    }
    dir_ = kOn;
    return true;
  }

  IndexerPtr index_;
  bool strict_;
  IteratorPtr data_;
  Dir dir_ = kSOI;
  pub::Error err_;
};

}  // namespace

IteratorPtr NewEmptyIterator(pub::Error err) { return std::make_unique<EmptyIterator>(err); }

IteratorPtr NewRangeIterator(IteratorPtr it, const Comparer* cmp, const Range* r) {
  // Without a bound there is nothing to clamp, so the iterator itself is handed back unwrapped.
  if (!r || (!r->Start && !r->Limit)) return it;
  return std::make_unique<RangeIterator>(std::move(it), cmp, *r);
}

IteratorPtr NewMergedIterator(std::vector<IteratorPtr> its, const Comparer* cmp, bool strict) {
  // An empty list of sources is fine: the heap stays empty and each move answers false without an
  // error.
  return std::make_unique<MergedIterator>(std::move(its), cmp, strict);
}

IndexerPtr NewArrayIndexer(std::unique_ptr<ArrayIndexer> a) {
  return std::make_unique<ArrayIndexerIter>(std::move(a));
}

IteratorPtr NewIndexedIterator(IndexerPtr index, bool strict) {
  return std::make_unique<IndexedIterator>(std::move(index), strict);
}

}  // namespace tavmira::platform::table
