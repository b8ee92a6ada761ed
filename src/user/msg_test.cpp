// Message delivery: the refusals, the per-session bound, ticks sent in by the test, a pull
// ended by logout, and many senders against several polling sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "pub/format.h"
#include "tests/common/fake_redis.h"
#include "user/owners.h"
#include "user/test_keys.h"

namespace tavmira::user {
namespace {

using api::testing::FakeRedis;
using Clock = std::chrono::steady_clock;

MessagePtr Msg(const std::string& to, const std::string& text) {
  auto m = std::make_shared<api::Message>();
  m->To = to;
  m->Msg = text;
  return m;
}

struct Fixture {
  FakeRedis db;
  OwnersPtr owners = *Owners::NewOwners(db);
  UserPtr u;
  explicit Fixture(uint8_t key) {
    u = *owners->NewOwnerByKeyPair(testkeys::FixedKey(key), db);
    u->msgTick = std::chrono::hours(1);  // ticks come from the test
  }
  void Login(const std::string& sid) {
    u->WithLock([&] { u->AppendSession(sid); });
  }
  // Waits (without a fixed sleep) until f holds under the session lock.
  void Await(const std::function<bool()>& f) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      bool ok = false;
      u->WithLock([&] { ok = f(); });
      if (ok) return;
      ASSERT_LT(Clock::now(), end);
      std::this_thread::yield();
    }
  }
  // Sends until the user queue takes it (it is drained by the distributor meanwhile).
  void SendAccepted(const MessagePtr& m) {
    for (;;) {
      auto st = owners->SendMsg(m, db);
      if (st) return;
      ASSERT_TRUE(ErrMessageOutOfRange->Is(st.error())) << st.error().Error_();
      std::this_thread::yield();
    }
  }
  void Tick() {
    std::shared_ptr<MessageChan> q;
    u->WithLock([&] { q = u->chMsg; });
    if (q) (void)q->Send(nullptr);
  }
};

TEST(Messages, RefusalsAndTheUserQueueBound) {
  Fixture f(80);
  EXPECT_EQ(f.owners->SendMsg(Msg("nobody", "x"), f.db).error().Error_(),
            "1010:user[nobody] not found!");
  EXPECT_EQ(f.owners->SendMsg(Msg(f.u->GetID(), "x"), f.db).error().Error_(),
            "1028:no session want message");
  // A user queue nobody drains: three fit, the fourth is refused at once.
  f.u->WithLock([&] { f.u->chMsg = std::make_shared<MessageChan>(kUserQueue); });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.u->info2User(Msg(f.u->GetID(), "m")));
  auto st = f.u->info2User(Msg(f.u->GetID(), "m"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Error_(), "1029:message out of range");
  f.u->WithLock([&] { f.u->chMsg.reset(); });
}

TEST(Messages, PullsTicksAndTheSessionBound) {
  Fixture f(81);
  f.Login("s1");
  f.Login("s2");
  // No wait with 0 seconds; a short wait returns none after its time.
  auto t0 = Clock::now();
  EXPECT_EQ(*f.u->PullMsg("s1", 0), nullptr);
  EXPECT_EQ(*f.u->PullMsg("s2", -5), nullptr);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  t0 = Clock::now();
  EXPECT_EQ(*f.u->PullMsg("s2", 1), nullptr);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(990));
  // s1 stops pulling; s2 keeps pulling and gets every message once.
  for (int i = 0; i < 11; ++i) {
    f.SendAccepted(Msg(f.u->GetID(), std::to_string(i)));
    auto m = f.u->PullMsg("s2", 30);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->Msg, std::to_string(i));
  }
  // The eleventh delivery dropped s1's full queue: its next pull starts empty.
  EXPECT_EQ(*f.u->PullMsg("s1", 0), nullptr);
  // A tick while sessions want messages changes nothing.
  f.Tick();
  f.SendAccepted(Msg(f.u->GetID(), "after tick"));
  EXPECT_EQ((*f.u->PullMsg("s2", 30))->Msg, "after tick");
  EXPECT_EQ((*f.u->PullMsg("s1", 30))->Msg, "after tick");
  // Once no session wants messages, the next tick ends the distributor.
  f.u->WithLock([&] {
    f.u->clearSession("s1", "logout");
    f.u->clearSession("s2", "logout");
  });
  f.Tick();
  f.Await([&] { return f.u->chMsg == nullptr; });
  EXPECT_TRUE(ErrNoSessionWantMessage->Is(f.owners->SendMsg(Msg(f.u->GetID(), "x"), f.db).error()));
  // The next pull starts a new one.
  f.Login("s3");
  EXPECT_EQ(*f.u->PullMsg("s3", 0), nullptr);
  f.SendAccepted(Msg(f.u->GetID(), "again"));
  EXPECT_EQ((*f.u->PullMsg("s3", 30))->Msg, "again");
}

