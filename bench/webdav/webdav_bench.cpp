// The node's WebDAV against Debian's lighttpd + mod_webdav in the same run: one curl client,
// one temporary folder (one disk) for both roots. Cases: PUT and GET of a large file (MiB/s)
// and Depth 1 PROPFIND over a folder of many files (requests/s). One line per case:
// CASE OURS PEER RATIO (ratio above 1 is the node ahead). The node syncs a stored file before
// it answers a PUT and lighttpd does not, so the PUT comes twice: against lighttpd as it is,
// and against lighttpd followed by an fsync of the file it stored (the time of both counts),
// which is the like-for-like line. The node runs in this process, so its peak RSS during each
// transfer is this process's VmHWM, reset before the transfer.
//
//   webdav_bench [--mib M] [--files N] [--propfinds R]   (R: PROPFINDs a round, 9 rounds)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/server.h"
#include "frame/testing/fakes.h"
#include "frame/testing/ids.h"
#include "mimei/mimei.h"
#include "mimei/mmfs/mmfs.h"
#include "tests/common/helpers.h"

namespace fs = std::filesystem;
namespace frame = tavmira::frame;
namespace tests = tavmira::tests;
using namespace std::chrono_literals;

namespace {

// The VmHWM or VmRSS line of /proc/self/status, in KiB.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

using Clock = std::chrono::steady_clock;

// Seconds an fsync of path takes; -1 when it fails.
double SyncFile(const std::string& path) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the peak RSS afresh from the current RSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Sha256(const std::string& path) {
  auto r = tests::RunCommand("sha256sum " + path);
  return r.output.substr(0, 64);
}

struct Server {
  std::string base;    // http://127.0.0.1:port/prefix/
  std::string client;  // curl options that log in
  std::string root;    // the folder on disk the prefix maps to
};

// One curl run (args give each URL its own -o); the sum of the time_total of its transfers,
// -1 when one failed.
double Curl(const Server& s, const std::string& args, int* count = nullptr) {
  auto r = tests::RunCommand("curl -sS --fail -w '%{time_total}\\n' " + s.client + args + " 2>&1");
  if (!r.ok()) {
    std::fprintf(stderr, "curl %s: %s\n", args.c_str(), r.output.c_str());
    return -1;
  }
  double sum = 0;
  int n = 0;
  std::istringstream in(r.output);
  for (double t; in >> t; n++) sum += t;
  if (count) *count = n;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 1024;
  int files = 1000, propfinds = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stol(argv[i + 1]);
    if (a == "--files") files = std::stoi(argv[i + 1]);
    if (a == "--propfinds") propfinds = std::stoi(argv[i + 1]);
  }
  for (auto tool : {"curl", "lighttpd", "sha256sum"})
    if (tests::FindTool(tool).empty()) {
      std::fprintf(stderr, "webdav_bench: %s missing (bash scripts/setup)\n", tool);
      return 1;
    }
  if (!fs::exists("/usr/lib/lighttpd/mod_webdav.so")) {
    std::fprintf(stderr, "webdav_bench: lighttpd-mod-webdav missing (bash scripts/setup)\n");
    return 1;
  }
  tests::IgnoreSigpipe();
  tests::TempDir dir{"webdav-bench"};
  fs::path cwd = fs::current_path();

