// The sequence field of stored values and the keys of the versioned backup store.
#include "mimei/mmdb/dbpub/seq.h"

#include <fmt/format.h>

#include "pub/err.h"

namespace tavmira::mimei::mmdb::dbpub {

namespace {

// The first byte keeps the three kinds of key apart and, in byte order, sorts update keys before
// data keys and those before node keys. Keys already stored depend on these values.
constexpr char kUpdateKey = 0x00;
constexpr char kDataKey = 0x01;
constexpr char kMacNodeKey = 0x02;

// Length of a field as its first byte tells it.
int LenOfFirstByte(char b) { return 4 + (uint8_t(b) >> 6); }

// Value of a field whose bytes are all present (f.size() >= its length).
uint64_t ReadField(std::string_view f, int len) {
  // The top two bits hold the length and are masked off. The other 6 bits and the following bytes
  // form the value, highest byte first.
  uint64_t v = uint8_t(f[0]) & 0x3F;
  for (int i = 1; i < len; i++) v = (v << 8) | uint8_t(f[i]);
  return v;
}

std::string Hex(std::string_view b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (char c : b) s += fmt::format("{:02x}", uint8_t(c));
  return s;
}

}  // namespace

// A field of n bytes has 6 + 8 * (n - 1) bits for the value: 30, 38, 46 or 54. Values above 54
// bits also get 7 here, so AppendSeqWithLen checks the maximum first.
int SeqFieldLen(uint64_t v) {
  if (v < (uint64_t(1) << 30)) return 4;
  if (v < (uint64_t(1) << 38)) return 5;
  if (v < (uint64_t(1) << 46)) return 6;
  return 7;
}

int AppendSeqWithLen(std::string& dst, uint64_t v) {
  // A larger value would spill into the two length bits and be read back as something else.
  if (v > kMaxSeqField) pub::Fatal(fmt::format("Seq2BufWithLen seq[{}] over 2^54-1", v));
  const int len = SeqFieldLen(v);
  char b[8];
  // Highest byte first, with the length above it, makes byte order match number order. 2^30 - 1 is
  // 3F FF FF FF; 2^30 needs five bytes, 40 40 00 00 00, and sorts after it.
  for (int i = 0; i < len; i++) b[i] = char(uint8_t(v >> (8 * (len - 1 - i))));
  b[0] = char(uint8_t(b[0]) | uint8_t((len - 4) << 6));
  dst.append(b, len);
  return len;
}

std::string Seq2BufWithLen(uint64_t v) {
  std::string s;  // at most 7 bytes: no allocation
  AppendSeqWithLen(s, v);
  return s;
}

// On success the field is cut off the front of in, so calls can follow one another; on failure in
// stays as it was.
pub::Result<SeqField> Buf2SeqWithLen(std::string_view& in) {
  if (in.empty()) return pub::FailText("sequence field: no bytes");
  const int len = LenOfFirstByte(in[0]);
  // ReadField checks no bounds, so a cut-off field has to be refused here.
  if (in.size() < size_t(len)) {
    return pub::FailText(
        fmt::format("sequence field: {} bytes of {} [{}]", in.size(), len, Hex(in)));
  }
  SeqField f{ReadField(in, len), len};
  in.remove_prefix(len);
  return f;
}

static std::string MakeTagged(char tag, uint64_t seq, std::string buf) {
  // What buf held is dropped; a caller passes a string in only to lend its memory.
  buf.clear();
  buf.push_back(tag);
  AppendSeqWithLen(buf, seq);
  return buf;
}

std::string MakeBackupDBUpdateKey(uint64_t seq, std::string buf) {
  return MakeTagged(kUpdateKey, seq, std::move(buf));
}

std::string MakeMacNodeKey(uint64_t seq, std::string buf) {
  return MakeTagged(kMacNodeKey, seq, std::move(buf));
}

// The user key can have any length, so the field's length is repeated as the last byte for parsing
// from the end. Key "k" with sequence 5 gives 01 6B 00 00 00 05 04. userKey must not point into
// the string moved into buf, which is cleared first.
std::string MakeBackupDBDataKey(std::string_view userKey, uint64_t seq, std::string buf) {
  buf.clear();
  buf.reserve(1 + userKey.size() + 8);
  buf.push_back(kDataKey);
  buf.append(userKey);
  const int len = AppendSeqWithLen(buf, seq);
  buf.push_back(char(len));
  return buf;
}

pub::Result<uint64_t> ParseMakeBackupDBUpdateKey(std::string_view key) {
  if (key.size() < 2 || key[0] != kUpdateKey) {
    return pub::FailText(fmt::format("bad backup update key [{}]", Hex(key)));
  }
  const int len = LenOfFirstByte(key[1]);
  if (key.size() < size_t(1 + len)) {
    return pub::FailText(fmt::format("bad backup update key [{}]: short field", Hex(key)));
  }
  return ReadField(key.substr(1), len);
}

pub::Result<BackupDataKey> ParseMakeBackupDBDataKey(std::string_view key) {
  const size_t n = key.size();
  // A key of fewer than two bytes gives a default result, not an error, whatever its first byte
  // is.
  if (n < 2) return BackupDataKey{};
  if (key[0] != kDataKey) {
    return pub::FailText(fmt::format("bad backup data key [{}]", Hex(key)));
  }
  const size_t seqBufLen = uint8_t(key[n - 1]);
  // The smallest key is the tag, the field and the length byte, hence the 2; the user key may be
  // empty.
  if (seqBufLen < 4 || seqBufLen > 7 || n < seqBufLen + 2) {
    return pub::FailText(
        fmt::format("bad backup data key [{}]: field length {}", Hex(key), seqBufLen));
  }
  // For 01 6B 00 00 00 05 04, n is 7 and the field length 4, so the field starts at 2 and the user
  // key is the one byte at 1.
  const size_t at = n - seqBufLen - 1;
  const size_t seqLen = LenOfFirstByte(key[at]);
  if (seqLen != seqBufLen) {
    return pub::FailText(
        fmt::format("bad backup data key [{}]: seqLen={} seqBufLen={}: seqLen != seqBufLen",
                    Hex(key), seqLen, seqBufLen));
  }
  return BackupDataKey{key.substr(1, at - 1), ReadField(key.substr(at), int(seqLen))};
}

// Comparing the raw bytes would mix user keys with sequence bytes: "a" with sequence 5 would sort
// after "a" plus a NUL with sequence 1. Parsing first puts the shorter user key first, and the
// sequence decides only between equal user keys.
pub::Result<int> CompareBackupDataKey(std::string_view a, std::string_view b) {
  auto pa = ParseMakeBackupDBDataKey(a);
  if (!pa) return pub::Fail(pa.error());
  auto pb = ParseMakeBackupDBDataKey(b);
  if (!pb) return pub::Fail(pb.error());
  if (int c = pa->Key.compare(pb->Key); c != 0) return c < 0 ? -1 : 1;
  if (pa->Seq != pb->Seq) return pa->Seq < pb->Seq ? -1 : 1;
  return 0;
}

}  // namespace tavmira::mimei::mmdb::dbpub
