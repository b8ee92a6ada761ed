// Sessions: the key-value store of one session, the process-wide memory provider that keeps
// them, and the manager through which the server makes ids, looks sessions up and collects them.
//
// Lookups never register a session: a store of an unknown id is registered by its first Set,
// so made-up ids cost nothing. Lock order: provider, then a store, then whatever the destroy
// callback takes (a user's session lock); never remove a session while holding that last one.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::session {

using platform::value::Value;

// The key-value store of one session. Keys are texts; values are Values, or in-process handles
// (an opened file) kept by type in the same key space.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Removes the key. Never fails.
  virtual pub::Status Delete(std::string_view key) = 0;
  // Removes every key; the session goes on. Never fails.
  virtual pub::Status Flush() = 0;
  // The value under the key; null when absent (or when the key holds a handle).
  virtual Value Get(std::string_view key) const = 0;
  virtual std::string SessionID() const = 0;
  // Ends one use of the store; nothing to do in memory, callers call it all the same.
  virtual void SessionRelease() = 0;
  // Stores the value, replacing what the key held. Never fails.
  virtual pub::Status Set(std::string_view key, Value v) = 0;

  // An in-process handle; the first store of a fresh session registers it like Set.
  virtual pub::Status SetAny(std::string_view key, std::any handle) = 0;
  // The handle under the key; empty when absent or when the key holds a Value.
  virtual std::any GetAny(std::string_view key) const = 0;

  template <class T>
  pub::Status SetHandle(std::string_view key, std::shared_ptr<T> h) {
    return SetAny(key, std::any(std::move(h)));
  }
  // The handle of type T under the key, or nullptr (absent, a Value, another type).
  template <class T>
  std::shared_ptr<T> GetHandle(std::string_view key) const {
    std::any a = GetAny(key);
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&a)) return *p;
    return nullptr;
  }
};
using SessionStorePtr = std::shared_ptr<SessionStore>;

// Called with the id and the store when a session ends (removed or collected), while the
// provider's write lock is held: it must not call the manager or the provider again.
using OnDestoryFunc = std::function<void(const std::string& sid, SessionStore& store)>;

// The clock of a provider: the present time. Tests inject their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A provider of sessions. The one kind is "memory"; its provider is process-wide.
class Provider {
 public:
  virtual ~Provider() = default;
  // The number of live sessions.
  virtual int64_t SessionAll() = 0;
  // Ends the session (callback first); unknown ids do nothing.
  virtual pub::Status SessionDestroy(const std::string& sid) = 0;
  virtual bool SessionExist(const std::string& sid) = 0;
  // One sweep of idle sessions.
  virtual void SessionGC() = 0;
  virtual pub::Status SessionInit(int64_t maxlifetime, const std::string& savePath) = 0;
  // The session's store, touched; for an unknown id a store that registers on its first Set.
  virtual pub::Result<SessionStorePtr> SessionRead(const std::string& sid) = 0;
  // Renames a session (an unknown old id reads as SessionRead of the new one).
  virtual pub::Result<SessionStorePtr> SessionRegenerate(const std::string& oldsid,
                                                         const std::string& sid) = 0;
  virtual void SetOnDestroy(OnDestoryFunc f) = 0;
};

// A memory provider with its own clock and no registration (for tests and benchmarks).
std::shared_ptr<Provider> NewMemProvider(Clock clock = {});

// Registers a provider under a name; a name registered twice stops the program
// ("session: Register called twice for provider " + name). "memory" is registered at start.
void Register(const std::string& name, std::shared_ptr<Provider> p);

// The manager's configuration; member names as in the JSON text.
struct ManagerConfig {
  std::string CookieName;         // "cookieName", kept
  bool EnableSetCookie = true;    // "enableSetCookie", kept
  int64_t Gclifetime = 0;         // "gclifetime", seconds between sweeps (<= 0: 1200)
  int64_t Maxlifetime = 0;        // "maxLifetime", idle seconds (0: the sweep period)
  bool Secure = false;            // "secure", kept
  std::string SessionIDHashFunc;  // "sessionIDHashFunc": "md5", else HMAC-SHA1
  std::string SessionIDHashKey;   // "sessionIDHashKey": HMAC key (empty: 16 random bytes)
  int64_t CookieLifeTime = 0;     // "cookieLifeTime", kept
  std::string ProviderConfig;     // "providerConfig", given to SessionInit
  std::string Domain;             // "domain", kept
};

// Sweep period used when "gclifetime" is zero or negative.
inline constexpr int64_t kDefaultGclifetime = 1200;

class Manager {
 public:
  Manager(std::shared_ptr<Provider> provider, ManagerConfig config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The session of the id: touched when live; otherwise an empty store that becomes the
  // session at its first Set. Never fails for "memory".
  pub::Result<SessionStorePtr> GetSessionStore(const std::string& sid);
  // Ends the session, calling the destroy callback first. Never fails.
  pub::Status RemoveSession(const std::string& sid);
  bool SessionExist(const std::string& sid);
  // The number of live sessions.
  int64_t GetActiveSession();
  // One sweep now, then one every Gclifetime seconds until the manager goes.
  void GC();
  // The collector task: one sweep every Gclifetime seconds until stop is requested.
  void GCService(std::stop_token stop);
  // Sets the id hash and its key together (meant for set-up: not locked).
  void SetHashFunc(std::string name, std::string key);
  // Sets the provider's destroy callback.
  void SetOnDestoryFunc(OnDestoryFunc f);
  // A new session id derived from the text; registers nothing.
  std::string SessionId(std::string_view text) const;

  const ManagerConfig& Config() const { return config_; }
  // The sweep period in seconds (Gclifetime, or 1200 when that is <= 0).
  int64_t GcPeriod() const;

 private:
  std::shared_ptr<Provider> provider_;
  ManagerConfig config_;
  std::jthread gc_;  // the task started by GC(); stopped and joined with the manager
};
using ManagerPtr = std::shared_ptr<Manager>;

// Makes a manager over the registered provider of that name and the JSON configuration.
// Unknown name: "session: unknown provide %q (forgotten import?)". A JSON error is printed
// as "NewManager err=" + error on standard output and returned.
pub::Result<ManagerPtr> NewManager(const std::string& providerName, std::string_view config);

}  // namespace tavmira::session
