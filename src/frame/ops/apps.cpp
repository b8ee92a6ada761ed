// The applications in the server: the bus lent to the scheduler and the service applications,
// the grants asked for by tokens, and the facade's operations on tasks and installed applications.
#include "frame/ops/apps.h"

#include <zlib.h>

#include <cctype>
#include <optional>

#include "app/apps.h"
#include "app/lservice.h"
#include "app/task.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "mimei/mimei.h"
#include "platform/http/http.h"

namespace tavmira::frame {

namespace {

namespace pv = platform::value;
using app::Bus;

class ServerAppBus final : public Bus {
 public:
  explicit ServerAppBus(Server& s) : s_(s) {}

  Result<int64_t> AddRef(const std::string& mid, const api::Texts& ids) override {
    auto* c = C();
    if (!c) return No();
    return c->AddRef(mid, ids);
  }
  std::pair<Unpacked, pub::Error> Archive2MacFiles(const std::string& uid, const std::string& id,
                                                   const std::string& tp) override {
    auto* c = C();
    if (!c) return {{}, pub::ErrToBeContinued};
    auto [u, err] = c->Archive2MacFiles(uid, id, tp);
    return {{std::move(u.names), std::move(u.ids)}, err};
  }
  std::pair<Created, pub::Error> CreateMiMei(const std::string& author, const std::string& appType,
                                             const std::string& ext, const std::string& mark,
                                             uint8_t kind, uint64_t right,
                                             bool setMarkIndex) override {
    auto* c = C();
    if (!c) return {{}, pub::ErrToBeContinued};
    auto [m, err] = c->CreateMiMei(author, appType, ext, mark, kind, right, setMarkIndex);
    return {{m.id, m.info}, err};
  }
  Result<std::string> CreateSession(const std::string& uid) override {
    return s_.CreateSession(uid);
  }
  Result<std::string> Data2MacFile(std::string_view data) override {
    auto* c = C();
    if (!c) return No();
    return c->Data2MacFile(data);
  }
  Result<int64_t> DelRef(const std::string& mid, const api::Texts& ids) override {
    auto* c = C();
    if (!c) return No();
    return c->DelRef(mid, ids);
  }
  const api::WebApiStub& GetLocalStub() override { return s_.GetLocalStub(); }
  Result<pv::Bytes> GetMacFileData(const std::string& id, int64_t start, int count) override {
    auto* c = C();
    if (!c) return No();
    return c->GetMacFileData(id, start, count);
  }
  Result<api::Texts> GetMarkByIndex(const std::string& author, const std::string& appType,
                                    const std::string& ext) override {
    auto* c = C();
    if (!c) return No();
    return c->GetMarkByIndex(author, appType, ext);
  }
  api::RedisDataer& GetSysDataer() override { return s_.GetSysDataer(); }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return s_.GetUidFromSession(sid);
  }
  Result<std::string> GetVerByName(const std::string& mid, const std::string& name) override {
    auto* c = C();
    if (!c) return No();
    return c->GetVerByName(mid, name);
  }
  Status MFClose(const std::string& sid) override {
    auto* c = C();
    if (!c) return No();
    return c->MFClose(sid);
  }
  Result<pv::Bytes> MFGetData(const std::string& sid, int64_t start, int64_t count) override {
    auto* c = C();
    if (!c) return No();
    return c->MFGetData(sid, start, count);
  }
  Result<int64_t> MFSetData(const std::string& sid, const pv::Bytes& data,
                            int64_t offset) override {
    auto* c = C();
    if (!c) return No();
    return c->MFSetData(sid, data, offset);
  }
  Status MFSetObject(const std::string& sid, const pv::Value& v) override {
    auto* c = C();
    if (!c) return No();
    return c->MFSetObject(sid, v);
  }
  Result<std::string> OpenMM(const std::string& uid, const std::string& mid,
                             const std::string& ver) override {
    auto* c = C();
    if (!c) return No();
    return c->OpenMM(uid, mid, ver);
  }
  Result<std::shared_ptr<const mimei::mmpub::MiMeiInfo>> ReadMiMeiInfo(
      const std::string& mid) override {
    auto* c = C();
    if (!c) return No();
    return c->ReadMiMeiInfo(mid);
  }
  Status RemoveSession(const std::string& sid) override { return s_.RemoveSession(sid); }

 private:
  static std::unexpected<pub::Error> No() { return pub::Fail(pub::ErrToBeContinued); }
  mimei::MiMeiCenter* C() { return s_.ObjectCenter(); }
  Server& s_;
};

using Reply = Result<std::vector<pv::Value>>;

Reply ValueReply(const Result<pv::Value>& r) {
  if (!r) return pub::Fail(r.error());
  return std::vector<pv::Value>{*r};
}

// The session's user and the scheduler of the pass, or the error to answer.
struct TaskCall {
  std::string uid;
  app::TaskSchedule* ts = nullptr;
};
Result<TaskCall> Check(const WebApi& w, const std::string& sid) {
  auto uid = w.s.GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  auto* ts = w.s.Tasks();
  if (!ts) return pub::Fail(pub::ErrToBeContinued);
  return TaskCall{*uid, ts};
}

}  // namespace

