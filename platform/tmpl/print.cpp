// Go-style printing of dynamic values for templates: the %v forms of lists, maps and
// records, Sprint spacing, and the verbs of printf.
#include "platform/tmpl/print.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "platform/tmpl/parse.h"
#include "platform/tmpl/tmpl.h"
#include "pub/format.h"
#include "pub/json.h"

namespace tavmira::platform::tmpl::detail {

using value::Kind;

namespace {

// Print and Marshal both measure nesting against this bound. Past it Print writes "..." and
// carries on, while Marshal fails with an error. Without the check a list that contains itself
// would recurse until the stack ran out.
constexpr int kMaxPrintDepth = 200;  // shared lists may refer to themselves

// The pointer is borrowed, so use it only while v is alive. Null means that v is neither a Text
// nor a value whose content kind differs from Plain.
const std::string* TextOf(const Value& v) {
  if (v.kind() == Kind::Text) return &v.AsText();
  const std::string* t = nullptr;
  if (ContentOf(v, &t) != Content::Plain) return t;
  return nullptr;
}

// ---- floats

// The digits (no trailing zeros) and decimal point position of a scientific form "d.ddde±x":
// v = 0.d1d2.. x 10^dp.
void SciDigits(std::string_view s, std::string& digs, int& dp) {
  size_t e = s.find('e');
  digs.clear();
  for (size_t i = 0; i < e; i++)
    if (s[i] != '.') digs += s[i];
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digs.size() > 1 && digs.back() == '0') digs.pop_back();
  // The scientific form has one digit before the point, while dp counts from a point placed before
  // the first digit, hence the extra one. "1.25e+01" gives digs "125" and dp 2, that is 0.125 x
  // 10^2.
  dp = exp + 1;
  if (digs == "0") dp = 1;
}

// Shortest digits that read back as v.
void ShortestDigits(double v, std::string& digs, int& dp) {
  char buf[64];
  // Without a precision argument to_chars picks the shortest digits that round-trip. The sign is
  // dropped here and in RoundedDigits, so callers add it themselves.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  SciDigits(std::string_view(buf, r.ptr - buf), digs, dp);
}

// v rounded to n significant digits.
void RoundedDigits(double v, int n, std::string& digs, int& dp) {
  char buf[512];
  // The precision of the scientific form counts digits after the point, so n significant digits
  // need n - 1. SciDigits then strips trailing zeros, so digs can come back shorter than n and the
  // formatters have to pad.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                         std::max(n - 1, 0));
  SciDigits(std::string_view(buf, r.ptr - buf), digs, dp);
}

// Does no rounding: digs must already be cut to the wanted length, and places past its end become
// '0'. With digs "125", dp 2 and prec 2 the result is "1.25e+01".
std::string FmtE(const std::string& digs, int dp, int prec, char e) {
  std::string s(1, digs[0]);
  if (prec > 0) {
    s += '.';
    for (int i = 1; i <= prec; i++) s += size_t(i) < digs.size() ? digs[i] : '0';
  }
  int exp = digs == "0" ? 0 : dp - 1;
  s += e;
  s += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent gets at least two digits, as in "e+06". JSONFloat relies on this when it shortens
  // negative exponents.
  if (exp < 10) s += '0';
  s += std::to_string(exp);
  return s;
}

std::string FmtF(const std::string& digs, int dp, int prec) {
  std::string s;
  if (dp > 0) {
    for (int i = 0; i < dp; i++) s += size_t(i) < digs.size() ? digs[i] : '0';
  } else {
    s = "0";
  }
  if (prec > 0) {
    s += '.';
    for (int i = 0; i < prec; i++) {
      // j is the index into digs of the i-th decimal place. It is negative for zeros between the
      // point and the first digit: digs "5" with dp -1 and prec 2 gives j = -1, then 0, and so
      // "0.05".
      int j = dp + i;
      s += j >= 0 && size_t(j) < digs.size() ? digs[j] : '0';
    }
  }
  return s;
}

// Unsigned text of a float for verb ('e','f','g' and upper case), prec -1 meaning shortest.
std::string FloatBody(double v, char verb, int prec, bool sharp = false) {
  // These have no digits or exponent for SciDigits to split, so they leave first. They also skip
  // the upper-casing below and read the same for 'g' and 'G'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return "Inf";
  // Setting bit 0x20 lower-cases an ASCII letter, so upper-case verbs share the branches below and
  // only the finished text is converted.
  char lower = char(verb | 0x20);
  std::string s;
  if (lower == 'f') {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed,
                           prec < 0 ? 6 : prec);
    s.assign(buf, r.ptr - buf);
    // The shortest form needs as many decimals as digs has beyond dp. 0.05 has digs "5" and dp -1,
    // so two decimals; 1200 has digs "12" and dp 4, so none, and FmtF fills in the zeros.
    if (prec < 0) {
      std::string d;
      int dp;
      ShortestDigits(v, d, dp);
      s = FmtF(d, dp, std::max(int(d.size()) - dp, 0));
    }
    return s;
  }
  std::string digs;
  int dp;
  if (lower == 'e') {
    if (prec < 0) {
      ShortestDigits(v, digs, dp);
      s = FmtE(digs, dp, int(digs.size()) - 1, 'e');
    } else {
      RoundedDigits(v, prec + 1, digs, dp);
      s = FmtE(digs, dp, prec, 'e');
    }
  } else {
    bool shortest = prec < 0;
    if (shortest) {
      ShortestDigits(v, digs, dp);
      prec = int(digs.size());
    } else {
      if (prec == 0) prec = 1;
      RoundedDigits(v, prec, digs, dp);
    }
    int nd = int(digs.size());
    int eprec = prec;
    if (eprec > nd && nd >= dp) eprec = nd;
    // For shortest output the switch to exponent form is fixed at exponent 6, however few digits
    // there are. 100000 has exponent 5 and stays "100000", while 1000000 becomes "1e+06".
    if (shortest) eprec = 6;
    if (sharp) eprec = prec;
    int exp = dp - 1;
    if (digs == "0") exp = 0;
    if (exp < -4 || exp >= eprec) {
      if (prec > nd && !sharp) prec = nd;
      s = FmtE(digs, dp, prec - 1, 'e');
    } else {
      // Cutting prec to the digits present keeps padding zeros away: 12.5 at precision 10 has nd 3
      // and dp 2, so one decimal is written, "12.5". The sharp flag skips the cut and gives
      // "12.50000000".
      if (prec > dp && !sharp) prec = nd;
      s = FmtF(digs, dp, std::max(prec - dp, 0));
    }
  }
  if (verb >= 'A' && verb <= 'Z')
    for (auto& c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

// ---- time

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // z counts days from 1970-01-01. The shift moves day zero to 1 March of year 0, so a leap day is
  // the last day of its counted year and month lengths follow one regular pattern.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative z is lowered
  // first to get the floor; that keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, and 153 is the length of five months such as March to July.
  // For z = 0, doy is 306 and mp is 10, which gives day 1 of January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so the calendar
  // year is one higher. For z = 0 this turns 1969 into 1970.
  if (m <= 2) y++;
}

// Marshal cuts this text apart by position, so a change to the layout of date, clock, offset and
// zone must be made there too.
std::string TimeString(const value::Time& t) {
  int64_t s = t.Unix + t.Offset;
  // Rounds down for times before 1970 so that rem stays within 0 to 86399. For s = -1, days is -1
  // and rem is 86399, which is 23:59:59 of the day before.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (t.Nsec) {
    // Padding to nine digits before trimming keeps the leading zeros: 5000000 ns becomes
    // "005000000" and then ".005".
    std::string frac = fmt::format("{:09}", t.Nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = t.Offset;
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  out += fmt::format(" {}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
  std::string zone = t.Zone;
  if (zone.empty())
    zone = t.Offset == 0 ? "UTC" : fmt::format("{}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
  out += " " + zone;
  return out;
}

// ---- map ordering as Go's printer sorts keys

int KindRank(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return 0;
    case Kind::Bool:
      return 1;
    case Kind::Int:
      return 2;
    case Kind::Uint:
      return 3;
    case Kind::Float:
      return 4;
    case Kind::Text:
      return 5;
    // The remaining kinds share one rank, and KeyLess treats them as equal among themselves.
    default:
      return 6;
  }
}

}  // namespace

// Kinds are compared before values, so numbers of different kinds are not compared by size: Int 5
// sorts before Uint 1.
bool KeyLess(const Value& a, const Value& b) {
  int ra = KindRank(a), rb = KindRank(b);
  if (ra != rb) return ra < rb;
  switch (a.kind()) {
    case Kind::Bool:
      return !a.AsBool() && b.AsBool();
    case Kind::Int:
      return a.AsInt() < b.AsInt();
    case Kind::Uint:
      return a.AsUint() < b.AsUint();
    case Kind::Float:
      return a.AsFloat() < b.AsFloat();
    case Kind::Text:
      return a.AsText() < b.AsText();
    default:
      return false;
  }
}

// The result points at the entries of m instead of copying them, so m must outlive it and stay
// unchanged while it is used.
std::vector<const std::pair<Value, Value>*> SortedEntries(const value::Map& m) {
  std::vector<const std::pair<Value, Value>*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  // The stable sort leaves keys that compare equal in the order in which the map yields them.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* x, const auto* y) { return KeyLess(x->first, y->first); });
  return out;
}

bool IsTextLike(const Value& v) { return TextOf(v) != nullptr; }

// Go's type names as templates report them: pub's %T text, but for trusted contents and
// the template package's own forms of maps, records and functions.
std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::Record: {
      // Content kinds are tested before the descriptor, so such a record reports its template
      // type. Only Plain falls through to the descriptor's name, or to "struct" when there is no
      // descriptor.
      switch (ContentOf(v)) {
        case Content::CSS:
          return "template.CSS";
        case Content::HTML:
          return "template.HTML";
        case Content::HTMLAttr:
          return "template.HTMLAttr";
        case Content::JS:
          return "template.JS";
        case Content::JSStr:
          return "template.JSStr";
        case Content::URL:
          return "template.URL";
        case Content::Srcset:
          return "template.Srcset";
        case Content::Plain:
          break;
      }
      const auto& r = v.AsRecord();
      return r.desc ? r.desc->name : "struct";
    }
    case Kind::Callable:
      return "func";
    default:
      return pub::TypeString(v);
  }
}

