// Tests of the dynamic value and of record descriptions: kinds, comparison, and the names
// fields go by.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "platform/value/record.h"

namespace tv = tavmira::platform::value;

// Round-trips plain C++ structs through the dynamic value and checks the rules on the way: field
// names matched without case, arguments converted to a callable's parameter types, numbers
// compared by value, floats refused where an integer cannot hold them. The structs become
// convertible through their Describe specializations, whose field tuples ToValue and FromValue
// rely on. Each test builds its own inputs and checks the converted results, so a change to field
// order or key names here shows up in the expectations below.
struct Inner {
  int64_t N = 0;
  std::vector<std::string> Tags;
};
struct Outer {
  std::string Name;
  tv::Bytes Data;
  Inner In;
  std::map<std::string, int32_t> Counts;
  std::optional<Inner> Opt;
};
template <>
struct tv::Describe<Inner> {
  static constexpr const char* name = "Inner";
  static constexpr auto fields =
      std::make_tuple(tv::Field("N", &Inner::N).Json("n"), tv::Field("Tags", &Inner::Tags));
};
// The tuple's order becomes the order of the record's fields: Opt stands fifth, and
// RecordRoundTrip reads it as fields[4]. Add new fields at the end or adjust that index.
template <>
struct tv::Describe<Outer> {
  static constexpr const char* name = "Outer";
  static constexpr auto fields = std::make_tuple(
      tv::Field("Name", &Outer::Name), tv::Field("Data", &Outer::Data), tv::Field("In", &Outer::In),
      tv::Field("Counts", &Outer::Counts), tv::Field("Opt", &Outer::Opt).Json("opt", true));
};

TEST(Value, RecordRoundTrip) {
  Outer o{"x", {1, 2}, {7, {"a", "b"}}, {{"k", 3}}, Inner{9, {}}};
  tv::Value v = tv::ToValue(o);
  ASSERT_EQ(v.kind(), tv::Kind::Record);
  EXPECT_EQ(v.AsRecord().desc->name, "Outer");
  // An optional member is described as Pointer, that is, null or one element.
  EXPECT_EQ(v.AsRecord().desc->fields[4].type->kind, tv::TypeKind::Pointer);
  Outer back;
  ASSERT_TRUE(tv::FromValue(v, back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.Data, (tv::Bytes{1, 2}));
  EXPECT_EQ(back.In.Tags.size(), 2u);
  EXPECT_EQ(back.Counts["k"], 3);
  ASSERT_TRUE(back.Opt.has_value());
  EXPECT_EQ(back.Opt->N, 9);
  // Compares addresses, not contents: looking the name up must give the very description that the
  // static type uses.
  EXPECT_EQ(tv::FindRecord("Inner"), tv::RecordOf<Inner>());
}

TEST(Value, RecordFromMapMatchesKeysWithoutCase) {
  // "n" is the JSON key of N, while "TAGS" meets Tags only by ignoring case. The 5.0 also shows
  // that a whole float may fill an integer field.
  tv::Map in{{tv::Value("n"), tv::Value(5.0)}, {tv::Value("TAGS"), tv::Value(tv::List{"q"})}};
  Inner i;
  ASSERT_TRUE(tv::FromValue(tv::Value(in), i));
  EXPECT_EQ(i.N, 5);
  ASSERT_EQ(i.Tags.size(), 1u);
  EXPECT_EQ(i.Tags[0], "q");
  // "N" does find its field, but the text "x" is no number, so one bad field fails the whole
  // conversion.
  Inner bad;
  EXPECT_FALSE(tv::FromValue(tv::Value(tv::Map{{tv::Value("N"), tv::Value("x")}}), bad));
}

TEST(Value, CallableConvertsArguments) {
  auto c = tv::MakeCallable(
      "Add", std::function<tavmira::pub::Result<int64_t>(int64_t, int64_t)>(
                 [](int64_t a, int64_t b) -> tavmira::pub::Result<int64_t> { return a + b; }));
  // 3.0 is of kind Float and must become the integer 3 before the function runs, giving 2 + 3 = 5.
  std::vector<tv::Value> args{tv::Value(2), tv::Value(3.0)};
  auto r = c->Call(args);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], tv::Value(5));
  // Three arguments for two parameters are an error; the extra one is not dropped.
  std::vector<tv::Value> three{tv::Value(1), tv::Value(1), tv::Value(1)};
  EXPECT_FALSE(c->Call(three));
  EXPECT_EQ(c->params.size(), 2u);
}

