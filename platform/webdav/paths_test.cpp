// Tests of request paths: percent coding, cleaning, names under a prefix, and If headers.
#include "platform/webdav/paths.h"

#include <gtest/gtest.h>

namespace tavmira::platform::webdav {
namespace {

TEST(Paths, CleanKeepsNamesUnderTheTop) {
  // Pairs of input and cleaned path. The last one shows that dots inside a longer part, as in
  // "..a", do not climb.
  std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},
      {"a", "/a"},         {"/a/", "/a"},
      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},   {"/../../etc", "/etc"},
      {"/a/b/../..", "/"}, {"/..a/b..", "/..a/b.."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(ParentPath("/a/b"), "/a");
  EXPECT_EQ(ParentPath("/a"), "/");
  EXPECT_EQ(BasePath("/a/b"), "b");
  EXPECT_TRUE(IsBelow("/a/b", "/a"));
  EXPECT_FALSE(IsBelow("/ab", "/a"));
  EXPECT_FALSE(IsBelow("/a", "/a"));
  EXPECT_TRUE(IsBelow("/a", "/"));
}

TEST(Paths, PercentCoding) {
  EXPECT_EQ(*PercentDecode("/a%20b/%E2%82%AC"), "/a b/\xE2\x82\xAC");
  // In order: no digits, one digit, two characters that are not hex, and an escape that decodes to
  // NUL.
  for (const char* bad : {"%", "%2", "%zz", "a%00b"}) EXPECT_FALSE(PercentDecode(bad)) << bad;
  EXPECT_EQ(PercentEncodePath("/a b/\xE2\x82\xAC&<x>%"), "/a%20b/%E2%82%AC%26%3Cx%3E%25");
}

TEST(Paths, NameOfURL) {
  struct Case {
    const char* url;
    const char* host;
    std::optional<std::string> want;
  } cases[] = {
      {"/r/a/b", "", "/a/b"},
      {"/r/", "", "/"},
      {"/r", "", "/"},
      {"/rx/a", "", std::nullopt},
      {"/other", "", std::nullopt},
      {"/r/../etc/passwd", "", std::nullopt},  // leaves the prefix
      {"/r/a/../../r/b", "", "/b"},
      {"/r/a%2Fb", "", "/a/b"},  // an encoded slash is a slash
      {"/r/%2e%2e/%2e%2e/x", "", std::nullopt},
      {"/r/a?x=1#f", "", "/a"},
      {"http://h:80/r/c%20d", "h:80", "/c d"},
      {"http://user@h:80/r/c", "H:80", "/c"},
      {"http://evil/r/c", "h:80", std::nullopt},
      {"relative/r/c", "", std::nullopt},
      {"/r/bad%zz", "", std::nullopt},
  };
  // The prefix is passed with a trailing slash, which NameOfURL cleans to "/r"; that is why "/r"
  // itself maps to "/". "/r/a/../../r/b" cleans to "/r/b" before the comparison, so a detour out
  // of the prefix and back is accepted.
  for (const auto& c : cases) EXPECT_EQ(NameOfURL(c.url, "/r/", c.host), c.want) << c.url;
  // An empty prefix cleans to "/", so the whole path is the name; the empty host turns the host
  // check off.
  EXPECT_EQ(NameOfURL("/x/y", "", ""), "/x/y");
}

TEST(Paths, IfHeader) {
  auto l = ParseIf("(<opaquelocktoken:a> [\"e1\"]) (Not <DAV:no-lock>)");
  // The assertions stop the test here, since the lines below index into the lists.
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].Conditions[0].Token, "opaquelocktoken:a");
  EXPECT_EQ((*l)[0].Conditions[1].ETag, "\"e1\"");
  EXPECT_TRUE((*l)[1].Conditions[0].Not);
  EXPECT_EQ((*l)[1].Resource, "");

  auto t = ParseIf("<http://h/r/a> (<tok1>) (<tok2>) <http://h/r/b> ([W/\"x\"])");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  // The second list has no tag of its own and takes the one before the first list.
  EXPECT_EQ((*t)[1].Resource, "http://h/r/a");
  EXPECT_EQ((*t)[2].Resource, "http://h/r/b");
  EXPECT_EQ((*t)[2].Conditions[0].ETag, "W/\"x\"");

  for (const char* bad : {"", "(", "()", "(<a>", "<http://h/a>", "(<a>) <http://h/b> (<c>)",
                          "(Not)", "([])", "x (<a>)", "(<a> junk)"}) {
    EXPECT_FALSE(ParseIf(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavmira::platform::webdav
