// Our JSON writer and formatter against Go's own, byte for byte, over one table of values.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "platform/value/record.h"
#include "pub/format.h"
#include "pub/json.h"
#include "tests/common/helpers.h"

namespace {

using namespace tavmira;
using platform::value::Bytes;
using platform::value::Kind;
using platform::value::List;
using platform::value::Map;
using platform::value::Time;
using platform::value::TypeDesc;
using platform::value::TypeKind;
using platform::value::Value;

// A record inside a record. Tag has a JSON name of its own and N has none, so both ways of naming
// a field are covered.
struct Inner {
  std::string Tag;
  int64_t N = 0;
};

// Has a field for each type that TyName can name, apart from a map. Inside this struct the member
// List hides the List alias.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  // A Value holds floats as doubles, so the field's Float32 type is what tells a writer to print
  // the short 32-bit form.
  float Small = 0;
  bool On = false;
  Bytes Raw;
  std::vector<int64_t> List;
  std::string Hidden;
  std::string Empty;
  int64_t Zero = 0;
  Time When;
  Value Any;
  Inner In;
};

}  // namespace

template <>
struct tavmira::platform::value::Describe<Inner> {
  static constexpr const char* name = "Inner";
  // N is given without a Json call, so whatever name the description supplies by default is what
  // the checker receives.
  static constexpr auto fields =
      std::make_tuple(Field("Tag", &Inner::Tag).Json("tag"), Field("N", &Inner::N));
};

template <>
struct tavmira::platform::value::Describe<Sample> {
  static constexpr const char* name = "Sample";
  // The second argument of Json sets omitempty. Empty, Zero and Any have it, while other fields
  // are written even when they hold a zero. The name "-" is Go's mark for a field left out of
  // JSON.
  static constexpr auto fields = std::make_tuple(
      Field("Name", &Sample::Name).Json("name"), Field("Count", &Sample::Count).Json("count"),
      Field("Big", &Sample::Big), Field("Ratio", &Sample::Ratio).Json("ratio"),
      Field("Small", &Sample::Small).Json("small"), Field("On", &Sample::On).Json("on"),
      Field("Raw", &Sample::Raw).Json("raw"), Field("List", &Sample::List).Json("list"),
      Field("Hidden", &Sample::Hidden).Json("-"),
      Field("Empty", &Sample::Empty).Json("empty", true),
      Field("Zero", &Sample::Zero).Json("zero", true), Field("When", &Sample::When).Json("when"),
      Field("Any", &Sample::Any).Json("any", true), Field("In", &Sample::In).Json("in"));
};

