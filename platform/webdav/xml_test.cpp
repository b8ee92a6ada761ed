// Tests of the XML bodies: PROPFIND, PROPPATCH and LOCK requests read, multistatus replies
// written.
#include "platform/webdav/xml.h"

#include <gtest/gtest.h>

namespace tavmira::platform::webdav {
namespace {

// Checks ParseXml under its default limits and SerializeXml: prefixes resolved to namespace URIs,
// input that must be refused, and a tree that survives being written and read again.
TEST(Xml, NamespacesAndText) {
  auto doc = ParseXml(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\">"
      "<D:prop><D:getetag/><z:color>red &amp; blue</z:color><plain/></D:prop></D:propfind>");
  ASSERT_TRUE(doc) << doc.error().String();
  EXPECT_TRUE(doc->Is("DAV:", "propfind"));
  const XmlNode* prop = doc->Child("DAV:", "prop");
  ASSERT_NE(prop, nullptr);
  auto kids = prop->Elements();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_TRUE(kids[0]->Is("DAV:", "getetag"));
  EXPECT_TRUE(kids[1]->Is("urn:z", "color"));
  EXPECT_EQ(kids[1]->AllText(), "red & blue");
  // No default namespace is declared in the document, so the unprefixed name resolves to an empty
  // URI.
  EXPECT_TRUE(kids[2]->Is("", "plain"));
}

TEST(Xml, RefusesWhatCouldExplodeOrIsBroken) {
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><D:owner xmlns:D=\"DAV:\">&b;</D:owner>";
  // Both deep and wide are well-formed, so only the limits can refuse them: 100 levels against a
  // MaxDepth of 64, and 20001 elements against a MaxNodes of 10000.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  std::string wide = "<a>";
  for (int i = 0; i < 20000; ++i) wide += "<b/>";
  wide += "</a>";
  for (const std::string& bad :
       {laughs, deep, wide, std::string("<a><b></a>"), std::string(""), std::string("<x:a/>"),
        std::string("<a/><b/>"), std::string("<a>&undefined;</a>")}) {
    EXPECT_FALSE(ParseXml(bad)) << bad.substr(0, 60);
  }
}

TEST(Xml, SerializesAnOwnerBack) {
  auto doc = ParseXml(
      "<D:owner xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:href>mailto:a&lt;b</D:href>"
      "<x:n x:k=\"v&quot;\">t</x:n></D:owner>");
  ASSERT_TRUE(doc);
  std::string s = SerializeXml(*doc);
  // The trees are compared through a second parse because the text differs: the attribute x:k is
  // written as a0:k with its own declaration.
  auto again = ParseXml(s);
  ASSERT_TRUE(again) << s;
  EXPECT_TRUE(again->Is("DAV:", "owner"));
  EXPECT_EQ(again->Child("DAV:", "href")->AllText(), "mailto:a<b");
  const XmlNode* n = again->Child("urn:x", "n");
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->Attrs.size(), 1u);
  EXPECT_EQ(n->Attrs[0].first.first, "urn:x");
  // The quote was escaped on writing; left bare, it would have ended the attribute value early.
  EXPECT_EQ(n->Attrs[0].second, "v\"");
}

}  // namespace
}  // namespace tavmira::platform::webdav
