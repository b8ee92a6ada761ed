// A db_bench-style comparison of our engine (with the no-op hook) against Debian's LevelDB and
// RocksDB, in one process and one run, in two settings: "same" gives the three engines the
// same options (2 MiB tables, levels of 10 MiB x 10^(L-1), an 8 MiB block cache, a 4 MiB write
// buffer, 4 KiB blocks, a 10-bit bloom filter, no compression, block checksums verified on
// every read and checked by compaction); "node" gives each the node's own options (32 MiB
// tables, levels of 100 MiB x 10^(L-1), level-0 slowdown at 16 tables and pause at 64,
// checksums verified) as far as the engine lets them be set: LevelDB's level sizes and
// level-0 triggers are fixed when it is built. The engines run in a different order in each
// setting, so none is always first on a cold page cache. Prints one line per setting and
// workload:
//   SETTING WORKLOAD OURS_OPS LEVELDB_OPS RATIO ROCKSDB_OPS RATIO
// Quoted includes are ours ("leveldb/db.h"); the system libraries come in angle brackets.
#include <fmt/format.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/db.h"
#include "platform/table/filter.h"

namespace ours = tavmira::leveldb;
namespace fs = std::filesystem;

namespace {

struct Config {
  int64_t num = 1000000;
  int valueSize = 100;
  bool sync = false;
  std::string dir;
  std::vector<std::string> only;  // workloads to run; empty: all
  std::string engine;             // "ours", "leveldb" or "rocksdb" alone (profiling); empty: all
  std::string setting;            // "same" or "node" alone; empty: both
  bool stats = false;             // each engine's level report after the reads, on stderr
  int threads = 8;                // writers of fillrandom_8threads
};

// The options both engines share in the "same" setting.
constexpr int kSameTableSize = 2 * 1024 * 1024;
// LevelDB's levels hold 10 MB x 10^(L-1); ours hold this x 10^L, so 1 MiB gives both the
// same shape (our default of 10 MiB makes level 1 ten times LevelDB's, and every level-0
// compaction rewrites all of it).
constexpr int kSameLevelBase = 1024 * 1024;
constexpr int kSameBlockCache = 8 * 1024 * 1024;
constexpr int kSameWriteBuffer = 4 * 1024 * 1024;
constexpr int kSameBlockSize = 4096;
constexpr int kBloomBits = 10;
// The node's table size and level shape (src/mimei/mmdb/level): ours hold 10 MiB x 10^L by
// default, so level 1 is 100 MiB; level-0 compaction starts at 4 tables.
constexpr int kNodeTableSize = 32 * 1024 * 1024;
constexpr uint64_t kNodeLevelBase = 100ull * 1024 * 1024;
constexpr int kNodeL0Trigger = 4;
constexpr int kNodeL0Slowdown = 16;
constexpr int kNodeL0Pause = 64;

// The same key and value material for both engines.
struct Material {
  explicit Material(const Config& c) : c_(c) {
    std::mt19937_64 r(301);
    values_.resize(1 << 20);
    for (auto& ch : values_) ch = static_cast<char>('a' + r() % 26);
    randomOrder_.resize(static_cast<size_t>(c.num));
    std::uniform_int_distribution<int64_t> d(0, c.num - 1);
    for (auto& k : randomOrder_) k = d(r);
  }
  // 16 bytes: the decimal number, zero-padded.
  std::string_view Key(int64_t k) {
    std::snprintf(key_, sizeof key_, "%016lld", static_cast<long long>(k));
    return std::string_view(key_, 16);
  }
  // A key that no fill writes (db_bench's form: the number and a dot).
  std::string_view MissingKey(int64_t k) {
    std::snprintf(key_, sizeof key_, "%016lld.", static_cast<long long>(k));
    return std::string_view(key_, 17);
  }
  std::string_view Value(int64_t i) {
    size_t at = static_cast<size_t>(i * 97) % (values_.size() - static_cast<size_t>(c_.valueSize));
    return std::string_view(values_).substr(at, static_cast<size_t>(c_.valueSize));
  }
  int64_t Random(int64_t i) const { return randomOrder_[static_cast<size_t>(i)]; }
  // The same key into the caller's buffer (for concurrent writers).
  static std::string_view KeyInto(int64_t k, char (&buf)[32]) {
    std::snprintf(buf, sizeof buf, "%016lld", static_cast<long long>(k));
    return std::string_view(buf, 16);
  }

