// Scans: a page of names in byte order from a cursor, filtered by an RE2 expression searched
// anywhere in the name (linear time whatever the pattern).
#include <re2/re2.h>

#include "mimei/mmdb/redis/internal.h"
#include "pub/format.h"
#include "pub/utf8.h"

namespace tavmira::mimei::mmdb::redis {

using pub::Fail;
using namespace detail;

namespace {

// RE2 matches nothing at a byte that starts no UTF-8 sequence, so "k.*" would miss such
// names; each of those bytes is read as one U+FFFD instead, as the text decoders do.
struct Matcher {
  // Null means no filter; Compile leaves it so for an empty pattern.
  std::unique_ptr<RE2> re;
  bool Pass(std::string_view name) const {
    if (!re) return true;
    if (pub::utf8::Valid(name)) return RE2::PartialMatch(name, *re);
    // The repaired copy serves the match alone; callers still receive the name with its original
    // bytes.
    return RE2::PartialMatch(pub::utf8::ToValid(name), *re);
  }
};

// Both scan templates call this before they start any work on the store, so a bad pattern is
// refused without a read.
Result<Matcher> Compile(std::string_view match) {
  Matcher m;
  if (match.empty()) return m;
  RE2::Options opt;
  // RE2 would otherwise write parse errors to its log as well; here they go back to the caller in
  // the returned error.
  opt.set_log_errors(false);
  // An RE2 object can be neither copied nor moved, so it sits behind a pointer and the Matcher
  // stays movable.
  m.re = std::make_unique<RE2>(match, opt);
  if (!m.re->ok()) {
    return Fail(pub::Errorf("error parsing regexp: %s: %s", m.re->error(), pub::Quote(match)));
  }
  return m;
}

// Walks the records below `prefix` (the name being the rest of the key) from the cursor,
// forward or backward, calling fn(name, value) for each name that passes, until it has
// accepted count of them.
template <class F>
Status scanGeneric(IKvDbApi& v, const std::string& prefix, std::string_view cursor, int64_t count,
                   bool inclusive, const Matcher& m, bool reverse, F&& fn) {
  // Zero and negative counts mean a page of 10, so there is no way to ask for an unlimited scan.
  if (count < 1) count = 10;
  // With an empty cursor this is the prefix itself, the lowest possible start.
  std::string from = prefix + std::string(cursor);
  std::string end = dbpub::AfterBytes(prefix);
  std::unique_ptr<dbpub::IIterator> it;
  if (!reverse) {
    it = v.NewIterator(from, end);
  } else {
    // The upper bound is exclusive, and appending a zero byte gives the smallest key above the
    // cursor. With cursor "b" the record "b" stays in range while "ba" falls outside.
    std::string hi = cursor.empty() ? end : from + std::string(1, '\0');
    it = v.NewIterator(prefix, hi);
  }
  int64_t kept = 0;
  // The count is tested before each record, so the walk stops as soon as the page is full.
  for (bool ok = reverse ? it->Last() : it->First(); ok && kept < count;
       ok = reverse ? it->Prev() : it->Next()) {
    std::string_view k = it->Key();
    if (k.size() <= prefix.size()) continue;  // the prefix alone names nothing
    // Only an exact match is skipped. If the cursor's record has been deleted since the last page,
    // the walk simply goes on from its neighbour and loses nothing.
    if (!inclusive && !cursor.empty() && k == from) continue;
    std::string_view name = k.substr(prefix.size());
    // Rejected names do not use up the count, so a pattern that rarely matches can walk the whole
    // range to fill one page.
    if (!m.Pass(name)) continue;
    // The name, key and value are views into the current record, so fn has to copy whatever it
    // keeps.
    Result<bool> r = fn(name, k, it->Value());
    if (!r) return Fail(r.error());
    if (*r) kept++;
  }
  // A failed read ends the loop just as the end of the range does; without this test a cut-off
  // page would pass for a complete one.
  if (auto e = it->Error()) return Fail(e);
  return {};
}

// Picks the record type that exists once per key. A hash with three fields has three field records
// but one size record, so walking the size records lists its name once.
Result<uint8_t> KeyCode(DataType t) {
  switch (t) {
    case DataType::KV:
      return KVType;
    case DataType::LIST:
      return LMetaType;
    case DataType::HASH:
      return HSizeType;
    case DataType::SET:
      return SSizeType;
    case DataType::ZSET:
      return ZSizeType;
  }
  // Reached when the value is none of the enumerators, which a cast from an outside number can
  // produce.
  return Fail(dbpub::ErrDataType);
}

}  // namespace

namespace {
// Lists key names. The pattern and the type are settled first; work then supplies the store handle
// and runs the body.
template <class W>
Result<std::vector<std::string>> keyScan(W&& work, DataType t, std::string_view cursor,
                                         int64_t count, bool inclusive, std::string_view match,
                                         bool reverse) {
  auto code = KeyCode(t);
  if (!code) return Fail(code.error());
  auto m = Compile(match);
  if (!m) return Fail(m.error());
  std::vector<std::string> out;
  auto s = work([&](IKvDbApi& v) -> Status {
    // Each run of the body starts from an empty page, so a repeated run cannot leave names twice.
    out.clear();
    // In these records the name follows the type byte directly, with no length, so the cursor is
    // the bare key name.
    return scanGeneric(v, std::string(1, char(*code)), cursor, count, inclusive, *m, reverse,
                       [&](std::string_view name, std::string_view, std::string_view) {
                         out.emplace_back(name);
                         return Result<bool>(true);
                       });
  });
  if (!s) return Fail(s.error());
  return out;
}

// Element scans of one key: T is built from the decoded record.
template <class T, class W, class Make>
Result<std::vector<T>> elemScan(W&& work, uint8_t code, std::string_view key,
                                std::string_view cursor, int64_t count, bool inclusive,
                                std::string_view match, bool reverse, Make make) {
  auto m = Compile(match);
  if (!m) return Fail(m.error());
  // The pattern is compiled first, so a call with both a bad pattern and a bad key reports the
  // pattern.
  if (auto c = CheckKey(key); !c) return Fail(c.error());
  std::vector<T> out;
  auto s = work([&](IKvDbApi& v) -> Status {
    out.clear();
    // The prefix includes the key's length, which keeps the walk inside this one key even when
    // another key starts with the same bytes.
    return scanGeneric(
        v, ElemPrefix(code, key), cursor, count, inclusive, *m, reverse,
        [&](std::string_view, std::string_view k, std::string_view val) -> Result<bool> {
          // The decoders take the whole record key, not the bare name. A record that cannot be
          // decoded fails the entire call, and no partial page is returned.
          auto r = make(k, val);
          if (!r) return Fail(r.error());
          out.push_back(std::move(*r));
          return true;
        });
  });
  if (!s) return Fail(s.error());
  return out;
}

// The field name comes from the record key and its content from the record's value.
Result<FVPair> MakeFV(std::string_view k, std::string_view val) {
  auto d = DecodeHashKey(k);
  if (!d) return Fail(d.error());
  return FVPair{std::move(d->elem), std::string(val)};
}
// The value is ignored because a set record says all it has to say in its key.
Result<std::string> MakeMember(std::string_view k, std::string_view) {
  auto d = DecodeSetKey(k);
  if (!d) return Fail(d.error());
  return std::move(d->elem);
}
// Reads the record that maps a member to its score, so the member is in the key and the score in
// the value, as an integer of eight bytes.
Result<ScorePair> MakeSP(std::string_view k, std::string_view val) {
  auto d = DecodeZSetKey(k);
  if (!d) return Fail(d.error());
  auto sc = Int64(Bytes(std::string(val)));
  if (!sc) return Fail(sc.error());
  return ScorePair{*sc, std::move(d->elem)};
}
}  // namespace

// To page on, pass the last name received as the cursor with inclusive false. With keys a, b, c
// and a count of 2, the first page is a, b and cursor b then gives c.
Result<std::vector<std::string>> RedisDb::Scan(DataType t, std::string_view cursor, int64_t count,
                                               bool inclusive, std::string_view match) {
  return keyScan([this](const Body& b) { return doReadWork(b); }, t, cursor, count, inclusive,
                 match, false);
}
// Here the cursor is the upper end: from cursor c, not inclusive, the keys a, b, c come back as b,
// a. An empty cursor starts at the last key.
Result<std::vector<std::string>> RedisDb::RevScan(DataType t, std::string_view cursor,
                                                  int64_t count, bool inclusive,
                                                  std::string_view match) {
  return keyScan([this](const Body& b) { return doReadWork(b); }, t, cursor, count, inclusive,
                 match, true);
}

// The cursor is a field name. A key that does not exist has no records below its prefix, so the
// result is an empty page and not an error.
Result<std::vector<FVPair>> RedisDb::HScan(std::string_view key, std::string_view cursor,
                                           int64_t count, bool inclusive, std::string_view match) {
  return elemScan<FVPair>([this](const Body& b) { return doReadWork(b); }, HashType, key, cursor,
                          count, inclusive, match, false, MakeFV);
}
Result<std::vector<FVPair>> RedisDb::HRevScan(std::string_view key, std::string_view cursor,
                                              int64_t count, bool inclusive,
                                              std::string_view match) {
  return elemScan<FVPair>([this](const Body& b) { return doReadWork(b); }, HashType, key, cursor,
                          count, inclusive, match, true, MakeFV);
}
Result<std::vector<std::string>> RedisDb::SScan(std::string_view key, std::string_view cursor,
                                                int64_t count, bool inclusive,
                                                std::string_view match) {
  return elemScan<std::string>([this](const Body& b) { return doReadWork(b); }, SetType, key,
                               cursor, count, inclusive, match, false, MakeMember);
}
Result<std::vector<std::string>> RedisDb::SRevScan(std::string_view key, std::string_view cursor,
                                                   int64_t count, bool inclusive,
                                                   std::string_view match) {
  return elemScan<std::string>([this](const Body& b) { return doReadWork(b); }, SetType, key,
                               cursor, count, inclusive, match, true, MakeMember);
}
// Pages follow the member's bytes, not the score: member a with score 7 comes before member b with
// score 1.
Result<std::vector<ScorePair>> RedisDb::ZScan(std::string_view key, std::string_view cursor,
                                              int64_t count, bool inclusive,
                                              std::string_view match) {
  return elemScan<ScorePair>([this](const Body& b) { return doReadWork(b); }, ZSetType, key, cursor,
                             count, inclusive, match, false, MakeSP);
}
// This too goes by member, from the highest downward, and the cursor is a member name.
Result<std::vector<ScorePair>> RedisDb::ZRevScan(std::string_view key, std::string_view cursor,
                                                 int64_t count, bool inclusive,
                                                 std::string_view match) {
  return elemScan<ScorePair>([this](const Body& b) { return doReadWork(b); }, ZSetType, key, cursor,
                             count, inclusive, match, true, MakeSP);
}

}  // namespace tavmira::mimei::mmdb::redis
