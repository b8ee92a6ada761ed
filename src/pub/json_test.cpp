// Tests of the JSON layer: reading with each number mode, typed reading and its errors, and
// the writer's byte forms.
#include "pub/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "pub/format.h"

namespace {

using namespace tavmira;
using platform::value::Bytes;
using platform::value::Kind;
using platform::value::Time;
using platform::value::Value;

// Checks the JSON reader and writer from three sides: text parsed into untyped values, text
// decoded into a described struct, and values written back as text. The two structs below carry no
// JSON knowledge themselves; their Describe specialisations supply the type names, field names and
// JSON keys that the typed tests rely on. Error texts are compared word for word, so a change in
// wording or in a described name breaks tests here. The tests share no mutable state and can run
// in any order.
struct Tagged {
  std::string Tag;
  int8_t N = 0;
};
// Holds one field for each shape the typed reader must handle: text, signed and unsigned integers,
// bytes, a time, a nested struct, an untyped value, a list, a map, an optional, and a field kept
// out of JSON.
struct Doc {
  std::string Name;
  int64_t Count = 0;
  uint64_t Big = 0;
  Bytes Raw;
  Time When;
  Tagged In;
  Value Any;
  std::vector<int32_t> List;
  std::map<std::string, double> Scores;
  std::optional<std::string> Maybe;
  std::string Secret;
};

}  // namespace

// The specialisation has to live outside the unnamed namespace, so that namespace is closed above
// and opened again after both descriptions.
template <>
struct tavmira::platform::value::Describe<Tagged> {
  // Differs from the C++ name on purpose of the error tests: they expect "Inner", which shows that
  // messages take the described name.
  static constexpr const char* name = "Inner";
  // N has no Json() name, so its key is the field name itself, as the "in.N" path in the mismatch
  // test shows.
  static constexpr auto fields =
      std::make_tuple(Field("Tag", &Tagged::Tag).Json("tag"), Field("N", &Tagged::N));
};
template <>
struct tavmira::platform::value::Describe<Doc> {
  static constexpr const char* name = "Doc";
  // A key of "-" hides Secret from JSON; the typed decode test sends a "Secret" member and expects
  // the field to stay as it was.
  static constexpr auto fields = std::make_tuple(
      Field("Name", &Doc::Name).Json("name"), Field("Count", &Doc::Count), Field("Big", &Doc::Big),
      Field("Raw", &Doc::Raw).Json("raw"), Field("When", &Doc::When),
      Field("In", &Doc::In).Json("in"), Field("Any", &Doc::Any), Field("List", &Doc::List),
      Field("Scores", &Doc::Scores), Field("Maybe", &Doc::Maybe),
      Field("Secret", &Doc::Secret).Json("-"));
};

namespace {

TEST(JsonRead, UntypedNumbersAreDoubles) {
  auto v = pub::ParseJson(R"({"a":12,"b":[1.5,-3,18446744073709551615],"c":null,"d":"x"})");
  ASSERT_TRUE(v) << v.error().String();
  EXPECT_EQ(v->Get("a").kind(), Kind::Float);
  EXPECT_EQ(v->Get("a").AsFloat(), 12.0);
  const auto& b = v->Get("b").AsList();
  EXPECT_EQ(b[1].AsFloat(), -3.0);
  // 18446744073709551615 is 2^64-1, which a double cannot hold. The parsed number and the literal
  // both round to 2^64, so the comparison still holds.
  EXPECT_EQ(b[2].AsFloat(), 18446744073709551615.0);
  EXPECT_TRUE(v->Get("c").IsNull());
  EXPECT_EQ(v->Get("d").AsText(), "x");
}

TEST(JsonRead, BigIntegersKeepTheirText) {
  // 9007199254740993 is 2^53+1, the first whole number a double cannot hold; a detour through
  // double would turn it into ...992. The trailing zero of 1.50 shows that the text is not
  // reformatted either.
  auto t = pub::ParseJson(R"([123456789012345678901234567890, 9007199254740993, 1.50])",
                          {pub::NumberMode::Text});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AsList()[0].AsText(), "123456789012345678901234567890");
  EXPECT_EQ(t->AsList()[1].AsText(), "9007199254740993");
  EXPECT_EQ(t->AsList()[2].AsText(), "1.50");
  auto e =
      pub::ParseJson("[9007199254740993, -5, 18446744073709551615, 2.5]", {pub::NumberMode::Exact});
  ASSERT_TRUE(e);
  // Exact mode picks a representation by value: integers within int64 are read as signed, the one
  // above that range as unsigned, and the fraction as a double.
  EXPECT_EQ(e->AsList()[0].AsInt(), 9007199254740993);
  EXPECT_EQ(e->AsList()[1].AsInt(), -5);
  EXPECT_EQ(e->AsList()[2].AsUint(), 18446744073709551615ull);
  EXPECT_EQ(e->AsList()[3].AsFloat(), 2.5);
}

