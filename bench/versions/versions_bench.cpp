// Versions of a large database object: the memory a backup and a restore take above the idle
// process, whether it is given back, and the bytes of the backup file per changed sequence.
// Prints CASE VALUE UNIT lines on the error stream.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/mimei/bench_bus.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "platform/table/storage.h"
#include "pub/id.h"
#include "tests/common/helpers.h"

namespace fs = std::filesystem;
using namespace tavmira;
using namespace tavmira::mimei;

namespace {

using tavmira::bench::BenchBus;

// A field of /proc/self/status in KiB.
long StatusKiB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return -1;
}

// The resident memory of the idle process: what the allocator keeps and the pages of the
// mapped tables are given back first, so that a peak counts every table page the work maps.
long IdleKiB() {
  ::malloc_trim(0);
  platform::table::ReleaseMappedTables();
  return StatusKiB("VmRSS");
}

// Runs f and gives its peak resident memory above idle and what stays afterwards, in MiB;
// the peak of the heap's share alone (pages of mapped files left aside) is sampled.
struct Memory {
  double peak, peakAnon, after, seconds;
};
Memory Measure(const std::function<bool()>& f, bool* ok) {
  long idle = IdleKiB(), idleAnon = StatusKiB("RssAnon");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
  std::atomic<bool> done{false};
  std::atomic<long> anon{idleAnon};
  std::thread sampler([&] {
    while (!done) {
      anon = std::max(anon.load(), StatusKiB("RssAnon"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  *ok = f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  long peak = StatusKiB("VmHWM");
  long after = StatusKiB("VmRSS");
  return {double(peak - idle) / 1024, double(anon - idleAnon) / 1024, double(after - idle) / 1024,
          s};
}

// On the error stream: the store's own messages on the output are silenced while it works.
void Line(const std::string& name, double v, const char* unit) {
  std::fprintf(stderr, "%s %.1f %s\n", name.c_str(), v, unit);
}

void Report(const std::string& name, const Memory& m) {
  Line(name + "_peak_above_idle", m.peak, "MiB");
  Line(name + "_heap_peak_above_idle", m.peakAnon, "MiB");
  Line(name + "_kept_after", m.after, "MiB");
  Line(name + "_seconds", m.seconds, "s");
}

uintmax_t FileBytes(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace

// --fields fields of one hash (default 1000000), --change the share changed before the
// second backup (default 0.1), --hsets new fields written from --writers sessions at once
// (default 1000000 from 8).
int main(int argc, char** argv) {
  int fields = 1000000, hsets = 1000000, writers = 8;
  double change = 0.1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--hsets")) hsets = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--writers")) writers = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--fields")) fields = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--change")) change = std::atof(argv[i + 1]);
  }
  tests::TempDir dir("versions_bench");
  fs::current_path(dir.Path());
  mmdb::MMDbMangaer mgr;
  if (!mgr.init("db", "level")) return 1;
  auto bus = std::make_unique<BenchBus>(&mgr);
  auto cache = std::make_shared<pub::cache::MemoryCache>();
  MiMeiCenter center;
  if (auto s = center.init(bus.get(), cache, "mid", "mac"); !s) {
    std::fprintf(stderr, "init: %s\n", s.error().String().c_str());
    return 1;
  }
  std::string uid = pub::CreateID("versions user", 0);
  auto [c, err] = center.CreateMiMei(uid, "app", "db", "versions", 2, 0, false);
  if (err) return 1;
  mmdb::redis::RedisDb live(*mgr.Select(c.id, false));
  auto fill = [&](int from, int to, const std::string& value) {
    std::vector<mmdb::redis::FVPair> pairs;
    for (int i = from; i < to;) {
      pairs.clear();
      for (int n = 0; n < 1000 && i < to; n++, i++)
        pairs.push_back({"field" + std::to_string(i), value + std::to_string(i)});
      if (!live.HMset("h", pairs)) return false;
    }
    return true;
  };
  // New fields written into one hash from several sessions at once, each with its own handle
  // as the node's sessions have: none may fail.
  {
    mmdb::redis::RedisDb probe(*mgr.Select(c.id, false));
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    tests::QuietStdout quietRetries;
    auto t0 = std::chrono::steady_clock::now();
    for (int w = 0; w < writers; w++)
      ts.emplace_back([&, w] {
        mmdb::redis::RedisDb db(*mgr.Select(c.id, false));
        for (int i = w; i < hsets; i += writers)
          if (!db.HSet("concurrent", "f" + std::to_string(i), "v")) failed++;
      });
    for (auto& t : ts) t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Line("concurrent_hset_calls", hsets, "");
    Line("concurrent_hset_failed", failed.load(), "");
    Line("concurrent_hset_per_s", hsets / s, "");
    auto n = probe.HLen("concurrent");
    Line("concurrent_hset_fields_stored", n ? double(*n) : -1, "");
    if (!probe.HClear("concurrent")) return 1;
  }

  if (!fill(0, fields, std::string(40, 'a'))) return 1;
  Line("fields", fields, "");

  std::string v1, v2;
  bool ok = false;
  tests::QuietStdout quiet;
  auto backup = [&](std::string* out) {
    auto v = center.Backup(uid, c.id, "");
    if (!v) std::fprintf(stderr, "Backup: %s\n", v.error().String().c_str());
    if (v) *out = *v;
    return bool(v);
  };
  Report("backup_first", Measure([&] { return backup(&v1); }, &ok));
  if (!ok) return 1;
  auto branch = makeBranchID(c.id, uid, 0);
  std::string file = (fs::path(center.OpenMacFilePath(*branch + ".db")) / "bolt.db").string();
  uintmax_t bytes1 = FileBytes(file);
  Line("backup_first_file", double(bytes1) / (1 << 20), "MiB");
  Line("backup_first_bytes_per_change", double(bytes1) / fields, "B");

  int changed = int(fields * change);
  if (!fill(0, changed, std::string(40, 'b'))) return 1;
  Report("backup_second", Measure([&] { return backup(&v2); }, &ok));
  if (!ok) return 1;
  uintmax_t bytes2 = FileBytes(file);
  Line("backup_second_file", double(bytes2) / (1 << 20), "MiB");
  Line("backup_second_bytes_per_change", double(bytes2 - bytes1) / std::max(changed, 1), "B");

  auto restore = [&](const std::string& v) {
    auto s = center.restore(c.id, uid, v);
    if (!s) std::fprintf(stderr, "restore: %s\n", s.error().String().c_str());
    return bool(s);
  };
  Report("restore_changed_share", Measure([&] { return restore(v1); }, &ok));
  if (!ok) return 1;
  // From an empty database: every field written back.
  if (!live.HClear("h")) return 1;
  Report("restore_everything", Measure([&] { return restore(v1); }, &ok));
  if (!ok) return 1;
  auto n = live.HLen("h");
  if (!n || *n != fields) {
    std::fprintf(stderr, "restore gave %lld fields\n", n ? (long long)*n : -1LL);
    return 1;
  }
  Line("idle_after_all", double(IdleKiB()) / 1024, "MiB");
  bus.reset();
  (void)mgr.Close();
  return 0;
}
