// The object-file operations of the facade that need no file session: reference counts of an
// object and the test for a stored content file. They reach the object center with the
// caller's login session, which the center checks itself (MFIsExist checks it here).
#include <sys/stat.h>

#include "frame/objects.h"
#include "frame/server.h"
#include "frame/webapi.h"
#include "mimei/mimei.h"
#include "mimei/mmpub/mmpub.h"
#include "platform/value/record.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

using pv::Value;

struct Args {
  std::span<const Value> a;
  pub::Error err;
  template <class T>
  T Get(size_t i) {
    T out{};
    if (i < a.size() && !err)
      if (auto s = pv::FromValue(a[i], out); !s)
        err = pub::Errorf("argument %d: %s", int(i + 1), s.error().String());
    return out;
  }
  std::string S(size_t i) { return Get<std::string>(i); }
};

Result<std::vector<Value>> Count(const Result<int64_t>& r) {
  if (!r) return pub::Fail(r.error());
  return std::vector<Value>{Value(*r)};
}

// MFAddRef and MFDelRef: (login session, object, trailing ids).
OpHandler RefChange(bool add) {
  return [add](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    auto* c = w.objects.center.load();
    if (!c) return pub::Fail(pub::ErrToBeContinued);
    Args a{args, {}};
    std::string sid = a.S(0), mid = a.S(1);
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
  auto uid = w.objects.uidOf ? w.objects.uidOf(sid) : w.s.GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  // Content files only: a name that is no content id (a backup's ".db" folder) is not one.
  bool found = false;
  if (mimei::mmpub::IsMID(id)) {
    std::string path = c->OpenMacFilePath(id);
    struct stat st;
    found = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return std::vector<Value>{Value(found)};
}

}  // namespace

void AddFileOps(OpTable& t) {
  t["MFAddRef"] = RefChange(true);
  t["MFDelRef"] = RefChange(false);
  t["MFGetRef"] = MFGetRef;
  t["MFIsExist"] = MFIsExist;
}

}  // namespace tavmira::frame
