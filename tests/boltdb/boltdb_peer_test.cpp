// Files written through the bolt database kind, read by Go's bbolt, and the other way round;
// writers killed in the middle of a commit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "mimei/mmdb/boltdb/boltdb.h"
#include "tests/common/bolt_checker.h"
#include "tests/common/helpers.h"

namespace fs = std::filesystem;
using namespace tavmira::mimei::mmdb;
namespace bolt = tavmira::platform::bolt;
using tavmira::tests::Hex;
using tavmira::tests::ReadFile;

namespace {

// The folder of a bolt database kind, with the one file it keeps.
struct TempDir : tavmira::tests::TempDir {
  std::string File() const { return tavmira::tests::TempDir::File("bolt.db"); }
};

// The checker's "K" lines of one bucket as our iterator lists it; nested buckets show as
// keys with empty values.
std::string OurListing(dbpub::IKvDb& db, const std::string& bucket) {
  std::string out;
  auto it = db.NewIterator("", "");
  for (bool ok = it->First(); ok; ok = it->Next()) {
    out += fmt::format("K {} {} {} {:016x}\n", Hex(bucket), Hex(it->Key()), it->Value().size(),
                       bolt::Fnv1a64(it->Value()));
  }
  EXPECT_FALSE(it->Error());
  return out;
}

// The checker's lines of one bucket, its nested buckets as keys with empty values.
std::string GoListing(const std::string& dump, const std::string& bucket) {
  std::map<std::string, std::string> lines;  // hex key -> line
  std::string path = Hex(bucket);
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t end = dump.find('\n', pos);
    std::string line = dump.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("K " + path + " ")) {
      std::string key =
          line.substr(3 + path.size(), line.find(' ', 3 + path.size()) - 3 - path.size());
      lines[key] = line + "\n";
    } else if (line.starts_with("B " + path + "/")) {
      std::string rest = line.substr(3 + path.size());
      std::string key = rest.substr(0, rest.find(' '));
      if (key.find('/') == std::string::npos) {
        lines[key] = fmt::format("K {} {} 0 {:016x}\n", path, key, bolt::Fnv1a64(""));
      }
    }
  }
  std::string out;
  for (auto& [k, l] : lines) out += l;  // hex of equal length orders like the bytes
  return out;
}

std::string Key(std::mt19937& rng) {
  int n = int(rng() % 3000);
  std::string k = fmt::format("k{:06d}", n);
  if (n % 47 == 0) k += std::string(2063 - k.size(), char('a' + n % 26));
  return k;
}

std::string Value(std::mt19937& rng) {
  size_t n = rng() % 400;
  if (rng() % 250 == 0) n = size_t(1) << 20;
  std::string v(n, '\0');
  for (auto& c : v) c = char(rng());
  return v;
}

// Random transactions through the kind: puts, deletes and batches into two databases, with
// splits, 1 MiB overflow values and deletes that free pages. The model is what must be there.
void RandomWrites(dbpub::IDBMangaer& m, uint32_t seed, int rounds,
                  std::map<std::string, std::map<std::string, std::string>>& model) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    std::string name = round % 3 == 0 ? "other" : "sysdb";
    auto db = m.Select(name, false);
    ASSERT_TRUE(db) << db.error().String();
    auto& mm = model[name];
    for (int op = 0; op < 30; ++op) {
      std::string k = Key(rng);
      if (rng() % 3 == 0) {
        ASSERT_TRUE((*db)->Delete(k));
        mm.erase(k);
      } else {
        std::string v = Value(rng);
        ASSERT_TRUE((*db)->Put(k, v));
        mm[k] = v;
      }
    }
    dbpub::Batch batch;
    for (int op = 0; op < 60; ++op) {
      std::string k = Key(rng);
      if (rng() % 2) {
        batch.Delete(k);
      } else {
        batch.Put(k, Value(rng));
      }
    }
    ASSERT_TRUE((*db)->Write(batch));
    ASSERT_TRUE(batch.Range([&](std::string_view k, const std::optional<std::string>& v) {
      if (v) {
        mm[std::string(k)] = *v;
      } else {
        mm.erase(std::string(k));
      }
      return tavmira::pub::Status{};
    }));
  }
}

}  // namespace

TEST(BoltDBPeer, NewFileIsBbolts) {
  NEED_CHECKER();
  TempDir go, ours;
  RunChecker("new " + go.File());
  auto m = dbpub::OpenDBMangaer("bolt", ours.Path());
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Close());
  EXPECT_TRUE(ReadFile(go.File()) == ReadFile(ours.File())) << "the new files differ";
}

TEST(BoltDBPeer, BboltReadsWhatTheKindWrote) {
  NEED_CHECKER();
  TempDir dir;
  std::map<std::string, std::map<std::string, std::string>> model;
  {
    auto m = dbpub::OpenDBMangaer("bolt", dir.Path());
    ASSERT_TRUE(m);
    RandomWrites(**m, 3, 36, model);
  }
  std::string dump = RunChecker("dump " + dir.File());  // runs bbolt's consistency check
  EXPECT_NE(dump.find(" 1048576 "), std::string::npos);
  auto m = dbpub::OpenDBMangaer("bolt", dir.Path());
  ASSERT_TRUE(m);
  for (auto& [name, kv] : model) {
    std::string want;
    for (auto& [k, v] : kv) {
      want += fmt::format("K {} {} {} {:016x}\n", Hex(name), Hex(k), v.size(), bolt::Fnv1a64(v));
    }
    EXPECT_TRUE(GoListing(dump, name) == want) << name << ": bbolt lists other keys";
    auto db = (*m)->Select(name, true);
    ASSERT_TRUE(db);
    EXPECT_TRUE(OurListing(**db, name) == want) << name;
  }
}

