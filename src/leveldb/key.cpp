// Extended internal keys: building and parsing them, their sequence and sub-sequence fields,
// and the panics and quoting of the engine's messages.
#include "leveldb/key.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavmira::leveldb {

void panicf(std::string_view msg) { pub::Fatal(std::string("panic: ").append(msg)); }

// Falls back to the whole byte string when the trailer does not parse, where internalKey::ukey()
// would stop the program.
std::string_view lenientUkey(const internalKey& k) {
  auto p = parseInternalKeyExt(k.bytes());
  return p ? p->ukey : k.bytes();
}

std::string keyTypeString(unsigned kt) {
  if (kt == keyTypeDel) return "d";
  if (kt == keyTypeVal) return "v";
  return fmt::format("<invalid:{:#x}>", kt);
}

// Writes the sequence big-endian in the shortest of four lengths, 4 to 7 bytes. The top two bits
// of the first byte hold length minus 4, which leaves 30, 38, 46 or 54 bits for the value. For
// example 5 becomes 00 00 00 05, and 2^30 becomes 40 40 00 00 00.
void appendSeq2BufWithLen(std::string* dst, uint64_t seq) {
  int len = seq < (uint64_t(1) << 30)   ? 4
            : seq < (uint64_t(1) << 38) ? 5
            : seq < (uint64_t(1) << 46) ? 6
                                        : 7;
  char b[8];
  for (int i = 0; i < len; i++) b[i] = static_cast<char>(seq >> (8 * (len - 1 - i)));
  b[0] = static_cast<char>((uint8_t(b[0]) & 0x3f) | ((len - 4) << 6));
  dst->append(b, static_cast<size_t>(len));
}

std::string Seq2BufWithLen(uint64_t seq) {
  std::string s;
  appendSeq2BufWithLen(&s, seq);
  return s;
}

namespace {
// A zero sub-sequence takes no bytes, so its absence reads back as 0. Other values take at least 4
// bytes, big-endian: 7 becomes 00 00 00 07. No length is stored here; it follows from the trailer
// length less the sequence's own.
void appendSubSeq(std::string* dst, uint64_t sub) {
  if (sub == 0) return;
  int len = 8;
  while (len > 4 && (sub >> (8 * (len - 1))) == 0) len--;
  for (int i = len - 1; i >= 0; i--) dst->push_back(static_cast<char>(sub >> (8 * i)));
}
}  // namespace

std::string seq2Buf(uint64_t subSeq) {
  std::string s;
  appendSubSeq(&s, subSeq);
  return s;
}

// Reverses the two encoders on a trailer without its last byte: the first two bits give the
// sequence length, and what remains is the sub-sequence. Empty input gives a default pair.
seqPair buf2Seq(std::string_view b) {
  seqPair p;
  if (b.empty()) return p;
  size_t n = 4 + (uint8_t(b[0]) >> 6);
  // Input shorter than its length bits claim is read only to its end.
  if (n > b.size()) n = b.size();
  p.seq = uint8_t(b[0]) & 0x3f;
  for (size_t i = 1; i < n; i++) p.seq = (p.seq << 8) | uint8_t(b[i]);
  for (size_t i = n; i < b.size(); i++) p.subSeq = (p.subSeq << 8) | uint8_t(b[i]);
  return p;
}

Error newErrInternalKeyCorrupted(std::string_view ikey, std::string_view reason) {
  ErrInternalKeyCorrupted e;
  e.Ikey.assign(ikey);
  e.Reason.assign(reason);
  e.Msg = fmt::format("leveldb: internal key {} corrupted: {}", quote(ikey), reason);
  // The key alone does not tell which file it came from, so the file descriptor is left at its
  // default.
  return ptable::NewErrCorrupted(ptable::FileDesc(), ptable::MakeTyped(std::move(e)));
}

// Replaces dst with user key, sequence, optional sub-sequence and a final byte, and returns a view
// of dst that holds only until dst changes. The final byte's high four bits are the trailer length
// minus 4, its low four the type; with sequence 5 and sub-sequence 7 the trailer is 8 bytes and
// the high half is 4.
std::string_view makeInternalKeyExt(std::string* dst, std::string_view ukey, uint64_t seq,
                                    uint64_t subSeq, keyType kt) {
  if (seq > keyMaxSeq) panicf("leveldb: invalid sequence number");
  if (kt > keyTypeVal) panicf("leveldb: invalid type");
  if (subSeq > keyMaxSubSeq) panicf("leveldb: invalid sequence number");
  // The user key may be a view of dst's own start, so it is copied out before dst is rewritten;
  // the second call then sees separate buffers.
  if (dst->data() == ukey.data()) {
    std::string u(ukey);
    return makeInternalKeyExt(dst, u, seq, subSeq, kt);
  }
  dst->assign(ukey);
  size_t before = dst->size();
  appendSeq2BufWithLen(dst, seq);
  appendSubSeq(dst, subSeq);
  size_t trailer = dst->size() - before;
  // The length must fit the four bits it gets in the final byte; the encoders yield at most 7 + 8
  // - 4 = 11.
  if (trailer - 4 > 13) panicf(std::to_string(trailer - 4));
  dst->push_back(static_cast<char>(((trailer - 4) << 4) | kt));
  return *dst;
}

