// The server state: names and the timed wait.
#include "tnet/state.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavmira::tnet {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ServerState, NamesAndWait) {
  ServerState s;
  EXPECT_EQ(s.String(), "Idle");
  EXPECT_TRUE(s.IsIdle());
  EXPECT_EQ(s.GetState(), 0);
  for (auto [v, name] : {std::pair<uint8_t, const char*>{1, "Starting"},
                         {2, "Running"},
                         {3, "Stopping"},
                         {7, "noname"},
                         {255, "noname"}}) {
    s.SetState(v);
    EXPECT_EQ(s.String(), name);
    EXPECT_EQ(s.GetState(), v);
  }
  s.SetState(StateIdle);
  // A count of 0 or less answers false at once, even for the state that holds.
  auto t = Clock::now();
  EXPECT_FALSE(s.Wait(StateIdle, 0));
  EXPECT_FALSE(s.Wait(StateIdle, -1));
  EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(100));
  // A change at 1.5 s is seen at the third look, 2 s after the call.
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s.SetState(StateRunning);
  });
  t = Clock::now();
  EXPECT_TRUE(s.Wait(StateRunning, 3));
  auto took = Clock::now() - t;
  EXPECT_GE(took, std::chrono::milliseconds(1950));
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  // One look that misses: false after one second.
  t = Clock::now();
  EXPECT_FALSE(s.Wait(StateStopping, 1));
  EXPECT_GE(Clock::now() - t, std::chrono::milliseconds(950));
}

}  // namespace
}  // namespace tavmira::tnet
