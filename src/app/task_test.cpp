// The task scheduler over a real system database, with a clock moved by hand (and one short
// run on the real clock): saving, the finder's windows, the workers, the log and the sources.
#include "app/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "api/adapters.h"
#include "app/test_env.h"
#include "pub/tools.h"
#include "tests/common/helpers.h"

namespace tavmira::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int64_t kNs = 1'000'000'000;
// Has to be 27 bytes long, because the finder cuts each run-queue member at that point.
const std::string kU = "USERAAAAAAAAAAAAAAAAAAAAAAA";

// Polls until cond holds or the time passes.
bool Eventually(const std::function<bool()>& cond, int seconds = 60) {
  // Measured on the steady clock and not on the hand-moved one: the finder and the workers are
  // real threads that need real time to react.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return cond();
}

// Holds an environment, a clock standing at 2000000000 s and one registered script; the scheduler
// exists between Start and Stop. The counter's functions refer to live, so the threads have to be
// joined before the fixture goes, which the destructor does.
struct Sched {
  tests::TempDir tmp;
  std::unique_ptr<testing::TestEnv> env = testing::MakeEnv(tmp.Path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(2000000000 * kNs);
  std::stop_source stop;
  std::atomic<int> live{0};
  std::shared_ptr<TaskSchedule> ts;
  std::string script;

  Sched() {
    api::ScriptInfo info;
    // This scheduler is not started: registering a script needs the database and no threads.
    TaskSchedule reg(env->bus(), clock);
    auto id = reg.RegisterScript(kU, "return 1", info);
    EXPECT_TRUE(id);
    script = *id;
  }
  ~Sched() { Stop(); }
  void Start() {
    // A stop source can't be reset, so each start takes a new one; otherwise a restart would end
    // at once.
    stop = std::stop_source();
    ts = StartTaskService(env->bus(), stop.get_token(),
                          {[this](int n) { live += n; }, [this] { live--; }}, clock);
  }
  void Stop() {
    // Makes a second call harmless, since tests stop by hand and the destructor stops again.
    if (!ts) return;
    stop.request_stop();
    ts->Join();
    ts.reset();
  }
  int64_t Logs() {
    auto n = env->db().HLen("tasklog");
    // A failed read gives -1, which matches no expected count.
    return n ? *n : -1;
  }
  int64_t Running() {
    auto n = env->db().ZCard("taskrunning");
    return n ? *n : -1;
  }
  // Goes through the running scheduler, so Start must come first. A start of 0 means now.
  Status Save(const std::string& name, int64_t start, int64_t period) {
    api::TaskSetting s;
    s.Name = name;
    s.ScriptID = script;
    s.Start = start;
    s.Period = period;
    return ts->SetTaskSetting(kU, s);
  }
  int64_t Now() { return clock->NowNanos() / kNs; }
};

TEST(Tasks, NextTime) {
  auto env = testing::MakeEnv(tests::TempDir().Path());
  // The row at 1180 lies on the grid and expects the next point: 180 / 60 is 3, so 1000 + 60 * 4 =
  // 1240. At 900 the quotient is -100 / 60 = -1, which gives the start itself.
  struct Case {
    int64_t now, start, period, want;
  } cases[] = {
      {1130, 1000, 60, 1180},
      {1180, 1000, 60, 1240},
      {1000, 1000, 60, 1060},
      {970, 1000, 60, 1060},  // less than one period ahead: truncation toward zero
      {900, 1000, 60, 1000},
      {1130, 1000, 0, pub::NoNextRunTime.Unix},
      {1130, 1000, -5, pub::NoNextRunTime.Unix},
  };
  for (const auto& c : cases) {
    // A scheduler takes its clock when it is built, so each row gets a new one; NextTime needs no
    // threads.
    TaskSchedule ts(env->bus(), std::make_shared<ManualClock>(c.now * kNs));
    api::TaskSetting s;
    s.Start = c.start;
    s.Period = c.period;
    EXPECT_EQ(ts.NextTime(s), c.want) << c.now << " " << c.start << " " << c.period;
  }
}

TEST(Tasks, SavingChecksFirst) {
  Sched s;
  s.Start();
  // One setting is filled in step by step, so each call gets past the earlier checks and meets the
  // next.
  api::TaskSetting t;
  EXPECT_EQ(s.ts->SetTaskSetting("", t).error().String(), "2:sid is not safe!");
  EXPECT_EQ(s.ts->SetTaskSetting(kU, t).error().String(), "TaskSetting.Name is null");
  t.Name = "n";
  EXPECT_EQ(s.ts->SetTaskSetting(kU, t).error().String(), "TaskSetting.ScriptID is null");
  t.ScriptID = s.script;
  // One byte above the limit; the 997 further down is the longest name accepted.
  t.Name = std::string(998, 'n');
  EXPECT_EQ(s.ts->SetTaskSetting(kU, t).error().String(), "TaskSetting.Name is too long");
  t.Name = "n";
  // Far above INT64_MAX / kNs, the largest period allowed.
  t.Period = INT64_MAX / 10;
  EXPECT_EQ(s.ts->SetTaskSetting(kU, t).error().String(), "TaskSetting.Period is too large");
  // None of the refused calls wrote a setting or a queue member.
  EXPECT_EQ(*s.env->db().HLen("task" + kU), 0);
  EXPECT_EQ(s.Running(), 0);
  t.Name = std::string(997, 'n');
  t.Period = 0;
  t.Param = {{"A", "1"}, {"HostUrl", "localstub"}};
  EXPECT_TRUE(s.ts->SetTaskSetting(kU, t));
  auto got = s.ts->GetTaskSetting(kU, t.Name);
  ASSERT_TRUE(got && *got);
  // Both names come back in lower case, so the lowering took place before the setting was stored.
  EXPECT_EQ((*got)->Param, (TextMap{{"a", "1"}, {"hosturl", "localstub"}}));
}

TEST(Tasks, OneShotRunsOnceAndKeepsItsResolvedStart) {
  Sched s;
  s.Start();
  ASSERT_TRUE(s.Save("once", 0, 0));
  // Both counts are needed: the log row is written before the member leaves the run queue, so the
  // log alone could be seen too early.
  ASSERT_TRUE(Eventually([&] { return s.Logs() == 1 && s.Running() == 0; }))
      << s.Logs() << " " << s.Running();
  auto got = s.ts->GetTaskSetting(kU, "once");
  ASSERT_TRUE(got && *got);
  // The start given was 0. The clock has not moved, so the stored value equals the present time
  // exactly.
  EXPECT_EQ((*got)->Start, s.Now());
  // Covers one second before the run to nine seconds after it. The fifth argument shows that extra
  // ones are ignored.
  auto logs = s.ts->GetTaskLogOfUser(kU, {std::to_string(s.Now() - 1), "10", "0", "-1", "x"});
  ASSERT_TRUE(logs) << logs.error().String();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].TaskName, "once");
  EXPECT_EQ((*logs)[0].Err, "");
  EXPECT_FALSE((*logs)[0].Result.empty());
  EXPECT_EQ(s.ts->GetTaskLogOfUser(kU, {"1", "2", "3"}).error().String(), "3:error args count:3");
  EXPECT_THAT(s.ts->GetTaskLogOfUser(kU, {"a", "2", "3", "4"}).error().String(),
              HasSubstr("invalid syntax"));
  // Seconds 1 to 3 hold no run, which gives an empty list and no error.
  EXPECT_TRUE(s.ts->GetTaskLogOfUser(kU, {"1", "2", "0", "-1"})->empty());
  auto all = s.ts->GetTaskSettings(kU, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "once");
  auto named = s.ts->GetTaskSettings(kU, {"missing", "once"});
  ASSERT_TRUE(named);
  // The missing name keeps its place as an empty element, so results line up with the names asked
  // for.
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ((*named)[0].Name, "");
  EXPECT_EQ((*named)[1].Name, "once");
}

