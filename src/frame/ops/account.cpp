// Registration and user information, token signing, the user certificate and service
// requests.
//
// A name is taken and given out under the name-rows lock: its check and its rows are one
// step, so two registrations of one name make one user. Every check of a call runs before
// anything is written; a refused call leaves no user behind. Empty passwords are refused by
// every writer of "name2Auth" ("password is empty").
#include <re2/re2.h>

#include "api/adapters.h"
#include "app/lservice.h"
#include "frame/ops/identity.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "pub/json.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

// Shared by both forms of Register and by ApplyInfo, so an empty password is refused with the same
// words on each path.
const Error ErrEmptyPassword = pub::NewPlain("password is empty");
// One answer for several refusals in the two SetUserInfo forms; it does not tell the caller which
// condition failed.
const Error ErrAuthFail = pub::NewPlain("auth fail!");

// A failed read is an error. An empty text is a valid answer, which the name checks take to mean
// that there is no entry.
Result<std::string> HgetText(api::RedisDataer& db, std::string_view key, std::string_view field) {
  std::string v;
  if (auto st = api::ObjHget(v, db, key, field); !st) return pub::Fail(st.error());
  return v;
}

// The holder of a login name ("" when free).
Result<std::string> NameHolder(api::RedisDataer& db, const std::string& name) {
  return HgetText(db, user::kName2Id, name);
}

// 5022 when the name is held by a user other than uid (every user when uid is empty).
Status NameFree(api::RedisDataer& db, const std::string& name, const std::string& uid) {
  // For a name held by u1, asking with uid u1 passes and asking with "" gives 5022. A failed read
  // is returned as it is and not taken for a free name. The answer holds only as long as the
  // name-rows lock is held, so callers that write the rows ask again under it.
  auto h = NameHolder(db, name);
  if (!h) return pub::Fail(h.error());
  if (!h->empty() && *h != uid) return pub::Fail(ErrNameExist->Format(name));
  return {};
}

// Both callers hold NameRowsLock. The name counts as taken by its kName2Id row, which is written
// second: if that write fails, the name still reads as free.
Status WriteNameRows(api::RedisDataer& db, const std::string& name, const std::string& rec,
                     const std::string& uid) {
  if (auto st = api::ObjHset(nullptr, db, user::kName2Auth, name, rec); !st) return st;
  return api::ObjHset(nullptr, db, user::kName2Id, name, uid);
}

// A token of an information item: read, signature and trust chain (no period check).
Result<cryp::PPT> ReadBindToken(Server& s, const std::string& text) {
  auto [ppt, err] = cryp::ReadPPT(text);
  if (err) return pub::Fail(err);
  if (auto st = ppt.CheckCA(s.CertPool()); !st) return pub::Fail(st.error());
  return std::move(ppt);
}

