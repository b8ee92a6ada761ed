// The profiling routes. The CPU profile is gperftools' (the legacy binary profile format that
// google-pprof and go tool pprof read, with the process's mappings at its end); symbols come
// from the dynamic symbol table, which the program exports for this.
#include "frame/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "frame/routes.h"

namespace tavmira::frame {

namespace http = platform::http;

namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 60;
constexpr size_t kMaxSymbolBody = 1 << 20;

// One CPU profile at a time: the profiler is one per process.
std::atomic<bool> profiling{false};

bool IsLoopback(const std::string& remoteAddr) {
  std::string host = SplitHost(remoteAddr);
  return host.starts_with("127.") || host == "::1" || host.starts_with("::ffff:127.");
}

void PlainHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

void Index(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n"
      "<tr><td><a href='cmdline'>cmdline</a></td><td>The command line of this program, "
      "arguments separated by NUL bytes.</td></tr>\n"
      "<tr><td><a href='profile?seconds=30'>profile</a></td><td>A CPU profile of this program "
      "(\"seconds\", default 30, at most 60). Read it with google-pprof or go tool pprof."
      "</td></tr>\n"
      "<tr><td><a href='symbol'>symbol</a></td><td>Names of program addresses (POST "
      "0x..+0x..).</td></tr>\n"
      "</table>\n</body>\n</html>\n");
}

void Cmdline(http::ResponseWriter& w) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string args = ss.str();
  if (!args.empty() && args.back() == '\0') args.pop_back();
  PlainHeaders(w);
  w.WriteHeader(200);
  (void)w.Write(args);
}

// Removes the file when the profile is done with it.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

void Profile(http::ResponseWriter& w, http::Request& r) {
  // A missing, malformed or non-positive "seconds" means the default.
  std::string text = r.QueryValue("seconds");
  char* end = nullptr;
  errno = 0;
  long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  bool valid = !text.empty() && errno == 0 && end && *end == '\0' && n > 0;
  long long seconds = valid ? n : kDefaultSeconds;
  if (seconds > kMaxSeconds)
    return http::Error(w, fmt::format("profile duration exceeds {} seconds", kMaxSeconds), 400);
  bool idle = false;
  if (!profiling.compare_exchange_strong(idle, true))
    return http::Error(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
  struct Release {
    ~Release() { profiling = false; }
  } release;
  char name[] = "/tmp/tavmira-cpu-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return http::Error(w, "Could not enable CPU profiling: no temporary file", 500);
  ::close(fd);
  TempFile file{name};
  ProfilerOptions opts{};
  if (!ProfilerStartWithOptions(name, &opts))
    return http::Error(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(ss.str());
}

// The name of the function holding pc, demangled; empty when none is known.
std::string SymbolName(uint64_t pc) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_sname) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : info.dli_sname;
  std::free(d);
  return name;
}

void Symbol(http::ResponseWriter& w, http::Request& r) {
  std::string words;
  if (r.Method == "POST") {
    auto body = http::ReadAll(r.BodyReader, kMaxSymbolBody);
    if (!body) return http::Error(w, body.error().String(), 400);
    words = std::move(*body);
  } else {
    words = r.RawQuery;
  }
  // Readers only care whether symbols are there at all.
  std::string out = "num_symbols: 1\n";
  size_t i = 0;
  while (i < words.size()) {
    size_t j = words.find('+', i);
    std::string word = words.substr(i, j == std::string::npos ? j : j - i);
    i = j == std::string::npos ? words.size() : j + 1;
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word.empty()) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0' || word[0] == '-') continue;
    std::string name = SymbolName(pc);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  PlainHeaders(w);
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace

pub::Status RegisterProfileRoutes(http::ServeMux& mux) {
  return mux.Handle(std::string(kPrefix), [](http::ResponseWriter& w, http::Request& r) {
    // A profile shows the node's inner workings and costs its time: for this machine only.
    if (!IsLoopback(r.RemoteAddr)) return http::Error(w, "404 page not found", 404);
    std::string_view name = std::string_view(r.Path).substr(kPrefix.size());
    if (name.empty()) return Index(w);
    if (name == "cmdline") return Cmdline(w);
    if (name == "profile") return Profile(w, r);
    if (name == "symbol") return Symbol(w, r);
    http::Error(w, "Unknown profile", 404);
  });
}

}  // namespace tavmira::frame