// ---------------------------------------------------------------- the printer

namespace {

// The flags, width and precision written between "%" and a verb.
struct VerbFlags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0: an integer zero with precision 0 prints no digits,
  // and a text with precision 0 is cut to nothing.
  int width = -1, prec = -1;
  // Makes Print put the field name and a colon before a record's fields. The plus flag above acts
  // on the sign of numbers instead.
  bool plusV = false;
};

// Print picks a path by verb and kind. Scalars go through Int, Float or Str and end in Pad, while
// lists, maps and records call Print again for their parts. Everything is appended to out, so the
// order of calls is the order of the text.
class Printer {
 public:
  std::string out;

  // Width is measured in runes, not bytes, so multi-byte characters line up. A missing width of -1
  // is below any count and adds no padding. The minus flag wins over zero.
  void Pad(std::string_view s, const VerbFlags& sp, bool numeric = false) {
    int n = 0;
    for (size_t i = 0; i < s.size();) {
      int w;
      DecodeRune(s, i, w);
      i += w;
      n++;
    }
    if (sp.width <= n) {
      out += s;
      return;
    }
    int pad = sp.width - n;
    if (sp.minus) {
      out += s;
      out.append(pad, ' ');
    } else if (sp.zero && numeric) {
      // Zeros go after the sign, so "-1.5" at width 6 becomes "-001.5".
      size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
      out += s.substr(0, signLen);
      out.append(pad, '0');
      out += s.substr(signLen);
    } else {
      out.append(pad, ' ');
      out += s;
    }
  }

