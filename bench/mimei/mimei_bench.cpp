// The object center against its peers: storing a stream as a content file beside
// `openssl dgst -sha256` followed by `cp`, and data commands through TxRun beside the same
// commands on RedisDb directly, and a database backup beside Go's bbolt putting the same
// records in one transaction. Prints CASE OURS PEER RATIO (MB/s or commands/s; the ratio
// is ours over the peer's, higher is better).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "bench/mimei/bench_bus.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/dbpub/dbpub.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/id.h"
#include "tests/common/helpers.h"

namespace fs = std::filesystem;
using namespace tavmira;
using namespace tavmira::mimei;

namespace {

using tavmira::bench::BenchBus;

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Line(const char* name, double ours, double peer) {
  std::printf("%s %.0f %.0f %.2f\n", name, ours, peer, peer > 0 ? ours / peer : 0.0);
  std::fflush(stdout);
}

}  // namespace

// --size bytes of the stream (default 1 GiB); --ops data commands per case (default 200000);
// --keys changed keys of 100 bytes in the backup case (default 100000).
int main(int argc, char** argv) {
  int64_t size = int64_t(1) << 30;
  int ops = 200000;
  int backupKeys = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--keys")) backupKeys = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--size")) size = std::atoll(argv[i + 1]);
    if (!std::strcmp(argv[i], "--ops")) ops = std::atoi(argv[i + 1]);
  }
  tests::TempDir dir("mimei_bench");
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

  // ---- a stream stored as a content file ----
  {
    std::vector<uint8_t> block(1 << 20);
    std::mt19937_64 rng(1);
    for (auto& b : block) b = uint8_t(rng());
    int fd = ::open("src.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (int64_t done = 0; done < size; done += int64_t(block.size())) {
      block[0]++;
      size_t n = size_t(std::min<int64_t>(int64_t(block.size()), size - done));
      if (::write(fd, block.data(), n) != ssize_t(n)) return 1;
    }
    ::close(fd);
    double mb = double(size) / (1 << 20);
    double peer = Seconds([] {
      (void)tests::RunCommand("openssl dgst -sha256 src.bin > /dev/null && cp src.bin copy.bin");
    });
    fs::remove("copy.bin");
    std::string id;
    double ours = Seconds([&] {
      auto f = pub::OsFile::Open("src.bin", O_RDONLY);
      auto r = center.Stream2MacFileStore("", **f);
      if (r) id = *r;
    });
    if (id.empty()) std::fprintf(stderr, "Stream2MacFileStore failed\n");
    Line("Stream2MacFileStore_MBps", mb / ours, mb / peer);
    fs::remove("src.bin");
    fs::remove(fs::path("mac") / id);
  }

  // ---- data commands through the gate ----
  {
    std::string uid = pub::CreateID("user", 0);
    auto [c, err] = center.CreateMiMei(uid, "app", "db", "bench", 2, 0, false);
    if (err) return 1;
    auto sid = center.OpenMM(uid, c.id, "cur");
    if (!sid) return 1;
    mmdb::redis::RedisDb direct(*mgr.Select(pub::CreateID("direct", 0), false));
    auto field = [](int i) { return std::to_string(i); };
    double oursSet = Seconds([&] {
      tests::QuietStdout quiet;
      for (int i = 0; i < ops; i++)
        (void)center.TxRun(*sid, kModeWrite, [&](api::RedisDataer& d) -> Status {
          auto r = d.HSet("h", field(i), "value");
          return r ? Status() : pub::Fail(r.error());
        });
    });
    double peerSet = Seconds([&] {
      for (int i = 0; i < ops; i++) (void)direct.HSet("h", field(i), "value");
    });
    Line("TxRun_HSet_ops", ops / oursSet, ops / peerSet);
    double oursGet = Seconds([&] {
      tests::QuietStdout quiet;
      for (int i = 0; i < ops; i++)
        (void)center.TxRun(*sid, kModeRead, [&](api::RedisDataer& d) -> Status {
          auto r = d.HGet("h", field(i));
          return r ? Status() : pub::Fail(r.error());
        });
    });
    double peerGet = Seconds([&] {
      for (int i = 0; i < ops; i++) (void)direct.HGet("h", field(i));
    });
    Line("TxRun_HGet_ops", ops / oursGet, ops / peerGet);
  }

  // ---- a backup of changed keys beside bbolt putting the same records in one transaction ----
#ifdef BOLTCHECK
  if (fs::exists(BOLTCHECK)) {
    std::string uid = pub::CreateID("backup user", 0);
    auto [c, err] = center.CreateMiMei(uid, "app", "db", "backup", 2, 0, false);
    if (err) return 1;
    auto live = mgr.Select(c.id, false);
    if (!live) return 1;
    std::string value(100, 'v');
    for (int i = 0; i < backupKeys;) {
      mmdb::dbpub::Batch b;
      for (int n = 0; n < 1000 && i < backupKeys; n++, i++) {
        std::snprintf(value.data(), 12, "%011d", i);
        value[11] = 'v';
        b.Put("key" + std::to_string(i), value);
      }
      if (!(*live)->Write(b)) return 1;
    }
    std::string ver;
    double ours = Seconds([&] {
      auto v = center.Backup(uid, c.id, "");
      if (v) ver = *v;
    });
    if (ver.empty()) std::fprintf(stderr, "Backup failed\n");
    auto branch = makeBranchID(c.id, uid, 0);
    std::string file = (fs::path(center.OpenMacFilePath(*branch + ".db")) / "bolt.db").string();
    auto r = tests::RunCommand(std::string(BOLTCHECK) + " copytime " + file + " peer.db");
    double peer = 0;
    if (std::sscanf(r.output.c_str(), "SECONDS %lf", &peer) != 1 || peer <= 0)
      std::fprintf(stderr, "boltcheck copytime: %s\n", r.output.c_str());
    Line("Backup_100B_keys_per_s", backupKeys / ours, peer > 0 ? backupKeys / peer : 0);
    fs::remove("peer.db");
  }
#endif
  bus.reset();
  (void)mgr.Close();
  return 0;
}
