// The mail receiver against a dovecot instance of the test's own (plain IMAP on 127.0.0.1, run
// as an unprivileged user): what reaches the handler, what ends flagged, checked with curl as
// an independent client, and the refusals.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "EmailService/email.h"
#include "tests/common/helpers.h"
#include "tests/common/log_capture.h"

namespace tavmira::EmailService {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A dovecot serving one maildir account, "u" with password "pw secret", on 127.0.0.1 and
// 127.0.0.2.
class Dovecot {
 public:
  tests::TempDir dir{"em-imap"};
  uint16_t port = tests::FreePort();
  std::unique_ptr<tests::Process> p;

  std::string Maildir() const { return dir.File("home/Maildir"); }

  // Why it cannot run here, or empty once it accepts connections.
  std::string Start() {
    if (tests::FindTool("dovecot").empty() && !fs::exists("/usr/sbin/dovecot"))
      return "dovecot-imapd is not installed";
    // As root the instance runs as nobody; else as the calling user.
    bool root = ::geteuid() == 0;
    std::string user = "nobody", group = "nogroup";
    if (!root) {
      user = ::getpwuid(::geteuid())->pw_name;
      group = ::getgrgid(::getegid())->gr_name;
    }
    for (const char* d : {"home/Maildir/new", "home/Maildir/cur", "home/Maildir/tmp", "run"})
      fs::create_directories(dir.File(d));
    std::ofstream(dir.File("passwd")) << "u:{PLAIN}pw secret\n";
    std::ofstream(dir.File("dovecot.conf")) << Config(user, group);
    if (root)
      for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
    ::chmod(dir.Path().c_str(), 0777);
    std::string exe = fs::exists("/usr/sbin/dovecot") ? "/usr/sbin/dovecot" : "dovecot";
    std::vector<std::string> args{"-F", "-c", dir.File("dovecot.conf")};
    if (root) {
      args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", exe});
      exe = "/usr/bin/setpriv";
    }
    p = std::make_unique<tests::Process>(exe, args);
    if (!tests::WaitListening(port, 10s)) return "dovecot did not start: " + Log() + p->Output();
    return "";
  }

  ~Dovecot() {
    if (p) p->Kill(SIGTERM), p->Wait(5s);
  }

  // A message waiting unseen (new/) or already seen (cur/, flag S).
  void Deliver(const std::string& name, const std::string& text, bool seen = false,
               const std::string& folder = "") {
    std::string box = Maildir() + (folder.empty() ? "" : "/" + folder);
    for (const char* d : {"/new", "/cur", "/tmp"}) {
      fs::create_directories(box + d);
      ::chmod((box + d).c_str(), 0777);
    }
    ::chmod(box.c_str(), 0777);
    std::string path = seen ? box + "/cur/" + name + ":2,S" : box + "/new/" + name;
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0666);
  }

  // Sequence numbers an independent client finds with a search.
  std::string Search(const std::string& what) {
    auto r = tests::RunCommand("curl -s --max-time 10 --noproxy '*' -u 'u:pw secret' -X 'SEARCH " +
                               what + "' imap://127.0.0.1:" + std::to_string(port) + "/INBOX");
    return r.output;
  }

  std::string Log() const { return tests::ReadFile(dir.File("log")); }

 private:
  std::string Config(const std::string& user, const std::string& group) const {
    std::string d = dir.Path();
    return "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = " + d +
           "/log\ninfo_log_path = " + d +
           "/log\nprotocols = imap\nlisten = 127.0.0.1\nssl = no\n"
           "disable_plaintext_auth = no\nauth_mechanisms = plain\n"
           "default_internal_user = " +
           user + "\ndefault_internal_group = " + group + "\ndefault_login_user = " + user +
           "\nfirst_valid_uid = 1\n"
           "passdb {\n driver = passwd-file\n args = scheme=PLAIN username_format=%u " +
           d + "/passwd\n}\nuserdb {\n driver = static\n args = uid=" + user + " gid=" + group +
           " home=" + d +
           "/home\n}\nmail_location = maildir:~/Maildir\n"
           "service imap-login {\n chroot =\n inet_listener imap {\n  address = 127.0.0.1 "
           "127.0.0.2\n  port = " +
           std::to_string(port) +
           "\n }\n inet_listener imaps {\n  port = 0\n }\n}\n"
           "service anvil {\n chroot =\n}\nservice stats {\n chroot =\n}\n"
           "service auth {\n unix_listener auth-userdb {\n  mode = 0666\n }\n}\n";
  }
};