// Registers from a JSON map. paramAuth decides whom the call is about: an empty uid makes a new
// user, any other uid loads that user and changes it. The name is optional, but a name needs a
// password with it.
Result<std::string> registerByMap(Server& s, Identity& id, const std::string& text) {
  auto& db = s.GetSysDataer();
  ParamMap m;
  if (auto st = pub::FromJson(text, m); !st) return pub::Fail(st.error());
  auto auth = paramAuth(s, m);
  if (!auth) return pub::Fail(auth.error());
  Log().Debug("uid=%s", auth->uid);
  // A missing key reads as an empty text. Where being absent and being empty differ, as for
  // "email" and "father", the code asks m.count instead.
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  const std::string name = get("name");
  Log().Info("Register name=%s", name);
  // Filled exactly when a name is given, which is what makes the *rec under the lock valid.
  std::optional<std::string> rec;
  if (!name.empty()) {
    // A first look without the lock, so that a taken name is refused before the password is
    // hashed. It does not reserve the name.
    if (auto st = NameFree(db, name, auth->uid); !st) return pub::Fail(st.error());
    if (get("pass").empty()) return pub::Fail(ErrEmptyPassword);
    auto r = user::HashPassword(get("pass"));
    if (!r) return pub::Fail(r.error());
    rec = std::move(*r);
  }
  std::string uid;
  {
    // From here to Save the name cannot be taken by another registration that uses this lock; the
    // hashing was done before, so others do not wait for it.
    std::lock_guard lk(user::NameRowsLock());
    if (!name.empty())
      if (auto st = NameFree(db, name, auth->uid); !st) return pub::Fail(st.error());
    // The user is made after the second name check, so a name lost in between leaves no new user
    // behind.
    auto u = auth->uid.empty() ? id.owners->NewOwnerByKeyPair(nullptr, db)
                               : id.owners->GetOwner(auth->uid, &db);
    // Covers two outcomes, a failed call and a successful one that found no user, and gives each
    // its own text.
    if (!u || !*u)
      return pub::FailText(
          pub::Sprintf("initUserByMap %s", u ? std::string("user is nil") : u.error().String()));
    auto& usr = **u;
    uid = usr.GetID();
    if (!name.empty()) {
      // A copy, because Name is overwritten before the old name's rows are looked at.
      const std::string old = usr.Info->Name;
      if (auto st = WriteNameRows(db, name, *rec, uid); !st) return pub::Fail(st.error());
      usr.Info->Name = name;
      // The old name's rows go only when they are this user's: a new user's record name
      // ("guest") may be another user's login.
      if (!old.empty() && old != name) {
        auto holder = NameHolder(db, old);
        // Example: a user moves from "ann" to "bea". If "ann" still points to this uid, both of
        // its rows go; if it points to another uid, they stay and that user can still log in.
        if (holder && *holder == uid) {
          Log().Debug("remove oldname%s", old);
          (void)db.HDel(user::kName2Auth, {old});
          (void)db.HDel(user::kName2Id, {old});
        }
      }
    }
    if (m.count("email")) (void)usr.Info->SetContacts(get("email"), 0);
    if (m.count("father")) {
      Log().Debug("setfather, v=%s", get("father"));
      usr.Info->Father = get("father");
    }
    if (m.count("ppt") && auth->ppt)
      if (auto st = user::processRegisterByPPT(*auth->ppt, uid, db); !st)
        return pub::Fail(st.error());
    // Stores the Name, contact and Father set on the record above.
    if (auto st = usr.Save(db); !st) return pub::Fail(st.error());
  }
  Log().Debug("uid=%s", uid);
  return uid;
}

// Takes either one JSON map or a list of name, password and an optional third text. The list form
// makes a new user each time; the map form may also change an existing one.
Result<std::string> Register(Server& s, const Texts& pa) {
  // The map form carries the password (and maybe a token): only its name is logged.
  const bool byMap = pa.size() == 1 && pa[0].starts_with("{");
  Log().Info("Register len(pa)=%d name=%s", pa.size(), pa.empty() || byMap ? std::string() : pa[0]);
  if (pa.empty()) {
    Log().Warn("register parm is empty, it will be cancel！！！！");
    return pub::FailText("Register param is empty");
  }
  auto* id = IdentOf(s);
  if (!id) return pub::Fail(pub::ErrToBeContinued);
  if (byMap) return registerByMap(s, *id, pa[0]);
  auto& db = s.GetSysDataer();
  const std::string& name = pa[0];
  // A missing password becomes an empty one and is refused below together with it.
  const std::string pass = pa.size() > 1 ? pa[1] : "";
  if (name.empty()) return pub::FailText("name is empty!");
  // Filled while the third text is read and used once the user exists, so that a bad token ends
  // the call before a user is made.
  std::optional<std::string> email, father;
  std::optional<cryp::PPT> ppt;
  if (pa.size() > 2) {
    if (isEmail(pa[2])) {
      email = pa[2];
    } else {
      for (const auto& [k, v] : str2KVMap(pa[2])) {
        if (k == "email") {
          email = v;
        } else if (k == "father") {
          father = v;
        } else if (k == "ppt") {
          auto p = ReadBindToken(s, v);
          if (!p) return pub::Fail(p.error());
          ppt = std::move(*p);
        } else {
          // The value may be a secret: its length only.
          Log().Error("Register k=[%s] v=[%d bytes]", k, v.size());
        }
      }
    }
  }
  // With an empty uid any holder counts as another user, so this form cannot take over or renew an
  // existing name.
  if (auto st = NameFree(db, name, ""); !st) return pub::Fail(st.error());
  if (pass.empty()) return pub::Fail(ErrEmptyPassword);
  // Hashed before the lock is taken, so that other registrations do not wait for it.
  auto rec = user::HashPassword(pass);
  if (!rec) return pub::Fail(rec.error());
  std::string uid;
  {
    std::lock_guard lk(user::NameRowsLock());
    // The same check again, now under the lock: another call may have taken the name since the
    // first one.
    if (auto st = NameFree(db, name, ""); !st) return pub::Fail(st.error());
    auto u = id->owners->NewOwnerByKeyPair(nullptr, db);
    if (!u) return pub::Fail(u.error());
    auto& usr = **u;
    // Kept outside the block because the token step and the reply need it after the lock is gone.
    uid = usr.GetID();
    usr.Info->Name = name;
    if (email) (void)usr.Info->SetContacts(*email, 0);
    if (father) usr.Info->Father = *father;
    // The user is saved before the name rows are written, so a failed save leaves no name that
    // points to an unsaved user.
    if (auto st = usr.Save(db); !st) return pub::Fail(st.error());
    if (auto st = WriteNameRows(db, name, *rec, uid); !st) return pub::Fail(st.error());
  }
  if (ppt)
    if (auto st = user::processRegisterByPPT(*ppt, uid, db); !st) return pub::Fail(st.error());
  return uid;
}

