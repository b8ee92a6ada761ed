// Tests of the package loggers: prefixes, levels, and writing with and without a base
// logger.
#include "log/log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pub/logsink.h"

namespace tl = tavmira::log;

namespace {
struct Recorder : tl::BaseLogger {
  // Tests read lines without the lock once the logging call has returned, which holds while they
  // log from their own thread.
  std::mutex mu;  // guards lines
  std::vector<std::pair<int, std::string>> lines;
  void Close() override {}
  void Flush() override {}
  // Level and finished text are kept apart, so a test can check the number and the tag on their
  // own.
  void WriteMsg(int level, std::string msg) override {
    std::lock_guard lk(mu);
    lines.emplace_back(level, std::move(msg));
  }
};

// The default log is shared by the whole process, so each test puts in a fresh recorder and takes
// it out again; otherwise later tests would write into it.
struct LogTest : ::testing::Test {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  void SetUp() override { tl::DefaultLog().SetBase(rec); }
  void TearDown() override { tl::DefaultLog().SetBase(nullptr); }
};
}  // namespace

// Nothing is asserted: the test passes if the calls return with no base set. It does not use the
// fixture, so it clears the base itself.
TEST(LogNoBase, MessagesAreDroppedSilently) {
  tl::DefaultLog().SetBase(nullptr);
  auto l = tl::GetPackageLogger("[pub]");
  l->Error("x %d", 1);
  l->Flush();
  l->Close();
}

TEST_F(LogTest, TagPrefixAndFormatJoinOnce) {
  auto l = tl::GetPackageLogger("[pub]");
  // Trace is level 0; the tag brings its own space, while the package prefix joins the text
  // directly.
  l->Trace("n=%d", 3);
  ASSERT_EQ(rec->lines.size(), 1u);
  EXPECT_EQ(rec->lines[0], std::make_pair(0, std::string("[T] [pub]n=3")));
}

TEST_F(LogTest, WriteMsgLevelSixIsUntaggedLevelTwo) {
  auto l = tl::GetPackageLogger("[net]");
  // Level 6 arrives as 2 and level 4 as 4. Neither gets a tag, though Error's own lines at level 4
  // start with "[E] ".
  l->WriteMsg(6, "extip is [1.2.3.4]");
  l->WriteMsg(4, "extip is [1.2.3.4]");
  ASSERT_EQ(rec->lines.size(), 2u);
  EXPECT_EQ(rec->lines[0], std::make_pair(2, std::string("[net]extip is [1.2.3.4]")));
  EXPECT_EQ(rec->lines[1], std::make_pair(4, std::string("[net]extip is [1.2.3.4]")));
}

TEST_F(LogTest, LevelsCarryTheirTags) {
  auto l = tl::GetPackageLogger("[frame]");
  l->Info("initLServiceAndApps");
  l->Critical("c");
  l->Warn("%s", std::string("w"));
  ASSERT_EQ(rec->lines.size(), 3u);
  EXPECT_EQ(rec->lines[0].second, "[I] [frame]initLServiceAndApps");
  EXPECT_EQ(rec->lines[1], std::make_pair(5, std::string("[C] [frame]c")));
  EXPECT_EQ(rec->lines[2].second, "[W] [frame]w");
}

TEST_F(LogTest, PubLinesReachTheBaseLogger) {
  tavmira::pub::LogError("type error tp=%v", std::string("int"));
  ASSERT_EQ(rec->lines.size(), 1u);
  EXPECT_EQ(rec->lines[0], std::make_pair(4, std::string("[E] [pub]type error tp=int")));
}
