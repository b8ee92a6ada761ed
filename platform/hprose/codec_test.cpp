// Tests of the Hprose codec: each value kind written and read back byte for byte, records
// as classes, references, and the messages of calls and replies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "platform/hprose/hprose.h"
#include "platform/value/record.h"

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
using v::List;
using v::Map;
using v::Value;

namespace {
struct LoginReply {
  std::string Sid;
  std::string Uid;
};
struct FileInfo {
  std::string FName;
  int64_t FSize = 0;
  bool FIsDir = false;
};
}  // namespace

// Lets ToValue, FromValue and the codec treat the struct as a record. The members are named here
// as in C++, but the first letter is lower-cased in the encoded bytes, so Sid is written as "sid".
template <>
struct tavmira::platform::value::Describe<LoginReply> {
  static constexpr const char* name = "LoginReply";
  static constexpr auto fields =
      std::make_tuple(Field("Sid", &LoginReply::Sid), Field("Uid", &LoginReply::Uid));
};
// The order of the fields is the order in which members are written, and tests below index decoded
// records by it: fields[0] is FName and fields[2] is FIsDir. Changing it changes the expected
// bytes.
template <>
struct tavmira::platform::value::Describe<FileInfo> {
  static constexpr const char* name = "FileInfo";
  static constexpr auto fields =
      std::make_tuple(Field("FName", &FileInfo::FName), Field("FSize", &FileInfo::FSize),
                      Field("FIsDir", &FileInfo::FIsDir));
};

namespace {

// A failed encoding is recorded as a test failure but does not stop the test: the caller goes on
// with an empty string, so a mismatch reported after it may only be a consequence.
std::string Enc(const Value& x) {
  auto r = hp::Encode(x);
  EXPECT_TRUE(r) << r.error().Error_();
  return r ? *r : std::string();
}

// Builds a time from seconds since 1970 UTC and nanoseconds. The value 1577934245 used below is
// 2020-01-02 03:04:05, and 1577923200 is midnight of that day, 11045 seconds earlier.
v::Time At(int64_t unix, int32_t nsec = 0) {
  v::Time t;
  t.Unix = unix;
  t.Nsec = nsec;
  return t;
}

// Pins the shortest form for each kind. Integers 0 to 9 are a bare digit, those fitting 32 bits
// take "i", larger ones "l". A text of one UTF-16 unit takes "u", longer ones "s" with their
// length in units: four Chinese characters, "!" and two flag symbols of two units each give s9.
// Byte strings count bytes instead. Times drop a midnight time part and write fractions with 3, 6
// or 9 digits.
TEST(Codec, ExactBytes) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(), "n"},
      {Value(true), "t"},
      {Value(false), "f"},
      {Value(0), "0"},
      {Value(9), "9"},
      {Value(10), "i10;"},
      {Value(-1), "i-1;"},
      {Value(int64_t(INT32_MAX)), "i2147483647;"},
      {Value(int64_t(INT32_MIN)), "i-2147483648;"},
      {Value(int64_t(INT32_MAX) + 1), "l2147483648;"},
      {Value(std::numeric_limits<int64_t>::min()), "l-9223372036854775808;"},
      {Value(std::numeric_limits<uint64_t>::max()), "l18446744073709551615;"},
      {Value(1.5), "d1.5;"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "N"},
      {Value(std::numeric_limits<double>::infinity()), "I+"},
      {Value(-std::numeric_limits<double>::infinity()), "I-"},
      {Value(""), "e"},
      {Value("a"), "ua"},
      {Value("中"), "u中"},
      {Value("😀"), "s2\"😀\""},  // one character, two UTF-16 units
      {Value("你好中国!🇨🇳"), "s9\"你好中国!🇨🇳\""},
      {Value::FromBytes(""), "b\"\""},
      {Value::FromBytes(std::string("a\"\0", 3)), std::string("b3\"a\"\0\"", 7)},
      {Value(std::string("\xff\xfe")), "b2\"\xff\xfe\""},  // not UTF-8: bytes
      {Value(List{}), "a{}"},
      {Value(List{Value("abc"), Value("abc")}), "a2{s3\"abc\"r1;}"},
      {Value(Map{{Value("name"), Value("x")}}), "m1{s4\"name\"ux}"},
      {Value(At(1577934245, 6000000)), "D20200102T030405.006Z"},
      {Value(At(1577934245, 6000)), "D20200102T030405.000006Z"},
      {Value(At(1577934245, 6)), "D20200102T030405.000000006Z"},
      {Value(At(1577923200)), "D20200102Z"},
      {Value(v::Time::Zero()), "D00010101Z"},
      {Value(At(-1)), "D19691231T235959Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << c.want;
}