// ---- user information ----

std::function<bool(const std::string&)> PasswordIs(const std::string& pass) {
  // The stored text is a hashed record, so it goes through CheckPassword and is not compared
  // directly. The password is captured by copy, so the returned function does not depend on the
  // caller's string.
  return [pass](const std::string& stored) { return user::CheckPassword(stored, pass); };
}

// Turns the codes of checkAuthInfo into errors: 1 is a failed read, 3 a password that does not
// match, and anything else passes.
Status AuthCode(int code) {
  if (code == 1) return pub::FailText("CheckAuth_ReadFail");
  if (code == 3) return pub::FailText("CheckAuthInfo: NoEqual");
  return {};
}

// The map applied to the user: the rename checked first, empty passwords refused.
Status ApplyInfo(Server& s, user::User& u, const ParamMap& m) {
  auto& db = s.GetSysDataer();
  // An empty "newname" is no rename and is not checked here. The user's own current name passes,
  // since NameFree is asked with its id.
  if (auto it = m.find("newname"); it != m.end() && !it->second.empty())
    if (auto st = NameFree(db, it->second, u.GetID()); !st) return st;
  // A missing "newpass" leaves the password alone; one that is present but empty is an error.
  if (auto it = m.find("newpass"); it != m.end() && it->second.empty())
    return pub::Fail(ErrEmptyPassword);
  return u.SetUserinfoByMap(m, db, s.CertPool());
}

// When the system id is empty nobody is the system user; without that test an empty uid would
// match it.
bool IsSystem(Server& s, const std::string& uid) {
  std::string sys = s.GetSystemID();
  return !sys.empty() && uid == sys;
}

