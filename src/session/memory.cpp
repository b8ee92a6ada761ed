// The memory provider: sessions by id, ordered by touch for the sweep, and the stores of ids
// not yet registered.
#include "session/memory.h"

#include <time.h>

#include <mutex>

#include "pub/err.h"

namespace tavmira::session {

// ---- MemSessionStore ----

pub::Status MemSessionStore::Delete(std::string_view key) {
  std::unique_lock lk(lock_);
  if (auto it = value_.find(key); it != value_.end()) value_.erase(it);
  return {};
}

pub::Status MemSessionStore::Flush() {
  std::map<std::string, Slot, std::less<>> old;
  {
    std::unique_lock lk(lock_);
    old.swap(value_);
  }
  return {};  // old values are released outside the lock
}

Value MemSessionStore::Get(std::string_view key) const {
  std::shared_lock lk(lock_);
  auto it = value_.find(key);
  return it == value_.end() ? Value() : it->second.v;
}

std::string MemSessionStore::SessionID() const {
  std::shared_lock lk(lock_);
  return sid_;
}

pub::Status MemSessionStore::Set(std::string_view key, Value v) {
  std::unique_lock lk(lock_);
  auto it = value_.find(key);
  if (it == value_.end()) it = value_.emplace(std::string(key), Slot{}).first;
  it->second.v = std::move(v);
  it->second.handle.reset();
  return {};
}

pub::Status MemSessionStore::SetAny(std::string_view key, std::any handle) {
  std::unique_lock lk(lock_);
  auto it = value_.find(key);
  if (it == value_.end()) it = value_.emplace(std::string(key), Slot{}).first;
  it->second.v = Value();
  it->second.handle = std::move(handle);
  return {};
}

std::any MemSessionStore::GetAny(std::string_view key) const {
  std::shared_lock lk(lock_);
  auto it = value_.find(key);
  return it == value_.end() ? std::any() : it->second.handle;
}

namespace {

// The store handed out for an id that is not registered. It holds nothing itself: its first
// Set registers the id (or finds the session another caller registered meanwhile) and every
// later call goes to that session, so two first Sets at once end in one session.
class FreshSessionStore final : public SessionStore {
 public:
  FreshSessionStore(std::shared_ptr<MemProvider> p, std::string sid)
      : provider_(std::move(p)), sid_(std::move(sid)) {}

  pub::Status Delete(std::string_view key) override {
    if (auto s = Bound(false)) return s->Delete(key);
    return {};
  }
  pub::Status Flush() override {
    if (auto s = Bound(false)) return s->Flush();
    return {};
  }
  Value Get(std::string_view key) const override {
    if (auto s = Bound(false)) return s->Get(key);
    return Value();
  }
  std::string SessionID() const override { return sid_; }
  void SessionRelease() override {}
  // The first write goes in before the session is published, so that a sweep can never
  // collect a session that does not yet hold it (its end would miss the "userid").
  pub::Status Set(std::string_view key, Value v) override {
    bool first = false;
    auto s = Attached([&](MemSessionStore& st) {
      (void)st.Set(key, v);
      first = true;
    });
    return first ? pub::Status{} : s->Set(key, std::move(v));
  }
  pub::Status SetAny(std::string_view key, std::any handle) override {
    bool first = false;
    auto s = Attached([&](MemSessionStore& st) {
      (void)st.SetAny(key, handle);
      first = true;
    });
    return first ? pub::Status{} : s->SetAny(key, std::move(handle));
  }
  std::any GetAny(std::string_view key) const override {
    if (auto s = Bound(false)) return s->GetAny(key);
    return std::any();
  }

 private:
  // The session behind this store: the one bound earlier, else the registered one, else
  // (with attach) a newly registered one.
  std::shared_ptr<MemSessionStore> Bound(bool attach) const {
    std::lock_guard lk(mu_);
    if (bound_) return bound_;
    bound_ = attach ? provider_->Attach(sid_, {}) : provider_->Find(sid_);
    return bound_;
  }
  // Bound(true), with first run on a session this call registers, before others can see it.
  std::shared_ptr<MemSessionStore> Attached(
      const std::function<void(MemSessionStore&)>& first) const {
    std::lock_guard lk(mu_);
    if (!bound_) bound_ = provider_->Attach(sid_, first);
    return bound_;
  }

  const std::shared_ptr<MemProvider> provider_;
  const std::string sid_;
  mutable std::mutex mu_;                           // guards bound_
  mutable std::shared_ptr<MemSessionStore> bound_;  // set once the session exists
};

}  // namespace

// ---- MemProvider ----

namespace {
int64_t FloorSeconds(int64_t ns) {
  int64_t s = ns / 1000000000;
  return (ns % 1000000000 < 0) ? s - 1 : s;
}
}  // namespace

MemProvider::MemProvider(Clock clock) : clock_(std::move(clock)) {}

int64_t MemProvider::NowNs() const {
  if (clock_) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch())
        .count();
  }
  // Idle times count whole seconds: the coarse clock (a few milliseconds of resolution) is
  // plenty, and a tenth of the cost of the precise one on every lookup.
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::shared_ptr<MemSessionStore> MemProvider::AddLocked(const std::string& sid, int64_t now) {
  auto s = std::make_shared<MemSessionStore>(sid, now);
  list_.push_front(s);
  s->pos_ = list_.begin();
  sessions_.emplace(sid, s);
  return s;
}

