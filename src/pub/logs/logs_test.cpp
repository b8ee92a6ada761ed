// Tests of the base logger: the file writer's rotation, the logger's levels and queue, and
// the connection writer.
#include "pub/logs/logs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tl = tavmira::pub::logs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test declares it before the logger or writer, so it is destroyed after them and the
// directory goes once nothing writes there any more.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/logs_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened gives an empty string, which callers see as zero lines.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts line feeds, so a last line still without one is left out: "a\nb" gives 1.
int CountLines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// Takes the month from 1, as written in file names: (2026, 3, 7) becomes tm_year 126 and tm_mon 2.
// With tm_isdst at -1, mktime works out daylight saving itself, and the noon default keeps the
// time well away from a change of day.
std::chrono::system_clock::time_point LocalDay(int year, int month, int day, int hour = 12) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Moves access and modification time back by whole days. Call it after the file's last write,
// since writing sets the modification time anew. A failed ASSERT here leaves only this helper, not
// the calling test.
void SetOld(const fs::path& p, int days) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ::time(nullptr) - days * 86400;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

}  // namespace

// The threshold tested is the output's own: the logger's level stays 0, so Trace gets through Emit
// and is dropped only at the console, where 0 is below 1.
TEST(BeeLogger, ConsoleLevelFiltersMessages) {
  auto l = tl::NewLogger(100);
  ASSERT_TRUE(l->SetLogger("console", R"({"level":1})"));
  testing::internal::CaptureStdout();
  l->Trace("hidden %d", 0);
  l->Debug("shown %d", 1);
  // Writing happens on the writer task, so Close must come before the captured text is fetched, or
  // the line might not be there yet.
  l->Close();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  ASSERT_NE(out.find("[D] shown 1\n"), std::string::npos) << out;
  // "hh:mm:ss " in front
  EXPECT_EQ(out.find("[D] shown 1"), 9u);
}

TEST(BeeLogger, SetLoggerErrors) {
  auto l = tl::NewLogger(10);
  auto s = l->SetLogger("nosuch", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().String(), "logs: unknown adaptername \"nosuch\" (forgotten Register?)");
  // DelLogger fails for a name that has no output, which makes it the probe here and below for
  // whether a refused SetLogger left anything behind.
  EXPECT_FALSE(l->DelLogger("nosuch"));
  // A file output without a file is refused, not silently added.
  auto f = l->SetLogger("file", R"({"level":1})");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().String(), "jsonconfig must have filename");
  EXPECT_FALSE(l->DelLogger("file"));
  EXPECT_FALSE(l->SetLogger("file", R"({"filename":"/nonexistent-dir/x.log"})"));
  EXPECT_FALSE(l->SetLogger("console", R"({"level":"high"})"));
  EXPECT_FALSE(l->SetLogger("console", "not json"));
}

TEST(BeeLogger, CloseWritesWhatIsQueued) {
  TempDir d;
  auto log = (d.path / "q.log").string();
  auto l = tl::NewLogger(1000);
  // The raw strings end just inside the JSON quotes, so the path lands between them:
  // {"filename":"<path>"}.
  ASSERT_TRUE(l->SetLogger("file", R"({"filename":")" + log + R"("})"));
  for (int i = 0; i < 200; i++) l->Info("m%d", i);
  l->Close();
  std::string s = ReadFile(log);
  EXPECT_EQ(CountLines(s), 200);
  EXPECT_NE(s.find("[I] m199\n"), std::string::npos);
}

// The writer takes what senders queue in batches between naps: with a queue far smaller than
// what is sent, senders wait for room, and every line still comes out, each sender's in order,
// without Close.
TEST(BeeLogger, ManySendersThroughASmallQueueAllComeOutInTheirOrder) {
  TempDir d;
  auto log = (d.path / "m.log").string();
  auto l = tl::NewLogger(8);
  ASSERT_TRUE(l->SetLogger("file", R"({"filename":")" + log + R"("})"));
  constexpr int kThreads = 4, kEach = 300;
  {
    // The jthreads join at the end of this block, so every line has been queued before the polling
    // starts.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) l->Info("t%d n%d", t, i);
      });
  }
  std::string s;
  // Polls because nothing signals that the writer task has caught up. The ten-second limit turns a
  // lost line into a failed count below and not an endless loop.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       CountLines(s) < kThreads * kEach && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    l->Flush();
    s = ReadFile(log);
  }
  ASSERT_EQ(CountLines(s), kThreads * kEach);
  // Holds the number due next from each sender. Lines of different senders may interleave freely,
  // but a lost, repeated or swapped line of one sender breaks its own count.
  std::vector<int> next(kThreads, 0);
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("[I] t");
    ASSERT_NE(at, std::string::npos) << line;
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "[I] t%d n%d", &t, &n), 2) << line;
    ASSERT_EQ(n, next[size_t(t)]++) << line;
  }
}

// There is no expectation to fail: the logger's jthread is joined on destruction, so a writer task
// that didn't end would show as a hang.
TEST(BeeLogger, DestructionEndsTheWriter) {
  // A restart pass makes a new logger; the old one's task must end with it.
  for (int i = 0; i < 50; i++) {
    auto l = tl::NewLogger(10);
    l->WriteMsg(2, "x");
  }
}

