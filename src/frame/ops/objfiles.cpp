// The object-file operations of the facade: openers of file sessions (they hand the center the
// login session's user), the calls on an open file, the path calls on an object's tree or host
// directory, reference counts and the test for a stored content file.
#include <sys/stat.h>

#include "api/types.h"
#include "frame/ops/objects.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/vars.h"
#include "frame/ops/webapi.h"
#include "mimei/mimei.h"
#include "mimei/mmpub/mmpub.h"
#include "platform/value/record.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

using pv::Value;

// Turns a center's count into a reply of one number; a failure passes through with its own error.
Result<std::vector<Value>> Count(const Result<int64_t>& r) {
  if (!r) return pub::Fail(r.error());
  return std::vector<Value>{Value(*r)};
}

// MFAddRef and MFDelRef: (login session, object, trailing ids).
OpHandler RefChange(bool add) {
  // add is captured by value because the handler stays in the table long after RefChange has
  // returned. The flag picks the center call at the end; everything before it is the same for both
  // operations.
  return [add](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    auto* c = w.objects.center.load();
    if (!c) return pub::Fail(pub::ErrToBeContinued);
    Args a{args, {}};
    std::string sid = a.S(0), mid = a.S(1);
    // The ids arrive as one list in the third place, not as separate arguments. When that place is
    // missing, the center gets an empty list.
    auto ids = a.Get<std::vector<std::string>>(2);
    if (a.err) return pub::Fail(a.err);
    return Count(add ? c->MFAddRef(sid, mid, ids) : c->MFDelRef(sid, mid, ids));
  };
}

Result<std::vector<Value>> MFGetRef(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1);
  if (a.err) return pub::Fail(a.err);
  // The center takes the login session itself here, so UidOf is not called.
  auto refs = c->MFGetRef(sid, mid);
  if (!refs) return pub::Fail(refs.error());
  return std::vector<Value>{pv::ToValue(*refs)};
}

Result<std::vector<Value>> MFIsExist(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), id = a.S(1);
  if (a.err) return pub::Fail(a.err);
  // Only the success of the lookup matters: the user is not used afterwards, but an invalid
  // session gets an error instead of an answer about the file.
  auto uid = UidOf(w, sid);
  if (!uid) return pub::Fail(uid.error());
  // Content files only: a name that is no content id (a backup's ".db" folder) is not one.
  bool found = false;
  if (mimei::mmpub::IsMID(id)) {
    std::string path = c->OpenMacFilePath(id);
    struct stat st;
    // The empty path is ruled out before stat is called. A failed stat, whatever its cause, and a
    // path that is a directory both answer false rather than an error, so false does not prove
    // that the file is absent.
    found = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return std::vector<Value>{Value(found)};
}

template <class T>
Result<std::vector<Value>> One(const Result<T>& r) {
  // The error is passed on before r is dereferenced; any T that pv::ToValue accepts can be replied
  // this way.
  if (!r) return pub::Fail(r.error());
  return std::vector<Value>{pv::ToValue(*r)};
}

// The openers take the login session's user; what they open is the center's.
Result<std::vector<Value>> MFOpenByPath(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), path = a.S(2);
  auto flags = a.Get<int64_t>(3);
  if (a.err) return pub::Fail(a.err);
  Log().Debug("MFOpenByPath");
  auto uid = UidOf(w, sid);
  if (!uid) {
    Log().Error("%s", uid.error().String());
    return pub::Fail(uid.error());
  }
  // The flags go to the center unchanged. A call that leaves them out passes 0, since a missing
  // argument reads as its default.
  return One(c->MFOpenByPath(*uid, mid, path, flags));
}

Result<std::vector<Value>> MFOpenMacFile(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0), mid = a.S(1), id = a.S(2);
  if (a.err) return pub::Fail(a.err);
  auto uid = UidOf(w, sid);
  if (!uid) {
    Log().Error("WebApi.MFOpenMacFile=%s", uid.error().String());
    return pub::Fail(uid.error());
  }
  return One(c->MFOpenMacFile(*uid, mid, id));
}

