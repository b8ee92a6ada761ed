// The shared core (works, explicit transactions, encodings), strings and hashes.
#include "mimei/mmdb/redis/redis.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <unordered_set>

#include "mimei/mmdb/redis/internal.h"
#include "mimei/mmdb/redis/keylock.h"
#include "pub/coding.h"
#include "pub/format.h"
#include "pub/stdout.h"

namespace tavmira::mimei::mmdb::redis {

using pub::Fail;
using namespace detail;

namespace detail {

// The function-local static is set up once, on the first call, and its shared pointer keeps the
// logger alive, so the returned reference stays good for later callers.
log::Logger& Logger() {
  static std::shared_ptr<log::Logger> l = log::GetPackageLogger("[redis]");
  return *l;
}

// The length in front of the key keeps one user key's elements apart from those of a longer key
// with the same beginning. Under code 0x02 the key "ab" gives 02 00 02 61 62, while "abc" starts
// with 02 00 03. Two bytes hold a length up to 65535.
std::string ElemPrefix(uint8_t code, std::string_view key) {
  std::string s;
  s.reserve(3 + key.size());
  s.push_back(char(code));
  s.push_back(char((key.size() >> 8) & 0xFF));
  s.push_back(char(key.size() & 0xFF));
  s.append(key);
  return s;
}

// The user key runs to the end of the record key, so no length is needed to find where it stops.
std::string MetaKey(uint8_t code, std::string_view key) {
  std::string s(1, char(code));
  s.append(key);
  return s;
}

// Moves a size counter by delta inside the caller's work and gives the new size. A counter that
// falls below 1 is deleted instead of stored, so a missing record stands for size 0: 3 with delta
// -3 removes the record, 3 with delta -1 stores 2.
Result<int64_t> IncrSize(IKvDbApi& v, std::string_view sizeKey, int64_t delta) {
  auto n = Int64(v.Get(sizeKey));
  if (!n) return n;
  int64_t sum = int64_t(uint64_t(*n) + uint64_t(delta));
  if (sum < 1) {
    if (auto s = v.Delete(sizeKey); !s) return Fail(s.error());
    return 0;
  }
  if (auto s = v.Put(sizeKey, PutInt64(sum)); !s) return Fail(s.error());
  return sum;
}

// Keeps the first occurrence of each key in its place: a, b, a gives a, b. The set holds views
// into the caller's strings, not into the growing output, whose reallocations could move short
// strings and leave the views dangling.
std::vector<std::string> Distinct(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    if (seen.insert(k).second) out.push_back(k);
  }
  return out;
}

// Deletes the records of a range and the key's own record with them. The keys are gathered first,
// so no record is deleted while the walk over the range is still running. The result counts the
// range's records, not the one under metaKey.
Result<int64_t> DeleteItems(IKvDbApi& v, std::string_view start, std::string_view limit,
                            std::string_view metaKey) {
  std::vector<std::string> keys;
  auto s = WalkRange(v, start, limit, [&](std::string_view k, std::string_view) -> Result<bool> {
    keys.emplace_back(k);
    return true;
  });
  if (!s) return Fail(s.error());
  for (const auto& k : keys) {
    if (auto d = v.Delete(k); !d) return Fail(d.error());
  }
  if (auto d = v.Delete(metaKey); !d) return Fail(d.error());
  return int64_t(keys.size());
}

}  // namespace detail

// ---- encodings ----

std::string PutInt64(int64_t v) {
  // The cast to unsigned keeps the bit pattern, so a negative number comes back unchanged through
  // Int64.
  std::string s;
  pub::PutFixed64(&s, uint64_t(v));
  return s;
}

Result<int64_t> Int64(const Result<Bytes>& r) {
  if (!r) return Fail(r.error());
  // An absent counter reads as 0, which matches IncrSize deleting the record when the size reaches
  // 0.
  if (!*r || (*r)->empty()) return 0;
  const std::string& b = **r;
  // A length other than 8 is refused before decoding, which reads 8 bytes without knowing how many
  // there are.
  if (b.size() != 8) return Fail(ErrInteger);
  return int64_t(pub::DecodeFixed64(b.data()));
}