TEST(Tasks, StartAheadRunsAtItsStart) {
  Sched s;
  s.Start();
  // Exactly at the end of the first window. offer takes records strictly below that end, so this
  // one has to come from a later scan.
  ASSERT_TRUE(s.Save("later", s.Now() + 600, 0));
  s.clock->Advance(599 * kNs);
  // A run that must not happen can't be polled for, so the test gives the threads time to make the
  // mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.Logs(), 0);
  s.clock->Advance(1 * kNs);
  ASSERT_TRUE(Eventually([&] { return s.Logs() == 1 && s.Running() == 0; }));
}

TEST(Tasks, GridCatchesUpDowntimeOnce) {
  Sched s;
  // Saved by an earlier pass at 1000 with a period of 60; the node was down until 1310.
  s.clock->Set(1000 * kNs);
  {
    std::stop_source st;
    TaskSchedule early(s.env->bus(), s.clock);
    api::TaskSetting t{"grid", s.script, 1000, 60, {}, 0};
    // Not started: the setting and the run-queue member only.
    ASSERT_TRUE(api::ObjHset(nullptr, s.env->db(), "task" + kU, "settinggrid", t));
    // Written straight to the run queue in the finder's own form, the user id followed by the
    // name.
    std::vector<api::ScorePair> sp{{1000, kU + "grid"}};
    ASSERT_TRUE(api::ObjZadd(nullptr, s.env->db(), "taskrunning", sp));
  }
  // 310 / 60 is 5, so the next run is 1000 + 60 * 6 = 1360. The points from 1060 to 1300 that
  // passed meanwhile bring one run in all, not one each.
  s.clock->Set(1310 * kNs);
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.Logs() == 1; }));
  ASSERT_TRUE(Eventually([&] { return *s.env->db().ZScore("taskrunning", kU + "grid") == 1360; }));
  // Time for a wrong second run to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.Logs(), 1);
  // Exactly on the grid: 360 / 60 is 6, so the run after this one is at 1000 + 60 * 7 = 1420.
  s.clock->Set(1360 * kNs);
  ASSERT_TRUE(Eventually([&] { return s.Logs() == 2; }));
  ASSERT_TRUE(Eventually([&] { return *s.env->db().ZScore("taskrunning", kU + "grid") == 1420; }));
}

