// Our binary record encoding against Go's encoding/gob: for every case of the Go checker's
// table, Go's stream decodes in ours to the expected values, ours decodes in Go to its values,
// and where Go writes deterministically (no map of several entries, no list of records whose
// description Go names with its package) the two streams are equal byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <tuple>

#include "pub/gob.h"
#include "tests/common/helpers.h"

namespace tv = tavmira::platform::value;
namespace pub = tavmira::pub;
using tv::Bytes;
using tv::Value;

namespace {

// This and the records below stand for the types in the Go checker's table. The names used for
// encoding are the strings given to DESCRIBE further down, not the C++ member names.
struct FVPair {
  Bytes Field, Value;
};
struct BaseSignInfoV1 {
  Bytes Signature;
  std::string SignerID;
  Bytes SignerInfo;
  std::string KeyType;
  uint8_t Version = 0;
};
struct BaseSignInfo {
  BaseSignInfoV1 V1;
};
struct SignInfo {
  BaseSignInfo Base;
  std::string Data;
};
struct BaseMan {
  std::string Id;
  std::vector<std::string> Contacts;
  std::string Name, Father;
  int16_t Factor = 0;
  // gob leaves out record fields that hold their zero value, so after decoding such a field still
  // has the default written here. Each default must therefore equal Go's zero value, or the dumps
  // would differ.
  tv::Time Last = tv::Time::Zero();
  std::string Meno;
  uint16_t Type = 0;
  std::vector<std::string> Node;
};
struct SodiumKeyPair {
  Bytes Sk, Pk;
};
struct InviteInfo {
  std::string ID;
  std::vector<std::string> Addrs;
  std::string Gift;
};
struct PPT {
  std::string ID;
  uint8_t Type = 0;
  tv::Time Validity = tv::Time::Zero();
  std::string Sign;
};
struct Times {
  tv::Time UTC = tv::Time::Zero(), Zoned = tv::Time::Zero(), Zero = tv::Time::Zero();
};
using OptBig = std::optional<pub::BigInt>;
// The optional separates a missing number from the number zero: Nil is nullopt, while Zero is
// present with an empty magnitude.
struct Bigs {
  OptBig Pos, Neg, Zero, Nil;
};
struct Inner {
  int64_t N = 0;
  std::string S;
};
struct Nested {
  Inner In;
  std::vector<Inner> List;
  std::map<std::string, Inner> M;
};
// The "zero" case encodes this with every field at its default, covering in one record how each
// kind of field behaves when there is nothing to send.
struct ZeroRec {
  int64_t A = 0;
  std::string B;
  Bytes C;
  std::vector<std::string> D;
  std::optional<std::map<std::string, int64_t>> E;
  bool F = false;
  double G = 0;
  tv::Time T = tv::Time::Zero();
  std::optional<Inner> P;
  Value I;
  Inner R;
};
struct Empty {};
struct Numbers {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool Bt = false;
  std::array<std::string, 2> Arr;
};
// Any can hold a value of any type, so the stream has to carry the concrete type along with it.
// For a record that is the name given to GobRegister.
struct Holder {
  std::string Name;
  Value Any;
};

}  // namespace

// A specialization must be declared in a namespace that encloses the template's own. That is why
// the unnamed namespace is closed before this block and opened again after it.
#define DESCRIBE(T, NAME, ...)                                   \
  template <>                                                    \
  struct tv::Describe<T> {                                       \
    static constexpr const char* name = NAME;                    \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }
DESCRIBE(FVPair, "FVPair", tv::Field("Field", &FVPair::Field), tv::Field("Value", &FVPair::Value));
DESCRIBE(BaseSignInfoV1, "BaseSignInfoV1", tv::Field("Signature", &BaseSignInfoV1::Signature),
         tv::Field("SignerID", &BaseSignInfoV1::SignerID),
         tv::Field("SignerInfo", &BaseSignInfoV1::SignerInfo),
         tv::Field("KeyType", &BaseSignInfoV1::KeyType),
         tv::Field("Version", &BaseSignInfoV1::Version));
