// The "http" module's checks of request headers: a header that would start another header or
// request is refused before any connection; valid ones arrive at a loopback listener as given.
#include <gtest/gtest.h>

#include "luaApi/luaApi.h"
#include "pub/format.h"
#include "tests/common/helpers.h"

namespace tavmira::luaApi::httptest {
namespace {

// The table every outgoing request of the node is checked by.
TEST(HttpHeaders, CheckNamesTokensAndControlCharacters) {
  // Accepted rows come first, then values with control characters, then names that are not tokens.
  // The NUL row gives its length explicitly, since a plain literal would end at the zero byte.
  struct Case {
    std::string name, value, why;  // why empty: sent
  } cases[] = {
      {"X-A", "b", ""},
      {"X-A", "b\tc d", ""},
      {"X-A", "", ""},
      {"X-A", "caf\xc3\xa9", ""},
      {"!#$%&'*+-.^_`|~09azAZ", "v", ""},
      {"X-A", "b\r\nX-Injected: yes", "header \"X-A\": its value holds the control character 0x0d"},
      {"X-A", "b\nX-Injected: yes", "header \"X-A\": its value holds the control character 0x0a"},
      {"X-A", "b\rc", "header \"X-A\": its value holds the control character 0x0d"},
      {"X-A", std::string("b\0c", 3), "header \"X-A\": its value holds the control character 0x00"},
      {"X-A", "\x1b[31m", "header \"X-A\": its value holds the control character 0x1b"},
      {"X-A", "b\x7f", "header \"X-A\": its value holds the control character 0x7f"},
      {"X-A\r\nX-Injected", "yes", "header name \"X-A\\r\\nX-Injected\" is not a token"},
      {"X-A: b\r\nX", "c", "header name \"X-A: b\\r\\nX\" is not a token"},
      {"X A", "b", "header name \"X A\" is not a token"},
      {"X-A:", "b", "header name \"X-A:\" is not a token"},
      {"X(A)", "b", "header name \"X(A)\" is not a token"},
      {"X-\xc3\xa9", "b", "header name \"X-\xc3\xa9\" is not a token"},
      {"", "b", "header with an empty name"},
  };
  // An empty why matches the empty string BadHeader returns for a header that may be sent.
  for (const auto& c : cases) EXPECT_EQ(BadHeader(c.name, c.value), c.why) << c.name;
}

// Tries the same injection through the C++ call, a script and the URL, then counts the connections
// the listener saw. A valid request at the end shows that the listener would have recorded one.
TEST(HttpHeaders, ScriptsCannotSplitARequest) {
  tests::RecordingListener peer;
  ASSERT_NE(peer.Port(), 0);
  HttpPolicy saved = GetHttpPolicy();
  HttpPolicy pol;
  // Loopback is denied by default. Allowing it makes sure the cases below fail because of their
  // headers and not because of the address.
  pol.allow = {"127.0.0.1"};
  SetHttpPolicy(pol);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/p";
  // The messages show the name as the caller wrote it, "x-a", since the check runs before the name
  // is put in canonical form. The last case puts a valid header beside a bad one: neither may be
  // sent.
  struct Case {
    TextMap headers;
    std::string error;
  } cases[] = {
      {{{"x-a", "b\r\nX-Injected: yes"}},
       "http: header \"x-a\": its value holds the control character 0x0d"},
      {{{"x-a", "b\nX-Injected: yes"}},
       "http: header \"x-a\": its value holds the control character 0x0a"},
      {{{"x-a\r\nx-injected", "yes"}}, "http: header name \"x-a\\r\\nx-injected\" is not a token"},
      {{{"x-good", "ok"}, {"x-z", "a\rb"}},
       "http: header \"x-z\": its value holds the control character 0x0d"},
  };
  for (const auto& c : cases) {
    auto r = post(url, c.headers, "body");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), c.error);
  }
  // The same through a script.
  auto stub = std::make_shared<api::WebApiStub>();
  // The doubled backslashes reach Lua as \r\n escapes, so it is the script itself that makes the
  // CR and LF bytes.
  auto run = RunScriptWithTavmiraApi(
      stub, "", "",
      "local http = require('http') local b, e = http.post('" + url +
          "', {['x-a'] = 'b\\r\\nX-Injected: yes'}, 'x') return tostring(b) .. '|' .. tostring(e)",
      nullptr);
  ASSERT_TRUE(run) << run.error().String();
  // Nothing stands before the bar because a failed call gives the script an empty text along with
  // its error.
  EXPECT_EQ(pub::Sprintf("%v", *run),
            "|http: header \"x-a\": its value holds the control character 0x0d");
  // BadHeader does not look at the URL; Perform hands it to curl as it is, and the refusal has to
  // come from there.
  auto g = get(url + "\r\nX-Injected: yes");
  ASSERT_FALSE(g);
  // Covers all the refused requests above, direct and scripted: none may even have connected.
  EXPECT_EQ(peer.Connections(), 0);

  // Valid headers arrive as they were given, each on its own line.
  auto ok = post(url, {{"x-a", "b\tc d"}, {"x-b", "caf\xc3\xa9"}}, "body");
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(*ok, "ok");
  ASSERT_EQ(peer.Heads().size(), 1u);
  std::string head = peer.Heads()[0];
  // Searching with the line ends on both sides proves a complete header line. The name arrives as
  // "X-A" although the map holds "x-a"; the value, with its tab, is unchanged.
  EXPECT_NE(head.find("\r\nX-A: b\tc d\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-B: caf\xc3\xa9\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Injected"), std::string::npos) << head;
  SetHttpPolicy(saved);
}

}  // namespace
}  // namespace tavmira::luaApi::httptest