TEST(JsonRead, RepeatedKeyKeepsLastValue) {
  auto v = pub::ParseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // Three members but two keys: the later "a" replaces the value of the first and adds no entry.
  ASSERT_EQ(v->AsMap().size(), 2u);
  EXPECT_EQ(v->Get("a").AsFloat(), 3.0);
}

TEST(JsonRead, InvalidUtf8ReadsAsReplacement) {
  // The byte 0xFF cannot occur in valid UTF-8. It is replaced by U+FFFD, whose UTF-8 form is EF BF
  // BD, and the parse still succeeds.
  auto v = pub::ParseJson("\"a\xff\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsText(), "a\xEF\xBF\xBD");
}

// Plain strings are read without the parser: each text reads as it does behind a leading
// space, which sends it through the parser, error texts included.
TEST(JsonRead, PlainStringsReadAsTheParserReadsThem) {
  // The cases cover strings without escapes as well as those a shortcut must not accept blindly:
  // escapes, non-ASCII and invalid bytes, a raw tab, and a quote that closes the string early with
  // more text behind it.
  const char* cases[] = {"\"\"",      "\"value\"",   "\"a b~\x7f\"", "\"a\\\"b\"",
                         "\"a\\nb\"", "\"\\u00e9\"", "\"\xc3\xa9\"", "\"a\xff\"",
                         "\"a\"b\"",  "\"a\tb\"",    "\"\"\"",       "\"12\""};
  for (const char* c : cases) {
    auto fast = pub::ParseJson(c);
    auto full = pub::ParseJson(std::string(" ") + c);
    // Must stop the test on a difference, because the branch below reads either both values or
    // both errors.
    ASSERT_EQ(bool(fast), bool(full)) << c;
    if (fast) {
      EXPECT_EQ(fast->kind(), full->kind()) << c;
      EXPECT_EQ(fast->AsText(), full->AsText()) << c;
    } else {
      EXPECT_EQ(fast.error().Error_(), full.error().Error_()) << c;
    }
  }
}

TEST(JsonRead, SyntaxErrorsUseGoTexts) {
  // Input that ends too soon gives one text wherever it stops: before a value, inside a list or
  // inside a string.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
  };
  for (const auto& c : cases) {
    auto v = pub::ParseJson(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().String(), c.want) << c.in;
  }
  // With the second option set to true, text after the first value is no error, unlike "1 2"
  // above.
  auto first = pub::ParseJson("{\"a\":1} trailing", {pub::NumberMode::Float, true});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Get("a").AsFloat(), 1.0);
}

TEST(JsonRead, DeepNestingIsRefused) {
  // The lists are never closed, so a reader without a depth limit would report an unexpected end
  // instead.
  std::string deep(5000, '[');
  auto v = pub::ParseJson(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().String(), "exceeded max depth");
  // 999 levels must pass, and not only in the parser: the writer and the formatter also have to
  // walk the same depth.
  std::string ok = std::string(999, '[') + std::string(999, ']');
  auto v2 = pub::ParseJson(ok);
  ASSERT_TRUE(v2);
  EXPECT_TRUE(pub::MarshalJson(*v2));
  EXPECT_FALSE(pub::Sprintf("%v", *v2).empty());
}

