// Password logins per second (CheckNameAndPass over the real system database) beside Debian's
// python3-argon2 verifying the same record in the same run, at 1 and 8 threads. Prints one
// line per case: CASE OURS PEER RATIO (verifications per second, ratio ours / peer).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/adapters.h"
#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "user/login.h"

using namespace tavmira;

namespace {

// Measures how fast a stored password record can be verified, by this program and by a Python
// process given the same record. main hashes one password, stores it under the name bench in a
// temporary database, and then runs Ours and Peer one after the other for each thread count, so
// they do not compete for the processor. Each thread performs this many verifications on either
// side.
constexpr int kPerThread = 24;

double Ours(int threads, api::RedisDataer& db) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // A rejected login aborts the run, because the rate below assumes that every call
        // succeeded: 8 threads count as 8 * 24 = 192 verifications.
        if (!user::CheckNameAndPass("bench", "correct horse", db)) std::abort();
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return threads * kPerThread / s;
}

// The peer's rate for the same record, or 0 when it cannot be run.
double Peer(int threads, const std::string& rec) {
  ::setenv("REC", rec.c_str(), 1);
  // The script sits inside single quotes for the shell, so its Python strings use double quotes
  // only. Its clock starts after the imports, which keeps interpreter startup out of the rate.
  std::string cmd =
      "/usr/bin/python3 -c '"
      "import os,time,argon2\n"
      "from concurrent.futures import ThreadPoolExecutor\n"
      "h=argon2.PasswordHasher()\n"
      "n=" +
      std::to_string(threads) +
      "\n"
      "k=" +
      std::to_string(kPerThread) +
      "\n"
      "def run(_):\n"
      "  for i in range(k): h.verify(os.environ[\"REC\"], \"correct horse\")\n"
      "t=time.monotonic()\n"
      "with ThreadPoolExecutor(n) as ex: list(ex.map(run, range(n)))\n"
      "print(n*k/(time.monotonic()-t))' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  double v = 0;
  // If Python or its argon2 module is missing, nothing is printed to parse, and the resulting 0
  // makes main show a ratio of 0.00.
  if (std::fscanf(p, "%lf", &v) != 1) v = 0;
  ::pclose(p);
  return v;
}

}  // namespace

int main() {
  // The process id keeps simultaneous runs in separate directories.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("login_bench_" + std::to_string(getpid())))
          .string();
  std::filesystem::remove_all(dir);
  // Registration comes before init, which asks for the engine by the name "level".
  mimei::mmdb::level::Register();
  {
    // This scope destroys the database handle and manager before their directory is removed.
    mimei::mmdb::MMDbMangaer mgr;
    if (!mgr.init(dir + "/db/mmdb", "level")) return 1;
    auto kv = mgr.Select("mmdb", false);
    if (!kv) return 1;
    mimei::mmdb::redis::RedisDb db(*kv);
    auto rec = user::HashPassword("correct horse");
    if (!rec) return 1;
    const std::string id(27, 'U');
    if (!api::ObjHset(nullptr, db, user::kName2Auth, "bench", *rec) ||
        !api::ObjHset(nullptr, db, user::kName2Id, "bench", id)) {
      return 1;
    }
    std::printf("CASE OURS PEER RATIO\n");
    for (int threads : {1, 8}) {
      double ours = Ours(threads, db);
      double peer = Peer(threads, *rec);
      std::printf("login_%dthread %.1f %.1f %.2f\n", threads, ours, peer,
                  peer > 0 ? ours / peer : 0.0);
      std::fflush(stdout);
    }
    (void)mgr.Close();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
