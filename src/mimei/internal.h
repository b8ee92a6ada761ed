// Helpers shared by the center's files: the package logger, cache lifetimes, session values
// and the local clock.
#pragma once

#include <time.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>

#include "log/log.h"
#include "mimei/mimei.h"

namespace tavmira::mimei {

log::Logger& Log();

inline constexpr pub::cache::Duration kLife30m = std::chrono::minutes(30);
inline constexpr pub::cache::Duration kLife15m = std::chrono::minutes(15);

// Files being written beside a store's files start with this; the store never names a file so.
inline constexpr std::string_view kBesidePrefix = ".beside-";

// Ends one use of a session record on every way out.
class SessionUse {
 public:
  explicit SessionUse(SessionStorePtr s) : s_(std::move(s)) {}
  ~SessionUse() {
    if (s_) s_->SessionRelease();
  }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;

 private:
  SessionStorePtr s_;
};

inline std::string TextOf(const SessionStore& s, std::string_view key) {
  auto t = s.Get(key).ToText();
  return t ? *t : std::string();
}
inline std::shared_ptr<MMInfo> MMInfoOf(const SessionStore& s) {
  return s.GetHandle<MMInfo>("mminfo");
}
inline std::shared_ptr<SessionFileDataer> FileDataOf(const SessionStore& s) {
  return s.GetHandle<SessionFileDataer>("fileinfo");
}

// Now, in the server's local zone.
inline pv::Time LocalNow() {
  pv::Time t = pv::Time::Now();
  time_t secs = time_t(t.Unix);
  struct tm lt;
  if (localtime_r(&secs, &lt)) {
    t.Offset = int32_t(lt.tm_gmtoff);
    if (lt.tm_zone) t.Zone = lt.tm_zone;
  }
  return t;
}

}  // namespace tavmira::mimei