TEST(Tasks, ManyDueInOneWindowAllRunOnce) {
  Sched s;
  // More than two pages of 2048, all with one score. The scan has to move by its skip count alone:
  // 2048, then 4096, then a last page of 904.
  const int n = 5000;
  std::vector<api::ScorePair> sp;
  // Stored directly and before the start, so the first scan finds all of them at once instead of
  // receiving one note per task.
  for (int i = 0; i < n; i++) {
    api::TaskSetting t{"t" + std::to_string(i), s.script, s.Now() - 5, 0, {}, 0};
    ASSERT_TRUE(api::ObjHset(nullptr, s.env->db(), "task" + kU, "setting" + t.Name, t));
    sp.push_back({s.Now() - 5, kU + t.Name});
  }
  ASSERT_TRUE(api::ObjZadd(nullptr, s.env->db(), "taskrunning", sp));
  // Counted before the start, so sessions made during set-up are left out.
  int64_t made = s.env->SessionsMade();
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.Running() == 0; }, 240)) << s.Running();
  // Joins the workers, so the counts below can't change any more.
  s.Stop();
  // One session per run: every task ran exactly once.
  EXPECT_EQ(s.env->SessionsMade() - made, n);
  EXPECT_EQ(s.Logs(), n);
}

TEST(Tasks, RemovedWhileWaitingRunsNothing) {
  Sched s;
  s.Start();
  // Due within the window, so the record can already sit in the timer queue when the task is
  // removed. The worker that takes it must then find no setting.
  ASSERT_TRUE(s.Save("soon", s.Now() + 100, 0));
  ASSERT_TRUE(s.ts->RemoveTask(kU, "soon"));
  s.clock->Advance(100 * kNs);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.Logs(), 0);
  EXPECT_EQ(s.Running(), 0);
  // The read itself succeeds; what is false is the null pointer inside the result.
  EXPECT_FALSE(*s.ts->GetTaskSetting(kU, "soon"));
}

TEST(Tasks, StopEndsEverythingAndARestartRunsWhatIsDue) {
  Sched s;
  s.Start();
  ASSERT_TRUE(s.Save("a", s.Now() + 300, 0));
  ASSERT_TRUE(s.Save("b", s.Now() + 300, 0));
  // Exact without waiting, because the counter is raised by 3 before the threads start.
  EXPECT_EQ(s.live.load(), 3);
  s.Stop();
  EXPECT_EQ(s.live.load(), 0);
  EXPECT_EQ(s.Logs(), 0);
  // Stopping leaves the members in the database, from where the next scheduler takes them.
  EXPECT_EQ(s.Running(), 2);
  s.env->Reopen();
  // 100 s past both starts. The new scheduler begins with an empty timer queue, so its first scan
  // must pick up overdue records.
  s.clock->Advance(400 * kNs);
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.Logs() == 2 && s.Running() == 0; }));
}