std::string makeInternalKeyExt(std::string_view ukey, uint64_t seq, uint64_t subSeq, keyType kt) {
  std::string s;
  makeInternalKeyExt(&s, ukey, seq, subSeq, kt);
  return s;
}

namespace {
// The parse without an error value: comparisons run it for every key they meet.
inline bool parseKey(std::string_view ik, parsedKey* p) { return parseKeyFast(ik, p); }
}  // namespace

Result<parsedKey> parseInternalKeyExt(std::string_view ik) {
  parsedKey p;
  if (!parseKey(ik, &p)) return pub::Fail(newErrInternalKeyCorrupted(ik, "invalid length"));
  return p;
}

void internalKey::assertKey() const {
  if (!set_) panicf("leveldb: nil internalKey");
  if (b_.size() < 8)
    panicf(fmt::format("leveldb: internal key {}, len={}: invalid length", quote(b_), b_.size()));
}

// The view points into this key's own bytes. A key that does not parse stops the program, as in
// num() and subSeq().
std::string_view internalKey::ukey() const {
  assertKey();
  auto p = parseInternalKeyExt(b_);
  if (!p) panicf(p.error().Error_());
  return p->ukey;
}

uint64_t internalKey::num() const {
  assertKey();
  auto p = parseInternalKeyExt(b_);
  if (!p) panicf(p.error().Error_());
  return p->seq;
}

uint64_t internalKey::subSeq() const {
  assertKey();
  auto p = parseInternalKeyExt(b_);
  if (!p) panicf(p.error().Error_());
  return p->subSeq;
}

// Log form of a key: user key, type letter and sequence, without the sub-sequence. User keys over
// 8 bytes keep three bytes at either end, so abcdefghij shows as abc..hij. A null pointer gives
// <nil>, and unparsable bytes are dumped in hex.
std::string ikeyString(const std::string_view* ik) {
  if (!ik) return "<nil>";
  auto p = parseInternalKeyExt(*ik);
  if (!p) {
    std::string hex = "0x";
    for (unsigned char c : *ik) hex += fmt::format("{:02x}", c);
    return fmt::format("<invalid:{}>", hex);
  }
  std::string u(p->ukey);
  if (u.size() > 8) u = u.substr(0, 3) + ".." + u.substr(u.size() - 3);
  return fmt::format("{},{}{}", u, keyTypeString(p->kt), p->seq);
}

std::string internalKey::String() const {
  if (!set_) return "<nil>";
  std::string_view v = b_;
  return ikeyString(&v);
}

namespace {
// Keys that do not parse (from damaged files) order by all their bytes with sequence 0, so
// the order stays total and nothing stops; the readers report the damage.
parsedKey lenientParse(std::string_view k) {
  parsedKey q;
  if (parseKey(k, &q)) return q;
  q = parsedKey();
  q.ukey = k;
  return q;
}
constexpr char kSepSuffix[8] = {'\x01', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\x3f'};
}  // namespace

namespace {
// The user key's length when the trailer is well formed (parseKey's checks without the
// decoding), else npos; the sequence is decoded only when the user keys are equal.
inline size_t ukeyLen(std::string_view ik) {
  if (ik.empty()) return std::string_view::npos;
  size_t h = static_cast<uint8_t>(ik.back()) >> 4;
  // Requires at least one user key byte ahead of the trailer and the final byte, which also keeps
  // the index below in range. A one-byte key with a 4-byte trailer has 6 bytes, h is 0, and the
  // result is 1.
  if (ik.size() <= h + 5) return std::string_view::npos;
  size_t tn = h + 4;
  size_t n = 4 + (uint8_t(ik[ik.size() - 1 - tn]) >> 6);
  // The sequence must fit in the trailer, and at most 6 bytes may be left for the sub-sequence.
  // The first test guards the unsigned subtraction in the second.
  if (n > tn || tn - n > 6) return std::string_view::npos;
  return ik.size() - 1 - tn;
}

// Byte order of a and b, eight bytes at a time: user keys are short, and a call to memcmp
// costs more than the comparison.
inline int bytesCompare(const char* a, size_t la, const char* b, size_t lb) {
  size_t n = la < lb ? la : lb, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      // Integers compare from their most significant byte, which must be the first in memory to
      // match byte order, hence the swap on little-endian machines.
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  // The tail compares as unsigned, since plain char may be signed and would put 0x80 before 0x7f.
  for (; i < n; i++)
    if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]) ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}
}  // namespace

