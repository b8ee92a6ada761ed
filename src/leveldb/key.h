// Extended internal keys: the user key, the sequence field (4-7 bytes), an optional
// sub-sequence (4-6 bytes) and a tag byte whose high nibble gives the trailer length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors.h"
#include "platform/table/comparer.h"
#include "platform/table/filter.h"

namespace tavmira::leveldb {

enum keyType : uint8_t { keyTypeDel = 0, keyTypeVal = 1 };
// "d", "v", or "<invalid:%#x>".
std::string keyTypeString(unsigned kt);

inline constexpr uint64_t keyMaxSeq = (uint64_t(1) << 54) - 1;
inline constexpr uint64_t keyMaxSubSeq = (uint64_t(1) << 48) - 1;
// Sought keys: the newest entry of a user key at or below a sequence.
inline constexpr keyType keyTypeSeek = keyTypeVal;

// The sequence field: big-endian over 8L-2 bits, L-4 in the top two bits of the first byte.
std::string Seq2BufWithLen(uint64_t seq);
void appendSeq2BufWithLen(std::string* dst, uint64_t seq);
// The sub-sequence field: none for 0, else big-endian in at least 4 bytes.
std::string seq2Buf(uint64_t subSeq);
struct seqPair {
  uint64_t seq = 0, subSeq = 0;
};
// Splits the bytes between user key and tag.
seqPair buf2Seq(std::string_view b);

// The record of a key that cannot be parsed.
struct ErrInternalKeyCorrupted : pub::PlainError {
  std::string Ikey;
  std::string Reason;
};
Error newErrInternalKeyCorrupted(std::string_view ikey, std::string_view reason);

// Builds the key into dst (reusing its storage) and returns a view of it.
std::string_view makeInternalKeyExt(std::string* dst, std::string_view ukey, uint64_t seq,
                                    uint64_t subSeq, keyType kt);
std::string makeInternalKeyExt(std::string_view ukey, uint64_t seq, uint64_t subSeq, keyType kt);

struct parsedKey {
  std::string_view ukey;  // shares the key's bytes
  uint64_t seq = 0, subSeq = 0;
  keyType kt = keyTypeDel;
};
// A corruption error (no file) carrying ErrInternalKeyCorrupted when the key does not parse.
Result<parsedKey> parseInternalKeyExt(std::string_view ik);
// The sequence of a well-formed trailer starting at t: its first byte's top two bits give the
// sequence's length past four bytes, its other six bits the sequence's top.
inline uint64_t trailerSeq(const char* t) {
  size_t n = 4 + (uint8_t(t[0]) >> 6);
  uint64_t seq = uint8_t(t[0]) & 0x3f;
  for (size_t i = 1; i < n; i++) seq = (seq << 8) | uint8_t(t[i]);
  return seq;
}
// The same parse without the error value, for loops that meet every key: false when the key
// does not parse (parseInternalKeyExt then says why).
inline bool parseKeyFast(std::string_view ik, parsedKey* p) {
  if (ik.empty()) return false;
  uint8_t tag = static_cast<uint8_t>(ik.back());
  size_t h = tag >> 4;
  if (ik.size() <= h + 5) return false;
  const char* t = ik.data() + ik.size() - 1 - (h + 4);
  size_t tn = h + 4;
  size_t n = 4 + (uint8_t(t[0]) >> 6);
  if (n > tn || tn - n > 6) return false;
  p->ukey = ik.substr(0, ik.size() - 1 - tn);
  uint64_t seq = trailerSeq(t);
  uint64_t sub = 0;
  for (size_t i = n; i < tn; i++) sub = (sub << 8) | uint8_t(t[i]);
  p->seq = seq;
  p->subSeq = sub;
  p->kt = static_cast<keyType>(tag & 1);
  return true;
}

// An internal key held as bytes; default-constructed is the absent key.
class internalKey {
 public:
  internalKey() = default;
  explicit internalKey(std::string b) : b_(std::move(b)), set_(true) {}
  explicit internalKey(std::string_view b) : b_(b), set_(true) {}
  bool nil() const { return !set_; }
  std::string_view bytes() const { return b_; }
  size_t size() const { return b_.size(); }
  // Stop the program on an absent key or one shorter than 8 bytes.
  void assertKey() const;
  std::string_view ukey() const;
  uint64_t num() const;
  uint64_t sysSeq() const { return num(); }
  uint64_t subSeq() const;
  std::string String() const;

 private:
  std::string b_;
  bool set_ = false;
};

// The user key of k, or all of its bytes when it does not parse (a damaged table bound still
// orders somewhere).
std::string_view lenientUkey(const internalKey& k);

// The text form of a key held as bytes ("<nil>" for none).
std::string ikeyString(const std::string_view* ik);

// The internal comparer: user keys by the user comparer, then the larger sequence first;
// sub-sequence and type take no part.
class iComparer : public ptable::Comparer {
 public:
  explicit iComparer(std::shared_ptr<const ptable::Comparer> u)
      : u_(std::move(u)), bytewise_(u_.get() == ptable::BytewiseComparer()) {}
  int uCompare(std::string_view a, std::string_view b) const {
    if (bytewise_) {
      int r = a.compare(b);
      return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    return u_->Compare(a, b);
  }
  std::string_view uName() const { return u_->Name(); }
  bool bytewise() const { return bytewise_; }
  const ptable::Comparer* ucmp() const { return u_.get(); }
  std::string_view Name() const override { return u_->Name(); }
  int Compare(std::string_view a, std::string_view b) const override;
  bool Separator(std::string* dst, std::string_view a, std::string_view b) const override;
  bool Successor(std::string* dst, std::string_view b) const override;
  // Under byte order, the user key's first sixteen bytes (of all the bytes for a key that does
  // not parse, as Compare orders it).
  void OrderPrefix(std::string_view key, uint64_t out[2]) const override;

 private:
  std::shared_ptr<const ptable::Comparer> u_;
  bool bytewise_;  // the byte-wise comparer, compared here without a virtual call
};

// Feeds the user keys of internal keys to the wrapped filter.
class iFilter : public ptable::FilterPolicy {
 public:
  explicit iFilter(std::shared_ptr<const ptable::FilterPolicy> f) : f_(std::move(f)) {}
  std::string_view Name() const override { return f_->Name(); }
  bool Contains(std::string_view filter, std::string_view key) const override;
  std::unique_ptr<ptable::FilterGenerator> NewGenerator() const override;

 private:
  std::shared_ptr<const ptable::FilterPolicy> f_;
};

class iFilterGenerator : public ptable::FilterGenerator {
 public:
  explicit iFilterGenerator(std::unique_ptr<ptable::FilterGenerator> g) : g_(std::move(g)) {}
  void Add(std::string_view key) override;
  void Generate(std::string* dst) override { g_->Generate(dst); }

 private:
  std::unique_ptr<ptable::FilterGenerator> g_;
};

// Size texts of log lines: 4096 -> "4KiB", 1024 -> "1024B"; signed forms with "+"/"-", "~"
// for 0.
std::string shortenb(int64_t bytes);
std::string sshortenb(int64_t bytes);
std::string sint(int64_t n);

// File descriptors ordered by number ascending.
struct fdSorter {
  std::vector<ptable::FileDesc>& fds;
  size_t Len() const { return fds.size(); }
  bool Less(size_t i, size_t j) const { return fds[i].Num < fds[j].Num; }
  void Swap(size_t i, size_t j) { std::swap(fds[i], fds[j]); }
  void Sort();
};

}  // namespace tavmira::leveldb
