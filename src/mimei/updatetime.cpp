// Update times: recorded into the cache at once, written to the system database by one
// background writer; at a stop the writer writes what is queued before it ends, and a
// recording after that writes itself instead of waiting on a queue nobody drains.
#include "api/adapters.h"
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/format.h"

namespace tavmira::mimei {

namespace {
std::string UpdateKey(const std::string& mid) { return "mmupdate" + mid; }
}  // namespace

Result<pv::Time> MiMeiCenter::updateMMUpdateTime(const std::string& mid) {
  pv::Time t = LocalNow();
  if (auto s = cache_->CachePut(UpdateKey(mid), t, kLife15m); !s) return pub::Fail(s.error());
  if (writerStopped_ || !chMMUpdateTimeKey_->Send(mid)) writeUpdateTime(mid);
  return t;
}

void MiMeiCenter::writeUpdateTime(const std::string& mid) { lastUpdateTime2Db(mid); }

void MiMeiCenter::lastUpdateTime2Db(const std::string& mid) {
  std::any v = cache_->CacheGet(UpdateKey(mid));
  auto* t = std::any_cast<pv::Time>(&v);
  if (!t) return;
  if (auto s = api::ObjHset(nullptr, SysDB(), mmpub::MMVersionKey(mid), "cur", *t); !s)
    Log().Error("StartMMFSUpdateTimeService hset err=%s", s.error().String());
}

Status MiMeiCenter::StartService(std::stop_token stop) {
  Log().Info("MiMeiCenter.StartService");
  Log().Info("StartMMFSUpdateTimeService");
  writerStopped_ = false;
  writer_ = std::jthread([this, stop](std::stop_token own) {
    // Either stop signal ends the loop: the server's or the center's own at destruction.
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    while (auto mid = chMMUpdateTimeKey_->Recv(both.get_token())) lastUpdateTime2Db(*mid);
    Log().Info("StartMMFSUpdateTimeService stopped");
    // From here on recordings write themselves; what is queued is written now.
    writerStopped_ = true;
    chMMUpdateTimeKey_->Close();
    while (auto mid = chMMUpdateTimeKey_->TryRecv()) lastUpdateTime2Db(*mid);
    Log().Info("StartMMFSUpdateTimeService go func end");
  });
  return mmfs_->StartMMFSVerify(stop);
}

void MiMeiCenter::WaitService() {
  // The verifier's last saves may still record update times.
  mmfs_->WaitMMFSVerify();
  if (writer_.joinable()) writer_.join();
}

Result<pv::Time> MiMeiCenter::GetLastUpdateTime(const std::string& midIn) {
  Log().Debug("GetLastUpdateTime mid=%s", midIn);
  auto m = mmpub::PreProcessMid(*bus_, midIn);
  if (!m) return pub::Fail(m.error());
  const std::string& mid = *m;
  pub::Error failed;
  std::any v = cache_->CacheGet(UpdateKey(mid), [&]() -> std::pair<std::any, pub::cache::Duration> {
    pv::Time t = pv::Time::Zero();
    if (auto s = api::ObjHget(t, SysDB(), mmpub::MMVersionKey(mid), "cur"); !s) {
      failed = s.error();
      return {std::any(), kLife15m};
    }
    Log().Debug("GetLastUpdateTime cache.put tm=%v", t);
    return {t, kLife15m};
  });
  if (auto* t = std::any_cast<pv::Time>(&v)) {
    Log().Debug("GetLastUpdateTime cache.get ok v=%v", *t);
    return *t;
  }
  return pub::Fail(failed ? failed : pub::Error::New("no update time"));
}

}  // namespace tavmira::mimei
