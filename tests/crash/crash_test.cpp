// A writer on the node's store, killed by SIGKILL again and again on one directory: after
// every reopen each acknowledged record is there under the sub-sequence it was acknowledged
// with, each key has exactly one change-log entry under its current number, and the counters
// never go back. TAVMIRA_CRASH_TRIALS sets the number of kills (a few by default).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/db.h"
#include "mimei/mmdb/dbpub/dbpub.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/level/db.h"
#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "tests/common/helpers.h"
#include "tests/common/ordered_batch.h"

namespace tavmira {
namespace {

using mimei::mmdb::MMDbMangaer;
namespace level = mimei::mmdb::level;
namespace dbpub = mimei::mmdb::dbpub;

// Databases the writer uses: plain records, and the Redis-like one.
constexpr const char* kPlainDb = "plain";
constexpr const char* kRedisDb = "redis";

using Batch = dbpub::memtest::OrderedBatch;

// One write of a thread: its keys and what each becomes ("" for a deletion).
struct Op {
  std::vector<std::pair<std::string, std::string>> kv;
};

// The child's side: every thread owns its keys, announces a write ("I"), does it and then
// acknowledges it with the sub-sequence each key got ("A"). Lines go through one pipe.
class Writer {
 public:
  Writer(int fd, uint64_t seed) : fd_(fd), seed_(seed) {}

  [[noreturn]] void Run(const std::string& root) {
    level::Register();
    line("O opening");
    auto st = m_.init(root, "level");
    if (!st) fail("init " + st.error().String());
    lvl_ = std::dynamic_pointer_cast<level::Level>(m_.Kind());
    plain_ = select(kPlainDb);
    redisKv_ = select(kRedisDb);
    line("O open");
    std::vector<std::jthread> ts;
    ts.emplace_back([this] { plainPuts("a", 0); });
    ts.emplace_back([this] { plainPuts("b", 1); });
    ts.emplace_back([this] { batches("c", 2); });
    ts.emplace_back([this] { transactions("d", 3); });
    ts.emplace_back([this] { largeBatches("e", 4); });
    ts.emplace_back([this] { redisWrites("f", 5); });
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until killed
  }

 private:
  std::shared_ptr<dbpub::IKvDb> select(const char* name) {
    auto d = m_.Select(name, false);
    if (!d) fail(std::string("select ") + d.error().String());
    return *d;
  }
  [[noreturn]] void fail(const std::string& why) {
    line("X " + why);
    ::_exit(3);
  }
  void line(const std::string& s) {
    std::string l = s + "\n";
    std::lock_guard g(mu_);
    for (size_t off = 0; off < l.size();) {
      ssize_t n = ::write(fd_, l.data() + off, l.size() - off);
      if (n <= 0) ::_exit(4);
      off += size_t(n);
    }
  }
  // Sub-sequence of the record a key of the plain database has now.
  uint64_t subSeqOf(std::string_view key) {
    auto* d = dynamic_cast<level::DB*>(plain_.get());
    auto sv = lvl_->Engine()->GetSeqAndValue(d->KeyHead() + std::string(key), 0, 3);
    return sv.subSeq;
  }
  void announce(const std::string& db, const Op& op) {
    std::string s = "I " + db;
    for (auto& [k, v] : op.kv) s += " " + k + "=" + v;
    line(s);
  }
  void acknowledge(const Op& op) {
    std::string s = "A " + std::string(kPlainDb);
    for (auto& [k, v] : op.kv) s += " " + k + "=" + v + "@" + std::to_string(subSeqOf(k));
    line(s);
  }
  void acknowledgeRedis(const Op& op) {
    std::string s = "A " + std::string(kRedisDb);
    for (auto& [k, v] : op.kv) s += " " + k + "=" + v;
    line(s);
  }
  // Values carry the thread's counter and the child's seed, so each write is told apart.
  std::string value(uint64_t n) { return "v" + std::to_string(seed_) + "." + std::to_string(n); }
  static std::string pad(const std::string& v) { return v + std::string(64 * 1024, 'x'); }
  std::string keyOf(const std::string& p, std::mt19937_64& r, int n) {
    return p + std::to_string(r() % uint64_t(n));
  }

