// The task scheduler: stored scripts, the run queue with its finder and workers, and the task
// log.
//
// Invariants: checkStart_ only grows and is written by the finder's scan alone; a record enters
// timers_ only when its run time lies below checkStart_ (so a later scan does not read it
// again); every wait gives up when the scheduler's stop is asked.
#include "app/task.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "api/adapters.h"
#include "api/remote.h"
#include "pub/format.h"
#include "pub/gob.h"
#include "pub/id.h"
#include "pub/tools.h"

namespace tavmira::app {

namespace fs = std::filesystem;

namespace {

// The clock counts nanoseconds, while run times, starts and periods are whole seconds; this factor
// converts between them.
constexpr int64_t kNs = 1'000'000'000;
constexpr int64_t kWindow = 600;      // seconds the finder looks ahead, and its ticker
// A scan asks for another page as long as it gets exactly this many members, so the value sets the
// page size and also ends the loop in ReadTaskFromDb.
constexpr int64_t kPage = 2048;       // members read per query of a scan
constexpr size_t kNotes = 5;          // notifications a saver waits behind
// 27 + 997 keeps a run-queue member within 1024 bytes.
constexpr size_t kMaxTaskName = 997;  // a run-queue member is the 27-byte user id + the name

const char kRunning[] = "taskrunning";

// A time in the local zone.
pv::Time LocalTime(int64_t unix, int32_t nsec = 0) {
  // If localtime_r fails, the instant is still set and the offset and zone keep their defaults.
  pv::Time t;
  t.Unix = unix;
  t.Nsec = nsec;
  time_t tt = time_t(unix);
  struct tm tm {};
  if (localtime_r(&tt, &tm)) {
    t.Offset = int32_t(tm.tm_gmtoff);
    t.Zone = tm.tm_zone ? tm.tm_zone : "";
  }
  return t;
}

// Wall-clock time, because run times are Unix times stored in the database and must mean the same
// after a restart.
class RealClockImpl final : public Clock {
 public:
  int64_t NowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 std::stop_token stop, int64_t deadline,
                 const std::function<bool()>& pred) override {
    // INT64_MAX stands for no deadline. A worker passes it while the timer queue is empty, and a
    // saver while it waits for room.
    if (deadline == INT64_MAX) {
      cv.wait(lk, stop, pred);
      return;
    }
    auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(deadline)));
    // The wait ends on the predicate, on stop or on the time, and the caller isn't told which.
    // Callers therefore look at the stop token and their own state again after it returns.
    cv.wait_until(lk, stop, tp, pred);
  }
};

// A check of the text alone, without touching the disk. The first component must be exactly
// "service", so "./service/x" is refused as well, and ".." is refused wherever it stands. Empty
// and "." components after the first are let through, as in "service//a/./b".
bool ValidPath(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  size_t i = 0;
  bool first = true;
  // The bound is <= so that a trailing slash yields one last empty component; i = j + 1 then
  // passes the end and stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") return false;
    if (first && part != "service") return false;
    if (!part.empty() && part != ".") first = false;
    i = j + 1;
  }
  return !first;
}

// A decimal signed 64-bit number, with Go's error texts.
Result<int64_t> ParseInt64(const std::string& s) {
  // from_chars takes a leading minus but no plus sign and no spaces. It stops at the first
  // character it can't use, so the end pointer is compared too: "12x" parses 12 and is still
  // refused.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the general error check, which would otherwise report an overflow as a syntax
  // error.
  if (ec == std::errc::result_out_of_range)
    return pub::Fail(pub::Errorf("strconv.ParseInt: parsing %q: value out of range", s));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return pub::Fail(pub::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s));
  return v;
}

}  // namespace

// ---- clocks ----

std::shared_ptr<Clock> RealClock() { return std::make_shared<RealClockImpl>(); }

// Also called from the predicate in WaitUntil, while the waiter holds its own mutex. The lock
// order is therefore the waiter's mutex first, then mu_.
int64_t ManualClock::NowNanos() {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                            std::stop_token stop, int64_t deadline,
                            const std::function<bool()>& pred) {
  // The deadline is part of the predicate, as there is no timer behind this clock. It is looked at
  // again when cv is notified, so a user that did not Attach would sleep through a move.
  cv.wait(lk, stop, [&] { return pred() || NowNanos() >= deadline; });
}