namespace {

// Texts cross to the checker in hex, so quotes, newlines and invalid UTF-8 can't break the line
// they travel on. The unsigned char matters: a signed 0xff would be formatted as a negative
// number.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string Unhex(std::string_view s) {
  std::string out;
  // Testing i + 1 against the size keeps an empty string from underflowing, and a lone last digit
  // is ignored. A pair that does not start with a hex digit makes stoi throw.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out += char(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

// The type names the checker understands. Any slice is called []int64, which holds because the one
// slice field here has that element type. A slice of something else would need its own name.
std::string TyName(const TypeDesc* t) {
  switch (t->kind) {
    case TypeKind::Int64:
      return "int64";
    case TypeKind::Uint64:
      return "uint64";
    case TypeKind::Float64:
      return "float64";
    case TypeKind::Float32:
      return "float32";
    case TypeKind::String:
      return "string";
    case TypeKind::Bool:
      return "bool";
    case TypeKind::Bytes:
      return "bytes";
    case TypeKind::Time:
      return "time";
    case TypeKind::Slice:
      return "[]int64";
    case TypeKind::Any:
      return "any";
    case TypeKind::Map:
      return "map";
    case TypeKind::Record:
      return "rec";
    default:
      // Marks the test as failed but lets the table finish, so the other cases are still compared.
      ADD_FAILURE() << "no checker type for " << t->name;
      return "any";
  }
}

// The checker's description of a value (see tests/go/jsonfmt/main.go).
std::string Desc(const Value& v) {
  // Integers are sent as quoted text, because a JSON reader that holds numbers as doubles would
  // round large 64-bit values.
  switch (v.kind()) {
    case Kind::Null:
      return R"({"t":"nil"})";
    case Kind::Bool:
      return fmt::format(R"({{"t":"bool","v":{}}})", v.AsBool());
    case Kind::Int:
      return fmt::format(R"({{"t":"int","v":"{}"}})", v.AsInt());
    case Kind::Uint:
      return fmt::format(R"({{"t":"uint","v":"{}"}})", v.AsUint());
    case Kind::Float: {
      uint64_t bits;
      double d = v.AsFloat();
      // The bit pattern is sent in hex, so NaN, infinities and -0.0 arrive intact and no digits
      // are lost. For 1.0 the text is 3ff0000000000000.
      std::memcpy(&bits, &d, 8);
      return fmt::format(R"({{"t":"float","v":"{:x}"}})", bits);
    }
    case Kind::Text:
      return fmt::format(R"({{"t":"str","v":"{}"}})", Hex(v.AsText()));
    case Kind::Bytes:
      return fmt::format(R"({{"t":"bytes","v":"{}"}})",
                         Hex(std::string(v.AsBytes().begin(), v.AsBytes().end())));
    case Kind::Time: {
      const Time& t = v.AsTime();
      return fmt::format(R"({{"t":"time","s":"{}","n":"{}","o":"{}","z":"{}"}})", t.Unix, t.Nsec,
                         t.Offset, Hex(t.Zone));
    }
    case Kind::List: {
      std::string out = R"({"t":"list","v":[)";
      for (size_t i = 0; i < v.AsList().size(); i++) out += (i ? "," : "") + Desc(v.AsList()[i]);
      return out + "]}";
    }
    case Kind::Map: {
      // A map is sent as a list of [key, value] pairs, since JSON object keys must be text and
      // these maps may have integer keys.
      std::string out = R"({"t":"map","v":[)";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        out += (first ? "[" : ",[") + Desc(k) + "," + Desc(e) + "]";
        first = false;
      }
      return out + "]}";
    }
    case Kind::Record: {
      const auto& r = v.AsRecord();
      std::string out = R"({"t":"rec","f":[)";
      for (size_t i = 0; i < r.fields.size(); i++) {
        // The field's name, JSON name, omitempty flag and type go along with its value, because
        // the value alone can't show how Go would treat the field.
        const auto& fd = r.desc->fields[i];
        out += fmt::format(R"({}{{"n":"{}","j":"{}","o":{},"ty":"{}","v":{}}})", i ? "," : "",
                           fd.name, fd.json, fd.omitempty, TyName(fd.type), Desc(r.fields[i]));
      }
      return out + "]}";
    }
    // The checker has no form for a callable, so it is described as nil.
    case Kind::Callable:
      return R"({"t":"nil"})";
  }
  return "";
}

// Line is the question sent to the checker. Ours is the answer we expect back, in the same form as
// the checker's output line.
struct Case {
  std::string name;
  std::string line;  // for the checker
  std::string ours;  // "OK " / "ERR " + hex
};

// An error is compared by its text too, not just by the fact that it failed. Hex keeps an answer
// on one line even when it contains newlines.
std::string Outcome(const pub::Result<std::string>& r) {
  return r ? "OK " + Hex(*r) : "ERR " + Hex(r.error().String());
}

// The type t goes to our writer but not into the checker's line, which describes the value alone.
Case JsonCase(std::string name, const Value& v, const TypeDesc* t = nullptr) {
  return {std::move(name), R"({"op":"json","v":)" + Desc(v) + "}", Outcome(pub::MarshalJson(v, t))};
}

