// The node's mail account: sending one mail over SMTP and receiving the unseen ones over IMAP
// with the account's settings.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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

// Takes the text of one received message; true when it was handled (the message is then
// flagged \Deleted on the server).
class EmailHandler {
 public:
  virtual ~EmailHandler() = default;
  virtual bool HandleImapMail(const std::string& text) = 0;
};

// One mailbox of the account: its listing entry and the last status the server gave.
struct MailBox {
  std::vector<std::string> Attributes;
  std::string Delimiter;  // empty when the server has none (NIL)
  std::string Name;
  std::map<std::string, std::string> Status;  // MESSAGES, UNSEEN, ... as the server sent them
};

class EmailService : public EmailInfo {
 public:
  EmailService() = default;
  // A copy takes the settings and the mailbox list, never a receive in progress.
  EmailService(const EmailService& o) : EmailInfo(o), boxes_(o.MailBoxes()) {}
  EmailService& operator=(const EmailService& o) {
    if (this == &o) return *this;
    auto boxes = o.MailBoxes();
    std::lock_guard l(recv_mu_);
    EmailInfo::operator=(o);
    boxes_ = std::move(boxes);
    return *this;
  }

  // Sends one mail: EHLO "localhost", STARTTLS when offered (the certificate checked against
  // SmtpHost; required unless the server is the local host), PLAIN authentication (the server
  // must offer AUTH), then the mail. Lines starting with "." are escaped on the wire.
  pub::Status SendMail(const std::string& to, const std::string& subject, const std::string& body,
                       const std::string& type) const;

  // Hands every unseen message of every mailbox to handler: TLS from the start when ImapPort is
  // 993, else in plain, where the login is sent only to the local host ("unencrypted
  // connection" otherwise). Accepted messages are flagged \Deleted; declined ones stay seen.
  // Calls on one service run one after the other.
  pub::Status ReceiveMail(EmailHandler* handler);

  // The mailboxes the last ReceiveMail listed.
  std::vector<MailBox> MailBoxes() const;

 private:
  mutable std::mutex recv_mu_;  // guards boxes_ and keeps one receive running at a time
  std::vector<MailBox> boxes_;
};

}  // namespace tavmira::EmailService
