// What the two files of the transaction tests share: a hook that numbers and traces records,
// and opening a prefix transaction and reading through it with the failure reported.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/test_util.h"
#include "leveldb/transaction.h"

namespace tavmira::leveldb {

// Gives every record the next sub-sequence and records the calls in order.
class RecHook : public LevelHooker {
 public:
  // Guards everything below.
  std::mutex mu;
  std::vector<std::string> trace;
  std::vector<OnDBUpdateReply> txReplies;
  uint64_t sub = 0;
  std::string failKey;  // OnDBUpdate fails for this key

  void AfterDbUpdate(const std::vector<std::vector<OnDBUpdateReply>>&) override {}
  uint64_t NewSubSeq(uint64_t) override { return 0; }
  void OnDBRecover(uint64_t, std::string_view, std::string_view,
                   const FuncRecoverPut& put) override {
    std::lock_guard<std::mutex> g(mu);
    (void)put(++sub);
  }
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t, std::string key, std::string value,
                                                    const FuncPut& put, bool inTx) override {
    std::lock_guard<std::mutex> g(mu);
    if (!failKey.empty() && key == failKey) return pub::Fail(Error::New("hook refuses"));
    trace.push_back((inTx ? "tx:" : "upd:") + key);
    uint64_t u = ++sub;
    auto prev = put(u);
    if (!prev) return pub::Fail(prev.error());
    OnDBUpdateReply r{4, u, *prev, key, value};
    if (inTx) {
      txReplies.push_back(std::move(r));
      return std::optional<OnDBUpdateReply>();
    }
    return std::optional<OnDBUpdateReply>(std::move(r));
  }
  void OnSeqFlush(int w) override { add("OnSeqFlush(" + std::to_string(w) + ")"); }
  void OnSeqFrozen() override {}
  void OnTxBegin() override { add("OnTxBegin"); }
  void OnTxCommit() override { add("OnTxCommit"); }
  void OnTxRollback() override { add("OnTxRollback"); }
  void SetDB(DB*) override {}
  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    trace.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(trace, {});
  }
};

inline std::unique_ptr<LTr> Begin(DB* db, std::string_view head, bool ro = false) {
  auto r = db->InitLevelTx(head, ro);
  EXPECT_TRUE(r) << r.error().Error_();
  return r ? std::move(*r) : nullptr;
}

inline std::optional<std::string> TxGet(LTr* tx, std::string_view k) {
  auto r = tx->Get(k);
  EXPECT_TRUE(r) << r.error().Error_();
  return r ? *r : std::nullopt;
}

}  // namespace tavmira::leveldb
