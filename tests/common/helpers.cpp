// The shared test support: the source tree, temporary folders, ports, commands, Go checker
// builds and child processes stopped by their own id.
#include "tests/common/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

// Gives tests their folders, ports, shell commands, child processes and small TCP peers, with
// destructors that clean up. Process talks to a child through two pipes: ReadSome does the
// reading, ReadUntil and WaitLine gather what it yields in output_, and Wait, Kill and Stop reap
// the child and then forget its id. TcpPeer is a blocking client, while RecordingListener answers
// on a thread of its own and shares its state with it. Failures tend to come back as an empty
// string, zero or false, so callers must look at the result.
extern char** environ;

namespace tavmira::tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string SourceDir() {
  const char* s = std::getenv("TAVMIRA_SOURCE_DIR");
  return s && *s ? s : TAVMIRA_SOURCE_DIR_DEFAULT;
}

// Unlike a TempDir, the folder is kept, and callers using the same name share it. A failed create
// is not reported.
std::string ScratchDir(const std::string& name) {
  const char* b = std::getenv("TAVMIRA_BINARY_DIR");
  fs::path dir = (b && *b ? fs::path(b) : fs::temp_directory_path()) / "tests" / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir.string();
}

std::string FindTool(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/usr/local/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

std::string NodePeerMissing() {
  if (FindTool("node").empty()) return "node is not installed";
  if (!fs::exists(SourceDir() + "/tests/peers/node_modules/hprose/package.json"))
    return "the npm hprose package is missing (run scripts/setup)";
  return {};
}

std::string NodePath() { return "NODE_PATH=" + SourceDir() + "/tests/peers/node_modules"; }

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp fills in the X's in place, so it needs a writable buffer. On failure path_ is not set,
  // and the destructor, finding it empty, removes nothing.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

// Empty items are dropped: a,,b gives a and b, and an empty string gives an empty list.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= s.size();) {
    size_t end = std::min(s.find(',', at), s.size());
    if (end > at) out.emplace_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The sides take turns at going first, so that drift of the machine does not keep hitting the same
// one: with 3 sides, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. The result is the middle
// value, the upper of the two when rounds is even. One measurement of zero or less makes that side
// 0.
std::vector<double> MedianOfTurns(int sides, int rounds,
                                  const std::function<double(int)>& measure) {
  std::vector<std::vector<double>> got(static_cast<size_t>(sides));
  for (int r = 0; r < rounds; r++)
    for (int k = 0; k < sides; k++) {
      int side = (r + k) % sides;
      got[size_t(side)].push_back(measure(side));
    }
  std::vector<double> out;
  for (auto& g : got) {
    std::sort(g.begin(), g.end());
    out.push_back(g.empty() || g.front() <= 0 ? 0 : g[g.size() / 2]);
  }
  return out;
}

// Wall time runs from before the first thread starts until the last has joined: 4 threads of 1000
// ops in half a second give 8000. op must bear being run on several threads at once.
double OpsPerSecond(int threads, int opsPerThread, const std::function<void(int, int)>& op) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < opsPerThread; i++) op(t, i);
    });
  }
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return double(threads) * opsPerThread / s;
}