  // Sign and magnitude come apart so that the lowest int64 fits, as its magnitude does not fit in
  // int64.
  void Int(bool neg, uint64_t mag, char verb, const VerbFlags& sp) {
    std::string digits;
    switch (verb) {
      case 'b':
        digits = mag ? "" : "0";
        // The loop writes nothing for zero, which is why digits starts as "0" in that case.
        for (uint64_t m = mag; m; m >>= 1) digits.insert(digits.begin(), char('0' + (m & 1)));
        break;
      case 'o':
      case 'O':
        digits = fmt::format("{:o}", mag);
        break;
      case 'x':
        digits = fmt::format("{:x}", mag);
        break;
      case 'X':
        digits = fmt::format("{:X}", mag);
        break;
      default:
        digits = std::to_string(mag);
    }
    if (sp.prec >= 0) {
      if (sp.prec == 0 && mag == 0) digits.clear();
      while (int(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
    }
    std::string prefix;
    if (verb == 'O') prefix = "0o";
    if (sp.sharp) {
      // Precision may already have put a zero in front, and then no second one is added as the
      // octal mark.
      if (verb == 'o' && (digits.empty() || digits[0] != '0')) prefix = "0";
      if (verb == 'x') prefix = "0x";
      if (verb == 'X') prefix = "0X";
      if (verb == 'b') prefix = "0b";
    }
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    VerbFlags s2 = sp;
    // A given precision already sets the digit count, so width falls back to spaces: 5 with width
    // 6, precision 3 and the zero flag gives "   005".
    if (sp.prec >= 0) s2.zero = false;
    // Zeros must stand between the prefix and the digits, while Pad steps over a sign only, so the
    // filling is done here. 255 with "%#08x" has a body of 4 characters and gets 4 zeros:
    // "0x0000ff".
    if (s2.zero && !s2.minus && s2.width > 0) {
      int body = int(sign.size() + prefix.size() + digits.size());
      if (body < s2.width) digits.insert(0, size_t(s2.width - body), '0');
      out += sign + prefix + digits;
      return;
    }
    Pad(sign + prefix + digits, s2);
  }

  void Float(double v, char verb, const VerbFlags& sp) {
    char fv = verb == 'v' ? 'g' : verb == 'F' ? 'f' : verb;
    int prec = sp.prec;
    // These verbs default to six decimals. 'g' keeps -1, which FloatBody reads as shortest.
    if (prec < 0 && (fv == 'e' || fv == 'E' || fv == 'f')) prec = 6;
    std::string body = FloatBody(v, fv, prec, sp.sharp);
    // The sign bit is used instead of a comparison with zero, so negative zero keeps its minus.
    bool neg = std::signbit(v) && !std::isnan(v);
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    // Positive infinity carries a plus even without the flag, unless the space flag asks for a
    // blank.
    if (std::isinf(v) && !neg && !sp.space) sign = "+";
    if (std::isnan(v)) sign = sp.plus ? "+" : sp.space ? " " : "";
    // The sharp flag guarantees a decimal point, placed before any exponent: "1e+06" becomes
    // "1.e+06" and "5" becomes "5.".
    if (sp.sharp && body.find('.') == std::string::npos && !std::isinf(v) && !std::isnan(v)) {
      size_t e = body.find_first_of("eE");
      if (e == std::string::npos)
        body += '.';
      else
        body.insert(e, ".");
    }
    VerbFlags s2 = sp;
    // Zeros in front of Inf or NaN would read as digits, so these are padded with spaces.
    if (std::isinf(v) || std::isnan(v)) s2.zero = false;
    Pad(sign + body, s2, true);
  }

  void Str(std::string_view s, char verb, const VerbFlags& sp) {
    std::string_view t = s;
    // Precision cuts by whole runes, so no multi-byte sequence is split. It applies before quoting
    // or hex output, so quotes and escapes do not count toward it.
    if (sp.prec >= 0) {
      size_t i = 0;
      for (int n = 0; n < sp.prec && i < s.size(); n++) {
        int w;
        DecodeRune(s, i, w);
        i += w;
      }
      t = s.substr(0, i);
    }
    switch (verb) {
      case 'v':
      case 's':
        Pad(t, sp);
        return;
      case 'q':
        Pad(Quote(t), sp);
        return;
      case 'x':
      case 'X': {
        std::string h;
        for (size_t i = 0; i < t.size(); i++) {
          // For "hi" the verb 'x' gives "6869", with space "68 69", with sharp "0x6869", and with
          // both "0x68 0x69".
          if (sp.space && i) h += ' ';
          if (sp.sharp && (sp.space || i == 0)) h += verb == 'x' ? "0x" : "0X";
          h += verb == 'x' ? fmt::format("{:02x}", (unsigned char)t[i])
                           : fmt::format("{:02X}", (unsigned char)t[i]);
        }
        Pad(h, sp);
        return;
      }
    }
    BadVerb(Value(std::string(s)), verb);
  }

  void BadVerb(const Value& v, char verb) {
    out += "%!";
    out += verb;
    out += '(';
    if (v.IsNull()) {
      out += "<nil>";
    } else {
      out += TypeName(v);
      out += '=';
      // The value is printed with 'v' and fresh flags. Only scalars get here, and each of them
      // accepts 'v', so this cannot come back to BadVerb, and restarting the depth at 0 is
      // harmless.
      Print(v, 'v', VerbFlags{}, 0);
    }
    out += ')';
  }

  void Print(const Value& v, char verb, const VerbFlags& sp, int depth) {
    if (depth > kMaxPrintDepth) {
      out += "...";
      return;
    }
    if (verb == 'T') {
      Pad(TypeName(v), sp);
      return;
    }
    // This must come before the switch: content values can be records and would otherwise print as
    // fields in braces.
    if (const std::string* t = TextOf(v)) {
      Str(*t, verb, sp);
      return;
    }
    switch (v.kind()) {
      case Kind::Null:
        if (verb == 'v')
          Pad("<nil>", sp);
        else
          BadVerb(v, verb);
        return;
      case Kind::Bool:
        if (verb == 'v' || verb == 't')
          Pad(v.AsBool() ? "true" : "false", sp);
        else
          BadVerb(v, verb);
        return;
      case Kind::Int:
      case Kind::Uint: {
        bool neg = v.kind() == Kind::Int && v.AsInt() < 0;
        // The negation is done in unsigned arithmetic because negating the lowest int64 would
        // overflow. There it yields 2^63.
        uint64_t mag = v.kind() == Kind::Uint ? v.AsUint()
                       : neg                  ? uint64_t(0) - uint64_t(v.AsInt())
                                              : uint64_t(v.AsInt());
        switch (verb) {
          case 'v':
          case 'd':
          case 'b':
          case 'o':
          case 'O':
          case 'x':
          case 'X':
            Int(neg, mag, verb == 'v' ? 'd' : verb, sp);
            return;
          case 'c': {
            std::string s;
            AppendRune(s, neg || mag > 0x10FFFF ? 0xFFFD : char32_t(mag));
            Pad(s, sp);
            return;
          }
          case 'q': {
            std::string s;
            AppendRune(s, neg || mag > 0x10FFFF ? 0xFFFD : char32_t(mag));
            // Quote gives a double-quoted text, so its outer quotes are swapped for single ones.
            // The two quote characters need special care: a single quote must gain a backslash,
            // and a double quote must lose the one that Quote added.
            std::string q = Quote(s);
            if (s == "'")
              q = "'\\''";
            else
              q = "'" + q.substr(1, q.size() - 2) + "'";
            if (q == "'\\\"'") q = "'\"'";
            Pad(q, sp);
            return;
          }
          case 'U': {
            // At least four hex digits: 65 gives "U+0041", and the sharp flag adds the character,
            // "U+0041 'A'".
            std::string s = fmt::format("U+{:04X}", mag);
            if (sp.sharp) {
              std::string r;
              AppendRune(r, char32_t(mag));
              s += " '" + r + "'";
            }
            Pad(s, sp);
            return;
          }
          case 'e':
          case 'E':
          case 'f':
          case 'F':
          case 'g':
          case 'G':
          default:
            BadVerb(v, verb);
            return;
        }
      }
      case Kind::Float:
        switch (verb) {
          case 'v':
          case 'e':
          case 'E':
          case 'f':
          case 'F':
          case 'g':
          case 'G':
            Float(v.AsFloat(), verb, sp);
            return;
          default:
            BadVerb(v, verb);
            return;
        }
      case Kind::Bytes: {
        const auto& b = v.AsBytes();
        std::string s(b.begin(), b.end());
        // Text verbs take the bytes as one string. Other verbs format each byte as a number, so
        // bytes 1 and 2 print as "[1 2]" with 'v'.
        if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          Str(s, verb, sp);
          return;
        }
        out += '[';
        for (size_t i = 0; i < b.size(); i++) {
          if (i) out += ' ';
          Print(Value(uint64_t(b[i])), verb, sp, depth + 1);
        }
        out += ']';
        return;
      }
      case Kind::Time:
        Str(TimeString(v.AsTime()), verb == 'v' ? 's' : verb, sp);
        return;
      case Kind::List: {
        out += '[';
        const auto& l = v.AsList();
        for (size_t i = 0; i < l.size(); i++) {
          if (i) out += ' ';
          // The flags go to each element, so a width pads the elements and not the bracketed
          // whole. Maps and records do the same.
          Print(l[i], verb, sp, depth + 1);
        }
        out += ']';
        return;
      }
      case Kind::Map: {
        out += "map[";
        bool first = true;
        for (const auto* e : SortedEntries(v.AsMap())) {
          if (!first) out += ' ';
          first = false;
          Print(e->first, verb, sp, depth + 1);
          out += ':';
          Print(e->second, verb, sp, depth + 1);
        }
        out += ']';
        return;
      }
      case Kind::Record: {
        const auto& r = v.AsRecord();
        out += '{';
        for (size_t i = 0; i < r.fields.size(); i++) {
          if (i) out += ' ';
          // A value without a matching entry in the descriptor is still printed, only without a
          // name.
          if (sp.plusV && r.desc && i < r.desc->fields.size()) out += r.desc->fields[i].name + ":";
          Print(r.fields[i], verb, sp, depth + 1);
        }
        out += '}';
        return;
      }
      case Kind::Callable:
        out += "<func>";
        return;
      default:
        return;
    }
  }
};

}  // namespace

