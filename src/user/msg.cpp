// Message delivery to waiting sessions: a queue of 3 per user, one of 10 per polling session
// and one distributor task per user while a session polls. Memory only, best effort: nothing
// ever waits on a queue while holding the user's session lock.
#include <algorithm>
#include <chrono>

#include "pub/format.h"
#include "user/logger.h"
#include "user/owners.h"
#include "user/user.h"

namespace tavmira::user {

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
  if (!q) q = std::make_shared<MessageChan>(kSessionQueue);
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