// The field carries the name of its type, which is how gob names an embedded Go struct.
DESCRIBE(BaseSignInfo, "BaseSignInfo", tv::Field("BaseSignInfoV1", &BaseSignInfo::V1));
DESCRIBE(SignInfo, "SignInfo", tv::Field("BaseSignInfo", &SignInfo::Base),
         tv::Field("Data", &SignInfo::Data));
// The record name is lowercase, unlike the struct's. It is part of the type description in the
// stream, and the "baseman" case compares bytes, so changing its case would fail that test.
DESCRIBE(BaseMan, "baseMan", tv::Field("Id", &BaseMan::Id),
         tv::Field("Contacts", &BaseMan::Contacts), tv::Field("Name", &BaseMan::Name),
         tv::Field("Father", &BaseMan::Father), tv::Field("Factor", &BaseMan::Factor),
         tv::Field("Last", &BaseMan::Last), tv::Field("Meno", &BaseMan::Meno),
         tv::Field("Type", &BaseMan::Type), tv::Field("Node", &BaseMan::Node));
DESCRIBE(SodiumKeyPair, "SodiumKeyPair", tv::Field("Sk", &SodiumKeyPair::Sk),
         tv::Field("Pk", &SodiumKeyPair::Pk));
DESCRIBE(InviteInfo, "InviteInfo", tv::Field("ID", &InviteInfo::ID),
         tv::Field("Addrs", &InviteInfo::Addrs), tv::Field("Gift", &InviteInfo::Gift));
DESCRIBE(PPT, "PPT", tv::Field("ID", &PPT::ID), tv::Field("Type", &PPT::Type),
         tv::Field("Validity", &PPT::Validity), tv::Field("Sign", &PPT::Sign));
DESCRIBE(Times, "Times", tv::Field("UTC", &Times::UTC), tv::Field("Zoned", &Times::Zoned),
         tv::Field("Zero", &Times::Zero));
DESCRIBE(Bigs, "Bigs", tv::Field("Pos", &Bigs::Pos), tv::Field("Neg", &Bigs::Neg),
         tv::Field("Zero", &Bigs::Zero), tv::Field("Nil", &Bigs::Nil));
DESCRIBE(Inner, "Inner", tv::Field("N", &Inner::N), tv::Field("S", &Inner::S));
DESCRIBE(Nested, "Nested", tv::Field("In", &Nested::In), tv::Field("List", &Nested::List),
         tv::Field("M", &Nested::M));
DESCRIBE(ZeroRec, "ZeroRec", tv::Field("A", &ZeroRec::A), tv::Field("B", &ZeroRec::B),
         tv::Field("C", &ZeroRec::C), tv::Field("D", &ZeroRec::D), tv::Field("E", &ZeroRec::E),
         tv::Field("F", &ZeroRec::F), tv::Field("G", &ZeroRec::G), tv::Field("T", &ZeroRec::T),
         tv::Field("P", &ZeroRec::P), tv::Field("I", &ZeroRec::I), tv::Field("R", &ZeroRec::R));
// With no fields the variadic part is empty and std::make_tuple() gives an empty tuple.
DESCRIBE(Empty, "Empty");
DESCRIBE(Numbers, "Numbers", tv::Field("I8", &Numbers::I8), tv::Field("I16", &Numbers::I16),
         tv::Field("I32", &Numbers::I32), tv::Field("I64", &Numbers::I64),
         tv::Field("U8", &Numbers::U8), tv::Field("U16", &Numbers::U16),
         tv::Field("U32", &Numbers::U32), tv::Field("U64", &Numbers::U64),
         tv::Field("F32", &Numbers::F32), tv::Field("F64", &Numbers::F64),
         tv::Field("Bt", &Numbers::Bt), tv::Field("Arr", &Numbers::Arr));
DESCRIBE(Holder, "Holder", tv::Field("Name", &Holder::Name), tv::Field("Any", &Holder::Any));