TEST(FileLogWriter, RotatesByLinesWithDatedNumberedNames) {
  TempDir d;
  auto log = d.path / "app.log";
  auto now = LocalDay(2026, 3, 7);
  // The clock reads the local variable by reference. Held still here, it fixes the date in the
  // rotated names and keeps the daily check from rotating.
  tl::FileLogWriter w([&] { return now; });
  ASSERT_TRUE(w.Init(R"({"filename":")" + log.string() + R"(","maxlines":2})"));
  ASSERT_TRUE(w.WriteMsg("one", 2));
  ASSERT_TRUE(w.WriteMsg("two", 2));
  EXPECT_FALSE(fs::exists(log.string() + ".2026-03-07.001"));
  // The limit is checked before the write: the third message finds two lines counted, moves them
  // to .001 and becomes the first line of the new file. In the same way "five" later moves "three"
  // and "four" to .002.
  ASSERT_TRUE(w.WriteMsg("three", 2));
  ASSERT_TRUE(fs::exists(log.string() + ".2026-03-07.001"));
  EXPECT_EQ(CountLines(ReadFile(log.string() + ".2026-03-07.001")), 2);
  EXPECT_EQ(CountLines(ReadFile(log)), 1);
  EXPECT_NE(ReadFile(log).find("three"), std::string::npos);
  ASSERT_TRUE(w.WriteMsg("four", 2));
  ASSERT_TRUE(w.WriteMsg("five", 2));
  EXPECT_TRUE(fs::exists(log.string() + ".2026-03-07.002"));
  w.Destroy();
}

TEST(FileLogWriter, RemovesOnlyOldRotatedSiblings) {
  TempDir d;
  auto log = d.path / "app.log";
  auto old_rotated = fs::path(log.string() + ".2026-01-01.001");
  auto fresh_rotated = fs::path(log.string() + ".2026-03-06.001");
  auto unrelated = fs::path(log.string() + "-backup.txt");
  fs::create_directory(d.path / "sub");
  auto in_sub = d.path / "sub" / "app.log.2026-01-01.001";
  // Each temporary stream closes at the end of its statement, so the contents are written before
  // SetOld changes the times. fresh_rotated keeps the present time, unrelated is old but lacks the
  // dated suffix, and in_sub is old and well named but one directory down.
  for (const auto& p : {old_rotated, fresh_rotated, unrelated, in_sub}) std::ofstream(p) << "x\n";
  SetOld(old_rotated, 30);
  SetOld(unrelated, 30);
  SetOld(in_sub, 30);

  tl::FileLogWriter w;
  ASSERT_TRUE(w.Init(R"({"filename":")" + log.string() + R"(","maxlines":1,"maxdays":7})"));
  ASSERT_TRUE(w.WriteMsg("a", 2));
  ASSERT_TRUE(w.WriteMsg("b", 2));  // rotates and starts the clean-up
  // The removal runs on its own thread, so without this wait the checks below would race with it.
  w.WaitCleanup();
  EXPECT_FALSE(fs::exists(old_rotated));
  EXPECT_TRUE(fs::exists(fresh_rotated));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(in_sub));
}

TEST(FileLogWriter, CountsExistingLinesAndSize) {
  TempDir d;
  auto log = d.path / "a.log";
  std::ofstream(log) << "1\n2\n3\n";
  tl::FileLogWriter w;
  ASSERT_TRUE(w.Init(R"({"filename":")" + log.string() + R"("})"));
  // Three line feeds count as 4, because the empty piece after the last one is counted too. The
  // size is the plain 6 bytes.
  EXPECT_EQ(w.maxlines_curlines, 4);
  EXPECT_EQ(w.maxsize_cursize, 6);
  ASSERT_TRUE(w.WriteMsg("abc", 2));
  // Each message adds its length plus a fixed 24, so 6 becomes 33. The line written is shorter, 9
  // + 3 + 1 = 13 bytes, so this counter is not the file's exact size.
  EXPECT_EQ(w.maxsize_cursize, 6 + 3 + 24);
}

TEST(FileLogWriter, DailyComparesOnlyTheDayOfTheMonth) {
  TempDir d;
  auto log = d.path / "a.log";
  auto now = LocalDay(2026, 4, 5);
  tl::FileLogWriter w([&] { return now; });
  ASSERT_TRUE(w.Init(R"({"filename":")" + log.string() + R"("})"));
  ASSERT_TRUE(w.WriteMsg("a", 2));
  // A month later but again the 5th, so no rotation is due and the directory still holds a single
  // file.
  now = LocalDay(2026, 5, 5);
  ASSERT_TRUE(w.WriteMsg("b", 2));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  // Midnight of the 6th is enough to rotate. The rotated name carries the day of the rotation, not
  // the day its lines were written.
  now = LocalDay(2026, 5, 6, 0);
  ASSERT_TRUE(w.WriteMsg("c", 2));
  EXPECT_TRUE(fs::exists(log.string() + ".2026-05-06.001"));
}

