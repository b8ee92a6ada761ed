// Logins by name, by token or as guest, logout, and the authentication of a parameter map.
// Passwords, tokens and session ids never reach a log line.
#include "frame/ops/identity.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

// The withdrawn login form (no type at all).
constexpr const char* kOldLogin = "旧的登录方式已经被废弃";

// The last step shared by the name and token logins. It checks no credentials itself, so callers
// must have established uid first; the reply pairs the new session with that same uid.
Result<api::LoginReply> loginByUserID2(Server& s, const std::string& uid) {
  Log().Debug("GetUserIDByPPT2 userid=%s", uid);
  auto sid = s.CreateSession(uid);
  if (!sid) {
    Log().Debug("createSession fail err=%s", sid.error().String());
    return pub::Fail(sid.error());
  }
  Log().Debug("Login ok userid=%s", uid);
  return api::LoginReply{*sid, uid};
}

Result<api::LoginReply> loginByPPT2(Server& s, const std::string& text) {
  Log().Debug("loginByPPT2");
  auto [ppt, err] = cryp::ReadPPT(text);
  if (err) {
    Log().Error("loginByPPT2 err:[%s]", err.String());
    return pub::Fail(err);
  }
  // Expiry is tested before the user lookup, so an expired token ends here without a database
  // read.
  if (ppt.IsExpired()) return pub::FailText("ppt is expired!");
  auto uid = user::GetUserIDByPPT(&ppt, s.GetSysDataer());
  if (!uid) return pub::Fail(uid.error());
  return loginByUserID2(s, *uid);
}

}  // namespace

Result<api::LoginReply> Login(Server& s, const std::string& first, const std::string& second,
                              const Texts& types) {
  // The first argument is logged only for "byname", because for the token types it is the token
  // itself. The emptiness test guards types[0], as a call without types is also logged before it
  // is refused.
  if (!types.empty() && types[0] == "byname") {
    Log().Info("Login types=%v name=%s", types, first);
  } else {
    Log().Info("Login types=%v", types);
  }
  if (types.empty()) return pub::FailText(kOldLogin);
  const std::string& t = types[0];
  // Guests are served before the identity check below, so they can log in while the users package
  // is absent.
  if (t == "byguest") {
    auto sid = s.CreateSession("");
    return api::LoginReply{sid ? *sid : std::string(), ""};
  }
  // An unknown type is refused before IdentOf is asked, so the caller learns of the wrong type
  // even without the users package.
  if (t != "byname" && t != "byppt" && t != "byppt2")
    return pub::Fail(user::ErrLoginTypeUnknown->Format(t));
  if (!IdentOf(s)) return pub::Fail(pub::ErrToBeContinued);
  if (t == "byname") {
    auto uid = user::CheckNameAndPass(first, second, s.GetSysDataer());
    if (!uid) return pub::Fail(uid.error());
    return loginByUserID2(s, *uid);
  }
  // Both "byppt" and "byppt2" end here, and second is ignored for them.
  return loginByPPT2(s, first);
}

Result<std::optional<cryp::PPT>> readPPTFromMap(const ParamMap& m, const cryp::CertGeter* pool) {
  for (const char* k : {"ppt", "context_ppt", "context_ppttest", "context_ppttest2"}) {
    auto it = m.find(k);
    if (it == m.end() || it->second.empty()) continue;
    // The first filled key decides. With "ppt" empty and "context_ppt" filled, the latter is read;
    // with "ppt" filled but failing the check, the call fails and the later keys are not tried.
    auto p = user::ReadPPTAndCheck(it->second, pool);
    if (!p) return pub::Fail(p.error());
    return std::optional<cryp::PPT>(std::move(*p));
  }
  // Having no token is a success holding an empty optional, which callers must tell apart from a
  // failed check.
  return std::optional<cryp::PPT>();
}

Result<AuthResult> paramAuth(Server& s, ParamMap& m) {
  AuthResult r;
  auto& db = s.GetSysDataer();
  if (auto it = m.find("name"); it != m.end() && !it->second.empty()) {
    auto pass = m.find("pass");
    // A missing "pass" is checked as an empty password. A failed check is only logged, since a
    // token may still prove the user.
    auto uid = user::CheckNameAndPass(it->second, pass == m.end() ? "" : pass->second, db);
    if (!uid) {
      Log().Debug("paramAuth checkpass %s", uid.error().String());
    } else {
      Log().Debug("checkpass ok bid=%s", *uid);
      r.uid = *uid;
      m.erase("name");
      m.erase("pass");
    }
  }
  // Read even when the name has already proven the user, so a bad token fails the call despite a
  // good password.
  auto ppt = readPPTFromMap(m, s.CertPool());
  if (!ppt) return pub::Fail(ppt.error());
  r.ppt = std::move(*ppt);
  // The token names the user only if the password did not; otherwise it is just returned beside
  // the uid.
  if (r.uid.empty() && r.ppt) {
    auto uid = user::GetUserIDByPPT(&*r.ppt, db);
    if (!uid) {
      Log().Debug("paramAuth getUserIDbyPPTInfo %s", uid.error().String());
      return pub::Fail(uid.error());
    }
    Log().Debug("getUserIDbyPPTInfo reply uid=%s", *uid);
    // An empty uid is no error: the result then carries the token without a user, and the map
    // keeps its "ppt".
    if (!uid->empty()) {
      Log().Debug("checkppt ok uid=%s", *uid);
      r.uid = *uid;
      m.erase("ppt");
    }
  }
  return r;
}

namespace {

Result<std::vector<Value>> LoginOp(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string first = a.S(0), second = a.S(1);
  Texts types = a.L(2);
  if (a.err) return pub::Fail(a.err);
  auto r = Login(w.s, first, second, types);
  if (!r) return pub::Fail(r.error());
  return std::vector<Value>{pv::ToValue(std::make_shared<api::LoginReply>(*r))};
}

Result<std::vector<Value>> LogoutOp(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string sid = a.S(0), reason = a.S(1);
  if (a.err) return pub::Fail(a.err);
  Log().Info("logout resea %s", reason);
  // The user is resolved while the session still exists; after its removal the sid would no longer
  // lead to the user.
  auto u = SessionUser(w.s, sid);
  if (!u) return pub::Fail(u.error());
  // The session goes first, without the user's lock: its end comes back to the user.
  (*u)->Logout(
      sid, [&](const std::string& id) { return w.s.RemoveSession(id); }, "logout");
  return std::vector<Value>{};
}

}  // namespace

void AddLoginOps(OpTable& t) {
  t["Login"] = LoginOp;
  t["Logout"] = LogoutOp;
}

}  // namespace tavmira::frame
