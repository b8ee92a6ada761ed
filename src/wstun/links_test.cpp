// Our tunnel client and server together on 127.0.0.1: many links of one tunnel carrying data
// at once in both directions, ended in every order from either side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/common/helpers.h"
#include "wstun/wstun.h"

namespace tavmira::wstun {
namespace manylinks {
namespace {

namespace ph = platform::http;
using namespace std::chrono_literals;

const bool kNoSigpipe = (tests::IgnoreSigpipe(), true);

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// A local echo service whose connections the test can end one by one. Its receive buffer is
// small and it stops reading for a while after the first 256 KiB of each connection, so that
// the tunnel client's writes to it fill the socket: blocks then queue at the client, part
// written and part waiting, as well as go straight through.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int small = 32 * 1024;  // taken over by the accepted connections
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard g(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] {
          std::string buf(16384, '\0');
          size_t total = 0;
          bool stalled = false;
          for (unsigned n = 0;; n++) {
            ssize_t got = ::recv(c, buf.data(), buf.size(), 0);
            if (got <= 0) break;
            total += size_t(got);
            if (!stalled && total >= (256u << 10)) {
              stalled = true;
              std::this_thread::sleep_for(300ms);
            }
            for (ssize_t off = 0; off < got;) {
              ssize_t w = ::send(c, buf.data() + off, size_t(got - off), MSG_NOSIGNAL);
              if (w <= 0) return;
              off += w;
            }
            if (n % 64 == 63) std::this_thread::sleep_for(2ms);
          }
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    {
      std::lock_guard g(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t Accepted() {
    std::lock_guard g(mu_);
    return conns_.size();
  }
  // Ends the i-th accepted connection from the service's side.
  void End(size_t i) {
    std::lock_guard g(mu_);
    ::shutdown(conns_.at(i), SHUT_RDWR);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepter_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

class ManyLinks : public ::testing::Test {
 protected:
  void SetUp() override { Open(ClientOptions{}.lanes, Settings{}.MaxLanes); }
  // A server that takes maxLanes sockets per client and a client that asks for lanes.
  void Open(int lanes, size_t maxLanes) {
    TearDown();
    Settings set;
    set.MaxLanes = maxLanes;
    svc_ = NewServer(set);
    svc_->SetAuth([](const std::string& sid) -> Result<std::string> {
      if (sid == "sidA") return std::string("nodeA");
      return pub::FailText("sid is not safe!");
    });
    auto l = ph::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener_ = *l;
    server_ = std::make_unique<ph::Server>(
        [svc = svc_](ph::ResponseWriter& w, ph::Request& r) { svc->ServeHTTP(w, r); });
    serving_ = std::thread([this] { (void)server_->Serve(listener_); });
    ClientOptions o;
    o.lanes = lanes;
    o.sid = [](bool) -> Result<std::string> { return std::string("sidA"); };
    auto c = NewClient("ws://127.0.0.1:" + std::to_string(listener_->Port()) + "/tunnel", {}, o);
    ASSERT_TRUE(c) << c.error().Error_();
    client_ = *c;
    auto f = client_->Create("many", echo_.Addr());
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ASSERT_FALSE(f.get());
    public_ = TidToAddr(client_->GetTid("many"));
  }
  void TearDown() override {
    if (client_) (void)client_->StopAndWait(10s);
    client_.reset();
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    listener_.reset();
  }

  Echo echo_;
  std::shared_ptr<LService> svc_;
  std::unique_ptr<ph::Server> server_;
  std::shared_ptr<ph::Listener> listener_;
  std::thread serving_;
  ClientPtr client_;
  std::string public_;
};

// How the links of a case end: for each step, which link and from which side.
struct Ending {
  const char* name;
  std::vector<std::pair<size_t, bool>> steps;  // link index, true: the service ends it
};

TEST_F(ManyLinks, LinksCarryDataAtOnceAndEndInAnyOrderFromEitherSide) {
  constexpr size_t kLinks = 6;
  const std::vector<Ending> endings = {
      {"public side, in the order opened", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}},
      {"public side, last opened first", {{5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 0}}},
      {"service side, from the middle out", {{2, 1}, {3, 1}, {1, 1}, {4, 1}, {0, 1}, {5, 1}}},
      {"both sides, interleaved", {{1, 1}, {4, 0}, {0, 0}, {5, 1}, {3, 0}, {2, 1}}},
  };
  const size_t linksBefore = LinkPool().Size();
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const size_t first = echo_.Accepted();
    std::vector<std::unique_ptr<tests::TcpPeer>> peers;
    for (size_t i = 0; i < kLinks; i++) {
      peers.push_back(std::make_unique<tests::TcpPeer>(public_));
      ASSERT_TRUE(peers.back()->connected);
      // One byte through before the next link opens: link i is the service's connection
      // first + i.
      ASSERT_TRUE(peers.back()->Echoes("x"));
    }
    ASSERT_EQ(echo_.Accepted(), first + kLinks);

    // Every link carries its own bytes both ways at once, more than a socket's send buffer
    // holds while the service stalls; each comes back whole, in order.
    std::vector<std::thread> ts;
    std::atomic<int> whole{0};
    for (size_t i = 0; i < kLinks; i++)
      ts.emplace_back([&, i] {
        if (peers[i]->Echoes(RandomBytes(8 << 20, unsigned(i + 1)))) whole++;
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(whole.load(), int(kLinks));

    std::vector<bool> ended(kLinks, false);
    for (auto [i, byService] : ending.steps) {
      if (byService) {
        echo_.End(first + i);
      } else {
        ::shutdown(peers[i]->fd, SHUT_RDWR);
      }
      ended[i] = true;
      if (byService) {
        EXPECT_TRUE(peers[i]->Ended()) << "link " << i;
      }
      // The links not ended yet still carry bytes.
      for (size_t j = 0; j < kLinks; j++)
        if (!ended[j]) {
          EXPECT_TRUE(peers[j]->Echoes("still " + std::to_string(j))) << "link " << j;
        }
    }
    EXPECT_TRUE(client_->Proxy().WaitEmpty(10s)) << client_->Proxy().Size() << " links left";
    EXPECT_TRUE(tests::Eventually([&] { return LinkPool().Size() == linksBefore; }, 10s))
        << LinkPool().Size() - linksBefore << " links left on the server";
  }
  // The tunnel still opens links afterwards.
  tests::TcpPeer after(public_);
  ASSERT_TRUE(after.connected);
  EXPECT_TRUE(after.Echoes(RandomBytes(1 << 20, 99)));
}

// Every link's bytes, sent and echoed by all links at once, come back whole.
bool AllEcho(std::vector<std::unique_ptr<tests::TcpPeer>>& peers, size_t bytes, unsigned seed) {
  std::vector<std::thread> ts;
  std::atomic<size_t> whole{0};
  for (size_t i = 0; i < peers.size(); i++)
    ts.emplace_back([&, i] {
      if (peers[i]->Echoes(RandomBytes(bytes, seed + unsigned(i)))) whole++;
    });
  for (auto& t : ts) t.join();
  return whole.load() == peers.size();
}

TEST_F(ManyLinks, SocketsPerClientAreWhatBothSidesTake) {
  struct Case {
    const char* name;
    int lanes;        // the client asks for
    size_t maxLanes;  // the server takes
    size_t sockets;   // that carry the links
  } cases[] = {
      {"both take four", 4, 8, 4},
      {"a client that asks for one", 1, 8, 1},
      {"a server that takes one", 4, 1, 1},
      {"a server that takes two", 8, 2, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Open(k.lanes, k.maxLanes);
    ASSERT_TRUE(client_);
    ASSERT_TRUE(tests::Eventually([&] { return svc_->Tasks() == k.sockets; }, 10s))
        << svc_->Tasks();
    EXPECT_TRUE(tests::Eventually([&] { return client_->Lanes() == k.sockets - 1; }, 10s));
    ASSERT_EQ(LinkPool().Size(), 0u);
    std::vector<std::unique_ptr<tests::TcpPeer>> peers;
    for (size_t i = 0; i < 2 * k.sockets + 1; i++) {
      peers.push_back(std::make_unique<tests::TcpPeer>(public_));
      ASSERT_TRUE(peers.back()->Echoes("x"));
    }
    // Links are handed out over the sockets in turn.
    EXPECT_EQ(LinkPool().Carriers(), k.sockets);
    EXPECT_TRUE(AllEcho(peers, 2 << 20, 7));
    peers.clear();
    EXPECT_TRUE(client_->Proxy().WaitEmpty(10s));
    EXPECT_TRUE(tests::Eventually([&] { return LinkPool().Size() == 0; }, 10s));
  }
}

TEST_F(ManyLinks, LinksOfABrokenLaneGoOnOverTheFirstSocket) {
  ASSERT_TRUE(tests::Eventually([&] { return client_->Lanes() == 3 && svc_->Tasks() == 4; }, 10s))
      << client_->Lanes() << " lanes, " << svc_->Tasks() << " tasks";
  ASSERT_EQ(LinkPool().Size(), 0u);
  const size_t first = echo_.Accepted();
  constexpr size_t kLinks = 8;
  std::vector<std::unique_ptr<tests::TcpPeer>> peers;
  for (size_t i = 0; i < kLinks; i++) {
    peers.push_back(std::make_unique<tests::TcpPeer>(public_));
    ASSERT_TRUE(peers.back()->Echoes("x"));
  }
  ASSERT_EQ(LinkPool().Carriers(), 4u);
  EXPECT_TRUE(AllEcho(peers, 4 << 20, 11));

  // A lane breaks while its links are quiet: the server hands them to the first socket, the
  // client sends theirs over it, and no link ends.
  ASSERT_TRUE(client_->BreakLane(1));
  ASSERT_TRUE(tests::Eventually([&] { return svc_->Tasks() == 3 && client_->Lanes() == 2; }, 10s));
  EXPECT_TRUE(tests::Eventually([&] { return LinkPool().Carriers() == 3; }, 10s));
  EXPECT_EQ(LinkPool().Size(), kLinks);
  EXPECT_TRUE(AllEcho(peers, 1 << 20, 23));
  // New links ride the sockets left.
  peers.push_back(std::make_unique<tests::TcpPeer>(public_));
  ASSERT_TRUE(peers.back()->Echoes(RandomBytes(1 << 20, 5)));

  // Ended from both sides in turn, each link alone; the others go on.
  for (size_t i = 0; i < peers.size(); i++) {
    if (i % 2) {
      echo_.End(first + i);
      EXPECT_TRUE(peers[i]->Ended()) << "link " << i;
    } else {
      ::shutdown(peers[i]->fd, SHUT_RDWR);
    }
    for (size_t j = i + 1; j < peers.size(); j++)
      EXPECT_TRUE(peers[j]->Echoes("still " + std::to_string(j))) << "link " << j;
  }
  EXPECT_TRUE(client_->Proxy().WaitEmpty(10s)) << client_->Proxy().Size() << " links left";
  EXPECT_TRUE(tests::Eventually([&] { return LinkPool().Size() == 0; }, 10s));
  // A stopped client leaves no task on the server.
  EXPECT_TRUE(client_->StopAndWait(10s));
  EXPECT_TRUE(tests::Eventually([&] { return svc_->Tasks() == 0; }, 10s)) << svc_->Tasks();
}

}  // namespace
}  // namespace manylinks
}  // namespace tavmira::wstun