TEST(Codec, RoundTrips) {
  // Held by pointer so that both entries of the last map below refer to the same list, which makes
  // the second one travel as a reference.
  auto shared = std::make_shared<List>(List{Value(1), Value("two")});
  Value values[] = {
      Value(),
      Value(int64_t(INT32_MIN)),
      Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<uint64_t>::max()),
      Value(-0.1),
      Value(1e300),
      Value(5e-324),
      Value("a😀b\nc\"d"),
      Value::FromBytes(std::string("\0\x01\xff\"", 4)),
      Value(At(253402300799, 999999999)),
      Value(At(-62135596800)),
      Value(List{Value(List{Value(List{})}), Value(Map{{Value(1), Value("x")}})}),
      Value(Map{{Value("k"), Value(shared)}, {Value("k2"), Value(shared)}}),
  };
  for (const auto& x : values) {
    std::string bytes = Enc(x);
    auto back = hp::Decode(bytes);
    ASSERT_TRUE(back) << bytes << ": " << back.error().Error_();
    EXPECT_TRUE(*back == x) << bytes;
    // Encoding the decoded value again checks more than equality does: a shared list that came
    // back as two copies would now be written out twice instead of as a reference.
    EXPECT_EQ(Enc(*back), bytes);
  }
  // NaN does not compare equal to itself, so it cannot join the table above and is checked with
  // isnan.
  auto nan = hp::Decode("N");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
}

TEST(Codec, SharedContainersStaySharedAndTextsAreReferenced) {
  auto shared = std::make_shared<Map>(Map{{Value("x"), Value(1)}});
  Value v(List{Value(shared), Value(shared), Value("hello"), Value("hello")});
  std::string bytes = Enc(v);
  // References are numbered in order of appearance, a container when it opens: the outer list is
  // 0, the map 1 and "hello" 2. The one-character key "x" is written with "u" and takes no number,
  // otherwise "hello" would be 3.
  EXPECT_EQ(bytes, "a4{m1{ux1}r1;s5\"hello\"r2;}");
  auto back = hp::Decode(bytes);
  ASSERT_TRUE(back);
  const List& l = back->AsList();
  // Comparing addresses shows that both elements are the same map, not merely equal ones.
  EXPECT_EQ(&l[0].AsMap(), &l[1].AsMap());
  EXPECT_EQ(l[3].AsText(), "hello");
}

// Past the first few texts and containers of a segment the writer changes how it looks them
// up: references must keep their numbers across the change.
TEST(Codec, ManyTextsAndContainersKeepTheirReferenceNumbers) {
  List items;
  std::string want;
  std::vector<std::shared_ptr<Map>> maps;
  size_t next = 1;  // the list itself is reference 0
  // Forty texts and forty maps take both kinds well past the writer's kFewRefs of 16. They
  // alternate, so text i gets reference 1 + 2i and map i gets 2 + 2i. The maps are kept in a
  // vector so that the second loop can add the very same objects.
  for (int i = 0; i < 40; i++) {
    std::string t = "text" + std::to_string(i);
    items.push_back(Value(t));
    want += "s" + std::to_string(t.size()) + "\"" + t + "\"";
    next++;
    maps.push_back(std::make_shared<Map>());
    items.push_back(Value(maps.back()));
    want += "m{}";
    next++;
  }
  for (int i = 0; i < 40; i++) {
    items.push_back(Value("text" + std::to_string(i)));
    want += "r" + std::to_string(1 + 2 * i) + ";";
    items.push_back(Value(maps[size_t(i)]));
    want += "r" + std::to_string(2 + 2 * i) + ";";
  }
  // A record after them all is numbered after its class's member names.
  Value rec = v::ToValue(LoginReply{"text3", "x"});
  items.push_back(rec);
  items.push_back(rec);
  // After the loop next is 81, so the member names "sid" and "uid" take 81 and 82 and the record
  // itself is 83, or next + 2. Its first value "text3" was numbered 1 + 2 * 3 = 7, hence r7.
  want += "c10\"LoginReply\"2{s3\"sid\"s3\"uid\"}o0{r7;ux}r" + std::to_string(next + 2) + ";";
  std::string bytes = Enc(Value(items));
  EXPECT_EQ(bytes, "a" + std::to_string(items.size()) + "{" + want + "}");
  auto back = hp::Decode(bytes);
  ASSERT_TRUE(back) << back.error().Error_();
  // Items 0 to 79 are the first appearances, 80 to 159 the references to them, and 160 and 161 the
  // record and its repeat.
  EXPECT_EQ(back->AsList()[80].AsText(), "text0");
  EXPECT_EQ(back->AsList()[161].RecordPtr(), back->AsList()[160].RecordPtr());
}

