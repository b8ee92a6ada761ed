// Tests of the binary record encoding: values and records written and read back, type
// descriptions, and malformed input.
#include "pub/gob.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pub/bytes_test_helper.h"

namespace tv = tavmira::platform::value;
namespace pub = tavmira::pub;
using tv::Bytes;
using tv::Value;

namespace {

struct FVPair {
  Bytes Field;
  Bytes Value;
};
struct Inner {
  int64_t N = 0;
  std::string S;
};
struct Outer {
  Inner In;
  std::vector<std::string> Tags;
  std::optional<Inner> Opt;
};
struct Wide {  // every wire kind, to be skipped by a reader that knows only Keep
  bool B = false;
  int64_t I = 0;
  uint32_t U = 0;
  double F = 0;
  std::string S;
  Bytes Raw;
  std::vector<Inner> L;
  std::array<int16_t, 2> A{};
  std::map<std::string, Value> M;
  Value Any;
  tv::Time T;
  std::optional<pub::BigInt> Big;
  Inner Rec;
  std::string Keep;
};
// Keep is shared with Wide. Mine is not, and must come through a read unchanged.
struct KeepOnly {
  std::string Keep;
  int32_t Mine = 0;
};
struct Narrow {
  int8_t I = 0;
};
// Has the field name N of Inner with a different type, so the match by name has to fail.
struct WrongN {
  std::string N;
};
// Shares no field name with Wide.
struct Nothing {
  std::string Unrelated;
};
struct Holder {
  std::string Name;
  Value Any;
};
struct BaseSignInfoV1 {
  Bytes Signature;
  std::string SignerID;
  Bytes SignerInfo;
  std::string KeyType;
  uint8_t Version = 0;
};
// The trailing underscore keeps the member apart from its type's name. The description further
// down gives the field name without it, and that is the name on the wire.
struct BaseSignInfo {
  BaseSignInfoV1 BaseSignInfoV1_;
};
struct SignInfo {
  BaseSignInfo BaseSignInfo_;
  std::string Data;
};
struct PPT {
  std::string ID;
  uint8_t Type = 0;
  tv::Time Validity;
  std::string Sign;
};
struct BigHolder {
  std::optional<pub::BigInt> A;
  std::optional<pub::BigInt> B;
};

}  // namespace

