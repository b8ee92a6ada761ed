// The test node of test_env.h.
#include "app/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "luaApi/luaApi.h"
#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "session/session.h"

namespace tavmira::app::testing {

namespace {

// Backs application tests with a real database and session manager, while bus calls outside that
// scope answer ErrToBeContinued. One object is both the environment a test steers and the Bus the
// tested code calls, so sessions made through the bus show up in the test's counters. Calls on the
// local stub end in one handler, which records "Set" under the user of its session and can park a
// "Get" of "block" until Release. Reopen replaces the database objects only; sessions, recorded
// sets and the counter carry over.
class Env final : public TestEnv, public Bus {
 public:
  // The stub's handler captures this, so the stub must not be called once the object is gone.
  explicit Env(std::string dir) : dir_(std::move(dir)) {
    session::ManagerConfig cfg;
    cfg.Gclifetime = 1200;
    cfg.Maxlifetime = 3600;
    sm_ = std::make_unique<session::Manager>(session::NewMemProvider(), cfg);
    Open();
    api::FillStub(
        stub_,
        [this](const api::StubEntry& e, std::span<const Value> a) -> Result<std::vector<Value>> {
          if (e.name == "Set" && a.size() >= 3) {
            // Looked up before mu_ is taken, so the session manager is never entered under that
            // lock. A first argument that is not text becomes "", which is refused, and the user
            // is then recorded as "?".
            auto uid = GetUidFromSession(a[0].kind() == pv::Kind::Text ? a[0].AsText() : "");
            std::lock_guard lk(mu_);
            // For a session of "u1", key "k" and text "v" this records "u1|k|v"; a value that is
            // not text gives "u1|k|#".
            sets_.push_back((uid ? *uid : "?") + "|" + a[1].AsText() + "|" +
                            (a[2].kind() == pv::Kind::Text ? a[2].AsText() : "#"));
            return std::vector<Value>{};
          }
          if (e.name == "Get") {
            if (a[1].AsText() == "block") {
              std::unique_lock lk(mu_);
              blocked_++;
              // The wait gives up mu_, so Hold, Release, Blocked and "Set" still work while a
              // "Get" is parked. When nothing is held the lock is never given up here, so such a
              // call is never seen as blocked.
              cv_.wait(lk, [this] { return !held_; });
              blocked_--;
            }
            return std::vector<Value>{Value("got:" + a[1].AsText())};
          }
          return pub::FailText(e.name + " not faked");
        });
  }
  ~Env() override { Close(); }