TEST(JsonRead, TypedDecodeMatchesMembersAndKeepsIntegersExact) {
  Doc d;
  // Values set beforehand tell the two cases apart: Count must be overwritten, Secret must
  // survive.
  d.Secret = "kept";
  d.Count = 99;
  // Keys match regardless of case, as "NAME" for "name" shows, and unknown keys are skipped. The
  // count is odd and above 2^53, so it would change if it passed through a double.
  auto s = pub::FromJson(
      R"({"NAME":"x","count":12345678901234567,"big":18446744073709551615,"raw":"aGk=",
          "when":"2020-01-02T03:04:05.5+01:00","In":{"TAG":"t","n":-7},"any":12,
          "list":[1,null,3],"scores":{"a":0.5},"maybe":"m","Secret":"no","unknown":[1]})",
      d);
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(d.Name, "x");
  EXPECT_EQ(d.Count, 12345678901234567);
  EXPECT_EQ(d.Big, 18446744073709551615ull);
  EXPECT_EQ(d.Raw, (Bytes{'h', 'i'}));
  // 03:04:05 at +01:00 is 02:04:05 UTC, which gives this Unix second; the offset is kept apart as
  // 3600 seconds.
  EXPECT_EQ(d.When.Unix, 1577930645);
  EXPECT_EQ(d.When.Nsec, 500000000);
  EXPECT_EQ(d.When.Offset, 3600);
  EXPECT_EQ(d.In.Tag, "t");
  EXPECT_EQ(d.In.N, -7);
  EXPECT_EQ(d.Any.kind(), Kind::Float);  // untyped numbers stay doubles
  // A null element still takes its place in the list, as zero.
  EXPECT_EQ(d.List, (std::vector<int32_t>{1, 0, 3}));
  EXPECT_EQ(d.Scores.at("a"), 0.5);
  EXPECT_EQ(d.Maybe, "m");
  EXPECT_EQ(d.Secret, "kept");  // "-" is never read
}

TEST(JsonRead, NullLeavesPlainFieldsAlone) {
  Doc d;
  d.Name = "keep";
  d.Count = 5;
  // The optional and the list start filled, so that null can be seen to clear them while it leaves
  // the text and the integer alone.
  d.Maybe = "x";
  d.List = {1};
  ASSERT_TRUE(pub::FromJson(R"({"name":null,"Count":null,"Maybe":null,"List":null})", d));
  EXPECT_EQ(d.Name, "keep");
  EXPECT_EQ(d.Count, 5);
  EXPECT_FALSE(d.Maybe.has_value());
  EXPECT_TRUE(d.List.empty());
  int64_t n = 7;
  ASSERT_TRUE(pub::FromJson("null", n));
  EXPECT_EQ(n, 7);
}

TEST(JsonRead, KindMismatchesUseGoTexts) {
  // The message names the struct that directly holds the field, then the key path from the root,
  // hence "Inner.in.N". The digits appear when a number cannot fit a numeric field, such as 300 in
  // an int8, but not when the field is a text.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"name":5})",
       "json: cannot unmarshal number into Go struct field Doc.name of type string"},
      {R"({"in":{"N":300}})",
       "json: cannot unmarshal number 300 into Go struct field Inner.in.N of type int8"},
      {R"({"Count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Doc.Count of type int64"},
      {R"({"Count":"1"})",
       "json: cannot unmarshal string into Go struct field Doc.Count of type int64"},
      {R"({"Big":-1})",
       "json: cannot unmarshal number -1 into Go struct field Doc.Big of type uint64"},
      {R"({"raw":"!!"})", "illegal base64 data at input byte 0"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Doc"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto s = pub::FromJson(c.in, d);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().String(), c.want) << c.in;
  }
}

