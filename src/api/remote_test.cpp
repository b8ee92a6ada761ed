// Tests of node handles against a loopback Hprose service: calls by name, logins and
// sessions, and errors of the remote side.
#include "api/remote.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/hprose/hprose.h"
#include "pub/id.h"
#include "tests/common/helpers.h"
#include "tests/common/tls.h"

namespace api = tavmira::api;
namespace pv = tavmira::platform::value;
using pv::Value;

TEST(Handler, AddressNormalisation) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.5:9000", "ws://192.168.1.5:9000/ws/"},
      {"https://192.168.1.5/base/", "wss://192.168.1.5/base/ws/"},
      {"10.0.0.2", "ws://10.0.0.2/ws/"},
      {"ws://10.0.0.2/", "ws://10.0.0.2/ws/"},
      {"ws://10.0.0.2/http/", "ws://10.0.0.2/http/ws/"},  // only the scheme is rewritten
      {"http://httpbin.local:1/", "ws://httpbin.local:1/ws/"},
      {"myhttp.host", "ws://myhttp.host/ws/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(api::NormalizeStubAddress(in), want) << in;
  // An empty address and "localstub" fail at once. InitStubHandlerByUrl answers "localstub" with a
  // text of its own, not the one GetStub gives.
  EXPECT_EQ(api::GetStub("").error().String(), "url length is zero");
  EXPECT_EQ(api::GetStub("localstub").error().String(), "no support");
  EXPECT_EQ(api::InitStubHandlerByUrl("localstub").error().String(), "不再支持");
}

TEST(Handler, Disconnection) {
  // Making a handle contacts nothing, so no node has to listen on port 1. The session is filled in
  // by hand because CanUse wants both a stub and a non-empty Sid.
  auto h = api::InitStubHandlerByUrl("127.0.0.1:1");
  ASSERT_TRUE(h);
  (*h)->Sid = "s";
  (*h)->Uid = "u";
  EXPECT_TRUE((*h)->CanUse());
  // A timeout does not break the connection, so the handle must stay usable.
  EXPECT_FALSE((*h)->CheckDisconnet(tavmira::pub::Error::New("timeout")));
  EXPECT_TRUE((*h)->CanUse());
  // The known phrase comes after "read: ", so it has to be recognised inside a longer message, not
  // only as the whole text.
  EXPECT_TRUE((*h)->CheckDisconnet(tavmira::pub::Error::New("read: connection reset by peer")));
  EXPECT_FALSE((*h)->CanUse());
  EXPECT_TRUE((*h)->IsDisconnect());
  // Uid stays when the stub is dropped; resetting the whole handle on a disconnection would fail
  // here.
  EXPECT_EQ((*h)->Uid, "u");
  EXPECT_TRUE(api::IsDisconnect(tavmira::platform::hprose::ErrClientClosed));
  EXPECT_FALSE(api::IsDisconnect(tavmira::pub::Error()));

  // Since nothing is contacted, the first well-formed address wins whether or not a node answers
  // there.
  auto ips = api::InitStubHandlerByIps("10.0.0.1:9000,10.0.0.2:9000");
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->second, "10.0.0.1:9000");

  // a closed handle's stub fails every call as closed
  auto c = api::InitStubHandlerByUrl("127.0.0.1:1");
  // This copy of the shared pointer keeps the stub alive whatever Close does to the handle, so the
  // call below can still be made.
  auto stub = (*c)->WebApiStub;
  (*c)->Close();
  auto r = stub->VarActStub.GetVar("s", "hostid", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(api::IsDisconnect(r.error())) << r.error().String();
}

