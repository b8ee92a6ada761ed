// Object sessions and object management through the facade: MMOpen opens a version of an
// object for the session's user, MMCreate and MMSetRight reach the object center.
#include "frame/ops/objects.h"

#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "mimei/mimei.h"
#include "platform/value/record.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

using pv::Value;

// The course the other operations here share: take the center, read the arguments, check a.err,
// then call the center and shape its reply. The center pointer is loaded once into c, so the null
// test and the later call use the same value even if the link is cleared in between.
Result<std::vector<Value>> MMOpen(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  // A missing argument reads as its type's default and sets no error, while one that fails to
  // convert sets a.err. A call with two arguments therefore goes on with ver empty; a malformed
  // one ends at the check below.
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), ver = a.S(2);
  if (a.err) return pub::Fail(a.err);
  Log().Info("WebApi.MFOpenByVer mid=%s ver=%s", mid, ver);
  // OpenMM takes a user where the caller sent a session, so the session is resolved first and a
  // failed lookup ends the call before the center is reached.
  auto uid = UidOf(w, sid);
  if (!uid) {
    Log().Error("WebApi.MFOpenByVer=%s", uid.error().String());
    return pub::Fail(uid.error());
  }
  return TextReply(c->OpenMM(*uid, mid, ver));
}

// The session goes to the center as it came, without a UidOf lookup here.
Result<std::vector<Value>> MMCreate(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), app = a.S(1), ext = a.S(2), mark = a.S(3);
  auto tp = a.Get<uint8_t>(4);
  auto right = a.Get<uint64_t>(5);
  if (a.err) return pub::Fail(a.err);
  Log().Info("MMCreate appid=%s ext=%s mark=%s right=%x", app, ext, mark, right);
  // The rights word passed in is not used: a new object gets the default one.
  return TextReply(c->MMCreate(sid, app, ext, mark, tp, right));
}

Result<std::vector<Value>> MMSetRight(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), m = a.S(2);
  auto right = a.Get<uint64_t>(3);
  if (a.err) return pub::Fail(a.err);
  auto uid = UidOf(w, sid);
  if (!uid) return pub::Fail(uid.error());
  // The cast keeps the bits of the word: a right with all 64 bits set reaches the center as -1.
  // Masks with the top bit set therefore arrive as negative numbers.
  if (auto s = c->SetRight(*uid, mid, m, int64_t(right)); !s) return pub::Fail(s.error());
  return std::vector<Value>{};
}

// ---- versions: MMBackup and MMDelVers hand over the user, the others the session ----

Result<std::vector<Value>> MMBackup(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), memo = a.S(2);
  if (a.err) return pub::Fail(a.err);
  auto uid = UidOf(w, sid);
  if (!uid) return pub::Fail(uid.error());
  return TextReply(c->Backup(*uid, mid, memo));
}

Result<std::vector<Value>> MMRestore(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), ver = a.S(2);
  if (a.err) return pub::Fail(a.err);
  // A plain status has no text to return, so success is an empty list rather than a list holding
  // an empty text.
  if (auto s = c->MMRestore(sid, mid, ver); !s) return pub::Fail(s.error());
  return std::vector<Value>{};
}

Result<std::vector<Value>> MMVersion(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), name = a.S(2), ver = a.S(3);
  if (a.err) return pub::Fail(a.err);
  return TextReply(c->MMVersion(sid, mid, name, ver));
}

Result<std::vector<Value>> MMRelease(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), ver = a.S(2);
  if (a.err) return pub::Fail(a.err);
  return TextReply(c->MMRelease(sid, mid, ver));
}

Result<std::vector<Value>> MMDelVers(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1);
  auto vers = a.Get<std::vector<std::string>>(2);
  if (a.err) return pub::Fail(a.err);
  auto uid = UidOf(w, sid);
  if (!uid) return pub::Fail(uid.error());
  // The error is tested before n is used; the count goes out only when the center reports none.
  auto [n, err] = c->DelVers(*uid, mid, vers);
  if (err) return pub::Fail(err);
  return std::vector<Value>{Value(n)};
}

}  // namespace

Result<std::string> UidOf(const WebApi& w, const std::string& sid) {
  // An empty std::function tests false, which selects the server's check. Calling it without this
  // test would throw std::bad_function_call.
  if (w.objects.uidOf) return w.objects.uidOf(sid);
  return w.s.GetUidFromSession(sid);
}

// Assignment through the index replaces an entry of the same name, so a name used twice would
// silently keep the handler added last.
void AddObjectOps(OpTable& t) {
  t["MMOpen"] = MMOpen;
  t["MMCreate"] = MMCreate;
  t["MMSetRight"] = MMSetRight;
  t["MMBackup"] = MMBackup;
  t["MMRestore"] = MMRestore;
  t["MMVersion"] = MMVersion;
  t["MMRelease"] = MMRelease;
  t["MMDelVers"] = MMDelVers;
}

}  // namespace tavmira::frame
