// What the two files of the transaction tests share: the engine tests' hook tracing the records
// it numbers, and opening a prefix transaction and reading through it with the failure reported.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/db_test_helper.h"
#include "leveldb/test_util.h"
#include "leveldb/transaction.h"

namespace tavmira::leveldb {

using dbtest::RecHook;
// The transaction tests' hooks trace the records they number, not the engine's set-up calls.
inline constexpr bool kTraceRecords = true;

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