void MemProvider::EraseLocked(
    std::unordered_map<std::string, std::shared_ptr<MemSessionStore>>::iterator it) {
  list_.erase(it->second->pos_);
  sessions_.erase(it);
}

int64_t MemProvider::SessionAll() {
  std::shared_lock lk(lock_);
  return int64_t(list_.size());
}

pub::Status MemProvider::SessionDestroy(const std::string& sid) {
  std::shared_ptr<MemSessionStore> gone;  // released after the lock
  std::unique_lock lk(lock_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return {};
  gone = it->second;
  if (onDestory_) onDestory_(sid, *gone);
  EraseLocked(it);
  return {};
}

bool MemProvider::SessionExist(const std::string& sid) {
  std::shared_lock lk(lock_);
  return sessions_.contains(sid);
}

void MemProvider::SessionGC() {
  // One collection per write-lock hold, so lookups are not held back by a long sweep.
  for (;;) {
    std::shared_ptr<MemSessionStore> gone;  // released after the lock
    std::unique_lock lk(lock_);
    if (list_.empty()) return;
    const int64_t now = FloorSeconds(NowNs());
    auto& back = list_.back();
    // Every other session was touched later.
    if (FloorSeconds(back->TimeAccessed()) + maxlifetime_ >= now) return;
    gone = back;
    auto it = sessions_.find(gone->sid_);
    if (onDestory_) onDestory_(it->first, *gone);
    EraseLocked(it);
  }
}

pub::Status MemProvider::SessionInit(int64_t maxlifetime, const std::string& savePath) {
  std::unique_lock lk(lock_);
  maxlifetime_ = maxlifetime;
  savePath_ = savePath;
  return {};
}

pub::Result<SessionStorePtr> MemProvider::SessionRead(const std::string& sid) {
  const int64_t now = NowNs();
  {
    std::shared_lock lk(lock_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) {
      return SessionStorePtr(std::make_shared<FreshSessionStore>(shared_from_this(), sid));
    }
    // Within the second of the last touch the sweep sees no change.
    if (FloorSeconds(now) <= FloorSeconds(it->second->TimeAccessed())) {
      return SessionStorePtr(it->second);
    }
  }
  std::unique_lock lk(lock_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) {  // removed in between
    lk.unlock();
    return SessionStorePtr(std::make_shared<FreshSessionStore>(shared_from_this(), sid));
  }
  // The time of the touch is read under the lock: one read before it may be older than a
  // touch made while this call waited, and the list would no longer follow the touch times.
  TouchLocked(*it->second, NowNs());
  return SessionStorePtr(it->second);
}

pub::Result<SessionStorePtr> MemProvider::SessionRegenerate(const std::string& oldsid,
                                                            const std::string& sid) {
  std::shared_ptr<MemSessionStore> replaced;  // released after the lock
  {
    std::unique_lock lk(lock_);
    auto it = sessions_.find(oldsid);
    if (it != sessions_.end()) {
      auto s = it->second;
      sessions_.erase(it);
      if (auto other = sessions_.find(sid); other != sessions_.end()) {
        // The session that had the new id ends.
        replaced = other->second;
        if (onDestory_) onDestory_(other->first, *replaced);
        EraseLocked(other);
      }
      {
        std::unique_lock slk(s->lock_);
        s->sid_ = sid;
      }
      sessions_.emplace(sid, s);
      return SessionStorePtr(s);
    }
  }
  return SessionRead(sid);
}

void MemProvider::SetOnDestroy(OnDestoryFunc f) {
  std::unique_lock lk(lock_);
  onDestory_ = std::move(f);
}

pub::Status MemProvider::SessionUpdate(const std::string& sid) {
  std::unique_lock lk(lock_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return {};
  TouchLocked(*it->second, NowNs());
  return {};
}

void MemProvider::TouchLocked(MemSessionStore& s, int64_t now) {
  s.timeAccessed_.store(now, std::memory_order_relaxed);
  list_.splice(list_.begin(), list_, s.pos_);
}

std::shared_ptr<MemSessionStore> MemProvider::Find(const std::string& sid) {
  std::shared_lock lk(lock_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<MemSessionStore> MemProvider::Attach(
    const std::string& sid, const std::function<void(MemSessionStore&)>& first) {
  std::unique_lock lk(lock_);
  if (auto it = sessions_.find(sid); it != sessions_.end()) return it->second;
  auto st = AddLocked(sid, NowNs());
  if (first) first(*st);  // provider, then store: the documented lock order
  return st;
}

}  // namespace tavmira::session