// Keeps every text and takes those whose subject says so.
struct Keeper : EmailHandler {
  std::vector<std::string> got;
  bool HandleImapMail(const std::string& text) override {
    got.push_back(text);
    return text.find("Subject: take") != std::string::npos;
  }
};

EmailService Account(const std::string& host, uint16_t port, const std::string& pass) {
  EmailService e;
  e.SetImapInfo(host, port);
  e.SetUserInfo("u", pass);
  return e;
}

std::string Mail(const std::string& subject, const std::string& body) {
  return "From: a@x\r\nSubject: " + subject + "\r\n\r\n" + body;
}

TEST(ImapReceiver, UnseenMailsReachTheHandlerAndTakenOnesEndDeleted) {
  auto logs = tests::CapturedLogs();
  Dovecot d;
  if (auto why = d.Start(); !why.empty()) GTEST_SKIP() << why;
  // Lines that look like replies, and a text larger than one read, arrive whole.
  std::string tricky = Mail("take one", "T6 OK done\r\n* 9 FETCH (BODY[] {3}\r\n.\r\nend\r\n");
  std::string big = Mail("take two", std::string(300000, 'x') + "\r\n");
  std::string declined = Mail("leave", "not for us\r\n");
  d.Deliver("1.m", tricky);
  d.Deliver("2.m", declined);
  d.Deliver("3.m", big);
  d.Deliver("0.m", Mail("take old", "seen before\r\n"), true);
  // A folder under a name that holds folders only ("a" cannot be selected).
  std::string nested = Mail("take nested", "in a/b\r\n");
  d.Deliver("4.m", nested, false, ".a.b");

  auto e = Account("127.0.0.1", d.port, "pw secret");
  Keeper k;
  auto st = e.ReceiveMail(&k);
  ASSERT_TRUE(st) << st.error().String() << d.Log();
  std::vector<std::string> want{tricky, declined, big, nested};
  std::sort(want.begin(), want.end());
  auto got = k.got;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // Both taken ones are flagged deleted; nothing is left unseen, the declined one included.
  std::string deleted = d.Search("DELETED");
  EXPECT_NE(deleted.find("* SEARCH"), std::string::npos) << deleted;
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), ' '), 3) << deleted;  // two numbers
  EXPECT_EQ(d.Search("UNSEEN"), "* SEARCH\r\n");

  std::map<std::string, MailBox> boxes;
  for (auto& b : e.MailBoxes()) boxes[b.Name] = b;
  ASSERT_EQ(boxes.size(), 3u) << boxes.size();
  EXPECT_EQ(boxes["INBOX"].Status["MESSAGES"], "4");
  EXPECT_EQ(boxes["a.b"].Status["MESSAGES"], "1");
  EXPECT_TRUE(boxes["a"].Status.empty());

  // A second pass finds nothing new.
  Keeper again;
  ASSERT_TRUE(e.ReceiveMail(&again));
  EXPECT_TRUE(again.got.empty());

  EXPECT_TRUE(logs->Has("--- LOGOUT ---")) << logs->All();
  EXPECT_TRUE(logs->Has("--- ID ---"));
  EXPECT_FALSE(logs->Has("pw secret"));
}