Result<std::vector<Value>> MFOpenTempFile(const WebApi& w, std::span<const Value> args) {
  auto* c = w.objects.center.load();
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0);
  if (a.err) return pub::Fail(a.err);
  auto uid = UidOf(w, sid);
  if (!uid) {
    Log().Error("WebApi.MFOpenTempFile=%s", uid.error().String());
    return pub::Fail(uid.error());
  }
  return One(c->MFOpenTempFile(*uid));
}

// The calls on an open file: the file session id first, the center checks its rights.
using FileCall =
    std::function<Result<std::vector<Value>>(mimei::MiMeiCenter&, const std::string& fsid, Args&)>;
// Wraps f with the steps common to these calls: the center test and the reading of the first
// argument. f can thus take the center by reference. It gets the same Args object, so a conversion
// that fails inside f lands in a.err, which f must check itself after its own reads.
OpHandler OnFile(FileCall f) {
  return [f = std::move(f)](const WebApi& w,
                            std::span<const Value> args) -> Result<std::vector<Value>> {
    auto* c = w.objects.center.load();
    if (!c) return pub::Fail(pub::ErrToBeContinued);
    Args a{args, {}};
    std::string fsid = a.S(0);
    if (a.err) return pub::Fail(a.err);
    return f(*c, fsid, a);
  };
}