Result<int64_t> StrInt64(const Result<Bytes>& r) {
  if (!r) return Fail(r.error());
  if (!*r) return 0;
  std::string_view t = **r;
  std::string_view digits = t;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off by hand. The
  // full text stays in t for the error messages.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') digits = "x";  // "+-1" is no number
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Syntax is judged before range. On overflow from_chars still moves p past all matching digits,
  // so twenty nines followed by a letter is a syntax error, and twenty nines alone go on to the
  // range error. Empty text fails here, unlike in Int64, where it counts as 0.
  if (digits.empty() || p != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return Fail(pub::Errorf("strconv.ParseInt: parsing %s: invalid syntax", pub::Quote(t)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(pub::Errorf("strconv.ParseInt: parsing %s: value out of range", pub::Quote(t)));
  }
  return v;
}

std::string EncodeKVKey(std::string_view key) { return MetaKey(KVType, key); }
std::string EncodeHashKey(std::string_view key, std::string_view field) {
  return ElemPrefix(HashType, key).append(field);
}
std::string EncodeHSizeKey(std::string_view key) { return MetaKey(HSizeType, key); }
// The sequence is written most significant byte first, so for non-negative numbers byte order
// equals list order: 0x40000000 ends in 40 00 00 00 and the next item in 40 00 00 01.
std::string EncodeListKey(std::string_view key, int32_t seq) {
  std::string s = ElemPrefix(ListType, key);
  uint32_t u = uint32_t(seq);
  for (int i = 3; i >= 0; i--) s.push_back(char((u >> (8 * i)) & 0xFF));
  return s;
}
std::string EncodeLMetaKey(std::string_view key) { return MetaKey(LMetaType, key); }
std::string EncodeSetKey(std::string_view key, std::string_view member) {
  return ElemPrefix(SetType, key).append(member);
}
std::string EncodeSSizeKey(std::string_view key) { return MetaKey(SSizeType, key); }
std::string EncodeZSetKey(std::string_view key, std::string_view member) {
  return ElemPrefix(ZSetType, key).append(member);
}
// The score has a fixed width of 8 bytes between user key and member, so DecodeZScoreKey can find
// both without a separator, and members with equal scores still get records of their own.
std::string EncodeZScoreKey(std::string_view key, int64_t score, std::string_view member) {
  std::string s = ElemPrefix(ZScoreType, key);
  uint64_t u = uint64_t(score);
  for (int i = 7; i >= 0; i--) s.push_back(char((u >> (8 * i)) & 0xFF));
  s.append(member);
  return s;
}
std::string EncodeZSizeKey(std::string_view key) { return MetaKey(ZSizeType, key); }

namespace {
// Reverses ElemPrefix for hash, set and sorted-set members; the caller supplies the error that
// names its kind. For 02 00 02 61 62 78 the length is 2, the key "ab" and the element "x". A
// record that ends right after the key gives an empty element.
Result<ElemKey> DecodeElem(std::string_view ek, uint8_t code, const Error& err) {
  if (ek.size() < 3 || uint8_t(ek[0]) != code) return Fail(err);
  size_t n = (size_t(uint8_t(ek[1])) << 8) | uint8_t(ek[2]);
  // Without this test a length larger than the remaining bytes would make the second substr throw.
  if (ek.size() < 3 + n) return Fail(err);
  return ElemKey{std::string(ek.substr(3, n)), std::string(ek.substr(3 + n))};
}
}  // namespace

Result<ElemKey> DecodeHashKey(std::string_view ek) { return DecodeElem(ek, HashType, ErrHashKey); }
Result<ElemKey> DecodeSetKey(std::string_view ek) { return DecodeElem(ek, SetType, ErrSetKey); }
Result<ElemKey> DecodeZSetKey(std::string_view ek) { return DecodeElem(ek, ZSetType, ErrZSetKey); }

Result<ZScoreKey> DecodeZScoreKey(std::string_view ek) {
  if (ek.size() < 3 || uint8_t(ek[0]) != ZScoreType) return Fail(ErrZScoreKey);
  size_t n = (size_t(uint8_t(ek[1])) << 8) | uint8_t(ek[2]);
  if (ek.size() < 3 + n) return Fail(ErrZScoreKey);
  // 11 is the 3 header bytes plus the 8 score bytes. With a 2-byte key the score takes offsets 5
  // to 12 and the member starts at 13.
  if (ek.size() < 11 + n) {
    pub::Stdout(" pos+10 > len(ek)\n");
    return Fail(ErrZScoreKey);
  }
  uint64_t u = 0;
  // Rebuilds the number from its high byte down; the cast to signed then restores negative scores.
  for (size_t i = 0; i < 8; i++) u = (u << 8) | uint8_t(ek[3 + n + i]);
  return ZScoreKey{std::string(ek.substr(3, n)), std::string(ek.substr(11 + n)), int64_t(u)};
}

Bytes Find(dbpub::IIterator& it, std::string_view key) {
  // A seek may land on a later key when the wanted one is missing, so the key found is compared
  // before its value is taken. The value is copied, since the callers move the same iterator on to
  // the next key.
  if (it.Seek(key) && it.Key() == key) return std::string(it.Value());
  return std::nullopt;
}

// ---- works and transactions ----

RedisDb::~RedisDb() {
  // A destructor has no way to report a failed rollback, so the result is dropped on purpose.
  if (tr_) (void)tr_->Rollback();
}

Status RedisDb::View(const Body& fn) {
  auto snap = scoped_ ? scoped_->NewScopedSnapshot() : db_->NewSnapshot();
  if (!snap) return Fail(snap.error());
  // release() hands the snapshot's ownership to the view's unique_ptr, so snap must not be used
  // for it afterwards.
  dbpub::KvDbReadApi view(std::unique_ptr<dbpub::IKvDbReadApi>(snap->release()));
  auto s = fn(view);
  // The snapshot is released after fn has finished, whether fn succeeded or not, and fn's result
  // is returned after that.
  if (auto* sn = view.Snapshot()) sn->Release();
  return s;
}

// Commands of the node that write the same records commit one at a time: the first attempt
// learns the records and takes their stripes, a retry runs with them held, so only a writer
// from outside the commands (a transaction a client holds open) can still make it fail.
Status RedisDb::Update(const Body& fn) {
  // Declared outside the loop so that stripes taken in one attempt stay held through the next
  // ones, until the function returns.
  detail::StripeHold hold;
  for (int attempt = 1;; attempt++) {
    auto opened = scoped_ ? scoped_->OpenScopedTransaction(false) : db_->OpenTransaction(false);
    if (!opened) return Fail(opened.error());
    detail::RecordingTx tx(std::move(*opened), db_.get());
    // An error from fn itself ends the call without a retry. Since a conflict runs fn again from
    // the start, fn must reset whatever it captured from outside, as SetNX and HDel do.
    if (auto s = fn(tx); !s) {
      (void)tx.Rollback();
      return s;
    }
    // In the first attempt the stripes are taken after fn has read, so another command may have
    // committed in between and the commit can still conflict. A retry that touches the same
    // stripes finds them covered and takes nothing new.
    if (!hold.Covers(tx.Stripes())) hold.Take(tx.Stripes());
    auto c = tx.Commit();
    if (c) return {};
    // A conflict alone is worth another run; other commit errors go straight to the caller.
    if (!c.error().Is(dbpub::ErrTransactionModify)) return c;
    pub::StdoutNow("db data modify retry\n");
    // Conflicts in attempts 1 and 2 go round again, and the third one ends the call with the
    // conflict error.
    if (attempt >= 3) return Fail(dbpub::ErrTransactionModify);
  }
}

Status RedisDb::doReadWork(const Body& fn) {
  // Inside an explicit transaction the read goes through that transaction instead of a new
  // snapshot.
  if (tr_) return fn(*tr_);
  return View(fn);
}

Status RedisDb::doWriteWork(const Body& fn) {
  // No commit happens here: the writes wait for Commit. If fn fails, the transaction stays open
  // with what fn had already written, and the caller decides between Commit and Rollback.
  if (tr_) return fn(*tr_);
  return Update(fn);
}

Status RedisDb::Begin(bool readOnly) {
  // Transactions do not nest: a second Begin fails and leaves the open one as it was.
  if (tr_) {
    return Fail(
        pub::Errorf("tr is not nil:%v", fmt::format("&{{{}}}", static_cast<void*>(tr_.get()))));
  }
  // Opened through db_ even when scoped_ is there, because this transaction outlives the call,
  // while a scoped one must end within it.
  auto tx = db_->OpenTransaction(readOnly);
  if (!tx) return Fail(tx.error());
  tr_ = std::make_unique<detail::RecordingTx>(std::move(*tx), db_.get());
  return {};
}

Result<uint64_t> RedisDb::Commit() {
  if (!tr_) return Fail(ErrNoTransaction);
  // Taking the transaction out of tr_ first ends the explicit mode whatever the commit gives.
  // After a failed commit the commands run on their own again and a new Begin is possible.
  auto tx = std::move(tr_);
  // Its commit waits for the commands writing its records, as theirs wait for it.
  detail::StripeHold hold;
  // The cast relies on Begin storing a RecordingTx in tr_. The stripes are taken before the commit
  // and released on return.
  hold.Take(static_cast<detail::RecordingTx&>(*tx).Stripes());
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return 0;
}

Status RedisDb::Rollback() {
  if (!tr_) return Fail(ErrNoTransaction);
  // As in Commit, tr_ is empty afterwards even if the rollback reports an error.
  auto tx = std::move(tr_);
  return tx->Rollback();
}

// ---- strings ----

Status RedisDb::Set(std::string_view key, std::string_view value) {
  if (auto s = CheckKey(key); !s) return s;
  if (auto s = CheckValue(value); !s) return s;
  std::string k = EncodeKVKey(key);
  // A write that reads nothing commits as its own transaction would, less the transaction's
  // private table and its check against writes in between (which could only retry it).
  if (!tr_ && blind_) {
    detail::StripeHold hold;  // a command's retry holding k finishes first
    // The stripe is computed from the encoded key, the form in which the transactions write the
    // record, so that both sides meet on the same stripe.
    hold.Take({detail::KeyStripes::Of(db_.get(), k)});
    return blind_->BlindPut(k, value);
  }
  // Reached inside an explicit transaction, where the write must wait for its Commit, or when the
  // database offers no blind writes.
  return doWriteWork([&](IKvDbApi& v) { return v.Put(k, value); });
}

Result<Bytes> RedisDb::GetOpt(std::string_view key) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  std::string k = EncodeKVKey(key);
  Bytes out;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    auto r = v.Get(k);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!s) {
    // A missing key is no error and leaves no log line; it comes back as none.
    Logger().Error("RedisDb Get err=%s", s.error().String());
    return Fail(s.error());
  }
  return out;
}

