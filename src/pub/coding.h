// Little-endian fixed-width integers and LEB128 varints, as the table formats and the bucket
// store's pages write them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavmira::pub {

inline void EncodeFixed16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
}
inline uint16_t DecodeFixed16(const char* p) {
  return static_cast<uint16_t>(uint16_t(uint8_t(p[0])) | uint16_t(uint8_t(p[1])) << 8);
}
inline void PutFixed32(std::string* dst, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>(v >> (8 * i));
  dst->append(b, 4);
}
inline void PutFixed64(std::string* dst, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(v >> (8 * i));
  dst->append(b, 8);
}
inline void EncodeFixed32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}
inline void EncodeFixed64(char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t DecodeFixed32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return v;
}
inline uint64_t DecodeFixed64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

// Writes v into buf (at least 10 bytes) and returns the byte count.
inline int EncodeVarint(char* buf, uint64_t v) {
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  return n;
}
inline void PutVarint(std::string* dst, uint64_t v) {
  char b[10];
  dst->append(b, EncodeVarint(b, v));
}
inline int VarintLength(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

enum class VarintStatus { Ok, Short, Overflow };

// Reads one varint from the front of in; on Ok advances in. Short: input ended inside the
// number (or was empty). Overflow: more than 64 bits.
inline VarintStatus GetVarint(std::string_view* in, uint64_t* v) {
  uint64_t x = 0;
  for (size_t i = 0; i < in->size(); i++) {
    uint8_t b = static_cast<uint8_t>((*in)[i]);
    if (i == 9 && b > 1) return VarintStatus::Overflow;
    if (b < 0x80) {
      *v = x | (uint64_t(b) << (7 * i));
      in->remove_prefix(i + 1);
      return VarintStatus::Ok;
    }
    if (i == 9) return VarintStatus::Overflow;
    x |= uint64_t(b & 0x7f) << (7 * i);
  }
  return VarintStatus::Short;
}

inline bool GetVarint32(std::string_view* in, uint32_t* v) {
  uint64_t x;
  std::string_view s = *in;
  if (GetVarint(&s, &x) != VarintStatus::Ok || x > 0xffffffffu) return false;
  *v = static_cast<uint32_t>(x);
  *in = s;
  return true;
}

// A varint-prefixed byte string.
inline void PutLengthPrefixed(std::string* dst, std::string_view s) {
  PutVarint(dst, s.size());
  dst->append(s);
}
inline bool GetLengthPrefixed(std::string_view* in, std::string_view* out) {
  uint64_t n;
  std::string_view s = *in;
  if (GetVarint(&s, &n) != VarintStatus::Ok || n > s.size()) return false;
  *out = s.substr(0, n);
  s.remove_prefix(n);
  *in = s;
  return true;
}

}  // namespace tavmira::pub