// First settles which user is to be changed, then applies the map to it. The target is the caller
// unless the map proves another user through paramAuth or names one in "userid" that the caller
// may change.
Status mapSetUserInfo(Server& s, Identity& id, const std::string& sid, const std::string& text) {
  auto& db = s.GetSysDataer();
  auto caller = SessionUser(s, sid);
  if (!caller) return pub::Fail(caller.error());
  ParamMap m;
  if (auto st = pub::FromJson(text, m); !st) return st;
  Texts keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // Only the keys are logged, because the values can be passwords or tokens.
  Log().Debug("mapSetUserInfo keys=%v", keys);
  auto auth = paramAuth(s, m);
  user::UserPtr target = *caller;
  if (auth && !auth->uid.empty()) {
    auto u = id.owners->GetOwner(auth->uid, &db);
    if (!u) return pub::Fail(u.error());
    if (!*u) return pub::Fail(user::ErrUserNotFound->Format(auth->uid));
    target = *u;
  } else if (auto it = m.find("userid"); it != m.end()) {
    auto u = id.owners->GetOwner(it->second, &db);
    if (!u) return pub::Fail(u.error());
    if (!*u) return pub::Fail(user::ErrUserNotFound->Format(it->second));
    const std::string cid = (*caller)->GetID();
    const std::string father = (*u)->Info->Father;
    // A caller may change itself, a user whose Father it is, or a user whose Father is a group it
    // manages; the system user may change anyone. An empty Father is kept away from the group
    // lookup.
    bool allowed = (*u)->GetID() == cid || IsSystem(s, cid) || father == cid ||
                   (!father.empty() && id.groups.IsManger(father, cid, db));
    if (!allowed) return pub::Fail(ErrAuthFail);
    target = *u;
  }
  // Asked for the target, not the caller, and before the token is processed, so a taken name ends
  // the call with no token bound.
  if (auto it = m.find("newname"); it != m.end() && !it->second.empty())
    if (auto st = NameFree(db, it->second, target->GetID()); !st) return st;
  if (auth && auth->ppt) {
    Log().Warn("mapSetUserInfo auth ok, ppt !=nil");
    if (auto st = user::processRegisterByPPT(*auth->ppt, target->GetID(), db); !st) return st;
    // The token has been dealt with, so it is taken out of the map that ApplyInfo hands on.
    m.erase("ppt");
  }
  return ApplyInfo(s, *target, m);
}

// Changes the caller's own record; name and pass serve as proof and do not choose another user to
// change.
Status newSetUserInfo(Server& s, Identity& id, const std::string& sid, const std::string& name,
                      const std::string& pass, const std::string& info) {
  auto& db = s.GetSysDataer();
  auto caller = SessionUser(s, sid);
  if (!caller) return pub::Fail(caller.error());
  const std::string cid = (*caller)->GetID();
  const std::string cname = (*caller)->Info->Name;
  // A caller that has no name of its own yet, or is still "guest", has no password to prove and
  // may leave the name out.
  const bool skip = name.empty() && (cname == "guest" || cname.empty());
  if (!skip) {
    if (name.empty()) return pub::FailText("name is empty!");
    auto holder = NameHolder(db, name);
    if (!holder) return pub::Fail(holder.error());
    if (holder->empty()) return pub::FailText(pub::Sprintf("name[%s] is not exist", name));
    auto u = id.owners->GetOwner(*holder, &db);
    if (!u) return pub::Fail(u.error());
  }
  const std::string father = (*caller)->Info->Father;
  // A Father the caller set on itself gives no privilege.
  const bool privileged =
      IsSystem(s, cid) || (!father.empty() && father != cid && id.groups.IsManger(father, cid, db));
  // Example: a caller named "bob" who sends the name "ann" is refused before any password is
  // compared, so even ann's right password does not help. The system user and managers of the
  // caller's Father group skip this proof.
  if (!privileged && !skip) {
    // The password proves the caller's own name only.
    if (name != cname) return pub::Fail(ErrAuthFail);
    auto cmp = PasswordIs(pass);
    if (auto st = AuthCode(checkAuthInfo(db, name, &cmp)); !st) return st;
  }
  ParamMap m = str2KVMap(info);
  // Keeps a caller from storing itself as its own Father; the condition above ignores such a value
  // where it is already stored.
  if (auto it = m.find("father"); it != m.end() && it->second == cid) return pub::Fail(ErrAuthFail);
  return ApplyInfo(s, **caller, m);
}

// The number of texts selects the form: 1 is a JSON map, 3 are name, password and pairs, 4 is the
// old form of name, current password, new password and e-mail.
Status SetUserInfo(Server& s, const std::string& sid, const Texts& pa) {
  Log().Info("SetUserInfo len(pa)=[%d]", pa.size());
  if (pa.size() != 1 && pa.size() != 3 && pa.size() != 4)
    return pub::FailText(pub::Sprintf("param count [%d] error", pa.size()));
  auto* id = IdentOf(s);
  if (!id) return pub::Fail(pub::ErrToBeContinued);
  if (pa.size() == 1) return mapSetUserInfo(s, *id, sid, pa[0]);
  if (pa.size() == 3) return newSetUserInfo(s, *id, sid, pa[0], pa[1], pa[2]);
  Log().Warn("old SetUserInfo, it will be cancel！！！！");
  auto uid = s.GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  // Passed on by address, which is fine because cmp lives until setUserInfo returns.
  auto cmp = PasswordIs(pa[1]);
  return setUserInfo(s, *uid, pa[0], pa[2], pa[3], &cmp);
}

