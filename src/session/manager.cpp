// The session manager: configuration, session ids, the provider registry and the collector.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pub/format.h"
#include "pub/stdout.h"
#include "session/memory.h"

namespace tavmira::session {

namespace {

// The provider registry; "memory" is there from the start and lives as long as the process.
struct Registry {
  std::mutex mu;  // guards providers
  std::map<std::string, std::shared_ptr<Provider>> providers;
  Registry() { providers["memory"] = NewMemProvider(); }
};

Registry& Providers() {
  static Registry* r = new Registry();  // never destroyed: sessions outlive every pass
  return *r;
}

// sodium_init returns 0 the first time, 1 when already initialised and a negative value only on
// failure, so calling it before each draw is cheap and needs no start-up order.
void RandomBytes(void* p, size_t n) {
  if (sodium_init() < 0) pub::Fatal("session: libsodium cannot be initialised");
  randombytes_buf(p, n);
}

// Two digits per byte, high half first: the byte 0xa7 gives 10 and 7, so "a7".
std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

// Null reaches neither caller, since ReadConfig handles it beforehand, so the default branch
// stands for numbers alone.
const char* JsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Reads the configuration as Go's decoder would: members matched by name (case folded),
// unknown members ignored, null leaves a field alone, a kind mismatch is an error.
pub::Status ReadConfig(std::string_view text, ManagerConfig& c) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return pub::FailText(std::string("invalid JSON: ") + e.what());
  }
  // The text "null" keeps every default, whereas empty text has already failed in the parser.
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return pub::FailText(pub::Sprintf(
        "json: cannot unmarshal %s into Go value of type session.managerConfig", JsonKind(j)));
  }
  auto mismatch = [](const nlohmann::json& v, std::string_view name, std::string_view type) {
    return pub::FailText(
        pub::Sprintf("json: cannot unmarshal %s into Go struct field managerConfig.%s of type %s",
                     JsonKind(v), name, type));
  };
  // Exactly one of the three pointers is set per entry, and which one it is decides the JSON kind
  // accepted below.
  struct Field {
    const char* name;
    std::string* text = nullptr;
    bool* flag = nullptr;
    int64_t* num = nullptr;
  };
  const Field fields[] = {
      {"cookieName", &c.CookieName},
      {"enableSetCookie", nullptr, &c.EnableSetCookie},
      {"gclifetime", nullptr, nullptr, &c.Gclifetime},
      {"maxLifetime", nullptr, nullptr, &c.Maxlifetime},
      {"secure", nullptr, &c.Secure},
      {"sessionIDHashFunc", &c.SessionIDHashFunc},
      {"sessionIDHashKey", &c.SessionIDHashKey},
      {"cookieLifeTime", nullptr, nullptr, &c.CookieLifeTime},
      {"providerConfig", &c.ProviderConfig},
      {"domain", &c.Domain},
  };
  auto fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // The casts matter: tolower is undefined for negative values, which a plain char can hold
      // for non-ASCII bytes.
      if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    }
    return true;
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* f = nullptr;
    for (const auto& cand : fields) {
      if (it.key() == cand.name) f = &cand;
    }
    // Folded names count only when no exact name matched, so "COOKIENAME" still reaches
    // cookieName.
    for (const auto& cand : fields) {
      if (!f && fold(it.key(), cand.name)) f = &cand;
    }
    if (!f || it->is_null()) continue;
    const auto& v = *it;
    if (f->text) {
      if (!v.is_string()) return mismatch(v, f->name, "string");
      *f->text = v.get<std::string>();
    } else if (f->flag) {
      if (!v.is_boolean()) return mismatch(v, f->name, "bool");
      *f->flag = v.get<bool>();
    } else {
      // The parser stores non-negative integers as unsigned, so this branch takes the negative
      // ones, such as -3. The next takes 0 to 9223372036854775807; one more than that, or a
      // fraction such as 1.5, is reported as a number that does not fit int64.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        *f->num = v.get<int64_t>();
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
        *f->num = int64_t(v.get<uint64_t>());
      } else if (v.is_number()) {
        return pub::FailText(pub::Sprintf(
            "json: cannot unmarshal number %s into Go struct field managerConfig.%s of type int64",
            v.dump(), f->name));
      } else {
        return mismatch(v, f->name, "int64");
      }
    }
  }
  return {};
}

}  // namespace

// The provider has to be owned by a shared_ptr, because SessionRead calls shared_from_this for ids
// it does not know. With an empty clock it reads the system's coarse real-time clock.
std::shared_ptr<Provider> NewMemProvider(Clock clock) {
  return std::make_shared<MemProvider>(std::move(clock));
}

// "memory" is taken by the registry's constructor, so registering that name again counts as a
// duplicate.
void Register(const std::string& name, std::shared_ptr<Provider> p) {
  auto& r = Providers();
  std::lock_guard lk(r.mu);
  if (!p) pub::Fatal("session: Register provide is nil");
  if (r.providers.contains(name)) pub::Fatal("session: Register called twice for provider " + name);
  r.providers.emplace(name, std::move(p));
}

// ---- Manager ----