// Plain pointers are kept: both objects must outlive the registration, which Detach ends.
void ManualClock::Attach(std::mutex* mu, std::condition_variable_any* cv) {
  std::lock_guard lk(mu_);
  waiters_.emplace_back(mu, cv);
}

void ManualClock::Detach(std::mutex* mu) {
  std::lock_guard lk(mu_);
  std::erase_if(waiters_, [mu](const auto& w) { return w.first == mu; });
}

void ManualClock::Set(int64_t nowNanos) {
  // The list is copied and mu_ released before any waiter's mutex is taken. Holding mu_ across the
  // loop would reverse the lock order of the waiters, whose predicate calls NowNanos under their
  // own mutex, and could deadlock.
  std::vector<std::pair<std::mutex*, std::condition_variable_any*>> ws;
  {
    std::lock_guard lk(mu_);
    now_ = nowNanos;
    ws = waiters_;
  }
  // Under each waiter's own lock, so that no wait misses the move.
  for (auto& [m, c] : ws) {
    std::lock_guard wl(*m);
    c->notify_all();
  }
}

// ---- helpers ----

TextMap toLowerMap(const TextMap& m) {
  // Keys that differ in case alone fall together, and the one visited last keeps its value.
  TextMap out;
  for (const auto& [k, v] : m) {
    std::string l = k;
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF.
    for (auto& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    out[l] = v;
  }
  return out;
}

// Reports the first rule broken, in this order. SetTaskSetting calls it before any write, so a
// refused setting leaves nothing behind.
Status checkSetting(const api::TaskSetting* s) {
  if (!s) return pub::FailText("setting is null");
  if (s->Name.empty()) return pub::FailText("TaskSetting.Name is null");
  if (s->ScriptID.empty()) return pub::FailText("TaskSetting.ScriptID is null");
  if (s->Name.size() > kMaxTaskName) return pub::FailText("TaskSetting.Name is too long");
  // INT64_MAX / kNs is 9223372036 seconds, the longest period whose nanoseconds still fit in 64
  // bits. Negative periods pass here, and NextTime gives them no next run.
  if (s->Period > INT64_MAX / kNs) return pub::FailText("TaskSetting.Period is too large");
  return {};
}

// ---- the scheduler ----

TaskSchedule::TaskSchedule(Bus* bus, std::shared_ptr<Clock> clock)
    : bus_(bus), clock_(std::move(clock)) {
  // Lets a hand-moved clock wake the finder, the workers and the savers, which all wait on this
  // one condition variable.
  clock_->Attach(&mu_, &cv_);
}

// The order matters. The threads' own stop is asked first, since the token given to Start may
// still be unset and Join would then not return. The clock is detached last, because the threads
// wait on mu_ and cv_ until they are joined.
TaskSchedule::~TaskSchedule() {
  for (auto& t : tasks_) t.request_stop();
  Join();
  clock_->Detach(&mu_);
}

void TaskSchedule::Join() {
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

// Launches one finder and two workers. The counter is raised by 3 before the first thread exists,
// so a Done can't come ahead of its Add. Either function of the counter may be empty.
void TaskSchedule::Start(std::stop_token stop, TaskCounter counter) {
  // Kept for SetTaskSetting, whose wait for room has to end when the server stops.
  stop_ = stop;
  counter_ = std::move(counter);
  if (counter_.Add) counter_.Add(3);
  // The tasks end on the server's stop or on their own (the scheduler going away).
  auto run = [this, stop](auto fn) {
    return std::jthread([this, stop, fn](std::stop_token own) {
      // Joins the two stop tokens into one. A stop_callback built on a token that was already
      // stopped runs at once, so a stop asked before the thread got here is not lost.
      std::stop_source either;
      std::stop_callback a(stop, [&] { either.request_stop(); });
      std::stop_callback b(own, [&] { either.request_stop(); });
      (this->*fn)(either.get_token());
      if (counter_.Done) counter_.Done();
    });
  };
  // A non-empty tasks_ is also how SetTaskSetting knows that there is a finder to tell.
  tasks_.push_back(run(&TaskSchedule::FindTaskToDo));
  tasks_.push_back(run(&TaskSchedule::ProcessTask));
  tasks_.push_back(run(&TaskSchedule::ProcessTask));
}

std::shared_ptr<TaskSchedule> StartTaskService(Bus* bus, std::stop_token stop, TaskCounter counter,
                                               std::shared_ptr<Clock> clock) {
  auto t = std::make_shared<TaskSchedule>(bus, std::move(clock));
  t->Start(stop, std::move(counter));
  Log().Info("StartTaskService ...");
  return t;
}

// ---- the finder ----

void TaskSchedule::FindTaskToDo(std::stop_token stop) {
  Log().Info("FindTaskToDo start");
  // The ticks form a grid of 600 s counted from the start of the finder.
  int64_t nextTick = clock_->NowNanos() + kWindow * kNs;
  // checkStart_ is still 0 here, so the first scan takes in overdue records left by an earlier
  // scheduler.
  ReadTaskFromDb();
  for (;;) {
    std::optional<TaskInfo4Running> note;
    bool tick = false;
    {
      std::unique_lock lk(mu_);
      // Wakes for a note, a tick or a stop. Stop is looked at first, so notes still waiting are
      // dropped; their records remain in the database.
      clock_->WaitUntil(cv_, lk, stop, nextTick, [this] { return !notes_.empty(); });
      if (stop.stop_requested()) break;
      if (!notes_.empty()) {
        // One note is taken per pass. An empty one brings no record and leads to a scan alone.
        note = std::move(notes_.front());
        notes_.pop_front();
        cv_.notify_all();  // a saver may wait for room
      } else {
        tick = true;
      }
    }
    if (tick) {
      // Ticks missed while the finder was late shrink to one scan: with the tick due at 600 and
      // the time at 1500, nextTick goes to 1200 and then 1800.
      int64_t now = clock_->NowNanos();
      while (nextTick <= now) nextTick += kWindow * kNs;
    }
    // The note is offered before the scan because a scan reads from checkStart_ onward: a record
    // saved with an earlier run time would not be found by it. offer locks mu_ itself, so lk must
    // be gone by now.
    if (note) offer(*note);
    ReadTaskFromDb();
  }
  Log().Info("FindTaskToDo stop");
}

// The one way into timers_, for scanned and for notified records. A record due in 700 s is dropped
// here when the window reaches 600 s, and a later tick reads it from the database.
void TaskSchedule::offer(const TaskInfo4Running& t) {
  std::lock_guard lk(mu_);
  if (t.runTime >= checkStart_) return;  // a later scan reads it
  if (taken_.contains({t.String(), t.runTime})) return;
  // The run time is part of the key, so the same task at another time is a separate entry.
  if (!queued_.emplace(t.String(), t.runTime).second) return;
  timers_.push(t);
  // The workers' predicate compares this number; without the change they would sleep on with an
  // outdated deadline.
  timersGen_++;
  cv_.notify_all();
}

void TaskSchedule::ReadTaskFromDb() {
  int64_t start;
  {
    std::lock_guard lk(mu_);
    // Copied out so that mu_ is free during the database calls and workers and savers can go on.
    start = checkStart_;
  }
  int64_t end = clock_->NowNanos() / kNs + kWindow;
  auto& db = bus_->GetSysDataer();
  std::vector<TaskInfo4Running> found;
  std::set<std::string> seen;
  // Pages of kPage from the last score read, so that members moved or removed meanwhile do
  // not shift the rest out of the scan.
  int64_t from = start, skip = 0;
  // If a page ends with scores 7, 9, 9, the next query starts at 9 and skips 2. When a whole page
  // shares one score, skip grows by 2048 from page to page.
  for (;;) {
    auto r = db.ZRangeByScore(kRunning, from, end, skip, kPage);
    if (!r) {
      Log().Error("FindTaskToDo err=%s", r.error().String());
      // checkStart_ has not moved yet, so the next scan covers the same range again.
      return;
    }
    if (int64_t(r->size()) == kPage) Log().Warn("The number of tasks exceeds the limit");
    for (const auto& sp : *r) {
      if (sp.Score == from)
        skip++;
      else {
        from = sp.Score;
        skip = 1;
      }
      // A member may come up twice if its score changes between two pages. It was counted in skip
      // above even so, because skip counts rows of the query, not records kept.
      if (!seen.insert(sp.Member).second) continue;
      // A member too short to hold a user id is not one of ours: skipped.
      if (sp.Member.size() < 27) continue;
      // Undoes TaskInfo4Running::String(): the first 27 bytes are the user id and the rest is the
      // task name.
      found.push_back({sp.Score, sp.Member.substr(27), sp.Member.substr(0, 27)});
    }
    if (int64_t(r->size()) < kPage) break;
  }
  {
    std::lock_guard lk(mu_);
    // This has to come before the offers below, since offer refuses whatever is not below
    // checkStart_. The comparison keeps the window from shrinking if the clock is set back.
    if (end > checkStart_) checkStart_ = end;
  }
  for (const auto& t : found) offer(t);
  // The empty note gives the finder another pass right after a scan that found something.
  if (!found.empty()) notify(std::nullopt);
}

// Adds without waiting for room, unlike a saver. The finder calls this itself, and waiting here
// for notes that it alone removes would block it for good.
void TaskSchedule::notify(std::optional<TaskInfo4Running> t) {
  std::lock_guard lk(mu_);
  notes_.push_back(std::move(t));
  cv_.notify_all();
}

// ---- the workers ----

void TaskSchedule::ProcessTask(std::stop_token stop) {
  Log().Info("ProcessTask start");
  for (;;) {
    TaskInfo4Running t;
    {
      std::unique_lock lk(mu_);
      bool got = false;
      // Stop is tested before the queue, so a record already due is left alone once stop is asked.
      while (!stop.stop_requested()) {
        int64_t now = clock_->NowNanos();
        // Times are compared in whole seconds: a run at 1130 becomes due when the clock reaches
        // 1130.0.
        if (!timers_.empty() && timers_.top().runTime <= now / kNs) {
          t = timers_.top();
          timers_.pop();
          // The pair moves from queued_ to taken_ under one lock, so offer finds it in one of the
          // two sets at any moment.
          queued_.erase({t.String(), t.runTime});
          taken_.emplace(t.String(), t.runTime);
          timersGen_++;
          got = true;
          break;
        }
        int64_t deadline = timers_.empty() ? INT64_MAX : timers_.top().runTime * kNs;
        // Read under the lock that the wait releases, so a change after this point ends the wait.
        // The loop then computes the deadline anew, for instance because an earlier record came
        // in.
        uint64_t gen = timersGen_;
        clock_->WaitUntil(cv_, lk, stop, deadline, [this, gen] { return timersGen_ != gen; });
      }
      if (!got) break;
    }
    // Runs without mu_, as a script may take long and the other threads need the lock.
    process(t);
    std::lock_guard lk(mu_);
    // Forgotten after the run has rescheduled or removed the member; until then a repeated offer
    // of the same pair is turned away.
    taken_.erase({t.String(), t.runTime});
  }
  Log().Info("ProcessTask stop");
}

void TaskSchedule::process(const TaskInfo4Running& t) {
  Log().Info("ProcessTask %s %s %s", t.TaskName, t.UserID, LocalTime(t.runTime));
  auto& db0 = bus_->GetSysDataer();
  // The setting is read at run time, not when the record was queued, so changes and removals made
  // in between count.
  auto setting = GetTaskSetting(t.UserID, t.TaskName);
  // A missing setting, or one without a script, means the task is gone and its member is removed.
  // A failed read is kept apart below and leaves the member in place.
  if (setting && (!*setting || (*setting)->ScriptID.empty())) {
    std::lock_guard rq(runQueueMu_);
    (void)db0.ZRem(kRunning, {t.String()});
    return;
  }
  if (!setting) {
    Log().Error("ProcessTask getTaskSetting err=%s", setting.error().String());
    return;
  }
  const api::TaskSetting& s = **setting;
  TaskLog tl;
  tl.UserID = t.UserID;
  tl.TaskName = t.TaskName;
  int64_t began = clock_->NowNanos();
  // Splits the nanoseconds: 1130.5 s becomes Unix 1130 and Nsec 500000000.
  tl.Start = LocalTime(began / kNs, int32_t(began % kNs));
  std::string sid;
  // The lower-case key suffices because SetTaskSetting stored the parameters with lower-cased
  // names.
  auto host = s.Param.find("hosturl");
  // A session is made for local runs. With another host sid stays empty, and RunByScriptID then
  // adds none.
  bool local = host == s.Param.end() || host->second.empty() || host->second == "localstub";
  Status made;
  if (local) {
    auto r = bus_->CreateSession(t.UserID);
    if (r)
      sid = *r;
    else
      made = pub::Fail(r.error());
  }
  // A session that could not be made is logged as a failed run with Spend 0, and the task keeps
  // its schedule.
  if (!made) {
    tl.Err = made.error().String();
  } else {
    auto r = RunByScriptID(sid, t.UserID, s.ScriptID, s.Param);
    tl.Spend = clock_->NowNanos() - began;
    if (r) {
      auto txt = pub::Obj2Txt(*r, nullptr);
      tl.Result = txt ? *txt : "";
    } else {
      tl.Err = r.error().String();
    }
    // Reached after success and failure alike, so a failed script does not leave its session
    // behind.
    if (!sid.empty()) (void)bus_->RemoveSession(sid);
  }
  // Computed after the run, so grid points that passed meanwhile are left out: with start 1000 and
  // period 60, a run that ends at 1190 is followed by 1240.
  int64_t next = NextTime(s);
  auto& db = bus_->GetSysDataer();
  auto key = pub::Obj2Key(tl);
  Status w = key ? Status{} : Status(pub::Fail(key.error()));
  if (key) {
    std::lock_guard rq(runQueueMu_);
    // The log row is written before the two index entries, so neither index points to a row that
    // was not stored. After a failure the remaining writes are skipped, but the rescheduling below
    // still happens.
    auto r1 = api::ObjHset(nullptr, db, "tasklog", *key, tl);
    if (!r1) w = r1;
    // The row key comes first in the user index, where GetTaskLogOfUser cuts off the first 27
    // bytes to get it back. The task index has the user id in front instead.
    std::vector<api::ScorePair> a{{tl.Start.Unix, *key + tl.TaskName}};
    if (w) w = api::ObjZadd(nullptr, db, "tlbyuser" + tl.UserID, a);
    std::vector<api::ScorePair> b{{tl.Start.Unix, tl.UserID + *key}};
    if (w) w = api::ObjZadd(nullptr, db, "tlbytask" + tl.TaskName, b);
  }
  if (!w) Log().Error("ProcessTask setTaskStatus %s", w.error().String());
  // True for a task without a period, for which NextTime returns NoNextRunTime.
  if (next <= clock_->NowNanos() / kNs) {
    Log().Info("ProcessTask remove task");
    std::lock_guard rq(runQueueMu_);
    auto r = db.ZRem(kRunning, {t.String()});
    if (!r) Log().Error("ProcessTask process TaskRunning %s", r.error().String());
    return;
  }
  TaskInfo4Running n = t;
  // The member is the same and only its score changes, so the write moves the entry and no removal
  // is needed. The new pair also differs from the one in taken_, so offer accepts it before this
  // run is forgotten.
  n.runTime = next;
  // Stored before the finder is told: if offer drops the note as too far ahead, a later scan can
  // still read the record.
  if (auto st = WriteTask2Db(n); !st) {
    Log().Error("ProcessTask process TaskRunning %s", st.error().String());
    return;
  }
  notify(n);
}

Status TaskSchedule::WriteTask2Db(const TaskInfo4Running& t) {
  std::vector<api::ScorePair> sp{{t.runTime, t.String()}};
  // Not a recursive mutex: a caller must not hold runQueueMu_ already.
  std::lock_guard rq(runQueueMu_);
  return api::ObjZadd(nullptr, bus_->GetSysDataer(), kRunning, sp);
}

// Gives a point of the grid Start + k * Period. With start 1000, period 60 and now 1130, 130 / 60
// is 2 and the result is 1000 + 60 * 3 = 1180. A time exactly on the grid gives the point after
// it.
int64_t TaskSchedule::NextTime(const api::TaskSetting& s) {
  if (s.Period > 0 && s.Period <= INT64_MAX / kNs) {
    // 128 bits, because Start comes from the caller and its nanoseconds may not fit in 64.
    __int128 e = __int128(clock_->NowNanos()) - __int128(s.Start) * kNs;
    __int128 q = e / (__int128(s.Period) * kNs);  // truncates toward zero
    return int64_t(s.Start + s.Period * (q + 1));
  }
  if (s.Period < 0) Log().Error("tbd");
  return pub::NoNextRunTime.Unix;
}

// ---- operations ----

Result<std::string> TaskSchedule::RegisterScript(const std::string& uid, const std::string& source,
                                                 api::ScriptInfo& info) {
  // Stores the source under "script", shared by all users, and the info under the user's own key.
  // Run looks for the info, so the id alone does not let another user run the script through it.
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  std::string id = pub::CreateID(source, 0);
  // Set before the info is stored, because Run compares the stored ID with the one asked for.
  info.ID = id;
  auto& db = bus_->GetSysDataer();
  if (auto st = api::ObjHset(nullptr, db, "script", id, source); !st) return pub::Fail(st.error());
  if (auto st = api::ObjHset(nullptr, db, "script" + uid, id + "info", info); !st) {
    // The source is already stored and can be run by its id, so a failure here is logged and the
    // id is still returned.
    Log().Error("RegisterScript info %s", st.error().String());
    return id;
  }
  return id;
}

Result<std::shared_ptr<api::ScriptInfo>> TaskSchedule::GetScriptInfo(const std::string& uid,
                                                                     const std::string& id) {
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  auto raw = bus_->GetSysDataer().HGet("script" + uid, id + "info");
  if (!raw) return pub::Fail(raw.error());
  // Three outcomes: an error, a null pointer when the user has no such script, or the info.
  // Callers must test the pointer as well as the result.
  if (raw->empty()) return std::shared_ptr<api::ScriptInfo>();
  auto info = std::make_shared<api::ScriptInfo>();
  if (auto st = pub::Json2JsObj2(std::string_view(*raw), *info); !st) return pub::Fail(st.error());
  return info;
}

Result<Value> TaskSchedule::Run(const std::string& uid, const std::string& id, const Texts& args) {
  auto info = GetScriptInfo(uid, id);
  if (!info) return pub::Fail(info.error());
  if (!*info || (*info)->ID != id)
    return pub::Fail(pub::Errorf("user[%s] no script id[%s]", uid, id));
  TextMap params;
  // The arguments reach the script by position as arg0, arg1 and so on.
  for (size_t i = 0; i < args.size(); i++) params[pub::Sprintf("arg%v", i)] = args[i];
  auto sid = bus_->CreateSession(uid);
  if (!sid) return pub::Fail(sid.error());
  auto r = RunByScriptID(*sid, uid, id, params);
  (void)bus_->RemoveSession(*sid);
  return r;
}

Result<std::string> TaskSchedule::getScript(const std::string& ref) {
  auto split = pub::SplitResID(ref);
  // The prefix keeps its colon, as in "qdb:". A bare id has an empty prefix and is used whole.
  auto [prefix, rest] = *split;
  auto& db = bus_->GetSysDataer();
  if (prefix.empty() || prefix == "qdb:") {
    std::string src;
    if (auto st = api::ObjHget(src, db, "script", prefix.empty() ? ref : rest); !st)
      return pub::Fail(st.error());
    return src;
  }
  if (prefix == "file:") {
    // Only the service applications' own files: a relative path inside "service", whose
    // resolved form (links followed) stays inside it.
    fs::path base = workDir_.empty() ? fs::current_path() : fs::path(workDir_);
    // The second call below resets ec, so a missing "service" folder no longer shows there. It
    // leaves root empty instead, which is why rs.empty() is tested too.
    std::error_code ec;
    fs::path root = fs::canonical(base / "service", ec);
    fs::path p = fs::weakly_canonical(base / rest, ec);
    // The resolved path must continue with a slash after the root, so a sibling such as "service2"
    // does not match. The size test comes first and keeps ps[rs.size()] within the string.
    std::string rs = root.string(), ps = p.string();
    if (!ValidPath(rest) || ec || rs.empty() || ps.size() <= rs.size() ||
        ps.compare(0, rs.size(), rs) != 0 || ps[rs.size()] != '/')
      return pub::Fail(pub::Errorf("getScript file[%s] not allowed", rest));
    // Opens the resolved path, the same one that was compared with the root.
    std::ifstream f(p, std::ios::binary);
    if (!f) return pub::Fail(pub::Errorf("open %s: no such file or directory", rest));
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  return pub::Fail(pub::Errorf("getScript tp:%s", prefix));
}

Result<Value> TaskSchedule::RunByScriptID(const std::string& sid, const std::string& bid,
                                          const std::string& ref, const TextMap& params) {
  TextMap p = toLowerMap(params);
  auto src = getScript(ref);
  if (!src) return pub::Fail(src.error());
  // Set after the names were lower-cased, so a non-empty sid replaces a parameter given as "SID".
  // The same holds for bid.
  if (!sid.empty()) p["sid"] = sid;
  if (!bid.empty()) p["bid"] = bid;
  return runByRunnner(p, *src);
}

Result<Value> TaskSchedule::runByRunnner(TextMap& params, const std::string& src) {
  // The default is written into the parameters themselves, so the runner receives it as well.
  if (!params.count("hosturl")) params["hosturl"] = "localstub";
  const std::string& url = params["hosturl"];
  // Both are declared outside the branch because stub may refer to *remote, which has to live
  // until the run is over.
  std::shared_ptr<api::WebApiStub> remote;
  api::RpcClient client;
  if (url != "localstub") {
    auto st = api::GetStub(url);
    if (!st) return pub::Fail(st.error());
    client = std::move(st->first);
    remote = std::move(st->second);
  }
  const api::WebApiStub& stub = remote ? *remote : bus_->GetLocalStub();
  auto r = api::CreateRunnerByStub(stub, ".lua", src, {});
  if (!r) {
    Log().Error("runByRunnner err=%s", r.error().String());
    return pub::Fail(r.error());
  }
  // The outcome is held so that the runner is closed before returning, whether the script
  // succeeded or not.
  auto out = (*r)->Run(params);
  (*r)->Close();
  return out;
}

// The caller's setting is changed too: on return it holds the lower-cased parameters and the
// resolved start.
Status TaskSchedule::SetTaskSetting(const std::string& uid, api::TaskSetting& setting) {
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  if (auto st = checkSetting(&setting); !st) return st;
  setting.Param = toLowerMap(setting.Param);
  // The resolved start is stored, so later runs keep the grid of the first.
  if (setting.Start == 0) setting.Start = clock_->NowNanos() / kNs;
  auto& db = bus_->GetSysDataer();
  // The setting goes in before the queue member. In the other order a worker could take the
  // member, find no setting and remove the task.
  if (auto st = api::ObjHset(nullptr, db, "task" + uid, "setting" + setting.Name, setting); !st)
    return st;
  TaskInfo4Running t{setting.Start, setting.Name, uid};
  if (auto st = WriteTask2Db(t); !st) return st;
  // A scheduler that was never started has no finder to tell: the next one reads the queue.
  if (tasks_.empty()) return {};
  std::unique_lock lk(mu_);
  // Woken by the finder when it takes a note. There is no deadline, so stop is the other way out.
  clock_->WaitUntil(cv_, lk, stop_, INT64_MAX, [this] { return notes_.size() < kNotes; });
  if (stop_.stop_requested()) return {};  // the record stays queued for the next scheduler
  // Pushed directly, since notify() would lock mu_ a second time.
  notes_.push_back(t);
  cv_.notify_all();
  return {};
}

Result<std::shared_ptr<api::TaskSetting>> TaskSchedule::GetTaskSetting(const std::string& uid,
                                                                       const std::string& name) {
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  auto raw = bus_->GetSysDataer().HGet("task" + uid, "setting" + name);
  if (!raw) return pub::Fail(raw.error());
  // No such setting is a null pointer and not an error; process relies on this to tell a removed
  // task from a failed read.
  if (raw->empty()) return std::shared_ptr<api::TaskSetting>();
  auto s = std::make_shared<api::TaskSetting>();
  if (auto st = pub::Json2JsObj2(std::string_view(*raw), *s); !st) return pub::Fail(st.error());
  return s;
}

Result<std::vector<api::TaskSetting>> TaskSchedule::GetTaskSettings(const std::string& uid,
                                                                    const Texts& names) {
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  auto& db = bus_->GetSysDataer();
  std::vector<api::TaskSetting> out;
  // Named settings come back one per name and in the same order; a missing one is a default
  // element with an empty Name.
  if (!names.empty()) {
    Texts fields;
    for (const auto& n : names) fields.push_back("setting" + n);
    if (auto st = api::ObjHmget(out, db, "task" + uid, fields); !st) return pub::Fail(st.error());
    return out;
  }
  Texts fields;
  if (auto st = api::ObjGoHgetall(fields, out, db, "task" + uid); !st) return pub::Fail(st.error());
  // The name is what follows "setting", 7 characters: "settinggrid" gives "grid". The min keeps
  // substr from throwing on a shorter field.
  for (size_t i = 0; i < out.size() && i < fields.size(); i++)
    out[i].Name = fields[i].substr(std::min<size_t>(7, fields[i].size()));
  return out;
}

// The setting is deleted first, and that is what stops the task: an entry still in timers_ comes
// due, finds no setting and runs nothing. A run already under way may write the member back, and
// its next turn removes it the same way.
Status TaskSchedule::RemoveTask(const std::string& uid, const std::string& name) {
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  Log().Debug("RemoveTask userid=%s TaskName=%s", uid, name);
  auto& db = bus_->GetSysDataer();
  if (auto r = db.HDel("task" + uid, {"setting" + name}); !r) return pub::Fail(r.error());
  std::lock_guard rq(runQueueMu_);
  if (auto r = db.ZRem(kRunning, {uid + name}); !r) return pub::Fail(r.error());
  return {};
}

Result<std::vector<TaskLog>> TaskSchedule::GetTaskLogOfUser(const std::string& uid,
                                                            const Texts& args) {
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  // The arguments are the first second, the length of the range, the rows to skip and the row
  // limit; further ones are ignored. "1999999999", "10", "0", "-1" covers 1999999999 to
  // 2000000009.
  if (args.size() < 4) return pub::Fail(pub::ErrArgsCount->Format(args.size()));
  int64_t n[4];
  for (int i = 0; i < 4; i++) {
    auto v = ParseInt64(args[size_t(i)]);
    if (!v) return pub::Fail(v.error());
    n[i] = *v;
  }
  auto& db = bus_->GetSysDataer();
  auto r = db.ZRangeByScore("tlbyuser" + uid, n[0], n[0] + n[1], n[2], n[3]);
  if (!r) return pub::Fail(r.error());
  Texts keys;
  // Takes the log key from the front of the index member, as process wrote it.
  for (const auto& sp : *r) keys.push_back(sp.Member.substr(0, 27));
  std::vector<TaskLog> out;
  // Without keys there is nothing to fetch, and an empty list is a normal answer.
  if (keys.empty()) return out;
  if (auto st = api::ObjHmget(out, db, "tasklog", keys); !st) return pub::Fail(st.error());
  return out;
}

}  // namespace tavmira::app
