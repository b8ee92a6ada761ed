// CRC-32C (Castagnoli), with the hardware instruction where the processor has one and a
// table otherwise, and the masking of stored checksums.
#include "platform/table/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tavmira::platform::table::crc32c {
namespace {

// Slicing-by-8 tables over the reflected polynomial 0x82F63B78.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++)
    for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  return t;
}
constexpr Tables kT = MakeTables();

#if defined(__x86_64__)
// The CRC register moved on over a run of zero bytes, a linear map given as one table per
// register byte: a CRC over a||b is the map of a's CRC over len(b) zeros xor b's CRC from 0.
struct Shift {
  std::array<std::array<uint32_t, 256>, 4> t;
  uint32_t Apply(uint32_t c) const {
    return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
  }
};

Shift MakeShift(size_t zeros) {
  uint32_t basis[32];
  for (int i = 0; i < 32; i++) {
    uint32_t c = uint32_t(1) << i;
    for (size_t j = 0; j < zeros; j++) c = (c >> 8) ^ kT[0][c & 0xff];
    basis[i] = c;
  }
  Shift s{};
  for (int k = 0; k < 4; k++)
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t v = 0;
      for (int i = 0; i < 8; i++)
        if ((b >> i) & 1) v ^= basis[8 * k + i];
      s.t[static_cast<size_t>(k)][b] = v;
    }
  return s;
}

constexpr size_t kLongRun = 512, kShortRun = 64;  // bytes per run, multiples of 8

// While three runs of len bytes remain at *p: their CRCs side by side, joined into c.
__attribute__((target("sse4.2"))) uint64_t Interleaved(uint64_t c, const uint8_t** pp, size_t* n,
                                                       size_t len, const Shift& s) {
  const uint8_t* p = *pp;
  while (*n >= 3 * len) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < len; i += 8) {
      uint64_t a, b, d;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + len + i, 8);
      std::memcpy(&d, p + 2 * len + i, 8);
      c = _mm_crc32_u64(c, a);
      c1 = _mm_crc32_u64(c1, b);
      c2 = _mm_crc32_u64(c2, d);
    }
    c = s.Apply(static_cast<uint32_t>(c)) ^ c1;
    c = s.Apply(static_cast<uint32_t>(c)) ^ c2;
    p += 3 * len;
    *n -= 3 * len;
  }
  *pp = p;
  return c;
}

// SSE4.2's crc32 instruction computes the same polynomial; only this function is compiled for
// it, and it runs only once the CPU has been seen to support it.
__attribute__((target("sse4.2"))) uint32_t ExtendSse42(uint32_t crc, const char* data, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  uint64_t c = ~crc;
  // Single bytes up to an 8-byte boundary, so the wide loads below stay aligned.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    n--;
  }
  // The instruction waits for the one before on the same CRC: three runs side by side keep it
  // busy, and their CRCs are joined after (long runs first, then short ones for the rest).
  static const Shift kLong = MakeShift(kLongRun), kShort = MakeShift(kShortRun);
  c = Interleaved(c, &p, &n, kLongRun, kLong);
  c = Interleaved(c, &p, &n, kShortRun, kShort);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  while (n--) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  return ~static_cast<uint32_t>(c);
}
#endif

using ExtendFn = uint32_t (*)(uint32_t, const char*, size_t);

ExtendFn Choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.2")) return ExtendSse42;
#endif
  return ExtendPortable;
}

// Picked once, on first use (static initialisers elsewhere may already checksum).
ExtendFn Chosen() {
  static const ExtendFn fn = Choose();
  return fn;
}

}  // namespace

bool Accelerated() { return Chosen() != ExtendPortable; }

uint32_t Extend(uint32_t crc, const char* data, size_t n) { return Chosen()(crc, data, n); }

uint32_t ExtendPortable(uint32_t crc, const char* data, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo =
        c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    uint32_t hi =
        uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    c = kT[7][lo & 0xff] ^ kT[6][(lo >> 8) & 0xff] ^ kT[5][(lo >> 16) & 0xff] ^ kT[4][lo >> 24] ^
        kT[3][hi & 0xff] ^ kT[2][(hi >> 8) & 0xff] ^ kT[1][(hi >> 16) & 0xff] ^ kT[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = kT[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

}  // namespace tavmira::platform::table::crc32c
