// Session lookups per second against a plain peer in the same run: an unordered_map of stores
// under a shared_mutex. Prints one line per case: CASE OURS PEER RATIO (operations per second,
// ratio ours / peer).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "session/session.h"
#include "tests/common/helpers.h"

using namespace tavmira::session;

namespace {

constexpr int kSessions = 10000;
constexpr int kOpsPerThread = 200000;

// Runs op(thread, i) kOpsPerThread times on each of n threads; operations per second.
double Run(int threads, const std::function<void(int, int)>& op) {
  return tavmira::tests::OpsPerSecond(threads, kOpsPerThread, op);
}

// The peer: stores by id in one map under one readers-writer lock.
struct PeerStore {
  std::string sid;
  std::shared_mutex mu;  // guards value
  std::unordered_map<std::string, Value> value;
};
struct Peer {
  std::shared_mutex mu;  // guards m
  std::unordered_map<std::string, std::shared_ptr<PeerStore>> m;
  std::shared_ptr<PeerStore> Find(const std::string& sid) {
    std::shared_lock lk(mu);
    auto it = m.find(sid);
    return it == m.end() ? nullptr : it->second;
  }
  void Add(const std::string& sid) {
    auto s = std::make_shared<PeerStore>();
    s->sid = sid;
    s->value["userid"] = Value("u");
    std::unique_lock lk(mu);
    m.emplace(sid, std::move(s));
  }
  void Remove(const std::string& sid) {
    std::shared_ptr<PeerStore> gone;
    std::unique_lock lk(mu);
    auto it = m.find(sid);
    if (it == m.end()) return;
    gone = it->second;
    m.erase(it);
  }
};

std::atomic<long> sink{0};

void Line(const char* name, double ours, double peer) {
  std::printf("%s %.0f %.0f %.2f\n", name, ours, peer, ours / peer);
  std::fflush(stdout);
}

// Ours and the peer in turn, three rounds; the best round of each (a shared machine only
// ever slows a round down).
void Compare(const char* name, int threads, const std::function<void(int, int)>& ours,
             const std::function<void(int, int)>& peer) {
  double o = 0, p = 0;
  for (int round = 0; round < 3; round++) {
    o = std::max(o, Run(threads, ours));
    p = std::max(p, Run(threads, peer));
  }
  Line(name, o, p);
}

}  // namespace

int main() {
  Manager mgr(NewMemProvider(), ManagerConfig{});
  Peer peer;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; i++) {
    ids.push_back(mgr.SessionId("user" + std::to_string(i)));
    (void)(*mgr.GetSessionStore(ids.back()))->Set("userid", Value("u"));
    peer.Add(ids.back());
  }
  std::vector<std::string> unknown;
  for (int i = 0; i < kSessions; i++)
    unknown.push_back(mgr.SessionId("nobody" + std::to_string(i)));
  auto pick = [&](int t, int i) -> const std::string& {
    return ids[(size_t(i) * 7919 + size_t(t) * 104729) % ids.size()];
  };
  std::printf("CASE OURS PEER RATIO\n");
  for (int threads : {1, 8}) {
    Compare(
        threads == 1 ? "known_lookup_1t" : "known_lookup_8t", threads,
        [&](int t, int i) {
          auto s = mgr.GetSessionStore(pick(t, i));
          if (s && *s) sink += 1;
        },
        [&](int t, int i) {
          if (peer.Find(pick(t, i))) sink += 1;
        });
  }
  {
    auto at = [&](int t, int i) -> const std::string& {
      return unknown[(size_t(i) * 7919 + size_t(t) * 104729) % unknown.size()];
    };
    Compare(
        "unknown_lookup_8t", 8,
        [&](int t, int i) {
          auto s = mgr.GetSessionStore(at(t, i));
          if (s && (*s)->Get("userid").IsNull()) sink += 1;
        },
        [&](int t, int i) {
          if (!peer.Find(at(t, i))) sink += 1;
        });
    if (mgr.GetActiveSession() != kSessions) std::fprintf(stderr, "unknown ids registered\n");
  }
  {
    auto id = [](int t, int i) { return "c" + std::to_string(t) + ":" + std::to_string(i); };
    Compare(
        "create_remove_8t", 8,
        [&](int t, int i) {
          std::string sid = id(t, i);
          (void)(*mgr.GetSessionStore(sid))->Set("userid", Value("u"));
          (void)mgr.RemoveSession(sid);
        },
        [&](int t, int i) {
          std::string sid = id(t, i);
          peer.Add(sid);
          peer.Remove(sid);
        });
  }
  return sink.load() > 0 ? 0 : 1;
}
