// Receiving mail over IMAP: libcurl carries the connection (plain, or TLS with the certificate
// checked against ImapHost) and a small client here speaks the commands, reading literals by
// their announced length so that a message's own lines never pass for a reply.
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "EmailService/email.h"
#include "log/log.h"
#include "pub/format.h"
#include "pub/tools.h"

namespace tavmira::EmailService {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time-outs: connecting, each command's reply (renewed by every byte), and the farewell.
constexpr auto kConnectTimeout = 30s;
constexpr auto kReplyTimeout = 60s;
constexpr auto kLogoutTimeout = 30s;
// One reply (a line and its literals) may not grow past this: a server cannot make the node
// hold more than one large message at a time.
constexpr size_t kMaxReply = 256u << 20;

log::Logger& ImapLog() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[em]");
  return *l;
}

// One item of a reply: an atom (NIL and numbers included), a string (quoted or literal) or a
// parenthesized list.
struct Item {
  enum Kind { Atom, String, List } kind = Atom;
  std::string text;
  std::vector<Item> items;
  bool Is(std::string_view s) const {
    return kind == Atom && text.size() == s.size() &&
           std::equal(s.begin(), s.end(), text.begin(), [](char a, char b) {
             return std::toupper(uint8_t(a)) == std::toupper(uint8_t(b));
           });
  }
};

// One untagged reply: the line's text with every literal replaced by a zero byte and the
// literals in order.
struct Untagged {
  std::string line;
  std::vector<std::string> literals;
};

// Parses the items of an untagged reply (after "* ").
class Parser {
 public:
  explicit Parser(const Untagged& u) : u_(u) {}

  std::vector<Item> All() {
    std::vector<Item> out;
    while (Skip()) out.push_back(One());
    return out;
  }

 private:
  bool Skip() {
    while (p_ < u_.line.size() && u_.line[p_] == ' ') p_++;
    return p_ < u_.line.size() && u_.line[p_] != ')';
  }

  Item One() {
    const std::string& s = u_.line;
    Item it;
    char c = s[p_];
    if (c == '(') {
      p_++;
      it.kind = Item::List;
      if (depth_ >= kMaxDepth) {
        SkipList();
        return it;
      }
      depth_++;
      while (Skip()) it.items.push_back(One());
      depth_--;
      if (p_ < s.size()) p_++;  // ')'
    } else if (c == '"') {
      it.kind = Item::String;
      for (p_++; p_ < s.size() && s[p_] != '"'; p_++) {
        if (s[p_] == '\\' && p_ + 1 < s.size()) p_++;
        it.text += s[p_];
      }
      p_++;
    } else if (c == '\0') {
      it.kind = Item::String;
      if (lit_ < u_.literals.size()) it.text = u_.literals[lit_++];
      p_++;
    } else {
      // An atom; a section such as BODY[HEADER.FIELDS (A B)] belongs to it whole.
      int depth = 0;
      while (p_ < s.size()) {
        char d = s[p_];
        if (d == '[') depth++;
        if (d == ']') depth--;
        if (depth <= 0 && (d == ' ' || d == '(' || d == ')' || d == '\0')) break;
        it.text += d;
        p_++;
      }
    }
    return it;
  }

  // Passes over the rest of a list whose '(' is behind p_, without descending into it; its
  // literals are counted off so that later items still get theirs.
  void SkipList() {
    const std::string& s = u_.line;
    for (int open = 1; p_ < s.size() && open > 0; p_++) {
      char c = s[p_];
      if (c == '(') open++;
      if (c == ')') open--;
      if (c == '\0') lit_++;
      if (c == '"') {
        for (p_++; p_ < s.size() && s[p_] != '"'; p_++) {
          if (s[p_] == '\\') p_++;
        }
      }
    }
    p_ = std::min(p_, s.size());
  }

  // Lists nest at most this deep; deeper ones are left empty, so a reply of nothing but
  // opening brackets cannot run the parser's recursion off the stack.
  static constexpr int kMaxDepth = 64;

  const Untagged& u_;
  size_t p_ = 0;
  size_t lit_ = 0;
  int depth_ = 0;
};

// An argument as IMAP wants it: quoted when it is plain printable text, else a literal.
struct Arg {
  std::string text;
  bool literal = false;
};

Arg Astring(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return uint8_t(c) >= 0x20 && uint8_t(c) < 0x7f;
  });
  if (!plain && !s.empty()) return {s, true};
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return {q + "\"", false};
}

struct Reply {
  std::vector<Untagged> untagged;
  std::string status;  // OK, NO or BAD
  std::string text;
};

class Conn {
 public:
  ~Conn() {
    if (h_) curl_easy_cleanup(h_);
  }