TEST(Codec, ReadsPeerObjectsWithReferences) {
  // A JavaScript writer's list of one object twice, class members entering the reference
  // table, and a value referring to a member name.
  auto back = hp::Decode("a2{c6\"MyUser\"2{s4\"name\"s3\"age\"}o0{r1;3}r3;}");
  // The class name takes no reference number, but its members do: the list is 0, "name" 1, "age" 2
  // and the object 3. So r1 gives the text "name" as a value, and r3 gives the object again.
  ASSERT_TRUE(back) << back.error().Error_();
  const List& l = back->AsList();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Get("name"), Value("name"));
  EXPECT_EQ(l[0].Get("age"), Value(3));
  EXPECT_EQ(&l[0].AsMap(), &l[1].AsMap());
  back = hp::Decode("a2{c6\"MyUser\"2{s4\"name\"s3\"age\"}o0{s2\"ab\"1}o0{r4;2}}");
  // Here the first object is again 3, so its text "ab" is 4, which the second object uses through
  // r4.
  ASSERT_TRUE(back) << back.error().Error_();
  EXPECT_EQ(back->AsList()[1].Get("name"), Value("ab"));
  back = hp::Decode("g{12345678-1234-1234-1234-123456789abc}");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value("12345678-1234-1234-1234-123456789abc"));
  back = hp::Decode("T030405.006Z");
  ASSERT_TRUE(back);
  // A time without a date is placed on 1970-01-01, so its Unix value is just the seconds into the
  // day.
  EXPECT_EQ(back->AsTime(), At(3 * 3600 + 4 * 60 + 5, 6000000));
}

TEST(Codec, RecordsTravelAsObjectsWithLowerCasedMembers) {
  Value a = v::ToValue(LoginReply{"s1", "u1"});
  Value b = v::ToValue(LoginReply{"s2", "s1"});
  // The numbers run: list 0, "sid" 1, "uid" 2, record a 3, "s1" 4, "u1" 5, record b 6, "s2" 7.
  // Hence r4 for the second use of "s1" and r3 for the second a.
  std::string bytes = Enc(Value(List{a, b, a}));
  // One class definition, reused; repeated texts and the shared record are references.
  EXPECT_EQ(bytes,
            "a3{c10\"LoginReply\"2{s3\"sid\"s3\"uid\"}o0{s2\"s1\"s2\"u1\"}o0{s2\"s2\"r4;}r3;}");
  auto back = hp::Decode(bytes);
  ASSERT_TRUE(back) << back.error().Error_();
  const List& l = back->AsList();
  ASSERT_EQ(l[0].kind(), v::Kind::Record);
  // The class name in the bytes is matched to the registered description, so the result carries
  // the same description object as the C++ type.
  EXPECT_EQ(l[0].AsRecord().desc, v::RecordOf<LoginReply>());
  LoginReply typed;
  ASSERT_TRUE(v::FromValue(l[1], typed));
  EXPECT_EQ(typed.Sid, "s2");
  EXPECT_EQ(typed.Uid, "s1");
  EXPECT_EQ(l[0].RecordPtr(), l[2].RecordPtr());

  FileInfo fi{"a.txt", 12, true};
  EXPECT_EQ(Enc(v::ToValue(fi)),
            "c8\"FileInfo\"3{s5\"fName\"s5\"fSize\"s6\"fIsDir\"}o0{s5\"a.txt\"i12;t}");
}