TEST(JsonRead, RoundTripsWhatTheWriterWrites) {
  Doc d;
  d.Name = "a<b>&\u2028";
  d.Count = -42;
  // 2^63 is one above the largest int64, so it survives only if it is written and read as
  // unsigned.
  d.Big = 1ull << 63;
  d.Raw = {0, 255, 10};
  d.When = Time{1600000000, 123456789, -3600, ""};
  d.In = {"in", 3};
  d.List = {4, 5};
  d.Scores = {{"z", 1e21}, {"a", 1e-7}};
  auto j = pub::ToJson(d);
  ASSERT_TRUE(j) << j.error().String();
  Doc back;
  ASSERT_TRUE(pub::FromJson(*j, back));
  EXPECT_EQ(back.Name, d.Name);
  EXPECT_EQ(back.Count, d.Count);
  EXPECT_EQ(back.Big, d.Big);
  EXPECT_EQ(back.Raw, d.Raw);
  EXPECT_EQ(back.When, d.When);
  // Checked separately, so that a lost offset is caught even if time equality looks at the instant
  // alone.
  EXPECT_EQ(back.When.Offset, -3600);
  EXPECT_EQ(back.In.Tag, "in");
  EXPECT_EQ(back.List, d.List);
  EXPECT_EQ(back.Scores, d.Scores);
}

TEST(JsonBase64, DecodesStrictly) {
  EXPECT_EQ(*pub::Base64StdDecode("aGk="), (Bytes{'h', 'i'}));
  EXPECT_EQ(*pub::Base64StdDecode(""), Bytes{});
  EXPECT_EQ(*pub::Base64StdDecode("YQ=="), Bytes{'a'});
  // "YQ==" is one byte with full padding. One missing pad, a lone character with only six bits,
  // and data after the padding must each be refused.
  EXPECT_FALSE(pub::Base64StdDecode("YQ="));
  EXPECT_FALSE(pub::Base64StdDecode("Y"));
  EXPECT_FALSE(pub::Base64StdDecode("YQ==YQ=="));
  EXPECT_EQ(pub::Base64Std("hi"), "aGk=");
}

TEST(JsonWrite, RefusesWhatGoRefuses) {
  auto nan = pub::MarshalJson(Value(std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().String(), "json: unsupported value: NaN");
  // 70000000000 seconds are about 2218 years, so this time lies before year 0.
  auto year = pub::MarshalJson(Value(Time{-70000000000, 0, 0, ""}));
  ASSERT_FALSE(year);
  EXPECT_EQ(year.error().String(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
  // a list that holds itself is refused, not followed for ever
  auto l = std::make_shared<platform::value::List>();
  l->push_back(Value(l));
  auto cyc = pub::MarshalJson(Value(l));
  EXPECT_FALSE(cyc);
  // Breaks the cycle of shared pointers, which would otherwise keep the list alive after the test.
  l->clear();
  EXPECT_EQ(pub::JsonQuote("<&>"), "\"\\u003c\\u0026\\u003e\"");
}

}  // namespace

TEST(JsonRead, IntegersBeyondADoubleKeepTheirTextInTextMode) {
  // 400 digits exceed the largest double, about 1.8e308, so any conversion on the way would
  // overflow. The text inside "s" only looks like such a number and must come through untouched.
  std::string big(400, '7');
  pub::ParseOptions opt;
  opt.numbers = pub::NumberMode::Text;
  auto v =
      pub::ParseJson("{\"n\":" + big + ",\"s\":\"1e999 in a string\",\"m\":-" + big + "}", opt);
  ASSERT_TRUE(v) << v.error().String();
  EXPECT_EQ(v->Get("n"), platform::value::Value(big));
  EXPECT_EQ(v->Get("m"), platform::value::Value("-" + big));
  EXPECT_EQ(v->Get("s"), platform::value::Value("1e999 in a string"));
}
