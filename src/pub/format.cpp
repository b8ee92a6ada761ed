// Go's fmt.Sprintf over dynamic values. The structure follows Go's printer closely (flags,
// padding, per-kind verbs) so that its outputs, error texts included, match Go's.
#include "pub/format.h"

#include <algorithm>
#include <cmath>

#include "pub/strconv.h"
#include "pub/timefmt.h"
#include "pub/utf8.h"

namespace tavmira::pub {

using platform::value::Kind;
using platform::value::Map;
using platform::value::Record;
using platform::value::Value;

// Renders dynamic values as text under Go's format verbs. Run scans the format, fills the flags f
// for one directive, picks its operand and hands it to PrintValue, which branches on the kind to a
// Print method; that one chooses a Fmt method by verb, and the text lands in buf, mostly through
// Pad. Elements of lists, maps and records go back through PrintValue under the same f, so a
// helper that changes a flag must restore it. Mistakes in a format become text such as
// %!d(MISSING) instead of failures. TypeString supplies the type names for %T, %#v and those
// texts.
std::string TypeString(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Float:
      return "float64";
    case Kind::Text:
      return "string";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::Time:
      return "time.Time";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map: {
      // One key that is not text changes the name of the whole map; an empty map counts as keyed
      // by strings.
      for (const auto& [k, e] : v.AsMap())
        if (k.kind() != Kind::Text) return "map[interface {}]interface {}";
      return "map[string]interface {}";
    }
    case Kind::Record:
      return v.AsRecord().desc ? v.AsRecord().desc->name : "struct {}";
    case Kind::Callable:
      return "func()";
  }
  return "?";
}

namespace {

// Index 16 holds the letter of the hexadecimal prefix, so passing one of these tables selects the
// case of both the digits and the 0x.
constexpr const char* kLdigits = "0123456789abcdefx";
constexpr const char* kUdigits = "0123456789ABCDEFX";

// Go's internal/fmtsort order for map keys of one kind; mixed kinds sort by kind.
bool KeyLess(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    // Signs are checked before the cast to unsigned, because -1 cast to uint64_t would become the
    // largest key instead of sorting ahead of the unsigned ones.
    if (a.IsNumber() && b.IsNumber() && a.kind() != Kind::Float && b.kind() != Kind::Float) {
      // int and uint keys compare by value
      if (a.kind() == Kind::Int) return a.AsInt() < 0 || uint64_t(a.AsInt()) < b.AsUint();
      return b.AsInt() >= 0 && a.AsUint() < uint64_t(b.AsInt());
    }
    return a.kind() < b.kind();
  }
  switch (a.kind()) {
    case Kind::Bool:
      return !a.AsBool() && b.AsBool();
    case Kind::Int:
      return a.AsInt() < b.AsInt();
    case Kind::Uint:
      return a.AsUint() < b.AsUint();
    case Kind::Float: {
      double x = a.AsFloat(), y = b.AsFloat();
      // NaN sorts before the other numbers and equal to itself. With a plain < it would seem equal
      // to every number, which breaks the ordering std::stable_sort requires.
      if (std::isnan(x)) return !std::isnan(y);
      return x < y;
    }
    case Kind::Text:
      return a.AsText() < b.AsText();
    case Kind::Bytes:
      return a.AsBytes() < b.AsBytes();
    case Kind::Time:
      return a.AsTime().Unix < b.AsTime().Unix ||
             (a.AsTime().Unix == b.AsTime().Unix && a.AsTime().Nsec < b.AsTime().Nsec);
    // Kinds without an order compare as equal, so the stable sort leaves such keys in their stored
    // order.
    default:
      return false;
  }
}

