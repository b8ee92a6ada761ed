// Mail through the node's account: the facade's SendMail and the action "sendmail" end here.
// Both are the system owner's alone, else any self-registered user would relay through the
// node's account.
#include "EmailService/email.h"
#include "frame/ops/netapi.h"
#include "frame/ops/objects.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/vars.h"
#include "frame/ops/webapi.h"

namespace tavmira::frame {

Status SendConfiguredMail(Server& s, const std::string& to, const std::string& subject,
                          const std::string& body, const std::string& type) {
  EmailService::EmailService e;
  e.SetSmtpInfo(s.ES.SmtpHost, s.ES.SmtpPort);
  e.SetImapInfo(s.ES.ImapHost, s.ES.ImapPort);
  e.SetUserInfo(s.ES.UserName, s.ES.PassWord);
  return e.SendMail(to, subject, body, type);
}

void AddMailOps(OpTable& t) {
  t["SendMail"] = [](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    auto [sid, to, subject, body, type] = a.Typed<sig::SendMail>();
    if (a.err) return pub::Fail(a.err);
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    return EmptyReply(SendConfiguredMail(w.s, to, subject, body, type));
  };
}

}  // namespace tavmira::frame
