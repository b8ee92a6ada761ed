// Go's quoted texts (strconv.Quote and its kin), header-only so that every layer, the
// storage formats too, quotes as Go's %q does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pub/utf8.h"

namespace tavmira::pub::strconv {

// Go's unicode.IsPrint for ASCII and Latin-1; an approximation beyond (format controls,
// separators, private use and non-characters are not printable).
inline bool IsPrint(char32_t r);

namespace quotedetail {

// Writes n digits from the highest nibble down, zeros included: v = 0x1f with n = 2 takes shifts 4
// and 0 and gives "1f". Higher bits are cut off, so callers choose n by the range of v.
inline void AppendHex(std::string& out, uint32_t v, int n) {
  static const char hex[] = "0123456789abcdef";
  for (int s = (n - 1) * 4; s >= 0; s -= 4) out += hex[(v >> s) & 0xF];
}

inline void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii) {
  // This comes before the printable test because both characters are printable. The other quote
  // mark stays as it is: ' inside "..." gets no backslash.
  if (r == char32_t(quote) || r == '\\') {
    out += '\\';
    out += char(r);
    return;
  }
  if (ascii) {
    if (r < 0x80 && IsPrint(r)) {
      out += char(r);
      return;
    }
  } else if (IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!utf8::ValidRune(r)) r = 0xFFFD;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

inline std::string QuoteWith(std::string_view s, char quote, bool ascii) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::DecodeRune(s, i);
    // An error rune of size 1 marks a byte that is not valid UTF-8; it is kept as \xff or the
    // like. A real U+FFFD in the text takes three bytes and goes the other way.
    if (d.size == 1 && d.rune == utf8::kRuneError) {
      out += "\\x";
      AppendHex(out, uint8_t(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii);
    }
    i += d.size;
  }
  out += quote;
  return out;
}

}  // namespace quotedetail

inline bool IsPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // DEL, C1 controls, no-break space
  if (r == 0xAD) return false;  // soft hyphen
  if (r < 0x100) return true;
  if (!utf8::ValidRune(r)) return false;
  if (r == 0x061C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format controls
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The mask drops the plane bits, so the last two code points of each plane match: 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xE0000) return false;            // tags, private use planes
  return true;
}

// Go's strconv.Quote / QuoteToASCII / QuoteRune / QuoteRuneToASCII / CanBackquote.
inline std::string Quote(std::string_view s) { return quotedetail::QuoteWith(s, '"', false); }
inline std::string QuoteToASCII(std::string_view s) { return quotedetail::QuoteWith(s, '"', true); }

inline std::string QuoteRune(char32_t r) {
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  std::string out = "'";
  quotedetail::AppendEscapedRune(out, r, '\'', false);
  return out + "'";
}

inline std::string QuoteRuneToASCII(char32_t r) {
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  std::string out = "'";
  quotedetail::AppendEscapedRune(out, r, '\'', true);
  return out + "'";
}

// Tells whether s can stand unchanged between backquotes, where no escape exists. Tabs pass, line
// feeds do not, and an empty text gives true.
inline bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::DecodeRune(s, i);
    i += d.size;
    // Longer runes skip the error test below, so a U+FFFD written out in s is accepted while a
    // broken byte is refused.
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == utf8::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace tavmira::pub::strconv