// The state of one directive, reset by Run at each %. For the verb v, Run moves plus and sharp
// into plusV and sharpV, so that %+v and %#v select a layout without also putting signs or base
// prefixes on the numbers inside.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  std::string buf;
  Flags f;

  void Run(std::string_view format, std::span<const Value> a);
  void PrintValue(const Value& v, char32_t verb, int depth);

 private:
  // Set by the first [n] of a format and kept to its end, where it turns off the report of unused
  // operands.
  bool reordered_ = false;
  // Holds for a single directive; a bad index makes Run print BADINDEX instead of the operand.
  bool goodArgNum_ = true;
  int floatBits_ = 64;  // 32 while printing a float32 field of a record

  void WritePadding(int n) {
    if (n <= 0) return;
    buf.append(size_t(n), f.zero ? '0' : ' ');
  }
  // Width counts runes, not bytes: "é" takes two bytes but one column, so %5s puts four blanks
  // before it. Padding on the right is made of spaces, since Run clears zero whenever it sets
  // minus.
  void Pad(std::string_view s) {
    if (!f.widPresent || f.wid == 0) {
      buf += s;
      return;
    }
    int width = f.wid - int(utf8::RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  // Precision counts runes too, so the cut never falls inside a character: a precision of 2 turns
  // "héllo" into "hé", which is three bytes.
  std::string_view Truncate(std::string_view s) {
    if (f.precPresent) {
      int n = f.prec;
      for (size_t i = 0; i < s.size();) {
        if (--n < 0) return s.substr(0, i);
        i += utf8::DecodeRune(s, i).size;
      }
    }
    return s;
  }

  void FmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c) {
    // A negative integer arrives here as a huge unsigned number, so it also ends up as the
    // replacement rune.
    char32_t r = c > utf8::kMaxRune ? utf8::kRuneError : char32_t(c);
    std::string s;
    utf8::AppendRune(s, r);
    Pad(s);
  }
  void FmtQc(uint64_t c) {
    char32_t r = c > utf8::kMaxRune ? utf8::kRuneError : char32_t(c);
    Pad(f.plus ? strconv::QuoteRuneToASCII(r) : strconv::QuoteRune(r));
  }
  void FmtFloat(double v, int size, char verb, int prec);
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s) {
    s = Truncate(s);
    if (f.sharp && strconv::CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    Pad(f.plus ? strconv::QuoteToASCII(s) : strconv::Quote(s));
  }
  // Sets sharp just for this call, because the 0x prefix depends on leading0x and not on the
  // directive's own flag.
  void Fmt0x64(uint64_t v, bool leading0x) {
    bool sharp = f.sharp;
    f.sharp = leading0x;
    FmtInteger(v, 16, false, 'v', kLdigits);
    f.sharp = sharp;
  }

  void BadVerb(char32_t verb, const Value* arg);
  void PrintInteger(uint64_t v, bool isSigned, char32_t verb, const Value& arg);
  void PrintFloat(double v, char32_t verb, const Value& arg);
  void PrintString(std::string_view s, char32_t verb, const Value& arg);
  void PrintBytes(const Value& arg, char32_t verb, int depth);
  void PrintSeq(const Value& arg, char32_t verb, int depth);
  void PrintMap(const Value& arg, char32_t verb, int depth);
  void PrintRecord(const Value& arg, char32_t verb, int depth);
  void PrintTime(const Value& arg, char32_t verb);

  bool IntFromArg(std::span<const Value> a, size_t& argNum, int& out);
  void ArgNumber(std::string_view format, size_t& i, size_t numArgs, size_t& argNum,
                 bool& afterIndex);
};