std::unique_ptr<app::Bus> NewAppBus(Server& s) { return std::make_unique<ServerAppBus>(s); }

void AddAppOps(OpTable& t) {
  t["UploadApp"] = [](const WebApi& w, std::span<const pv::Value> args) -> Reply {
    Args a{args, {}};
    auto [sid, fid, tp] = a.Typed<sig::UploadApp>();
    if (a.err) return pub::Fail(a.err);
    auto* apps = w.s.InstalledApps();
    if (!apps) return pub::Fail(pub::ErrToBeContinued);
    auto r = apps->UploadApp(sid, fid, tp);
    if (!r) return pub::Fail(r.error());
    return std::vector<pv::Value>{pv::ToValue(*r)};
  };
  t["UploadAppfile"] = [](const WebApi& w, std::span<const pv::Value> args) -> Reply {
    Args a{args, {}};
    auto [sid, app, name, fid] = a.Typed<sig::UploadAppfile>();
    if (a.err) return pub::Fail(a.err);
    auto* apps = w.s.InstalledApps();
    if (!apps) return pub::Fail(pub::ErrToBeContinued);
    return EmptyReply(apps->UploadAppfile(sid, app, name, fid));
  };
  t["UninstallApp"] = [](const WebApi& w, std::span<const pv::Value> args) -> Reply {
    Args a{args, {}};
    auto [sid, app] = a.Typed<sig::UninstallApp>();
    if (a.err) return pub::Fail(a.err);
    auto* apps = w.s.InstalledApps();
    if (!apps) return pub::Fail(pub::ErrToBeContinued);
    return EmptyReply(apps->UninstallApp(sid, app));
  };
  t["Run"] = [](const WebApi& w, std::span<const pv::Value> args) -> Reply {
    Args a{args, {}};
    auto [sid, id, rest] = a.Typed<sig::Run>();
    if (a.err) return pub::Fail(a.err);
    auto c = Check(w, sid);
    if (!c) return pub::Fail(c.error());
    return ValueReply(c->ts->Run(c->uid, id, rest));
  };
  t["RegisterScript"] = [](const WebApi& w, std::span<const pv::Value> args) -> Reply {
    Args a{args, {}};
    auto [sid, src, info] = a.Typed<sig::RegisterScript>();
    if (a.err) return pub::Fail(a.err);
    auto c = Check(w, sid);
    if (!c) return pub::Fail(c.error());
    Log().Info("RegisterScript userid=%s", c->uid);
    api::ScriptInfo si = info ? *info : api::ScriptInfo{};
    return TextReply(c->ts->RegisterScript(c->uid, src, si));
  };
  t["RunByScriptID"] = [](const WebApi& w, std::span<const pv::Value> args) -> Reply {
    Args a{args, {}};
    auto [sid, id, params] = a.Typed<sig::RunByScriptID>();
    if (a.err) return pub::Fail(a.err);
    auto uid = w.s.GetUidFromSession(sid);
    Log().Info("RunByScriptID userid=%s scriptid=%s", uid ? *uid : std::string(), id);
    if (!uid) return pub::Fail(uid.error());
    if (uid->size() != 27) return pub::Fail(pub::ErrSidNotSafe);
    if (id.size() != 27) return pub::Fail(pub::Errorf("bad scriptid %s", id));
    auto* ts = w.s.Tasks();
    if (!ts) return pub::Fail(pub::ErrToBeContinued);
    return ValueReply(ts->RunByScriptID(sid, *uid, id, params));
  };
  t["TaskRunInBackground"] = [](const WebApi& w, std::span<const pv::Value> args) -> Reply {
    Args a{args, {}};
    auto [sid, setting] = a.Typed<sig::TaskRunInBackground>();
    if (a.err) return pub::Fail(a.err);
    auto c = Check(w, sid);
    if (!c) return pub::Fail(c.error());
    return EmptyReply(c->ts->SetTaskSetting(c->uid, setting));
  };
  for (const char* name : {"RemoveTask", "StopTask"}) {
    t[name] = [name](const WebApi& w, std::span<const pv::Value> args) -> Reply {
      Args a{args, {}};
      std::string sid = a.S(0), task = a.S(1);
      if (a.err) return pub::Fail(a.err);
      auto c = Check(w, sid);
      if (!c) return pub::Fail(c.error());
      Log().Info("%s userid=%s TaskName=%s", name, c->uid, task);
      return EmptyReply(c->ts->RemoveTask(c->uid, task));
    };
  }
}

}  // namespace tavmira::frame