// Members are matched to fields by name, ignoring letter case and order. The values t, e and
// "b.txt" belong to fisdir, other and fName: the unknown one is read and dropped, and the absent
// fSize ends up as 0.
TEST(Codec, ObjectsOfRegisteredClassesBecomeRecordsOthersMaps) {
  (void)v::RecordOf<FileInfo>();
  // Members in another order, one missing, one unknown, another letter case.
  auto back = hp::Decode("c8\"FileInfo\"3{s6\"fisdir\"s5\"other\"s5\"fName\"}o0{tes5\"b.txt\"}");
  ASSERT_TRUE(back) << back.error().Error_();
  ASSERT_EQ(back->kind(), v::Kind::Record);
  FileInfo fi;
  ASSERT_TRUE(v::FromValue(*back, fi));
  EXPECT_EQ(fi.FName, "b.txt");
  EXPECT_EQ(fi.FSize, 0);
  EXPECT_TRUE(fi.FIsDir);

  // With no description registered under the name, the object still decodes, as a map keyed by
  // member name.
  back = hp::Decode("c7\"Unknown\"1{s1\"a\"}o0{5}");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->kind(), v::Kind::Map);
  EXPECT_EQ(back->Get("a"), Value(5));
}

TEST(Codec, MembersDefiningNewClassesDecode) {
  (void)v::RecordOf<FileInfo>();
  // Each member value defines a class of its own: the class table grows (and moves) while the
  // outer object's class is in use.
  std::string in = "c1\"A\"4{s1\"w\"s1\"x\"s1\"y\"s1\"z\"}o0{";
  // Doubled braces are literal ones in fmt. The number i serves as class name suffix, class index
  // and value: for i = 1 this adds c2"B1"1{s1"m"}o1{1}. Index 0 is the outer class A, so the inner
  // ones start at 1.
  for (int i = 1; i <= 4; i++) in += fmt::format("c2\"B{}\"1{{s1\"m\"}}o{}{{{}}}", i, i, i);
  in += "}";
  auto back = hp::Decode(in);
  ASSERT_TRUE(back) << back.error().Error_();
  ASSERT_EQ(back->kind(), v::Kind::Map);
  EXPECT_EQ(back->Get("w").Get("m"), Value(1));
  EXPECT_EQ(back->Get("z").Get("m"), Value(4));

  // The same with a registered record outside and inside.
  back = hp::Decode(
      "c8\"FileInfo\"3{s5\"fName\"s5\"fSize\"s6\"fIsDir\"}o0{"
      "c1\"P\"1{s1\"q\"}o1{s1\"a\"}"
      "c1\"Q\"1{s1\"q\"}o2{2}"
      "c8\"FileInfo\"3{s5\"fName\"s5\"fSize\"s6\"fIsDir\"}o3{s5\"inner\"3t}}");
  ASSERT_TRUE(back) << back.error().Error_();
  ASSERT_EQ(back->kind(), v::Kind::Record);
  // The decoded record holds the values as they came, even a map in the place of the text FName;
  // they are not converted to the C++ types at this point. FileInfo is defined a second time
  // inside itself and gets a class index of its own, 3.
  const auto& fields = back->AsRecord().fields;
  EXPECT_EQ(fields[0].Get("q"), Value("a"));
  EXPECT_EQ(fields[1].Get("q"), Value(2));
  FileInfo inner;
  ASSERT_TRUE(v::FromValue(fields[2], inner));
  EXPECT_EQ(inner.FName, "inner");
  EXPECT_EQ(inner.FSize, 3);
}

// The count before a text is in UTF-16 units while the bytes are UTF-8, so the reader must find
// the closing quote by counting units: a four-byte character counts as two, shorter ones as one.
// The count must end exactly at a character boundary followed by the quote.
TEST(Codec, Utf16LengthRules) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"s2\"😀\"", true},
      {"s1\"😀\"", false},  // the length would split the surrogate pair
      {"s3\"😀\"", false},
      {"s3\"a😀\"", true},
      {"u😀", false},  // a character is one UTF-16 unit
      {"u\xc3\xa9", true},
      {"s2\"\xc3\"", false},              // truncated sequence
      {"s1\"\xc0\x80\"", false},          // overlong
      {"s1\"\xed\xa0\x80\"", true},       // a lone surrogate as JavaScript writes it
      {"s2\"\xf4\x90\x80\x80\"", false},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(bool(hp::Decode(c.in)), c.ok) << c.in;
  // One unit for "a", two for the emoji and one for the Chinese character.
  EXPECT_EQ(hp::Utf16Length("a😀中"), 4u);
  EXPECT_FALSE(hp::Utf16Length("\xff"));
}

