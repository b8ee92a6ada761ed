// Sessions: ids, configuration, lookups that register nothing, the sweep on an injected clock,
// and many tasks at once.
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "session/memory.h"

namespace tavmira::session {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A clock the test moves by hand.
struct FakeClock {
  // The count is atomic because the concurrency test advances it from several threads while the
  // provider reads it. It starts on a whole second, so small steps such as 10 ms stay within that
  // second.
  std::atomic<int64_t> ns{int64_t(1700000000) * 1000000000};
  // The returned function keeps a pointer to this object, so the clock must outlive the provider
  // that calls it.
  Clock Fn() {
    return [this] { return TimePoint(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// A manager over a private provider on the fake clock.
struct Fixture {
  // Declared before the provider, and so destroyed after it, because the provider's clock function
  // points into this member.
  FakeClock clock;
  std::shared_ptr<Provider> provider = NewMemProvider(clock.Fn());
  std::unique_ptr<Manager> mgr;
  std::vector<std::pair<std::string, std::string>> destroyed;  // (sid, value of "userid")

  // The provider is private, so no other test sees its sessions. With the defaults, a session is
  // idle once its age passes 3600 whole seconds.
  explicit Fixture(int64_t gclifetime = 1200, int64_t maxlifetime = 3600) {
    ManagerConfig c;
    c.Gclifetime = gclifetime;
    c.Maxlifetime = maxlifetime;
    mgr = std::make_unique<Manager>(provider, c);
    // Building a Manager directly does not hand over the max life, so it is passed on here. It is
    // taken from the manager's own configuration, after the manager has filled in defaults.
    EXPECT_TRUE(provider->SessionInit(mgr->Config().Maxlifetime, ""));
    mgr->SetOnDestoryFunc([this](const std::string& sid, SessionStore& s) {
      // This runs under the provider's write lock. Reading the store is allowed by the lock order,
      // but calling the manager from here would not be.
      Value v = s.Get("userid");
      destroyed.emplace_back(sid, v.IsNull() ? "" : v.AsText());
    });
  }
  // A registered session holding "userid".
  void Make(const std::string& sid) {
    // The lookup registers nothing; the Set below creates the session. The value carries the id,
    // so later checks can tell which session's data they see. A failed ASSERT leaves only this
    // helper, not the calling test.
    auto s = mgr->GetSessionStore(sid);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Set("userid", Value("u-" + sid)));
  }
};

// An empty string passes too, so callers check the length separately.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every hash name but "md5" gives the 20-byte SHA-1 form, 40 hex digits; "md5" gives 16 bytes, 32
// digits. A hundred ids from one text must all differ, so an id cannot depend on the text and key
// alone.
TEST(SessionId, ShapeAndFreshness) {
  struct Case {
    std::string func;
    size_t len;
  } cases[] = {{"sha1", 40}, {"", 40}, {"anything", 40}, {"md5", 32}};
  for (const auto& c : cases) {
    ManagerConfig cfg;
    cfg.SessionIDHashFunc = c.func;
    Manager m(NewMemProvider(), cfg);
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      std::string id = m.SessionId("same text");
      EXPECT_EQ(id.size(), c.len) << c.func;
      EXPECT_TRUE(IsLowerHex(id)) << id;
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u) << c.func;
  }
}

// The manager writes the drawn key and the default hash name back into its configuration, which is
// why Config() can show them. Two managers with empty keys must not share one.
TEST(SessionId, EmptyKeyIsDrawnPerManager) {
  Manager a(NewMemProvider(), {});
  Manager b(NewMemProvider(), {});
  EXPECT_EQ(a.Config().SessionIDHashKey.size(), 16u);
  EXPECT_NE(a.Config().SessionIDHashKey, b.Config().SessionIDHashKey);
  EXPECT_EQ(a.Config().SessionIDHashFunc, "sha1");
}

TEST(NewManager, ConfigurationAndErrors) {
  auto m = NewManager("memory", R"({"gclifetime":1200, "maxLifetime": 3600,
      "sessionIDHashFunc": "sha1", "sessionIDHashKey": ""})");
  ASSERT_TRUE(m) << m.error().Error_();
  EXPECT_EQ((*m)->Config().Gclifetime, 1200);
  EXPECT_EQ((*m)->Config().Maxlifetime, 3600);
  EXPECT_TRUE((*m)->Config().EnableSetCookie);
  EXPECT_EQ((*m)->Config().SessionIDHashKey.size(), 16u);

  // With no "maxLifetime" the sweep period of 30 seconds takes its place.
  auto noMax = NewManager("memory", R"({"gclifetime":30})");
  ASSERT_TRUE(noMax);
  EXPECT_EQ((*noMax)->Config().Maxlifetime, 30);

  auto unknown = NewManager("file", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Error_(), R"(session: unknown provide "file" (forgotten import?))");

  // In order: cut-off text, a string for a number, a fraction for an integer, an array instead of
  // an object, a number for a bool. Each must fail as a whole and not fall back to a default.
  for (const char* bad :
       {"{", R"({"gclifetime":"x"})", R"({"gclifetime":1.5})", "[1]", R"({"secure":1})"}) {
    testing::internal::CaptureStdout();
    auto r = NewManager("memory", bad);
    // The capture is ended before the ASSERT, so a failure that leaves the test cannot keep
    // standard output redirected.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(out, "NewManager err= " + r.error().Error_() + "\n") << bad;
  }
}

TEST(NewManager, GclifetimeNotPositiveSweepsEvery1200Seconds) {
  for (int64_t g : {0, -5}) {
    ManagerConfig c;
    c.Gclifetime = g;
    Manager m(NewMemProvider(), c);
    EXPECT_EQ(m.GcPeriod(), 1200);
    EXPECT_EQ(m.Config().Maxlifetime, 1200);  // never "idle after 0 seconds"
  }
}

TEST(MemoryProvider, IsProcessWideAcrossManagers) {
  auto a = NewManager("memory", R"({"gclifetime":1200})");
  auto b = NewManager("memory", R"({"gclifetime":1200})");
  ASSERT_TRUE(a && b);
  // The provider is shared by the whole process, so a fresh id keeps this test clear of sessions
  // made elsewhere; the removal below leaves nothing behind.
  std::string sid = (*a)->SessionId("shared");
  ASSERT_TRUE((*(*a)->GetSessionStore(sid))->Set("userid", Value("u1")));
  EXPECT_TRUE((*b)->SessionExist(sid));
  EXPECT_EQ((*(*b)->GetSessionStore(sid))->Get("userid").AsText(), "u1");
  ASSERT_TRUE((*b)->RemoveSession(sid));
  EXPECT_FALSE((*a)->SessionExist(sid));
}

TEST(Lookup, UnknownIdRegistersOnlyAtFirstSet) {
  Fixture f;
  auto s = f.mgr->GetSessionStore("fresh");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->SessionID(), "fresh");
  EXPECT_TRUE((*s)->Get("userid").IsNull());
  // Delete and Flush succeed on an unregistered store but must not register it; only storing
  // something does.
  EXPECT_TRUE((*s)->Delete("x"));
  EXPECT_TRUE((*s)->Flush());
  EXPECT_FALSE(f.mgr->SessionExist("fresh"));
  EXPECT_EQ(f.mgr->GetActiveSession(), 0);

