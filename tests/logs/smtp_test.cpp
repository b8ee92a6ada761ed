// The "smtp" log output against a real SMTP server: Debian's aiosmtpd on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pub/logs/logs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const char* kPython = "/usr/bin/python3";

// The file check comes first, so the shell starts only if the interpreter exists. The import's
// exit status then tells whether the module is there.
bool HaveSink() {
  return fs::exists(kPython) &&
         std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
}

// Runs the sink; reads the port it prints.
struct Sink {
  pid_t pid = -1;
  int port = 0;
  fs::path out;
  // On any failure to start, port stays 0, so a test must check the port before it connects.
  Sink(const std::string& user, const std::string& pass) {
    out = fs::temp_directory_path() / ("smtp_sink_" + std::to_string(::getpid()) + ".jsonl");
    // Mails counts every line of the file, so lines left from an earlier sink would pass for new
    // mail.
    fs::remove(out);
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string script = std::string(TAVMIRA_TEST_DIR) + "/smtp_sink.py";
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execl(kPython, kPython, script.c_str(), out.c_str(), user.c_str(), pass.c_str(), "20",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so a child that dies before printing gives end of
    // file here instead of a hang; line stays empty and port becomes 0.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port = line.empty() ? 0 : std::atoi(line.c_str());
  }
  ~Sink() {
    // With pid still -1, after a failed pipe or fork, kill would signal every process this user
    // may reach.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove(out);
  }
  // Polls for up to about 5 s (100 passes of 50 ms) and returns what it has then, so the caller
  // checks the count.
  std::vector<nlohmann::json> Mails(size_t want) {
    std::vector<nlohmann::json> got;
    for (int i = 0; i < 100 && got.size() < want; i++) {
      // Each pass reads the file from its start; without this, mails already seen would count
      // again.
      got.clear();
      std::ifstream in(out);
      std::string l;
      while (std::getline(in, l))
        if (!l.empty()) got.push_back(nlohmann::json::parse(l));
      if (got.size() < want) std::this_thread::sleep_for(50ms);
    }
    return got;
  }
};
}  // namespace

TEST(SmtpOutput, MailReachesALocalSinkByteForByte) {
  if (!HaveSink()) GTEST_SKIP() << "Debian's python3-aiosmtpd is not installed";
  Sink sink("log@example.org", "s3cret");
  ASSERT_GT(sink.port, 0);
  auto l = tavmira::pub::logs::NewLogger(10);
  std::string cfg = R"({"username":"log@example.org","password":"s3cret","host":"127.0.0.1:)" +
                    std::to_string(sink.port) +
                    R"(","sendTos":["a@example.org","b@example.org"],"subject":"Alert","level":3})";
  ASSERT_TRUE(l->SetLogger("smtp", cfg));
  // Level 2 is under the configured 3, so only the call at 4 may send.
  l->WriteMsg(2, "below the level");
  l->WriteMsg(4, "disk full");
  auto mails = sink.Mails(1);
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_EQ(m["login"], "log@example.org");
  EXPECT_EQ(m["from"], "log@example.org");
  EXPECT_EQ(m["rcpt"], nlohmann::json::array({"a@example.org", "b@example.org"}));
  std::string data = m["data"];
  // The final dot opens the body. SMTP doubles a dot at the start of a line on the wire, so a
  // single one here shows the doubling was done and undone.
  std::string head =
      "To: a@example.org;b@example.org\r\nFrom: log@example.org<log@example.org>\r\n"
      "Subject: Alert\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n.";
  ASSERT_EQ(data.substr(0, head.size()), head);
  std::string rest = data.substr(head.size());
  // ".YYYY-MM-DD hh:mm:ss" of local time, then the message
  ASSERT_GE(rest.size(), 19u) << rest;
  // A d stands for a digit; at the other places any non-digit passes.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < shape.size(); i++)
    EXPECT_EQ(shape[i] == 'd', std::isdigit((unsigned char)rest[i]) != 0) << rest;
  // No space parts time and message: the text starts right at offset 19.
  std::string msg = rest.substr(shape.size());
  EXPECT_TRUE(msg == "disk full" || msg == "disk full\r\n") << msg;
  l->Close();
}

TEST(SmtpOutput, WrongPasswordIsAnError) {
  if (!HaveSink()) GTEST_SKIP() << "Debian's python3-aiosmtpd is not installed";
  Sink sink("u@example.org", "right");
  ASSERT_GT(sink.port, 0);
  auto out = tavmira::pub::logs::NewOutput("smtp");
  // Init accepts the wrong password; the refusal shows only when WriteMsg sends.
  ASSERT_TRUE(out->Init(R"({"username":"u@example.org","password":"wrong","host":"127.0.0.1:)" +
                        std::to_string(sink.port) + R"(","sendTos":["a@example.org"]})"));
  auto s = out->WriteMsg("x", 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().String().find("wrong"), std::string::npos) << "the password must not show";
  EXPECT_TRUE(sink.Mails(0).empty());
}

TEST(SmtpOutput, MissingKeysAreNamed) {
  tavmira::pub::logs::BeeLogger l(1);
  // Each config supplies the keys demanded before it, which pins the order of the checks: the
  // third has an empty sendTos, yet the missing host is reported.
  struct Case {
    const char* cfg;
    const char* err;
  } cases[] = {
      {R"({})", "smtp config must have auth username"},
      {R"({"username":"u"})", "smtp config must have auth password"},
      {R"({"username":"u","password":"p","sendTos":[]})", "smtp config must have host like"},
      {R"({"username":"u","password":"p","host":"h:25"})", "smtp config must have sendTos"},
  };
  for (const auto& c : cases) {
    // One logger serves all cases, so a refused config must not disturb the next call.
    auto s = l.SetLogger("smtp", c.cfg);
    ASSERT_FALSE(s) << c.cfg;
    EXPECT_TRUE(s.error().String().starts_with(c.err)) << s.error().String();
  }
}
