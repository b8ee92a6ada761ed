// The system database for the tests: the real engine ("level") in a temporary directory, a
// Redis-like database over it that can fail chosen reads, and reopening for restarts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"

namespace tavmira::user::testdb {

// A RedisDb whose HGet of one key, or every SIsMember, fails while set.
class FaultyDb final : public mimei::mmdb::redis::RedisDb {
 public:
  using RedisDb::RedisDb;
  std::string failHGetKey;
  bool failSIsMember = false;
  int hsets = 0;

  pub::Result<std::string> HGet(std::string_view key, std::string_view field) override {
    if (!failHGetKey.empty() && key == failHGetKey) return pub::FailText("injected read error");
    return RedisDb::HGet(key, field);
  }
  pub::Result<int64_t> SIsMember(std::string_view key, std::string_view member) override {
    if (failSIsMember) return pub::FailText("injected read error");
    return RedisDb::SIsMember(key, member);
  }
  pub::Result<int64_t> HSet(std::string_view key, std::string_view field,
                            std::string_view value) override {
    ++hsets;
    return RedisDb::HSet(key, field, value);
  }
};

// One open system database in a temporary directory; Reopen closes and opens it again.
class Db {
 public:
  Db() {
    static int counter = 0;
    dir_ = (std::filesystem::temp_directory_path() /
            ("user_db_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Open();
  }
  ~Db() {
    Close();
    std::filesystem::remove_all(dir_);
  }
  FaultyDb& operator*() { return *db_; }
  FaultyDb* operator->() { return db_.get(); }
  void Reopen() {
    Close();
    Open();
  }
  // Every raw key and value of the engine, for checks that nothing of an id is left.
  std::string RawDump() {
    std::string out;
    auto it = db_->NewIterator("", "");
    for (it->First(); it->Valid(); it->Next()) {
      auto k = it->Key();
      auto v = it->Value();
      out.append(k.begin(), k.end());
      out += '=';
      out.append(v.begin(), v.end());
      out += '\n';
    }
    it->Release();
    return out;
  }

 private:
  void Open() {
    mimei::mmdb::level::Register();
    mgr_ = std::make_unique<mimei::mmdb::MMDbMangaer>();
    ASSERT_TRUE(mgr_->init(dir_ + "/db/mmdb", "level"));
    auto kv = mgr_->Select("mmdb", false);
    ASSERT_TRUE(kv) << kv.error().Error_();
    db_ = std::make_unique<FaultyDb>(*kv);
  }
  void Close() {
    db_.reset();
    if (mgr_) {
      EXPECT_TRUE(mgr_->Close());
    }
    mgr_.reset();
  }
  std::string dir_;
  std::unique_ptr<mimei::mmdb::MMDbMangaer> mgr_;
  std::unique_ptr<FaultyDb> db_;
};

}  // namespace tavmira::user::testdb
