// Bucket store files: opened, every bucket walked and checked, then written to once.
#include "platform/bolt/bolt.h"

#include <filesystem>
#include <functional>

#include "fuzz/fuzz.h"

namespace bolt = tavmira::platform::bolt;
using tavmira::pub::Status;

namespace {
// Calls itself for each nested bucket with depth one higher. The first bucket is depth 0, so depth
// 8 is still read and depth 9 returns at once, which bounds the recursion however deep a damaged
// file nests. A bucket that can't be opened returns its error to the caller.
Status Walk(const bolt::Bucket& b, int depth) {
  if (depth > 8) return {};
  return b.ForEach([&](std::string_view k, std::string_view, bool isBucket) -> Status {
    if (!isBucket) return {};
    auto sub = b.GetBucket(k);
    if (!sub) return tavmira::pub::Fail(sub.error());
    return Walk(*sub, depth + 1);
  });
}
}  // namespace

TAVMIRA_FUZZ_TARGET(bolt) {
  std::string path = tavmira::fuzz::ScratchDir() + "/bolt.db";
  tavmira::fuzz::WriteFile(path, in);
  {
    auto db = bolt::DB::Open(path, bolt::Options{.LockTimeout = std::chrono::milliseconds(0)});
    if (!db) return;
    (void)db->View([](bolt::Tx& tx) -> Status {
      auto c = tx.NewCursor();
      int n = 0;
      // The count caps a walk that damaged pages might never let finish. The backward loop goes on
      // from the same n: after 1000 steps forward it has 1000 left, after 10 it has 1990.
      for (auto ok = c.First(); ok && *ok && n < 1000; ok = c.Next(), n++) {
        if (!c.IsBucket()) continue;
        auto b = tx.GetBucket(c.Key());
        if (b) (void)Walk(*b, 0);
      }
      for (auto ok = c.Last(); ok && *ok && n < 2000; ok = c.Prev(), n++) {
      }
      return tx.Check();
    });
    (void)db->Update([](bolt::Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("fuzz");
      if (!b) return tavmira::pub::Fail(b.error());
      if (auto st = b->Put("k", std::string(300, 'v')); !st) return st;
      return b->Delete("k");
    });
    (void)db->Close();
  }
  std::filesystem::remove(path);
}
