// Sessions tied to users through a small stand-in for the server core's session operations
// (session creation, the destroy callback, removal): logout, collection and their lock order.
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>
#include <vector>

#include "session/session.h"
#include "tests/common/fake_redis.h"
#include "user/owners.h"
#include "user/test_keys.h"

namespace tavmira::user {
namespace {

using api::testing::FakeRedis;
using session::Value;

// What the server core does with sessions, reduced to the calls these packages meet.
struct FakeCore {
  session::Manager& mgr;
  Owners& owners;
  api::RedisDataer& db;

  Result<std::string> CreateSession(const std::string& uid) {
    if (uid.empty()) return std::string();
    uint32_t r = randombytes_random();
    std::string sid = mgr.SessionId(uid + std::to_string(Time::Now().Unix) + std::to_string(r));
    auto u = owners.GetOwner(uid, &db);
    if (!u) return pub::Fail(u.error());
    // The user learns of the session before it exists: the collector may end it as soon as
    // its first Set registers it, and its end must find it at the user.
    (*u)->WithLock([&] { (*u)->AppendSession(sid); });
    auto store = mgr.GetSessionStore(sid);
    if (!store) return pub::Fail(store.error());
    (void)(*store)->Set("userid", Value(uid));
    (void)(*store)->Set(uid, Value(0x67));
    (*store)->SessionRelease();
    return sid;
  }
  void OnSessionDestory(const std::string& sid, session::SessionStore& store) {
    Value v = store.Get("userid");
    if (v.IsNull() || v.AsText().empty()) return;
    auto u = owners.GetOwner(v.AsText(), &db);
    if (u && *u) (*u)->OnSessionDestory(sid);
  }
  Status RemoveSession(const std::string& sid) { return mgr.RemoveSession(sid); }
  Result<std::string> GetUidFromSession(const std::string& sid) {
    auto store = mgr.GetSessionStore(sid);
    if (!store) return pub::Fail(store.error());
    Value v = (*store)->Get("userid");
    if (v.IsNull() || v.AsText().empty()) return pub::Fail(pub::ErrSidNotSafe);
    return v.AsText();
  }
};

struct Fixture {
  std::atomic<int64_t> ns{int64_t(1700000000) * 1000000000};
  std::shared_ptr<session::Provider> provider = session::NewMemProvider([this] {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns.load()));
  });
  std::unique_ptr<session::Manager> mgr;
  FakeRedis db;
  OwnersPtr owners;
  std::unique_ptr<FakeCore> core;
  UserPtr alice;

  Fixture() {
    session::ManagerConfig c;
    c.Gclifetime = 1200;
    c.Maxlifetime = 3600;
    mgr = std::make_unique<session::Manager>(provider, c);
    EXPECT_TRUE(provider->SessionInit(3600, ""));
    owners = *Owners::NewOwners(db);
    alice = *owners->NewOwnerByKeyPair(testkeys::FixedKey(50), db);
    core = std::make_unique<FakeCore>(FakeCore{*mgr, *owners, db});
    mgr->SetOnDestoryFunc([this](const std::string& sid, session::SessionStore& s) {
      core->OnSessionDestory(sid, s);
    });
  }
};

TEST(UserSessions, CreateLookUpAndLogout) {
  Fixture f;
  auto sid = f.core->CreateSession(f.alice->GetID());
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->size(), 40u);
  EXPECT_EQ(*f.core->GetUidFromSession(*sid), f.alice->GetID());
  EXPECT_EQ((*f.mgr->GetSessionStore(*sid))->Get(f.alice->GetID()).AsInt(), 0x67);
  EXPECT_TRUE(f.alice->HasSessionWithLock(*sid));
  EXPECT_EQ(*f.core->CreateSession(""), "");

  // A made-up id is not safe and leaves nothing behind.
  auto bad = f.core->GetUidFromSession("made-up");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error_(), "2:sid is not safe!");
  EXPECT_EQ(f.mgr->GetActiveSession(), 1);

  // The session has a queue (message delivery gives it one); logout ends it.
  auto q = std::make_shared<MessageChan>(kSessionQueue);
  f.alice->WithLock([&] { f.alice->sessions[*sid] = q; });
  f.alice->Logout(
      *sid, [&](const std::string& s) { return f.core->RemoveSession(s); }, "logout");
  EXPECT_FALSE(f.mgr->SessionExist(*sid));
  EXPECT_FALSE(f.alice->HasSessionWithLock(*sid));
  auto last = q->TryRecv();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->Msg, "OnSessionDestory");
  EXPECT_FALSE(f.core->GetUidFromSession(*sid));
}

TEST(UserSessions, CollectionEndsTheUsersSessions) {
  Fixture f;
  std::vector<std::string> sids;
  for (int i = 0; i < 5; ++i) sids.push_back(*f.core->CreateSession(f.alice->GetID()));
  f.ns += int64_t(3601) * 1000000000;
  f.provider->SessionGC();
  EXPECT_EQ(f.mgr->GetActiveSession(), 0);
  for (auto& s : sids) EXPECT_FALSE(f.alice->HasSessionWithLock(s));
}

TEST(UserSessions, ManyTasksCreateCollectAndLogOut) {
  Fixture f;
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          f.ns += int64_t(600) * 1000000000;
          f.provider->SessionGC();
          continue;
        }
        auto sid = f.core->CreateSession(f.alice->GetID());
        ASSERT_TRUE(sid);
        (void)f.core->GetUidFromSession(*sid);
        if (i % 2) {
          f.alice->Logout(
              *sid, [&](const std::string& s) { return f.core->RemoveSession(s); }, "logout");
        }
      }
    });
  }
  ts.clear();
  f.ns += int64_t(7200) * 1000000000;
  f.provider->SessionGC();
  EXPECT_EQ(f.mgr->GetActiveSession(), 0);
  f.alice->WithLock([&] { EXPECT_TRUE(f.alice->sessions.empty()); });
}

}  // namespace
}  // namespace tavmira::user
