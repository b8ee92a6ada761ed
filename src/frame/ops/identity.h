// The node's identity services of one pass (users, groups, data rights, credit, the signer)
// behind the server's Owners, and the facade's operations on them: login and logout,
// registration and user information, tokens, user groups and the node's variables.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/types.h"
#include "credit/credit.h"
#include "cryp/cryp.h"
#include "frame/ops/objects.h"
#include "frame/ops/server.h"
#include "platform/value/record.h"
#include "pub/format.h"
#include "user/group.h"
#include "user/login.h"
#include "user/owners.h"
#include "user/rights.h"

namespace tavmira::frame {

class Server;
using Texts = std::vector<std::string>;
using ParamMap = std::map<std::string, std::string>;

// The users package of one pass. Made by the server's owners maker, filled by the steps of
// the initialisation in their order; read-only for the facade once the pass serves.
struct Identity {
  user::OwnersPtr owners;
  user::UserGroups groups;
  user::DataRights rights;
  std::unique_ptr<credit::CreditManger> credit;

  // The node's signer (null before InitMasterOwner).
  user::CertUserPtr Signer() const { return owners ? owners->GetSystemOwner() : nullptr; }
};

// The real user registry for the server.
std::shared_ptr<Owners> NewUserOwners(Server& s);

// The identity of the server's pass, or null (no pass, or a stand-in registry).
Identity* IdentOf(Server& s);

// ---- login ----

// Logs in by name, by token or as guest (types: only the first is looked at).
Result<api::LoginReply> Login(Server& s, const std::string& first, const std::string& second,
                              const Texts& types);

// What a parameter map proves: the user (may be empty) and the token read (may be absent).
struct AuthResult {
  std::string uid;
  std::optional<cryp::PPT> ppt;
};
// Authenticates by "name"/"pass", then by token; consumed keys are removed on success only.
Result<AuthResult> paramAuth(Server& s, ParamMap& m);
// The first non-empty of "ppt", "context_ppt", "context_ppttest", "context_ppttest2", read
// and checked for trust and period; none when all are empty.
Result<std::optional<cryp::PPT>> readPPTFromMap(const ParamMap& m, const cryp::CertGeter* pool);

// The user record of a login session (2, 1010, or 5 without the users package).
Result<user::UserPtr> SessionUser(Server& s, const std::string& sid);

// ---- registration and user information ----

// "key=value" items split at ";"; items without exactly one "=" are dropped.
ParamMap str2KVMap(const std::string& text);
bool isEmail(const std::string& text);
// 0 pass, 1 the password rows do not read, 3 no match (cmp absent: 0 once the row reads).
int checkAuthInfo(api::RedisDataer& db, const std::string& name,
                  const std::function<bool(const std::string& stored)>* cmp);
Status setUserInfo(Server& s, const std::string& uid, const std::string& name,
                   const std::string& newPass, const std::string& email,
                   const std::function<bool(const std::string& stored)>* cmp);

// The session user's certificate, issued by the system owner, as text (public half only).
Result<std::string> getUserCertBySid(Server& s, const std::string& sid);

// ---- groups ----

// The group of an id, or of a name with kind "name"; null when none.
Result<std::shared_ptr<api::UserGroup>> GetUserGroup(Server& s, const std::string& idOrName,
                                                     const std::string& kind);

// ---- variables ----

Result<Value> GetVar(Server& s, const WebApi& w, const std::string& sid, const std::string& name,
                     const Texts& args);
Result<platform::value::Bytes> GetGobVar(Server& s, const WebApi& w, const std::string& sid,
                                         const std::string& name, const Texts& args);
// The IP address of "ip:port" ("" without a colon).
std::string getIpFromShortUrl(const std::string& addr);

}  // namespace tavmira::frame