// The specializations stand outside the unnamed namespace because they belong to a template of
// another namespace. The name and the order of the fields go into the type description, so
// changing either changes the expected bytes below.
template <>
struct tv::Describe<FVPair> {
  static constexpr const char* name = "FVPair";
  static constexpr auto fields =
      std::make_tuple(tv::Field("Field", &FVPair::Field), tv::Field("Value", &FVPair::Value));
};
template <>
struct tv::Describe<Inner> {
  // This name appears in the type description. It is separate from "gob.Inner", under which tests
  // register the type for use in values of any type.
  static constexpr const char* name = "GobInner";
  static constexpr auto fields =
      std::make_tuple(tv::Field("N", &Inner::N), tv::Field("S", &Inner::S));
};
template <>
struct tv::Describe<Outer> {
  static constexpr const char* name = "GobOuter";
  static constexpr auto fields = std::make_tuple(
      tv::Field("In", &Outer::In), tv::Field("Tags", &Outer::Tags), tv::Field("Opt", &Outer::Opt));
};
template <>
struct tv::Describe<Wide> {
  // Keep comes last, so a reader that knows only Keep has to pass over each of the other kinds
  // correctly to reach it.
  static constexpr const char* name = "GobWide";
  static constexpr auto fields = std::make_tuple(
      tv::Field("B", &Wide::B), tv::Field("I", &Wide::I), tv::Field("U", &Wide::U),
      tv::Field("F", &Wide::F), tv::Field("S", &Wide::S), tv::Field("Raw", &Wide::Raw),
      tv::Field("L", &Wide::L), tv::Field("A", &Wide::A), tv::Field("M", &Wide::M),
      tv::Field("Any", &Wide::Any), tv::Field("T", &Wide::T), tv::Field("Big", &Wide::Big),
      tv::Field("Rec", &Wide::Rec), tv::Field("Keep", &Wide::Keep));
};
template <>
struct tv::Describe<KeepOnly> {
  static constexpr const char* name = "GobKeepOnly";
  static constexpr auto fields =
      std::make_tuple(tv::Field("Keep", &KeepOnly::Keep), tv::Field("Mine", &KeepOnly::Mine));
};
template <>
struct tv::Describe<Narrow> {
  static constexpr const char* name = "GobNarrow";
  static constexpr auto fields = std::make_tuple(tv::Field("I", &Narrow::I));
};
template <>
struct tv::Describe<WrongN> {
  static constexpr const char* name = "GobWrongN";
  static constexpr auto fields = std::make_tuple(tv::Field("N", &WrongN::N));
};
template <>
struct tv::Describe<Nothing> {
  static constexpr const char* name = "GobNothing";
  static constexpr auto fields = std::make_tuple(tv::Field("Unrelated", &Nothing::Unrelated));
};
template <>
struct tv::Describe<Holder> {
  static constexpr const char* name = "GobHolder";
  static constexpr auto fields =
      std::make_tuple(tv::Field("Name", &Holder::Name), tv::Field("Any", &Holder::Any));
};
template <>
struct tv::Describe<BaseSignInfoV1> {
  static constexpr const char* name = "BaseSignInfoV1";
  static constexpr auto fields =
      std::make_tuple(tv::Field("Signature", &BaseSignInfoV1::Signature),
                      tv::Field("SignerID", &BaseSignInfoV1::SignerID),
                      tv::Field("SignerInfo", &BaseSignInfoV1::SignerInfo),
                      tv::Field("KeyType", &BaseSignInfoV1::KeyType),
                      tv::Field("Version", &BaseSignInfoV1::Version));
};
template <>
struct tv::Describe<BaseSignInfo> {
  static constexpr const char* name = "BaseSignInfo";
  static constexpr auto fields =
      std::make_tuple(tv::Field("BaseSignInfoV1", &BaseSignInfo::BaseSignInfoV1_));
};
template <>
struct tv::Describe<SignInfo> {
  static constexpr const char* name = "SignInfo";
  static constexpr auto fields = std::make_tuple(
      tv::Field("BaseSignInfo", &SignInfo::BaseSignInfo_), tv::Field("Data", &SignInfo::Data));
};
template <>
struct tv::Describe<PPT> {
  static constexpr const char* name = "PPT";
  static constexpr auto fields =
      std::make_tuple(tv::Field("ID", &PPT::ID), tv::Field("Type", &PPT::Type),
                      tv::Field("Validity", &PPT::Validity), tv::Field("Sign", &PPT::Sign));
};
template <>
struct tv::Describe<BigHolder> {
  static constexpr const char* name = "GobBigHolder";
  static constexpr auto fields =
      std::make_tuple(tv::Field("A", &BigHolder::A), tv::Field("B", &BigHolder::B));
};

namespace {

// Reads pairs of upper-case hex digits and ignores other characters, lower-case letters included.
// A digit left without a partner is dropped.
Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0)
      hi = v;
    else
      out.push_back(uint8_t(hi << 4 | v)), hi = -1;
  }
  return out;
}
std::string ToHex(const Bytes& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); i++) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return s;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
using tavmira::pub::pubtest::B;