// ---- tokens ----

Result<std::string> SignPPT(Server& s, const std::string& sid, const std::string& msg,
                            int64_t minutes) {
  auto* id = IdentOf(s);
  if (!id) return pub::Fail(pub::ErrToBeContinued);
  // The user handed to the signing comes from the session; the caller cannot name another one.
  auto u = SessionUser(s, sid);
  if (!u) return pub::Fail(u.error());
  return id->owners->SignPPTBySystemUser(*u, msg, minutes, s.GetSysDataer(), s.CertPool());
}

// Takes no session: the token itself says who asks, and the services are registered for its
// signer.
Result<Value> RequestService(Server& s, const std::string& text) {
  Log().Info("RequestService");
  auto [ppt, err] = cryp::ReadPPT(text);
  if (err) return pub::Fail(err);
  // Reading the token does not settle its period, so that is tested separately before anything is
  // registered.
  if (ppt.IsExpired()) return pub::FailText("ppt is expired!");
  auto* ls = s.LService();
  if (!ls) return pub::Fail(pub::ErrToBeContinued);
  // All entries of the token go along as defaults, the "RequestService" entry that lists the
  // services included.
  app::TextMap defaults(ppt.GetMap().begin(), ppt.GetMap().end());
  auto r = ls->RegisterServices(ppt.GetSignerID(), app::String2Services(ppt.Get("RequestService")),
                                defaults);
  if (!r) return pub::Fail(r.error());
  return pv::ToValue(r->ToApi());
}

// ---- operations ----

}  // namespace