  ASSERT_TRUE((*s)->Set("userid", Value("u1")));
  EXPECT_TRUE(f.mgr->SessionExist("fresh"));
  EXPECT_EQ(f.mgr->GetActiveSession(), 1);
  // The handle was given out before the session existed, so after its first Set it must work on
  // the registered store and not on a private copy.
  EXPECT_EQ((*s)->Get("userid").AsText(), "u1");
  auto again = f.mgr->GetSessionStore("fresh");
  EXPECT_EQ((*again)->Get("userid").AsText(), "u1");
  // The first handle and a later lookup are one session.
  ASSERT_TRUE((*again)->Set("k", Value(7)));
  EXPECT_EQ((*s)->Get("k").AsInt(), 7);
}

TEST(Lookup, MadeUpIdsLeaveTheCountUnchanged) {
  Fixture f;
  f.Make("real");
  for (int i = 0; i < 100000; ++i) {
    auto s = f.mgr->GetSessionStore("made-up-" + std::to_string(i));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Get("userid").IsNull());
  }
  EXPECT_EQ(f.mgr->GetActiveSession(), 1);
  EXPECT_FALSE(f.mgr->SessionExist("made-up-5"));
}

// Both handles are taken while "sid" is unregistered, so both first Sets try to register it. If
// each made its own store, one of the two keys would be lost. The barrier lets the threads go
// together, and 50 rounds raise the chance that they really collide.
TEST(Lookup, TwoFirstSetsAtOnceMakeOneSession) {
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    auto a = *f.mgr->GetSessionStore("sid");
    auto b = *f.mgr->GetSessionStore("sid");
    std::barrier go(2);
    std::jthread ta([&] {
      go.arrive_and_wait();
      (void)a->Set("userid", Value("u"));
    });
    std::jthread tb([&] {
      go.arrive_and_wait();
      (void)b->Set("mminfo", Value(1));
    });
    // Both writers must be done before the count and the keys are read.
    ta.join();
    tb.join();
    ASSERT_EQ(f.mgr->GetActiveSession(), 1);
    auto s = *f.mgr->GetSessionStore("sid");
    EXPECT_EQ(s->Get("userid").AsText(), "u");
    EXPECT_EQ(s->Get("mminfo").AsInt(), 1);
  }
}