  // The node, as the server core's tests run it, with one user who may write the root.
  frame::Services m = frame::DefaultServices();
  m.owners = [](frame::TavmiraServer&) {
    return std::make_shared<frame::NoOwners>(frame::testids::kOwner,
                                             std::vector<std::string>{frame::testids::kAlice});
  };
  m.net = [](frame::TavmiraServer& srv) { return frame::NewTnetNet(srv, "127.0.0.1"); };
  auto node = frame::TavmiraServer::InitServer(std::move(m));
  node->SetStartPath(dir.File("tavmira"));
  uint16_t nodePort = tests::FreePort();
  std::string cfg = "{\"ServicePort\":" + std::to_string(nodePort) +
                    R"(,"LogConfig":"{\"level\":3}","NoStart":["checkmac"]})";
  auto done = std::async(std::launch::async, [&] { return node->RunByCfg(cfg); });
  if (!tests::Eventually([&] { return node->GetServerState().GetState() == frame::StateRunning; },
                         30s)) {
    std::fprintf(stderr, "webdav_bench: the node did not start\n");
    return 1;
  }
  auto* center = node->ObjectCenter();
  auto sid = node->CreateSession(frame::testids::kAlice);
  if (!center || !sid ||
      !center->SetRight(frame::testids::kOwner, center->MMFS().GetDavRootMid(),
                        frame::testids::kAlice, 0x06)) {
    std::fprintf(stderr, "webdav_bench: no user for the node's WebDAV\n");
    return 1;
  }
  const std::string ua = "-A 'Microsoft-WebDAV-MiniRedir/10.0.19041' ";
  Server ours{"http://127.0.0.1:" + std::to_string(nodePort) + "/r/", ua + "-b 'sid=" + *sid + "' ",
              dir.File("webdav")};

  // lighttpd with a temporary configuration, in the foreground, as this user.
  uint16_t peerPort = tests::FreePort();
  fs::create_directories(dir.File("lroot"));
  fs::create_directories(dir.File("ltmp"));
  std::ofstream(dir.File("lighttpd.conf"))
      << "server.document-root = \"" << dir.File("lroot") << "\"\n"
      << "server.bind = \"127.0.0.1\"\nserver.port = " << peerPort << "\n"
      << "server.modules = (\"mod_webdav\")\n"
      << "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
      << "server.upload-dirs = (\"" << dir.File("ltmp") << "\")\n"
      << "server.errorlog = \"" << dir.File("lighttpd.log") << "\"\n"
      << "server.max-request-size = 0\n"
      << "server.stream-request-body = 2\nserver.stream-response-body = 2\n";
  tests::Process lighttpd(tests::FindTool("lighttpd"), {"-D", "-f", dir.File("lighttpd.conf")});
  if (!tests::WaitListening(peerPort, 10s)) {
    std::fprintf(stderr, "webdav_bench: lighttpd did not start: %s\n%s\n",
                 lighttpd.Output().c_str(), tests::ReadFile(dir.File("lighttpd.log")).c_str());
    return 1;
  }
  Server peer{"http://127.0.0.1:" + std::to_string(peerPort) + "/", ua, dir.File("lroot")};

  std::string big = dir.File("big.bin");
  (void)tests::RunCommand("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + big);
  std::string sum = Sha256(big);
  double bytes = double(mib << 20) / (1 << 20);
  std::printf("CASE OURS PEER RATIO\n");
  auto line = [](const std::string& name, double o, double p) {
    std::printf("%s %.1f %.1f %.2f\n", name.c_str(), o, p, p > 0 ? o / p : 0.0);
    std::fflush(stdout);
  };

  // PUT, then GET, of the large file: MiB/s.
  double put[2], get[2], peerSynced = 0;
  long putPeak = 0, getPeak = 0, before = StatusKiB("VmRSS:");
  for (int i = 0; i < 2; i++) {
    Server& s = i == 0 ? ours : peer;
    // Each server starts with nothing of the other's (or of the source file's) writes still
    // pending on the disk.
    ::sync();
    if (i == 0) ResetPeak();
    double t = Curl(s, "-T " + big + " -o /dev/null " + s.base + "big.bin");
    if (i == 0) putPeak = StatusKiB("VmHWM:");
    // lighttpd's answer came with the file in the page cache: its sync, timed at once.
    double synced = i == 1 && t > 0 ? SyncFile(s.root + "/big.bin") : -1;
    if (i == 1 && synced >= 0) peerSynced = bytes / (t + synced);
    if (Sha256(s.root + "/big.bin") != sum) {
      std::fprintf(stderr, "webdav_bench: the stored file differs (%s)\n", s.base.c_str());
      t = -1;
    }
    put[i] = t > 0 ? bytes / t : 0;
  }
  line("PUT_" + std::to_string(mib) + "MiB_MiB/s", put[0], put[1]);
  line("PUT_" + std::to_string(mib) + "MiB_peer_fsync_MiB/s", put[0], put[1] > 0 ? peerSynced : 0);
  for (int i = 0; i < 2; i++) {
    Server& s = i == 0 ? ours : peer;
    ::sync();
    if (i == 0) ResetPeak();
    std::string out = dir.File("got.bin");
    double t = Curl(s, "-o " + out + " " + s.base + "big.bin");
    if (i == 0) getPeak = StatusKiB("VmHWM:");
    if (Sha256(out) != sum) {
      std::fprintf(stderr, "webdav_bench: the file read differs (%s)\n", s.base.c_str());
      t = -1;
    }
    fs::remove(out);
    get[i] = t > 0 ? bytes / t : 0;
  }
  line("GET_" + std::to_string(mib) + "MiB_MiB/s", get[0], get[1]);
  for (auto* s : {&ours, &peer}) fs::remove(s->root + "/big.bin");

  // Depth 1 PROPFIND over a folder of small files, the requests of a round on one connection:
  // per second. One round is a few milliseconds, which a swing of the machine's load moves
  // by half; so the sides take turns for nine rounds and the line is each side's median round
  // (0 for a side with a failed round).
  for (auto* s : {&ours, &peer}) {
    std::string folder = s->root + "/many";
    fs::create_directories(folder);
    for (int f = 0; f < files; f++)
      std::ofstream(folder + "/file" + std::to_string(f) + ".txt") << "content " << f << "\n";
    // The listing names every file.
    auto check =
        tests::RunCommand("curl -sS " + s->client + "-X PROPFIND -H 'Depth: 1' " + s->base +
                          "many/ | grep -o 'file[0-9]*\\.txt<' | sort -u | wc -l");
    if (std::stoi("0" + check.output) != files)
      std::fprintf(stderr, "webdav_bench: %s lists %s files\n", s->base.c_str(),
                   check.output.c_str());
  }
  auto pf = tests::MedianOfTurns(2, 9, [&](int i) {
    Server& s = i == 0 ? ours : peer;
    std::string urls;
    for (int q = 0; q < propfinds; q++) urls += " -o /dev/null " + s.base + "many/";
    int n = 0;
    double t = Curl(s, "-X PROPFIND -H 'Depth: 1'" + urls, &n);
    return t > 0 && n == propfinds ? n / t : 0;
  });
  line("PROPFIND_depth1_" + std::to_string(files) + "files_req/s", pf[0], pf[1]);
  std::printf(
      "node RSS before %ld KiB; peak during PUT %ld KiB, during GET %ld KiB (target < "
      "65536)\n",
      before, putPeak, getPeak);

  lighttpd.Kill(SIGTERM);
  lighttpd.Wait(5s);
  (void)node->Exit();
  done.wait();
  fs::current_path(cwd);
  return 0;
}