// Builds the number backwards, lowest digit first, then prefix and sign, and reverses it at the
// end. For %#x of 255 the buffer grows as "ff", "ffx", "ffx0" and turns into "0xff".
void Printer::FmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  bool negative = isSigned && int64_t(u) < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64_t, whose
  // signed negation would overflow.
  if (negative) u = uint64_t(0) - u;
  int prec = 0;
  if (f.precPresent) {
    prec = f.prec;
    // An explicit precision of 0 prints no digit at all for the value 0, just the width in spaces.
    if (prec == 0 && u == 0) {
      bool oldZero = f.zero;
      f.zero = false;
      WritePadding(f.wid);
      f.zero = oldZero;
      return;
    }
  } else if (f.zero && f.widPresent) {
    // Zero padding is done as a minimum digit count so that the zeros land after the sign: %05d of
    // -42 asks for 4 digits, and "0042" becomes "-0042".
    prec = f.wid;
    if (negative || f.plus || f.space) prec--;  // leave room for the sign
  }
  std::string b;
  do {
    b += digits[u % unsigned(base)];
    u /= unsigned(base);
  } while (u > 0);
  while (int(b.size()) < prec) b += '0';
  if (f.sharp) {
    switch (base) {
      case 2:
        b += 'b';
        b += '0';
        break;
      case 8:
        // The last character is the leading digit at this stage, so a number that already starts
        // with 0 gets no second one.
        if (b.back() != '0') b += '0';
        break;
      case 16:
        b += digits[16];
        b += '0';
        break;
    }
  }
  if (verb == 'O') {
    b += 'o';
    b += '0';
  }
  if (negative)
    b += '-';
  else if (f.plus)
    b += '+';
  else if (f.space)
    b += ' ';
  std::reverse(b.begin(), b.end());
  bool oldZero = f.zero;
  // Zeros were already added as digits, so what remains of the width must be spaces; zeros here
  // would stand before the sign.
  f.zero = false;
  Pad(b);
  f.zero = oldZero;
}

