// The memory provider and its store of one session.
//
// Invariants of MemProvider:
// - every registered store is in sessions_ and in list_ exactly once, under its current id;
// - list_ is ordered by the stores' touch times, latest at the front, so a sweep may stop at
//   the first entry from the back that is not idle.
// The sweep counts whole seconds, so a lookup within the second of the last touch changes
// nothing and needs only the read lock; the write lock is taken at most once a second per
// session, inline (no task is started).
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "session/session.h"

namespace tavmira::session {

class MemProvider;

// The store of one registered session.
class MemSessionStore final : public SessionStore {
 public:
  MemSessionStore(std::string sid, int64_t nowNs) : timeAccessed_(nowNs), sid_(std::move(sid)) {}

  pub::Status Delete(std::string_view key) override;
  pub::Status Flush() override;
  Value Get(std::string_view key) const override;
  std::string SessionID() const override;
  void SessionRelease() override {}
  pub::Status Set(std::string_view key, Value v) override;
  pub::Status SetAny(std::string_view key, std::any handle) override;
  std::any GetAny(std::string_view key) const override;

  // Unix nanoseconds of the last touch.
  int64_t TimeAccessed() const { return timeAccessed_.load(std::memory_order_relaxed); }

 private:
  friend class MemProvider;
  struct Slot {
    Value v;
    std::any handle;  // set instead of v for in-process handles
  };
  // Written under the provider's write lock, read anywhere. First, so that a lookup reads
  // it from the cache line it already loads for the reference count.
  std::atomic<int64_t> timeAccessed_;
  mutable std::shared_mutex lock_;  // guards value_, and sid_ (written under both locks)
  std::string sid_;
  std::map<std::string, Slot, std::less<>> value_;
  // Guarded by the provider's lock: the place in its list.
  std::list<std::shared_ptr<MemSessionStore>>::iterator pos_;
};

class MemProvider final : public Provider, public std::enable_shared_from_this<MemProvider> {
 public:
  explicit MemProvider(Clock clock);

  int64_t SessionAll() override;
  pub::Status SessionDestroy(const std::string& sid) override;
  bool SessionExist(const std::string& sid) override;
  void SessionGC() override;
  pub::Status SessionInit(int64_t maxlifetime, const std::string& savePath) override;
  pub::Result<SessionStorePtr> SessionRead(const std::string& sid) override;
  pub::Result<SessionStorePtr> SessionRegenerate(const std::string& oldsid,
                                                 const std::string& sid) override;
  void SetOnDestroy(OnDestoryFunc f) override;
  // Touches a live session and moves it to the front. Never fails.
  pub::Status SessionUpdate(const std::string& sid);

  // The registered store of the id, or nullptr; no touch.
  std::shared_ptr<MemSessionStore> Find(const std::string& sid);
  // The registered store of the id, registering a new one when there is none.
  // The session of sid, registered when absent; first runs on a newly registered one under
  // the provider's lock, before any other caller or a sweep can see it.
  std::shared_ptr<MemSessionStore> Attach(const std::string& sid,
                                          const std::function<void(MemSessionStore&)>& first);

  int64_t NowNs() const;

 private:
  // Registers a new store at the front; the write lock is held.
  std::shared_ptr<MemSessionStore> AddLocked(const std::string& sid, int64_t now);
  // Sets the touch time and moves the store to the front; the write lock is held.
  void TouchLocked(MemSessionStore& s, int64_t now);
  void EraseLocked(std::unordered_map<std::string, std::shared_ptr<MemSessionStore>>::iterator it);

  const Clock clock_;
  std::shared_mutex lock_;  // guards every field below and the stores' places
  std::unordered_map<std::string, std::shared_ptr<MemSessionStore>> sessions_;
  std::list<std::shared_ptr<MemSessionStore>> list_;  // front: most recently listed
  int64_t maxlifetime_ = 0;
  std::string savePath_;  // kept; memory sessions do not use it
  OnDestoryFunc onDestory_;
};

}  // namespace tavmira::session
