// The mail sender against a local aiosmtpd sink: the bytes that arrive, the envelope, the
// checks that fail before any connection, and the refusal to authenticate in the clear.
#include "EmailService/email.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/common/helpers.h"

namespace tavmira::EmailService {
namespace {

using namespace std::chrono_literals;

// Records each greeting and each mail (sender, recipients, raw bytes) in the log file.
const char* kSink = R"PY(
import sys, asyncio, json
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
host, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def note(d):
    with open(out, "a") as f: f.write(json.dumps(d) + "\n")
class H:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        note({"ehlo": hostname}); session.host_name = hostname; return responses
    async def handle_DATA(self, server, session, envelope):
        note({"from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
              "data": envelope.original_content.decode("latin-1")})
        return "250 OK"
def auth(server, session, envelope, mechanism, data): return AuthResult(success=True)
kw = {} if len(sys.argv) > 4 else {"authenticator": auth, "auth_require_tls": False}
c = Controller(H(), hostname=host, port=port, **kw)
c.start()
note({"ready": 1})
import time
while True: time.sleep(1)
)PY";

struct Sink {
  tests::TempDir dir{"em-sink"};
  uint16_t port = tests::FreePort();
  std::string log = dir.File("log");
  std::unique_ptr<tests::Process> p;
  bool Start(const std::string& host, bool auth = true) {
    std::string script = dir.File("sink.py");
    std::ofstream(script) << kSink;
    std::vector<std::string> args{script, host, std::to_string(port), log};
    if (!auth) args.push_back("noauth");
    p = std::make_unique<tests::Process>("/usr/bin/python3", args);
    return tests::Eventually(
        [&] { return tests::ReadFile(log).find("ready") != std::string::npos; }, 10s);
  }
  std::string Log() { return tests::ReadFile(log); }
};

bool HaveAiosmtpd() {
  return tests::RunCommand("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null").ok();
}

EmailService Account(const Sink& s, const std::string& host) {
  EmailService e;
  e.SetSmtpInfo(host, s.port);
  e.SetUserInfo("u@x.org", "pw");
  return e;
}

TEST(EmailService, MessageForm) {
  EXPECT_EQ(BuildMessage("U", "R", "S", "B", "html"),
            "To: R\r\nFrom: U<U>\r\nSubject: S\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nB");
  EXPECT_EQ(
      BuildMessage("U", "R", "S", "B", "HTML"),
      "To: R\r\nFrom: U<U>\r\nSubject: S\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nB");
  EXPECT_EQ(Recipients("a@x;b@x;"), (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(Recipients(";;a;;"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Recipients(";").empty());
}

TEST(EmailService, SendsToALocalSink) {
  if (!HaveAiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  Sink s;
  ASSERT_TRUE(s.Start("127.0.0.1"));
  auto e = Account(s, "127.0.0.1");
  std::string body = "line1\r\n.\r\nline2\r\n";
  auto st = e.SendMail("a@x;b@x;", "Hi", body, "text");
  ASSERT_TRUE(st) << st.error().String();
  std::string log = s.Log();
  EXPECT_NE(log.find(R"({"ehlo": "localhost"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("rcpt": ["a@x", "b@x"])"), std::string::npos) << log;
  std::string want = BuildMessage("u@x.org", "a@x;b@x;", "Hi", body, "text");
  std::string esc;
  for (char c : want) {
    if (c == '\r')
      esc += "\\r";
    else if (c == '\n')
      esc += "\\n";
    else
      esc += c;
  }
  EXPECT_NE(log.find(esc), std::string::npos) << log;

  // Line breaks in a header fail before any connection.
  size_t before = s.Log().size();
  auto bad = e.SendMail("a@x", "Hi\nBcc: c@x", "b", "text");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "smtp: A line must not contain CR or LF");
  EXPECT_FALSE(e.SendMail(";", "s", "b", "text"));
  EXPECT_EQ(s.Log().size(), before);
}

TEST(EmailService, NoPasswordInTheClearToAnotherHost) {
  if (!HaveAiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  Sink s;
  ASSERT_TRUE(s.Start("127.0.0.2"));
  auto e = Account(s, "127.0.0.2");
  auto st = e.SendMail("a@x", "s", "b", "text");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "unencrypted connection");
  EXPECT_EQ(s.Log().find("\"data\""), std::string::npos);
}

TEST(EmailService, NoMailWithoutAuth) {
  if (!HaveAiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  Sink s;
  ASSERT_TRUE(s.Start("127.0.0.1", false));
  auto st = Account(s, "127.0.0.1").SendMail("a@x", "s", "b", "text");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "smtp: server doesn't support AUTH");
  EXPECT_EQ(s.Log().find("\"data\""), std::string::npos);
}

// An SMTP server that takes the mail's envelope and then, after DATA, reads nothing more.
const char* kStallingSmtp = R"PY(
import socket, sys, time
port = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("127.0.0.1", port))
s.listen(1)
print("ready", flush=True)
s.settimeout(60)
c, _ = s.accept()
f = c.makefile("rb")
c.sendall(b"220 stall\r\n")
while True:
    line = f.readline().strip().upper()
    if line.startswith(b"EHLO"):
        c.sendall(b"250-stall\r\n250 AUTH PLAIN\r\n")
    elif line == b"AUTH PLAIN":
        c.sendall(b"334 \r\n")
    elif line.startswith(b"AUTH") or (line and not line.split()[0].isalpha()):
        c.sendall(b"235 ok\r\n")
    elif line == b"DATA":
        c.sendall(b"354 go on\r\n")
        time.sleep(600)
    else:
        c.sendall(b"250 ok\r\n")
)PY";

// A server that stops reading in the middle of a large mail: the send gives up once no byte
// has gone out for a minute. Before, it waited for ever, and with it the web-API call that
// asked for the mail.
TEST(EmailService, ServerThatStopsReadingEndsTheSend) {
  tests::TempDir dir{"em-stall"};
  uint16_t port = tests::FreePort();
  std::string script = dir.File("smtp.py");
  std::ofstream(script) << kStallingSmtp;
  tests::Process p("/usr/bin/python3", {script, std::to_string(port)});
  ASSERT_TRUE(p.WaitLine("ready", 10s)) << p.Output();
  EmailService e;
  e.SetSmtpInfo("127.0.0.1", port);
  e.SetUserInfo("u@x.org", "pw");
  std::atomic<bool> done{false};
  pub::Status st;
  std::thread send([&] {
    st = e.SendMail("a@x", "big", std::string(16 << 20, 'x'), "text");
    done = true;
  });
  for (int i = 0; i < 1500 && !done; i++) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(done) << "the send still waits on the server";
  p.Kill();  // lets a held send go, so that the test ends either way
  send.join();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().String().find("smtp: "), std::string::npos) << st.error().String();
}

}  // namespace
}  // namespace tavmira::EmailService