TEST(Codec, MalformedInputIsRefused) {
  std::string deep(1000, '\0');
  deep.clear();
  // Three hundred nested list openings, more than the kMaxDepth of 128.
  for (int i = 0; i < 300; i++) deep += "a1{";
  // Covers missing terminators, numbers out of range, counts larger than the content, references
  // and class indexes not defined yet, member names that are not texts, impossible dates,
  // fractions of the wrong length and bytes left over after a value. The huge counts must fail
  // without the memory for them being reserved.
  const std::string cases[] = {
      "",
      "i12",
      "i1a;",
      "i99999999999999999999;",
      "s5\"abc\"",
      "s99999999999\"",
      "a99999999999{",
      "a2{1}",
      "m1{1}",
      "m3{1212}",
      "r0;",
      "a1{r1;}",
      "a1{r0;}",  // a list holding itself
      "o0{}",
      "c3\"Foo\"1{s1\"a\"}o1{1}",
      "c3\"Foo\"1{1}o0{1}",
      "D20201340Z",
      "D20200230Z",
      "T250000Z",
      "D20200101T000000.1Z",
      "D20200101",
      "b5\"ab\"",
      "b-1\"\"",
      "g{1234}",
      "x",
      "I",
      "d1.5",
      "d1x;",
      "l12a;",
      "1 ",
      deep,
  };
  for (const auto& c : cases) {
    auto r = hp::Decode(c);
    EXPECT_FALSE(r) << c;
    if (!r) {
      // Callers see this prefix in the error text, so it is checked for each refused input.
      EXPECT_NE(r.error().Error_().find("hprose:"), std::string::npos);
    }
  }
}

// The limit here is 32 MiB, as the inputs are smaller than that, and it counts values and text
// bytes after expansion. Decoded references share memory, but walking or re-encoding a value may
// visit each use.
TEST(Codec, ReferencesCannotMultiplyAValue) {
  // Each level is a list of the level below and a reference to it: 2^levels leaves.
  std::function<std::string(int, int)> dag = [&](int k, int idx) -> std::string {
    if (k == 0) return "a1{1}";
    // A list is numbered when it opens, so the list at idx has its first child at idx + 1. For
    // example dag(1, 0) is a2{a1{1}r1;}, whose two elements are the same inner list.
    return "a2{" + dag(k - 1, idx + 1) + "r" + std::to_string(idx + 1) + ";}";
  };
  // A list of n references to a text of size bytes given first.
  auto texts = [](size_t size, int n) {
    // With a text of 1 MiB, 64 references stand for 64 MiB and pass the limit, while 8 references
    // and the text itself make 9 MiB and stay below it.
    std::string out = "a" + std::to_string(n + 1) + "{s" + std::to_string(size) + "\"" +
                      std::string(size, 'x') + "\"";
    for (int i = 0; i < n; i++) out += "r1;";
    return out + "}";
  };
  // An ordinary reply: rows sharing their texts and one list.
  std::string rows = "a1000{a3{s4\"name\"s2\"ok\"a2{12}}";
  // The first row fixed the numbers: outer list 0, row 1, "name" 2, "ok" 3 and the inner list 4.
  // Later rows take new numbers but refer back to these.
  for (int i = 1; i < 1000; i++) rows += "a3{r2;r3;r4;}";
  rows += "}";
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {dag(30, 0), false},  // ~240 bytes
      {dag(3, 0), true},
      {dag(20, 0), true},  // 2^20 leaves, still below a message's worth
      {texts(1 << 20, 64), false},
      {texts(1 << 20, 8), true},
      {"a4{s2\"ab\"r1;r1;a2{r1;1}}", true},
      {rows, true},
  };
  // Keeps the first case honest: it is tiny, so its refusal can only come from expansion, not from
  // its size.
  ASSERT_LT(cases[0].in.size(), 300u);
  for (const auto& c : cases) {
    auto r = hp::Decode(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in.substr(0, 80);
    if (!r && !c.ok) {
      // Checks the reason too, since a mistake in building the input would also make it fail to
      // decode.
      EXPECT_NE(r.error().Error_().find("references expand too far"), std::string::npos)
          << r.error().Error_();
    }
  }
}