// The outcome is always OK, because bad verbs and missing arguments are reported inside the
// formatted text. The doubled braces are fmt's way to write a single one.
Case FmtCase(std::string name, std::string_view format, std::vector<Value> args) {
  std::string line = fmt::format(R"({{"op":"fmt","f":"{}","a":[)", Hex(format));
  for (size_t i = 0; i < args.size(); i++) line += (i ? "," : "") + Desc(args[i]);
  line += "]}";
  return {std::move(name), line, "OK " + Hex(pub::SprintfValues(format, args))};
}

Case ParseCase(std::string_view text) {
  // The text is read and, if that works, written again, so reader and writer are checked together.
  // For "{}" the outcome is OK 7b7d. If reading fails, the reader's error text is what gets
  // compared.
  auto v = pub::ParseJson(text);
  std::string ours = v ? Outcome(pub::MarshalJson(*v)) : "ERR " + Hex(v.error().String());
  return {"parse " + std::string(text), fmt::format(R"({{"op":"parse","f":"{}"}})", Hex(text)),
          ours};
}

// A string literal passed here ends at its first zero byte, because the view is built from a plain
// pointer.
Value Text(std::string_view s) { return Value(std::string(s)); }

Time At(int64_t unix, int32_t nsec, int32_t offset = 0, std::string zone = "") {
  return Time{unix, nsec, offset, std::move(zone)};
}

