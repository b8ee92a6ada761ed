// User groups through the facade: the caller from its session, the target user looked up
// before the group is touched, and the users' in-memory roles (0 member, 1 manager) updated
// after the store changed. A store that refuses leaves the roles as they were.
#include "api/adapters.h"
#include "frame/ops/identity.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

using Ops = Result<std::vector<Value>>;

// What an operation works with once its session is resolved. A Call that Caller returns has id and
// db set, so the operations dereference both without a check. db is borrowed from the server and
// valid only while a pass runs.
struct Call {
  Server& s;
  Identity* id = nullptr;
  user::UserPtr caller;
  api::RedisDataer* db = nullptr;
};

// The caller of a group operation, or the error of its session.
Result<Call> Caller(const WebApi& w, const std::string& sid) {
  auto u = SessionUser(w.s, sid);
  if (!u) return pub::Fail(u.error());
  Call c{w.s, IdentOf(w.s), *u, &w.s.GetSysDataer()};
  // The groups and rights are reached through id, so without it no operation can go on.
  if (!c.id) return pub::Fail(pub::ErrToBeContinued);
  return c;
}

// Answers for operations that return no value: success becomes an empty list, not a list holding a
// null.
Ops None(const Status& st) {
  if (!st) return pub::Fail(st.error());
  return std::vector<Value>{};
}

Ops UGCreate(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string sid = a.S(0), name = a.S(1);
  if (a.err) return pub::Fail(a.err);
  auto c = Caller(w, sid);
  if (!c) return pub::Fail(c.error());
  auto g = c->id->groups.Create(name, *c->caller, *c->db);
  if (!g) return pub::Fail(g.error());
  // The group's id is known only after Create, so the role is set here; the creator starts as
  // manager (1).
  c->caller->GroupID.Set(g->Id, 1);
  return std::vector<Value>{pv::ToValue(std::make_shared<api::UserGroup>(*g))};
}

// No role is checked here: the caller's id goes to Destory with the group's, and an error from
// there ends the operation before any rights are cleared.
Ops UGDestroy(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string sid = a.S(0), gid = a.S(1);
  if (a.err) return pub::Fail(a.err);
  auto c = Caller(w, sid);
  if (!c) return pub::Fail(c.error());
  if (auto st = c->id->groups.Destory(c->caller->GetID(), gid, *c->db); !st)
    return pub::Fail(st.error());
  return None(c->id->rights.ClearRights(gid, *c->db));
}

// RefreshJoinCode is not told who asks, so the manager check has to come before it in this
// function.
Ops UGVerifyCode(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string sid = a.S(0), gid = a.S(1);
  auto secs = a.Get<int64_t>(2);
  if (a.err) return pub::Fail(a.err);
  auto c = Caller(w, sid);
  if (!c) return pub::Fail(c.error());
  auto mgr = user::IsUserGroupManger(c->caller->GetID(), gid, *c->db);
  // An error means the lookup itself failed; a false value means it worked and the caller is no
  // manager.
  if (!mgr) return pub::Fail(mgr.error());
  if (!*mgr) return pub::Fail(ErrNotAdmin);
  auto code = c->id->groups.RefreshJoinCode(gid, secs, *c->db);
  if (!code) return pub::Fail(code.error());
  return std::vector<Value>{Value(*code)};
}

// The caller can only add itself: uid comes from the session, not from the arguments. The join
// code is passed on to AddUser2Group unexamined.
Ops UGJoin(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string sid = a.S(0), gid = a.S(1), code = a.S(2);
  if (a.err) return pub::Fail(a.err);
  auto c = Caller(w, sid);
  if (!c) return pub::Fail(c.error());
  const std::string uid = c->caller->GetID();
  if (auto st = c->id->groups.AddUser2Group(uid, gid, code, *c->db); !st)
    return pub::Fail(st.error());
  // A manager who joins stays a manager.
  if (!c->id->groups.IsManger(gid, uid, *c->db)) c->caller->GroupID.Set(gid, 0);
  return std::vector<Value>{};
}

// Selects the case in both switches of Membership. A new value needs a case in each: without one
// in the first, st keeps its default, which is success, and nothing is stored.
enum class Change { AddMember, DelMember, AddManager, DelManager };