  void plainPuts(const std::string& p, int t) {
    std::mt19937_64 r(seed_ * 10 + uint64_t(t));
    for (uint64_t n = 0;; n++) {
      Op op;
      std::string k = keyOf(p, r, 40);
      bool del = r() % 5 == 0;
      op.kv.emplace_back(k, del ? "" : value(n));
      announce(kPlainDb, op);
      auto st = del ? plain_->Delete(k) : plain_->Put(k, op.kv[0].second);
      if (!st) fail("put " + st.error().String());
      acknowledge(op);
    }
  }
  void batches(const std::string& p, int t) {
    std::mt19937_64 r(seed_ * 10 + uint64_t(t));
    for (uint64_t n = 0;; n++) {
      Op op;
      std::set<std::string> seen;
      Batch b;
      for (int i = 0; i < 6; i++) {
        std::string k = keyOf(p, r, 30);
        if (!seen.insert(k).second) continue;
        bool del = r() % 4 == 0;
        op.kv.emplace_back(k, del ? "" : value(n * 10 + uint64_t(i)));
        if (del) {
          b.Delete(k);
        } else {
          b.Put(k, op.kv.back().second);
        }
      }
      announce(kPlainDb, op);
      if (auto st = plain_->Write(b); !st) fail("write " + st.error().String());
      acknowledge(op);
    }
  }
  void transactions(const std::string& p, int t) {
    std::mt19937_64 r(seed_ * 10 + uint64_t(t));
    for (uint64_t n = 0;; n++) {
      Op op;
      std::set<std::string> seen;
      for (int i = 0; i < 4; i++) {
        std::string k = keyOf(p, r, 30);
        if (seen.insert(k).second) op.kv.emplace_back(k, r() % 4 == 0 ? "" : value(n * 10 + i));
      }
      auto tx = plain_->OpenTransaction(false);
      if (!tx) fail("tx " + tx.error().String());
      for (auto& [k, v] : op.kv) {
        auto st = v.empty() ? (*tx)->Delete(k) : (*tx)->Put(k, v);
        if (!st) fail("tx put " + st.error().String());
      }
      announce(kPlainDb, op);
      if (auto st = (*tx)->Commit(); !st) fail("commit " + st.error().String());
      acknowledge(op);
    }
  }
  // Past the write buffer (4 MiB): the large-batch route, by a batch and by a transaction.
  void largeBatches(const std::string& p, int t) {
    std::mt19937_64 r(seed_ * 10 + uint64_t(t));
    for (uint64_t n = 0;; n++) {
      Op op;
      // Stored padded with 'x' to 64 KiB; reported unpadded.
      for (int i = 0; i < 70; i++) op.kv.emplace_back(p + std::to_string(i), value(n));
      if (n % 3 == 2) op.kv[r() % op.kv.size()].second.clear();
      announce(kPlainDb, op);
      line("L commit");
      if (n % 2 == 0) {
        Batch b;
        for (auto& [k, v] : op.kv) {
          if (v.empty()) {
            b.Delete(k);
          } else {
            b.Put(k, pad(v));
          }
        }
        if (auto st = plain_->Write(b); !st) fail("large write " + st.error().String());
      } else {
        auto tx = plain_->OpenTransaction(false);
        if (!tx) fail("large tx " + tx.error().String());
        for (auto& [k, v] : op.kv) {
          auto st = v.empty() ? (*tx)->Delete(k) : (*tx)->Put(k, pad(v));
          if (!st) fail("large tx put " + st.error().String());
        }
        if (auto st = (*tx)->Commit(); !st) fail("large commit " + st.error().String());
      }
      acknowledge(op);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void redisWrites(const std::string& p, int t) {
    std::mt19937_64 r(seed_ * 10 + uint64_t(t));
    mimei::mmdb::redis::RedisDb rd(redisKv_);
    for (uint64_t n = 0;; n++) {
      Op op;
      std::string k = keyOf(p, r, 20);
      bool del = r() % 5 == 0;
      op.kv.emplace_back(k, del ? "" : value(n));
      announce(kRedisDb, op);
      if (del) {
        auto st = rd.Del({k});
        if (!st) fail("redis del " + st.error().String());
      } else if (auto st = rd.Set(k, op.kv[0].second); !st) {
        fail("redis set " + st.error().String());
      }
      acknowledgeRedis(op);
    }
  }

  int fd_;
  uint64_t seed_;
  std::mutex mu_;  // guards writes to fd_
  MMDbMangaer m_;
  std::shared_ptr<level::Level> lvl_;
  std::shared_ptr<dbpub::IKvDb> plain_, redisKv_;
};

// What the parent knows of one key.
struct Known {
  std::string value;  // "" deleted
  uint64_t sub = 0;   // 0 unknown (Redis records, or a write found but not acknowledged)
  bool exists = false;
  // A write announced and not acknowledged: either it or the known state holds.
  std::optional<std::string> pending;
};

struct Acked {
  std::string key, value;
};

class Model {
 public:
  std::map<std::string, std::map<std::string, Known>> keys;  // db -> key -> state
  // db -> sub-sequence -> the acknowledged record that had it.
  std::map<std::string, std::map<uint64_t, Acked>> numbers;
  std::map<std::string, uint64_t> lastSeq;

  // One line of the child's report.
  void take(const std::string& l) {
    std::istringstream in(l);
    std::string kind, db, item;
    in >> kind >> db;
    if (kind != "I" && kind != "A") return;
    std::vector<std::string> items;
    while (in >> item) items.push_back(item);
    // An announced write is all-or-nothing; a key waits on at most one write.
    for (auto& it : items) {
      auto eq = it.find('=');
      std::string k = it.substr(0, eq);
      std::string rest = it.substr(eq + 1);
      auto& st = keys[db][k];
      if (kind == "I") {
        st.pending = rest;
        continue;
      }
      auto at = rest.find('@');
      st.value = rest.substr(0, at);
      st.exists = true;
      st.sub = at == std::string::npos ? 0 : std::stoull(rest.substr(at + 1));
      st.pending.reset();
      if (st.sub != 0) numbers[db][st.sub] = Acked{k, st.value};
    }
  }
};

// The versions of an engine key, newest first, for a failure's message.
std::string versions(leveldb::DB* engine, const std::string& ek) {
  std::string out = "; engine seq " + std::to_string(engine->GetLastSeq()) + ", versions";
  uint64_t at = 0;
  for (int i = 0; i < 6; i++) {
    auto sv = engine->GetSeqAndValue(ek, at, 3);
    if (sv.seq == 0) break;
    out += " [seq " + std::to_string(sv.seq) + " sub " + std::to_string(sv.subSeq) + " " +
           (sv.value ? sv.value->substr(0, 20) : std::string("(deleted)")) + "]";
    if (sv.seq <= 1) break;
    at = sv.seq - 1;
  }
  return out;
}

// The parent's checks on the reopened store; updates the model to what it found.
void check(const std::string& root, Model& model, int trial) {
  level::Register();
  MMDbMangaer m;
  auto st = m.init(root, "level");
  ASSERT_TRUE(st) << "trial " << trial << ": " << st.error().String();
  auto lvl = std::dynamic_pointer_cast<level::Level>(m.Kind());
  ASSERT_TRUE(lvl);
  auto* engine = lvl->Engine();
  for (const char* name : {kPlainDb, kRedisDb}) {
    auto kv = m.Select(name, true);
    if (!kv) {
      // Never made: the child died before its first write reached the store.
      EXPECT_TRUE(model.keys[name].empty() ||
                  std::all_of(model.keys[name].begin(), model.keys[name].end(),
                              [](auto& e) { return !e.second.exists; }))
          << "trial " << trial << ": " << name << " lost";
      continue;
    }
    auto* d = dynamic_cast<level::DB*>(kv->get());
    ASSERT_TRUE(d);
    const std::string& head = d->KeyHead();
    // Every live record of the database and its number.
    std::map<std::string, uint64_t> subOf;  // engine key (prefix dropped) -> sub-sequence
    leveldb::Range rg{head, dbpub::AfterBytes(head)};
    auto it = engine->NewIterator(&rg);
    std::map<uint64_t, std::string> byNumber;
    for (bool ok = it->First(); ok; ok = it->Next()) {
      auto sv = engine->GetSeqAndValue(it->Key(), 0, 3);
      std::string k(it->Key().substr(head.size()));
      subOf[k] = sv.subSeq;
      EXPECT_NE(sv.subSeq, 0u) << "trial " << trial << ": " << name << " " << k;
      auto [pos, fresh] = byNumber.emplace(sv.subSeq, k);
      EXPECT_TRUE(fresh) << "trial " << trial << ": " << name << " number " << sv.subSeq
                         << " given to " << k << " and " << pos->second;
    }
    ASSERT_FALSE(it->Err());
    it.reset();
    // The change log: one entry per key, under its current number; none superseded.
    std::map<std::string, int> entries;
    auto r =
        lvl->RangeUpdateInfo(d->Index(), 0, 0, [&](uint64_t s, std::string_view k) -> pub::Status {
          entries[std::string(k)]++;
          auto sv = engine->GetSeqAndValue(head + std::string(k), 0, 3);
          EXPECT_EQ(sv.subSeq, s) << "trial " << trial << ": " << name << " entry " << s << " of "
                                  << std::string(k) << " superseded";
          return {};
        });
    ASSERT_TRUE(r) << r.error().String();
    for (auto& [k, s] : subOf)
      EXPECT_EQ(entries[k], 1) << "trial " << trial << ": " << name << " " << k << " at " << s;
    for (auto& [k, n] : entries)
      EXPECT_EQ(n, 1) << "trial " << trial << ": " << name << " " << k << " entries";
    // Counters never go back, and stand above every number given.
    auto last = d->GetLastSeq();
    ASSERT_TRUE(last);
    EXPECT_GE(*last, model.lastSeq[name]) << "trial " << trial << ": " << name;
    if (!byNumber.empty()) {
      EXPECT_GE(*last, byNumber.rbegin()->first) << "trial " << trial << ": " << name;
    }
    model.lastSeq[name] = *last;
    // Acknowledged values and numbers.
    std::optional<mimei::mmdb::redis::RedisDb> rd;
    if (std::string(name) == kRedisDb) rd.emplace(*kv);
    for (auto& [k, known] : model.keys[name]) {
      std::string got;
      bool present = false;
      if (rd) {
        auto g = rd->Get(k);
        present = g.has_value() && !g->empty();
        if (present) got = *g;
      } else {
        auto g = (*kv)->Get(k);
        ASSERT_TRUE(g);
        present = g->has_value();
        if (present) got = **g;
      }
      std::string now = present ? got : "";
      while (!now.empty() && now.back() == 'x') now.pop_back();  // large values are padded
      bool isKnown = known.exists && now == known.value;
      bool isPending = known.pending && now == *known.pending;
      bool neverWritten = !known.exists && now.empty();
      EXPECT_TRUE(isKnown || isPending || neverWritten)
          << "trial " << trial << ": " << name << " " << k << " holds '" << now.substr(0, 24)
          << "', acknowledged '" << known.value.substr(0, 24) << "'";
      if (!rd && isKnown && known.sub != 0 && !isPending) {
        EXPECT_EQ(subOf.contains(k) ? subOf[k] : engine->GetSeqAndValue(head + k, 0, 3).subSeq,
                  known.sub)
            << "trial " << trial << ": " << name << " " << k << " renumbered"
            << versions(engine, head + k);
      }
      if (!rd) {
        // A number acknowledged for one record never marks another.
        uint64_t s = subOf.contains(k) ? subOf[k] : 0;
        auto a = model.numbers[name].find(s);
        if (s != 0 && a != model.numbers[name].end()) {
          EXPECT_TRUE(a->second.key == k && a->second.value == now)
              << "trial " << trial << ": " << name << " number " << s << " of " << a->second.key
              << " reused by " << k;
        }
      }
      // From here on the store's state is the known one. A write announced and done but
      // not acknowledged may look like the known state (two deletions): its number is the
      // one to hold from now on.
      if (isPending) {
        known.value = now;
        known.exists = true;
        known.sub =
            rd ? 0 : (subOf.contains(k) ? subOf[k] : engine->GetSeqAndValue(head + k, 0, 3).subSeq);
      }
      known.pending.reset();
    }
  }
  ASSERT_TRUE(m.Close());
}

int trials() {
  if (const char* e = std::getenv("TAVMIRA_CRASH_TRIALS")) return std::max(1, std::atoi(e));
  return 8;
}

TEST(Crash, RepeatedKillsKeepNumbersAndTheChangeLog) {
  tests::TempDir dir("tavmira_crash");
  std::string root = dir.Path();
  uint64_t seed = std::random_device{}();
  if (const char* e = std::getenv("TAVMIRA_CRASH_SEED")) seed = std::strtoull(e, nullptr, 10);
  std::mt19937_64 rnd(seed);
  SCOPED_TRACE("TAVMIRA_CRASH_SEED=" + std::to_string(seed));
  Model model;
  int n = trials();
  for (int trial = 0; trial < n; trial++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(fds[1], seed + uint64_t(trial) * 7919).Run(root);
    }
    ::close(fds[1]);
    // Where to kill: during the opening, after some acknowledgements, or as a large batch
    // commits (memory tables are flushed around it).
    int mode = trial == 0 ? 0 : int(rnd() % 3);
    auto start = std::chrono::steady_clock::now();
    auto killAt = start + std::chrono::microseconds(mode == 0 ? rnd() % 40000 : 2000000);
    uint64_t acksWanted = mode == 1 ? 50 + rnd() % 3000 : ~uint64_t(0);
    int largeWanted = mode == 2 ? 1 + int(rnd() % 3) : -1;
    uint64_t acks = 0;
    std::string buf;
    bool killed = false;
    auto kill = [&] {
      if (!killed) ::kill(pid, SIGKILL);
      killed = true;
    };
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (!killed && now >= killAt) kill();
      int wait =
          killed
              ? 1000
              : int(std::chrono::duration_cast<std::chrono::milliseconds>(killAt - now).count()) +
                    1;
      pollfd p{fds[0], POLLIN, 0};
      int pr = ::poll(&p, 1, wait);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) continue;
      char tmp[65536];
      ssize_t got = ::read(fds[0], tmp, sizeof tmp);
      if (got <= 0) break;  // the child is gone and its reports are read
      buf.append(tmp, size_t(got));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        ASSERT_FALSE(l.starts_with("X ")) << "trial " << trial << ": child failed: " << l;
        model.take(l);
        if (l.starts_with("A ")) acks++;
        if (!killed && acks >= acksWanted) kill();
        if (!killed && l == "L commit" && --largeWanted == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 20000));
          kill();
        }
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trial << ": child exit " << WEXITSTATUS(status);
    std::printf("crash trial %d: mode %d, %llu acknowledgements, killed after %lld ms\n", trial,
                mode, static_cast<unsigned long long>(acks),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    check(root, model, trial);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "stopped at trial " << trial << " (mode " << mode << ", " << acks
                    << " acknowledgements)";
      return;
    }
  }
}

}  // namespace
}  // namespace tavmira