TEST(Store, ValuesHandlesFlushAndDelete) {
  Fixture f;
  f.Make("s");
  auto s = *f.mgr->GetSessionStore("s");
  struct FileHandle {
    int fd;
  };
  auto h = std::make_shared<FileHandle>(FileHandle{42});
  // Handles and Values share one key space: a key holds one or the other, and reading it as the
  // wrong kind gives null, not an error.
  ASSERT_TRUE(s->SetHandle("fileinfo", h));
  EXPECT_EQ(s->GetHandle<FileHandle>("fileinfo"), h);
  EXPECT_EQ(s->GetHandle<int>("fileinfo"), nullptr);  // another type
  EXPECT_TRUE(s->Get("fileinfo").IsNull());
  EXPECT_EQ(s->GetHandle<FileHandle>("userid"), nullptr);  // a Value
  // Storing a Value over a handle must drop the handle, or the key would answer to both kinds.
  ASSERT_TRUE(s->Set("fileinfo", Value("text")));
  EXPECT_EQ(s->GetHandle<FileHandle>("fileinfo"), nullptr);
  EXPECT_EQ(s->Get("fileinfo").AsText(), "text");
  ASSERT_TRUE(s->Delete("fileinfo"));
  EXPECT_TRUE(s->Get("fileinfo").IsNull());

  // Flush empties the store but does not unregister it, so the session stays live without keys.
  ASSERT_TRUE(s->Flush());
  EXPECT_TRUE(s->Get("userid").IsNull());
  EXPECT_TRUE(f.mgr->SessionExist("s"));
  EXPECT_EQ(f.mgr->GetActiveSession(), 1);
}

TEST(Remove, CallsTheCallbackOnlyForLiveSessions) {
  Fixture f;
  // Removing an unknown id succeeds without a callback, so a second removal of "a" below must
  // leave the callback count at 1.
  ASSERT_TRUE(f.mgr->RemoveSession("never"));
  EXPECT_TRUE(f.destroyed.empty());
  f.Make("a");
  ASSERT_TRUE(f.mgr->RemoveSession("a"));
  ASSERT_EQ(f.destroyed.size(), 1u);
  EXPECT_EQ(f.destroyed[0], std::make_pair(std::string("a"), std::string("u-a")));
  EXPECT_FALSE(f.mgr->SessionExist("a"));
  ASSERT_TRUE(f.mgr->RemoveSession("a"));
  EXPECT_EQ(f.destroyed.size(), 1u);
}

