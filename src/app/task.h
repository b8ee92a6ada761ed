// The task scheduler: stored scripts, one-off runs, named tasks that run at a start time and
// then every period, and the task log, all kept in the system database.
//
// One finder scans the run queue ("taskrunning") a window of 600 s ahead and keeps the records
// due in that window in one timer queue; two workers take records from it as they fall due.
// No task waits per record, and nothing the workers do holds the finder or a saver.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"

namespace tavmira::app {

// The time of the scheduler: real, or moved by hand in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in nanoseconds.
  virtual int64_t NowNanos() = 0;
  // With lk held: waits on cv until pred holds, stop is asked, or the clock reaches deadline
  // (Unix nanoseconds; INT64_MAX for none).
  virtual void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                         std::stop_token stop, int64_t deadline,
                         const std::function<bool()>& pred) = 0;
  // The waits of one user, to wake when the time moves (a hand-moved clock).
  virtual void Attach(std::mutex*, std::condition_variable_any*) {}
  virtual void Detach(std::mutex*) {}
};
std::shared_ptr<Clock> RealClock();

// A clock that moves only when told.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t nowNanos) : now_(nowNanos) {}
  int64_t NowNanos() override;
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 std::stop_token stop, int64_t deadline,
                 const std::function<bool()>& pred) override;
  void Attach(std::mutex* mu, std::condition_variable_any* cv) override;
  void Detach(std::mutex* mu) override;
  void Set(int64_t nowNanos);
  void Advance(int64_t nanos) { Set(NowNanos() + nanos); }

 private:
  std::mutex mu_;  // guards now_ and waiters_
  int64_t now_;
  std::vector<std::pair<std::mutex*, std::condition_variable_any*>> waiters_;
};

// One run of a task.
struct TaskLog {
  std::string UserID;
  std::string TaskName;
  pv::Time Start = pv::Time::Zero();
  int64_t Spend = 0;  // nanoseconds
  std::string Result;
  std::string Err;
};

// A task due: its run time (Unix seconds), name and user.
struct TaskInfo4Running {
  int64_t runTime = 0;
  std::string TaskName;
  std::string UserID;
  std::string String() const { return UserID + TaskName; }
};

// Counts the scheduler's tasks in the server's wait group.
struct TaskCounter {
  std::function<void(int)> Add;
  std::function<void()> Done;
};

class TaskSchedule {
 public:
  TaskSchedule(Bus* bus, std::shared_ptr<Clock> clock);
  ~TaskSchedule();
  TaskSchedule(const TaskSchedule&) = delete;
  TaskSchedule& operator=(const TaskSchedule&) = delete;

  // Starts the finder and the two workers; they end when stop is asked.
  void Start(std::stop_token stop, TaskCounter counter);
  // Waits for the three tasks (after their stop).
  void Join();

  Result<std::string> RegisterScript(const std::string& uid, const std::string& source,
                                     api::ScriptInfo& info);
  Result<std::shared_ptr<api::ScriptInfo>> GetScriptInfo(const std::string& uid,
                                                         const std::string& id);
  Result<Value> Run(const std::string& uid, const std::string& id, const Texts& args);
  Result<Value> RunByScriptID(const std::string& sid, const std::string& bid,
                              const std::string& ref, const TextMap& params);
  Status SetTaskSetting(const std::string& uid, api::TaskSetting& setting);
  Result<std::shared_ptr<api::TaskSetting>> GetTaskSetting(const std::string& uid,
                                                           const std::string& name);
  Result<std::vector<api::TaskSetting>> GetTaskSettings(const std::string& uid, const Texts& names);
  Status RemoveTask(const std::string& uid, const std::string& name);
  Result<std::vector<TaskLog>> GetTaskLogOfUser(const std::string& uid, const Texts& args);

  // The next run after now, Unix seconds (NoNextRunTime when there is none).
  int64_t NextTime(const api::TaskSetting& s);
  Result<std::string> getScript(const std::string& ref);

  // Where "file:" sources may be read: relative paths inside the folder "service" of the
  // working directory (workDir, "" for the process's own).
  void SetWorkDir(std::string dir) { workDir_ = std::move(dir); }

 private:
  void FindTaskToDo(std::stop_token stop);
  void ProcessTask(std::stop_token stop);
  void process(const TaskInfo4Running& t);
  void ReadTaskFromDb();
  void offer(const TaskInfo4Running& t);
  void notify(std::optional<TaskInfo4Running> t);
  Status WriteTask2Db(const TaskInfo4Running& t);
  Result<Value> runByRunnner(TextMap& params, const std::string& src);

  Bus* bus_;
  std::shared_ptr<Clock> clock_;
  TaskCounter counter_;
  std::string workDir_;
  std::stop_token stop_;

  struct Later {
    bool operator()(const TaskInfo4Running& a, const TaskInfo4Running& b) const {
      return a.runTime > b.runTime;
    }
  };
  std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  int64_t checkStart_ = 0;  // end of the window already scanned (Unix seconds)
  // The timer queue: records handed over, earliest first; workers take them when due.
  std::priority_queue<TaskInfo4Running, std::vector<TaskInfo4Running>, Later> timers_;
  uint64_t timersGen_ = 0;  // moves whenever timers_ changes
  // The (member, run time) pairs in timers_: a record read by a scan and also notified by its
  // saver is queued once.
  std::set<std::pair<std::string, int64_t>> queued_;
  // Runs a worker took and has not finished: offered again meanwhile (by the setting and by
  // the finder's scan, which both see it), they are not queued a second time.
  std::set<std::pair<std::string, int64_t>> taken_;
  // Notifications to the finder (none: a wake-up only); savers wait while it holds 5.
  std::deque<std::optional<TaskInfo4Running>> notes_;

  // Serialises this scheduler's own writes of its shared rows (the run queue and the task log):
  // both workers and the savers change the same keys, and their optimistic transactions would
  // otherwise collide past the database's retries.
  std::mutex runQueueMu_;

  std::vector<std::jthread> tasks_;
};

// Makes a scheduler on the bus and starts its three tasks, counted in counter.
std::shared_ptr<TaskSchedule> StartTaskService(Bus* bus, std::stop_token stop, TaskCounter counter,
                                               std::shared_ptr<Clock> clock = RealClock());

// A copy of the map with lower-cased keys.
TextMap toLowerMap(const TextMap& m);
Status checkSetting(const api::TaskSetting* s);

}  // namespace tavmira::app

template <>
struct tavmira::platform::value::Describe<tavmira::app::TaskLog> {
  using T = tavmira::app::TaskLog;
  static constexpr const char* name = "TaskLog";
  static constexpr auto fields = std::make_tuple(
      Field("UserID", &T::UserID), Field("TaskName", &T::TaskName), Field("Start", &T::Start),
      Field("Spend", &T::Spend), Field("Result", &T::Result), Field("Err", &T::Err));
};
