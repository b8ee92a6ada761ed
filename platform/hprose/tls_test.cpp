// The clients over TLS: "https" and "wss" to our own service behind socat as the TLS
// terminator, with certificates made here by the openssl command line and the trust store
// pointed at the test's CA through SSL_CERT_FILE.
#include "tests/common/tls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "tests/common/helpers.h"

namespace tavmira::platform::hprose {
namespace {

namespace pv = platform::value;

std::vector<pv::Value> Args(const char* s) { return {pv::Value(s)}; }

TEST(HproseTls, ClientsVerifyTheCertificateAndHostName) {
  if (auto why = tests::TlsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
  tests::TestCerts certs;
  ASSERT_TRUE(certs.ok) << certs.log;

  auto svc = std::make_shared<Service>();
  svc->Add(pv::MakeCallable("echo", std::function<Result<std::string>(std::string)>(
                                        [](std::string s) -> Result<std::string> { return s; })));
  auto server = Server::Start(svc);
  ASSERT_TRUE(server) << server.error().String();
  tests::TlsTerminator good(certs, "good", (*server)->Port()),
      other(certs, "other", (*server)->Port()), rogue(certs, "rogue", (*server)->Port());
  ASSERT_TRUE(good.ready && other.ready && rogue.ready);
  tests::ScopedEnv trust("SSL_CERT_FILE", certs.Pem("ca"));

  struct Case {
    std::string scheme, host;
    const tests::TlsTerminator* at;
    std::string err;  // empty: the call succeeds
  } cases[] = {
      {"https", "127.0.0.1", &good, ""},
      {"wss", "127.0.0.1", &good, ""},
      {"https", "localhost", &good, ""},
      {"wss", "localhost", &good, ""},
      {"https", "localhost", &other, "tls: certificate verify failed: hostname mismatch"},
      {"wss", "localhost", &other, "tls: certificate verify failed: hostname mismatch"},
      {"https", "127.0.0.1", &other, "tls: certificate verify failed: IP address mismatch"},
      {"wss", "127.0.0.1", &other, "tls: certificate verify failed: IP address mismatch"},
      {"https", "localhost", &rogue, "tls: certificate verify failed: self-signed certificate"},
      {"wss", "127.0.0.1", &rogue, "tls: certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    std::string url = c.scheme + "://" + c.host + ":" + std::to_string(c.at->port) +
                      (c.scheme == "wss" ? "/ws/" : "/webapi/");
    SCOPED_TRACE(url);
    auto client = Client::New(url);
    ASSERT_TRUE(client) << client.error().String();
    (*client)->timeout = std::chrono::seconds(10);
    auto r = (*client)->Invoke("echo", Args("over tls"));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().String();
      std::string text;
      ASSERT_TRUE(pv::FromValue(*r, text));
      EXPECT_EQ(text, "over tls");
      // A second call on the same client: the kept connection or link.
      auto again = (*client)->Invoke("echo", Args("again"));
      ASSERT_TRUE(again) << again.error().String();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().String().find(c.err), std::string::npos) << r.error().String();
    }
    (*client)->Close();
  }

  // A trust store without the test's CA refuses the certificate it signed.
  trust.Set(certs.Pem("rogue"));
  auto client = Client::New("wss://localhost:" + std::to_string(good.port) + "/ws/");
  ASSERT_TRUE(client);
  auto r = (*client)->Invoke("echo", Args("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find(
                "tls: certificate verify failed: unable to get local issuer certificate"),
            std::string::npos)
      << r.error().String();
}

}  // namespace
}  // namespace tavmira::platform::hprose