namespace {
// File service kept in memory: its lambdas record what UploadFile sends, and shortBy and
// fidOverride make it misbehave. The lambdas capture this, so an instance must not be copied or
// moved; the functions of a copy would still write to the first object.
struct FakeFiles {
  api::MFileStub f;
  std::vector<int64_t> offsets;
  std::string content;
  // Ids that MFIsExist reports as already present.
  std::set<std::string> have;
  bool closed = false;
  // Taken off the count that MFSetData reports; the bytes themselves are still stored whole.
  int64_t shortBy = 0;
  std::string fidOverride;
  FakeFiles() {
    f.MFIsExist = [this](std::string, std::string id) {
      return api::Result<bool>(have.count(id) > 0);
    };
    f.MFOpenTempFile = [](std::string) { return api::Result<std::string>("fs1"); };
    f.MFSetData = [this](std::string, pv::Bytes b, int64_t off) {
      offsets.push_back(off);
      // Cutting or extending to the offset puts each chunk at its stated place. A gap would be
      // filled with zero bytes and so change the id computed later.
      content.resize(size_t(off));
      content.append(b.begin(), b.end());
      return api::Result<int64_t>(int64_t(b.size()) - shortBy);
    };
    f.MFTemp2MacFile = [this](std::string, std::string) {
      // The id is computed from the bytes received, so it equals the local file's id only when the
      // chunks arrived complete and in order.
      return api::Result<std::string>(fidOverride.empty() ? tavmira::pub::BtArray2MacID(content)
                                                          : fidOverride);
    };
    f.MFClose = [this](std::string) {
      closed = true;
      return api::Status{};
    };
  }
};
// The letters repeat every 26 bytes, which does not divide 65536: the second chunk starts at 'q'
// (65536 % 26 = 16), so swapped chunks change the content. The temporary stream closes at the end
// of its statement, so the file is complete on return.
std::string WriteFile(const std::string& name, size_t n) {
  std::string p = testing::TempDir() + "/" + name;
  std::string data;
  for (size_t i = 0; i < n; i++) data.push_back(char('a' + i % 26));
  std::ofstream(p, std::ios::binary) << data;
  return p;
}
}  // namespace

TEST(Handler, UploadFile) {
  std::string big = WriteFile("upload_big", 150000);
  FakeFiles ff;
  std::string got;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(api::UploadFile(ff.f, "sid", big, [&](const std::string& fid) {
    got = fid;
    return api::Status{};
  }));
  std::string out = testing::internal::GetCapturedStdout();
  // 150000 bytes go out as chunks of 65536, 65536 and 18928, each sent with its starting offset.
  EXPECT_EQ(ff.offsets, (std::vector<int64_t>{0, 65536, 131072}));
  EXPECT_EQ(got, *tavmira::pub::GetFileMacID(big));
  EXPECT_TRUE(ff.closed);
  EXPECT_NE(out.find("UploadFile fszie=150000\r\n"), std::string::npos);
  EXPECT_NE(out.find("uploadfile ok"), std::string::npos);

  FakeFiles exist;
  // The node already holds this content, so the upload succeeds without sending a byte and without
  // calling done. A caller cannot take success as proof that done ran.
  exist.have.insert(*tavmira::pub::GetFileMacID(big));
  bool called = false;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(api::UploadFile(exist.f, "sid", big, [&](const std::string&) {
    called = true;
    return api::Status{};
  }));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("file exist \n"), std::string::npos);
  EXPECT_FALSE(called);
  EXPECT_TRUE(exist.offsets.empty());

  FakeFiles empty;
  testing::internal::CaptureStdout();
  // No chunk is sent for an empty file, yet the upload succeeds. The null done must be checked
  // before use, as calling an empty std::function throws.
  ASSERT_TRUE(api::UploadFile(empty.f, "sid", WriteFile("upload_empty", 0), nullptr));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(empty.offsets.empty());

  // a short write and a file id that is not the content's id are failures
  FakeFiles shortw;
  // The first chunk of 65536 bytes is reported as 65535 written, which must end the upload with an
  // error.
  shortw.shortBy = 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(api::UploadFile(shortw.f, "sid", big, nullptr));
  FakeFiles wrong;
  wrong.fidOverride = "someotherid";
  EXPECT_FALSE(api::UploadFile(wrong.f, "sid", big, nullptr));
  testing::internal::GetCapturedStdout();
  // The temporary file has to be closed on the failure paths too.
  EXPECT_TRUE(shortw.closed);
  EXPECT_TRUE(wrong.closed);
}