  pub::Status Open(const std::string& host, int64_t port, bool tls) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
    if (!h_) return pub::FailText("imap: cannot make a connection");
    // libcurl only connects (and shakes hands); the commands are ours.
    std::string h =
        host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    std::string url = (tls ? "https://" : "http://") + h + ":" + std::to_string(port) + "/";
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, long(kConnectTimeout.count()));
    CURLcode rc = curl_easy_perform(h_);
    if (rc != CURLE_OK) return pub::FailText(std::string("imap: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &sock_);
    return {};
  }

  // The server's greeting; its capabilities when it lists them.
  pub::Status Greeting(std::vector<std::string>& caps) {
    auto line = ReadLine(Clock::now() + kReplyTimeout);
    if (!line) return std::unexpected(line.error());
    if (line->starts_with("* BYE")) return pub::FailText("imap: " + line->substr(2));
    if (!line->starts_with("* OK") && !line->starts_with("* PREAUTH"))
      return pub::FailText("imap: unexpected greeting");
    Caps(*line, caps);
    return {};
  }

  // Sends one command and reads to its tagged reply.
  pub::Result<Reply> Command(const std::string& name, const std::vector<Arg>& args,
                             std::chrono::seconds timeout = kReplyTimeout) {
    idle_ = timeout;
    std::string tag = pub::Sprintf("T%d", ++tag_);
    std::string out = tag + " " + name;
    for (const auto& a : args) {
      out += ' ';
      if (!a.literal) {
        out += a.text;
        continue;
      }
      out += pub::Sprintf("{%d}\r\n", int64_t(a.text.size()));
      if (auto st = Send(out); !st) return std::unexpected(st.error());
      out.clear();
      // Wait for the server's go-ahead before the literal's bytes.
      for (;;) {
        auto l = ReadLine(Clock::now() + timeout);
        if (!l) return std::unexpected(l.error());
        if (l->starts_with("+")) break;
        if (l->starts_with(tag + " ")) return pub::FailText("imap: " + l->substr(tag.size() + 1));
      }
      out = a.text;
    }
    out += "\r\n";
    if (auto st = Send(out); !st) return std::unexpected(st.error());
    Reply r;
    for (;;) {
      auto deadline = Clock::now() + timeout;
      auto l = ReadLine(deadline);
      if (!l) return std::unexpected(l.error());
      if (l->starts_with(tag + " ")) {
        std::string rest = l->substr(tag.size() + 1);
        size_t sp = rest.find(' ');
        r.status = rest.substr(0, sp);
        r.text = sp == std::string::npos ? "" : rest.substr(sp + 1);
        return r;
      }
      if (!l->starts_with("* ")) continue;  // a stray continuation: nothing of ours waits
      Untagged u;
      u.line = l->substr(2);
      // A line ending in {N} announces N bytes, after which the reply goes on.
      while (u.line.ends_with("}")) {
        size_t open = u.line.rfind('{');
        if (open == std::string::npos) break;
        std::string n = u.line.substr(open + 1, u.line.size() - open - 2);
        if (n.ends_with("+")) n.pop_back();
        if (n.empty() || n.size() > 10 ||
            !std::all_of(n.begin(), n.end(), [](char d) { return d >= '0' && d <= '9'; }))
          break;
        size_t len = std::stoull(n);
        if (len > kMaxReply) return pub::FailText("imap: reply too large");
        u.line.resize(open);
        u.line += '\0';
        auto lit = ReadBytes(len, deadline);
        if (!lit) return std::unexpected(lit.error());
        u.literals.push_back(std::move(*lit));
        auto more = ReadLine(deadline);
        if (!more) return std::unexpected(more.error());
        u.line += *more;
        if (u.line.size() > kMaxReply) return pub::FailText("imap: reply too large");
      }
      r.untagged.push_back(std::move(u));
    }
  }

  // Capabilities named in a "[CAPABILITY ...]" code of a status line.
  static void Caps(const std::string& line, std::vector<std::string>& caps) {
    size_t at = line.find("[CAPABILITY ");
    if (at == std::string::npos) return;
    size_t end = line.find(']', at);
    std::string list = line.substr(at + 12, end - at - 12);
    caps.clear();
    for (size_t p = 0; p < list.size();) {
      size_t sp = list.find(' ', p);
      if (sp == std::string::npos) sp = list.size();
      if (sp > p) caps.push_back(list.substr(p, sp - p));
      p = sp + 1;
    }
  }

 private:
  pub::Status Wait(bool forWrite, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return pub::FailText("imap: i/o timeout");
    pollfd p{int(sock_), short(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n == 0) return pub::FailText("imap: i/o timeout");
    return {};
  }

  pub::Status Send(const std::string& data) {
    auto deadline = Clock::now() + kReplyTimeout;
    for (size_t off = 0; off < data.size();) {
      size_t n = 0;
      CURLcode rc = curl_easy_send(h_, data.data() + off, data.size() - off, &n);
      if (rc == CURLE_AGAIN) {
        if (auto st = Wait(true, deadline); !st) return st;
        continue;
      }
      if (rc != CURLE_OK) return pub::FailText(std::string("imap: ") + curl_easy_strerror(rc));
      off += n;
    }
    return {};
  }

  // More bytes into buf_; the deadline is renewed by each arrival.
  pub::Status Fill(Clock::time_point& deadline) {
    char chunk[16384];
    for (;;) {
      size_t n = 0;
      CURLcode rc = curl_easy_recv(h_, chunk, sizeof chunk, &n);
      if (rc == CURLE_AGAIN) {
        if (auto st = Wait(false, deadline); !st) return st;
        continue;
      }
      if (rc != CURLE_OK) return pub::FailText(std::string("imap: ") + curl_easy_strerror(rc));
      if (n == 0) return pub::FailText("imap: connection closed");
      buf_.append(chunk, n);
      deadline = std::max(deadline, Clock::now() + idle_);
      return {};
    }
  }

  pub::Result<std::string> ReadLine(Clock::time_point deadline) {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        if (line.ends_with('\r')) line.pop_back();
        buf_.erase(0, nl + 1);
        scan_ = 0;
        return line;
      }
      scan_ = buf_.size();
      if (buf_.size() > kMaxReply) return pub::FailText("imap: reply too large");
      if (auto st = Fill(deadline); !st) return std::unexpected(st.error());
    }
  }

  pub::Result<std::string> ReadBytes(size_t n, Clock::time_point deadline) {
    while (buf_.size() < n)
      if (auto st = Fill(deadline); !st) return std::unexpected(st.error());
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    scan_ = 0;
    return out;
  }

  CURL* h_ = nullptr;
  curl_socket_t sock_ = CURL_SOCKET_BAD;
  std::string buf_;
  size_t scan_ = 0;  // buf_ holds no line break before this
  int tag_ = 0;
  std::chrono::seconds idle_ = kReplyTimeout;  // how long a reply may stay silent
};

