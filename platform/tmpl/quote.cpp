// UTF-8 decoding and Go-style quoting and unquoting of texts, for literals in templates and
// for error messages.
#include <fmt/format.h>

#include "platform/tmpl/parse.h"
#include "platform/tmpl/parse_internal.h"

namespace tavmira::platform::tmpl::detail {

// Turns raw text into double-quoted literals and quoted literals back into bytes. Quote walks its
// input rune by rune and escapes what IsPrintRune rejects; Unquote checks the delimiters, then
// lets UnquoteChar consume the body one unit at a time. Both move on by the width DecodeRune
// reports, so the width, not the rune, decides how much input is used up.
char32_t DecodeRune(std::string_view s, size_t i, int& width) {
  auto d = pub::utf8::DecodeRune(s, i);
  width = int(d.size);
  return d.rune;
}

// Works by exclusion: what no range rejects, such as 0xE9, counts as printable up to 0x10FFFF.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    int w;
    char32_t r = DecodeRune(s, i, w);
    // Width 1 tells a broken byte from a real U+FFFD, which takes three bytes; byte 0xFF comes out
    // as \xff.
    if (r == 0xFFFD && w == 1) {
      out += fmt::format("\\x{:02x}", (unsigned char)s[i]);
      i++;
      continue;
    }
    // Must precede the switch, whose cases continue the loop and would otherwise meet the same
    // rune forever.
    i += w;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", unsigned(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", unsigned(r));
    } else {
      out += fmt::format("\\U{:08x}", unsigned(r));
    }
  }
  out += '"';
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape or character of a quoted literal starting at s[i]; appends it to out.
static bool UnquoteChar(std::string_view s, size_t& i, char quote, std::string& out) {
  if (s[i] != '\\') {
    int w;
    DecodeRune(s, i, w);
    // Copies the source bytes instead of re-encoding the rune, so a broken byte passes through
    // unchanged.
    out.append(s.substr(i, w));
    i += w;
    return true;
  }
  // A body ending in a lone backslash fails here.
  if (++i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // A literal may escape just its own delimiter: \' fails inside double quotes.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      uint32_t v = 0;
      for (int k = 0; k < n; k++) {
        int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + h;
      }
      i += n;
      if (c == 'x') {
        out += char(v);
        return true;
      }
      // Eight hex digits fill uint32_t exactly, so v cannot have wrapped before this test.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // Octal takes three digits, the first already in c: \101 gives (1*8+0)*8+1 = 65, "A".
        if (i + 2 > s.size()) return false;
        int v = c - '0';
        for (int k = 0; k < 2; k++) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out += char(v);
        return true;
      }
      return false;
  }
}

// On failure out may hold the part decoded so far.
bool Unquote(std::string_view q, std::string& out) {
  out.clear();
  if (q.size() < 2 || q.front() != q.back()) return false;
  char quote = q.front();
  std::string_view body = q.substr(1, q.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body)
      if (c != '\r') out += c;
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  size_t i = 0;
  int count = 0;
  while (i < body.size()) {
    if (body[i] == quote || (quote == '"' && body[i] == '\n')) return false;
    if (!UnquoteChar(body, i, quote, out)) return false;
    count++;
  }
  // Counts decoded units, not bytes: '\n' passes, while 'ab' and '' fail.
  if (quote == '\'' && count != 1) return false;
  return true;
}

}  // namespace tavmira::platform::tmpl::detail
