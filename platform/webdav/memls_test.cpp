// Tests of the in-memory lock system: creating, refreshing, confirming and releasing
// locks, and their expiry.
#include <gtest/gtest.h>

#include "platform/webdav/webdav.h"

namespace tavmira::platform::webdav {
namespace {

using std::chrono::seconds;

// Builds lock details with short defaults; zero chooses depth 0, and false means the whole tree.
LockDetails Lock(std::string root, bool zero, bool shared, std::string user = "u1",
                 seconds d = seconds(60)) {
  LockDetails l;
  l.Root = std::move(root);
  l.ZeroDepth = zero;
  l.Shared = shared;
  l.User = std::move(user);
  l.Duration = d;
  return l;
}

TEST(MemLS, ConflictsFollowScopeAndDepth) {
  // The held lock is created first and then the wanted one. Both belong to the same user by
  // default, which shows that one's own lock conflicts as well.
  struct Case {
    LockDetails held, wanted;
    bool conflict;
  } cases[] = {
      {Lock("/a", false, false), Lock("/a", false, false), true},
      {Lock("/a", false, false), Lock("/a/b/c", true, false), true},  // inside a deep lock
      {Lock("/a", true, false), Lock("/a/b", true, false), false},    // depth 0 covers only /a
      {Lock("/a/b", true, false), Lock("/a", false, false), true},    // deep lock over a held one
      {Lock("/a/b", true, false), Lock("/a", true, false), false},
      {Lock("/a", false, true), Lock("/a", false, true), false},    // shared with shared
      {Lock("/a", false, true), Lock("/a/x", true, false), true},   // exclusive in a shared
      {Lock("/ab", false, false), Lock("/a", true, false), false},  // a name prefix is no parent
      {Lock("/", false, false), Lock("/z", true, false), true},
  };
  for (const auto& c : cases) {
    // A new system for each case, so that locks from earlier rows cannot interfere.
    auto ls = NewMemLS();
    // One time for both calls keeps the held lock from expiring in between.
    auto now = Clock::now();
    ASSERT_TRUE(ls->Create(now, c.held));
    auto r = ls->Create(now, c.wanted);
    EXPECT_EQ(!r, c.conflict) << c.held.Root << " then " << c.wanted.Root;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrLocked));
    }
  }
}

TEST(MemLS, ConfirmNeedsTheTokenOfTheSameUser) {
  auto ls = NewMemLS();
  auto now = Clock::now();
  auto tok = ls->Create(now, Lock("/d", false, false));
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->rfind("opaquelocktoken:", 0), 0u);
  std::vector<std::string> none, mine{*tok};
  // The same lock on "/d" is approached from below, from above with members, and from a path
  // beside it.
  LockTarget child[] = {{"/d/f", false}};
  LockTarget parent[] = {{"/", true}};
  LockTarget other[] = {{"/e", true}};
  EXPECT_FALSE(ls->Confirm(now, "u1", child, none));
  EXPECT_TRUE(ls->Confirm(now, "u1", child, mine));
  // The token is right but the user is not, so the lock does not count as held.
  EXPECT_FALSE(ls->Confirm(now, "u2", child, mine)) << "a token is bound to its user";
  EXPECT_FALSE(ls->Confirm(now, "u1", parent, none)) << "a lock below a deleted tree counts";
  EXPECT_TRUE(ls->Confirm(now, "u1", parent, mine));
  // "/d" neither covers "/e" nor lies below it, so no token is asked for.
  EXPECT_TRUE(ls->Confirm(now, "u1", other, none));
}

TEST(MemLS, OneSharedTokenSuffices) {
  auto ls = NewMemLS();
  auto now = Clock::now();
  auto a = ls->Create(now, Lock("/s", true, true, "u1"));
  // Different users may share "/s" because both locks are shared; an exclusive one here would be
  // refused.
  auto b = ls->Create(now, Lock("/s", true, true, "u2"));
  ASSERT_TRUE(a && b);
  LockTarget t[] = {{"/s", false}};
  std::vector<std::string> ta{*a}, tb{*b}, none;
  // u1 passes with its own token although the lock of u2 affects the same name.
  EXPECT_TRUE(ls->Confirm(now, "u1", t, ta));
  EXPECT_TRUE(ls->Confirm(now, "u2", t, tb));
  EXPECT_FALSE(ls->Confirm(now, "u1", t, none));
  // Confirming does not use up or remove a lock.
  EXPECT_EQ(ls->Discover(now, "/s").size(), 2u);
}

TEST(MemLS, TimeoutsRefreshUnlockForget) {
  auto ls = NewMemLS();
  // Later times are computed from t0 and passed in, so the test covers long spans without waiting.
  auto t0 = Clock::now();
  auto tok = ls->Create(t0, Lock("/t", false, false, "u1", seconds(10)));
  ASSERT_TRUE(tok);
  // The first end is t0 + 10 s, so the lock is still live at 9, and being deep it covers "/t/x".
  EXPECT_TRUE(ls->Covers(t0 + seconds(9), *tok, "/t/x"));
  // A refresh at 9 s gives another 10 s.
  EXPECT_FALSE(ls->Refresh(t0 + seconds(9), "u2", *tok, seconds(10)));
  auto r = ls->Refresh(t0 + seconds(9), "u1", *tok, seconds(10));
  ASSERT_TRUE(r);
  // The new end is 9 + 10 = 19 s: live at 18, where the first timeout would have run out, and gone
  // at 20.
  EXPECT_TRUE(ls->Covers(t0 + seconds(18), *tok, "/t"));
  EXPECT_FALSE(ls->Covers(t0 + seconds(20), *tok, "/t"));
  EXPECT_TRUE(ls->Discover(t0 + seconds(20), "/t").empty());
  // The expired lock no longer blocks, so a different user can take the same path.
  EXPECT_TRUE(ls->Create(t0 + seconds(20), Lock("/t", false, false, "u2")));

  auto inf = ls->Create(t0, Lock("/i", false, false, "u1", InfiniteTimeout));
  ASSERT_TRUE(inf);
  // This call also purges the lock u2 has just taken on "/t", whose end at 80 s is long past; the
  // infinite one has no end and stays.
  EXPECT_TRUE(ls->Covers(t0 + seconds(100000000), *inf, "/i"));
  // The failed attempts must leave the lock in place, as the release through "/i/below" still has
  // to find it.
  auto st = ls->Unlock(t0, "u1", *inf, "/elsewhere");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalid));
  EXPECT_TRUE(ls->Unlock(t0, "u2", *inf, "/i").error().Is(ErrNoSuchLock));
  EXPECT_TRUE(ls->Unlock(t0, "u1", *inf, "/i/below"));
  // A second release finds nothing under the token.
  EXPECT_TRUE(ls->Unlock(t0, "u1", *inf, "/i").error().Is(ErrNoSuchLock));

  auto f = ls->Create(t0, Lock("/g/h", true, false));
  ASSERT_TRUE(f);
  // Forgetting the parent drops the lock below it, though it has neither expired nor been
  // released.
  ls->Forget("/g");
  EXPECT_FALSE(ls->Covers(t0, *f, "/g/h"));
}

}  // namespace
}  // namespace tavmira::platform::webdav
