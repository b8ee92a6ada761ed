// The test bench of the object center: a real system database (RedisDb over the level
// store in a temporary db), a cache on a clock the test moves, and a bus whose sessions are
// a small in-memory stand-in for the session manager.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/id.h"
#include "tests/common/fake_redis.h"
#include "tests/common/helpers.h"

namespace tavmira::mimei::testing {

namespace fs = std::filesystem;

inline std::span<const uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string S(const pv::Bytes& b) { return std::string(b.begin(), b.end()); }
inline std::string Text(const pub::Error& e) { return e.String(); }

class FakeBus : public Bus {
 public:
  explicit FakeBus(mmdb::MMDbMangaer* m) : mgr(m) {
    auto d = m->Select("mmdb", false);
    EXPECT_TRUE(d);
    sys = std::make_unique<mmdb::redis::RedisDb>(*d);
  }
  api::RedisDataer& SysDB() override { return sysOverride ? *sysOverride : *sys; }
  std::string GetSystemID() override { return systemID; }
  Result<SessionStorePtr> GetSessionStore(const std::string& sid) override {
    return sessions.GetSessionStore(sid);
  }
  std::string SessionId(std::string_view seed) override { return sessions.SessionId(seed); }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    if (!sessions.SessionExist(sid)) return pub::Fail(pub::ErrSidNotSafe);
    auto s = sessions.GetSessionStore(sid);
    if (!s) return pub::Fail(s.error());
    std::string uid = TextOf(**s, "userid");
    if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
    return uid;
  }
  Status RemoveSession(const std::string& sid) override { return sessions.RemoveSession(sid); }
  int64_t GetSessionTimeout() override { return 3600; }
  bool HasServices(std::string_view uid, std::string_view service) override {
    return service == "mimei" && services.count(std::string(uid));
  }
  Result<std::shared_ptr<mmdb::dbpub::IKvDb>> Select(std::string_view name,
                                                     bool mustExist) override {
    return mgr->Select(name, mustExist);
  }
  Result<uint64_t> RangeDB(std::string_view name, const mmdb::dbpub::RangeDBFunc& fn) override {
    return mgr->RangeDB(name, fn);
  }
  Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                   const mmdb::dbpub::RangeUpdateFunc& fn) override {
    return mgr->RangeUpdateInfo(name, from, to, fn);
  }
  Status SetLastSeq(std::string_view name, uint64_t seq) override {
    return mgr->SetLastSeq(name, seq);
  }
  Status SetRestoreSeq(std::string_view name, uint64_t seq) override {
    return mgr->SetRestoreSeq(name, seq);
  }
  Status RunNodeScript(const std::string& node,
                       const std::function<Status(const mmfs::RemoteNode&)>& work) override {
    if (!nodes) return Bus::RunNodeScript(node, work);
    return nodes(node, work);
  }

  // A login session of uid.
  std::string Login(const std::string& uid) {
    std::string sid = SessionId(uid);
    (void)(*GetSessionStore(sid))->Set("userid", pv::Value(uid));
    return sid;
  }
  SessionStorePtr Session(const std::string& sid) { return *sessions.GetSessionStore(sid); }

  mmdb::MMDbMangaer* mgr;
  std::unique_ptr<mmdb::redis::RedisDb> sys;
  api::RedisDataer* sysOverride = nullptr;
  std::string systemID = pub::CreateID("system owner", 0);
  std::set<std::string> services;
  // Other nodes: runs a callback with a handle on the node (none: every node unreachable).
  std::function<Status(const std::string&, const std::function<Status(const mmfs::RemoteNode&)>&)>
      nodes;
  session::Manager sessions{session::NewMemProvider(), session::ManagerConfig{}};
};

// A user id for a name.
inline std::string Uid(const std::string& name) { return pub::CreateID("user " + name, 0); }

// The loaded tree of object mid, its root made an empty folder of that name.
inline mmfs::TreePtr EmptyTree(mmfs::MMFSMangaer& m, const std::string& mid,
                               std::string_view root) {
  auto t = *m.LoadMTreeFSByID(mid);
  std::lock_guard lk(t->Lock());
  t->Root()->initMTreeNode(root, pv::Time::Now(), pub::FileStat::ModeDir, mmfs::Dir);
  return t;
}

// Writes data as the file name in the root of t (its verify task is queued).
inline void PutFile(const mmfs::TreePtr& t, const std::string& name, std::string_view data) {
  auto f = t->OpenFileForFind("", name, kOWrOnly | kOCreate | kOTrunc, 0666);
  ASSERT_TRUE(f) << f.error().String();
  ASSERT_FALSE((*f)->Write(B(data)).err);
  ASSERT_TRUE((*f)->Close());
}

// A node in a temporary working directory: database manager, bus, cache and center. Restart
// closes everything and opens it again on the same files.
class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.Path());
    Open();
  }
  void TearDown() override {
    Close();
    fs::current_path(old_);
  }
  void Open() {
    mgr = std::make_unique<mmdb::MMDbMangaer>();
    ASSERT_TRUE(mgr->init("db", "level"));
    bus = std::make_unique<FakeBus>(mgr.get());
    cache = std::make_shared<pub::cache::MemoryCache>(
        [this] { return now_ + std::chrono::nanoseconds(skewNs.load()); });
    center = std::make_unique<MiMeiCenter>();
    auto s = center->init(bus.get(), cache, "mid", "mac");
    ASSERT_TRUE(s) << s.error().String();
  }
  void Close() {
    if (stop_) {
      stop_->request_stop();
      center->WaitService();
      stop_.reset();
    }
    center.reset();
    cache.reset();
    bus.reset();
    if (mgr) (void)mgr->Close();
    mgr.reset();
  }
  void Restart() {
    Close();
    Open();
  }
  void Start() {
    stop_ = std::make_unique<std::stop_source>();
    ASSERT_TRUE(center->StartService(stop_->get_token()));
  }
  // Makes an object by author; the id.
  std::string Make(const std::string& author, const std::string& mark, uint8_t kind) {
    auto [c, err] =
        center->CreateMiMei(author, "app", "ext", mark, kind, mmpub::kDefaultRights, false);
    EXPECT_FALSE(err) << err.String();
    return c.id;
  }
  void Grant(const std::string& mid, const std::string& uid, int64_t score) {
    ASSERT_TRUE(bus->SysDB().ZAdd(mmpub::MM2UserKey(mid), {{score, uid}}));
  }

  tests::TempDir dir_{"mimei"};
  fs::path old_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> skewNs{0};  // moves the cache's clock
  std::unique_ptr<mmdb::MMDbMangaer> mgr;
  std::unique_ptr<FakeBus> bus;
  std::shared_ptr<pub::cache::MemoryCache> cache;
  std::unique_ptr<MiMeiCenter> center;
  std::unique_ptr<std::stop_source> stop_;
};

}  // namespace tavmira::mimei::testing
