// Sending mail over SMTP through libcurl, with the checks that keep a header from being
// forged and the password from crossing the network in the clear.
#include "EmailService/email.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "pub/format.h"
#include "pub/tools.h"

namespace tavmira::EmailService {

namespace {

// Builds a mail message and sends it to an SMTP server in one blocking libcurl transfer. SendMail
// checks its input, splits the recipients, sets up the transfer and turns its outcome into a
// pub::Status. During the transfer OnReply collects the server's replies and OnRead supplies the
// message, both through the same Upload on SendMail's stack, which lets OnRead decide from the
// replies whether any mail goes out.
log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[em]");
  return *l;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

struct Upload {
  std::string data;
  size_t pos = 0;
  std::string replies;  // the server's reply lines so far
  bool noAuth = false;
};

// Returning fewer bytes than were offered would make libcurl fail the transfer, so the full count
// is reported.
size_t OnReply(char* p, size_t size, size_t n, void* ud) {
  static_cast<Upload*>(ud)->replies.append(p, size * n);
  return size * n;
}

size_t OnRead(char* p, size_t size, size_t n, void* ud) {
  auto* u = static_cast<Upload*>(ud);
  // The data phase starts only after authentication; a server that offered none gets no mail.
  if (u->pos == 0 && u->replies.find("AUTH") == std::string::npos) {
    // Lets SendMail tell this abort from other failures, which the libcurl code alone would not
    // explain.
    u->noAuth = true;
    return CURL_READFUNC_ABORT;
  }
  // Once all data is out this gives 0, which libcurl takes as the end of the mail.
  size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(p, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

}  // namespace

std::string BuildMessage(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body, const std::string& type) {
  std::string ct = type == "html" ? "Content-Type: text/html; charset=UTF-8"
                                  : "Content-Type: text/plain; charset=UTF-8";
  // A line break in from, to or subject would begin a header of its own, and nothing is checked
  // here: SendMail does that before calling.
  return "To: " + to + "\r\nFrom: " + from + "<" + from + ">\r\nSubject: " + subject + "\r\n" + ct +
         "\r\n\r\n" + body;
}

std::vector<std::string> Recipients(const std::string& to) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes to.size(), where a trailing ";" leaves an empty piece: "a@x;b@x;" has 8
  // characters, so the last round starts at 8, adds nothing and moves start to 9.
  while (start <= to.size()) {
    size_t end = to.find(';', start);
    if (end == std::string::npos) end = to.size();
    if (end > start) out.push_back(to.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

pub::Status EmailService::SendMail(const std::string& to, const std::string& subject,
                                   const std::string& body, const std::string& type) const {
  Log().Info("SendMail,to:%s sub:%s", to, subject);
  if (HasLineBreak(UserName) || HasLineBreak(to) || HasLineBreak(subject))
    return pub::FailText("smtp: A line must not contain CR or LF");
  auto rcpts = Recipients(to);
  if (rcpts.empty()) return pub::FailText("no recipient");
  // Counts what is left after empty pieces are dropped: 50 recipients pass, 51 do not.
  if (rcpts.size() > kMaxRecipients)
    return pub::FailText(pub::Sprintf("too many recipients: %d", int(rcpts.size())));
  std::string addr = pub::Sprintf("%s:%d", SmtpHost, SmtpPort);
  Log().Trace("smtp.SendMail %s %s", addr, UserName);

  static std::once_flag once;
  // Global setup must finish before a handle is made; concurrent first calls wait here for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return pub::FailText("smtp: cannot make a request");
  curl_slist* list = nullptr;
  // curl_slist_append copies the string, so the temporary may go, but the list itself must live
  // until the transfer ends.
  for (const auto& r : rcpts) list = curl_slist_append(list, ("<" + r + ">").c_str());
  Upload u;
  u.data = BuildMessage(UserName, to, subject, body, type);
  // The path of the URL is the greeting's name.
  std::string host = SmtpHost.find(':') != std::string::npos ? "[" + SmtpHost + "]" : SmtpHost;
  std::string url = "smtp://" + host + ":" + std::to_string(SmtpPort) + "/localhost";
  bool local = pub::IsLocalMailHost(SmtpHost);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L);
  // A server that stops taking the mail ends the send after a minute without a byte; libcurl
  // times out only the replies to commands, not the mail's data.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // With CURLUSESSL_ALL the transfer fails before the login if TLS cannot be had; CURLUSESSL_TRY
  // goes on in plain text, accepted only for a local server.
  curl_easy_setopt(h, CURLOPT_USE_SSL, long(local ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_USERNAME, UserName.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, PassWord.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + UserName + ">").c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, list);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &u);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnReply);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &u);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  // Comes before the rc checks, since OnRead's abort also sets rc and would otherwise surface as a
  // general libcurl error.
  if (u.noAuth) return pub::FailText("smtp: server doesn't support AUTH");
  if (rc == CURLE_USE_SSL_FAILED) return pub::FailText("unencrypted connection");
  if (rc != CURLE_OK) return pub::FailText(std::string("smtp: ") + curl_easy_strerror(rc));
  return {};
}

}  // namespace tavmira::EmailService