Ops Membership(const WebApi& w, std::span<const Value> args, Change ch) {
  Args a{args, {}};
  std::string sid = a.S(0), gid = a.S(1), target = a.S(2);
  if (a.err) return pub::Fail(a.err);
  auto c = Caller(w, sid);
  if (!c) return pub::Fail(c.error());
  auto t = c->id->owners->GetOwner(target, c->db);
  if (!t) return pub::Fail(t.error());
  // GetOwner can succeed with a null pointer; the role update below dereferences it, so this
  // counts as an unknown user.
  if (!*t) return pub::Fail(user::ErrUserNotFound->Format(target));
  auto& g = c->id->groups;
  const std::string cid = c->caller->GetID();
  Status st;
  switch (ch) {
    case Change::AddMember:
      st = g.AddMember(cid, gid, target, *c->db);
      break;
    case Change::DelMember:
      st = g.DelMember(cid, gid, target, *c->db);
      break;
    case Change::AddManager:
      st = g.AddManager(cid, gid, target, *c->db);
      break;
    case Change::DelManager:
      st = g.DelMananger(cid, gid, target, *c->db);
      break;
  }
  if (!st) return pub::Fail(st.error());
  // A reference, not a copy, so the changes reach the user object itself, which t keeps alive.
  auto& roles = (*t)->GroupID;
  switch (ch) {
    case Change::AddMember:
      // Adding a manager as member changes nothing in the store; the role stays too.
      if (!g.IsManger(gid, target, *c->db)) roles.Set(gid, 0);
      break;
    case Change::AddManager:
      roles.Set(gid, 1);
      break;
    // Both removals drop the entry; a former manager is not lowered to 0.
    case Change::DelMember:
    case Change::DelManager:
      roles.Del(gid);
      break;
  }
  return std::vector<Value>{};
}

Ops UGSetInfo(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string sid = a.S(0), gid = a.S(1), key = a.S(2), value = a.S(3);
  if (a.err) return pub::Fail(a.err);
  auto c = Caller(w, sid);
  if (!c) return pub::Fail(c.error());
  return None(c->id->groups.SetUGInfo(c->caller->GetID(), gid, key, value, *c->db));
}

Ops UGGetInfo(const WebApi& w, std::span<const Value> args) {
  Args a{args, {}};
  std::string sid = a.S(0), gid = a.S(1), key = a.S(2);
  if (a.err) return pub::Fail(a.err);
  auto c = Caller(w, sid);
  if (!c) return pub::Fail(c.error());
  auto v = c->id->groups.GetUGInfo(c->caller->GetID(), gid, key, *c->db);
  if (!v) return pub::Fail(v.error());
  return std::vector<Value>{Value(*v)};
}

}  // namespace

// With kind "name" the text is first turned into an id through the name table; with any other kind
// it is taken as the id itself. A group that does not exist is a success holding null, so callers
// must test the pointer as well as the result.
Result<std::shared_ptr<api::UserGroup>> GetUserGroup(Server& s, const std::string& idOrName,
                                                     const std::string& kind) {
  auto* id = IdentOf(s);
  if (!id) return pub::Fail(pub::ErrToBeContinued);
  auto& db = s.GetSysDataer();
  std::string gid = idOrName;
  if (kind == "name") {
    gid.clear();
    // A name that does not read counts as no group.
    if (auto st = api::ObjHget(gid, db, user::kUgName2Id, idOrName); !st) gid.clear();
    if (gid.empty()) return std::shared_ptr<api::UserGroup>();
  }
  auto g = id->groups.GetUserGroup(gid, db);
  if (!g) return pub::Fail(g.error());
  if (!*g) return std::shared_ptr<api::UserGroup>();
  // The caller gets a converted object of its own, not the one the group registry returned.
  return std::make_shared<api::UserGroup>((*g)->ToApi());
}

// The membership entries differ only in the Change value their lambda passes on.
void AddGroupOps(OpTable& t) {
  t["UGCreate"] = UGCreate;
  t["UGDestroy"] = UGDestroy;
  t["UGVerifyCode"] = UGVerifyCode;
  t["UGJoin"] = UGJoin;
  t["UGAddMember"] = [](const WebApi& w, std::span<const Value> a) {
    return Membership(w, a, Change::AddMember);
  };
  t["UGDelMember"] = [](const WebApi& w, std::span<const Value> a) {
    return Membership(w, a, Change::DelMember);
  };
  t["UGAddManager"] = [](const WebApi& w, std::span<const Value> a) {
    return Membership(w, a, Change::AddManager);
  };
  t["UGDelManager"] = [](const WebApi& w, std::span<const Value> a) {
    return Membership(w, a, Change::DelManager);
  };
  t["UGSetInfo"] = UGSetInfo;
  t["UGGetInfo"] = UGGetInfo;
}

}  // namespace tavmira::frame
