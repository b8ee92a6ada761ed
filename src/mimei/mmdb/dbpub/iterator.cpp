// The iterator adapters: bounds, offset and count, reversed direction and prefix stripping
// over any store iterator.
#include "mimei/mmdb/dbpub/iterator.h"

#include "pub/err.h"

namespace tavmira::mimei::mmdb::dbpub {

// ---- RangeIterator ----

bool RangeIterator::First() {
  // With no Min the walk starts at the store's first key, but that key may already lie above Max,
  // so the answer still comes from Valid.
  if (!r_.Min) {
    it_->First();
    return Valid();
  }
  it_->Seek(*r_.Min);
  // Seek may land on a key greater than Min, which must not be skipped: with "bb" excluded over a,
  // b, c, d it stands on c and stays there.
  if ((r_.Type & Range::kMinExcluded) && it_->Valid() && it_->Key() == *r_.Min) it_->Next();
  return Valid();
}

bool RangeIterator::Last() {
  if (!r_.Max) {
    it_->Last();
    return Valid();
  }
  // Seek finds the first key not less than Max. For Max "bb" over a, b, c, d that is c, and one
  // step back gives b. If no key is below Max, the step runs off the front and Valid answers
  // false.
  if (it_->Seek(*r_.Max)) {
    if (it_->Key() != *r_.Max) it_->Prev();  // stands on a greater key
  } else {
    it_->Last();  // every key is less than Max
  }
  if ((r_.Type & Range::kMaxExcluded) && it_->Valid() && it_->Key() == *r_.Max) it_->Prev();
  return Valid();
}

bool RangeIterator::Next() {
  it_->Next();
  return Valid();
}

bool RangeIterator::Prev() {
  it_->Prev();
  return Valid();
}

bool RangeIterator::Seek(std::string_view key) {
  it_->Seek(key);
  return Valid();
}

// The wrapped iterator may stand on a real key outside the range, so both bounds are checked at
// each call, whichever way the walk went.
bool RangeIterator::Valid() {
  if (!it_->Valid()) return false;
  const std::string_view k = it_->Key();
  if (r_.Max) {
    const int c = k.compare(*r_.Max);
    if (c > 0 || (c == 0 && (r_.Type & Range::kMaxExcluded))) return false;
  }
  if (r_.Min) {
    const int c = k.compare(*r_.Min);
    if (c < 0 || (c == 0 && (r_.Type & Range::kMinExcluded))) return false;
  }
  return true;
}

// ---- LimitIterator ----

// Positioning starts the count afresh, so a second First walks the same entries again.
bool LimitIterator::First() {
  step_ = 0;
  const bool ok = direction_ == 0 ? it_->First() : it_->Last();
  if (!ok || !it_->Valid()) return false;
  // Skipped entries leave step_ at 0, so they don't use up the count: offset 1 and count 2 over a,
  // b, c, d give b and c.
  for (int64_t i = 0; i < l_.Offset; i++) {
    if (!Forward() || !Valid()) return false;
  }
  return Valid();
}

bool LimitIterator::Last() { pub::Fatal("LimitIterator.Last"); }

bool LimitIterator::Next() {
  // Counted before the move is judged. With a count of 2 the second Next makes step_ 2 and answers
  // false, though the wrapped iterator may stand on a further entry.
  step_++;
  Forward();
  return Valid();
}

bool LimitIterator::Prev() {
  step_--;
  Backward();
  return Valid();
}

bool LimitIterator::Valid() {
  return l_.Offset >= 0 && it_->Valid() && (l_.Count < 0 || step_ < l_.Count);
}

std::unique_ptr<IIterator> InitLimitIterator(std::unique_ptr<IIterator> it, int64_t offset,
                                             int64_t count) {
  auto l = std::make_unique<LimitIterator>(std::move(it), Limit{offset, count});
  // The answer can be dropped because Valid repeats it. Callers begin with Valid and Key;
  // beginning with Next would lose an entry.
  l->First();
  return l;
}

// ---- HeaderIterator ----

std::string_view HeaderIterator::Key() {
  std::string_view k = it_->Key();
  // substr throws when its start lies past the end, so a shorter key has to be caught first.
  if (k.size() < header_.size()) return {};
  return k.substr(header_.size());
}

bool HeaderIterator::Seek(std::string_view key) {
  seekKey_.assign(header_);
  seekKey_.append(key);
  return it_->Seek(seekKey_);
}

uint64_t HeaderIterator::Seq() { pub::Fatal("dbpub HeaderIterator.Seq"); }

// ---- AfterBytes ----

std::string AfterBytes(std::string_view prefix) {
  for (size_t i = prefix.size(); i-- > 0;) {
    // A 0xFF byte can't be raised, so trailing ones are dropped and the byte before them is
    // raised: "a", 0xFE, 0xFF becomes "a", 0xFF.
    if (uint8_t(prefix[i]) != 0xFF) {
      std::string r(prefix.substr(0, i + 1));
      r[i] = char(uint8_t(r[i]) + 1);
      return r;
    }
  }
  return std::string(256, char(0xFF));
}

}  // namespace tavmira::mimei::mmdb::dbpub