TEST(Value, EqualityAcrossNumberKinds) {
  EXPECT_EQ(tv::Value(3), tv::Value(3u));
  EXPECT_EQ(tv::Value(3), tv::Value(3.0));
  // Both sides have the same 64 bits, but one is -1 and the other 18446744073709551615, so
  // comparing by a plain cast would wrongly call them equal.
  EXPECT_NE(tv::Value(-1), tv::Value(uint64_t(-1)));
  EXPECT_TRUE(tv::EqualFold("UserId", "userid"));
  EXPECT_FALSE(tv::EqualFold("UserId", "userid2"));
}

struct Holder {
  std::shared_ptr<Inner> Ref;
};
template <>
struct tv::Describe<Holder> {
  static constexpr const char* name = "Holder";
  static constexpr auto fields = std::make_tuple(tv::Field("Ref", &Holder::Ref));
};

TEST(Value, SharedReferenceFieldsRoundTrip) {
  EXPECT_EQ(tv::TypeOf<Holder>()->record->fields[0].type->kind, tv::TypeKind::Pointer);
  Holder h{std::make_shared<Inner>(Inner{4, {}})};
  Holder back;
  ASSERT_TRUE(tv::FromValue(tv::ToValue(h), back));
  ASSERT_TRUE(back.Ref);
  EXPECT_EQ(back.Ref->N, 4);
  // back still holds the Inner from the conversion above, so this shows that a null clears an
  // existing reference and does not leave it in place.
  ASSERT_TRUE(tv::FromValue(tv::ToValue(Holder{}), back));
  EXPECT_FALSE(back.Ref);
}

// A float converts to an integer only when the integer can hold it: past the bounds the
// conversion itself is undefined, and on x86 a large positive float became INT64_MIN.
TEST(Value, FloatToIntegerStaysWithinBounds) {
  // Both are exact as doubles, and each is the first value too large for its type: INT64_MAX is
  // two63 - 1 and UINT64_MAX is two64 - 1.
  const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
  // An empty optional means that the conversion must fail. Negative floats reach uint64_t by way
  // of the signed value, so -5.9 is cut to -5 and wraps to 2^64 - 5, while -9.25e18 lies below
  // INT64_MIN and fails both ways.
  struct Case {
    double in;
    std::optional<int64_t> asInt;
    std::optional<uint64_t> asUint;
  } cases[] = {
      {5.9, 5, 5u},
      {-5.9, -5, uint64_t(-5)},
      {9.2e18, int64_t(9200000000000000000), uint64_t(9200000000000000000u)},
      {-two63, INT64_MIN, uint64_t(INT64_MIN)},
      {two63, std::nullopt, uint64_t(1) << 63},
      {9.25e18, std::nullopt, uint64_t(9250000000000000000u)},
      {-9.25e18, std::nullopt, std::nullopt},
      {1.8e19, std::nullopt, uint64_t(18000000000000000000u)},
      {two64, std::nullopt, std::nullopt},
      {1.846e19, std::nullopt, std::nullopt},
      {std::nan(""), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto i = tv::Value(c.in).ToInt();
    EXPECT_EQ(i.has_value(), c.asInt.has_value()) << c.in;
    // Guards the dereferences: a mismatch in presence has already been reported by the line above.
    if (i && c.asInt) {
      EXPECT_EQ(*i, *c.asInt) << c.in;
    }
    auto u = tv::Value(c.in).ToUint();
    EXPECT_EQ(u.has_value(), c.asUint.has_value()) << c.in;
    if (u && c.asUint) {
      EXPECT_EQ(*u, *c.asUint) << c.in;
    }
  }
  // What a bridge hands to an integer parameter takes the same road.
  int64_t out = 0;
  EXPECT_FALSE(tv::FromValue(tv::Value(9.25e18), out));
}
