// The node's mail account: sending one mail over SMTP with the account's settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pub/err.h"

namespace tavmira::EmailService {

// The account settings (the configuration's "ES").
struct EmailInfo {
  std::string SmtpHost;  // also the name TLS and authentication check
  int64_t SmtpPort = 0;
  std::string ImapHost;
  int64_t ImapPort = 0;
  std::string UserName;  // also the sender address
  std::string PassWord;  // never logged

  void SetUserInfo(std::string name, std::string pass) {
    UserName = std::move(name);
    PassWord = std::move(pass);
  }
  void SetSmtpInfo(std::string host, int64_t port) {
    SmtpHost = std::move(host);
    SmtpPort = port;
  }
  void SetImapInfo(std::string host, int64_t port) {
    ImapHost = std::move(host);
    ImapPort = port;
  }
};

// At most this many envelope recipients per mail.
inline constexpr size_t kMaxRecipients = 50;

// The message bytes: the To, From and Subject lines, the content type ("html" exactly gives
// text/html, anything else text/plain), a blank line and the body as given.
std::string BuildMessage(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body, const std::string& type);

// The envelope recipients: to split at ";", empty pieces skipped.
std::vector<std::string> Recipients(const std::string& to);

class EmailService : public EmailInfo {
 public:
  // Sends one mail: EHLO "localhost", STARTTLS when offered (the certificate checked against
  // SmtpHost; required unless the server is the local host), PLAIN authentication (the server
  // must offer AUTH), then the mail. Lines starting with "." are escaped on the wire.
  pub::Status SendMail(const std::string& to, const std::string& subject, const std::string& body,
                       const std::string& type) const;
};

}  // namespace tavmira::EmailService