Result<Bytes> RedisDb::GetSetOpt(std::string_view key, std::string_view value) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (auto s = CheckValue(value); !s) return Fail(s.error());
  std::string k = EncodeKVKey(key);
  Bytes out;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    auto r = v.Get(k);
    if (!r) return Fail(r.error());
    // The old value is read in the transaction that replaces it, so after a commit it is the value
    // that was replaced. A retry overwrites what an earlier attempt left in out.
    out = std::move(*r);
    return v.Put(k, value);
  });
  if (!s) return Fail(s.error());
  return out;
}

// Stores only when the key holds no value, as Redis does.
Result<int64_t> RedisDb::SetNX(std::string_view key, std::string_view value) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (auto s = CheckValue(value); !s) return Fail(s.error());
  std::string k = EncodeKVKey(key);
  int64_t stored = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    // Reset for each attempt: the first may set it to 1 and then lose the commit to another
    // writer, whose value the retry finds, and the answer must then be 0.
    stored = 0;
    auto r = v.Get(k);
    if (!r) return Fail(r.error());
    if (*r) return {};
    if (auto p = v.Put(k, value); !p) return p;
    stored = 1;
    return {};
  });
  if (!s) return Fail(s.error());
  return stored;
}

Result<int64_t> RedisDb::Exists(std::string_view key) {
  // The lambda lends the private doReadWork to the free helper, so the check also respects an open
  // explicit transaction.
  return KeyExists([this](const Body& b) { return doReadWork(b); }, key, EncodeKVKey(key));
}

