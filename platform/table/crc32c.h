// CRC-32C (Castagnoli) and the masking that the LevelDB formats apply to stored checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavmira::platform::table::crc32c {

// The CRC of data appended to a running CRC (0 to start).
uint32_t Extend(uint32_t crc, const char* data, size_t n);
inline uint32_t Value(std::string_view s) { return Extend(0, s.data(), s.size()); }
// The table-driven form for any CPU; Extend uses the CPU's crc32 instruction where there is
// one (Accelerated), with bit-identical results.
uint32_t ExtendPortable(uint32_t crc, const char* data, size_t n);
bool Accelerated();

// A CRC stored next to the data it covers is masked, so that a CRC over bytes that embed
// CRCs stays well distributed.
inline constexpr uint32_t kMaskDelta = 0xa282ead8u;
inline uint32_t Mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }
inline uint32_t Unmask(uint32_t m) {
  uint32_t r = m - kMaskDelta;
  return (r >> 17) | (r << 15);
}

}  // namespace tavmira::platform::table::crc32c
