// Followers of presence changes and the capture switch.
#include <algorithm>

#include "api/adapters.h"
#include "dorvet/detector.h"
#include "dorvet/dorvet.h"

namespace tavmira::dorvet {

// Keeps the list of follower ids, sends each of them a copy of a presence message and drops those
// that cannot be reached; the switch for packet capture is stored here too. WriteMacInfo2Monitor
// builds the message and Info delivers it under lock_. Info leaves removals to tasks in removers_,
// which Flush joins before the next delivery and on destruction.
UserOfMacInfo::~UserOfMacInfo() { Flush(); }

void UserOfMacInfo::AddID(const std::string& id) {
  std::lock_guard g(lock_);
  // An id added twice is kept once, so a follower gets one copy per message.
  if (std::find(userId_.begin(), userId_.end(), id) == userId_.end()) userId_.push_back(id);
}

void UserOfMacInfo::DelID(const std::string& id) {
  Log()->Info("UserOfMacInfo del %s", id);
  std::lock_guard g(lock_);
  auto it = std::find(userId_.begin(), userId_.end(), id);
  if (it != userId_.end()) userId_.erase(it);
}

Texts UserOfMacInfo::Ids() {
  std::lock_guard g(lock_);
  return userId_;
}

void UserOfMacInfo::Flush() {
  std::vector<std::jthread> done;
  {
    std::lock_guard g(taskMu_);
    done.swap(removers_);
  }
  // joined outside every lock: a removal waits for lock_
}

Status UserOfMacInfo::Info(const api::Message& msg, const SendMessage& send) {
  Flush();  // removals of earlier notifications have finished before this one
  // Held for the whole series, so send must not call AddID, DelID, Ids or Info on this object: the
  // mutex is not recursive.
  std::lock_guard g(lock_);
  Texts failed;
  for (const auto& id : userId_) {
    Log()->Info("sendmsg to %s", id);
    api::Message m = msg;  // each follower gets a record of its own
    m.To = id;
    // An empty send counts as a failed delivery, so every follower is then removed.
    Status st = send ? send(m) : pub::FailText("no sender");
    if (!st) {
      Log()->Info("Info err=%s remove%s", st.error().Error_(), id);
      failed.push_back(id);
    }
  }
  if (!failed.empty()) {
    std::lock_guard t(taskMu_);
    // waits for lock_, so it takes effect once this series is over
    removers_.emplace_back([this, failed = std::move(failed)] {
      for (const auto& id : failed) DelID(id);
    });
  }
  return {};
}

Status WriteMacInfo2Monitor(UserOfMacInfo& followers, const pv::Time& tm, const DorvetEvent& ev,
                            const std::string& text, const std::string& ownerID,
                            const SendMessage& send) {
  api::Message msg;
  msg.Tm = tm;
  msg.From = ownerID;
  msg.Msg = text;
  msg.Data = pv::ToValue(MacInfo{TimeOfDay(tm), ev.HardwareAddr, ev.Stat});
  return followers.Info(msg, send);
}

bool CanRunDot11Capture() {
  Error e = Error::New("not support");
  Log()->Info("CheckDevice4Capture:%v", e);
  return false;
}

Status CaptureMacService(std::string_view arg, api::RedisDataer& db) {
  if (arg == "stop") return api::ObjHset(nullptr, db, "SysVar", "CaptureMac", false);
  if (arg == "start") {
    // This check comes first, so a refused start leaves the stored switch as it was.
    if (!CanRunDot11Capture()) return pub::FailText("Can not start");
    AddDot11Capture();
    return api::ObjHset(nullptr, db, "SysVar", "CaptureMac", true);
  }
  return pub::Fail(pub::ErrArgs);
}

Result<bool> ReadCaptureMac(api::RedisDataer& db) {
  // Starts as false, so a read that succeeds without setting it reports capture as off.
  bool on = false;
  if (auto st = api::ObjHget(on, db, "SysVar", "CaptureMac"); !st) return pub::Fail(st.error());
  return on;
}

}  // namespace tavmira::dorvet
