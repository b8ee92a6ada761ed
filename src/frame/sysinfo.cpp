// Figures of the machine: memory from /proc/meminfo, the disk that holds the work path, and
// the processor's busy share over a real interval.
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "frame/server.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

// Maps each field name to its figure. If the file cannot be opened the map is empty, and Memory()
// then reports zeros.
std::map<std::string, uint64_t> ReadMeminfo() {
  std::map<std::string, uint64_t> m;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    uint64_t v = 0;
    std::string unit;
    rest >> v >> unit;
    // Sizes in kB become bytes, so "16 kB" is stored as 16384; fields without a unit, such as
    // HugePages_Total, are counts and stay as they are.
    m[line.substr(0, colon)] = unit == "kB" ? v * 1024 : v;
  }
  return m;
}

Value Memory() {
  auto m = ReadMeminfo();
  // A field this kernel does not report reads as 0; the count test keeps the lookup from adding it
  // to the map.
  auto g = [&](const char* k) { return m.count(k) ? m[k] : 0; };
  uint64_t total = g("MemTotal"), free = g("MemFree"), buffers = g("Buffers");
  uint64_t cached = g("Cached") + g("SReclaimable");
  // The comparison keeps the unsigned subtraction from wrapping. With total 1000, free 200,
  // buffers 50 and cached 350, used is 400 and the share 40 percent.
  uint64_t used = total > free + buffers + cached ? total - free - buffers - cached : 0;
  double pct = total ? double(used) / double(total) * 100.0 : 0.0;
  pv::Map out;
  auto put = [&](const char* k, Value v) { out.emplace_back(Value(k), std::move(v)); };
  put("total", total);
  put("available", g("MemAvailable"));
  put("used", used);
  put("usedPercent", pct);
  put("free", free);
  put("active", g("Active"));
  put("inactive", g("Inactive"));
  // No field of /proc/meminfo feeds this key or the next; both are fixed at zero.
  put("wired", uint64_t(0));
  put("laundry", uint64_t(0));
  put("buffers", buffers);
  put("cached", cached);
  put("writeback", g("Writeback"));
  put("dirty", g("Dirty"));
  put("writebacktmp", g("WritebackTmp"));
  put("shared", g("Shmem"));
  put("slab", g("Slab"));
  put("sreclaimable", g("SReclaimable"));
  put("sunreclaim", g("SUnreclaim"));
  put("pagetables", g("PageTables"));
  put("swapcached", g("SwapCached"));
  put("commitlimit", g("CommitLimit"));
  put("committedas", g("Committed_AS"));
  put("hightotal", g("HighTotal"));
  put("highfree", g("HighFree"));
  put("lowtotal", g("LowTotal"));
  put("lowfree", g("LowFree"));
  put("swaptotal", g("SwapTotal"));
  put("swapfree", g("SwapFree"));
  put("mapped", g("Mapped"));
  put("vmalloctotal", g("VmallocTotal"));
  put("vmallocused", g("VmallocUsed"));
  put("vmallocchunk", g("VmallocChunk"));
  put("hugepagestotal", g("HugePages_Total"));
  put("hugepagesfree", g("HugePages_Free"));
  put("hugepagesize", g("Hugepagesize"));
  return Value(std::move(out));
}

// The file system type of the longest mount point that holds path.
std::string FsType(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string dev, mnt, type, best;
  size_t bestLen = 0;
  std::string rest;
  // Takes the first three fields of each mount line and drops the rest, so the next read starts on
  // a new line.
  while (in >> dev >> mnt >> type && std::getline(in, rest)) {
    // The prefix must end at a path boundary: a mount at /data holds /data/x but not /database.
    bool under = path.compare(0, mnt.size(), mnt) == 0 &&
                 (path.size() == mnt.size() || mnt == "/" || path[mnt.size()] == '/');
    // On equal length the later line wins, because a later mount on the same point covers the
    // earlier one.
    if (under && mnt.size() >= bestLen) {
      bestLen = mnt.size();
      best = type;
    }
  }
  return best;
}

Result<Value> Disk(const std::string& workPath) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(workPath, ec).lexically_normal().string();
  if (ec) return pub::FailText(ec.message());
  // Normalising "/srv/app/." leaves "/srv/app/", and with that slash a mount at /srv/app would
  // match only by prefix; the root keeps its own.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return pub::FailText(std::strerror(errno));
  uint64_t total = uint64_t(st.f_blocks) * st.f_frsize;
  // f_bavail leaves out the blocks reserved for root, while used below is counted from f_bfree, so
  // used and free may add up to less than total.
  uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
  uint64_t used = (uint64_t(st.f_blocks) - st.f_bfree) * st.f_frsize;
  // The share is of the space ordinary users can reach: of 100 blocks with 20 free and 15
  // available, used is 80 and the share 80/95, about 84.2 percent.
  double pct = used + free ? double(used) / double(used + free) * 100.0 : 0.0;
  // Some file systems report no inode figures; the zero total then gives a share of 0 instead of a
  // division by zero.
  uint64_t it = st.f_files, ifree = st.f_ffree, iused = it > ifree ? it - ifree : 0;
  double ipct = it ? double(iused) / double(it) * 100.0 : 0.0;
  pv::Map out;
  auto put = [&](const char* k, Value v) { out.emplace_back(Value(k), std::move(v)); };
  put("path", path);
  put("fstype", FsType(path));
  put("total", total);
  put("free", free);
  put("used", used);
  put("usedPercent", pct);
  put("inodesTotal", it);
  put("inodesUsed", iused);
  put("inodesFree", ifree);
  put("inodesUsedPercent", ipct);
  return Value(std::move(out));
}

// Counters that add up from boot, so only the difference of two readings tells a load.
struct CpuTimes {
  uint64_t busy = 0, total = 0;
};

CpuTimes ReadCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  // Columns the kernel does not give, or an unreadable file, leave zeros here.
  uint64_t v[10] = {};
  for (auto& x : v) in >> x;
  CpuTimes t;
  for (int i = 0; i < 8; i++) t.total += v[i];  // guest time is already in user time
  t.busy = t.total - v[3] - v[4];               // less idle and iowait
  return t;
}

// The share over the time since the last call, or over one second on the first.
Result<Value> Cpu() {
  static std::mutex mu;  // guards last
  static std::optional<CpuTimes> last;
  std::optional<CpuTimes> before;
  {
    // The lock covers only the copy, so a first call sleeping its second does not hold up others.
    std::lock_guard lk(mu);
    before = last;
  }
  if (!before) {
    before = ReadCpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  CpuTimes now = ReadCpu();
  {
    std::lock_guard lk(mu);
    last = now;
  }
  double pct = 0;
  // Two readings within one tick have equal totals, and a counter may step back; both give 0.
  // Otherwise 30 busy ticks out of 120 give 25 percent.
  if (now.total > before->total && now.busy >= before->busy)
    pct = double(now.busy - before->busy) / double(now.total - before->total) * 100.0;
  if (pct > 100) pct = 100;
  return Value(pv::List{Value(pct)});
}

}  // namespace

// Kind 0 is memory, 1 the disk and 2 the processor. The first call for the processor blocks the
// caller for a second.
Result<Value> TavmiraServer::GetSystemInfo(int kind) {
  switch (kind) {
    case 0:
      return Memory();
    case 1:
      return Disk(workPath_.empty() ? "." : workPath_);
    case 2:
      return Cpu();
    default:
      return pub::FailText("GetSystemInfo error opt");
  }
}

}  // namespace tavmira::frame