// The bytes of a lone top-level value after its message count and type number.
Bytes ValueBytes(const Value& v, const tv::TypeDesc* t) {
  // A private numbering, so the type numbers do not depend on which types other tests encoded
  // first.
  pub::GobTypeIds ids;
  pub::GobEncoder enc(&ids);
  EXPECT_TRUE(enc.Encode(v, t));
  Bytes b = enc.Take();
  // The last message; counts and type numbers here are below 128 or two bytes long.
  auto skip = [&](size_t at) { return at + (b[at] < 0x80 ? 1 : 1 + (256 - b[at])); };
  // Walks from count to count until last is the start of the final message. A count byte of 128 or
  // more is taken as FF with the length in the byte after it.
  size_t last = 0;
  for (size_t at = 0; at < b.size();) {
    last = at;
    size_t body = skip(at);
    at = body + (b[at] < 0x80 ? b[at] : b[at + 1]);
  }
  // In 06 0C 00 03 61 62 63 the two skips lead to index 2 and the added 1 to index 3, leaving 03
  // 61 62 63. Records lack the 00 in front, so this helper does not suit them.
  size_t value = skip(skip(last)) + 1;  // after the count, the type number and field 0
  return Bytes(b.begin() + value, b.end());
}

// Pins the exact bytes for a text and a record, then reads several values from one stream.
TEST(Gob, PartVectorsForTextAndFVPair) {
  auto abc = pub::Obj2Gob(Value("abc"));
  ASSERT_TRUE(abc);
  // Six bytes follow: 0C is type number 6 for text, 00 the mark of a lone value, 03 the length.
  EXPECT_EQ(ToHex(*abc), "06 0C 00 03 61 62 63");
  EXPECT_EQ(*pub::Obj2Txt(Value("abc")), "BgwAA2FiYw==");

  // 28 hex is 40 bytes. FF 81 is -65, announcing a description of type 65; 03 selects the struct
  // form, and each of the two fields ends in 0A, type number 5 for bytes.
  const Bytes desc = Hex(
      "28 FF 81 03 01 01 06 46 56 50 61 69 72 01 FF 82 00 01 02 01 05 46 69 65 6C 64 01 0A 00 01 "
      "05 56 61 6C 75 65 01 0A 00 00 00");
  pub::GobTypeIds ids;  // a fresh process numbering: FVPair is 65
  pub::GobEncoder enc(&ids);
  ASSERT_TRUE(enc.Encode(FVPair{B("k"), B("v")}));
  // After type number 65, each 01 before a length steps to the next field, and the last 00 ends
  // the record.
  EXPECT_EQ(ToHex(enc.Data()), ToHex(Cat({desc, Hex("09 FF 82 01 01 6B 01 01 76 00")})));
  enc.Take();
  ASSERT_TRUE(enc.Encode(FVPair{{}, B("v")}));  // a new stream: described again
  // The empty first field is left out, so the difference is 02 and leads straight to Value.
  EXPECT_EQ(ToHex(enc.Data()), ToHex(Cat({desc, Hex("06 FF 82 02 01 76 00")})));
  ASSERT_TRUE(enc.Encode(FVPair{}));  // same stream: a value message only
  EXPECT_EQ(ToHex(enc.Data()), ToHex(Cat({desc, Hex("06 FF 82 02 01 76 00 03 FF 82 00")})));

  const Bytes stream = enc.Data();
  // The decoder keeps a view of the bytes, so they sit in a variable that outlives it.
  pub::GobDecoder dec(stream);
  FVPair a{B("x"), B("y")}, b{B("x"), B("y")};
  ASSERT_TRUE(dec.Decode(a));
  EXPECT_EQ(a.Field, B("x"));  // not sent: kept
  EXPECT_EQ(a.Value, B("v"));
  ASSERT_TRUE(dec.Decode(b));
  // The second record was sent without fields, so both old values stay.
  EXPECT_EQ(b.Value, B("y"));
  EXPECT_TRUE(dec.AtEnd());
  Value more;
  EXPECT_TRUE(dec.Decode(more).error().Is(pub::ErrGobEOF));
}