TEST(Codec, FuzzedInputNeverCrashes) {
  // Valid values, a request and a reply, so that small edits reach deep into the readers instead
  // of failing at the first byte.
  std::vector<std::string> seeds = {
      Enc(Value(List{Value("abc"), Value("abc"), Value(1.5), Value(At(1577934245, 6000000))})),
      Enc(Value(List{v::ToValue(LoginReply{"a", "b"}), v::ToValue(LoginReply{"c", "d"})})),
      Enc(Value(Map{{Value("k"), Value::FromBytes("xyz")}, {Value(7), Value("😀😀")}})),
      "Cs5\"hello\"a1{s5\"world\"}tCs1\"x\"z",
      "Rs3\"abc\"Aa1{r0;}z",
  };
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const char alphabet[] = "0123456789ilLdNInetfusbDTZgamcor{}\";+-.CRAEFz\xff\xf0";
  int decoded = 0;
  for (int i = 0; i < 20000; i++) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 4);
    // An erase can empty the string, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); e++) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          // The size less one leaves out the terminating null of the array.
          s[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          s.erase(at, 1 + rng() % 3);
          break;
        default:
          s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
      }
    }
    decoded += bool(hp::Decode(s));
    (void)hp::DecodeRequest(s);
    (void)hp::DecodeReply(s);
  }
  // Fails if every edited input was accepted, which would mean that the edits or the checks have
  // no effect.
  EXPECT_LT(decoded, 20000);
}

TEST(Messages, RequestsAndReplies) {
  hp::Call c{"hello", List{Value("world")}};
  auto req = hp::EncodeRequest(std::span<const hp::Call>(&c, 1));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, "Cs5\"hello\"a1{s5\"world\"}z");
  hp::Call calls[] = {{"ping", {}}, {"x", List{Value("x")}, true}};
  req = hp::EncodeRequest(calls);
  ASSERT_TRUE(req);
  // A call without arguments or by-reference mark is only its name; otherwise the argument list
  // follows, then "t" for by-reference. One "z" closes the whole request.
  EXPECT_EQ(*req, "Cs4\"ping\"Cuxa1{ux}tz");
  // One call encoded from its arguments in place gives the same bytes.
  for (const auto& one : calls) {
    auto whole = hp::EncodeRequest(std::span<const hp::Call>(&one, 1));
    auto alone = hp::EncodeCall(one.name, one.args, one.byref);
    ASSERT_TRUE(whole && alone);
    EXPECT_EQ(*alone, *whole);
  }

  auto got = hp::DecodeRequest("Cs5\"hello\"a1{s5\"hello\"}tCs4\"ping\"z");
  ASSERT_TRUE(got) << got.error().Error_();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "hello");
  // The argument list has its own reference table: "hello" is not a reference there.
  EXPECT_EQ((*got)[0].args, List{Value("hello")});
  EXPECT_TRUE((*got)[0].byref);
  EXPECT_TRUE((*got)[1].args.empty());
  EXPECT_FALSE((*got)[1].byref);
  auto empty = hp::DecodeRequest("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The closing "z" is required once there is a call, and nothing may follow it.
  EXPECT_FALSE(hp::DecodeRequest("Cs4\"ping\""));
  EXPECT_FALSE(hp::DecodeRequest("Cs4\"ping\"zz"));

  auto rep = hp::DecodeReply("Rs3\"abc\"Aa1{s3\"abc\"}Es4\"oops\"z");
  ASSERT_TRUE(rep) << rep.error().Error_();
  // The "A" list belongs to the "R" result before it, while "E" starts a reply of its own, so
  // three parts give two replies.
  ASSERT_EQ(rep->size(), 2u);
  EXPECT_EQ((*rep)[0].result, Value("abc"));
  ASSERT_TRUE((*rep)[0].args);
  EXPECT_EQ(*(*rep)[0].args, List{Value("abc")});
  EXPECT_EQ((*rep)[1].error, "oops");
  // Error texts are counted in UTF-16 units as well: four for "bad " and two for the emoji.
  EXPECT_EQ(hp::EncodeError("bad 😀"), "Es6\"bad 😀\"z");
  std::string names[] = {"hello", "Sum"};
  EXPECT_EQ(hp::EncodeFunctionList(names), "Fa2{s5\"hello\"s3\"Sum\"}z");
}

}  // namespace