// Position is what ties a case to its answer, so the order must be the same in the list that is
// sent and the list that is compared.
std::vector<Case> Table() {
  std::vector<Case> c;
  // strings
  c.push_back(JsonCase("html", Text("<a href=\"x\">&amp;</a>")));
  // U+2028 and U+2029 are legal in JSON, yet Go escapes them because they end a line in older
  // JavaScript.
  c.push_back(JsonCase("separators", Text("a\u2028b\u2029c")));
  // The zero byte is added as a string of its own, since inside the literal it would cut the text
  // short.
  c.push_back(
      JsonCase("controls", Text(std::string("\x01\b\f\n\r\t\x1f\x7f \\ /") + std::string(1, 0))));
  // The literal is split so that the b is not read as another digit of \xff. It holds a stray
  // byte, a lead byte with no continuation, an encoded surrogate and, last, a valid emoji.
  c.push_back(JsonCase("invalid utf8", Text("a\xff"
                                            "b\xc3(\xed\xa0\x80\xf0\x9f\x98\x80")));
  c.push_back(JsonCase("unicode", Text("héllo, 世界 😀")));
  c.push_back(JsonCase("empty text", Text("")));
  // byte strings
  c.push_back(JsonCase("bytes", Value(Bytes{0, 1, 2, 0xfe, 0xff})));
  // Go writes bytes as base64, and these lengths cover both paddings: "a" is YQ== and "ab" is
  // YWI=.
  c.push_back(JsonCase("bytes 1", Value(Bytes{'a'})));
  c.push_back(JsonCase("bytes 2", Value(Bytes{'a', 'b'})));
  c.push_back(JsonCase("bytes empty", Value(Bytes{})));
  // numbers
  for (double d : {1e21, 1e-7, 0.1, 3.0, -0.0, 0.0, 1e20, 123456789.125, 1e-6, 9.999e-7, 5e-324,
                   1.7976931348623157e308, -2.5e-10, 100.0, 1e6, 0.000001234})
    c.push_back(JsonCase(fmt::format("float {}", d), Value(d)));
  // JSON has no form for NaN or the infinities, so these cases compare error texts.
  c.push_back(JsonCase("NaN", Value(std::nan(""))));
  c.push_back(JsonCase("+Inf", Value(std::numeric_limits<double>::infinity())));
  c.push_back(JsonCase("-Inf", Value(-std::numeric_limits<double>::infinity())));
  c.push_back(JsonCase("int min", Value(std::numeric_limits<int64_t>::min())));
  c.push_back(JsonCase("uint max", Value(std::numeric_limits<uint64_t>::max())));
  // The first integer a double can't hold. A writer that went through double would print a number
  // ending in 992.
  c.push_back(JsonCase("int 2^53+1", Value(int64_t(9007199254740993))));
  c.push_back(JsonCase("bool", Value(true)));
  c.push_back(JsonCase("null", Value()));
  // times
  c.push_back(JsonCase("time", Value(At(1600000000, 0))));
  // Trailing zeros of the fraction are dropped, so this one prints .12, while the next case needs
  // all nine digits.
  c.push_back(JsonCase("time frac", Value(At(1600000000, 120000000))));
  c.push_back(JsonCase("time nanos", Value(At(1600000000, 1))));
  // The offset is -27000 seconds, which is -07:30, so the minutes of the zone are tested along
  // with the hours.
  c.push_back(JsonCase("time zone", Value(At(1600000000, 500, -7 * 3600 - 1800, "X"))));
  c.push_back(JsonCase("time zero", Value(Time::Zero())));
  // The first second of the year 10000, which Go refuses to write as JSON since the year must have
  // four digits.
  c.push_back(JsonCase("time far", Value(At(253402300800, 0))));
  // containers
  Map inner{{Text("z"), Value(1.5)}, {Text("a"), Value(List{Value(), Text("<"), Value(2.0)})}};
  // JSON keys are sorted as text, so "10" comes before "2". The values add an empty map, a nested
  // map and bytes.
  Map outer{{Text("b"), Value(inner)},
            {Text("a&"), Value(Map{})},
            {Text("10"), Value(true)},
            {Text("2"), Value(Bytes{1})}};
  c.push_back(JsonCase("nested maps", Value(outer)));
  c.push_back(JsonCase("int keys", Value(Map{{Value(10), Text("x")}, {Value(9), Text("y")}})));
  c.push_back(JsonCase("list", Value(List{Value(1), Text("a"), Value(List{}), Value(Map{})})));
  // records
  Sample s;
  // Empty, Zero and Any are left unset so that omitempty has something to drop.
  s.Name = "n<>";
  s.Count = -3;
  s.Big = 18446744073709551615ull;
  s.Ratio = 1e21;
  // Must print as 0.1. Widened to a double it would show as 0.10000000149011612.
  s.Small = 0.1f;
  s.On = true;
  s.Raw = {'h', 'i'};
  s.List = {1, 2};
  s.Hidden = "secret";
  s.When = At(1, 10);
  s.In = Inner{"t", 7};
  auto sv = platform::value::ToValue(s);
  c.push_back(JsonCase("record", sv));
  // The reverse of the record above: Any is set and the other fields keep their zero values.
  Sample e;
  e.Any = Value(Map{{Text("k"), Value(List{Value(0.5)})}});
  c.push_back(JsonCase("record empty", platform::value::ToValue(e)));
  c.push_back(JsonCase("record in list", Value(List{sv, Value()})));

  // formatter
  c.push_back(FmtCase("verbs", "%d %s %c %x %X %#x %q %t %v %%",
                      {Value(42), Text("s"), Value(0x4e16), Value(255), Value(255), Value(255),
                       Text("q\"\n\xff"), Value(true), Text("v")}));
  c.push_back(FmtCase(
      "bytes v", "%v %d %s %x % x %X %q",
      {Value(Bytes{1, 2, 3}), Value(Bytes{1, 2}), Value(Bytes{'a', 'b'}), Value(Bytes{1, 0xab}),
       Value(Bytes{1, 0xab}), Value(Bytes{0xab}), Value(Bytes{'x', 0})}));
  // Go reports a mismatch in the text itself, so %d given "x" prints %!d(string=x).
  c.push_back(FmtCase("bad verb", "%d|%s|%t|%x", {Text("x"), Value(5), Value(1.5), Value(true)}));
  // The second verb finds no argument and prints %!s(MISSING).
  c.push_back(FmtCase("missing", "%d %s", {Value(1)}));
  // Arguments left over are listed at the end with their types, as in %!(EXTRA string=a, ...).
  c.push_back(FmtCase("extra", "%d", {Value(1), Text("a"), Value(2.5), Value()}));
  c.push_back(FmtCase("nil", "%v %d %s", {Value(), Value(), Value()}));
  // The values sit on both sides of the switch to exponents: 123456 stays plain while 1e6 prints
  // 1e+06, and 0.0001 stays plain while 0.00001 prints 1e-05.
  c.push_back(FmtCase("floats v", "%v %v %v %v %v %v %v %v",
                      {Value(1e6), Value(1e21), Value(123456.0), Value(0.0001), Value(0.00001),
                       Value(3.0), Value(1e20), Value(-2.5e-8)}));
  // Rounding follows the exact binary value: 2.675 is stored slightly low and gives 2.67, and 2.25
  // is a true tie that goes to the even digit, +2.2.
  c.push_back(FmtCase("floats", "%f %.2f %8.3f %-8.2e| %g %G %e %+.1f %08.3f",
                      {Value(3.14159), Value(2.675), Value(-1.5), Value(12345.678), Value(1e-7),
                       Value(1e100), Value(0.0), Value(2.25), Value(-3.14159)}));
  // The sign counts towards the width, so %05d of -42 gives -0042.
  c.push_back(FmtCase("ints", "%5d|%-5d|%05d|%+d|% d|%x|%#o|%b|%U|%#U|%.3d|%c|%q",
                      {Value(42), Value(42), Value(-42), Value(5), Value(5), Value(-255), Value(8),
                       Value(5), Value(0x1F600), Value(0x263A), Value(7), Value(65), Value(97)}));
  c.push_back(FmtCase(
      "uints", "%v %#v %x",
      {Value(uint64_t(18446744073709551615ull)), Value(uint64_t(255)), Value(uint64_t(4096))}));
  // Precision counts characters and not bytes, so %.2s of "héllo" is "hé". Under %#q a text with a
  // backquote has to fall back to double quotes.
  c.push_back(FmtCase("strings", "[%5s][%-5s][%.2s][%q][%+q][%#q][%x][%X][% x][%#x]",
                      {Text("ab"), Text("ab"), Text("héllo"), Text("é\t"), Text("é"), Text("a`b"),
                       Text("hi"), Text("hi"), Text("hi"), Text("hi")}));
  c.push_back(FmtCase("map", "%v", {Value(outer)}));
  c.push_back(FmtCase("list", "%v %d",
                      {Value(List{Value(1), Text("a"), Value(), Value(Bytes{1})}),
                       Value(List{Value(1), Value(2)})}));
  c.push_back(FmtCase("record", "%v|%+v", {sv, sv}));
  c.push_back(FmtCase("time", "%v|%s",
                      {Value(At(1600000000, 120000000)), Value(At(1600000000, 0, 3600, ""))}));
  c.push_back(FmtCase("time zone", "%v", {Value(At(1600000000, 5, -18000, "EST"))}));
  // A star takes its width or precision from the arguments. The result is [    1][2    ][3.14][1
  // 5], where the last pair goes back to arguments 2 and 1.
  c.push_back(FmtCase("star", "[%*d][%-*d][%.*f][%[2]d %[1]d]",
                      {Value(5), Value(1), Value(5), Value(2), Value(2), Value(3.14159)}));
  // After an explicit index the count goes on from there, so the last %d takes argument 2 and the
  // text is "2 1 2".
  c.push_back(FmtCase("index", "%[2]d %[1]d %d", {Value(1), Value(2)}));
  // Indexes count from 1, so with two arguments both 3 and 0 are reported as bad.
  c.push_back(FmtCase("bad index", "%[3]d %[0]d", {Value(1), Value(2)}));
  c.push_back(FmtCase("noverb", "abc%", {}));
  c.push_back(FmtCase("sharp v", "%#v %#v %#v %#v",
                      {Text("a\"b"), Value(List{Value(1), Text("x"), Value()}),
                       Value(Map{{Text("k"), Value(uint64_t(3))}}), Value(Bytes{1, 2})}));
  c.push_back(
      FmtCase("bool verbs", "%t %v %5t %d", {Value(true), Value(false), Value(true), Value(true)}));
  // Infinities and NaN are padded with spaces even under the 0 flag.
  c.push_back(FmtCase("inf nan", "%v %f %5.1f %+v %05v",
                      {Value(std::numeric_limits<double>::infinity()), Value(std::nan("")),
                       Value(-std::numeric_limits<double>::infinity()), Value(std::nan("")),
                       Value(std::numeric_limits<double>::infinity())}));
  // more of the formatter's corners
  c.push_back(FmtCase(
      "more ints", "%o %O %#b %#X %x %X %08b %-6x| %+.3d %6.3d %.0d| %5c %-4q|",
      {Value(64), Value(64), Value(5), Value(-0xbeef), Value(-1), Value(uint64_t(0xdeadbeef)),
       Value(5), Value(255), Value(7), Value(-7), Value(0), Value('z'), Value('x')}));
  // 0x110000 lies just past the last code point, so %c prints the replacement character for it.
  c.push_back(FmtCase("unicode", "%U %.6U %#U %c %q %+q %q",
                      {Value(0x41), Value(0x41), Value(0x1F600), Value(0x110000), Value(0x7f),
                       Value(0xe9), Value(0x2028)}));
  c.push_back(FmtCase("floats more", "%e %E %.3e %g %.3g %.10g %G %8.2g|%-10.3f|%+e|% f|%x",
                      {Value(1e300), Value(-1.5e-300), Value(123456.789), Value(1e-5),
                       Value(123456.0), Value(1.0 / 3), Value(1e-10), Value(0.000123), Value(2.5),
                       Value(1.0), Value(1.0), Value(1.0)}));
  c.push_back(FmtCase("sharp floats", "%#g %#.3g %#e %#.0f %#v",
                      {Value(1.0), Value(2.0), Value(3.0), Value(4.0), Value(5.0)}));
  // Width and flags apply to each element and not to the whole, so %04d of {1, -2} gives [0001
  // -002].
  c.push_back(FmtCase("width on composites", "%6v|%-4v|%04d|%x|%X|%q",
                      {Value(List{Value(1), Text("ab")}), Value(Map{{Text("k"), Value(1)}}),
                       Value(List{Value(1), Value(-2)}), Value(List{Value(255), Text("hi")}),
                       Value(Bytes{0xab, 0xcd}), Value(List{Text("a"), Value(1)})}));
  c.push_back(FmtCase("strings more", "%-8q|%8.3q|%.1x|%08s|%-08s|%#v|%T %T %T",
                      {Text("ab"), Text("abcdef"), Text("hello"), Text("ab"), Text("ab"),
                       Text("é\x01"), Text("s"), Value(1.5), Value(Bytes{})}));
  c.push_back(FmtCase("record sharp", "%v %+v", {Value(List{sv}), Value(Map{{Text("r"), sv}})}));
  // The complaint is made per element, so a list with one bad entry still prints the others
  // normally.
  c.push_back(FmtCase("bad verbs on composites", "%d %s %t",
                      {Value(List{Text("a"), Value(1)}), Value(List{Value(1)}),
                       Value(Map{{Text("k"), Text("v")}})}));
  // The order in which entries print is part of the compared text, here with negative, empty and
  // differently cased keys.
  c.push_back(FmtCase(
      "map keys", "%v %v",
      {Value(Map{{Value(10), Text("x")}, {Value(9), Text("y")}, {Value(-1), Text("z")}}),
       Value(Map{{Text("b"), Value()}, {Text("B"), Value(List{})}, {Text(""), Value(1)}})}));
  // A percent verb takes no argument whatever its flags, so the single 3 is left for %d.
  c.push_back(FmtCase("percent flags", "%5% %-5% %d%%", {Value(3)}));
  // A text can't serve as width or precision. It is used up and reported, and the number after it
  // is still printed.
  c.push_back(FmtCase("bad width", "%*d %.*d", {Text("x"), Value(1), Text("y"), Value(2)}));
  // more of the writer's corners
  c.push_back(
      JsonCase("int keys sort as text",
               Value(Map{{Value(10), Value(1)}, {Value(9), Value(2)}, {Value(-1), Value(3)}})));
  c.push_back(JsonCase("uint keys", Value(Map{{Value(uint64_t(18446744073709551615ull)), Value(1)},
                                              {Value(uint64_t(2)), Value(2)}})));
  // Keys go through the same escaping as values, invalid bytes and U+2028 included.
  c.push_back(JsonCase("keys escaped",
                       Value(Map{{Text("<k>\xff"), Value(1)}, {Text("\u2028"), Value(2)}})));
  c.push_back(
      JsonCase("list of bytes", Value(List{Value(Bytes{}), Value(Bytes{0xff, 0xfe, 0xfd})})));
  // Includes values just under 1e-6 and 1e21, where JSON changes between plain and exponent form,
  // and the smallest normal and subnormal doubles.
  for (double d :
       {1e-6 * 0.999999, 1e21 * 0.9999999, 123e-20, 4.9406564584124654e-324,
        2.2250738585072014e-308, 0.3, 1.0 / 3, 2.0 / 3, 100.5, 1e15, 1e16, 1.5e300, -1e-320})
    c.push_back(JsonCase(fmt::format("float more {}", d), Value(d)));
  for (double d : {0.1, 1e-7, 3.4e38, 1e21, 16777217.0, 1.1e-7})
    c.push_back(FmtCase(fmt::format("float v {}", d), "%v %g %e %f",
                        {Value(d), Value(d), Value(d), Value(d)}));
  Sample f32;
  // One record is reused and only Small changes. 16777217 is 2^24 + 1, which a float can't hold,
  // so it is stored as 16777216.
  for (float x : {1e-7f, 1e21f, 3.4e38f, 16777217.0f, 0.3f}) {
    f32.Small = x;
    c.push_back(JsonCase(fmt::format("float32 {}", x), platform::value::ToValue(f32)));
  }
  // random doubles over all magnitudes, and random texts of bytes (invalid UTF-8 included)
  std::mt19937_64 rng(20240607);
  // The generator has a fixed seed and its sequence is set by the C++ standard, so the same cases
  // come up on each run and a failing one can be repeated.
  for (int i = 0; i < 300; i++) {
    uint64_t bits = rng();
    double d;
    // Random bits read as a double spread over all exponents, which a uniform range of numbers
    // would not do.
    std::memcpy(&d, &bits, 8);
    // NaN and the infinities have cases of their own, so the loop may add fewer than 300 values.
    if (std::isnan(d) || std::isinf(d)) continue;
    c.push_back(JsonCase(fmt::format("random float {:x}", bits), Value(d)));
    c.push_back(FmtCase(fmt::format("random float v {:x}", bits), "%v|%.3g|%e|%.2f",
                        {Value(d), Value(d), Value(d), Value(d)}));
  }
  for (int i = 0; i < 200; i++) {
    std::string t;
    // From 0 to 11 pieces of one to three bytes each, so empty texts occur as well.
    size_t n = rng() % 12;
    for (size_t k = 0; k < n; k++) {
      switch (rng() % 4) {
        case 0:
          t += char(rng() % 0x80);
          break;  // ASCII, controls included
        case 1:
          t += char(0x80 + rng() % 0x80);
          break;  // a stray continuation or lead byte
        case 2:
          t += "\xc3\xa9";
          break;  // é
        default:
          t += "\xe2\x80\xa8";
          break;  // U+2028
      }
    }
    // Named by its hex, because the raw text may not be printable or valid UTF-8.
    c.push_back(JsonCase("random text " + Hex(t), Text(t)));
    c.push_back(
        FmtCase("random text q " + Hex(t), "%q|%+q|%x|%s", {Text(t), Text(t), Text(t), Text(t)}));
  }
  // the reader: untyped values read back and written again, and Go's error texts
  for (const char* t :
       {R"({"b":[1,2.5,-3e-7,1e21,12345678901234567890],"a":{"y":null,"x":true},"a":"dup"})",
        R"("\u003c\ud83d\ude00\ud800x\udc00\ud800\u0041")",
        "\"a\xff\xc3(\"",
        " [ ] ",
        "{}",
        R"("\/\b\f\n\r\t\u0000")",
        "1e400",
        "{\"a\":1,}",
        "tru}",
        "{\"a\" 1}",
        "[1 2]",
        "{\"a\":1 \"b\"}",
        "\"\\x\"",
        "-x",
        "[-]",
        "01",
        "[1,]",
        "nulx",
        "\"\\u12g4\"",
        "{1:2}",
        "[12 34]",
        "  [true, fals]",
        "",
        "[1,2",
        "\"a\x01\"",
        "1 2",
        "1.5e308",
        "[1e-400]"})
    c.push_back(ParseCase(t));
  // The bytes print as decimal numbers in brackets of their own: 1:x: Value=[[123 125]].
  c.push_back(FmtCase("error text", "%v: Value=[%v]", {Text("1:x"), Value(Bytes{'{', '}'})}));
  return c;
}

