// Tests of the stored-value encoding, of JSON files and their atomic writes, and of list
// conversions.
#include "pub/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "pub/bytes_test_helper.h"
#include "tests/common/expect.h"

namespace {

using namespace tavmira::pub;
using tavmira::platform::value::Kind;
using tavmira::platform::value::Value;

using pubtest::B;
using pubtest::S;
using pubtest::TempDir;

// The same two characters give (ab as bytes and "ab" as text, so the stored form keeps the type.
TEST(Stored, Obj2Json) {
  EXPECT_EQ(S(*Obj2Json(Bytes{'a', 'b'})), "(ab");
  EXPECT_EQ(S(*Obj2Json(std::string("ab"))), "\"ab\"");
  EXPECT_EQ(S(*Obj2Json(Bytes{})), "(");
  EXPECT_EQ(S(*Obj2Json(Value())), "null");
  EXPECT_EQ(S(*Obj2Json(Value(Bytes{'x'}))), "(x");
  // A null pointer is stored as null, unlike the empty byte string above, which is a lone "(".
  EXPECT_EQ(S(*Obj2Json(std::shared_ptr<Bytes>())), "null");
  EXPECT_EQ(S(*Obj2Json(std::make_shared<Bytes>(Bytes{'y'}))), "(y");
  EXPECT_EQ(S(*Obj2Json(std::string("<&>"))), "\"\\u003c\\u0026\\u003e\"");
  EXPECT_FALSE(Obj2Json(Value(NAN)));
}

TEST(Stored, Json2JsObj2) {
  std::vector<std::string> lines;
  // The sink collects into the local lines by reference, so it has to be taken out before the test
  // ends.
  SetLogSink([&](int level, const std::string& text) {
    EXPECT_EQ(level, 4);
    lines.push_back(text);
  });
  Bytes raw{'z'};
  // A lone "(" is a stored empty byte string and clears the target, whereas empty input further
  // down leaves it as it was.
  ASSERT_TRUE(Json2JsObj2(B("("), raw));
  EXPECT_TRUE(raw.empty());
  std::string text = "keep";
  auto s = Json2JsObj2(B("(ab"), text);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTypeError));
  EXPECT_EQ(s.error().String(), "type error");
  EXPECT_EQ(text, "keep");
  ASSERT_TRUE(Json2JsObj2(B(""), text));
  EXPECT_EQ(text, "keep");
  ASSERT_TRUE(Json2JsObj2(B("\"new\""), text));
  EXPECT_EQ(text, "new");
  EXPECT_FALSE(Json2JsObj2(B("\"a\" x"), text));  // trailing text is an error
  // Just the two failures were logged; the successful reads and the empty input wrote nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[E] [pub]type error tp=string");
  EXPECT_EQ(lines[1], "[E] [pub]Json2JsObj2 t=\"a\" x");
  SetLogSink(nullptr);
}