void AddSessionFileOps(OpTable& t) {
  t["MFOpenByPath"] = MFOpenByPath;
  t["MFOpenMacFile"] = MFOpenMacFile;
  t["MFOpenTempFile"] = MFOpenTempFile;
  t["MFClose"] = OnFile([](auto& c, auto& fsid, Args&) { return EmptyReply(c.MFClose(fsid)); });
  t["MFSetObject"] = OnFile([](auto& c, auto& fsid, Args& a) {
    // The value is taken as it is, without Get, so any kind passes and no conversion can fail;
    // that is why no a.err check follows. The size test guards the index and stands in a default
    // Value when the argument is missing.
    Value v = a.a.size() > 1 ? a.a[1] : Value();
    return EmptyReply(c.MFSetObject(fsid, v));
  });
  t["MFGetObject"] = OnFile([](auto& c, auto& fsid, Args&) -> Result<std::vector<Value>> {
    Value v;
    // v is filled through the reference and moved into the reply only after the status has been
    // found good.
    if (auto s = c.MFGetObject(fsid, v); !s) return pub::Fail(s.error());
    return std::vector<Value>{std::move(v)};
  });
  t["MFSetData"] = OnFile([](auto& c, auto& fsid, Args& a) -> Result<std::vector<Value>> {
    auto data = a.Get<pv::Bytes>(1);
    auto pos = a.Get<int64_t>(2);
    // This check has to come before the center call. A malformed position leaves pos at 0 and only
    // a.err tells it from a real 0, so without the check the data would go to the start of the
    // file.
    if (a.err) return pub::Fail(a.err);
    return One(c.MFSetData(fsid, data, pos));
  });
  t["MFGetData"] = OnFile([](auto& c, auto& fsid, Args& a) -> Result<std::vector<Value>> {
    auto start = a.Get<int64_t>(1);
    auto count = a.Get<int64_t>(2);
    if (a.err) return pub::Fail(a.err);
    auto r = c.MFGetData(fsid, start, count);
    if (!r) return pub::Fail(r.error());
    // The bytes are moved into the reply, so r must not be read after this line.
    return std::vector<Value>{Value(std::move(*r))};
  });
  t["MFTruncate"] = OnFile([](auto& c, auto& fsid, Args& a) -> Result<std::vector<Value>> {
    auto size = a.Get<int64_t>(1);
    // A malformed size also reads as 0, and only this check keeps it from reaching MFTruncate as a
    // request for length 0.
    if (a.err) return pub::Fail(a.err);
    return EmptyReply(c.MFTruncate(fsid, size));
  });
  t["MFGetSize"] = OnFile([](auto& c, auto& fsid, Args&) { return One(c.MFGetSize(fsid)); });
  t["MFStat"] = OnFile([](auto& c, auto& fsid, Args&) { return One(c.MFStat(fsid)); });
  t["MFGetMimeType"] =
      OnFile([](auto& c, auto& fsid, Args&) { return One(c.MFGetMimeType(fsid)); });
  t["MFTemp2MacFile"] = OnFile([](auto& c, auto& fsid, Args& a) -> Result<std::vector<Value>> {
    std::string ref = a.S(1);
    if (a.err) return pub::Fail(a.err);
    return One(c.MFTemp2MacFile(fsid, ref));
  });
  t["MFCopy"] = OnFile([](auto& c, auto& sid, Args& a) -> Result<std::vector<Value>> {
    // Several reads need just one check afterwards: Get keeps the first failure and, once it is
    // set, returns defaults without converting further arguments. If places 1 and 3 are both
    // malformed, the error names argument 2, as it counts from one.
    std::string dst = a.S(1), src = a.S(2), ver = a.S(3);
    if (a.err) return pub::Fail(a.err);
    return EmptyReply(c.MFCopy(sid, dst, src, ver));
  });
  t["MFReaddir"] = OnFile([](auto& c, auto& fsid, Args& a) -> Result<std::vector<Value>> {
    auto n = a.Get<int64_t>(1);
    if (a.err) return pub::Fail(a.err);
    // The center returns the list and the error side by side; the list is replied only when the
    // error is empty.
    auto [list, err] = c.MFReaddir(fsid, n);
    if (err) return pub::Fail(err);
    return std::vector<Value>{pv::ToValue(list)};
  });
  // The path calls take the login session, which the center turns into its user.
  t["MFFind"] = OnFile([](auto& c, auto& sid, Args& a) -> Result<std::vector<Value>> {
    std::string mid = a.S(1), path = a.S(2);
    if (a.err) return pub::Fail(a.err);
    auto r = c.MFFind(sid, mid, path);
    if (!r) return pub::Fail(r.error());
    // The result is copied into a shared record, the form handed to ToValue here, so the reply
    // does not depend on r after the handler returns.
    return std::vector<Value>{pv::ToValue(std::make_shared<api::FindResult>(*r))};
  });
  t["MFOSFSMkdir"] = OnFile([](auto& c, auto& sid, Args& a) -> Result<std::vector<Value>> {
    std::string mid = a.S(1), path = a.S(2);
    // perm is read as a 32-bit number and passed on without a change or a default mode; a missing
    // one is 0.
    auto perm = a.Get<uint32_t>(3);
    if (a.err) return pub::Fail(a.err);
    return EmptyReply(c.MFOSFSMkdir(sid, mid, path, perm));
  });
  t["MFOSFSRemoveAll"] = OnFile([](auto& c, auto& sid, Args& a) -> Result<std::vector<Value>> {
    std::string mid = a.S(1), path = a.S(2);
    if (a.err) return pub::Fail(a.err);
    return EmptyReply(c.MFOSFSRemoveAll(sid, mid, path));
  });
  t["MFOSFSRename"] = OnFile([](auto& c, auto& sid, Args& a) -> Result<std::vector<Value>> {
    std::string mid = a.S(1), old = a.S(2), dir = a.S(3), name = a.S(4);
    if (a.err) return pub::Fail(a.err);
    return EmptyReply(c.MFOSFSRename(sid, mid, old, dir, name));
  });
  t["MFOSFSStat"] = OnFile([](auto& c, auto& sid, Args& a) -> Result<std::vector<Value>> {
    std::string mid = a.S(1), path = a.S(2);
    if (a.err) return pub::Fail(a.err);
    auto st = c.MFOSFSStat(sid, mid, path);
    if (!st) return pub::Fail(st.error());
    // The center's stat result is copied field by field into the API's own record, so the reply's
    // form does not follow changes in the center's type. A field added to the record has to be
    // filled here too.
    auto fi = std::make_shared<api::FileInfo>();
    fi->FName = st->Name;
    fi->FSize = st->Size;
    fi->FModTime = st->ModTime;
    fi->FIsDir = st->IsDir();
    fi->FMode = st->Mode;
    return std::vector<Value>{pv::ToValue(fi)};
  });
}

}  // namespace

void AddFileOps(OpTable& t) {
  // The order of the lines does not matter as long as the names stay distinct.
  AddSessionFileOps(t);
  t["MFAddRef"] = RefChange(true);
  t["MFDelRef"] = RefChange(false);
  t["MFGetRef"] = MFGetRef;
  t["MFIsExist"] = MFIsExist;
}

}  // namespace tavmira::frame