TEST(FileLogWriter, RotatesBySize) {
  TempDir d;
  auto log = d.path / "s.log";
  tl::FileLogWriter w;
  ASSERT_TRUE(w.Init(R"({"filename":")" + log.string() + R"(","maxsize":50,"daily":false})"));
  ASSERT_TRUE(w.WriteMsg("0123456789", 2));  // counted 34
  ASSERT_TRUE(w.WriteMsg("0123456789", 2));  // counted 68
  // The second message was let through because only 34 of 50 had been counted before it. This one
  // finds 68 and starts a new file.
  ASSERT_TRUE(w.WriteMsg("x", 2));           // rotates first
  EXPECT_EQ(CountLines(ReadFile(log)), 1);
}

namespace {
// A loopback listener of one kind; returns its port.
struct Listener {
  int fd = -1;
  int port = 0;
  // Binds to port 0, so the system picks a free port, and getsockname then reads it back. The
  // five-second receive timeout also bounds accept, so a writer that never connects fails the test
  // instead of hanging it.
  explicit Listener(int type) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) ::listen(fd, 8);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd); }
  // Reads until the peer closes or five seconds pass without data; the result doesn't tell which.
  // The caller still has to close c.
  std::string ReadAll(int c) {
    std::string s;
    char buf[512];
    ssize_t n;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while ((n = ::read(c, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
  }
};
}  // namespace

TEST(ConnWriter, TcpReconnectOnMsgDialsPerMessage) {
  Listener lis(SOCK_STREAM);
  auto l = tl::NewLogger(10);
  ASSERT_TRUE(l->SetLogger("conn", R"({"net":"tcp","addr":"127.0.0.1:)" + std::to_string(lis.port) +
                                       R"(","reconnectOnMsg":true})"));
  l->WriteMsg(2, "first");
  l->WriteMsg(2, "second");
  std::vector<std::string> got;
  // One writer task sends the messages in turn, so the connections arrive in message order and
  // got[0] must be "first".
  for (int i = 0; i < 2; i++) {
    int c = ::accept(lis.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    got.push_back(lis.ReadAll(c));  // ends because the writer closed after the line
    ::close(c);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with(" first\n")) << got[0];
  EXPECT_TRUE(got[1].ends_with(" second\n")) << got[1];
  l->Close();
}

TEST(ConnWriter, UdpDatagramPerLine) {
  Listener lis(SOCK_DGRAM);
  auto l = tl::NewLogger(10);
  ASSERT_TRUE(l->SetLogger(
      "conn", R"({"net":"udp","addr":"127.0.0.1:)" + std::to_string(lis.port) + R"("})"));
  l->WriteMsg(3, "hello udp");
  char buf[256];
  // A datagram arrives whole, so a single recv yields exactly one line.
  ssize_t n = ::recv(lis.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string s(buf, size_t(n));
  EXPECT_TRUE(s.ends_with(" hello udp\n")) << s;
  l->Close();
}

// A peer that takes the connection and then stops reading: the line being sent is given up
// after a while, with the connection, and the next line goes out on a new one. Before, the
// writer task waited on the send for ever, and with it Close and every caller behind the
// full queue.
TEST(ConnWriter, PeerThatStopsReadingDoesNotHoldTheLogger) {
  std::signal(SIGPIPE, SIG_IGN);  // a send on a connection the test resets must not end it
  Listener lis(SOCK_STREAM);
  // Accepted sockets take over the listener's small receive buffer, so the unread 8 MiB line soon
  // fills what the kernel will hold and the send stalls.
  int small = 4096;
  ::setsockopt(lis.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto l = tl::NewLogger(1);
  ASSERT_TRUE(l->SetLogger(
      "conn", R"({"net":"tcp","addr":"127.0.0.1:)" + std::to_string(lis.port) + R"("})"));
  std::atomic<bool> done{false};
  // Sending has its own thread because the queue holds one message: the later calls and Close may
  // block, while the main thread has to accept and watch the time.
  std::thread sender([&] {
    l->WriteMsg(2, std::string(8 << 20, 'x'));  // far more than the socket buffers hold
    l->WriteMsg(2, "after");
    l->WriteMsg(2, "and more");
    l->Close();
    done = true;
  });
  int stalled = ::accept(lis.fd, nullptr, nullptr);  // never read
  ASSERT_GE(stalled, 0);
  // Allows up to 600 x 100 ms, one minute, for the stalled line to be given up.
  for (int i = 0; i < 600 && !done; i++) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(done) << "the logger is still held by the peer";
  ::shutdown(stalled, SHUT_RDWR);  // lets a held writer go, so that the test ends either way
  ::close(stalled);
  sender.join();
  // The second connection has been waiting in the listen backlog, and its data can still be read
  // after the logger has closed. Finding both lines on it shows that the writer dialled once and
  // then kept the connection.
  int next = ::accept(lis.fd, nullptr, nullptr);
  ASSERT_GE(next, 0);
  std::string got = lis.ReadAll(next);
  ::close(next);
  EXPECT_NE(got.find(" after\n"), std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with(" and more\n")) << got.substr(0, 200);
}