// The untagged replies that answer a command, by the command's name; the rest are the
// server's own news (EXISTS, RECENT, ...).
bool Answers(const std::string& name, const std::vector<Item>& items) {
  if (name == "SELECT") return true;
  if (name == "FETCH" || name == "STORE") return items.size() > 1 && items[1].Is("FETCH");
  return !items.empty() && items[0].Is(name);
}

// Runs one command with the checks and log lines every command gets.
pub::Result<Reply> Run(Conn& c, const std::string& name, const std::vector<Arg>& args,
                       std::chrono::seconds timeout = kReplyTimeout) {
  auto r = c.Command(name, args, timeout);
  if (r && r->status != "OK")
    r = pub::FailText(r->status == "NO" || r->status == "BAD" ? r->text
                                                              : "imap: bad reply " + r->status);
  if (!r) {
    ImapLog().Error("--- %s ---\n%v\n\n", name, r.error().String());
    return r;
  }
  int own = 0, other = 0;
  for (const auto& u : r->untagged) {
    auto items = Parser(u).All();
    (Answers(name, items) ? own : other)++;
  }
  ImapLog().Trace("--- %s ---\n%d command response(s), %d unilateral response(s)\n%s %s\n\n", name,
                  own, other, r->status, r->text);
  return r;
}

std::string SeqSet(const std::vector<int64_t>& seqs) {
  std::string s;
  for (int64_t n : seqs) s += (s.empty() ? "" : ",") + std::to_string(n);
  return s;
}

}  // namespace

std::vector<MailBox> EmailService::MailBoxes() const {
  std::lock_guard l(recv_mu_);
  return boxes_;
}