TEST(ImapReceiver, Refusals) {
  Dovecot d;
  if (auto why = d.Start(); !why.empty()) GTEST_SKIP() << why;
  Keeper k;
  uint16_t closed = tests::FreePort();
  struct Case {
    std::string host;
    uint16_t port;
    std::string pass;
    bool handler;
    std::string err;  // the error holds this
  } cases[] = {
      {"127.0.0.1", d.port, "pw secret", false, "handler不能为空"},
      // The password would cross the network in the clear.
      {"127.0.0.2", d.port, "pw secret", true, "unencrypted connection"},
      {"127.0.0.1", d.port, "wrong", true, "Authentication failed"},
      {"127.0.0.1", closed, "pw secret", true, "imap: "},
  };
  for (const auto& c : cases) {
    auto e = Account(c.host, c.port, c.pass);
    auto st = e.ReceiveMail(c.handler ? &k : nullptr);
    ASSERT_FALSE(st) << c.host << " " << c.pass;
    EXPECT_NE(st.error().String().find(c.err), std::string::npos) << st.error().String();
  }
  EXPECT_TRUE(k.got.empty());
  EXPECT_EQ(d.Log().find("rip=127.0.0.2"), std::string::npos) << d.Log();
}

// A server of our own script: the greeting, then to each command the bytes of the next reply
// file, its "TAG" replaced by the command's tag.
const char* kScriptedImap = R"PY(
import socket, sys
port, replies = int(sys.argv[1]), [open(a, "rb").read() for a in sys.argv[2:]]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(1)
print("ready", flush=True)
s.settimeout(60)
c, _ = s.accept()
c.settimeout(60)
f = c.makefile("rb")
c.sendall(b"* OK [CAPABILITY IMAP4rev1] ready\r\n")
for r in replies:
    tag = f.readline().split(b" ")[0]
    c.sendall(r.replace(b"TAG", tag))
f.readline()
c.close()
)PY";

// Replies of the server are parsed by recursion over their lists: one made of nothing but
// opening brackets ran it off the stack and took the process down. Lists nested too deep are
// passed over whole, and the items after them keep their literals.
TEST(ImapReceiver, DeeplyNestedRepliesArePassedOver) {
  tests::TempDir dir{"em-imap-nest"};
  uint16_t port = tests::FreePort();
  std::string script = dir.File("imap.py");
  std::ofstream(script) << kScriptedImap;
  const std::string deep(1 << 20, '('), nest(1000, '('), unnest(1000, ')');
  struct Case {
    std::vector<std::string> replies;  // to NOOP, LOGIN, LIST, STATUS...
    std::string box;                   // the mailbox listed, if it gets that far
  } cases[] = {
      {{"* " + deep + "\r\nTAG OK done\r\n", "TAG NO refused\r\n"}, ""},
      {{"TAG OK done\r\n", "TAG OK in\r\n",
        // The deep list holds a quoted ")" and a literal; the name after it is a literal too.
        "* LIST (\\Marked " + nest + "\"a)\" {1}\r\n(" + unnest + ") \"/\" {5}\r\nINBOX\r\n" +
            "TAG OK listed\r\n",
        "TAG NO refused\r\n"},
       "INBOX"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{script, std::to_string(port)};
    for (size_t i = 0; i < c.replies.size(); i++) {
      args.push_back(dir.File("reply" + std::to_string(i)));
      std::ofstream(args.back(), std::ios::binary) << c.replies[i];
    }
    tests::Process p("/usr/bin/python3", args);
    ASSERT_TRUE(p.WaitLine("ready", 10s)) << p.Output();
    Keeper k;
    auto e = Account("127.0.0.1", port, "pw");
    auto st = e.ReceiveMail(&k);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().String().find("refused"), std::string::npos) << st.error().String();
    auto boxes = e.MailBoxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].Name, c.box);
      EXPECT_EQ(boxes[0].Delimiter, "/");
      EXPECT_EQ(boxes[0].Attributes.front(), "\\Marked");
    }
    p.Wait(10s);
  }
}

}  // namespace
}  // namespace tavmira::EmailService
