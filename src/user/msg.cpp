// Message delivery to waiting sessions: a queue of 3 per user, one of 10 per polling session
// and one distributor task per user while a session polls. Memory only, best effort: nothing
// ever waits on a queue while holding the user's session lock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "pub/format.h"
#include "user/logger.h"
#include "user/owners.h"
#include "user/user.h"

namespace tavmira::user {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The waits of WhenMsg, watched by one thread for the whole process; and the queues PullMsg
// waits on, so that a stop ends those waits too.
class Waits {
 public:
  static Waits& Get() {
    static Waits* w = new Waits();  // lives for the process, its thread too
    return *w;
  }
  std::function<void()> Add(std::shared_ptr<MessageChan> q, SteadyClock::time_point until,
                            std::function<void()> wake) {
    std::unique_lock g(mu_);
    if (stopped_) {
      g.unlock();
      wake();
      return [] {};
    }
    uint64_t id = ++next_;
    waits_.emplace(id, Wait{std::move(q), until, std::move(wake)});
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return [this, id] {
      std::lock_guard g2(mu_);
      waits_.erase(id);
    };
  }
  // A queue may have been filled.
  void Notify() {
    std::lock_guard g(mu_);
    if (!waits_.empty()) cv_.notify_one();
  }
  void Blocking(const std::shared_ptr<MessageChan>& q) {
    std::lock_guard g(mu_);
    if (stopped_) return q->Close();
    if (blocking_.emplace(q.get(), q).second && ++added_ % 64 == 0)
      std::erase_if(blocking_, [](const auto& e) { return e.second.expired(); });
  }
  void Stop() {
    std::map<const MessageChan*, std::weak_ptr<MessageChan>> blocking;
    {
      std::lock_guard g(mu_);
      stopped_ = true;
      blocking.swap(blocking_);
      cv_.notify_one();
    }
    for (auto& [p, w] : blocking)
      if (auto q = w.lock()) q->Close();
  }
  void Resume() {
    std::lock_guard g(mu_);
    stopped_ = false;
  }
  bool Stopped() {
    std::lock_guard g(mu_);
    return stopped_;
  }

 private:
  struct Wait {
    std::shared_ptr<MessageChan> q;
    SteadyClock::time_point until;
    std::function<void()> wake;
  };
  void Loop() {
    std::unique_lock g(mu_);
    for (;;) {
      auto now = SteadyClock::now();
      std::vector<std::function<void()>> ready;
      auto next = now + std::chrono::milliseconds(250);  // a filled queue not notified
      for (auto it = waits_.begin(); it != waits_.end();) {
        auto& w = it->second;
        if (stopped_ || now >= w.until || w.q->Size() > 0 || w.q->Closed()) {
          ready.push_back(std::move(w.wake));
          it = waits_.erase(it);
        } else {
          next = std::min(next, w.until);
          ++it;
        }
      }
      if (!ready.empty()) {
        g.unlock();
        for (auto& f : ready) f();
        g.lock();
        continue;
      }
      cv_.wait_until(g, next);
    }
  }

  std::mutex mu_;  // guards waits_, next_, blocking_, stopped_ and the start of thread_
  std::condition_variable cv_;
  std::map<uint64_t, Wait> waits_;
  uint64_t next_ = 0;
  std::map<const MessageChan*, std::weak_ptr<MessageChan>> blocking_;  // by address
  uint64_t added_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

void StopMessageWaits() { Waits::Get().Stop(); }
void ResumeMessageWaits() { Waits::Get().Resume(); }

std::function<void()> User::WhenMsg(const std::string& sid, SteadyClock::time_point until,
                                    std::function<void()> wake) {
  std::shared_ptr<MessageChan> q;
  {
    std::lock_guard lk(sLock);
    startMsg();
    q = getSessionMsgChan(sid);
  }
  until = std::min(until, SteadyClock::now() + std::chrono::seconds(kMaxPullSeconds));
  return Waits::Get().Add(std::move(q), until, std::move(wake));
}

User::~User() {
  std::shared_ptr<MessageChan> q;
  {
    std::lock_guard lk(sLock);
    q = chMsg;
  }
  if (distributor_.joinable()) {
    distributor_.request_stop();
    if (q) q->Close();
    distributor_.join();
  }
}

bool User::hasSessionWantMessage() const {
  for (const auto& [sid, q] : sessions)
    if (q) return true;
  return false;
}

std::shared_ptr<MessageChan> User::getSessionMsgChan(const std::string& sid) {
  auto& q = sessions[sid];
  // A queue closed by a stop of the waits is not the session's end.
  if (!q || q->Closed()) q = std::make_shared<MessageChan>(kSessionQueue);
  return q;
}

void User::startMsg() {
  if (chMsg) return;
  // A previous distributor cleared chMsg as its last step under this lock: it only returns.
  if (distributor_.joinable()) distributor_.join();
  chMsg = std::make_shared<MessageChan>(kUserQueue);
  distributor_ = std::jthread([this, q = chMsg](std::stop_token st) { distribute(q, st); });
}

void User::distribute(std::shared_ptr<MessageChan> q, std::stop_token st) {
  auto next = std::chrono::steady_clock::now() + msgTick;
  while (!st.stop_requested()) {
    auto m = q->RecvUntil(next);
    if (st.stop_requested()) return;
    bool tick = false;
    if (!m) {
      if (q->Closed()) return;
      tick = true;
      next += msgTick;
    } else if (!*m) {
      tick = true;  // a tick sent in by a test
    }
    std::lock_guard lk(sLock);
    if (tick) {
      if (!hasSessionWantMessage()) {
        q->Close();
        chMsg.reset();
        return;
      }
      continue;
    }
    for (auto& [sid, sq] : sessions) {
      if (!sq) continue;
      if (sq->Size() >= kSessionQueue) {
        // A session that stopped polling loses its queue with what it held.
        sq->Close();
        sq.reset();
      } else {
        (void)sq->TrySend(*m);
      }
    }
    Waits::Get().Notify();
  }
}

Status User::info2User(MessagePtr m) {
  if (!m) return pub::FailText("message is nil");
  std::lock_guard lk(sLock);
  if (!chMsg) return pub::Fail(ErrNoSessionWantMessage);
  if (!chMsg->TrySend(std::move(m))) {
    Log().Warn("msg2User msg is out of range");
    return pub::Fail(ErrMessageOutOfRange);
  }
  return {};
}

Result<MessagePtr> User::PullMsg(const std::string& sid, int64_t seconds) {
  std::shared_ptr<MessageChan> q;
  {
    std::lock_guard lk(sLock);
    startMsg();
    q = getSessionMsgChan(sid);
  }
  seconds = std::min(seconds, kMaxPullSeconds);
  if (seconds > 0) {
    if (Waits::Get().Stopped()) seconds = 0;
    Waits::Get().Blocking(q);
  }
  std::optional<MessagePtr> m =
      seconds <= 0 ? q->TryRecv()
                   : q->RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  return m ? *m : MessagePtr();
}

Result<std::vector<MessagePtr>> User::ReadMsg(const std::string& sid, int64_t seconds) {
  auto m = PullMsg(sid, seconds);
  std::vector<MessagePtr> out;
  if (m && *m) out.push_back(*m);
  return out;
}

Status Owners::SendMsg(MessagePtr m, api::RedisDataer& db) {
  if (!m) return pub::FailText("message is nil");
  auto u = GetOwner(m->To, &db);
  if (!u || !*u) return pub::Fail(ErrUserNotFound->Format(m->To));
  return (*u)->info2User(std::move(m));
}

}  // namespace tavmira::user
