// What the engine's test files share: the hook that numbers records and traces what the engine
// asked of it, and a child process that writes and dies without closing.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/test_util.h"

namespace tavmira::leveldb::dbtest {

// Gives every record the next sub-sequence and records what the engine asked of it. With
// traceRecords (the transaction tests) the trace holds each numbered record ("tx:" or "upd:"
// and its key) instead of the engine's set-up calls, and a transaction's replies are kept in
// txReplies instead of going to AfterDbUpdate.
class RecHook : public LevelHooker {
 public:
  RecHook() = default;
  explicit RecHook(bool traceRecords) : traceRecords(traceRecords) {}

  // Guards everything below.
  std::mutex mu;
  const bool traceRecords = false;
  std::vector<std::string> trace;
  std::vector<std::pair<uint64_t, std::string>> recovered, updated;
  std::vector<OnDBUpdateReply> txReplies;
  std::vector<size_t> afterSizes;
  uint64_t sub = 0;
  DB* db = nullptr;
  std::string failKey;     // OnDBUpdate fails for this key
  bool writeBack = false;  // AfterDbUpdate writes a change-log entry through the engine
  std::atomic<int> writeBackFailures{0};

  void AfterDbUpdate(const std::vector<std::vector<OnDBUpdateReply>>& r) override {
    size_t n = 0;
    for (auto& l : r) n += l.size();
    {
      std::lock_guard<std::mutex> g(mu);
      afterSizes.push_back(n);
    }
    if (!writeBack) return;
    for (auto& l : r)
      for (auto& rep : l) {
        if (rep.DbKey.starts_with("log/")) continue;
        if (!db->Put("log/" + rep.DbKey, std::to_string(rep.CurSubSeq))) writeBackFailures++;
      }
  }
  uint64_t NewSubSeq(uint64_t) override { return 0; }
  void OnDBRecover(uint64_t seq, std::string_view key, std::string_view,
                   const FuncRecoverPut& put) override {
    std::lock_guard<std::mutex> g(mu);
    recovered.emplace_back(seq, std::string(key));
    if (!traceRecords && (trace.empty() || trace.back() != "OnDBRecover"))
      trace.push_back("OnDBRecover");
    (void)put(++sub);
  }
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t seq, std::string key,
                                                    std::string value, const FuncPut& put,
                                                    bool inTx) override {
    std::lock_guard<std::mutex> g(mu);
    if (!failKey.empty() && key == failKey) return pub::Fail(Error::New("hook refuses"));
    updated.emplace_back(seq, key);
    if (traceRecords) trace.push_back((inTx ? "tx:" : "upd:") + key);
    uint64_t u = ++sub;
    auto prev = put(u);
    if (!prev) return pub::Fail(prev.error());
    OnDBUpdateReply r{4, u, *prev, key, value};
    if (traceRecords && inTx) {
      txReplies.push_back(std::move(r));
      return std::optional<OnDBUpdateReply>();
    }
    return std::optional<OnDBUpdateReply>(std::move(r));
  }
  void OnSeqFlush(int w) override {
    // A flush that never ends keeps the frozen memory table and its journal.
    while (w == 1 && blockFlush) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    add("OnSeqFlush(" + std::to_string(w) + ")");
  }
  std::atomic<bool> blockFlush{false};
  void OnSeqFrozen() override {
    if (!traceRecords) add("OnSeqFrozen");
  }
  void OnTxBegin() override { add("OnTxBegin"); }
  void OnTxCommit() override { add("OnTxCommit"); }
  void OnTxRollback() override { add("OnTxRollback"); }
  void SetDB(DB* d) override {
    db = d;
    if (!traceRecords) add("SetDB");
  }
  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    trace.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(trace, {});
  }

  // Compactions committed, as "<from>-><to>" (a flush comes from -1).
  std::vector<std::string> compactions;
  std::condition_variable compacted;
  void OnCompactionCommitted(int from, int to) override {
    {
      std::lock_guard<std::mutex> g(mu);
      compactions.push_back(std::to_string(from) + "->" + std::to_string(to));
    }
    compacted.notify_all();
  }
  // Waits until done holds (asked after each committed compaction) or the time is up; the
  // last answer of done.
  bool waitCompaction(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      size_t seen = compactions.size();
      g.unlock();
      bool d = done();
      g.lock();
      if (d) return true;
      // A commit while done ran is asked about at once, not after the next one.
      if (!compacted.wait_until(g, deadline, [&] { return compactions.size() != seen; }))
        return false;
    }
  }
};

// Writes n batches in a child process, each acknowledged through a pipe once written; then
// the child ends without closing. The acknowledged batch numbers.
inline std::vector<int> CrashingChild(const std::string& path, int n, const opt::Options& o,
                                      bool blockFlush = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RecHook h;
    auto r = OpenFileWithHooker(path, &o, &h);
    if (!r) ::_exit(3);
    h.blockFlush = blockFlush;
    for (int i = 0; i < n; i++) {
      Batch b;
      b.Put("key" + std::to_string(i), "value" + std::to_string(i) + std::string(50 + i % 50, '.'));
      if (i % 7 == 0) b.Delete("gone" + std::to_string(i));
      if (!(*r)->Write(&b)) ::_exit(4);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
    // Room for a pending memory-table flush, then gone without closing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<int> acked;
  int i;
  while (::read(fds[0], &i, sizeof i) == sizeof i) acked.push_back(i);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return acked;
}

}  // namespace tavmira::leveldb::dbtest