// User keys ascend and, for equal ones, sequences descend, so the newest record comes first:
// sequence 9 sorts before 4. Sub-sequence and type take no part, so keys differing only there
// compare equal. The fast path needs a bytewise user order and two well-formed keys; otherwise
// both go through lenientParse.
int iComparer::Compare(std::string_view a, std::string_view b) const {
  size_t la = ukeyLen(a), lb = ukeyLen(b);
  if (bytewise_ && la != std::string_view::npos && lb != std::string_view::npos) {
    int c = bytesCompare(a.data(), la, b.data(), lb);
    if (c != 0) return c;
    // ukeyLen found both trailers well formed; they start right after the user keys.
    uint64_t sa = trailerSeq(a.data() + la), sb = trailerSeq(b.data() + lb);
    if (sa > sb) return -1;
    if (sa < sb) return 1;
    return 0;
  }
  auto pa = lenientParse(a), pb = lenientParse(b);
  int c = uCompare(pa.ukey, pb.ukey);
  if (c != 0) return c;
  if (pa.seq > pb.seq) return -1;
  if (pa.seq < pb.seq) return 1;
  return 0;
}

// The prefix covers the user key alone, because trailer bytes would rank a key against longer ones
// differently from Compare. Without a bytewise order both words are zero, which tells nothing
// about order.
void iComparer::OrderPrefix(std::string_view key, uint64_t out[2]) const {
  if (!bytewise_) {
    out[0] = out[1] = 0;
    return;
  }
  size_t n = ukeyLen(key);
  ptable::BytesPrefix16(n == std::string_view::npos ? key : key.substr(0, n), out);
}

bool iComparer::Separator(std::string* dst, std::string_view a, std::string_view b) const {
  auto pa = lenientParse(a), pb = lenientParse(b);
  std::string sep;
  if (!u_->Separator(&sep, pa.ukey, pb.ukey)) return false;
  // Accepted only if shorter than a's user key and strictly above it, so the user keys alone
  // settle the order against a and the appended trailer cannot upset it. From abcdef, a separator
  // abd qualifies. On false, dst is untouched.
  if (sep.size() < pa.ukey.size() && u_->Compare(pa.ukey, sep) < 0) {
    dst->append(sep);
    dst->append(kSepSuffix, 8);
    return true;
  }
  return false;
}

bool iComparer::Successor(std::string* dst, std::string_view b) const {
  auto pb = lenientParse(b);
  std::string succ;
  if (!u_->Successor(&succ, pb.ukey)) return false;
  // Same test as in Separator: a successor that saves no bytes or is not strictly greater is
  // refused, leaving dst as it was.
  if (succ.size() < pb.ukey.size() && u_->Compare(pb.ukey, succ) < 0) {
    dst->append(succ);
    dst->append(kSepSuffix, 8);
    return true;
  }
  return false;
}

// Filters are built and probed with user keys only, so a lookup matches whatever sequence the
// stored key carries. This must strip keys exactly as iFilterGenerator::Add does, or present keys
// would be missed.
bool iFilter::Contains(std::string_view filter, std::string_view key) const {
  return f_->Contains(filter, lenientParse(key).ukey);
}

std::unique_ptr<ptable::FilterGenerator> iFilter::NewGenerator() const {
  return std::make_unique<iFilterGenerator>(f_->NewGenerator());
}

void iFilterGenerator::Add(std::string_view key) { g_->Add(lenientParse(key).ukey); }

// Division truncates and 1024 itself is not scaled: 1024 gives 1024B, 1536 gives 1KiB, 5000000
// gives 4MiB. Values beyond Ti stay in Ti.
std::string shortenb(int64_t n) {
  static const char* units[] = {"", "Ki", "Mi", "Gi", "Ti"};
  int i = 0;
  while (n > 1024 && i < 4) {
    n /= 1024;
    i++;
  }
  return fmt::format("{}{}B", n, units[i]);
}

std::string sshortenb(int64_t n) {
  if (n == 0) return "~";
  const char* sign = n < 0 ? "-" : "+";
  // Passes the magnitude, since shortenb's loop would leave a negative number unscaled.
  return fmt::format("{}{}", sign, shortenb(n < 0 ? -n : n));
}

std::string sint(int64_t n) {
  if (n == 0) return "~";
  const char* sign = n < 0 ? "-" : "+";
  return fmt::format("{}{}", sign, n < 0 ? -n : n);
}

// Ascending by file number; the order of equal numbers is unspecified, as std::sort is not stable.
void fdSorter::Sort() {
  std::sort(fds.begin(), fds.end(),
            [](const ptable::FileDesc& a, const ptable::FileDesc& b) { return a.Num < b.Num; });
}

}  // namespace tavmira::leveldb