// The number of keys given, whether they held a value or not, a key given twice counted twice;
// each is deleted once.
Result<int64_t> RedisDb::Del(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  auto once = Distinct(keys);
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    for (const auto& key : once) {
      if (auto d = v.Delete(EncodeKVKey(key)); !d) return d;
    }
    return {};
  });
  if (!s) return Fail(s.error());
  // Uses the list as given, not the distinct one: deleting a, a gives 2.
  return int64_t(keys.size());
}

// Every pair is tested before the first write: a refused call changes nothing, also inside
// an explicit transaction.
Status RedisDb::MSet(const std::vector<KVPair>& pairs) {
  if (pairs.empty()) return {};
  for (const auto& p : pairs) {
    if (auto s = CheckKey(p.Key); !s) return s;
    if (auto s = CheckValue(p.Value); !s) return s;
  }
  return doWriteWork([&](IKvDbApi& v) -> Status {
    // The puts run in the order given, so for a key listed twice the last value stays.
    for (const auto& p : pairs) {
      if (auto s = v.Put(EncodeKVKey(p.Key), p.Value); !s) return s;
    }
    return {};
  });
}

Result<std::vector<Bytes>> RedisDb::MGetOpt(const std::vector<std::string>& keys) {
  std::vector<Bytes> out;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    out.assign(keys.size(), std::nullopt);
    // One iterator serves all the lookups, so the keys may come in any order, and out[i] answers
    // keys[i].
    auto it = v.NewIterator("", "");
    for (size_t i = 0; i < keys.size(); i++) {
      if (auto c = CheckKey(keys[i]); !c) return c;
      out[i] = Find(*it, EncodeKVKey(keys[i]));
    }
    // Find gives none for a failed seek as well as for a missing key, so the iterator is asked for
    // its error before the answers are trusted.
    if (auto e = it->Error()) return Fail(e);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<int64_t> RedisDb::Incr(std::string_view key) { return IncrBy(key, 1); }
Result<int64_t> RedisDb::Decr(std::string_view key) { return IncrBy(key, -1); }
Result<int64_t> RedisDb::DecrBy(std::string_view key, int64_t delta) {
  // Negating as unsigned avoids the undefined overflow of negating INT64_MIN, which here stays
  // INT64_MIN. Other values turn round as expected: 5 becomes -5.
  return IncrBy(key, int64_t(0 - uint64_t(delta)));
}

// The counter is kept as decimal text in an ordinary string record, so Get reads it too. An absent
// key counts from 0: "41" with delta 1 stores "42", and no value with delta -1 stores "-1". Text
// that is no integer fails before the write.
Result<int64_t> RedisDb::IncrBy(std::string_view key, int64_t delta) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  std::string k = EncodeKVKey(key);
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    auto old = StrInt64(v.Get(k));
    if (!old) return Fail(old.error());
    // Unsigned addition gives a defined wrap where signed overflow would be undefined: INT64_MAX
    // plus 1 becomes INT64_MIN.
    n = int64_t(uint64_t(*old) + uint64_t(delta));
    return v.Put(k, fmt::format("{}", n));
  });
  if (!s) return Fail(s.error());
  return n;
}