TEST(Tasks, StopWhileAHandOverWaitsForABusyWorker) {
  Sched s;
  api::ScriptInfo info;
  // The script reads a key that the environment can hold back, which keeps a worker inside its run
  // for as long as the test needs.
  auto id = TaskSchedule(s.env->bus(), s.clock)
                .RegisterScript(kU, "local q = require('qdb') q.get(request.sid, 'block')", info);
  ASSERT_TRUE(id);
  s.env->Hold();
  s.Start();
  for (const char* name : {"a", "b", "c"}) {
    // A start of 0 makes all three due at once, one more than there are workers.
    api::TaskSetting t{name, *id, 0, 0, {}, 0};
    ASSERT_TRUE(s.ts->SetTaskSetting(kU, t));
  }
  // Both workers are busy; the third record waits in the timer queue.
  ASSERT_TRUE(Eventually([&] { return s.env->Blocked() == 2; }));
  // Only asks for the stop. Stop() would also join, and the workers can't end before Release.
  s.stop.request_stop();
  ASSERT_TRUE(Eventually([&] { return s.live.load() == 2; }));  // the finder ended at once
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.live.load(), 2);  // the workers are still in their runs
  s.env->Release();
  ASSERT_TRUE(Eventually([&] { return s.live.load() == 0; }));
  s.ts->Join();
  // The two runs under way finished after the stop and still wrote their log rows.
  EXPECT_EQ(s.Logs(), 2);
  EXPECT_EQ(s.Running(), 1);  // the third stays queued for the next scheduler
}

TEST(Tasks, ScriptsAndSources) {
  Sched s;
  // Not started: running scripts by id works without the finder and the workers.
  auto tsp = std::make_shared<TaskSchedule>(s.env->bus(), s.clock);
  TaskSchedule& ts = *tsp;
  ts.SetWorkDir(s.tmp.Path());
  auto r = ts.Run(kU, s.script, {"x"});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->ToInt().value_or(-1), 1);
  const std::string other = "OTHERAAAAAAAAAAAAAAAAAAAAAA";
  // The source is stored for all users, but this one has no info row for it, and that is what Run
  // checks.
  EXPECT_EQ(ts.Run(other, s.script, {}).error().String(),
            "user[" + other + "] no script id[" + s.script + "]");
  api::ScriptInfo info;
  auto id = ts.RegisterScript(kU, "return request.arg0 .. request.arg1 .. request.bid", info);
  ASSERT_TRUE(id);
  EXPECT_EQ(info.ID, *id);
  EXPECT_EQ(ts.Run(kU, *id, {"a", "b"})->AsText(), "ab" + kU);
  // "ARG0" reaches the script as arg0, and the "qdb:" form finds the same source as the bare id
  // below.
  EXPECT_EQ(ts.RunByScriptID("", "B", "qdb:" + *id, {{"ARG0", "x"}, {"arg1", "y"}})->AsText(),
            "xyB");
  EXPECT_EQ(ts.RunByScriptID("", "B", *id, {{"arg0", "x"}, {"arg1", "y"}})->AsText(), "xyB");
  EXPECT_EQ(ts.RunByScriptID("", "B", "qfile:abc", {}).error().String(), "getScript tp:qfile:");

  fs::create_directories(s.tmp.File("service/demo"));
  std::ofstream(s.tmp.File("service/demo/x.lua")) << "return 'from file'";
  std::ofstream(s.tmp.File("hostkey.cfg")) << "return 'secret'";
  // By its name the link lies inside "service", but it resolves to a file outside.
  fs::create_symlink(s.tmp.File("hostkey.cfg"), s.tmp.File("service/demo/link.lua"));
  EXPECT_EQ(ts.RunByScriptID("", "B", "file:service/demo/x.lua", {})->AsText(), "from file");
  // The text check refuses four of these. The link passes it and is refused because of its
  // resolved path. The absolute path names a file that does lie inside "service" and is refused
  // for its leading slash.
  for (std::string bad : std::vector<std::string>{
           "file:../hostkey.cfg", "file:" + s.tmp.File("service/demo/x.lua"),
           "file:service/demo/link.lua", "file:hostkey.cfg", "file:service/../hostkey.cfg"}) {
    auto b = ts.RunByScriptID("", "B", bad, {});
    ASSERT_FALSE(b) << bad;
    // substr(5) drops "file:", as the message names the path alone.
    EXPECT_EQ(b.error().String(), "getScript file[" + bad.substr(5) + "] not allowed");
  }
}

TEST(Tasks, RealClockRun) {
  tests::TempDir tmp;
  auto env = testing::MakeEnv(tmp.Path());
  std::stop_source stop;
  // An empty counter is allowed, and the clock defaults to the real one.
  auto ts = StartTaskService(env->bus(), stop.get_token(), {});
  api::ScriptInfo info;
  auto id = ts->RegisterScript(kU, "return 2", info);
  ASSERT_TRUE(id);
  api::TaskSetting t{"real", *id, 0, 0, {}, 0};
  // With a start of 0 the task is due at once, so the test does not wait for a tick.
  ASSERT_TRUE(ts->SetTaskSetting(kU, t));
  EXPECT_TRUE(Eventually([&] { return *env->db().HLen("tasklog") == 1; }));
  stop.request_stop();
  ts->Join();
}

}  // namespace
}  // namespace tavmira::app