// Appends to out and keeps what is there. Marshal also uses it for map keys that are not Text.
void PrintValue(std::string& out, const Value& v) {
  Printer p;
  p.Print(v, 'v', VerbFlags{}, 0);
  out += p.out;
}

std::string Sprint(std::span<const Value> args) {
  Printer p;
  bool prevText = false;
  for (size_t i = 0; i < args.size(); i++) {
    bool isText = IsTextLike(args[i]);
    // A space goes only between two neighbours that are both not text: 1, 2, "a", 3 gives "1 2a3".
    // Sprintln puts one between all arguments.
    if (i > 0 && !isText && !prevText) p.out += ' ';
    p.Print(args[i], 'v', VerbFlags{}, 0);
    prevText = isText;
  }
  return p.out;
}

std::string Sprintln(std::span<const Value> args) {
  Printer p;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) p.out += ' ';
    p.Print(args[i], 'v', VerbFlags{}, 0);
  }
  p.out += '\n';
  return p.out;
}

std::string Sprintf(std::string_view f, std::span<const Value> args) {
  // Trusted contents are texts to the formatter, as Go's content types are strings.
  std::vector<Value> vs;
  vs.reserve(args.size());
  for (const auto& a : args) {
    const std::string* t = nullptr;
    // Only the arguments themselves are converted; contents nested in a list or map are passed on
    // as they are.
    vs.push_back(ContentOf(a, &t) != Content::Plain ? Value(*t) : a);
  }
  return pub::SprintfValues(f, vs);
}

