// Tests of the error values: identity of plain errors, codes of coded ones, their text form
// and the registry of error bases.
#include "pub/err.h"

#include <gtest/gtest.h>

#include "pub/format.h"

namespace {

using namespace tavmira::pub;

// Checks that a coded error keeps its number through formatting, comparison and parsing back from
// text, and that a base code has one owner. Parsing keeps just the first word of a message, so
// comparisons go by code.
TEST(Err, TextAndFormat) {
  EXPECT_EQ(Err{}.Error(), "0:");
  EXPECT_EQ(ErrPermissionDenied->Error(), "1101:Permission denied");
  EXPECT_EQ(ErrArgsCount->Format(2)->Error(), "3:error args count:2");
  auto f = ErrBadUrl->Format("x");
  EXPECT_EQ(f->Error(), "8:url[x] error!");
  EXPECT_EQ(ErrBadUrl->Error(), "8:url[%s] error!");
  // the message of Error() is inserted, not used as a format
  EXPECT_EQ(NewErr(4, "100%d")->Error(), "4:100%d");
}

TEST(Err, IsComparesCodesOfErrRecordsOnly) {
  // Equal text is not enough: a plain error has no Err record to take a code from.
  EXPECT_FALSE(ErrToBeContinued->Is(Error::New("5:To be continued")));
  EXPECT_TRUE(ErrToBeContinued->Is(Error(NewErr(5, "anything"))));
  EXPECT_TRUE(Error(ErrBadUrl->Format("y")).Is(Error(ErrBadUrl)));
  EXPECT_FALSE(ErrTimeout->Is(Error()));
}

TEST(Err, ReadErrorFromStringScansLikeSscanf) {
  struct {
    const char* in;
    uint64_t code;
    const char* msg;
  } cases[] = {
      {"1101:Permission denied", 1101, "Permission"},
      {"30001:MiMei mid[x] Exsit", 30001, "MiMei"},
      {"Permission denied", 0, ""},
      {"", 0, ""},
      {"  7:Timeout", 7, "Timeout"},
      {"8", 8, ""},
      {"8 :x", 8, ""},
      {"9:  spaced out", 9, "spaced"},
      {"99999999999999999999:x", 0, ""},
      {"-5:x", 0, ""},
  };
  // The 20-digit code exceeds the 64-bit maximum of 18446744073709551615, so the scan yields code
  // 0 and no message.
  for (const auto& c : cases) {
    ErrPtr e = ReadErrorFromString(c.in);
    EXPECT_EQ(e->Code, c.code) << c.in;
    EXPECT_EQ(e->Msg, c.msg) << c.in;
  }
  EXPECT_TRUE(ErrPermissionDenied->IsErrString("1101:anything at all"));
  EXPECT_FALSE(ErrPermissionDenied->IsErrString("Permission denied"));
}

TEST(ErrDeathTest, DuplicateBaseIsFatal) {
  RegisterBaseErrorID("user", 1000);
  // EXPECT_DEATH runs the call in a child process, so the abort spares the test program; base 1000
  // stays registered in this one.
  EXPECT_DEATH(RegisterBaseErrorID("again", 1000),
               "RegisterBaseErrorID pkgName\\[again\\] code\\[1000\\], has pkg \\[user\\]");
  EXPECT_DEATH(RegisterBaseErrorID("pub", 0),
               "RegisterBaseErrorID pkgName\\[pub\\] code\\[0\\], has pkg \\[pub\\]");
}

}  // namespace