 private:
  const Config& c_;
  std::string values_;
  std::vector<int64_t> randomOrder_;
  char key_[32];
};

// One engine under test.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual bool Open(const std::string& dir) = 0;
  virtual void Close() = 0;
  virtual bool Put(std::string_view k, std::string_view v) = 0;
  // false when absent
  virtual bool Get(std::string_view k, std::string* v) = 0;
  virtual int64_t Scan() = 0;
  // The engine's own report of its levels, for --stats.
  virtual std::string Stats() = 0;
};

class Ours : public Engine {
 public:
  Ours(const Config& c, bool node) : c_(c), node_(node) {}
  bool Open(const std::string& dir) override {
    ours::opt::Options o;
    o.Filter = tavmira::platform::table::NewBloomFilter(kBloomBits);
    o.Compression = ours::opt::NoCompression;
    if (node_) {
      // The node's options (src/mimei/mmdb/level).
      o.CompactionTableSize = 32 * 1024 * 1024;
      o.WriteL0SlowdownTrigger = 16;
      o.WriteL0PauseTrigger = 64;
    } else {
      o.CompactionTableSize = kSameTableSize;
      o.CompactionTotalSize = kSameLevelBase;
      o.BlockCacheCapacity = kSameBlockCache;
      o.WriteBuffer = kSameWriteBuffer;
      o.BlockSize = kSameBlockSize;
      // Every read verifies block checksums, and recovery and compaction check what they
      // read (the engine's default strictness, spelled out).
      o.Strict = ours::opt::DefaultStrict;
    }
    // The engine prints its recovery line; keep the figures alone on standard output.
    std::fflush(stdout);
    int saved = ::dup(1);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (saved >= 0 && devnull) ::dup2(::fileno(devnull), 1);
    auto r = ours::OpenFileWithHooker(dir, &o, &hook_);
    std::fflush(stdout);
    if (saved >= 0) {
      ::dup2(saved, 1);
      ::close(saved);
    }
    if (devnull) std::fclose(devnull);
    if (!r) {
      std::fprintf(stderr, "ours: open: %s\n", r.error().Error_().c_str());
      return false;
    }
    db_ = std::move(*r);
    wo_.Sync = c_.sync;
    return true;
  }
  std::string Stats() override {
    auto r = db_->GetProperty("leveldb.stats");
    return r ? *r : std::string();
  }
  void Close() override {
    if (db_) (void)db_->Close();
    db_.reset();
  }
  bool Put(std::string_view k, std::string_view v) override {
    auto st = db_->Put(k, v, &wo_);
    if (!st) std::fprintf(stderr, "ours: put: %s\n", st.error().Error_().c_str());
    return static_cast<bool>(st);
  }
  bool Get(std::string_view k, std::string* v) override {
    auto r = db_->Get(k);
    if (!r) return false;
    *v = std::move(*r);
    return true;
  }
  int64_t Scan() override {
    auto it = db_->NewIterator(nullptr);
    int64_t n = 0;
    size_t bytes = 0;
    for (bool ok = it->First(); ok; ok = it->Next()) {
      bytes += it->Key().size() + it->Value().size();
      n++;
    }
    it->Release();
    return bytes > 0 ? n : 0;
  }

 private:
  const Config& c_;
  bool node_;
  ours::emptyLevelHook hook_;
  ours::opt::WriteOptions wo_;
  std::unique_ptr<ours::DB> db_;
};

