// Tests of identifiers: their form, versions, prefixes, and misuse that stops the program.
#include "pub/id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

using namespace tavmira::pub;

// Checks identifiers against fixed strings, then checks that the routes agree: bytes, a stream cut
// into various pieces and a file must give what CreateID gives for the same content. Two small
// readers act as sources, one delivering pieces and one failing at once. A version out of range
// and a clashing prefix are run as death tests, because they end the process.
TEST(ID, KnownVectors) {
  // Only the first character moves with the version: M to P are indexes 12 to 15, whose low two
  // bits run from 0 to 3.
  const char* abc[] = {"MngWv48Bz-pBQUDeXa4iI7ADYau", "NngWv48Bz-pBQUDeXa4iI7ADYau",
                       "OngWv48Bz-pBQUDeXa4iI7ADYau", "PngWv48Bz-pBQUDeXa4iI7ADYau"};
  for (uint8_t v = 0; v < 4; v++) {
    EXPECT_EQ(CreateID("abc", v), abc[v]);
    EXPECT_EQ(GetVerByID(abc[v]), v);
  }
  EXPECT_EQ(CreateID("", 0), "Q7DEQpj8HBSa-_TImW-5JCeuQe4");
  EXPECT_EQ(GetVerByID(std::string(26, 'A')), 255);
  EXPECT_EQ(GetVerByID(std::string(28, 'A')), 255);
  EXPECT_EQ(GetVerByID("." + std::string(26, 'A')), 255);
}

TEST(IDDeathTest, VersionAboveThreeIsFatal) { EXPECT_DEATH(CreateID("abc", 4), "invalid btVer"); }

// Delivers its content in pieces of a fixed size, the last one together with EOF.
class Pieces : public Reader {
 public:
  Pieces(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  IoResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min({step_, buf.size(), s_.size() - at_});
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    // EOF comes in the same result as the final bytes, so a caller that drops bytes when it sees
    // an error gets a wrong identifier.
    return {n, at_ == s_.size() ? ErrEOF : Error()};
  }

 private:
  std::string s_;
  size_t step_, at_ = 0;
};

class Broken : public Reader {
 public:
  IoResult Read(std::span<uint8_t>) override { return {0, Error::New("disk on fire")}; }
};

TEST(ID, ContentIdentifiersAgree) {
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
  std::string want = CreateID(data, 0);
  EXPECT_EQ(BtArray2MacID(data), want);
  // 1024 fills the caller's buffer exactly and 4096 is cut to it by Read, so both deliver the 5000
  // bytes as four full pieces and one of 904.
  for (size_t step : {1, 3, 1024, 4096}) {
    Pieces p(data, step);
    auto got = GetStreamMacID(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << step;
  }
  auto path = std::filesystem::temp_directory_path() / ("macid" + std::to_string(getpid()));
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // it is read back.
  std::ofstream(path, std::ios::binary) << data;
  auto f = GetFileMacID(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, want);
  std::filesystem::remove(path);
  Broken b;
  auto bad = GetStreamMacID(b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "disk on fire");
  auto missing = GetFileMacID("/nonexistent/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(), "open /nonexistent/x: no such file or directory");
}

TEST(ID, ObjectKeysAndRandomIDs) {
  auto k = Obj2Key(std::string("ab"));
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, CreateID("\"ab\"", 0));
  auto raw = Obj2Key(Bytes{'a', 'b'});
  // Raw bytes are encoded as an opening parenthesis and the bytes themselves, so their key differs
  // from that of the string with the same letters.
  EXPECT_EQ(*raw, CreateID("(ab", 0));
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = CreateRandomID("t");
    EXPECT_EQ(id.size(), 27u);
    EXPECT_EQ(GetVerByID(id), 0);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_GE(SecureRandom63(), 0);
}

TEST(ID, SplitResID) {
  using P = std::tuple<std::string, std::string>;
  EXPECT_EQ(*SplitResID("qdb:abc"), P("qdb:", "abc"));
  EXPECT_EQ(*SplitResID("file:C:/a:b"), P("file:", "C:/a:b"));
  EXPECT_EQ(*SplitResID("x:abc"), P("", "x:abc"));
  EXPECT_EQ(*SplitResID("abc"), P("", "abc"));
  EXPECT_EQ(*SplitResID("qdb:"), P("qdb:", ""));
  RegisterIDPrefix("qdb:", "qdb");  // the same name again changes nothing
  RegisterIDPrefix("zz:", "zz");
  EXPECT_EQ(*SplitResID("zz:1"), P("zz:", "1"));
}

TEST(IDDeathTest, PrefixUnderAnotherNameIsFatal) {
  EXPECT_DEATH(RegisterIDPrefix("qdb:", "other"),
               "RegisterIDPrefix:Id prefix\\[qdb:\\] name\\[qdb\\] already exists");
}

}  // namespace
