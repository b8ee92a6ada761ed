// Lists: items under sequences head..tail, the meta record holding head and tail (two
// little-endian 32-bit numbers).
#include "mimei/mmdb/redis/internal.h"
#include "pub/coding.h"

namespace tavmira::mimei::mmdb::redis {

using pub::Fail;
using namespace detail;

namespace {

// Keeps each list as one record per item under consecutive sequence numbers, plus a meta record
// with the first and last number. Commands read the meta record, turn an index or an end into a
// sequence, touch the items and write the new bounds in the same transaction. Pushes, pops and
// trims share one helper each, with a flag for the end they work on. Bodies may run more than
// once, so what they hand back is set afresh on each run.
struct Meta {
  int32_t head = listInitialSeq;
  int32_t tail = listInitialSeq;
  // Worked out from head and tail, not stored. An absent list has head equal to tail but size 0,
  // so emptiness must be judged by this field.
  int64_t size = 0;
};

Result<Meta> lGetMeta(IKvDbApi& v, std::string_view key) {
  auto r = v.Get(EncodeLMetaKey(key));
  if (!r) return Fail(r.error());
  Meta m;
  if (!*r) return m;
  const std::string& b = **r;
  if (b.size() != 8) return Fail(ErrInteger);
  m.head = int32_t(pub::DecodeFixed32(b.data()));
  m.tail = int32_t(pub::DecodeFixed32(b.data() + 4));
  // Both ends count, so head 10 and tail 12 give 3. The sum is done in 64 bits so that it cannot
  // overflow.
  m.size = int64_t(m.tail) - m.head + 1;
  return m;
}

Status lSetMeta(IKvDbApi& v, std::string_view key, int32_t head, int32_t tail) {
  int64_t size = int64_t(tail) - head + 1;
  std::string mk = EncodeLMetaKey(key);
  // The size is 0 when head stands one past tail, as after the last item is removed. Deleting the
  // record then is what makes an emptied list stop existing.
  if (size == 0) return v.Delete(mk);
  if (size < 0) {
    Logger().Error("invalid meta sequence range [%d, %d]", head, tail);
    return {};
  }
  std::string b;
  pub::PutFixed32(&b, uint32_t(head));
  pub::PutFixed32(&b, uint32_t(tail));
  return v.Put(mk, b);
}

Result<int64_t> lDelete(IKvDbApi& v, std::string_view key) {
  auto m = lGetMeta(v, key);
  if (!m) return Fail(m.error());
  if (m->size <= 0) {
    if (auto d = v.Delete(EncodeLMetaKey(key)); !d) return Fail(d.error());
    return 0;
  }
  std::string hi = EncodeListKey(key, m->tail);
  // The limit itself is not deleted, and the tail's key with a zero byte added is the smallest
  // string above that key.
  hi.push_back('\0');  // the tail's key included
  return DeleteItems(v, EncodeListKey(key, m->head), hi, EncodeLMetaKey(key));
}

// An empty item would be committed as a deletion and leave a gap in the sequences.
Status CheckItems(const std::vector<std::string>& values) {
  for (const auto& x : values) {
    if (x.empty() || x.size() > MaxValueSize) return Fail(ErrValueSize);
  }
  return {};
}

}  // namespace

namespace {
Result<int64_t> lpush(RedisDb& db, const std::function<Status(const Body&)>& work,
                      std::string_view key, const std::vector<std::string>& values, bool head) {
  (void)db;
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (auto s = CheckItems(values); !s) return Fail(s.error());
  int64_t n = 0;
  auto s = work([&](IKvDbApi& v) -> Status {
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    n = m->size;
    // Leaving here reports the current length without writing, and keeps values.size() - 1 below
    // from wrapping around on an empty vector.
    if (values.empty()) return {};
    int64_t step = head ? -1 : 1;
    // The first item of an empty list sits on the starting sequence itself; otherwise the push
    // begins one step beyond the end it works on.
    int64_t first = m->size == 0 ? (head ? m->head : m->tail) : (head ? m->head - 1 : m->tail + 1);
    // With the head at 10, pushing three values to the front uses 9, 8 and 7, so first is 9 and
    // last is 7.
    int64_t last = first + int64_t(values.size() - 1) * step;
    // The furthest sequence is tested before the first Put, so a push that does not fit writes
    // none of its values.
    if (last < listMinSeq || last > listMaxSeq) return Fail(ErrListSeq);
    for (size_t i = 0; i < values.size(); i++) {
      auto p = v.Put(EncodeListKey(key, int32_t(first + int64_t(i) * step)), values[i]);
      if (!p) return p;
    }
    // On an empty list the end not pushed to must be set as well: three values pushed to the front
    // from sequence s give head s - 2 and tail s.
    auto ms = head ? lSetMeta(v, key, int32_t(last), m->size == 0 ? int32_t(first) : m->tail)
                   : lSetMeta(v, key, m->size == 0 ? int32_t(first) : m->head, int32_t(last));
    if (!ms) return ms;
    n = m->size + int64_t(values.size());
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

Result<Bytes> lpop(const std::function<Status(const Body&)>& work, std::string_view key,
                   bool head) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  Bytes out;
  auto s = work([&](IKvDbApi& v) -> Status {
    // A value left from an earlier run must not be returned if this run finds the list empty.
    out.reset();
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    if (m->size <= 0) return {};
    int32_t seq = head ? m->head : m->tail;
    std::string ik = EncodeListKey(key, seq);
    auto r = v.Get(ik);
    if (!r) return Fail(r.error());
    if (auto d = v.Delete(ik); !d) return d;
    out = std::move(*r);
    // Popping the only item puts head one past tail, and lSetMeta then deletes the meta record.
    return head ? lSetMeta(v, key, m->head + 1, m->tail) : lSetMeta(v, key, m->head, m->tail - 1);
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<int32_t> ltrim(const std::function<Status(const Body&)>& work, std::string_view key,
                      int32_t n, bool head) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  if (n <= 0) return 0;
  int32_t removed = 0;
  auto s = work([&](IKvDbApi& v) -> Status {
    removed = 0;
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    if (m->size <= 0) return {};
    int32_t s0, e0;
    if (head) {
      s0 = m->head;
      // With head 10, tail 12 and n 10 the end would be 19 and is cut to 12. The sum is done in 64
      // bits because head plus a large n may not fit in 32.
      e0 = int32_t(std::min<int64_t>(int64_t(m->head) + n - 1, m->tail));
    } else {
      s0 = int32_t(std::max<int64_t>(m->head, int64_t(m->tail) - n + 1));
      e0 = m->tail;
    }
    for (int64_t q = s0; q <= e0; q++) {
      if (auto d = v.Delete(EncodeListKey(key, int32_t(q))); !d) return d;
    }
    removed = e0 - s0 + 1;
    // When everything is removed, the new bounds describe a size of 0 and the meta record goes
    // too.
    return head ? lSetMeta(v, key, e0 + 1, m->tail) : lSetMeta(v, key, m->head, s0 - 1);
  });
  if (!s) return Fail(s.error());
  return removed;
}
}  // namespace

Result<int64_t> RedisDb::LPush(std::string_view key, const std::vector<std::string>& values) {
  return lpush(
      *this, [this](const Body& b) { return doWriteWork(b); }, key, values, true);
}
Result<int64_t> RedisDb::RPush(std::string_view key, const std::vector<std::string>& values) {
  return lpush(
      *this, [this](const Body& b) { return doWriteWork(b); }, key, values, false);
}
Result<Bytes> RedisDb::LPopOpt(std::string_view key) {
  return lpop([this](const Body& b) { return doWriteWork(b); }, key, true);
}
Result<Bytes> RedisDb::RPopOpt(std::string_view key) {
  return lpop([this](const Body& b) { return doWriteWork(b); }, key, false);
}
Result<int32_t> RedisDb::LTrimFront(std::string_view key, int32_t n) {
  return ltrim([this](const Body& b) { return doWriteWork(b); }, key, n, true);
}
Result<int32_t> RedisDb::LTrimBack(std::string_view key, int32_t n) {
  return ltrim([this](const Body& b) { return doWriteWork(b); }, key, n, false);
}

Result<Bytes> RedisDb::LIndexOpt(std::string_view key, int32_t index) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  Bytes out;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    out.reset();
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    // With head 10 and tail 13, index 0 gives 10, -1 gives 13 and -4 gives 10, while -5 gives 9,
    // which lies before the head and is answered with no value.
    int64_t seq = index >= 0 ? int64_t(m->head) + index : int64_t(m->tail) + index + 1;
    if (m->size <= 0 || seq < m->head || seq > m->tail) return {};
    auto r = v.Get(EncodeListKey(key, int32_t(seq)));
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

Status RedisDb::LSet(std::string_view key, int32_t index, std::string_view value) {
  if (auto s = CheckKey(key); !s) return s;
  if (value.empty() || value.size() > MaxValueSize) return Fail(ErrValueSize);
  return doWriteWork([&](IKvDbApi& v) -> Status {
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    int64_t seq = index >= 0 ? int64_t(m->head) + index : int64_t(m->tail) + index + 1;
    // Unlike LIndexOpt, a position outside the list is an error here, and so is a list that does
    // not exist. LSet never adds an item.
    if (m->size <= 0 || seq < m->head || seq > m->tail) return Fail(ErrListIndex);
    // The item is replaced under its own sequence, so head and tail stay valid and the meta record
    // needs no write.
    return v.Put(EncodeListKey(key, int32_t(seq)), value);
  });
}

Result<std::vector<std::string>> RedisDb::LRange(std::string_view key, int32_t start,
                                                 int32_t stop) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  std::vector<std::string> out;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    out.clear();
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    int64_t L = m->size, a = start, b = stop;
    // For four items, -100 becomes -96 and is then raised to 0, and a stop of 100 is cut to 3. A
    // start past the end or after the stop gives an empty result.
    if (a < 0) a += L;
    if (b < 0) b += L;
    if (a < 0) a = 0;
    if (a > b || a >= L) return {};
    if (b >= L) b = L - 1;
    int64_t want = b - a + 1;
    // The reservation is capped, so a very wide range does not claim all its memory before the
    // first item is read.
    out.reserve(size_t(std::min<int64_t>(want, 1024)));
    std::string lo = EncodeListKey(key, int32_t(m->head + a));
    // The limit is the end of all this list's items, so it is the callback that ends the walk, by
    // returning false once enough items are gathered.
    return WalkRange(v, lo, dbpub::AfterBytes(ElemPrefix(ListType, key)),
                     [&](std::string_view, std::string_view val) -> Result<bool> {
                       out.emplace_back(val);
                       return int64_t(out.size()) < want;
                     });
  });
  if (!s) return Fail(s.error());
  return out;
}

Status RedisDb::LTrim(std::string_view key, int64_t start64, int64_t stop64) {
  if (auto s = CheckKey(key); !s) return s;
  // Only the low 32 bits of a bound count: 4294967297 acts as 1 and 4294967295 as -1.
  int32_t start = int32_t(uint32_t(uint64_t(start64)));
  int32_t stop = int32_t(uint32_t(uint64_t(stop64)));
  return doWriteWork([&](IKvDbApi& v) -> Status {
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    int64_t L = m->size, a = start, b = stop;
    if (a < 0) a += L;
    if (b < 0) b += L;
    if (a < 0) a = 0;
    // An empty kept range (also a stop still negative after adding the length) empties the
    // list, as Redis does; otherwise the meta would claim items that are gone.
    if (a >= L || b < a) {
      auto r = lDelete(v, key);
      return r ? Status{} : Fail(r.error());
    }
    if (b >= L) b = L - 1;
    // Positions outside a..b are deleted from both sides. For four items trimmed to 1 and -2, a is
    // 1 and b is 2, so positions 0 and 3 go.
    for (int64_t i = 0; i < a; i++) {
      if (auto d = v.Delete(EncodeListKey(key, int32_t(m->head + i))); !d) return d;
    }
    for (int64_t i = b + 1; i < L; i++) {
      if (auto d = v.Delete(EncodeListKey(key, int32_t(m->head + i))); !d) return d;
    }
    // Items keep their sequences; only the bounds move inward, both counted from the old head.
    return lSetMeta(v, key, int32_t(m->head + a), int32_t(m->head + b));
  });
}

// Gives the number of items removed, 0 for a list that does not exist.
Result<int64_t> RedisDb::LClear(std::string_view key) {
  return ClearKey([this](const Body& b) { return doWriteWork(b); }, key, lDelete);
}

// Gives the number of keys passed in, not of items or of lists found, so the counts lDelete
// returns are dropped.
Result<int64_t> RedisDb::LMclear(const std::vector<std::string>& keys) {
  return ClearKeys([this](const Body& b) { return doWriteWork(b); }, keys, lDelete);
}

Result<int64_t> RedisDb::LLen(std::string_view key) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  int64_t n = 0;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    auto m = lGetMeta(v, key);
    if (!m) return Fail(m.error());
    n = m->size;
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

// Looks only at the meta record, which is enough because lSetMeta deletes it as soon as a list
// becomes empty.
Result<int64_t> RedisDb::LKeyExists(std::string_view key) {
  return KeyExists([this](const Body& b) { return doReadWork(b); }, key, EncodeLMetaKey(key));
}

}  // namespace tavmira::mimei::mmdb::redis