class Theirs : public Engine {
 public:
  Theirs(const Config& c, bool node)
      : c_(c), node_(node), filter_(::leveldb::NewBloomFilterPolicy(kBloomBits)) {}
  bool Open(const std::string& dir) override {
    ::leveldb::Options o;
    o.create_if_missing = true;
    o.compression = ::leveldb::kNoCompression;
    o.filter_policy = filter_.get();
    // Both settings verify what they read, as the node does (its default strictness).
    cache_.reset(::leveldb::NewLRUCache(kSameBlockCache));
    o.block_cache = cache_.get();
    o.write_buffer_size = kSameWriteBuffer;
    o.block_size = kSameBlockSize;
    o.paranoid_checks = true;
    ro_.verify_checksums = true;
    o.max_file_size = node_ ? kNodeTableSize : kSameTableSize;
    ::leveldb::DB* db = nullptr;
    auto st = ::leveldb::DB::Open(o, dir, &db);
    if (!st.ok()) {
      std::fprintf(stderr, "leveldb: open: %s\n", st.ToString().c_str());
      return false;
    }
    db_.reset(db);
    wo_.sync = c_.sync;
    return true;
  }
  std::string Stats() override {
    std::string v;
    db_->GetProperty("leveldb.stats", &v);
    return v;
  }
  void Close() override {
    db_.reset();
    cache_.reset();
  }
  bool Put(std::string_view k, std::string_view v) override {
    auto st =
        db_->Put(wo_, ::leveldb::Slice(k.data(), k.size()), ::leveldb::Slice(v.data(), v.size()));
    if (!st.ok()) std::fprintf(stderr, "leveldb: put: %s\n", st.ToString().c_str());
    return st.ok();
  }
  bool Get(std::string_view k, std::string* v) override {
    return db_->Get(ro_, ::leveldb::Slice(k.data(), k.size()), v).ok();
  }
  int64_t Scan() override {
    std::unique_ptr<::leveldb::Iterator> it(db_->NewIterator(ro_));
    int64_t n = 0;
    size_t bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += it->key().size() + it->value().size();
      n++;
    }
    return bytes > 0 ? n : 0;
  }

 private:
  const Config& c_;
  bool node_;
  std::unique_ptr<const ::leveldb::FilterPolicy> filter_;
  std::unique_ptr<::leveldb::Cache> cache_;
  ::leveldb::ReadOptions ro_;
  ::leveldb::WriteOptions wo_;
  std::unique_ptr<::leveldb::DB> db_;
};

class Rocks : public Engine {
 public:
  Rocks(const Config& c, bool node) : c_(c), node_(node) {}
  bool Open(const std::string& dir) override {
    ::rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = ::rocksdb::kNoCompression;
    o.write_buffer_size = kSameWriteBuffer;
    o.paranoid_checks = true;
    o.level_compaction_dynamic_level_bytes = false;
    o.max_bytes_for_level_multiplier = 10;
    if (node_) {
      o.target_file_size_base = kNodeTableSize;
      o.max_bytes_for_level_base = kNodeLevelBase;
      o.level0_file_num_compaction_trigger = kNodeL0Trigger;
      o.level0_slowdown_writes_trigger = kNodeL0Slowdown;
      o.level0_stop_writes_trigger = kNodeL0Pause;
    } else {
      o.target_file_size_base = kSameTableSize;
      o.max_bytes_for_level_base = 10 * 1024 * 1024;
    }
    ::rocksdb::BlockBasedTableOptions t;
    t.block_cache = ::rocksdb::NewLRUCache(kSameBlockCache);
    t.block_size = kSameBlockSize;
    t.filter_policy.reset(::rocksdb::NewBloomFilterPolicy(kBloomBits));
    o.table_factory.reset(::rocksdb::NewBlockBasedTableFactory(t));
    ro_.verify_checksums = true;
    ::rocksdb::DB* db = nullptr;
    auto st = ::rocksdb::DB::Open(o, dir, &db);
    if (!st.ok()) {
      std::fprintf(stderr, "rocksdb: open: %s\n", st.ToString().c_str());
      return false;
    }
    db_.reset(db);
    wo_.sync = c_.sync;
    return true;
  }
  std::string Stats() override {
    std::string v;
    db_->GetProperty("rocksdb.stats", &v);
    return v;
  }
  void Close() override { db_.reset(); }
  bool Put(std::string_view k, std::string_view v) override {
    auto st =
        db_->Put(wo_, ::rocksdb::Slice(k.data(), k.size()), ::rocksdb::Slice(v.data(), v.size()));
    if (!st.ok()) std::fprintf(stderr, "rocksdb: put: %s\n", st.ToString().c_str());
    return st.ok();
  }
  bool Get(std::string_view k, std::string* v) override {
    return db_->Get(ro_, ::rocksdb::Slice(k.data(), k.size()), v).ok();
  }
  int64_t Scan() override {
    std::unique_ptr<::rocksdb::Iterator> it(db_->NewIterator(ro_));
    int64_t n = 0;
    size_t bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += it->key().size() + it->value().size();
      n++;
    }
    return bytes > 0 ? n : 0;
  }

 private:
  const Config& c_;
  bool node_;
  ::rocksdb::ReadOptions ro_;
  ::rocksdb::WriteOptions wo_;
  std::unique_ptr<::rocksdb::DB> db_;
};