TEST(Stored, Json2JsObj) {
  auto r = Json2JsObj(B("(ab"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AsBytes(), B("ab"));
  auto n = Json2JsObj(B("12"));
  ASSERT_TRUE(n);
  // Untyped reading gives a double even for a whole number.
  EXPECT_EQ(n->kind(), Kind::Float);
  EXPECT_EQ(n->AsFloat(), 12.0);
  EXPECT_TRUE(Json2JsObj(B(""))->IsNull());
}

TEST(Stored, StrLenInJsonByteCountsDecodedCharacters) {
  // é takes two bytes in UTF-8, so these are six bytes but five characters.
  EXPECT_EQ(*StrLenInJsonByte(*Obj2Json(std::string("héllo"))), 5);
  EXPECT_EQ(*StrLenInJsonByte(B("(abc")), 3);
  EXPECT_EQ(*StrLenInJsonByte(B("\"\"")), 0);
  // A single byte returns 0 before its content is looked at, so even this invalid text is no
  // error.
  EXPECT_EQ(*StrLenInJsonByte(B("x")), 0);
  // escapes count as the characters they stand for: "<" is written as six bytes
  EXPECT_EQ(*StrLenInJsonByte(*Obj2Json(std::string("a<b\n"))), 4);
  EXPECT_EQ(*StrLenInJsonByte(B(R"("\u00e9\"")")), 2);
  auto obj = StrLenInJsonByte(B("{}"));
  ASSERT_FALSE(obj);
  EXPECT_TRUE(obj.error().Is(Error(ErrValue)));
  // The error shows the refused bytes as numbers: 123 and 125 are the codes of { and }.
  EXPECT_EQ(obj.error().String(), "1:Value=[[123 125]]");
  // Output is captured because a number takes the branch that also prints; an object is refused
  // silently.
  testing::internal::CaptureStdout();
  auto num = StrLenInJsonByte(B("12"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "StrLenInJsonByte char[1]\r\n");
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().String(), "1:Value=[[49 50]]");
}

TEST(Stored, SerializeToArrayNeverFails) {
  EXPECT_EQ(S(SerializeToArray(Value(1.5))), "1.5");
  // Infinity has no JSON form, so the refusal's text comes back as the reply.
  EXPECT_EQ(S(SerializeToArray(Value(INFINITY))),
            R"({"code":-1,"msg":"json: unsupported value: +Inf"})");
}

// A small record for the file tests, with one field under its own name and one renamed to "port"
// in JSON.
struct Conf {
  std::string Name;
  int64_t Port = 0;
};

}  // namespace

// A specialisation cannot stand inside the unnamed namespace, so that is closed here and opened
// again below. It has to precede the first SaveObj or ReadObj of a Conf.
template <>
struct tavmira::platform::value::Describe<Conf> {
  static constexpr const char* name = "Conf";
  static constexpr auto fields =
      std::make_tuple(Field("Name", &Conf::Name), Field("Port", &Conf::Port).Json("port"));
};

namespace {

TEST(JsonFiles, SaveAndReadBack) {
  TempDir d;
  std::string p = d / "conf.json";
  Conf c{"n<", 9000};
  ASSERT_TRUE(SaveObj(p, c));
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Checks the exact bytes: fields in the order of Describe, no blanks, < escaped, and one line
  // feed at the end.
  EXPECT_EQ(text, "{\"Name\":\"n\\u003c\",\"port\":9000}\n");
  Conf back;
  ASSERT_TRUE(ReadObj(p, back));
  EXPECT_EQ(back.Name, "n<");
  EXPECT_EQ(back.Port, 9000);
  // no temporary file is left beside it
  size_t files = 0;
  // The bool adds 0 or 1, so this counts regular files; a leftover temporary file would make it 2.
  for (auto& e : std::filesystem::directory_iterator(d.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // replacing keeps the file whole
  ASSERT_TRUE(SaveObj(p, Conf{"second", 1}));
  ASSERT_TRUE(ReadObj(p, back));
  EXPECT_EQ(back.Name, "second");
}

TEST(JsonFiles, AtomicWritesTakeTheirModeAndPrivateModesExactly) {
  TempDir d;
  // The umask belongs to the whole process, so the old one is kept and put back before the checks.
  mode_t old = ::umask(0077);
  std::string shared = d / "shared", key = d / "key";
  EXPECT_OK(WriteFileAtomic(shared, "a"));
  ::umask(0);
  // With a umask of 0 nothing narrows the mode, so 0600 has to come from the call itself.
  EXPECT_OK(WriteFileAtomic(key, "secret", 0600));
  EXPECT_OK(WriteFileAtomic(key, "secret2", 0600));  // replaces, still private
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // 0666 without the bits of 0077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // 0666 less the umask
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(key);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "secret2");
}

TEST(JsonFiles, MissingAndEmptyFilesLeaveTheTarget) {
  TempDir d;
  Conf c{"keep", 1};
  ASSERT_TRUE(ReadObj(d / "missing.json", c));
  EXPECT_EQ(c.Name, "keep");
  std::ofstream(d / "empty.json").close();
  ASSERT_TRUE(ReadObj(d / "empty.json", c));
  EXPECT_EQ(c.Name, "keep");
  // ReadObj stops after the first value, whereas Json2JsObj2 treats trailing text as an error.
  std::ofstream(d / "trail.json") << R"({"Name":"first"} {"Name":"second"})";
  ASSERT_TRUE(ReadObj(d / "trail.json", c));
  EXPECT_EQ(c.Name, "first");
  std::ofstream(d / "bad.json") << R"({"Name":)";
  EXPECT_FALSE(ReadObj(d / "bad.json", c));
  EXPECT_FALSE(ReadObj(d.path.string(), c));  // a directory cannot be read
  ASSERT_TRUE(ReadObjFromByteArray(B(R"({"port":5} tail)"), c));
  EXPECT_EQ(c.Port, 5);
  // Empty bytes are ErrEOF here, although an empty file read by ReadObj is no error.
  EXPECT_TRUE(ReadObjFromByteArray(B(""), c).error().Is(ErrEOF));
}

TEST(JsonFiles, FailedSaveIsReportedAndLeavesTheOldFile) {
  TempDir d;
  std::string p = d / "conf.json";
  ASSERT_TRUE(SaveObj(p, Conf{"old", 1}));
  // The temporary file goes into the target's directory, so a missing directory already fails at
  // the open.
  EXPECT_FALSE(SaveObj(d / "no/such/dir.json", Conf{}));
  EXPECT_FALSE(SaveObj(p, Value(NAN)));  // refused before anything is written
  // Root is not held back by directory permissions, so the check would fail for it. Mode 0500
  // forbids creating the temporary file, and 0700 is needed again for the steps below.
  if (geteuid() != 0) {
    chmod(d.path.c_str(), 0500);
    EXPECT_FALSE(SaveObj(p, Conf{"new", 2}));
    chmod(d.path.c_str(), 0700);
  }
  // a directory in the way: the rename fails, the temporary file is removed
  std::filesystem::create_directories(d.path / "sub" / "inner");
  // The temporary file is written in full beside "sub"; a file cannot be renamed over a directory,
  // so the last step is what fails.
  EXPECT_FALSE(SaveObj(d / "sub", Conf{"x", 3}));
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path)) files += e.is_regular_file();
  // Only conf.json is left; the failed saves above left no temporary file.
  EXPECT_EQ(files, 1u);
  Conf back;
  ASSERT_TRUE(ReadObj(p, back));
  EXPECT_EQ(back.Name, "old");
}

TEST(Lists, Conversions) {
  std::vector<std::string> s{"a", "", "bc"};
  auto b = StringArray2ByteArray(s);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], B("bc"));
  EXPECT_EQ(ByteArray2StringArray(b), s);
  auto j = ObjectArray2ByteArray({Value(Bytes{1, 2}), Value("x"), Value()});
  ASSERT_TRUE(j);
  // Bytes 1 and 2 are AQI= in base64, so a list element has no "(" form.
  EXPECT_EQ(S((*j)[0]), "\"AQI=\"");
  EXPECT_EQ(S((*j)[1]), "\"x\"");
  EXPECT_EQ(S((*j)[2]), "null");
  // The first value converts, but the NaN after it makes the whole call fail.
  EXPECT_FALSE(ObjectArray2ByteArray({Value(1), Value(NAN)}));
  EXPECT_TRUE(FindStringInArray("bc", s));
  // Whole elements are compared, so "b" is not found inside "bc".
  EXPECT_FALSE(FindStringInArray("b", s));
  std::vector<std::string> r{"a", "b", "c", "b"};
  const std::string* storage = r.data();
  RemoveStringFromArray("b", r);
  EXPECT_EQ(r, (std::vector<std::string>{"a", "c", "b"}));
  // The same storage shows that the removal worked in place, without a new buffer.
  EXPECT_EQ(r.data(), storage);
  // A text that is not in the list changes nothing.
  RemoveStringFromArray("zz", r);
  EXPECT_EQ(r.size(), 3u);
}

}  // namespace
