// Tests of the Go-style formatter's verbs and flags (Go itself checks it in tests/jsonfmt).
#include "pub/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace tavmira;

TEST(Format, TakesTextErrorsAndTypedValues) {
  std::string s = "str";
  std::string_view sv = "view";
  pub::Error plain = pub::NewPlain("plain failure");
  pub::ErrPtr coded = pub::NewErr(8, "url[%s] error!");
  // The coded error holds a literal %s in its own text. As an argument it is printed unchanged and
  // not scanned for verbs again.
  EXPECT_EQ(pub::Sprintf("%s %s %s %v %v %v", "lit", s, sv, plain, coded, pub::Error()),
            "lit str view plain failure 8:url[%s] error! <nil>");
  std::vector<std::string> list{"a", "b"};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(pub::Sprintf("%v %v %q", list, m, list), "[a b] map[a:1 b:2] [\"a\" \"b\"]");
  EXPECT_EQ(pub::Sprintf("no verbs"), "no verbs");
  int x = 0;
  EXPECT_EQ(pub::Sprintf("%p", &x), fmt::format("{}", static_cast<const void*>(&x)));
  // A typed null pointer travels as address 0, so it prints digits and not the text of a null
  // value.
  EXPECT_EQ(pub::Sprintf("%p", static_cast<int*>(nullptr)), "0x0");
  EXPECT_EQ(pub::Sprintf("%c%c", 'o', char32_t(0x4e16)), "o\xe4\xb8\x96");
}

TEST(Format, ErrFormatMakesANewRecord) {
  pub::ErrPtr declared = pub::NewErr(3, "error args count:%d");
  pub::ErrPtr f = declared->Format(2);
  EXPECT_EQ(f->Error(), "3:error args count:2");
  // Format builds a new error from the declared code and pattern, so one declaration can be
  // formatted many times and still match its results.
  EXPECT_EQ(declared->Error(), "3:error args count:%d");
  EXPECT_TRUE(declared->Is(pub::Error(f)));
  EXPECT_EQ(pub::Errorf("x=%d", 5).String(), "x=5");
}

}  // namespace
