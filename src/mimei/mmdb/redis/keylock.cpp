// The stripes of records and the transaction that notes them.
#include "mimei/mmdb/redis/keylock.h"

#include <algorithm>
#include <functional>

#include "mimei/mmdb/redis/redis.h"

namespace tavmira::mimei::mmdb::redis::detail {

// Spreads records over a fixed table of mutexes by the command's key inside them, so that all
// records of one list or hash fall on one stripe. RecordingTx notes the stripe of a key before
// passing the operation on, and its Stripes gives them sorted and unique, the form Covers and Take
// of StripeHold rely on.
KeyStripes& KeyStripes::Shared() {
  static KeyStripes s;
  return s;
}

std::string_view UserKeyOf(std::string_view record) {
  if (record.empty()) return record;
  switch (uint8_t(record[0])) {
    case HashType:
    case ListType:
    case ZSetType:
    case ZScoreType:
    case SetType: {
      if (record.size() < 3) return record;
      // The length is two bytes, high byte first: 0x01 0x02 means 258. A record too short for its
      // length stands for itself.
      size_t n = (size_t(uint8_t(record[1])) << 8) | uint8_t(record[2]);
      if (record.size() < 3 + n) return record;
      return record.substr(3, n);
    }
    case KVType:
    case HSizeType:
    case LMetaType:
    case ZSizeType:
    case SSizeType:
      return record.substr(1);
    default:
      return record;
  }
}

size_t KeyStripes::Of(const void* db, std::string_view record) {
  size_t h = std::hash<std::string_view>()(UserKeyOf(record));
  h ^= std::hash<const void*>()(db) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h % kCount;
}

bool StripeHold::Covers(const std::vector<size_t>& want) const {
  return std::includes(held_.begin(), held_.end(), want.begin(), want.end());
}

// Holding 5 and wanting 2 and 9, it lets go of 5 and then locks 2, 5 and 9, so another writer may
// have had stripe 5 in between.
void StripeHold::Take(const std::vector<size_t>& want) {
  std::vector<size_t> all;
  std::set_union(held_.begin(), held_.end(), want.begin(), want.end(), std::back_inserter(all));
  // Taking a stripe while holding a higher one could close a cycle: start over in order.
  Release();
  auto& s = KeyStripes::Shared();
  for (size_t i : all) s.At(i).lock();
  held_ = std::move(all);
}

void StripeHold::Release() {
  auto& s = KeyStripes::Shared();
  for (auto i = held_.rbegin(); i != held_.rend(); ++i) s.At(*i).unlock();
  held_.clear();
}

Status RecordingTx::Delete(std::string_view key) {
  note(key);
  return tx_->Delete(key);
}

Status RecordingTx::Put(std::string_view key, std::string_view value) {
  note(key);
  return tx_->Put(key, value);
}

Status RecordingTx::Write(const dbpub::BatchPuter& batch) {
  (void)batch.Range([&](std::string_view key, const std::optional<std::string>&) -> Status {
    note(key);
    return {};
  });
  return tx_->Write(batch);
}

const std::vector<size_t>& RecordingTx::Stripes() {
  // Notes of 7, 3, 7 become 3, 7. Later operations append again, so call this anew after them.
  std::sort(stripes_.begin(), stripes_.end());
  stripes_.erase(std::unique(stripes_.begin(), stripes_.end()), stripes_.end());
  return stripes_;
}

}  // namespace tavmira::mimei::mmdb::redis::detail