  Bus* bus() override { return this; }
  api::RedisDataer& db() override { return *db_; }
  // References obtained from db() or GetSysDataer() before this call dangle afterwards and must be
  // fetched again.
  void Reopen() override {
    Close();
    Open();
  }
  int64_t Sessions() override { return sm_->GetActiveSession(); }
  int64_t SessionsMade() override { return seq_.load(); }
  void Hold() override {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() override {
    std::lock_guard lk(mu_);
    held_ = false;
    // Several calls may wait on the one flag, so all of them are woken.
    cv_.notify_all();
  }
  int Blocked() override {
    std::lock_guard lk(mu_);
    return blocked_;
  }
  std::vector<std::string> Sets() override {
    std::lock_guard lk(mu_);
    return sets_;
  }

  // ---- Bus ----
  Result<int64_t> AddRef(const std::string&, const Texts&) override { return No(); }
  std::pair<Unpacked, Error> Archive2MacFiles(const std::string&, const std::string&,
                                              const std::string&) override {
    return {{}, pub::ErrToBeContinued};
  }
  std::pair<Created, Error> CreateMiMei(const std::string&, const std::string&, const std::string&,
                                        const std::string&, uint8_t, uint64_t, bool) override {
    return {{}, pub::ErrToBeContinued};
  }
  Result<std::string> CreateSession(const std::string& uid) override {
    // No user means no session: the empty id is a success, and NodeRunObj::run takes it as nothing
    // to remove.
    if (uid.empty()) return std::string();
    // The counter gives two sessions of one user different input: with seq_ at 2, user "u1" yields
    // "u13". It rises before the store is fetched, so a failure there still uses up a number.
    std::string sid = sm_->SessionId(uid + std::to_string(++seq_));
    auto st = sm_->GetSessionStore(sid);
    if (!st) return pub::Fail(st.error());
    (void)(*st)->Set("userid", Value(uid));
    (void)(*st)->Set(uid, Value(int64_t(0x67)));
    (*st)->SessionRelease();
    return sid;
  }
  Result<std::string> Data2MacFile(std::string_view) override { return No(); }
  Result<int64_t> DelRef(const std::string&, const Texts&) override { return No(); }
  const api::WebApiStub& GetLocalStub() override { return stub_; }
  Result<pv::Bytes> GetMacFileData(const std::string&, int64_t, int) override { return No(); }
  Result<Texts> GetMarkByIndex(const std::string&, const std::string&,
                               const std::string&) override {
    return No();
  }
  api::RedisDataer& GetSysDataer() override { return *db_; }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    if (sid.empty()) return pub::Fail(pub::ErrSidNotSafe);
    auto st = sm_->GetSessionStore(sid);
    if (!st) return pub::Fail(st.error());
    Value v = (*st)->Get("userid");
    // A session without a text "userid" is refused with the same error as an empty id.
    if (v.kind() != pv::Kind::Text || v.AsText().empty()) return pub::Fail(pub::ErrSidNotSafe);
    return v.AsText();
  }
  Result<std::string> GetVerByName(const std::string&, const std::string&) override { return No(); }
  Status MFClose(const std::string&) override { return No(); }
  Result<pv::Bytes> MFGetData(const std::string&, int64_t, int64_t) override { return No(); }
  Result<int64_t> MFSetData(const std::string&, const pv::Bytes&, int64_t) override { return No(); }
  Status MFSetObject(const std::string&, const Value&) override { return No(); }
  Result<std::string> OpenMM(const std::string&, const std::string&, const std::string&) override {
    return No();
  }
  Result<std::shared_ptr<const mimei::mmpub::MiMeiInfo>> ReadMiMeiInfo(
      const std::string&) override {
    return No();
  }
  Status RemoveSession(const std::string& sid) override { return sm_->RemoveSession(sid); }

 private:
  // The unexpected value converts to each Result and Status used here, so one helper serves them
  // all; the pair-returning calls put the error in their second member instead.
  static std::unexpected<Error> No() { return pub::Fail(pub::ErrToBeContinued); }
  // The ASSERT macros need a function returning void. A failed one leaves Open alone, with db_
  // still null, and the caller carries on.
  void Open() {
    mgr_ = std::make_unique<mimei::mmdb::MMDbMangaer>();
    ASSERT_TRUE(mgr_->init(dir_ + "/db/mmdb", "level"));
    auto kv = mgr_->Select("mmdb", false);
    ASSERT_TRUE(kv) << kv.error().String();
    db_ = std::make_unique<mimei::mmdb::redis::RedisDb>(*kv);
  }
  void Close() {
    // db_ works on the store that mgr_ handed out, so it goes first. The null check lets Close
    // follow an earlier Close.
    db_.reset();
    if (mgr_) (void)mgr_->Close();
    mgr_.reset();
  }

  // Kept so that Reopen finds the same folder, and with it the data written before.
  std::string dir_;
  std::unique_ptr<session::Manager> sm_;
  std::unique_ptr<mimei::mmdb::MMDbMangaer> mgr_;
  std::unique_ptr<mimei::mmdb::redis::RedisDb> db_;
  api::WebApiStub stub_;
  std::atomic<int64_t> seq_{0};
  std::mutex mu_;  // guards sets_, held_ and blocked_
  std::condition_variable cv_;
  std::vector<std::string> sets_;
  bool held_ = false;
  int blocked_ = 0;
};

}  // namespace

std::unique_ptr<TestEnv> MakeEnv(const std::string& dir) {
  static std::once_flag once;
  // The registrations are process-wide, so later environments skip them. They come before the
  // first Env because its constructor already opens a "level" database.
  std::call_once(once, [] {
    mimei::mmdb::level::Register();
    luaApi::RegisterLuaRunner();
    RegisterTemplateRunner();
  });
  return std::make_unique<Env>(dir);
}

}  // namespace tavmira::app::testing