// Port 0 has the kernel pick a port, which getsockname reads back. Closing the socket gives the
// port up again, so use it soon; 0 means failure.
uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Each try takes a new socket, as one whose connect failed should not be reused. The successful
// probe is a real connection that the server sees.
bool WaitListening(uint16_t port, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a = Loopback(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Standard error is not captured unless cmd redirects it. The status is the exit code, or -1 when
// the shell was ended by a signal or pclose failed.
CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

CommandResult BuildGoChecker(const std::string& name, const std::string& exe,
                             const std::string& cacheDir) {
  return RunCommand("cd '" + SourceDir() + "/tests/go/" + name + "' && GOCACHE='" + cacheDir +
                    "' GO111MODULE=off GOPATH=/usr/share/gocode go build -o '" + exe + "' . 2>&1");
}

// Starts program by its path, without a PATH search; stdout and stderr share one pipe. O_CLOEXEC
// keeps the original pipe ends out of the child, while the copies made by dup2 stay open.
// Otherwise the child would hold a write end of its own stdin and never see it close.
Process::Process(std::string program, std::vector<std::string> args, std::vector<std::string> env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> vars;
  // Entries in env replace inherited ones of the same name. The = belongs to the compared prefix,
  // so setting PATH leaves a variable named PATHEXT alone.
  for (char** e = environ; *e; e++) {
    std::string_view var(*e);
    bool replaced = false;
    for (const auto& set : env) {
      size_t eq = set.find('=');
      if (eq != std::string::npos && var.starts_with(set.substr(0, eq + 1))) replaced = true;
    }
    if (!replaced) vars.emplace_back(var);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  args.insert(args.begin(), std::move(program));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

Process::~Process() {
  Kill(SIGKILL);
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

// Loops because a pipe may take only part of the data, and blocks while it is full. When the child
// has gone, write returns an error only if SIGPIPE is ignored, see IgnoreSigpipe; by default the
// signal ends the test program.
bool Process::Write(std::string_view data) {
  while (!data.empty() && stdin_ >= 0) {
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return data.empty();
}

// 0 stands for time up, an error or the end of the output, and callers stop on it without telling
// these apart. Less than a whole millisecond left counts as time up.
size_t Process::ReadSome(Clock::time_point until, std::span<char> buf) {
  if (stdout_ < 0) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return 0;
  pollfd p{stdout_, POLLIN, 0};
  if (::poll(&p, 1, int(left.count())) <= 0) return 0;
  ssize_t n = ::read(stdout_, buf.data(), buf.size());
  if (n == 0) {
    // Ended: later looks return at once instead of polling a closed pipe.
    ::close(stdout_);
    stdout_ = -1;
  }
  return n > 0 ? size_t(n) : 0;
}

// Returns all that output_ holds whether or not want turned up, so the caller must check for it.
std::string Process::ReadUntil(std::string_view want, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  // Only what came since the last look is searched: a chatty child's output grows large.
  size_t from = 0;
  char buf[4096];
  while (output_.find(want, from) == std::string::npos) {
    // Steps back by want.size() - 1 so that a match split over two reads is found: looking for
    // ready with 10 bytes of output, the search goes on at 6 and still covers a trailing read.
    from = output_.size() >= want.size() ? output_.size() - want.size() + 1 : 0;
    size_t n = ReadSome(until, buf);
    if (n == 0) break;
    output_.append(buf, n);
  }
  return output_;
}

void Process::Discard(std::chrono::milliseconds within) {
  output_.clear();
  output_.shrink_to_fit();
  auto until = Clock::now() + within;
  char buf[65536];
  while (ReadSome(until, buf) > 0) {
  }
}

// Nothing is consumed, so the next call finds the same first mark again. A mark whose line has no
// newline yet is waited for, so that a value is not returned half read.
std::optional<std::string> Process::WaitLine(std::string_view mark,
                                             std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  for (;;) {
    size_t at = output_.find(mark);
    if (at != std::string::npos) {
      size_t end = output_.find('\n', at);
      if (end != std::string::npos) return output_.substr(at + mark.size(), end - at - mark.size());
    }
    char buf[4096];
    size_t n = ReadSome(until, buf);
    if (n == 0) return std::nullopt;
    output_.append(buf, n);
  }
}

// Returns the exit code, 128 plus the signal for a child ended by one (137 for SIGKILL), or -1
// when there was no child or time ran out and it was killed here.
int Process::Wait(std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (pid_ > 0) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (Clock::now() >= until) {
      Kill(SIGKILL);
      return -1;
    }
    // Keeps the pipe drained, since a child blocked on a full pipe would not exit; what is read
    // stays in output_.
    ReadUntil("\x01", 20ms);
  }
  return -1;
}

// Waits without a limit after the signal, so a sig that the child ignores blocks here until it
// exits. Clearing pid_ makes a second call do nothing and keeps a reused id from being signalled.
void Process::Kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Closing stdin is the request to quit: a child that reads to the end of its input leaves by
// itself. SIGKILL follows only when grace runs out.
void Process::Stop(std::chrono::milliseconds grace) {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) {
    auto until = Clock::now() + grace;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }
  if (stdout_ >= 0) ::close(stdout_);
  stdout_ = -1;
}

std::string LineAfter(const std::string& out, const std::string& label) {
  size_t i = out.find(label + " ");
  if (i == std::string::npos) return "<no " + label + ">";
  i += label.size() + 1;
  return out.substr(i, out.find('\n', i) - i);
}

TcpPeer::TcpPeer(const std::string& addr, std::chrono::seconds recvTimeout) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  size_t colon = addr.rfind(':');
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  timeval tv{time_t(recvTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TcpPeer::~TcpPeer() { ::close(fd); }

bool TcpPeer::WriteAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

std::string TcpPeer::Read(size_t want) {
  std::string s;
  char b[65536];
  while (s.size() < want) {
    ssize_t n = ::recv(fd, b, std::min(sizeof b, want - s.size()), 0);
    if (n <= 0) break;
    s.append(b, size_t(n));
  }
  return s;
}

// Throws away data that still arrives. A reset counts as ended, but a receive timeout does not, as
// it sets another errno.
bool TcpPeer::Ended() {
  char b[4096];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Sends on a second thread because large data can fill the buffers both ways: the peer stops
// reading while its echoes go unread, and a single thread would hang in send.
bool TcpPeer::Echoes(const std::string& data) {
  std::thread w([&] { WriteAll(data); });
  std::string got = Read(data.size());
  w.join();
  return got == data;
}

// fork lets socat serve more than one connection; without it the probe in WaitListening would use
// up the only one. port must be set before the command line is built from it.
SocatEcho::SocatEcho() : port(FreePort()) {
  p = std::make_unique<Process>(
      FindTool("socat"),
      std::vector<std::string>{
          "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr", "EXEC:cat"});
  ready = WaitListening(port, std::chrono::seconds(5));
}

std::vector<std::string> NpmStepLines(const std::string& url, const std::string& steps) {
  NodeProcess p({SourceDir() + "/tests/node/mfile.js", url, steps});
  // The mark is not expected, so this reads until the script's output ends or 45 seconds pass.
  std::string out = p.ReadUntil("\x01never", std::chrono::seconds(45));
  (void)p.Wait(std::chrono::seconds(5));
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Holds for the whole process from the first call on; a write to a closed pipe then fails with
// EPIPE.
void IgnoreSigpipe() {
  static const bool once = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

QuietStdout::QuietStdout() {
  std::fflush(stdout);
  saved_ = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
}

QuietStdout::~QuietStdout() {
  // Buffered text must go to /dev/null before descriptor 1 is put back, or it would show up after
  // all.
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
}

struct RecordingListener::State {
  mutable std::mutex mu;  // guards heads
  std::vector<std::string> heads;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
};

// Binds port 0 and reads the chosen port back. If a step fails, the loop thread is not started and
// port_ is not set here.
RecordingListener::RecordingListener(const std::string& ip) : st_(std::make_shared<State>()) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  loop_ = std::thread([st = st_, fd = fd_] {
    while (!st->stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the head is read, so Connections can be ahead of the number of Heads for a
      // moment.
      st->accepted++;
      std::string head;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
             std::chrono::steady_clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      {
        // Kept before the reply: a client that has its answer finds the head here.
        std::lock_guard lk(st->mu);
        st->heads.push_back(std::move(head));
      }
      static const char reply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

RecordingListener::~RecordingListener() {
  // The loop looks at stop at least every 20 ms while idle. The join comes before the close
  // because the thread still polls the descriptor until then.
  st_->stop = true;
  if (loop_.joinable()) loop_.join();
  if (fd_ >= 0) ::close(fd_);
}

int RecordingListener::Connections() const { return st_->accepted; }

std::vector<std::string> RecordingListener::Heads() const {
  std::lock_guard lk(st_->mu);
  return st_->heads;
}

}  // namespace tavmira::tests