TEST(Sweep, IdleTimeInWholeSeconds) {
  // Touched at 10:00:00 with a max life of one hour: kept at 11:00:00, gone at 11:00:01.
  Fixture f;
  f.clock.ns = int64_t(1700000000) * 1000000000;  // 10:00:00
  f.Make("s");
  f.clock.Advance(3600s);
  f.provider->SessionGC();
  // SessionExist must not count as a touch; otherwise this check would restart the idle time and
  // the last sweep would keep the session.
  EXPECT_TRUE(f.mgr->SessionExist("s"));
  EXPECT_TRUE(f.destroyed.empty());
  f.clock.Advance(999ms);  // 11:00:00.999, still 11:00:00 in whole seconds
  f.provider->SessionGC();
  EXPECT_TRUE(f.mgr->SessionExist("s"));
  // The idle time goes from 3600.999 s to 3601 s, the first whole second above the max life of
  // 3600.
  f.clock.Advance(1ms);
  f.provider->SessionGC();
  EXPECT_FALSE(f.mgr->SessionExist("s"));
  ASSERT_EQ(f.destroyed.size(), 1u);
  EXPECT_EQ(f.destroyed[0].second, "u-s");  // the callback saw the keys
}

TEST(Sweep, OrderFollowsTheLastTouch) {
  Fixture f;
  f.Make("old1");
  f.Make("old2");
  f.Make("touched");
  f.clock.Advance(1800s);
  f.Make("newer");  // made later, never used again
  f.clock.Advance(5s);
  // From the front the list is now "touched", "newer", "old2", "old1".
  ASSERT_TRUE(f.mgr->GetSessionStore("touched"));  // the touch
  f.clock.Advance(1796s);  // old sessions idle 3601 s, "touched" 1796 s, "newer" 1801 s
  f.provider->SessionGC();
  EXPECT_FALSE(f.mgr->SessionExist("old1"));
  EXPECT_FALSE(f.mgr->SessionExist("old2"));
  EXPECT_TRUE(f.mgr->SessionExist("touched"));
  EXPECT_TRUE(f.mgr->SessionExist("newer"));
  f.clock.Advance(1800s);  // "newer" idle 3601 s, "touched" 3596 s
  // Had the touch not moved "touched" to the front, it would sit behind "newer", and this sweep
  // would stop at it and leave "newer" alive.
  f.provider->SessionGC();
  EXPECT_FALSE(f.mgr->SessionExist("newer"));
  EXPECT_TRUE(f.mgr->SessionExist("touched"));
  EXPECT_EQ(f.destroyed.size(), 3u);
}