using Clock = std::chrono::steady_clock;

// Runs every workload on one engine; operations per second by workload.
std::map<std::string, double> Run(Engine& e, const std::string& dir, const Config& c, Material& m) {
  std::map<std::string, double> out;
  auto want = [&](const char* w) {
    return c.only.empty() || std::find(c.only.begin(), c.only.end(), w) != c.only.end();
  };
  // With ENGINE_BENCH_PERF_CTL naming perf's control fifo (perf record -D -1 --control
  // fifo:PATH), the profile covers only the workloads named by --only.
  static const char* perfCtl = std::getenv("ENGINE_BENCH_PERF_CTL");
  auto perf = [&](const char* name, const char* what) {
    if (!perfCtl || std::find(c.only.begin(), c.only.end(), name) == c.only.end()) return;
    if (std::FILE* f = std::fopen(perfCtl, "w")) {
      std::fputs(what, f);
      std::fclose(f);
    }
  };
  auto timed = [&](const char* name, const std::function<int64_t()>& body) {
    perf(name, "enable\n");
    auto start = Clock::now();
    int64_t ops = body();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    perf(name, "disable\n");
    out[name] = ops > 0 && secs > 0 ? static_cast<double>(ops) / secs : 0;
  };
  auto fresh = [&] {
    e.Close();
    fs::remove_all(dir);
    if (!e.Open(dir)) std::exit(1);
  };
  auto fill = [&](bool random) {
    for (int64_t i = 0; i < c.num; i++)
      if (!e.Put(m.Key(random ? m.Random(i) : i), m.Value(i))) std::exit(1);
    return c.num;
  };
  if (want("fillseq")) {
    fresh();
    timed("fillseq", [&] { return fill(false); });
  }
  fresh();
  timed("fillrandom", [&] { return fill(true); });
  timed("overwrite", [&] { return fill(true); });
  std::string v;
  if (want("readrandom")) {
    timed("readrandom", [&] {
      int64_t found = 0;
      for (int64_t i = 0; i < c.num; i++) found += e.Get(m.Key(m.Random(c.num - 1 - i)), &v);
      if (found == 0) std::fprintf(stderr, "readrandom found nothing\n");
      return c.num;
    });
  }
  if (want("readmissing")) {
    timed("readmissing", [&] {
      for (int64_t i = 0; i < c.num; i++)
        if (e.Get(m.MissingKey(m.Random(i)), &v)) std::fprintf(stderr, "readmissing found\n");
      return c.num;
    });
  }
  if (want("readseq")) timed("readseq", [&] { return e.Scan(); });
  if (c.stats) std::fprintf(stderr, "%s\n", e.Stats().c_str());
  if (want("fillrandom_8threads")) {
    // The writers share the random order, each taking every threads-th entry.
    fresh();
    timed("fillrandom_8threads", [&] {
      std::vector<std::jthread> ws;
      std::atomic<bool> failed{false};
      for (int t = 0; t < c.threads; t++) {
        ws.emplace_back([&, t] {
          char buf[32];
          for (int64_t i = t; i < c.num && !failed; i += c.threads)
            if (!e.Put(Material::KeyInto(m.Random(i), buf), m.Value(i))) failed = true;
        });
      }
      ws.clear();
      if (failed) std::exit(1);
      return c.num;
    });
  }
  e.Close();
  fs::remove_all(dir);
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: engine_bench [--num N] [--value_size B] [--sync] [--dir PATH] "
               "[--only w1,w2] [--engine ours|leveldb|rocksdb] [--setting same|node] [--threads N] "
               "[--stats]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--num") {
      const char* v = next();
      if (!v) return Usage();
      c.num = std::strtoll(v, nullptr, 10);
    } else if (a == "--value_size") {
      const char* v = next();
      if (!v) return Usage();
      c.valueSize = std::atoi(v);
    } else if (a == "--engine") {
      const char* v = next();
      if (!v ||
          (std::string(v) != "ours" && std::string(v) != "leveldb" && std::string(v) != "rocksdb"))
        return Usage();
      c.engine = v;
    } else if (a == "--threads") {
      const char* v = next();
      if (!v || std::atoi(v) <= 0) return Usage();
      c.threads = std::atoi(v);
    } else if (a == "--setting") {
      const char* v = next();
      if (!v || (std::string(v) != "same" && std::string(v) != "node")) return Usage();
      c.setting = v;
    } else if (a == "--stats") {
      c.stats = true;
    } else if (a == "--sync") {
      c.sync = true;
    } else if (a == "--dir") {
      const char* v = next();
      if (!v) return Usage();
      c.dir = v;
    } else if (a == "--only") {
      const char* v = next();
      if (!v) return Usage();
      std::string s = v;
      for (size_t at = 0; at <= s.size();) {
        size_t e = s.find(',', at);
        if (e == std::string::npos) e = s.size();
        if (e > at) c.only.push_back(s.substr(at, e - at));
        at = e + 1;
      }
    } else {
      return Usage();
    }
  }
  if (c.num <= 0 || c.valueSize <= 0 || c.valueSize > (1 << 19)) return Usage();
  if (c.dir.empty())
    c.dir = (fs::temp_directory_path() / ("engine_bench_" + std::to_string(::getpid()))).string();
  std::error_code ec;
  fs::create_directories(c.dir, ec);
  if (ec) {
    std::fprintf(stderr, "engine_bench: %s: %s\n", c.dir.c_str(), ec.message().c_str());
    return 1;
  }
  Material m(c);
  std::printf(
      "# Debian's LevelDB is built without the hardware CRC32C instruction, and so is "
      "Debian's RocksDB (its log says \"Fast CRC32 supported: Not supported on x86\"): both "
      "compute checksums in software, ours with the instruction. LevelDB's level sizes and "
      "level-0 triggers are fixed when it is built: in the node setting it keeps its own.\n");
  std::fflush(stdout);
  int round = 0;
  for (const char* setting : {"same", "node"}) {
    if (!c.setting.empty() && c.setting != setting) continue;
    bool node = std::string(setting) == "node";
    Ours ours(c, node);
    Theirs theirs(c, node);
    Rocks rocks(c, node);
    struct Entry {
      const char* name;
      Engine* e;
      std::map<std::string, double> out;
    };
    std::vector<Entry> es = {
        {"ours", &ours, {}}, {"leveldb", &theirs, {}}, {"rocksdb", &rocks, {}}};
    // Each setting starts with a different engine.
    std::rotate(es.begin(), es.begin() + (round++ % 3), es.end());
    for (auto& en : es)
      if (c.engine.empty() || c.engine == en.name) en.out = Run(*en.e, c.dir + "/" + en.name, c, m);
    auto of = [&](const char* name) -> std::map<std::string, double>& {
      for (auto& en : es)
        if (std::string(en.name) == name) return en.out;
      return es[0].out;
    };
    auto &a = of("ours"), &b = of("leveldb"), &r = of("rocksdb");
    for (const char* w : {"fillseq", "fillrandom", "overwrite", "readrandom", "readmissing",
                          "readseq", "fillrandom_8threads"}) {
      if (!a.count(w) && !b.count(w) && !r.count(w)) continue;
      double rb = b[w] > 0 ? a[w] / b[w] : 0, rr = r[w] > 0 ? a[w] / r[w] : 0;
      fmt::print("{} {} {:.0f} {:.0f} {:.2f} {:.0f} {:.2f}\n", setting, w, a[w], b[w], rb, r[w],
                 rr);
      std::fflush(stdout);
    }
  }
  fs::remove_all(c.dir);
  return 0;
}
