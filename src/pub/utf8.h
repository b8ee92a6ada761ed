// UTF-8 decoding with Go's rules (an invalid sequence decodes as U+FFFD of width 1), shared
// by the formatter and the JSON writer so that both treat broken text the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmira::pub::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid byte (rune is then kRuneError)
};

// Decodes the rune starting at s[i] (i < s.size()).
inline Decoded DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? uint8_t(s[i + k]) : 0u; };
  unsigned c = at(0);
  if (c < 0x80) return {char32_t(c), 1};
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(at(1))) return {char32_t(((c & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(at(1), lo, hi) && cont(at(2)))
      return {char32_t(((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  } else if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)))
      return {char32_t(((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                       (at(3) & 0x3F)),
              4};
  }
  return {kRuneError, 1};
}

inline bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends r in UTF-8; invalid runes are written as U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Number of runes, each invalid byte counting as one.
inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).size;
  return n;
}

inline bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

// Replaces every invalid byte by U+FFFD, as Go's decoders do.
inline std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1)
      AppendRune(out, kRuneError);
    else
      out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

}  // namespace tavmira::pub::utf8