// A lookup that read the clock and then waited for the write lock while another task touched a
// later session must not put its older time in front: the sweep stops at the first live session
// from the back, and an idle one in front of it lived on for another sweep period.
TEST(Sweep, ATouchThatWaitedForTheLockKeepsTheOrder) {
  const int64_t base = int64_t(1700000000) * 1000000000;
  std::atomic<int64_t> ns{base};
  std::function<void()> whileReading;  // runs once, inside the next clock read
  auto p = NewMemProvider([&] {
    const int64_t t = ns.load();
    // The time is taken before the hook runs, so the caller gets a value that is already old. The
    // exchange clears the hook first; without it the clock read of the nested lookup would run the
    // hook again without end.
    if (auto f = std::exchange(whileReading, nullptr)) f();
    return TimePoint(std::chrono::nanoseconds(t));
  });
  ASSERT_TRUE(p->SessionInit(3600, ""));
  for (const char* sid : {"a", "b"}) {
    ASSERT_TRUE((*p->SessionRead(sid))->Set("userid", Value(sid)));
  }
  ns = base + 10 * int64_t(1000000000);
  // This plays a second task on one thread: "b" is touched at 20 s inside the lookup of "a", which
  // goes on with its reading of 10 s. It needs SessionRead to read the clock before taking the
  // provider's lock, or the nested lookup would block on it.
  whileReading = [&] {
    ns = base + 20 * int64_t(1000000000);
    ASSERT_TRUE(p->SessionRead("b"));  // wins the lock while "a" waits
  };
  ASSERT_TRUE(p->SessionRead("a"));
  // Find and TimeAccessed are not part of the Provider interface, so the concrete type is needed.
  auto* mem = dynamic_cast<MemProvider*>(p.get());
  ASSERT_NE(mem, nullptr);
  const int64_t touched = mem->Find("a")->TimeAccessed();
  EXPECT_GE(touched, mem->Find("b")->TimeAccessed());

  // Once "a" is idle for longer than the max life by its own touch time, a sweep ends it.
  ns = touched + 3601 * int64_t(1000000000);
  // With the older time in front, "a" would stand at 10 s and "b" at 20 s. At 3611 s "b" is idle
  // for only 3591 s, so the sweep would stop there and never reach "a".
  p->SessionGC();
  EXPECT_FALSE(p->SessionExist("a"));
}

TEST(Sweep, LookupsInOneSecondKeepTheTouchTime) {
  Fixture f;
  f.Make("s");
  auto* mem = dynamic_cast<MemProvider*>(f.provider.get());
  ASSERT_NE(mem, nullptr);
  auto made = mem->Find("s")->TimeAccessed();
  f.clock.Advance(10ms);
  ASSERT_TRUE(f.mgr->GetSessionStore("s"));
  // 10 ms later it is still the same whole second, so the lookup leaves the time as it was.
  EXPECT_EQ(mem->Find("s")->TimeAccessed(), made);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.mgr->GetSessionStore("s"));
  // Once the second has changed, the full reading is stored, not one cut to seconds: 10 ms + 1 s =
  // 1010000000 ns.
  EXPECT_EQ(mem->Find("s")->TimeAccessed(), made + 1010000000);
}

TEST(Sweep, WithoutMaxLifetimeUsesGclifetime) {
  auto clock = std::make_shared<FakeClock>();
  // A private provider set up the way NewManager sets one up.
  auto p = NewMemProvider(clock->Fn());
  ManagerConfig c;
  c.Gclifetime = 60;
  Manager m(p, c);
  EXPECT_EQ(m.Config().Maxlifetime, 60);
  ASSERT_TRUE(p->SessionInit(m.Config().Maxlifetime, ""));
  ASSERT_TRUE((*m.GetSessionStore("s"))->Set("userid", Value("u")));
  clock->Advance(60s);
  // Idle for exactly 60 s is still live; the next sweep at 61 s ends the session.
  p->SessionGC();
  EXPECT_TRUE(m.SessionExist("s"));
  clock->Advance(1s);
  p->SessionGC();
  EXPECT_FALSE(m.SessionExist("s"));
}