TEST(BoltDBPeer, KindReadsWhatBboltWrote) {
  NEED_CHECKER();
  TempDir dir;
  RunChecker("write " + dir.File() + " 9");
  std::string dump = RunChecker("dump " + dir.File());
  auto m = dbpub::OpenDBMangaer("bolt", dir.Path());
  ASSERT_TRUE(m);
  for (std::string name : {"sysdb", "small"}) {
    auto db = (*m)->Select(name, true);
    ASSERT_TRUE(db) << name;
    std::string go = GoListing(dump, name);
    EXPECT_GT(go.size(), 10u);
    EXPECT_TRUE(OurListing(**db, name) == go) << name;
  }
  // and the kind writes on where bbolt left off
  auto sys = *(*m)->Select("sysdb", true);
  ASSERT_TRUE(sys->Put("added", std::string(1 << 20, 'a')));
  ASSERT_TRUE(sys->Delete("k000000"));
  ASSERT_TRUE((*m)->Close());
  EXPECT_NE(RunChecker("dump " + dir.File()).find(Hex("added")), std::string::npos);
}

// A writer killed in the middle of a commit, at every kind of write of it (data pages, the
// freelist, the meta page), leaves a file that opens at the commit before.
TEST(BoltDBPeer, WriterKilledInACommitLeavesThePreviousCommit) {
  TempDir dir;
  {
    auto m = dbpub::OpenDBMangaer("bolt", dir.Path());
    ASSERT_TRUE(m);
    auto db = *(*m)->Select("sysdb", false);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db->Put(fmt::format("k{:04d}", i), "old"));
  }
  for (int killAt : {0, 1, 2, 3, 5, 8}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int writes = 0;
      bolt::Options opt;
      opt.TestWriteHook = [&](uint64_t, size_t len) -> size_t {
        if (writes++ == killAt) {
          // half of this write reaches the file, then the process dies
          return len / 2 ? len / 2 : len;
        }
        if (writes > killAt + 1) ::raise(SIGKILL);
        return len;
      };
      auto b = boltdb::OpenBolt(dir.Path(), opt);
      if (!b) ::_exit(2);
      auto db = (*b)->Select("sysdb", true);
      if (!db) ::_exit(3);
      dbpub::Batch batch;
      for (int i = 0; i < 200; ++i) batch.Put(fmt::format("k{:04d}", i), std::string(3000, 'n'));
      (void)(*db)->Write(batch);
      ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killAt=" << killAt;
    auto m = dbpub::OpenDBMangaer("bolt", dir.Path());
    ASSERT_TRUE(m) << m.error().String();
    auto b = std::dynamic_pointer_cast<boltdb::Bolt>(*m);
    ASSERT_TRUE(b);
    {
      auto tx = b->Begin(false);
      ASSERT_TRUE(tx);
      auto check = tx->Check();
      EXPECT_TRUE(check) << check.error().String();
    }
    auto db = *(*m)->Select("sysdb", true);
    std::set<std::string> values;
    auto it = db->NewIterator("", "");
    int n = 0;
    for (bool ok = it->First(); ok; ok = it->Next(), ++n) values.emplace(it->Value());
    it.reset();
    EXPECT_EQ(n, 200);
    EXPECT_EQ(values, std::set<std::string>{"old"}) << "killAt=" << killAt;
    ASSERT_TRUE((*m)->Close());
    if (Checker()[0] && fs::exists(Checker())) RunChecker("dump " + dir.File() + " >/dev/null");
  }
}

// Killed at random moments while committing large transactions, a writer leaves one of its
// commits: each commit sets n to i and adds f<i>, so n counts the f keys.
TEST(BoltDBPeer, WriterKilledAtRandomLeavesACommit) {
  TempDir dir;
  { ASSERT_TRUE(dbpub::OpenDBMangaer("bolt", dir.Path())); }
  int last = 0;
  for (int round = 0; round < 3; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto m = dbpub::OpenDBMangaer("bolt", dir.Path());
      if (!m) ::_exit(2);
      auto db = (*m)->Select("sysdb", false);
      if (!db) ::_exit(3);
      std::mt19937 rng{uint32_t(round)};
      for (int i = last + 1;; ++i) {
        dbpub::Batch batch;
        for (int j = 0; j < 20; ++j) {
          batch.Put(fmt::format("x{:05d}", rng() % 5000), std::string(rng() % 6000, 'x'));
          batch.Delete(fmt::format("x{:05d}", rng() % 5000));
        }
        batch.Put(fmt::format("f{:06d}", i), "1");
        batch.Put("n", std::to_string(i));
        (void)(*db)->Write(batch);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 150 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto m = dbpub::OpenDBMangaer("bolt", dir.Path());
    ASSERT_TRUE(m);
    auto db = *(*m)->Select("sysdb", false);
    auto nv = db->Get("n");
    ASSERT_TRUE(nv);
    int n = *nv ? std::stoi(**nv) : 0;
    int fkeys = 0;
    auto it = db->NewIterator("f", "g");
    for (bool ok = it->First(); ok; ok = it->Next()) ++fkeys;
    it.reset();
    EXPECT_EQ(n, fkeys);
    EXPECT_GE(n, last);
    last = n;
    ASSERT_TRUE((*m)->Close());
  }
  EXPECT_GT(last, 0);
}