Manager::Manager(std::shared_ptr<Provider> provider, ManagerConfig config)
    : provider_(std::move(provider)), config_(std::move(config)) {
  // With Maxlifetime 0 and Gclifetime 600, sessions may idle for 600 seconds. NewManager has
  // already applied this rule; here it serves managers constructed directly.
  if (config_.Maxlifetime == 0) config_.Maxlifetime = GcPeriod();
  if (config_.SessionIDHashFunc.empty()) config_.SessionIDHashFunc = "sha1";
  if (config_.SessionIDHashKey.empty()) {
    unsigned char key[16];
    RandomBytes(key, sizeof key);
    // The length is passed explicitly because a random key may contain zero bytes.
    config_.SessionIDHashKey.assign(reinterpret_cast<const char*>(key), sizeof key);
  }
}

Manager::~Manager() = default;  // gc_ is stopped and joined first (declared last)

// With the memory provider an unknown id is no error: the caller gets a store whose first Set
// registers the session.
pub::Result<SessionStorePtr> Manager::GetSessionStore(const std::string& sid) {
  return provider_->SessionRead(sid);
}

pub::Status Manager::RemoveSession(const std::string& sid) {
  return provider_->SessionDestroy(sid);
}

bool Manager::SessionExist(const std::string& sid) { return provider_->SessionExist(sid); }

// For the memory provider this includes sessions that have expired but have not been swept yet.
int64_t Manager::GetActiveSession() { return provider_->SessionAll(); }

int64_t Manager::GcPeriod() const {
  return config_.Gclifetime > 0 ? config_.Gclifetime : kDefaultGclifetime;
}

// The first sweep runs on the caller's thread. Assigning to gc_ stops and joins a collector
// started earlier, so a repeated call leaves one running.
void Manager::GC() {
  provider_->SessionGC();
  gc_ = std::jthread([this](std::stop_token st) { GCService(st); });
}

void Manager::GCService(std::stop_token stop) {
  // This mutex guards no data; the wait merely requires a lock. The period is read once, so it
  // stays fixed for the life of the thread.
  std::mutex mu;
  std::condition_variable_any cv;
  const auto period = std::chrono::seconds(GcPeriod());
  std::unique_lock lk(mu);
  for (;;) {
    // Wakes early only for the stop signal.
    if (cv.wait_for(lk, stop, period, [] { return false; }), stop.stop_requested()) return;
    provider_->SessionGC();
  }
}

void Manager::SetHashFunc(std::string name, std::string key) {
  config_.SessionIDHashFunc = std::move(name);
  config_.SessionIDHashKey = std::move(key);
}

// The hook belongs to the provider, which managers of the same provider name share. The memory
// provider runs it while holding its write lock, so the hook must not call back into the
// provider's session methods.
void Manager::SetOnDestoryFunc(OnDestoryFunc f) { provider_->SetOnDestroy(std::move(f)); }

// Uniqueness rests on the 32 random bytes; the id is neither checked against existing sessions nor
// registered here.
std::string Manager::SessionId(std::string_view text) const {
  unsigned char r[32];
  RandomBytes(r, sizeof r);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string m(text);
  m += std::to_string(ns);
  m.append(reinterpret_cast<const char*>(r), sizeof r);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // "md5" is a plain digest that ignores the key and gives 32 hex characters; every other name
  // takes HMAC-SHA1 with the key and gives 40.
  if (config_.SessionIDHashFunc == "md5") {
    if (!EVP_Digest(m.data(), m.size(), out, &n, EVP_md5(), nullptr)) {
      pub::Fatal("session: md5 failed");
    }
  } else if (!HMAC(EVP_sha1(), config_.SessionIDHashKey.data(),
                   int(config_.SessionIDHashKey.size()),
                   reinterpret_cast<const unsigned char*>(m.data()), m.size(), out, &n)) {
    pub::Fatal("session: hmac-sha1 failed");
  }
  return Hex(out, n);
}

pub::Result<ManagerPtr> NewManager(const std::string& providerName, std::string_view config) {
  std::shared_ptr<Provider> p;
  {
    auto& r = Providers();
    std::lock_guard lk(r.mu);
    // The pointer is copied so that the registry lock is released before the provider's own code
    // runs.
    if (auto it = r.providers.find(providerName); it != r.providers.end()) p = it->second;
  }
  if (!p) {
    return pub::FailText(
        pub::Sprintf("session: unknown provide %q (forgotten import?)", providerName));
  }
  ManagerConfig c;
  if (auto st = ReadConfig(config, c); !st) {
    pub::StdoutNow("NewManager err= " + st.error().Error_() + "\n");
    return pub::Fail(st.error());
  }
  // SessionInit needs the final lifetime, and it runs before the Manager constructor could fill it
  // in.
  if (c.Maxlifetime == 0) c.Maxlifetime = c.Gclifetime > 0 ? c.Gclifetime : kDefaultGclifetime;
  // Reached only with a valid configuration, so a rejected one leaves the shared provider's
  // settings untouched.
  if (auto st = p->SessionInit(c.Maxlifetime, c.ProviderConfig); !st) return pub::Fail(st.error());
  return std::make_shared<Manager>(std::move(p), std::move(c));
}

}  // namespace tavmira::session