namespace {

// One canonical text of a value: times with their offset, map entries sorted.
std::string Dump(const Value& v) {
  // Text is quoted, so the text "3" and the number 3 stay apart. Int and Uint both print bare
  // digits, so a difference between those two kinds alone does not show in a dump.
  switch (v.kind()) {
    case tv::Kind::Null:
      return "nil";
    case tv::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case tv::Kind::Int:
      return fmt::format("{}", v.AsInt());
    case tv::Kind::Uint:
      return fmt::format("{}", v.AsUint());
    case tv::Kind::Float:
      return fmt::format("{}", v.AsFloat());
    case tv::Kind::Text:
      return fmt::format("\"{}\"", v.AsText());
    case tv::Kind::Bytes:
      return fmt::format("bytes[{}]", fmt::join(v.AsBytes(), " "));
    case tv::Kind::Time:
      // The offset always has its sign: the zoned time in Cases() gives
      // time(1714979289.123456789+7200). Two times at the same instant but with different offsets
      // therefore compare as different.
      return fmt::format("time({}.{}{:+})", v.AsTime().Unix, v.AsTime().Nsec, v.AsTime().Offset);
    case tv::Kind::List: {
      std::vector<std::string> parts;
      for (const auto& e : v.AsList()) parts.push_back(Dump(e));
      return fmt::format("[{}]", fmt::join(parts, " "));
    }
    case tv::Kind::Map: {
      std::vector<std::string> parts;
      for (const auto& [k, e] : v.AsMap()) parts.push_back(Dump(k) + ":" + Dump(e));
      // Sorting the finished "key:value" texts makes the result independent of the order in which
      // the map holds its entries.
      std::sort(parts.begin(), parts.end());
      return fmt::format("map[{}]", fmt::join(parts, " "));
    }
    case tv::Kind::Record: {
      std::vector<std::string> parts;
      const auto& r = v.AsRecord();
      // Values and descriptions are matched by index, so a record must not have more values than
      // its description has fields.
      for (size_t i = 0; i < r.fields.size(); i++)
        parts.push_back(r.desc->fields[i].name + "=" + Dump(r.fields[i]));
      // Doubled braces print as single ones, so Inner{5, "i"} becomes Inner{N=5 S="i"}.
      return fmt::format("{}{{{}}}", r.desc->name, fmt::join(parts, " "));
    }
    case tv::Kind::Callable:
      return "func";
  }
  return "?";
}

// One row of the table with its C++ types hidden behind two functions, so that cases of different
// types fit in one vector. Make builds these rows.
struct Case {
  std::string name;
  bool same_bytes = true;
  std::function<tavmira::pub::Status(pub::GobEncoder&)> encode;
  // Decodes every value of the stream into the case's types; the values' dump or an error.
  std::function<std::string(std::span<const uint8_t>)> decode;
  // The dump of the original values, which decode must return exactly.
  std::string want;
};

// The types are known only here. Both lambdas are built from them, and the test later needs
// nothing but streams and texts.
template <class... T>
Case Make(std::string name, bool same_bytes, T... values) {
  Case c;
  c.name = std::move(name);
  c.same_bytes = same_bytes;
  // The tuple holds copies and the encode lambda copies it again, so a Case stays valid after the
  // locals of Cases() are gone.
  auto tuple = std::make_tuple(values...);
  c.encode = [tuple](pub::GobEncoder& enc) {
    tavmira::pub::Status st;
    // The fold runs from left to right and writes all values to one encoder, making one stream.
    // After the first failure st keeps that error and the remaining values are skipped.
    std::apply([&](const auto&... v) { ((st = st ? enc.Encode(v) : st), ...); }, tuple);
    return st;
  };
  c.decode = [](std::span<const uint8_t> in) {
    pub::GobDecoder dec(in);
    // The targets are fresh, so a field that the decoder fails to fill keeps its default and shows
    // up as a difference from want.
    std::tuple<T...> got;
    std::string err;
    std::vector<std::string> parts;
    // Values are decoded in the order in which they were encoded. Once err is set, the rest are
    // skipped and only the first error is returned.
    std::apply(
        [&](auto&... v) {
          ((err.empty() ? (void)([&] {
             auto st = dec.Decode(v);
             if (!st) {
               err = "error: " + st.error().String();
             } else {
               parts.push_back(Dump(tv::ToValue(v)));
             }
           }())
                        : (void)0),
           ...);
        },
        got);
    if (!err.empty()) return err;
    // Bytes left after the last expected value count as an error, so a stream with too many values
    // fails even if its first ones are right.
    if (!dec.AtEnd()) return std::string("error: more after the values");
    return fmt::format("{}", fmt::join(parts, " | "));
  };
  // The expected text goes through the same Dump as the decoded values. For "keytext" it is
  // "SodiumKeyPair" | SodiumKeyPair{Sk=bytes[1 2 3] Pk=bytes[4 5]}.
  std::vector<std::string> parts;
  std::apply([&](const auto&... v) { (parts.push_back(Dump(tv::ToValue(v))), ...); }, tuple);
  c.want = fmt::format("{}", fmt::join(parts, " | "));
  return c;
}

constexpr int64_t kWhen = 1714979289;  // 2024-05-06 07:08:09 UTC
constexpr int32_t kNsec = 123456789;

// The magnitude is big-endian and the sign is separate: Big(true, {1, 0}) is -256 and Big(true,
// {0x30, 0x39}) is -12345. Zero has no bytes at all.
pub::BigInt Big(bool neg, Bytes abs) { return pub::BigInt{neg, std::move(abs)}; }

// Each name is also the argument of the checker's "gen" and "check" commands, so it must match an
// entry in the Go table.
std::vector<Case> Cases() {
  // The holder cases store an Inner in a field of any type, where the stream names the concrete
  // type. Registration comes before any encoding, and the name must equal the one used on the Go
  // side.
  pub::GobRegister<Inner>("gob.Inner");
  tv::Time utc{kWhen, kNsec, 0, ""};
  tv::Time zoned{kWhen, kNsec, 2 * 3600, ""};
  // An offset of -19800 seconds, or -05:30: negative and not a whole number of hours.
  tv::Time west{kWhen, kNsec, -(5 * 3600 + 30 * 60), ""};
  // The values follow the order of the fields in Numbers: the smallest value of each signed type,
  // then the largest of each unsigned one.
  Numbers nums{-128,       -32768,     INT32_MIN, INT64_MIN, 255,  65535,
               UINT32_MAX, UINT64_MAX, 1.5f,      -0.1,      true, {"x", ""}};
  using AnyMap = std::map<std::string, Value>;
  // One entry for each kind of value, including a nil inside the list "l" and bytes inside the
  // nested map "m".
  AnyMap anymap{{"n", Value(3)},
                {"s", Value("x")},
                {"f", Value(2.5)},
                {"b", Value(true)},
                {"l", Value(tv::List{Value(1), Value("two"), Value()})},
                {"m", Value(tv::Map{{Value("k"), Value(Bytes{1, 2})}})},
                {"u", Value(7u)}};
  // Some values sit on limits of the encoding. -65 is sent as (64 << 1) | 1 = 129, the first
  // negative number too large for gob's one-byte form. The Pos field of "bigs" is 0x40 followed by
  // eight zero bytes, 2^70, which no 64-bit integer can hold.
  return {
      Make("text", true, std::string("abc")),
      Make("int", true, int64_t(-65)),
      Make("uint", true, UINT64_MAX),
      Make("float", true, 17.0),
      Make("bytes", true, Bytes{0, 1, 2, 255}),
      Make("hashes", true, std::vector<Bytes>{{1, 2}, {}, {3}}),
      Make("texts", true, std::vector<std::string>{"a", "", "b"}),
      Make("fvpair", true, FVPair{{'k'}, {'v'}}),
      Make("fvpair0", true, FVPair{{}, {'v'}}),
      Make("fvpairnil", true, FVPair{}),
      Make("signinfo", true,
           SignInfo{{{{'s', 'i', 'g'}, "signer", {'i', 'n', 'f', 'o'}, "ed25519", 1}}, "payload"}),
      Make("baseman", true, BaseMan{"uid", {"c1", "c2"}, "name", "", -3, zoned, "meno", 2, {"n1"}}),
      Make("invite", true, InviteInfo{"inv", {"127.0.0.1:1", "h:2"}, "gift"}),
      Make("ppt", true, PPT{"token-id"}),
      Make("times", true, Times{utc, west, tv::Time::Zero()}),
      Make("time", true, zoned),
      Make("bigs", true,
           Bigs{Big(false, {0x40, 0, 0, 0, 0, 0, 0, 0, 0}), Big(true, {1, 0}), Big(false, {}),
                std::nullopt}),
      Make("bigtop", true, OptBig(Big(true, {0x30, 0x39}))),
      Make("biglist", true, std::vector<OptBig>{Big(false, {1}), Big(true, {1})}),
      // Go names the list of records "[]main.Inner".
      Make("nested", false, Nested{{1, "a"}, {{2, "b"}, {}}, {{"k", {3, "c"}}}}),
      Make("zero", true, ZeroRec{}),
      Make("empty", true, Empty{}),
      Make("numbers", true, nums),
      Make("anymap", false, anymap),  // Go writes the entries in no fixed order
      Make("anymap1", true, AnyMap{{"l", Value(tv::List{Value(1), Value("two")})}}),
      Make("holder", true, Holder{"h", tv::ToValue(Inner{5, "i"})}),
      Make("holder2", true,
           Holder{"h", Value(tv::List{tv::ToValue(Inner{6, "j"}), Value("t"),
                                      Value(tv::Map{{Value("x"), tv::ToValue(Inner{7, ""})}})})}),
      Make("keytext", true, std::string("SodiumKeyPair"), SodiumKeyPair{{1, 2, 3}, {4, 5}}),
      Make("intmap", true, std::map<int64_t, std::string>{{7, "seven"}}),
  };
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Runs the checker; stdin from the given bytes when there are any.
std::string RunChecker(const std::string& args, const Bytes* input) {
  std::string cmd = std::string(GOB_CHECKER) + " " + args;
  std::string path;
  // A null pointer means no redirection, as for "gen". An empty but present input still gets its
  // own empty file.
  if (input) {
    // The name is the same for every call in this process, so calls must not overlap.
    path = (std::filesystem::temp_directory_path() /
            fmt::format("gob_go_test_{}.bin", static_cast<long>(::getpid())))
               .string();
    FILE* f = std::fopen(path.c_str(), "wb");
    // This text does not begin with "ok ", so the caller's check of the verdict fails and prints
    // it.
    if (!f) return "cannot write " + path;
    std::fwrite(input->data(), 1, input->size(), f);
    // Closing writes out what is still buffered. It has to happen before the command opens the
    // file.
    std::fclose(f);
    cmd += " < " + path;
  }
  // The exit status is not passed on; callers judge by the output alone. For "gen" that is the raw
  // stream, for "check" a verdict that starts with "ok ".
  std::string out = tavmira::tests::RunCommand(cmd).output;
  if (!path.empty()) std::filesystem::remove(path);
  return out;
}

bool HaveChecker() {
  return std::string(GOB_CHECKER).size() && std::filesystem::exists(GOB_CHECKER);
}

TEST(GobAgainstGo, BothWaysForEveryCase) {
  if (!HaveChecker()) GTEST_SKIP() << "go is not installed: the Go gob checker was not built";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string go = RunChecker("gen " + c.name, nullptr);
    // An ASSERT leaves the whole test, so a silent checker stops the remaining cases too.
    ASSERT_FALSE(go.empty()) << "the checker wrote nothing";
    Bytes theirs(go.begin(), go.end());

    pub::GobTypeIds ids;  // numbered as in a fresh process, like the checker's
    // The encoder numbers types through ids, which is new for each case. Numbers carried over from
    // an earlier case would appear in the stream and break the byte comparison.
    pub::GobEncoder enc(&ids);
    auto st = c.encode(enc);
    ASSERT_TRUE(st) << st.error().String();
    Bytes ours = enc.Take();
    // Comparing hex makes a failure readable. Cases without equal bytes are still checked by
    // decoding in both directions below.
    if (c.same_bytes) {
      EXPECT_EQ(Hex(ours), Hex(theirs));
    }

    EXPECT_EQ(c.decode(theirs), c.want) << "Go's stream read by us";
    std::string verdict = RunChecker("check " + c.name, &ours);
    EXPECT_EQ(verdict.substr(0, 3), "ok ") << "our stream read by Go: " << verdict;

    // Without types, every stream still reads.
    pub::GobDecoder dyn(theirs);
    // One Value takes each value of the stream in turn; "keytext" has two, hence the loop until
    // the end.
    Value v;
    while (!dyn.AtEnd()) ASSERT_TRUE(dyn.Decode(v)) << "dynamic read";
  }
}

// A record type that holds a list of itself: described once, numbered as Go numbers it.
TEST(GobAgainstGo, RecursiveRecordType) {
  if (!HaveChecker()) GTEST_SKIP() << "go is not installed: the Go gob checker was not built";
  // The three descriptions refer to each other by address and the values made below point to rd,
  // so they are static and never move.
  static tv::RecordDesc rd;
  static tv::TypeDesc tree{tv::TypeKind::Record, nullptr, nullptr, &rd, 0, "Tree"};
  static tv::TypeDesc kids{tv::TypeKind::Slice, &tree};
  rd.name = "Tree";
  // The fields are filled in last because this closes the circle: Tree has Kids, Kids is a slice
  // of tree, and tree points back to rd.
  rd.fields = {tv::FieldDesc{"V", tv::TypeOf<int64_t>()}, tv::FieldDesc{"Kids", &kids}};
  auto node = [](int64_t v, tv::List k) {
    auto r = tv::NewRecord(&rd);
    // A node without children gets a nil, not an empty list. Go leaves the empty field out, so it
    // decodes as nil, and "[]" in the expected dump would not match.
    r->fields = {Value(v), k.empty() ? Value() : Value(std::move(k))};
    return Value(r);
  };
  // Node 1 has the children 2 and 3, and node 3 has the child 4, so the type recurs at more than
  // one depth.
  Value want = node(1, {node(2, {}), node(3, {node(4, {})})});

  std::string go = RunChecker("gen tree", nullptr);
  Bytes theirs(go.begin(), go.end());
  Value got;
  ASSERT_TRUE(pub::Gob2Obj(theirs, got, &tree));
  EXPECT_EQ(Dump(got), Dump(want));
  // Without a description, records come back as maps keyed by field name. Fields missing from the
  // stream have no entry, so nodes 2 and 4 show only "V".
  Value dyn;
  ASSERT_TRUE(pub::Gob2Obj(theirs, dyn));
  EXPECT_EQ(Dump(dyn), "map[\"Kids\":[map[\"V\":2] map[\"Kids\":[map[\"V\":4]] \"V\":3]] \"V\":1]");

  pub::GobTypeIds ids;
  pub::GobEncoder enc(&ids);
  ASSERT_TRUE(enc.Encode(want, &tree));
  // The difference of 5 is the length of "main.". It holds exactly only while the length counts in
  // front of the longer name keep their own size.
  Bytes ours = enc.Take();
  // Go names the list "[]main.Tree"; the rest is the same.
  EXPECT_EQ(ours.size() + 5, theirs.size());
  std::string verdict = RunChecker("check tree", &ours);
  EXPECT_EQ(verdict.substr(0, 3), "ok ") << verdict;
}

TEST(GobAgainstGo, CorruptedGoStreamsGiveErrors) {
  if (!HaveChecker()) GTEST_SKIP() << "go is not installed: the Go gob checker was not built";
  // Each of these streams holds a single value, so no shorter prefix can be complete. A stream of
  // two values, such as "keytext", would read correctly when cut after the first.
  for (const char* name : {"holder2", "bigs", "baseman", "anymap"}) {
    std::string go = RunChecker(std::string("gen ") + name, nullptr);
    Bytes b(go.begin(), go.end());
    // Starts at 0, so the empty stream must give an error as well.
    for (size_t n = 0; n < b.size(); n++) {
      Value v;
      // The same prefix is read both without types and into a fixed record type, and both ways
      // must report an error.
      Holder h;
      EXPECT_FALSE(pub::Gob2Obj(std::span(b.data(), n), v)) << name << " cut at " << n;
      EXPECT_FALSE(pub::Gob2Obj(std::span(b.data(), n), h)) << name << " cut at " << n;
      // A fresh copy is made each time, so exactly one byte is wrong. XOR with a nonzero value
      // always changes it. The result is ignored because a changed byte can still form a valid
      // stream, for instance a different letter in a text; the call only has to return.
      Bytes bad = b;
      bad[n] ^= 0x5A;
      (void)pub::Gob2Obj(bad, v);
    }
  }
}

}  // namespace