// The cases sit on the borders where the form changes length: 127 fits one byte and 128 needs FF
// 80. Signed numbers reach that border at 64, because the sign takes a bit; -129 becomes 128 * 2 +
// 1 = 257, written FE 01 01.
TEST(Gob, IntegerAndFloatForms) {
  const tv::TypeDesc* u = tv::TypeOf<uint64_t>();
  const tv::TypeDesc* i = tv::TypeOf<int64_t>();
  struct Case {
    Value v;
    const tv::TypeDesc* t;
    const char* hex;
  } cases[] = {
      {Value(0u), u, "00"},
      {Value(127u), u, "7F"},
      {Value(128u), u, "FF 80"},
      {Value(255u), u, "FF FF"},
      {Value(256u), u, "FE 01 00"},
      {Value(65535u), u, "FE FF FF"},
      {Value(~uint64_t(0)), u, "F8 FF FF FF FF FF FF FF FF"},
      {Value(0), i, "00"},
      {Value(1), i, "02"},
      {Value(-1), i, "01"},
      {Value(63), i, "7E"},
      {Value(-64), i, "7F"},
      {Value(64), i, "FF 80"},
      {Value(65), i, "FF 82"},
      {Value(-65), i, "FF 81"},
      {Value(-129), i, "FE 01 01"},
      {Value(1.0), tv::TypeOf<double>(), "FE F0 3F"},
      {Value(17.0), tv::TypeOf<float>(), "FE 31 40"},
      {Value(true), tv::TypeOf<bool>(), "01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(ValueBytes(c.v, c.t)), c.hex) << c.hex;
    Bytes stream = pub::Obj2Gob(c.v, c.t).value();
    // Reading back with the same type must give an equal value, so writer and reader are checked
    // against each other as well as against fixed bytes.
    Value back;
    ASSERT_TRUE(pub::Gob2Obj(stream, back, c.t)) << c.hex;
    EXPECT_EQ(back, c.v) << c.hex;
  }
}

// In a list even an empty text is written, as 00, because leaving it out would shift the elements
// after it.
TEST(Gob, ListsRecordsAndZeroFields) {
  EXPECT_EQ(
      ToHex(ValueBytes(Value(tv::List{"a", "", "b"}), tv::TypeOf<std::vector<std::string>>())),
      "03 01 61 00 01 62");
  // A nested record of zero fields is still written: its difference and 00.
  pub::GobTypeIds ids;
  pub::GobEncoder enc(&ids);
  ASSERT_TRUE(enc.Encode(Outer{}));
  Bytes all = enc.Take();
  // The value message is the last: count, type 65, field 0 (In) = 00, end.
  EXPECT_EQ(ToHex(Bytes(all.end() - 6, all.end())), "05 FF 82 01 00 00");
  Outer o{{7, "x"}, {"a", ""}, Inner{0, "o"}};
  // The target starts with old content. The list is replaced as a whole, so "z" must be gone,
  // while the empty optional has to be filled.
  Outer back{{1, "old"}, {"z"}, std::nullopt};
  ASSERT_TRUE(pub::Gob2Obj(*pub::Obj2Gob(o), back));
  EXPECT_EQ(back.In.N, 7);
  EXPECT_EQ(back.In.S, "x");
  EXPECT_EQ(back.Tags, (std::vector<std::string>{"a", ""}));
  ASSERT_TRUE(back.Opt);
  EXPECT_EQ(back.Opt->S, "o");
}

TEST(Gob, SelfEncodedTimeAndBigIntegers) {
  tv::Time epoch{0, 0, 0, ""};
  // The leading 0F is the length of 15 bytes. The last two hold the offset in minutes, and FF FF,
  // which is -1, stands for UTC.
  EXPECT_EQ(ToHex(ValueBytes(Value(epoch), tv::TypeOf<tv::Time>())),
            "0F 01 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF");
  tv::Time zoned{1700000000, 123456789, 2 * 3600, ""};
  Bytes zb = ValueBytes(Value(zoned), tv::TypeOf<tv::Time>());
  EXPECT_EQ(ToHex(Bytes(zb.end() - 2, zb.end())), "00 78");  // +120 minutes
  Value back;
  ASSERT_TRUE(pub::Gob2Obj(*pub::Obj2Gob(Value(zoned)), back, tv::TypeOf<tv::Time>()));
  EXPECT_EQ(back.AsTime(), zoned);
  EXPECT_EQ(back.AsTime().Offset, 7200);
  EXPECT_FALSE(pub::Obj2Gob(Value(tv::Time{0, 0, 30, "odd"})));   // not whole minutes
  EXPECT_FALSE(pub::Obj2Gob(Value(tv::Time{0, 0, -60, "odd"})));  // -1 minute means UTC

  const tv::TypeDesc* bt = tv::TypeOf<pub::BigInt>();
  // After the length comes a sign byte, 02 for zero and above or 03 for negatives, then the
  // magnitude with its highest byte first. 256 gives 02 01 00, and zero has no magnitude bytes.
  EXPECT_EQ(ToHex(ValueBytes(Value(0), bt)), "01 02");
  EXPECT_EQ(ToHex(ValueBytes(Value(256), bt)), "03 02 01 00");
  EXPECT_EQ(ToHex(ValueBytes(Value(-1), bt)), "02 03 01");
  EXPECT_EQ(ToHex(ValueBytes(tv::ToValue(pub::BigInt{true, {0, 0}}), bt)), "01 02");  // no -0

  // As fields: a number is written even when zero; no number is left out.
  pub::GobTypeIds ids;
  pub::GobEncoder enc(&ids);
  ASSERT_TRUE(enc.Encode(BigHolder{pub::BigInt{}, std::nullopt}));
  Bytes all = enc.Take();
  // Count 6, type number 65, a step to field A, then length 1 with the sign byte 02, and the end.
  // B has no number and does not appear.
  EXPECT_EQ(ToHex(Bytes(all.end() - 7, all.end())), "06 FF 82 01 01 02 00");
  // B is -256. A must still be empty after reading, not turned into zero.
  BigHolder h{std::nullopt, pub::BigInt{true, {1, 0}}};
  BigHolder hb;
  ASSERT_TRUE(pub::Gob2Obj(*pub::Obj2Gob(h), hb));
  EXPECT_FALSE(hb.A);
  ASSERT_TRUE(hb.B);
  EXPECT_TRUE(hb.B->Neg);
  EXPECT_EQ(hb.B->Abs, (Bytes{1, 0}));
}

// Sends nested records through the wrappers and reads them both into their own type and without
// one.
TEST(Gob, SystemRecordsRoundTrip) {
  SignInfo s;
  s.BaseSignInfo_.BaseSignInfoV1_ = {B("sig"), "signer", B("info"), "ed25519", 1};
  s.Data = "payload";
  SignInfo sb;
  ASSERT_TRUE(pub::Gob2Obj(*pub::Obj2Gob(s), sb));
  EXPECT_EQ(sb.BaseSignInfo_.BaseSignInfoV1_.SignerID, "signer");
  EXPECT_EQ(sb.BaseSignInfo_.BaseSignInfoV1_.Version, 1);
  EXPECT_EQ(sb.Data, "payload");

  PPT p{"id-1", 0, tv::Time::Zero(), ""};
  auto txt = pub::Obj2Txt(p);
  ASSERT_TRUE(txt);
  // The characters + and / would show that the ordinary base64 alphabet was used instead of the
  // URL one.
  EXPECT_EQ(txt->find_first_of("+/"), std::string::npos);
  // The starting values show which fields were sent: Type and Sign are zero or empty in p, so 9
  // and "keep" have to survive.
  PPT pb{"", 9, {}, "keep"};
  ASSERT_TRUE(pub::Gob2Obj(*pub::Obj2Gob(p), pb));
  EXPECT_EQ(pb.ID, "id-1");
  EXPECT_EQ(pb.Type, 9);  // zero, so not sent, so kept
  EXPECT_EQ(pb.Sign, "keep");

  // Without a target, records come back as maps of the fields that were sent.
  Value dyn;
  ASSERT_TRUE(pub::Gob2Obj(*pub::Obj2Gob(s), dyn));
  ASSERT_EQ(dyn.kind(), tv::Kind::Map);
  EXPECT_EQ(dyn.Get("Data"), Value("payload"));
  // The wire keeps signed and unsigned apart but not their width, so the uint8 comes back as a
  // plain unsigned number.
  EXPECT_EQ(dyn.Get("BaseSignInfo").Get("BaseSignInfoV1").Get("Version"), Value(1u));
}

TEST(Gob, ValuesOfAnyType) {
  // Covers one value of several kinds, nested lists and maps, and a null inside a list, which
  // travels as an empty type name.
  tv::Map m{{Value("n"), Value(3)},
            {Value("f"), Value(2.5)},
            {Value("s"), Value("x")},
            {Value("b"), Value(true)},
            {Value("l"), Value(tv::List{Value(1), Value("two"), Value()})},
            {Value("m"), Value(tv::Map{{Value("k"), Value(Bytes{1, 2})}})}};
  auto bytes = pub::Obj2Gob(Value(m));
  ASSERT_TRUE(bytes);
  Value back;
  ASSERT_TRUE(pub::Gob2Obj(*bytes, back));
  EXPECT_EQ(back, Value(m));

  // A record of a registered name inside a value of any type: its descriptions close the
  // message under construction, and the value continues in the next one.
  pub::GobRegister<Inner>("gob.Inner");
  pub::GobTypeIds ids;
  pub::GobEncoder enc(&ids);
  // Inner was not described when Holder was, so its description has to be sent in the middle of
  // Holder's value.
  ASSERT_TRUE(enc.Encode(Holder{"h", tv::ToValue(Inner{5, "i"})}));
  Bytes all = enc.Take();
  // Holder 65 described; then: Holder's value up to the name, -66 and Inner's description.
  pub::GobDecoder d(all);
  Holder hb;
  ASSERT_TRUE(d.Decode(hb));
  EXPECT_EQ(hb.Name, "h");
  ASSERT_EQ(hb.Any.kind(), tv::Kind::Record);
  // Thanks to the registered name the value comes back as the local record and not as a map.
  EXPECT_EQ(hb.Any.AsRecord().desc, tv::RecordOf<Inner>());
  EXPECT_EQ(hb.Any.Get("N"), Value(5));
  // Three messages: Holder's description, the split value's first part, its rest.
  size_t messages = 0;
  // Adding 1 for the count works because each message here is shorter than 128 bytes.
  for (size_t at = 0; at < all.size(); messages++) at += 1 + all[at];
  EXPECT_EQ(messages, 3u);
  // Holder's number 65, Name "h", the nine letters of "gob.Inner", and FF 83, which is -66 and
  // opens the description of Inner.
  const Bytes second = Hex("FF 82 01 01 68 01 09 67 6F 62 2E 49 6E 6E 65 72 FF 83");
  EXPECT_TRUE(std::search(all.begin(), all.end(), second.begin(), second.end()) != all.end())
      << ToHex(all);

  // A name this process never registered still reads, as the wire describes the value.
  Bytes renamed = all;
  // Both names have the same length, so the counts in the stream stay right after the exchange.
  const Bytes from = B("gob.Inner"), to = B("gob.Xnner");
  auto at = std::search(renamed.begin(), renamed.end(), from.begin(), from.end());
  ASSERT_NE(at, renamed.end());
  std::copy(to.begin(), to.end(), at);
  Holder hr;
  ASSERT_TRUE(pub::Gob2Obj(renamed, hr));
  ASSERT_EQ(hr.Any.kind(), tv::Kind::Map);
  EXPECT_EQ(hr.Any.Get("S"), Value("i"));

  // Unregistered kinds cannot be written.
  EXPECT_FALSE(pub::Obj2Gob(Value(tv::List{Value(tv::Time::Now())})));
  EXPECT_FALSE(pub::Obj2Gob(Value(tv::List{tv::ToValue(FVPair{})})));
}

// Fills each field of Wide and reads the bytes into targets that know all, some or none of them.
TEST(Gob, ReaderSkipsUnknownFieldsAndRefusesMisfits) {
  // Repeated in each test that needs it, so the tests can run alone or in any order; registering
  // the same pair again changes nothing.
  pub::GobRegister<Inner>("gob.Inner");
  Wide w;
  w.B = true;
  w.I = -5;
  w.U = 7;
  w.F = 1.5;
  w.S = "s";
  w.Raw = {1};
  w.L = {{1, "a"}};
  w.A = {1, 2};
  w.M = {{"k", Value(tv::List{Value(1)})}};
  w.Any = tv::ToValue(Inner{2, "z"});
  w.T = tv::Time{5, 6, 0, ""};
  w.Big = pub::BigInt{false, {9}};
  w.Rec = {3, "r"};
  w.Keep = "kept";
  auto bytes = pub::Obj2Gob(w);
  ASSERT_TRUE(bytes) << bytes.error().String();
  KeepOnly k{"", 42};
  ASSERT_TRUE(pub::Gob2Obj(*bytes, k));
  EXPECT_EQ(k.Keep, "kept");
  EXPECT_EQ(k.Mine, 42);
  Wide wb;
  ASSERT_TRUE(pub::Gob2Obj(*bytes, wb));
  // Both sides are compared as values, which covers all described fields at once.
  EXPECT_EQ(tv::ToValue(wb), tv::ToValue(w));

  Nothing n;
  EXPECT_FALSE(pub::Gob2Obj(*bytes, n));  // no field in common
  Narrow nr;
  // A map encoded with the type of Wide sends just the field it names, a short way to get an int64
  // on the wire for Narrow's int8.
  EXPECT_TRUE(pub::Gob2Obj(
      *pub::Obj2Gob(tv::Value(tv::Map{{Value("I"), Value(100)}}), tv::TypeOf<Wide>()), nr));
  EXPECT_EQ(nr.I, 100);
  EXPECT_FALSE(
      pub::Gob2Obj(*pub::Obj2Gob(tv::Value(tv::Map{{Value("I"), Value(300)}}), tv::TypeOf<Wide>()),
                   nr));  // out of range for int8
  WrongN wrong;
  EXPECT_FALSE(pub::Gob2Obj(*pub::Obj2Gob(Inner{1, "s"}), wrong));  // int on the wire, text here
  KeepOnly fromMap;
  // The wire says map while the target is a record. The two do not match even though the key has
  // the name of a field.
  EXPECT_FALSE(pub::Gob2Obj(*pub::Obj2Gob(Value(tv::Map{{Value("Keep"), Value("x")}})), fromMap));
  EXPECT_TRUE(pub::Obj2Gob(Value()).error().Is(pub::ErrGobDataNil));
  EXPECT_TRUE(pub::Obj2Gob(std::optional<Inner>()).error().Is(pub::ErrGobDataNil));
}

TEST(Gob, MalformedInputIsAnErrorNeverACrash) {
  pub::GobRegister<Inner>("gob.Inner");
  Wide w;
  w.S = "text";
  w.L = {{1, "a"}, {2, "b"}};
  w.M = {{"k", Value(tv::List{Value(1), Value("x")})}};
  w.Any = tv::ToValue(Inner{2, "z"});
  w.Big = pub::BigInt{true, {9, 9}};
  w.T = tv::Time::Now();
  w.Keep = "k";
  auto encoded = pub::Obj2Gob(w);
  ASSERT_TRUE(encoded) << encoded.error().String();
  Bytes good = *encoded;
  // Each shorter piece of the stream, the empty one included, must end in an error.
  for (size_t n = 0; n < good.size(); n++) {
    Value v;
    EXPECT_FALSE(pub::Gob2Obj(std::span(good.data(), n), v)) << n;
  }
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; round++) {
    Bytes bad = good;
    int flips = 1 + int(rng() % 4);
    // Overwrites one to four bytes. The results are ignored because a changed stream may still be
    // valid; what counts is that both the untyped and the typed read return.
    for (int f = 0; f < flips; f++) bad[rng() % bad.size()] = uint8_t(rng());
    Value v;
    (void)pub::Gob2Obj(bad, v);
    Wide typed;
    (void)pub::Gob2Obj(bad, typed);
  }
  // Counts far beyond the input are refused before anything is allocated.
  const char* huge[] = {
      "0B 0C 00 F8 7F FF FF FF FF FF FF FF FF",  // a text of 2^63 bytes
      "12 FF 81 03 01 02 FF 82 00 01 F8 7F FF FF FF FF FF FF FF",
      "0C FF 81 02 01 02 FF 82 00 01 0C 00 00 09 FF 82 00 FB 01 00 00 00 00",  // 2^40 strings
      "FB 02 00 00 00 00 00",  // a message of 2^33 bytes
      "03 FF 81 00",           // a description of no kind
      "02 FF 1F",              // a predefined number redefined
  };
  // Covers oversized lengths, counts and messages as well as descriptions that break the rules.
  for (const char* h : huge) {
    Value v;
    EXPECT_FALSE(pub::Gob2Obj(Hex(h), v)) << h;
  }
  // Deep nesting of values of any type stops at a depth limit.
  Value deep = Value(1);
  // The 400 levels go to the writer, so it is the writer's own limit that is tested here.
  for (int i = 0; i < 400; i++) deep = Value(tv::List{deep});
  EXPECT_FALSE(pub::Obj2Gob(deep));
  // Elements past the budget of one read are refused, though the bytes are there.
  Bytes many = Hex("0C FF 81 02 01 02 FF 82 00 01 10 00 00");  // []interface {}
  Bytes body = Hex("FF 82 00 FD 40 00 01");                    // 2^22 + 1 nil elements
  // A null element takes one 00 byte, so the count of 4194305 is covered by real input and passes
  // ReadCount; the budget has to stop it.
  body.resize(body.size() + (size_t(1) << 22) + 1, 0);
  // The message count: 7 bytes of head plus 400001 hex elements make 400008 hex, written FD 40 00
  // 08.
  many.insert(many.end(), {0xFD, 0x40, 0x00, 0x08});
  many.insert(many.end(), body.begin(), body.end());
  Value list;
  auto st = pub::Gob2Obj(many, list);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().String().find("more than 4194304 elements"), std::string::npos)
      << st.error().String();
  // One byte over the limit is enough. The constructor notes the error and Decode returns it.
  Bytes limit(100, 0);
  Value v;
  EXPECT_FALSE(pub::GobDecoder(limit, 99).Decode(v));
}

TEST(Gob, ConflictingRegistrationStopsTheProgram) {
  pub::GobRegister<FVPair>("gob.FVPair");
  pub::GobRegister<FVPair>("gob.FVPair");  // the same again changes nothing
  EXPECT_EQ(pub::GobRegistered("gob.FVPair"), tv::TypeOf<FVPair>());
  // A name may stand for one type and a type may have one name; each direction is tried. The death
  // checks run in a child process, so the failed registration does not end the test run.
  EXPECT_DEATH(pub::GobRegister<Inner>("gob.FVPair"), "duplicate types");
  EXPECT_DEATH(pub::GobRegister<FVPair>("gob.Other"), "duplicate names");
}

}  // namespace