pub::Status EmailService::ReceiveMail(EmailHandler* handler) {
  if (!handler) return pub::FailText("handler不能为空");
  std::lock_guard l(recv_mu_);
  bool tls = ImapPort == 993;
  // The password goes out in the clear only to this machine.
  if (!tls && !pub::IsLocalMailHost(ImapHost)) return pub::FailText("unencrypted connection");
  ImapLog().Trace(tls ? "DialTLSing..." : "Dialing...");
  Conn c;
  if (auto st = c.Open(ImapHost, ImapPort, tls); !st) return st;
  std::vector<std::string> caps;
  if (auto st = c.Greeting(caps); !st) return st;
  if (caps.empty()) {
    auto r = Run(c, "CAPABILITY", {});
    if (!r) return std::unexpected(r.error());
    for (const auto& u : r->untagged) {
      auto items = Parser(u).All();
      if (items.empty() || !items[0].Is("CAPABILITY")) continue;
      for (size_t i = 1; i < items.size(); i++) caps.push_back(items[i].text);
    }
  }
  bool hasId = std::any_of(caps.begin(), caps.end(), [](const std::string& s) {
    return Item{Item::Atom, s, {}}.Is("ID");
  });
  if (hasId)
    if (auto r = Run(c, "ID", {{"(\"name\" \"TavmiraImap\")"}}); !r)
      return std::unexpected(r.error());
  if (auto r = Run(c, "NOOP", {}); !r) return std::unexpected(r.error());
  // The login line is never logged.
  if (auto r = Run(c, "LOGIN", {Astring(UserName), Astring(PassWord)}); !r)
    return std::unexpected(r.error());
  auto list = Run(c, "LIST", {{"\"\""}, {"\"*\""}});
  if (!list) return std::unexpected(list.error());
  boxes_.clear();
  for (const auto& u : list->untagged) {
    auto items = Parser(u).All();
    if (items.size() < 4 || !items[0].Is("LIST")) continue;
    MailBox b;
    for (const auto& a : items[1].items) b.Attributes.push_back(a.text);
    if (!items[2].Is("NIL")) b.Delimiter = items[2].text;
    b.Name = items[3].text;
    boxes_.push_back(std::move(b));
  }
  auto logout = [&] { (void)Run(c, "LOGOUT", {}, kLogoutTimeout); };
  // A name that only holds others (or no longer exists) has no messages and refuses STATUS
  // and SELECT: asking it would end every receive from such an account.
  auto selectable = [](const MailBox& b) {
    return std::none_of(b.Attributes.begin(), b.Attributes.end(), [](const std::string& a) {
      Item it{Item::Atom, a, {}};
      return it.Is("\\Noselect") || it.Is("\\NonExistent");
    });
  };
  for (auto& b : boxes_) {
    if (!selectable(b)) continue;
    auto st = Run(c, "STATUS", {Astring(b.Name), {"(MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)"}});
    if (!st) {
      logout();
      return std::unexpected(st.error());
    }
    for (const auto& u : st->untagged) {
      auto items = Parser(u).All();
      if (items.size() <= 2 || !items[0].Is("STATUS")) continue;
      const auto& kv = items[2].items;
      for (size_t i = 0; i + 1 < kv.size(); i += 2) b.Status[kv[i].text] = kv[i + 1].text;
    }
  }
  for (const auto& b : boxes_) {
    if (!selectable(b)) continue;
    if (auto r = Run(c, "SELECT", {Astring(b.Name)}); !r) return std::unexpected(r.error());
    auto found = Run(c, "SEARCH", {{"CHARSET"}, {"UTF-8"}, {"UNSEEN"}});
    if (!found) return std::unexpected(found.error());
    std::vector<int64_t> seqs;
    for (const auto& u : found->untagged) {
      auto items = Parser(u).All();
      if (items.empty() || !items[0].Is("SEARCH")) continue;
      for (size_t i = 1; i < items.size(); i++)
        if (auto n = std::strtoll(items[i].text.c_str(), nullptr, 10); n > 0) seqs.push_back(n);
    }
    if (seqs.empty()) continue;
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    auto got = Run(c, "FETCH", {{SeqSet(seqs)}, {"(FLAGS INTERNALDATE RFC822.SIZE BODY[])"}});
    if (!got) return std::unexpected(got.error());
    // A message's text may come in any of the replies that name its number.
    std::map<int64_t, std::string> texts;
    for (const auto& u : got->untagged) {
      auto items = Parser(u).All();
      if (items.size() < 3 || !items[1].Is("FETCH")) continue;
      int64_t n = std::strtoll(items[0].text.c_str(), nullptr, 10);
      const auto& kv = items[2].items;
      for (size_t i = 0; i + 1 < kv.size(); i += 2)
        if (kv[i].Is("BODY[]")) texts[n] = kv[i + 1].text;
    }
    std::vector<int64_t> del;
    for (const auto& [n, text] : texts) {
      if (handler->HandleImapMail(text)) {
        ImapLog().Debug("append rlt[i]:%v,%d", true, n);
        del.push_back(n);
      }
    }
    if (del.empty()) continue;
    ImapLog().Debug("del[%v]", SeqSet(del));
    if (auto r = Run(c, "STORE", {{SeqSet(del)}, {"+FLAGS"}, {"(\\Deleted)"}}); !r)
      return std::unexpected(r.error());
  }
  logout();
  return {};
}

}  // namespace tavmira::EmailService