// ---------------------------------------------------------------- JSON

namespace {

void JSONString(std::string& out, std::string_view s) { out += pub::JsonQuote(s); }

// Needs a finite f, which Marshal checks first. Magnitudes from 1e-6 up to but not including 1e21
// are written without an exponent, a wider range than FloatBody's 'g' allows, so the digits are
// laid out here.
std::string JSONFloat(double f) {
  double a = std::fabs(f);
  bool e = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string digs;
  int dp;
  ShortestDigits(f, digs, dp);
  std::string s = std::signbit(f) && f != 0 ? "-" : (f == 0 && std::signbit(f) ? "-" : "");
  if (e) {
    std::string m = FmtE(digs, dp, int(digs.size()) - 1, 'e');
    // e-07 becomes e-7
    size_t ep = m.find('e');
    // Four characters from the 'e' on mean a two-digit exponent. "1e-07" loses its zero, while
    // "1e+21" keeps both digits.
    if (m.size() - ep == 4 && m[ep + 2] == '0') m.erase(ep + 2, 1);
    s += m;
  } else {
    s += FmtF(digs, dp, std::max(int(digs.size()) - dp, 0));
  }
  return s;
}

// Output is appended while walking the value, so after a false return out may hold an unfinished
// piece of JSON and should not be used.
bool Marshal(const Value& v, std::string& out, std::string& err, int depth) {
  if (depth > kMaxPrintDepth) {
    err = "json: unsupported value: encountered a cycle";
    return false;
  }
  if (const std::string* t = TextOf(v)) {
    JSONString(out, *t);
    return true;
  }
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return true;
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return true;
    case Kind::Int:
      out += std::to_string(v.AsInt());
      return true;
    case Kind::Uint:
      out += std::to_string(v.AsUint());
      return true;
    case Kind::Float: {
      double f = v.AsFloat();
      // JSON has no number form for NaN or infinity, so the value is reported as an error.
      if (std::isnan(f) || std::isinf(f)) {
        std::string tmp;
        PrintValue(tmp, v);
        err = "json: unsupported value: " + tmp;
        return false;
      }
      out += JSONFloat(f);
      return true;
    }
    case Kind::Bytes: {
      const auto& b = v.AsBytes();
      out += '"';
      // The base64 alphabet has no character that JSON must escape, so plain quotes are enough.
      out += pub::Base64Std(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      out += '"';
      return true;
    }
    case Kind::Time: {
      const auto& t = v.AsTime();
      std::string s = TimeString(t);  // "2006-01-02 15:04:05.999 -0700 MST"
      // Relies on TimeString's layout: ten characters of date, a space, then the clock up to the
      // next space, which takes any fraction along.
      std::string date = s.substr(0, 10), clock = s.substr(11, s.find(' ', 11) - 11);
      std::string zone;
      if (t.Offset == 0) {
        zone = "Z";
      } else {
        int off = std::abs(t.Offset);
        // Unlike TimeString, this puts a colon in the offset: -16200 seconds gives "-04:30".
        zone = fmt::format("{}{:02}:{:02}", t.Offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
      }
      JSONString(out, date + "T" + clock + zone);
      return true;
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (!Marshal(e, out, err, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto* e : SortedEntries(v.AsMap())) {
        if (!first) out += ',';
        first = false;
        std::string key;
        // JSON keys must be strings, so other kinds use their printed form: the integer key 1
        // becomes "1".
        if (e->first.kind() == Kind::Text)
          key = e->first.AsText();
        else
          PrintValue(key, e->first);
        JSONString(out, key);
        out += ':';
        if (!Marshal(e->second, out, err, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case Kind::Record: {
      const auto& r = v.AsRecord();
      out += '{';
      bool first = true;
      // Names come from the descriptor, so the loop stops at the shorter of the two lists, and a
      // record without a descriptor becomes "{}".
      for (size_t i = 0; i < r.fields.size() && r.desc && i < r.desc->fields.size(); i++) {
        const auto& fd = r.desc->fields[i];
        if (fd.json == "-") continue;
        const Value& fv = r.fields[i];
        if (fd.omitempty) {
          // Empty means null, false, a zero number, or a text, byte string, list or map with
          // nothing in it. Times and records are not tested and stay in the output.
          bool empty = fv.IsNull() || (fv.kind() == Kind::Bool && !fv.AsBool()) ||
                       (fv.kind() == Kind::Int && fv.AsInt() == 0) ||
                       (fv.kind() == Kind::Uint && fv.AsUint() == 0) ||
                       (fv.kind() == Kind::Float && fv.AsFloat() == 0) ||
                       (fv.kind() == Kind::Text && fv.AsText().empty()) ||
                       (fv.kind() == Kind::Bytes && fv.AsBytes().empty()) ||
                       (fv.kind() == Kind::List && fv.AsList().empty()) ||
                       (fv.kind() == Kind::Map && fv.AsMap().empty());
          if (empty) continue;
        }
        // A function in a record field is left out, while one met anywhere else makes the whole
        // call fail.
        if (fv.kind() == Kind::Callable) continue;
        // The comma depends on first and not on i, since earlier fields may have been skipped.
        if (!first) out += ',';
        first = false;
        JSONString(out, fd.JsonName());
        out += ':';
        if (!Marshal(fv, out, err, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case Kind::Callable:
      err = "json: unsupported type: func";
      return false;
    default:
      break;
  }
  return false;
}

}  // namespace

bool MarshalJSON(const Value& v, std::string& out, std::string& err) {
  return Marshal(v, out, err, 0);
}

}  // namespace tavmira::platform::tmpl::detail