TEST(Messages, LogoutEndsAWaitingPullAtOnce) {
  Fixture f(82);
  f.Login("s");
  MessagePtr got;
  Clock::duration took{};
  std::jthread puller([&] {
    auto t = Clock::now();
    got = *f.u->PullMsg("s", 3600);
    took = Clock::now() - t;
  });
  f.Await([&] { return f.u->hasSessionWantMessage(); });
  // The remover stands for the session manager, whose destroy callback comes back here.
  f.u->Logout(
      "s",
      [&](const std::string& sid) {
        f.u->OnSessionDestory(sid);
        return Status{};
      },
      "logout");
  puller.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Msg, "OnSessionDestory");
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(f.u->HasSessionWithLock("s"));
}

TEST(Messages, ManySendersAndPollersEachMessageAtMostOnce) {
  Fixture f(83);
  constexpr int kSenders = 8, kPerSender = 40, kPollers = 3;
  for (int p = 0; p < kPollers; ++p) f.Login("p" + std::to_string(p));
  for (int p = 0; p < kPollers; ++p) (void)f.u->PullMsg("p" + std::to_string(p), 0);
  std::atomic<bool> sendersDone{false};
  std::atomic<int> accepted{0};
  std::vector<std::multiset<std::string>> seen(kPollers);
  std::vector<std::jthread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      const std::string sid = "p" + std::to_string(p);
      for (;;) {
        auto m = f.u->PullMsg(sid, 1);
        if (m && *m) {
          seen[p].insert((*m)->Msg);
        } else if (sendersDone) {
          return;
        }
      }
    });
  }
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          auto st = f.owners->SendMsg(Msg(f.u->GetID(), pub::Sprintf("%d/%d", s, i)), f.db);
          if (st) ++accepted;
          std::this_thread::yield();
        }
      });
    }
  }
  sendersDone = true;
  pollers.clear();
  int delivered = 0;
  for (const auto& s : seen) {
    for (const auto& m : s) EXPECT_EQ(s.count(m), 1u) << m;
    delivered += int(s.size());
  }
  EXPECT_GT(accepted.load(), 0);
  EXPECT_LE(delivered, accepted.load() * kPollers);
  EXPECT_GT(delivered, 0);
}

// A wait handed over holds no thread of the caller: it wakes on a message, at its time, or
// never once given up.
TEST(Messages, HandedOverWaitsWakeOnAMessageOrTheirTime) {
  Fixture f(90);
  f.Login("w");
  std::atomic<int> woke{0};
  std::atomic<int64_t> tookMs{-1};
  auto t0 = Clock::now();
  auto giveUp = f.u->WhenMsg("w", Clock::now() + std::chrono::seconds(30), [&] {
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    woke++;
  });
  f.Await([&] { return f.u->chMsg != nullptr; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(woke.load(), 0);
  f.SendAccepted(Msg(f.u->GetID(), "to the waiter"));
  for (int i = 0; i < 400 && woke.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(woke.load(), 1);
  EXPECT_LT(tookMs.load(), 1500);
  // What woke it is still there for the pull that follows.
  EXPECT_EQ((*f.u->PullMsg("w", 0))->Msg, "to the waiter");
  giveUp();  // after the wake: nothing

  // One at its time, one given up before it.
  std::atomic<int> timed{0}, dropped{0};
  t0 = Clock::now();
  (void)f.u->WhenMsg("w", Clock::now() + std::chrono::milliseconds(300), [&] {
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    timed++;
  });
  auto drop = f.u->WhenMsg("w", Clock::now() + std::chrono::milliseconds(300), [&] { dropped++; });
  drop();
  for (int i = 0; i < 400 && timed.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(timed.load(), 1);
  EXPECT_GE(tookMs.load(), 290);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dropped.load(), 0);
}

// At the program's stop every wait ends at once, a blocked pull and a handed-over wait alike,
// and later pulls do not wait. In a child process: the stop is for good.
TEST(Messages, StoppingTheWaitsEndsEveryWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the waits' thread runs
  EXPECT_EXIT(
      {
        Fixture f(91);
        f.Login("a");
        f.Login("b");
        std::atomic<bool> woke{false};
        (void)f.u->WhenMsg("b", Clock::now() + std::chrono::seconds(3600), [&] { woke = true; });
        auto t0 = Clock::now();
        std::thread puller([&] { (void)f.u->PullMsg("a", 3600); });
        f.Await([&] { return f.u->chMsg != nullptr; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        StopMessageWaits();
        puller.join();
        // The handed-over wait's callback runs on the waits' own thread, maybe just after.
        for (int i = 0; i < 400 && !woke.load(); i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto later = Clock::now();
        (void)f.u->PullMsg("a", 3600);
        bool ok = woke.load() && Clock::now() - t0 < std::chrono::seconds(5) &&
                  Clock::now() - later < std::chrono::seconds(1);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavmira::user
