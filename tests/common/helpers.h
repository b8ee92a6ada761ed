// Helpers shared by the tests and benchmarks that run real peers: finding tools and the source
// tree, temporary folders, loopback ports, commands and Go checkers, and child processes that
// are stopped by their own id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavmira::tests {

// The source tree: $TAVMIRA_SOURCE_DIR (set by ctest), else the tree this was built from.
std::string SourceDir();

// A folder kept for a test's build products, made when missing: tests/<name> under
// $TAVMIRA_BINARY_DIR (set by ctest), else under the system's temporary folder.
std::string ScratchDir(const std::string& name);

// The full path of an executable found on $PATH, or empty.
std::string FindTool(const char* name);

// Why Node.js with the npm hprose package of tests/peers cannot run here, or empty.
std::string NodePeerMissing();

// The NODE_PATH setting that lets Node.js scripts load the packages of tests/peers.
std::string NodePath();

// A fresh folder under the system's temporary one, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavmira");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);

// Lower-case hex of the bytes.
std::string Hex(std::string_view bytes);

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
uint16_t FreePort();

// For benchmarks' command lines: the items of a comma-separated list, empty ones left out.
std::vector<std::string> SplitList(std::string_view s);

// For benchmarks: runs op(thread, i) for i below opsPerThread on each of threads threads at
// once; the operations per second of them all.
double OpsPerSecond(int threads, int opsPerThread, const std::function<void(int, int)>& op);

// For benchmarks: measure(side) for each of sides sides in turn, rounds times, the first side
// rotated each round so that a swing of the machine's load falls on every side alike. Gives
// each side's median round, or 0 for a side with a round that gave 0 or less (failed).
std::vector<double> MedianOfTurns(int sides, int rounds, const std::function<double(int)>& measure);

// For benchmarks: sends the standard output to /dev/null while it lives. The stores print
// notes of their own there (the gate prints an object's version on every data command),
// which would bury a benchmark's report.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

// Whether something accepts connections on 127.0.0.1:port within the time.
bool WaitListening(uint16_t port, std::chrono::milliseconds within);

struct CommandResult {
  int status = -1;  // the exit code; -1 when it could not run or was killed
  std::string output;
  bool ok() const { return status == 0; }
};

// Runs a command line with /bin/sh and collects its standard output.
CommandResult RunCommand(const std::string& cmd);

// Builds the Go checker of tests/go/<name> into exe, offline with Debian's Go packages
// (GOPATH mode); its cache sits in cacheDir. The output of go build comes back on failure.
CommandResult BuildGoChecker(const std::string& name, const std::string& exe,
                             const std::string& cacheDir);

// A child process with its standard input on a pipe and its standard and error outputs on
// another. It is killed, by its own id, when it is dropped.
class Process {
 public:
  // env entries "NAME=value" replace the inherited NAME.
  Process(std::string program, std::vector<std::string> args, std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Writes to its standard input; false when it cannot take the bytes.
  bool Write(std::string_view data);
  // Output until the text appears (or the time is up, or the process ends).
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds within);
  // The rest of the first line that holds mark after it, once the line is whole; nullopt
  // when it does not come in time.
  std::optional<std::string> WaitLine(std::string_view mark, std::chrono::milliseconds within);
  // Reads and drops its output for within at most (or until the process ends), with what was
  // kept before: for a chatty child whose output nobody reads, as a benchmark's node.
  void Discard(std::chrono::milliseconds within);
  // The exit status, after at most within; the process is killed when it is still running.
  int Wait(std::chrono::milliseconds within);
  void Kill(int sig = SIGKILL);
  // Closes its input, which asks a well-behaved peer to leave, and kills it when it has not
  // left within grace.
  void Stop(std::chrono::milliseconds grace);
  const std::string& Output() const { return output_; }

 private:
  // Bytes of its output read into buf once they come before until; 0 when none came (the
  // time is up, or the output ended, which closes it).
  size_t ReadSome(std::chrono::steady_clock::time_point until, std::span<char> buf);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// What follows label and a blank in out, to the end of that line; "<no label>" without it.
std::string LineAfter(const std::string& out, const std::string& label);

// Polls cond every 5 ms until it holds (true) or within has passed (false).
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds within = std::chrono::seconds(10));

// Lets a write to a closed socket fail with EPIPE instead of ending the program; once.
void IgnoreSigpipe();

// Node.js running a script with the packages of tests/peers.
class NodeProcess : public Process {
 public:
  explicit NodeProcess(std::vector<std::string> args)
      : Process(FindTool("node"), std::move(args), {NodePath()}) {}
};

// A plain TCP client of a "host:port" IPv4 address (a tunnel's public side, say); receives
// wait at most recvTimeout.
struct TcpPeer {
  explicit TcpPeer(const std::string& addr,
                   std::chrono::seconds recvTimeout = std::chrono::seconds(15));
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
  bool WriteAll(std::string_view s);
  // Up to want bytes: fewer when the stream ends, fails or stays silent.
  std::string Read(size_t want);
  // True when the other side ended the connection (end of stream or reset) in time.
  bool Ended();
  // Sends data while reading its echo; true when all of it came back.
  bool Echoes(const std::string& data);
  int fd = -1;
  bool connected = false;
};

// A listener on a loopback IPv4 address and a free port that counts the connections made to
// it and keeps the request head each sent (up to its blank line, within a second); each gets
// a short "200 OK" and is closed. Stops when dropped.
class RecordingListener {
 public:
  explicit RecordingListener(const std::string& ip = "127.0.0.1");
  ~RecordingListener();
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;
  uint16_t Port() const { return port_; }  // 0 when the listener could not be made
  int Connections() const;                 // accepted so far
  std::vector<std::string> Heads() const;  // of the connections read so far

 private:
  struct State;
  std::shared_ptr<State> st_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread loop_;
};

// socat echoing every connection on a free loopback port; ready when it listens.
struct SocatEcho {
  SocatEcho();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port;
  std::unique_ptr<Process> p;
  bool ready = false;
};

// Runs tests/node/mfile.js with the npm client against url (a "/webapi/" or "/ws/" address):
// steps is its JSON list of [name, args...]; the lines it printed, one per step (45 s at most).
std::vector<std::string> NpmStepLines(const std::string& url, const std::string& steps);

}  // namespace tavmira::tests