void Printer::FmtUnicode(uint64_t u) {
  // At least four digits are shown, and a precision can only raise that: 65 gives U+0041, and %#U
  // adds the character, as in U+0041 'A'.
  int prec = 4;
  if (f.precPresent && f.prec > 4) prec = f.prec;
  std::string hex;
  uint64_t x = u;
  do {
    hex += kUdigits[x & 0xF];
    x >>= 4;
  } while (x > 0);
  while (int(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string s = "U+" + hex;
  if (f.sharp && u <= utf8::kMaxRune && strconv::IsPrint(char32_t(u))) {
    s += " '";
    utf8::AppendRune(s, char32_t(u));
    s += "'";
  }
  bool oldZero = f.zero;
  f.zero = false;
  Pad(s);
  f.zero = oldZero;
}

void Printer::FmtFloat(double v, int size, char verb, int prec) {
  // The caller's prec is merely the verb's default; a precision in the directive wins.
  if (f.precPresent) prec = f.prec;
  std::string num = strconv::FormatFloat(v, verb, prec, size);
  // From here on num[0] is a sign, so num[1] is the first character of the number itself. The
  // tests below rely on that, and the last line drops a plus nobody asked for.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    bool oldZero = f.zero;
    // Infinity and NaN are padded with spaces even under the 0 flag, since zeros would make them
    // look like digits.
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(num);
    f.zero = oldZero;
    return;
  }
  if (f.sharp && verb != 'b') {
    // %#g keeps trailing zeros, %#e %#f keep the point
    size_t digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G') {
      digits = size_t(prec);
      if (prec == -1) digits = 6;
    }
    // The exponent is set aside so that the point and the trailing zeros go in front of it: %#g of
    // 1e20 gives 1.00000e+20.
    std::string tail;
    size_t e = num.find_first_of("eEpP");
    if (e != std::string::npos) {
      tail = num.substr(e);
      num.resize(e);
    }
    bool sawNonzero = false, sawPoint = false;
    for (size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        sawPoint = true;
      } else if (c >= '0' && c <= '9') {
        if (c != '0') sawNonzero = true;
        if (sawNonzero && digits > 0) digits--;
      }
    }
    if (!sawPoint) {
      if (num.size() == 2 && num[1] == '0') digits--;  // a leading 0 counts as one digit
      num += '.';
    }
    while (digits > 0 && (verb == 'g' || verb == 'G' || verb == 'v')) {
      num += '0';
      digits--;
    }
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // Zeros go between the sign and the digits: %+08.2f of 3.14159 writes "+", three zeros and
    // "3.14", giving +0003.14.
    if (f.zero && f.widPresent && f.wid > int(num.size())) {
      buf += num[0];
      WritePadding(f.wid - int(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = int(s.size());
  // Precision limits the bytes taken from s here, not the runes as in Truncate.
  if (f.precPresent && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    // The full output width is computed first because left padding is written before the digits.
    // Two bytes need 5 columns under the space flag ("68 69"), and 9 with sharp as well ("0x68
    // 0x69").
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    if (f.widPresent) WritePadding(f.wid);
    return;
  }
  if (f.widPresent && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    buf += '0';
    buf += digits[16];
  }
  for (int i = 0; i < length; i++) {
    if (f.space && i > 0) {
      buf += ' ';
      if (f.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    uint8_t c = uint8_t(s[i]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  if (f.widPresent && f.wid > width && f.minus) WritePadding(f.wid - width);
}

void Printer::BadVerb(char32_t verb, const Value* arg) {
  buf += "%!";
  utf8::AppendRune(buf, verb);
  buf += '(';
  // A null pointer and a Null value give the same text, as in %!d(<nil>); other operands show type
  // and value, as in %!d(string=hi).
  if (arg && !arg->IsNull()) {
    buf += TypeString(*arg);
    buf += '=';
    // This cannot come back to BadVerb, because PrintValue accepts v for every kind.
    PrintValue(*arg, 'v', 0);
  } else {
    buf += "<nil>";
  }
  buf += ')';
}

void Printer::PrintInteger(uint64_t v, bool isSigned, char32_t verb, const Value& arg) {
  switch (verb) {
    case 'v':
      // Under %#v unsigned numbers appear in hexadecimal with 0x, signed ones in decimal.
      if (f.sharpV && !isSigned)
        Fmt0x64(v, true);
      else
        FmtInteger(v, 10, isSigned, verb, kLdigits);
      break;
    case 'd':
      FmtInteger(v, 10, isSigned, verb, kLdigits);
      break;
    case 'b':
      FmtInteger(v, 2, isSigned, verb, kLdigits);
      break;
    case 'o':
    case 'O':
      FmtInteger(v, 8, isSigned, verb, kLdigits);
      break;
    case 'x':
      FmtInteger(v, 16, isSigned, verb, kLdigits);
      break;
    case 'X':
      FmtInteger(v, 16, isSigned, verb, kUdigits);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    case 'p':
      if (!isSigned) {
        // Here the sharp flag works the other way round: %p writes the 0x prefix and %#p leaves it
        // out.
        Fmt0x64(v, !f.sharp);
        break;
      }
      [[fallthrough]];
    default:
      BadVerb(verb, &arg);
  }
}

void Printer::PrintFloat(double v, char32_t verb, const Value& arg) {
  switch (verb) {
    case 'v':
      // A precision of -1 asks for the shortest digits that read back as the same number. The bit
      // size matters for that: 0.1 held as a float32 prints as 0.1 with 32 bits, but as
      // 0.10000000149011612 with 64.
      FmtFloat(v, floatBits_, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(v, floatBits_, char(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloat(v, floatBits_, char(verb), 6);
      break;
    default:
      BadVerb(verb, &arg);
  }
}

void Printer::PrintString(std::string_view s, char32_t verb, const Value& arg) {
  switch (verb) {
    case 'v':
      if (f.sharpV)
        FmtQ(s);
      else
        FmtS(s);
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSbx(s, kLdigits);
      break;
    case 'X':
      FmtSbx(s, kUdigits);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(verb, &arg);
  }
}

void Printer::PrintBytes(const Value& arg, char32_t verb, int depth) {
  const auto& b = arg.AsBytes();
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    // The verbs v and d show the bytes as a list of numbers, while s, x, X and q treat them as one
    // string.
    case 'v':
    case 'd':
      if (f.sharpV) {
        buf += "[]byte{";
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf += ", ";
          Fmt0x64(b[i], true);
        }
        buf += '}';
      } else {
        buf += '[';
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf += ' ';
          FmtInteger(b[i], 10, false, verb, kLdigits);
        }
        buf += ']';
      }
      return;
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSbx(s, kLdigits);
      return;
    case 'X':
      FmtSbx(s, kUdigits);
      return;
    case 'q':
      FmtQ(s);
      return;
  }
  // other verbs apply to each byte, as to any slice of numbers
  buf += '[';
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) buf += ' ';
    // Wrapping the byte as an unsigned Value lets PrintInteger judge the verb, so %o of the bytes
    // 8 and 9 gives [10 11].
    PrintValue(Value(uint64_t(b[i])), verb, depth + 1);
  }
  buf += ']';
}

void Printer::PrintSeq(const Value& arg, char32_t verb, int depth) {
  const auto& l = arg.AsList();
  if (f.sharpV) {
    buf += "[]interface {}{";
    for (size_t i = 0; i < l.size(); i++) {
      if (i > 0) buf += ", ";
      PrintValue(l[i], verb, depth + 1);
    }
    buf += '}';
    return;
  }
  buf += '[';
  for (size_t i = 0; i < l.size(); i++) {
    if (i > 0) buf += ' ';
    // Flags and verb apply to the elements, not to the list as a whole: %02d of 1 and 2 gives [01
    // 02].
    PrintValue(l[i], verb, depth + 1);
  }
  buf += ']';
}

void Printer::PrintMap(const Value& arg, char32_t verb, int depth) {
  const Map& m = arg.AsMap();
  // Positions are sorted instead of entries, which leaves the map untouched and copies no values,
  // yet makes the output independent of the stored order.
  std::vector<size_t> order(m.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return KeyLess(m[a].first, m[b].first); });
  if (f.sharpV) {
    buf += TypeString(arg);
    buf += '{';
  } else {
    buf += "map[";
  }
  for (size_t n = 0; n < order.size(); n++) {
    if (n > 0) buf += f.sharpV ? ", " : " ";
    PrintValue(m[order[n]].first, verb, depth + 1);
    buf += ':';
    PrintValue(m[order[n]].second, verb, depth + 1);
  }
  buf += f.sharpV ? '}' : ']';
}

void Printer::PrintRecord(const Value& arg, char32_t verb, int depth) {
  const Record& r = arg.AsRecord();
  if (f.sharpV) buf += TypeString(arg);
  buf += '{';
  for (size_t i = 0; i < r.fields.size(); i++) {
    if (i > 0) buf += f.sharpV ? ", " : " ";
    // Names need a descriptor that covers position i; the bounds check lets a record with more
    // fields than its descriptor print the rest without names.
    if ((f.plusV || f.sharpV) && r.desc && i < r.desc->fields.size()) {
      buf += r.desc->fields[i].name;
      buf += ':';
    }
    const auto* t = r.desc && i < r.desc->fields.size() ? r.desc->fields[i].type : nullptr;
    // Set anew before each field and put back to 64 after it, so that a float32 field does not
    // shorten the digits of values printed later.
    floatBits_ = t && t->kind == platform::value::TypeKind::Float32 ? 32 : 64;
    PrintValue(r.fields[i], verb, depth + 1);
    floatBits_ = 64;
  }
  buf += '}';
}

void Printer::PrintTime(const Value& arg, char32_t verb) {
  const auto& t = arg.AsTime();
  // %#v prints a Go expression that would construct the time. The table lookup needs c.month in
  // the range 1 to 12.
  if (f.sharpV) {
    static const char* months[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
    timefmt::Civil c = timefmt::ToCivil(t);
    buf += Sprintf("time.Date(%d, time.%s, %d, %d, %d, %d, %d, ", c.year, months[c.month - 1],
                   c.day, c.hour, c.min, c.sec, t.Nsec);
    if (t.Offset == 0 && t.Zone.empty())
      buf += "time.UTC)";
    else
      buf += Sprintf("time.FixedZone(%q, %d))", t.Zone, t.Offset);
    return;
  }
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      // The time is turned into text first and the verb then acts on that text, so %x gives the
      // hexadecimal of its characters.
      PrintString(timefmt::GoString(t), verb, arg);
      return;
  }
  BadVerb(verb, &arg);
}

void Printer::PrintValue(const Value& v, char32_t verb, int depth) {
  // Handled ahead of the kinds because %T looks at the type alone and is valid for all of them,
  // Null included.
  if (verb == 'T') {
    FmtS(TypeString(v));
    return;
  }
  switch (v.kind()) {
    case Kind::Null:
      // Inside a container a null prints as fixed text whatever the verb and width; at the top
      // level it is padded under v and a bad verb otherwise.
      if (depth > 0) {
        buf += f.sharpV ? "interface {}(nil)" : "<nil>";
      } else if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    case Kind::Bool:
      if (verb == 't' || verb == 'v')
        Pad(v.AsBool() ? "true" : "false");
      else
        BadVerb(verb, &v);
      return;
    case Kind::Int:
      PrintInteger(uint64_t(v.AsInt()), true, verb, v);
      return;
    case Kind::Uint:
      PrintInteger(v.AsUint(), false, verb, v);
      return;
    case Kind::Float:
      PrintFloat(v.AsFloat(), verb, v);
      return;
    case Kind::Text:
      PrintString(v.AsText(), verb, v);
      return;
    case Kind::Bytes:
      PrintBytes(v, verb, depth);
      return;
    case Kind::Time:
      PrintTime(v, verb);
      return;
    case Kind::List:
      PrintSeq(v, verb, depth);
      return;
    case Kind::Map:
      PrintMap(v, verb, depth);
      return;
    case Kind::Record:
      PrintRecord(v, verb, depth);
      return;
    case Kind::Callable: {
      if (verb != 'v' && verb != 'p') {
        BadVerb(verb, &v);
        return;
      }
      if (f.sharpV) buf += "(func())(";
      // The number is the address of the callable object inside the value, so it can differ from
      // run to run.
      Fmt0x64(uint64_t(reinterpret_cast<uintptr_t>(&v.AsCallable())), true);
      if (f.sharpV) buf += ')';
      return;
    }
  }
}

// Reads the operand of a * width or precision. An operand of the wrong kind or out of range is
// still consumed, so the verb takes the next one: "%*d" with "x" and 5 gives %!(BADWIDTH)5.
bool Printer::IntFromArg(std::span<const Value> a, size_t& argNum, int& out) {
  bool ok = false;
  out = 0;
  if (argNum < a.size()) {
    const Value& v = a[argNum];
    if (v.kind() == Kind::Int) {
      int64_t n = v.AsInt();
      ok = n >= -1000000 && n <= 1000000;  // Go's tooLarge bound
      out = ok ? int(n) : 0;
    } else if (v.kind() == Kind::Uint) {
      uint64_t n = v.AsUint();
      ok = n <= 1000000;
      out = ok ? int(n) : 0;
    }
    argNum++;
  }
  return ok;
}

// Handles an explicit operand index at position i and does nothing when no bracket stands there.
// "[2]" moves i past the bracket, sets argNum to 1 and reports afterIndex; an index of 0 or beyond
// the operands leaves argNum alone and marks the directive bad.
void Printer::ArgNumber(std::string_view format, size_t& i, size_t numArgs, size_t& argNum,
                        bool& afterIndex) {
  afterIndex = false;
  if (i >= format.size() || format[i] != '[') return;
  reordered_ = true;
  // an index is "[n]" with n >= 1
  for (size_t j = i + 1; j < format.size(); j++) {
    if (format[j] == ']') {
      size_t n = 0;
      bool ok = j > i + 1;
      for (size_t k = i + 1; k < j && ok; k++) {
        if (format[k] < '0' || format[k] > '9')
          ok = false;
        else if (n < 1000000)
          n = n * 10 + size_t(format[k] - '0');
      }
      i = j + 1;
      if (ok && n >= 1 && n <= numArgs) {
        argNum = n - 1;
        afterIndex = true;
      } else {
        goodArgNum_ = false;
      }
      return;
    }
  }
  goodArgNum_ = false;
  // Without a closing bracket just the "[" is skipped, so "%[d" ends as %!d(BADINDEX).
  i++;
}

int ParseNum(std::string_view s, size_t& i, bool& present) {
  int n = 0;
  // Stays false when no digit stands at i, which lets the caller tell a missing number from a
  // written 0.
  present = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (n > 1000000) {  // Go's tooLarge: give up on the number
      present = false;
      return 0;
    }
    n = n * 10 + (s[i] - '0');
    present = true;
    i++;
  }
  return n;
}

void Printer::Run(std::string_view format, std::span<const Value> a) {
  size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;
  reordered_ = false;
  // Each pass copies plain text up to the next %, then reads flags, index, width, precision, a
  // second index and the verb, in that order. argNum carries over between passes, so a directive
  // without an index continues after the operand used last.
  for (size_t i = 0; i < end;) {
    goodArgNum_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // skip %
    f = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#')
        f.sharp = true;
      else if (c == '0')
        f.zero = !f.minus;
      else if (c == '+')
        f.plus = true;
      else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ')
        f.space = true;
      else
        break;
    }
    ArgNumber(format, i, a.size(), argNum, afterIndex);
    // width
    if (i < end && format[i] == '*') {
      i++;
      bool ok = IntFromArg(a, argNum, f.wid);
      f.widPresent = ok;
      if (!ok) buf += "%!(BADWIDTH)";
      // A negative width from an operand means left-justify: "%*d" with -5 and 42 gives 42
      // followed by three spaces.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      afterIndex = false;
    } else {
      f.wid = ParseNum(format, i, f.widPresent);
      // An index must stand directly before a * or the verb, so "%[1]5d" is a bad index. After a *
      // the index counts as used, which is why afterIndex is cleared there.
      if (afterIndex && f.widPresent) goodArgNum_ = false;
    }
    // precision
    if (i + 1 <= end && i < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum_ = false;
      ArgNumber(format, i, a.size(), argNum, afterIndex);
      if (i < end && format[i] == '*') {
        i++;
        bool ok = IntFromArg(a, argNum, f.prec);
        f.precPresent = ok;
        // A negative precision from an operand counts as none given, without an error text.
        if (f.prec < 0) {
          f.prec = 0;
          f.precPresent = false;
        }
        if (!ok) buf += "%!(BADPREC)";
        afterIndex = false;
      } else {
        f.prec = ParseNum(format, i, f.precPresent);
        // A point without a number means precision 0, so "%.f" of 2.7 prints 3.
        if (!f.precPresent) {
          f.prec = 0;
          f.precPresent = true;
        }
      }
    }
    // Lets the value have its own index after a * has used one: "%[2]*[1]d" with 7 and 3 prints 7
    // in a width of 3.
    if (!afterIndex) ArgNumber(format, i, a.size(), argNum, afterIndex);
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    auto d = utf8::DecodeRune(format, i);
    char32_t verb = d.rune;
    i += d.size;
    // Tested before the operand checks because %% uses no operand and is valid even when none are
    // left.
    if (verb == '%') {
      buf += '%';
    } else if (!goodArgNum_) {
      buf += "%!";
      utf8::AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (argNum >= a.size()) {
      buf += "%!";
      utf8::AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'v') {
        f.sharpV = f.sharp;
        f.sharp = false;
        f.plusV = f.plus;
        f.plus = false;
      }
      PrintValue(a[argNum], verb, 0);
      argNum++;
    }
  }
  // Reports operands left over, as in 1%!(EXTRA int=2) for "%d" with 1 and 2. After an explicit
  // index argNum no longer tells which operands were used, so the report is dropped.
  if (!reordered_ && argNum < a.size()) {
    // Without this reset the width and flags of the last directive would shape the leftover
    // values.
    f = Flags{};
    buf += "%!(EXTRA ";
    for (size_t k = argNum; k < a.size(); k++) {
      if (k > argNum) buf += ", ";
      if (a[k].IsNull()) {
        buf += "<nil>";
      } else {
        buf += TypeString(a[k]);
        buf += '=';
        PrintValue(a[k], 'v', 0);
      }
    }
    buf += ')';
  }
}

}  // namespace

std::string SprintfValues(std::string_view format, std::span<const Value> args) {
  Printer p;
  p.Run(format, args);
  // buf is a member, not a local variable, so without std::move the return would copy the text.
  return std::move(p.buf);
}

// Gives the text of a plain %v. The Printer is new, so no flag, width or precision applies.
std::string FormatValue(const Value& v) {
  Printer p;
  p.PrintValue(v, 'v', 0);
  return std::move(p.buf);
}

}  // namespace tavmira::pub
