// The backup hash tree (see backup_tree.h).
#include "mimei/backup_tree.h"

#include <openssl/sha.h>

#include "mimei/internal.h"
#include "mimei/mmdb/backup.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "pub/format.h"
#include "pub/gob.h"

namespace tavmira::mimei {

namespace {

constexpr size_t kMacLen = 32;
constexpr uint64_t kFanOut = 5;

// The SHA-256 of the concatenation of at most five hashes.
class Sha {
 public:
  void Add(std::string_view v) { buf_.append(v); }
  std::string Sum() const {
    std::string d(kMacLen, '\0');
    ::SHA256(reinterpret_cast<const unsigned char*>(buf_.data()), buf_.size(),
             reinterpret_cast<unsigned char*>(d.data()));
    return d;
  }

 private:
  std::string buf_;
};

// The first node of a level of span `span` that covers sequence s (or 0).
uint64_t NodeOf(uint64_t s, uint64_t span) { return s == 0 ? 0 : (s - 1) / span * span; }

}  // namespace

// Replaces the whole record, so a caller changing one level must read the list with getMacs first,
// as travelMac does.
pub::Status setMacs(platform::bolt::Bucket& b, uint64_t pos, const Macs& macs) {
  std::vector<pv::Bytes> list;
  list.reserve(macs.size());
  for (const auto& m : macs) list.emplace_back(m.begin(), m.end());
  auto enc = pub::Obj2Gob(list);
  if (!enc) return pub::Fail(enc.error());
  return b.Put(mmdb::dbpub::MakeMacNodeKey(pos),
               std::string_view(reinterpret_cast<const char*>(enc->data()), enc->size()));
}

pub::Result<Macs> getMacs(platform::bolt::Bucket& b, uint64_t pos) {
  auto v = b.Get(mmdb::dbpub::MakeMacNodeKey(pos));
  if (!v) return pub::Fail(v.error());
  if (!*v) return Macs{};
  std::vector<pv::Bytes> list;
  auto data = std::span(reinterpret_cast<const uint8_t*>((*v)->data()), (*v)->size());
  if (auto s = pub::Gob2Obj(data, list); !s) return pub::Fail(s.error());
  Macs out;
  out.reserve(list.size());
  for (const auto& m : list) out.emplace_back(m.begin(), m.end());
  return out;
}

pub::Result<std::string> getLeafMac(platform::bolt::Bucket& b, uint64_t seq) {
  auto key = b.Get(mmdb::dbpub::MakeBackupDBUpdateKey(seq));
  if (!key) return pub::Fail(key.error());
  if (!*key) return std::string(kMacLen, '\0');  // a gap of the change log
  // An update record without its data record is an error, unlike a missing update record, which is
  // a plain gap.
  auto data = b.Get(mmdb::dbpub::MakeBackupDBDataKey(**key, seq));
  if (!data) return pub::Fail(data.error());
  if (!*data) return pub::Fail(pub::Errorf("getLeafMac no data record for seq %d", seq));
  if ((*data)->empty()) return Sha().Sum();
  if ((*data)->size() < kMacLen) return pub::Fail(mmdb::ErrBadBackupValue);
  // The last 32 bytes are the digest: a 40-byte record gives bytes 8 to 39.
  return (*data)->substr((*data)->size() - kMacLen);
}

pub::Result<std::string> getLevelMac(platform::bolt::Bucket& b, int level, uint64_t pos) {
  if (level == 0) return getLeafMac(b, pos);
  auto m = getMacs(b, pos);
  if (!m) return pub::Fail(m.error());
  // A short list means the lower levels at this position have not been built yet.
  if (m->size() < size_t(level))
    return pub::Fail(pub::Errorf("getLevelMac pos=%d has %d levels, want %d", pos,
                                 int64_t(m->size()), int64_t(level)));
  return (*m)[level - 1];
}

pub::Result<std::string> travelMac(
    platform::bolt::Bucket& b, uint64_t start, uint64_t end,
    const std::function<pub::Result<platform::bolt::Bucket>()>& renew) {
  constexpr uint64_t kNodesPerBatch = 1 << 14;
  uint64_t written = 0;
  uint64_t child = 1;  // span of a child: 1 for leaves
  for (int level = 0;; level++) {
    // With start 7 and end 13, level 0 redoes the nodes at 5 and 10. Level 1 has span 25 and
    // redoes the node at 0 from its children at 0, 5 and 10; as 25 reaches 13, that is the root.
    uint64_t span = child * kFanOut;
    if (end >= 2)
      for (uint64_t p = NodeOf(start, span); p + 1 < end; p += span) {
        // Read afresh at each level, because the level below may just have stored its own entry in
        // the same record.
        auto macs = getMacs(b, p);
        if (!macs) return pub::Fail(macs.error());
        if (macs->size() < size_t(level))
          return pub::Fail(pub::Errorf("len(fatherMacs %s) < level %s", std::to_string(p),
                                       std::to_string(level)));
        Sha h;
        for (uint64_t j = 0; j < kFanOut; j++) {
          // Leaves are p + 1 .. p + 5; nodes below are at p, p + 5^k, ...
          uint64_t at = level == 0 ? p + j + 1 : p + j * child;
          // A leaf counts if its own sequence is below end, a node if its first sequence, at + 1,
          // is. Children ascend, so the first one outside ends the loop.
          if (level == 0 ? at >= end : at + 1 >= end) break;
          auto m = getLevelMac(b, level, at);
          if (!m) return pub::Fail(m.error());
          h.Add(*m);
        }
        // A node seen for the first time gets a new entry; one that was partly filled by an
        // earlier update has its entry overwritten.
        if (macs->size() == size_t(level))
          macs->push_back(h.Sum());
        else
          (*macs)[level] = h.Sum();
        if (auto s = setMacs(b, p, *macs); !s) return pub::Fail(s.error());
        // Comes after setMacs, so the node just finished belongs to the batch. b is the caller's
        // own bucket, so the caller too continues with the renewed one.
        if (renew && ++written % kNodesPerBatch == 0) {
          auto nb = renew();
          if (!nb) return pub::Fail(nb.error());
          b = std::move(*nb);
        }
      }
    // The comparison is with end, not the last sequence: with end 5 one level is enough, while end
    // 6 has just five leaves yet gets a second level above them.
    if (span >= end) {
      auto root = getLevelMac(b, level + 1, 0);
      if (!root && end < 2) return Sha().Sum();  // nothing backed up: the empty node
      return root;
    }
    child = span;
  }
}

}  // namespace tavmira::mimei