// ---- hashes ----

namespace {

Status CheckField(std::string_view key, std::string_view field) {
  if (auto s = CheckKey(key); !s) return s;
  if (field.empty() || field.size() > MaxHashFieldSize) return Fail(ErrHashFieldSize);
  return {};
}

// Sets one field; gives the change of the field count: +1 for a new field, -1 for a field
// removed by an empty value, 0 otherwise. A record with an empty value would not survive the
// commit, so an empty value deletes the field and the count stays equal to what is stored.
Result<int> hSetItem(IKvDbApi& v, const std::string& fk, std::string_view value) {
  auto r = v.Get(fk);
  if (!r) return Fail(r.error());
  if (value.empty()) {
    // Removing a field that is not there writes nothing and leaves the count alone.
    if (!*r) return 0;
    if (auto s = v.Delete(fk); !s) return Fail(s.error());
    return -1;
  }
  if (auto s = v.Put(fk, value); !s) return Fail(s.error());
  // r still holds what was read before the put, so it tells a new field from an overwritten one.
  return *r ? 0 : 1;
}

// The prefix carries the key's length, so the range takes in this hash's fields and not those of a
// hash whose key merely begins the same way. The result is the number of fields found, not the
// stored counter.
Result<int64_t> hDelete(IKvDbApi& v, std::string_view key) {
  std::string prefix = ElemPrefix(HashType, key);
  return DeleteItems(v, prefix, dbpub::AfterBytes(prefix), EncodeHSizeKey(key));
}

}  // namespace