// One HTTP exchange on loopback: records the request line, answers body.
TEST(Handler, HttpGetVarSendsTheSortedQuery) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // Listening starts before the thread does, so a client that connects before accept is reached
  // waits in the queue instead of being refused.
  listen(ls, 4);
  int port = ntohs(a.sin_port);
  std::vector<std::string> lines;
  std::thread srv([&] {
    for (int i = 0; i < 2; i++) {
      // The five-second limit on accept and read lets the thread finish, and join return, even
      // when a request never comes.
      timeval tv{5, 0};
      setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int c = accept(ls, nullptr, nullptr);
      if (c < 0) return;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[2048];
      // One read may return only part of the request; the blank line marks its end, as a GET
      // carries no body.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      lines.push_back(req.substr(0, req.find("\r\n")));
      // The first request gets a JSON string for HttpGetHostID, the second an array that
      // HttpGetVar decodes into the vector.
      std::string body = i == 0 ? "\"HostHostHostHostHostHost123\"" : "[1,2]";
      // Closing after each reply makes the client connect anew, which the loop relies on: it
      // accepts once per exchange.
      std::string rep = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, rep.data(), rep.size());
      close(c);
    }
  });
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto id = api::HttpGetHostID(host);
  std::vector<int64_t> nums;
  auto st = api::HttpGetVar(nums, host, "unused", "hostid", {"x", "y z&"});
  // Join comes before the assertions: the thread fills lines without a lock, and a failed ASSERT
  // would return with the thread still joinable, which terminates the program.
  srv.join();
  close(ls);
  ASSERT_TRUE(id) << id.error().String();
  EXPECT_EQ(*id, "HostHostHostHostHostHost123");
  ASSERT_TRUE(st) << st.error().String();
  EXPECT_EQ(nums, (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET /getvar?name=hostid HTTP/1.1");
  // Keys are in sorted order, a space is sent as "+" and "&" as "%26". The "unused" argument
  // leaves no trace in the query.
  EXPECT_EQ(lines[1], "GET /getvar?arg0=x&arg1=y+z%26&name=hostid HTTP/1.1");
}

// "https" hosts: curl verifies the certificate and the host name against the trust store that
// SSL_CERT_FILE names, and the error says what was wrong with the certificate.
TEST(Handler, HttpGetVarOverTlsVerifiesTheCertificate) {
  namespace tests = tavmira::tests;
  if (auto why = tests::TlsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
  std::string python = tests::FindTool("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  tests::TestCerts certs;
  ASSERT_TRUE(certs.ok) << certs.log;
  // A plain file server answers "/getvar" whatever the query; the terminators put TLS before it.
  tests::TempDir site("getvarsite");
  std::ofstream(site.File("getvar")) << "\"HostHostHostHostHostHost123\"";
  uint16_t port = tests::FreePort();
  tests::Process files(python, {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                                "--directory", site.Path()});
  ASSERT_TRUE(tests::WaitListening(port, std::chrono::seconds(10))) << files.Output();
  // All three stand before the same file server and differ in certificate: good is accepted, other
  // fails on the host name, and rogue fails on trust.
  tests::TlsTerminator good(certs, "good", port), other(certs, "other", port),
      rogue(certs, "rogue", port);
  ASSERT_TRUE(good.ready && other.ready && rogue.ready);
  // Has to be in place before the first request, because the requests verify against this store.
  tests::ScopedEnv trust("SSL_CERT_FILE", certs.Pem("ca"));
  struct Case {
    std::string host;
    std::string err;  // empty: the variable is read
  } cases[] = {
      {"https://localhost:" + std::to_string(good.port), ""},
      {"https://127.0.0.1:" + std::to_string(good.port) + "/", ""},
      {"https://localhost:" + std::to_string(other.port),
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"https://127.0.0.1:" + std::to_string(other.port),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"https://localhost:" + std::to_string(rogue.port),
       "SSL certificate problem: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto id = api::HttpGetHostID(c.host);
    if (c.err.empty()) {
      ASSERT_TRUE(id) << id.error().String();
      EXPECT_EQ(*id, "HostHostHostHostHostHost123");
    } else {
      ASSERT_FALSE(id);
      // Only part of the message has to match, so text added around it does no harm.
      EXPECT_NE(id.error().String().find(c.err), std::string::npos) << id.error().String();
    }
  }
  files.Stop(std::chrono::seconds(1));
}
