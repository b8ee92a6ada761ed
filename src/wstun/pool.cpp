// The link pool and the tunnel pool of the tunnel server; every operation is one step under
// its pool's lock.
#include "pub/format.h"
#include "wstun/logger.h"
#include "wstun/server.h"

namespace tavmira::wstun {

// Returns the new id with a copy of the couple, so the caller can use both tasks after the lock is
// released.
std::pair<uint32_t, LinkCouple> ConnPool::AddLinkCouple(uint64_t tid, RTaskPtr r, LTaskPtr l) {
  std::unique_lock g(mu_);
  // Link id 0 is the control channel; an id still filed after a wrap is skipped.
  do {
    // The counter moves on before it is used, and ids still filed are passed over: with links 1
    // and 2 filed and counter_ at 0, the loop tries 1, then 2, and settles on 3.
    if (++counter_ == 0) counter_ = 1;
  } while (links_.contains(counter_));
  LinkCouple c{counter_, tid, std::move(r), std::move(l)};
  links_[counter_] = c;
  return {counter_, c};
}

bool ConnPool::Update(uint32_t lid, LTaskPtr l) {
  std::unique_lock g(mu_);
  auto it = links_.find(lid);
  if (it == links_.end()) return false;
  it->second.lConn = std::move(l);
  return true;
}

// Compare and swap for the carrier of a link: the check against from and the store of to happen
// under one exclusive lock, so a caller with an outdated view cannot overwrite a newer carrier. An
// unknown id and a different carrier both give false.
bool ConnPool::UpdateFrom(uint32_t lid, const LTask* from, LTaskPtr to) {
  std::unique_lock g(mu_);
  auto it = links_.find(lid);
  if (it == links_.end() || it->second.lConn.get() != from) return false;
  it->second.lConn = std::move(to);
  return true;
}

// Scans the whole table and compares addresses only; l is not dereferenced. The result is a copy
// taken under the lock, so a link in it may have been deleted or moved by the time the caller acts
// on it.
std::vector<std::pair<uint32_t, RTaskPtr>> ConnPool::CarriedBy(const LTask* l) const {
  std::vector<std::pair<uint32_t, RTaskPtr>> out;
  std::shared_lock g(mu_);
  for (const auto& [lid, c] : links_)
    if (c.lConn.get() == l) out.emplace_back(lid, c.rConn);
  return out;
}

// The set counts a task once however many links it carries: links on tasks A, A and B give 2.
size_t ConnPool::Carriers() const {
  std::set<const LTask*> by;
  std::shared_lock g(mu_);
  for (const auto& [lid, c] : links_) by.insert(c.lConn.get());
  return by.size();
}

void ConnPool::Delete(uint32_t lid) {
  std::unique_lock g(mu_);
  if (links_.erase(lid) == 0) Log().Error("Delete ERR: tunnel not exist. linkid=%d", lid);
}

Result<RTaskPtr> ConnPool::GetRemoteConn(uint32_t lid) const {
  std::shared_lock g(mu_);
  auto it = links_.find(lid);
  if (it == links_.end())
    return pub::Fail(pub::Errorf("GetRemoteConn err: tunnel not exist for linkid=%d", lid));
  return it->second.rConn;
}

Result<LTaskPtr> ConnPool::GetLocalConn(uint32_t lid) const {
  std::shared_lock g(mu_);
  auto it = links_.find(lid);
  if (it == links_.end())
    return pub::Fail(pub::Errorf("GetLocalConn err: tunnel not exist for linkid=%d", lid));
  return it->second.lConn;
}

size_t ConnPool::Size() const {
  std::shared_lock g(mu_);
  return links_.size();
}

// AddLinkCouple increments before use, so the next id tried is next + 1: SetCounter(41) leads to
// 42 if that id is free.
void ConnPool::SetCounter(uint32_t next) {
  std::unique_lock g(mu_);
  counter_ = next;
}

TunCouple TunConnPool::GetByLAddr(const std::string& key) const {
  std::shared_lock g(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? TunCouple{} : it->second;
}

// Goes from tid to key and from key to couple under one shared lock, so no change can fall between
// the two lookups. A miss in either table gives a default pair.
std::pair<RServicePtr, LTaskPtr> TunConnPool::GetByTid(uint64_t tid) const {
  std::shared_lock g(mu_);
  auto k = keyByTid_.find(tid);
  if (k == keyByTid_.end()) return {};
  auto it = byKey_.find(k->second);
  if (it == byKey_.end()) return {};
  return {it->second.rsrv, it->second.ltask};
}

// A key already filed keeps its couple, and the call changes neither table. Otherwise both tables
// are filled under the same lock, which the lookups by tid depend on.
bool TunConnPool::Add(const std::string& key, uint64_t tid, RServicePtr r, LTaskPtr l) {
  std::unique_lock g(mu_);
  if (byKey_.contains(key)) return false;
  byKey_[key] = TunCouple{tid, std::move(r), std::move(l)};
  keyByTid_[tid] = key;
  return true;
}

bool TunConnPool::UpdataLTask(uint64_t tid, LTaskPtr l) {
  std::unique_lock g(mu_);
  auto k = keyByTid_.find(tid);
  if (k == keyByTid_.end()) {
    Log().Error("UpdataLTask ERR: not exist. tid=%d", tid);
    return false;
  }
  auto it = byKey_.find(k->second);
  if (it == byKey_.end()) {
    Log().Error("UpdataLTask ERR: not exist. uuid=%s", k->second);
    return false;
  }
  it->second.ltask = std::move(l);
  return true;
}

bool TunConnPool::RemoveLTask(uint64_t tid) {
  std::unique_lock g(mu_);
  auto k = keyByTid_.find(tid);
  if (k == keyByTid_.end()) {
    Log().Error("RemoveLTask ERR: not exist. tid=%d", tid);
    return false;
  }
  auto it = byKey_.find(k->second);
  if (it == byKey_.end()) {
    Log().Error("RemoveLTask ERR: not exist. Addr=%s", k->second);
    return false;
  }
  // Drops only the local task. The couple, its key and its tid stay filed, so UpdataLTask can
  // later attach a new task to the same tunnel.
  it->second.ltask.reset();
  return true;
}

bool TunConnPool::Remove(uint64_t tid) {
  std::unique_lock g(mu_);
  auto k = keyByTid_.find(tid);
  if (k == keyByTid_.end()) {
    Log().Error("Remove TunConn ERR: not exist. tid=%d", tid);
    return false;
  }
  auto it = byKey_.find(k->second);
  // The couple goes only if it still carries this tid; the tid's own entry is erased either way.
  if (it != byKey_.end() && it->second.tid == tid) byKey_.erase(it);
  keyByTid_.erase(k);
  return true;
}

size_t TunConnPool::CountPrefix(const std::string& prefix) const {
  std::shared_lock g(mu_);
  size_t n = 0;
  // Keys with the same prefix are neighbours in sorted order, so the scan starts at the first key
  // not below prefix and stops at the first mismatch. Keys "a1", "ab" and "b" with prefix "a"
  // count 2; an empty prefix counts all.
  for (auto it = byKey_.lower_bound(prefix);
       it != byKey_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    n++;
  return n;
}

size_t TunConnPool::Size() const {
  std::shared_lock g(mu_);
  return byKey_.size();
}

ConnPool& LinkPool() {
  static ConnPool p;
  return p;
}
TunConnPool& TunnelPool() {
  static TunConnPool p;
  return p;
}

}  // namespace tavmira::wstun