// Reads "k=v" pieces separated by ";". From "a=1;b=;c;d=1=2;a=3" it keeps a=3 and an empty b: a
// later pair replaces an earlier one, and a piece without exactly one "=" is dropped silently. So
// neither "=" nor ";" can be part of a value.
ParamMap str2KVMap(const std::string& text) {
  ParamMap m;
  size_t i = 0;
  for (;;) {
    size_t j = text.find(';', i);
    // Without a further ";" the length is npos, which takes the rest of the text as the last
    // piece.
    std::string piece = text.substr(i, j == std::string::npos ? j : j - i);
    size_t eq = piece.find('=');
    if (eq != std::string::npos && piece.find('=', eq + 1) == std::string::npos)
      m[piece.substr(0, eq)] = piece.substr(eq + 1);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return m;
}

bool isEmail(const std::string& text) {
  // ASCII word characters only.
  static const re2::RE2 re(
      R"(^([A-Za-z0-9_])+(\.[A-Za-z0-9_]+)*@([A-Za-z0-9_])+((\.[A-Za-z0-9_]+)+)$)");
  return re2::RE2::FullMatch(text, re);
}

// Returns 0 when the check passes, 1 when the record cannot be read and 3 when cmp rejects it;
// AuthCode turns these into errors. With a null cmp, being able to read the record is enough.
int checkAuthInfo(api::RedisDataer& db, const std::string& name,
                  const std::function<bool(const std::string&)>* cmp) {
  auto stored = HgetText(db, user::kName2Auth, name);
  if (!stored) {
    Log().Error("checkAuthInfo %s", stored.error().String());
    return 1;
  }
  if (!cmp) return 0;
  return (*cmp)(*stored) ? 0 : 3;
}

// The password is checked against the record of the name given, so NameFree has to come first: it
// ensures that the name is free or belongs to uid.
Status setUserInfo(Server& s, const std::string& uid, const std::string& name,
                   const std::string& newPass, const std::string& email,
                   const std::function<bool(const std::string&)>* cmp) {
  auto* id = IdentOf(s);
  if (!id) return pub::Fail(pub::ErrToBeContinued);
  auto& db = s.GetSysDataer();
  // A name held by another user is not taken over, whatever its stored password.
  if (auto st = NameFree(db, name, uid); !st) return st;
  if (auto st = AuthCode(checkAuthInfo(db, name, cmp)); !st) return st;
  auto u = id->owners->GetOwner(uid, &db);
  if (!u) return pub::Fail(u.error());
  if (!*u) return pub::Fail(user::ErrUserNotFound->Format(uid));
  std::optional<std::string> rec;
  // An empty newPass keeps the stored password. The hash is made before the lock, so a hashing
  // error stops the call with nothing written.
  if (!newPass.empty()) {
    auto r = user::HashPassword(newPass);
    if (!r) return pub::Fail(r.error());
    rec = std::move(*r);
  }
  std::lock_guard lk(user::NameRowsLock());
  // Repeated under the lock, as the name may have gone to another user since the first check.
  if (auto st = NameFree(db, name, uid); !st) return st;
  if (rec)
    if (auto st = api::ObjHset(nullptr, db, user::kName2Auth, name, *rec); !st) return st;
  auto& usr = **u;
  // The record is saved only if there is something new in it. A user already named "bob" who sends
  // no e-mail skips this, and a different name is then just logged, while the record keeps "bob".
  if (!email.empty() || usr.Info->Name.empty()) {
    if (!email.empty()) (void)usr.Info->SetContacts(email, 0);
    if (usr.Info->Name.empty()) usr.Info->Name = name;
    if (auto st = usr.Info->SaveUserInfo(db); !st) return st;
  } else if (name != usr.Info->Name) {
    Log().Warn("oldname[%s] newname[%s]", usr.Info->Name, name);
  }
  // Written on each successful call, also when the record's own Name is a different one, so that
  // the name given leads to this user.
  return api::ObjHset(nullptr, db, user::kName2Id, name, usr.GetID());
}

// The session is checked before the signer, so an unknown caller gets the session's error whether
// or not this node can sign.
Result<std::string> getUserCertBySid(Server& s, const std::string& sid) {
  auto u = SessionUser(s, sid);
  if (!u) return pub::Fail(u.error());
  auto* id = IdentOf(s);
  // A missing identity and an identity without a signer get the same answer.
  auto signer = id ? id->Signer() : nullptr;
  if (!signer) return pub::Fail(pub::ErrToBeContinued);
  auto cu = user::SignCertUser(signer.get(), *u);
  if (!cu) return pub::Fail(cu.error());
  auto cert = (*cu)->GetCert();
  if (!cert) return pub::FailText("privatekey is nil");
  // The public half only: no private key leaves the node.
  return cert->PublicForm().String();
}

// Each handler reads all its arguments, looks at a.err once, and only then calls the function that
// does the work, so a badly typed argument changes nothing.
void AddAccountOps(OpTable& t) {
  t["Register"] = [](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    Texts pa = a.L(0);
    if (a.err) return pub::Fail(a.err);
    return TextReply(Register(w.s, pa));
  };
  t["SetUserInfo"] = [](const WebApi& w,
                        std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string sid = a.S(0);
    Texts pa = a.L(1);
    if (a.err) return pub::Fail(a.err);
    return EmptyReply(SetUserInfo(w.s, sid, pa));
  };
  t["SignPPT"] = [](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    // Reads the three arguments in one step, with their types taken from the declared signature.
    auto [sid, msg, minutes] = a.Typed<sig::SignPPT>();
    if (a.err) return pub::Fail(a.err);
    return TextReply(SignPPT(w.s, sid, msg, minutes));
  };
  t["RequestService"] = [](const WebApi& w,
                           std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string ppt = a.S(0);
    if (a.err) return pub::Fail(a.err);
    auto r = RequestService(w.s, ppt);
    if (!r) return pub::Fail(r.error());
    // The reply is a structured value, where the other three operations answer with a text or with
    // nothing.
    return std::vector<Value>{*r};
  };
}

}  // namespace tavmira::frame