Result<int64_t> RedisDb::HSet(std::string_view key, std::string_view field,
                              std::string_view value) {
  if (auto s = CheckField(key, field); !s) return Fail(s.error());
  if (auto s = CheckValue(value); !s) return Fail(s.error());
  std::string fk = EncodeHashKey(key, field);
  std::string sk = EncodeHSizeKey(key);
  int64_t isNew = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    auto d = hSetItem(v, fk, value);
    if (!d) return Fail(d.error());
    // Removing a field with an empty value gives -1 here but is reported as 0, like an overwrite.
    isNew = *d > 0 ? 1 : 0;
    // Overwriting an existing field leaves the size record unwritten, while adding or removing one
    // changes field and size in the same transaction.
    if (*d != 0) {
      if (auto n = IncrSize(v, sk, *d); !n) return Fail(n.error());
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return isNew;
}

Result<Bytes> RedisDb::HGetOpt(std::string_view key, std::string_view field) {
  if (auto s = CheckField(key, field); !s) return Fail(s.error());
  std::string fk = EncodeHashKey(key, field);
  return readResult<Bytes>([&](IKvDbApi& v) { return v.Get(fk); });
}

// A field given twice counts once: each pair's read sees the writes of the pairs before it.
Status RedisDb::HMset(std::string_view key, const std::vector<FVPair>& pairs) {
  if (pairs.empty()) return {};
  for (const auto& p : pairs) {
    if (auto s = CheckField(key, p.Field); !s) return s;
    if (auto s = CheckValue(p.Value); !s) return s;
  }
  return doWriteWork([&](IKvDbApi& v) -> Status {
    // Lives inside the body, so a retry starts again from 0. The sum goes to the counter once: two
    // new fields and one removed give +1.
    int64_t delta = 0;
    for (const auto& p : pairs) {
      auto d = hSetItem(v, EncodeHashKey(key, p.Field), p.Value);
      if (!d) return Fail(d.error());
      delta += *d;
    }
    if (auto n = IncrSize(v, EncodeHSizeKey(key), delta); !n) return Fail(n.error());
    return {};
  });
}

Result<std::vector<Bytes>> RedisDb::HMgetOpt(std::string_view key,
                                             const std::vector<std::string>& fields) {
  std::vector<Bytes> out;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    // Results keep the order of fields, with none where the hash has no such field. One invalid
    // field fails the whole call.
    out.assign(fields.size(), std::nullopt);
    auto it = v.NewIterator("", "");
    for (size_t i = 0; i < fields.size(); i++) {
      if (auto c = CheckField(key, fields[i]); !c) return c;
      out[i] = Find(*it, EncodeHashKey(key, fields[i]));
    }
    if (auto e = it->Error()) return Fail(e);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// A field given twice counts once: each read sees the deletions before it.
Result<int64_t> RedisDb::HDel(std::string_view key, const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    if (auto c = CheckField(key, f); !c) return Fail(c.error());
  }
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    // A retry counts its own deletions from 0; otherwise those of the lost attempt would be
    // subtracted from the size as well.
    n = 0;
    for (const auto& f : fields) {
      std::string fk = EncodeHashKey(key, f);
      auto r = v.Get(fk);
      if (!r) return Fail(r.error());
      if (!*r) continue;
      if (auto d = v.Delete(fk); !d) return d;
      n++;
    }
    // Must equal the number of fields really deleted. Removing both fields of a two-field hash
    // takes the counter to 0, and IncrSize drops its record.
    if (auto c = IncrSize(v, EncodeHSizeKey(key), -n); !c) return Fail(c.error());
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

Result<int64_t> RedisDb::HIncrBy(std::string_view key, std::string_view field, int64_t delta) {
  if (auto s = CheckField(key, field); !s) return Fail(s.error());
  std::string fk = EncodeHashKey(key, field);
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    auto old = StrInt64(v.Get(fk));
    if (!old) return Fail(old.error());
    n = int64_t(uint64_t(*old) + uint64_t(delta));
    // The formatted number is never empty, so hSetItem stores it and gives 1 for a new field or 0
    // for an existing one, never -1.
    auto d = hSetItem(v, fk, fmt::format("{}", n));
    if (!d) return Fail(d.error());
    if (*d != 0) {
      if (auto c = IncrSize(v, EncodeHSizeKey(key), *d); !c) return Fail(c.error());
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

namespace {
// The common walk behind HGetAll, HKeys and HValues: make turns each field and value into one
// result item, and work brings in the caller's private doReadWork. A hash without fields gives an
// empty list, not an error.
template <class T, class Make>
Result<std::vector<T>> hList(RedisDb& db, std::string_view key, Make make,
                             const std::function<Status(const Body&)>& work) {
  (void)db;
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  std::string prefix = ElemPrefix(HashType, key);
  std::vector<T> out;
  auto s = work([&](IKvDbApi& v) -> Status {
    out.clear();
    out.reserve(16);
    return WalkPrefix(v, prefix, [&](std::string_view k, std::string_view val) -> Result<bool> {
      // The record key still carries type code, length and user key; decoding leaves the field
      // name. One malformed record ends the walk with an error instead of being skipped.
      auto d = DecodeHashKey(k);
      if (!d) return Fail(d.error());
      out.push_back(make(std::move(d->elem), val));
      return true;
    });
  });
  if (!s) return Fail(s.error());
  return out;
}
}  // namespace

Result<std::vector<FVPair>> RedisDb::HGetAll(std::string_view key) {
  auto r = hList<FVPair>(
      *this, key,
      [](std::string f, std::string_view v) {
        return FVPair{std::move(f), std::string(v)};
      },
      [this](const Body& b) { return doReadWork(b); });
  // A key of invalid size is the caller's mistake and is not logged. A malformed record gets a
  // line of its own before the general one.
  if (!r && !r.error().Is(ErrKeySize)) {
    if (r.error().Is(ErrHashKey)) {
      Logger().Error("HGetAll hDecodeHashKey err=%s", r.error().String());
    }
    Logger().Error("HGetAll  err=%s", r.error().String());
  }
  return r;
}

Result<std::vector<std::string>> RedisDb::HKeys(std::string_view key) {
  return hList<std::string>(
      *this, key, [](std::string f, std::string_view) { return f; },
      [this](const Body& b) { return doReadWork(b); });
}

Result<std::vector<std::string>> RedisDb::HValues(std::string_view key) {
  // The value is copied into a string of its own, since the view passed in belongs to the walk.
  return hList<std::string>(
      *this, key, [](std::string, std::string_view v) { return std::string(v); },
      [this](const Body& b) { return doReadWork(b); });
}

Result<int64_t> RedisDb::HLen(std::string_view key) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  std::string sk = EncodeHSizeKey(key);
  // Reads the stored counter instead of walking the fields, so the cost does not grow with the
  // hash. This is why field writes must keep the counter in step.
  return readResult<int64_t>([&](IKvDbApi& v) { return Int64(v.Get(sk)); });
}

Result<int64_t> RedisDb::HClear(std::string_view key) {
  // hDelete removes fields and counter in one write work, so a commit never leaves one without the
  // other.
  return ClearKey([this](const Body& b) { return doWriteWork(b); }, key, hDelete);
}

Result<int64_t> RedisDb::HMclear(const std::vector<std::string>& keys) {
  return ClearKeys([this](const Body& b) { return doWriteWork(b); }, keys, hDelete);
}

Result<int64_t> RedisDb::HKeyExists(std::string_view key) {
  // Looks for the size record rather than a field: it is there while the hash has fields, because
  // IncrSize deletes it at 0.
  return KeyExists([this](const Body& b) { return doReadWork(b); }, key, EncodeHSizeKey(key));
}

}  // namespace tavmira::mimei::mmdb::redis