TEST(Sweep, ServiceSweepsAndStopsOnTheSignal) {
  Fixture f(/*gclifetime=*/1);
  f.Make("s");
  f.clock.Advance(2h);
  // The service waits in real time while idleness is measured on the fake clock, so the 2 hours
  // have passed before its first sweep.
  std::jthread gc([&](std::stop_token st) { f.mgr->GCService(st); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polling ends as soon as the sweep has happened; the 10 s bound only keeps a broken service
  // from hanging the test.
  while (f.mgr->SessionExist("s") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(f.mgr->SessionExist("s"));
  auto t0 = std::chrono::steady_clock::now();
  gc.request_stop();
  gc.join();
  // The bound is below the 1 s sweep period, so the stop request has to wake the waiting service
  // instead of being noticed at its next sweep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(Sweep, GcSweepsAtOnceAndEndsWithTheManager) {
  auto f = std::make_unique<Fixture>();
  f->Make("old");
  f->clock.Advance(2h);
  f->Make("new");
  // The fixture's period is 1200 s, so the check below passes only if GC() sweeps before it
  // returns.
  f->mgr->GC();
  EXPECT_FALSE(f->mgr->SessionExist("old"));
  EXPECT_TRUE(f->mgr->SessionExist("new"));
  auto t0 = std::chrono::steady_clock::now();
  f->mgr.reset();  // stops and joins its collector
  // The collector is then waiting out its 1200 s, and the manager's destructor has to interrupt
  // that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(Regenerate, RenamesOrStartsFresh) {
  Fixture f;
  f.Make("old");
  auto s = f.provider->SessionRegenerate("old", "new");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->SessionID(), "new");
  EXPECT_EQ((*s)->Get("userid").AsText(), "u-old");
  EXPECT_FALSE(f.mgr->SessionExist("old"));
  EXPECT_TRUE(f.mgr->SessionExist("new"));
  // An unknown old id gives an empty store under the new one, not yet registered, so the count
  // below stays at 1.
  auto fresh = f.provider->SessionRegenerate("nobody", "other");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Get("userid").IsNull());
  EXPECT_EQ(f.mgr->GetActiveSession(), 1);
  ASSERT_TRUE(f.mgr->RemoveSession("new"));
  EXPECT_EQ(f.destroyed.back().first, "new");
  // Renamed onto a live id: that session ends first.
  f.Make("a");
  f.Make("b");
  ASSERT_TRUE(f.provider->SessionRegenerate("a", "b"));
  // The callback for the displaced "b" must see its own keys, so it has to run before the data of
  // "a" takes over the id.
  EXPECT_EQ(f.destroyed.back(), std::make_pair(std::string("b"), std::string("u-b")));
  EXPECT_EQ((*f.mgr->GetSessionStore("b"))->Get("userid").AsText(), "u-a");
  EXPECT_EQ(f.mgr->GetActiveSession(), 1);
}

TEST(Concurrency, LookupsSweepsAndRemovalsFromEightThreads) {
  // A max life of 5 s against a clock that moves 1 s at a time lets sweeps end sessions that other
  // threads are using.
  Fixture f(1200, 5);
  std::atomic<int> callbacks{0};
  f.mgr->SetOnDestoryFunc([&](const std::string&, SessionStore& s) {
    (void)s.Get("userid");  // lock order: provider, then store
    callbacks++;
  });
  std::atomic<int> made{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The offset of 7 per thread lets the threads run over the same 300 ids shifted against
        // each other, so they meet on the same sessions.
        std::string sid = "s" + std::to_string((t * 7 + i) % 300);
        switch (i % 8) {
          case 0:
            f.clock.Advance(1s);
            f.provider->SessionGC();
            break;
          case 1:
            (void)f.mgr->RemoveSession(sid);
            break;
          case 2:
          case 3:
            // This counts successful Sets, not new sessions, so it can only be at or above the
            // number of registrations. That is why it is compared with >= later.
            if ((*f.mgr->GetSessionStore(sid))->Set("userid", Value(sid))) made++;
            break;
          default: {
            auto s = *f.mgr->GetSessionStore(sid);
            Value v = s->Get("userid");
            // Null is a normal result here: the id may never have been set, or may just have been
            // removed or swept. A value that is present must belong to this very id.
            if (!v.IsNull()) {
              EXPECT_EQ(v.AsText(), sid);
            }
            (void)f.mgr->SessionExist(sid);
            (void)f.mgr->GetActiveSession();
          }
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the counters below are final.
  ts.clear();
  EXPECT_LE(f.mgr->GetActiveSession(), 300);
  // Every registered session is either still live or went through the callback once.
  EXPECT_GE(made.load(), callbacks.load());
  f.clock.Advance(1h);
  f.provider->SessionGC();
  EXPECT_EQ(f.mgr->GetActiveSession(), 0);
}

}  // namespace
}  // namespace tavmira::session
