// Tests of the shared helpers where the copies they replace differed: the one content-type
// table (each side knew types the other did not), the kept sets of percent-encoding, and the
// three forms of path cleaning, and the one text of a hardware address.
#include "pub/webtext.h"

#include <gtest/gtest.h>

#include <string>

#include "pub/ifaddrs.h"
#include "pub/slashpath.h"

namespace {

using namespace tavmira::pub;

TEST(WebText, TypeByExtensionKnowsEveryType) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      // known to the file server only
      {"song.mp3", "audio/mpeg"},
      {"clip.MP4", "video/mp4"},
      // known to the page server only
      {"favicon.ico", "image/x-icon"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"font.woff", "font/woff"},
      {"font.Woff2", "font/woff2"},
      // known to both
      {"index.html", "text/html; charset=utf-8"},
      {"a.b/page.HTM", "text/html; charset=utf-8"},
      {"x.json", "application/json"},
      {"pic.jpeg", "image/jpeg"},
      {"doc.pdf", "application/pdf"},
      {"m.wasm", "application/wasm"},
      // the last dot decides; no dot, an unknown or a partial extension: none
      {"archive.tar.zip", "application/zip"},
      {"zip.tar", ""},
      {"README", ""},
      {"a.woff3", ""},
      {"a.wof", ""},
      {"a.", ""},
      {".htmlx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

TEST(WebText, PercentEncodingKeepsEachSetsBytes) {
  // The bytes on which the two sets part, and some that both escape or keep.
  struct Case {
    const char* in;
    const char* path;     // kPathBytes
    const char* segment;  // kSegmentBytes
    const char* attr;     // kAttrCharBytes
  } cases[] = {
      {"/", "/", "%2F", "%2F"},
      {"&", "%26", "&", "&"},
      {"'", "%27", "'", "%27"},
      {"#^`|", "%23%5E%60%7C", "%23%5E%60%7C", "#^`|"},
      {"a b", "a%20b", "a%20b", "a%20b"},
      {"%", "%25", "%25", "%25"},
      {"?", "%3F", "%3F", "%3F"},
      {"<>\"\\", "%3C%3E%22%5C", "%3C%3E%22%5C", "%3C%3E%22%5C"},
      {"-._~!$+", "-._~!$+", "-._~!$+", "-._~!$+"},
      {"()*,;=:@", "()*,;=:@", "()*,;=:@", "%28%29%2A%2C%3B%3D%3A%40"},
      {"Az09", "Az09", "Az09", "Az09"},
      {"\xE2\x82\xAC", "%E2%82%AC", "%E2%82%AC", "%E2%82%AC"},
      {"\x7F\x01", "%7F%01", "%7F%01", "%7F%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncoded(c.in, kPathBytes), c.path) << c.in;
    EXPECT_EQ(PercentEncoded(c.in, kSegmentBytes), c.segment) << c.in;
    EXPECT_EQ(PercentEncoded(c.in, kAttrCharBytes), c.attr) << c.in;
  }
  // Every byte outside letters, digits and the listed punctuation is escaped, in either set.
  for (int b = 0; b < 256; b++) {
    std::string one(1, char(b));
    bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    bool inPath = alnum || std::string_view("-._~/:@!$()*+,;=").find(char(b)) != std::string::npos;
    bool inSeg = alnum || std::string_view("-._~!$&'()*+,;=:@").find(char(b)) != std::string::npos;
    EXPECT_EQ(PercentEncoded(one, kPathBytes).size(), inPath ? 1u : 3u) << b;
    EXPECT_EQ(PercentEncoded(one, kSegmentBytes).size(), inSeg ? 1u : 3u) << b;
  }
}

TEST(WebText, PathCleanersPartOnlyWhereTheyShould) {
  struct Case {
    const char* in;
    const char* rooted;   // CleanPath
    const char* slashed;  // CleanPathKeepingSlash
    const char* go;       // CleanSlashPath
  } cases[] = {
      {"", "/", "/", "."},
      {"/", "/", "/", "/"},
      {"a/b/../c", "/a/c", "/a/c", "a/c"},
      {"/a//b/./c/", "/a/b/c", "/a/b/c/", "/a/b/c"},
      {"/../x", "/x", "/x", "/x"},
      {"../../x/", "/x", "/x/", "../../x"},
      {"a/../..", "/", "/", ".."},
      {"./", "/", "/", "."},
      {"/a/b/..", "/a", "/a", "/a"},
      {"\\a/./b", "/\\a/b", "/\\a/b", "\\a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.rooted) << c.in;
    EXPECT_EQ(CleanPathKeepingSlash(c.in), c.slashed) << c.in;
    EXPECT_EQ(CleanSlashPath(c.in), c.go) << c.in;
  }
}

TEST(WebText, HardwareAddressesReadAsLowerHexPairs) {
  // The variables, the LAN finder and the node's addresses all show it this way.
  EXPECT_EQ(MacText({}), "");
  EXPECT_EQ(MacText({0x0a}), "0a");
  EXPECT_EQ(MacText({0x00, 0x1A, 0xff, 0x09, 0xb0, 0x7c}), "00:1a:ff:09:b0:7c");
}

}  // namespace