std::string Shell(const std::string& cmd) { return tests::RunCommand(cmd).output; }

// Builds the Go program once for the whole suite. Setup records trouble instead of raising it, and
// the test then decides: no Go means a skip, a failed build means a failure.
class GoChecker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tests::FindTool("go").empty()) {
      skip_ = "go is not installed (Debian's golang-go): cannot compare with Go's encoding/json";
      return;
    }
    std::string dir = tests::ScratchDir("jsonfmt");
    exe_ = dir + "/jsonfmt-checker";
    auto built = tests::BuildGoChecker("jsonfmt", exe_, dir + "/gocache");
    // Success is judged by whether the program exists, and the build output is kept to explain a
    // failure.
    if (!std::filesystem::exists(exe_))
      build_error_ = "building the Go checker failed: " + built.output;
  }
  static inline std::string skip_, build_error_, exe_;
};

TEST_F(GoChecker, WriterAndFormatterMatchGo) {
  // The skip has to be tested first, since without Go nothing was built and there is no program to
  // run.
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(build_error_.empty()) << build_error_;
  auto table = Table();
  std::filesystem::path in = exe_ + ".in";
  {
    // The block closes the file, and so flushes it, before the checker reads it.
    std::ofstream f(in);
    for (const auto& c : table) f << c.line << "\n";
  }
  // The quotes let the paths contain spaces, but a single quote in a path would end them early.
  std::string out = Shell("'" + exe_ + "' < '" + in.string() + "'");
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  // The checker must answer one line per case, in order. The bound keeps the index inside the
  // table if it prints more.
  for (; std::getline(lines, line) && i < table.size(); i++) {
    const Case& c = table[i];
    // Turns the hex back into text so a failure can be read: "OK 7b7d" shows as "OK {}".
    auto show = [](const std::string& r) {
      size_t sp = r.find(' ');
      return r.substr(0, sp + 1) + Unhex(r.substr(sp + 1));
    };
    // EXPECT lets the loop go on, so one run shows all the differing cases.
    EXPECT_EQ(show(c.ours), show(line)) << "case " << c.name;
  }
  // Without this, a checker that stopped early or printed nothing would pass, since the loop would
  // have compared less.
  EXPECT_EQ(i, table.size()) << "the checker answered fewer cases: " << out;
}

}  // namespace
