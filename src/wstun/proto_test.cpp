// The wire format: golden bytes of control messages in both layouts, decoding of short and odd
// bodies, tunnel ids and addresses, and the frame layer's reader over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "wstun/wstun.h"

namespace tavmira::wstun {
namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error; each is cut to
// one byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}
// Built by count, because a literal turned into a string would end at its first zero byte.
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// SetToken stores 0x10000001 while Token() gives 1, which is why the same record yields a plain 1
// in the version-0 bytes. The tid and lid stay zero.
BodyControlV1 Request(std::string uuid, std::string addr) {
  BodyControlV1 m;
  m.cmd = CmdInitTunnel;
  m.SetToken(1);
  m.uuid = std::move(uuid);
  m.addr = std::move(addr);
  return m;
}

TEST(Wire, GoldenBytes) {
  BodyControlV1 hello;
  hello.cmd = CmdHandshark;
  hello.token = kTokenV1;
  BodyControlV1 big;
  big.cmd = CmdInitLink;
  // The high half 0x0A01 has no room in version 0; the low half 0x02030FA0 appears in the expected
  // bytes as A0 0F 03 02.
  big.tid = 0x0A0102030FA0;
  big.lid = 7;
  struct Case {
    const char* name;
    // A reference, so records of either layout could be listed. The temporaries from Request live
    // as long as the array, because brace initialisation of an aggregate extends their lifetime.
    const Protocaller& m;
    int version;
    std::string want;
  } cases[] = {
      {"announcement", hello, 1,
       Bytes({0xFF, 0, 0, 0, 0x10}) + Zeros(8) + Zeros(4) + Bytes({0, 0})},
      {"request v1", Request("ab", "127.0.0.1:8080"), 1,
       Bytes({1, 1, 0, 0, 0x10}) + Zeros(12) +
           "\x02"
           "ab"
           "\x0e"
           "127.0.0.1:8080"},
      {"request v0", Request("ab", "127.0.0.1:8080"), 0,
       Bytes({1, 1, 0, 0, 0}) + Zeros(8) +
           "\x0e"
           "127.0.0.1:8080"
           "\x02"
           "ab"},
      {"wide tid in v0", big, 0, Bytes({2, 0, 0, 0, 0, 0xA0, 0x0F, 0x03, 0x02, 7, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.m, c.version);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(Frame(0, *Marshal(hello, 1)).size(), 4u + 19u);
  // 35 is 19 fixed bytes, 2 for the uuid and 14 for the address; the other 4 are the link id.
  EXPECT_EQ(Frame(0, *Marshal(Request("ab", "127.0.0.1:8080"), 1)).size(), 4u + 35u);
  EXPECT_EQ(Marshal(Request("ab", "1.2.3.4:80"), 1)->size(), 31u);
  // Version 0 is four bytes shorter for the same strings, 15 + 2 + 10 against 19 + 2 + 10, because
  // its tid is half as wide.
  EXPECT_EQ(Marshal(Request("ab", "1.2.3.4:80"), 0)->size(), 27u);
}

TEST(Wire, RoundTripInBothLayouts) {
  BodyControlV1 m = Request("uuid-1", "10.0.0.1:22");
  // Wider than 32 bits on purpose: version 1 must return it whole, version 0 only 0x00011F90. The
  // lid below has its top bit set, so a signed conversion on the way would show in the printed
  // text.
  m.tid = 0x7F0000011F90;
  m.lid = 0xDEADBEEF;
  for (int v : {0, 1}) {
    auto back = Unmarshal(*Marshal(m, v));
    ASSERT_TRUE(back);
    const Protocaller& p = **back;
    EXPECT_EQ(p.Version(), v);
    EXPECT_EQ(p.Cmd(), CmdInitTunnel);
    EXPECT_EQ(p.Token(), 1u);
    EXPECT_EQ(p.Tid64(), v == 1 ? m.tid : uint64_t(uint32_t(m.tid)));
    EXPECT_EQ(p.Lid(), m.lid);
    EXPECT_EQ(p.Uuid(), m.uuid);
    EXPECT_EQ(p.address(), m.addr);
  }
  // 268435457 is 0x10000001, the stored token with its version bits, next to the bare token 1.
  EXPECT_EQ(m.String(),
            "[proto=InitTunnel,ver=1]{token:1(268435457),tid:139637976801168,lid:3735928559,"
            "uuid:uuid-1,addr:10.0.0.1:22}");
}

TEST(Wire, OddBodiesDecodeWithoutFailing) {
  // Empty: command 0 of version 0, every field zero.
  auto e = Unmarshal("");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->Cmd(), 0);
  EXPECT_EQ((*e)->Version(), 0);
  EXPECT_EQ((*e)->Token(), 0u);
  EXPECT_EQ((*e)->Tid64(), 0u);
  EXPECT_EQ((*e)->String(), "[proto=Unknown,ver=0]{token:0(0),tid:0,lid:0,uuid:,addr:}");
  // Top bits 2 and above decode as version 0 with the whole token.
  auto v2 = Unmarshal(Bytes({1, 5, 0, 0, 0x20}));
  EXPECT_EQ((*v2)->Version(), 0);
  EXPECT_EQ((*v2)->Token(), 0x20000005u);
  // An announcement keeps its announced version and reads nothing more.
  auto a = Unmarshal(Bytes({0xFF, 0, 0, 0, 0x30, 9, 9, 9}));
  EXPECT_EQ((*a)->Version(), 3);
  EXPECT_EQ((*a)->Tid64(), 0u);
  // A string longer than the rest reads as that many zeros; later fields are empty.
  auto s = Unmarshal(Bytes({1, 0, 0, 0, 0x10}) + Zeros(12) + Bytes({5}) + "ab");
  EXPECT_EQ((*s)->Uuid(), Zeros(5));
  EXPECT_EQ((*s)->address(), "");
  EXPECT_EQ(String(BodyControlCmd(5)), "Unknown");
  EXPECT_EQ(String(CmdDestoryTunnel), "DestoryTunnel");
  EXPECT_EQ(String(CmdHandshark), "Handshark");
}

TEST(Wire, LongStringsAreRefused) {
  // 256 is the first size the length byte cannot hold; 255, tried below in the other layout, must
  // still pass.
  auto r = Marshal(Request(std::string(256, 'u'), "1.2.3.4:80"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error_(), "tunnel: uuid or address longer than 255 bytes");
  EXPECT_TRUE(Marshal(Request(std::string(255, 'u'), "1.2.3.4:80"), 0));
}

TEST(Wire, TunnelIds) {
  EXPECT_EQ(TidToAddr(0x0A0102030FA0), "10.1.2.3:4000");
  struct Case {
    const char* addr;
    // No value means the address has to be refused.
    std::optional<uint64_t> tid;
  } cases[] = {
      {"10.1.2.3:4000", 0x0A0102030FA0},
      {"010.001.2.3:80", (uint64_t(0x0A010203) << 16) | 80},
      {"1.2.3.4:65616", (uint64_t(0x01020304) << 16) | 80},
      {"255.255.255.255:0", uint64_t(0xFFFFFFFF) << 16},
      {"256.1.1.1:80", std::nullopt},
      {"example.com:80", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4:80\n", std::nullopt},
  };
  // 65616 is 65536 + 80, so its port comes out as 80. The case with a trailing newline checks that
  // the pattern is held to the very end of the text, and 256 that a part above 255 is refused
  // rather than wrapped.
  for (const auto& c : cases) {
    auto got = AddrToTid(c.addr);
    if (c.tid) {
      ASSERT_TRUE(got) << c.addr;
      EXPECT_EQ(*got, *c.tid) << c.addr;
    } else {
      ASSERT_FALSE(got) << c.addr;
      EXPECT_EQ(got.error().Error_(), std::string("addr(") + c.addr + ") must be like 'IP:Port'");
    }
  }
  // The table is shared by the whole process, so this pair stays filed for tests that run later in
  // it.
  pairTids().Add(0x0A0102030FA0, 0x02030FA0);
  EXPECT_EQ(pairTids().To64(0x02030FA0), 0x0A0102030FA0u);
  EXPECT_EQ(pairTids().To32(0x0A0102030FA0), 0x02030FA0u);
  EXPECT_FALSE(pairTids().To64(1));
}

// A client end written by hand over a socket pair, for the frame layer's reader.
class Recorder : public Parser {
 public:
  // Keeps a copy of the body, since the view does not own its bytes, and wakes WaitFor after each
  // frame.
  Status Parse(const header& h, std::string_view body) override {
    std::lock_guard g(mu);
    got.push_back({h.Lid, std::string(body)});
    cv.notify_all();
    return {};
  }
  // The condition is checked under the lock before waiting, so frames recorded before the call
  // count too. False means that n frames did not arrive within ten seconds.
  bool WaitFor(size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  std::mutex mu;  // guards got
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> got;
};

// Two connected WebSocket ends in one process, without a handshake or a network port. Tests move
// server into the tunConn under test and keep client to play the peer.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server = std::make_unique<WsConn>(sv[0], WsConn::Options{});
    WsConn::Options c;
    c.client = true;
    client = std::make_unique<WsConn>(sv[1], c);
  }
  // A failed ASSERT here leaves only Send, not the calling test, which then goes on to its own
  // checks.
  void Send(int op, std::string_view payload) {
    std::lock_guard g(client->WriteLock());
    ASSERT_TRUE(client->WriteMessage(op, payload, std::chrono::seconds(5)));
  }
  std::unique_ptr<WsConn> server, client;
};

TEST(FrameLayer, TextSkippedShortHeaderEndsReader) {
  Pair p;
  Recorder rec;
  // rec is handed over as a bare pointer, so it is declared before conn and therefore destroyed
  // after it.
  auto conn = std::make_shared<tunConn>(std::move(p.server), &rec);
  Signal done;
  auto result = conn->Start(done);
  p.Send(WsConn::Text, "hello");
  p.Send(WsConn::Binary, Frame(7, "data"));
  // Three bytes cannot hold the 4-byte link id. This message, unlike the text one before it, must
  // end the reader.
  p.Send(WsConn::Binary, "abc");
  // Waits with a limit before get(), which would otherwise block the test forever if the reader
  // did not end.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get().Error_(), "unexpected EOF");
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].first, 7u);
  EXPECT_EQ(rec.got[0].second, "data");
  done.Fire();
}

TEST(FrameLayer, PingsAnsweredSendsFramedOversizeEnds) {
  Pair p;
  Recorder rec;
  // p.client keeps ownership; the plain pointer only shortens the calls below.
  WsConn* client = p.client.get();
  auto conn = std::make_shared<tunConn>(std::move(p.server), &rec);
  Signal done;
  auto result = conn->Start(done);
  bool ponged = false;
  client->onPong = [&] { ponged = true; };
  p.Send(WsConn::Ping, "x");
  // Four bytes in all: a frame with a link id and an empty body is complete and has to reach the
  // parser.
  p.Send(WsConn::Binary, Frame(1, ""));  // seen after the ping was answered
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_TRUE(conn->SendMsg(header{0x01020304}, "body"));
  auto m = client->ReadMessage();  // the pong is read on the way
  ASSERT_TRUE(m);
  EXPECT_TRUE(ponged);
  EXPECT_EQ(m->first, WsConn::Binary);
  // Link id 0x01020304 must leave with its lowest byte first.
  EXPECT_EQ(m->second, Bytes({4, 3, 2, 1}) + "body");
  // One byte over 66 KiB, and thus well above the largest data frame, kMaxRead plus the 4-byte
  // header.
  p.Send(WsConn::Binary, std::string(66 * 1024 + 1, 'x'));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get().Error_(), "websocket: read limit exceeded");
  done.Fire();
}

// A fragment's length in the 64-bit form that, added to what the message holds so far or to
// the frame's head, comes round past zero must still be refused as too long.
TEST(FrameLayer, HugeFragmentLengthsAreRefused) {
  struct Case {
    const char* name;
    uint64_t len;      // of the continuation fragment
    size_t first;      // bytes of the first fragment
    std::string tail;  // bytes sent after the fragment's head
    bool fin;
    // When false, the mask is left out, so the length has to be refused from the first ten bytes
    // of the head alone.
    bool maskSent = true;
  };
  // Sums are modulo 2^64 and a masked head with a 64-bit length takes 2 + 8 + 4 = 14 bytes. A
  // length of 2^64 - 1 plus the 1 byte held gives 0; 2^64 - 14 plus the head gives 0; 2^64 - 11
  // plus the head gives 3, fewer than the bytes received.
  const Case cases[] = {
      {"wraps the message size", ~uint64_t(0), 1, "", true},
      {"wraps head and length to zero", uint64_t(0) - 14, 20, "", false},
      {"wraps past the bytes received", uint64_t(0) - 11, 20, "", false},
      {"wraps with bytes behind it", uint64_t(0) - 14, 20, "xyz", false},
      {"top bit set", uint64_t(1) << 63, 1, "", true},
      {"wraps before its mask came", uint64_t(0) - 11, 20, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    auto conn = std::make_shared<tunConn>(std::make_unique<WsConn>(sv[0], WsConn::Options{}), &rec);
    Signal done;
    auto result = conn->Start(done);
    // Client frames with an all-zero mask, so the payload goes as it is.
    std::string raw = Bytes({0x02, 0x80 | int(c.first), 0, 0, 0, 0}) + std::string(c.first, 'a');
    // Opcode 0 continues the message begun by the first fragment, which was sent without the final
    // bit; 0x80 marks the last fragment.
    raw += char(c.fin ? 0x80 : 0x00);
    // The mask bit with length code 127, which says that a 64-bit length follows.
    raw += char(0x80 | 127);
    // WebSocket lengths are big-endian, unlike the link id inside the payload, so the highest byte
    // goes first.
    for (int i = 7; i >= 0; i--) raw += char(uint8_t(c.len >> (8 * i)));
    if (c.maskSent) raw += Zeros(4) + c.tail;
    ASSERT_EQ(::send(sv[1], raw.data(), raw.size(), MSG_NOSIGNAL), ssize_t(raw.size()));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get().Error_(), "websocket: read limit exceeded");
    // The first fragment was valid, but a message that never completes must not reach the parser
    // even in part.
    EXPECT_TRUE(rec.got.empty());
    done.Fire();
    ::close(sv[1]);
  }
}

TEST(FrameLayer, HeartbeatClosesSilentPeerAndSendResetsCount) {
  Pair p;
  Recorder rec;
  auto conn = std::make_shared<tunConn>(std::move(p.server), &rec);
  conn->SetHeatTickerPeriod(std::chrono::milliseconds(50), nullptr);
  Signal done;
  auto result = conn->Start(done);
  // Sends that succeed start the count again: the connection stays for many periods.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(conn->SendMsg(header{1}, "x"));
    // Serves as both the pause and the check: 20 rounds of 20 ms last at least 400 ms, eight
    // periods of 50 ms, whereas a count that was not reset would end the connection at the fourth
    // tick, after about 200 ms.
    EXPECT_NE(result.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  }
  // The peer never reads, so no pong comes back; the fourth tick closes.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(conn->tickCount(), 3);
  done.Fire();
}

TEST(FrameLayer, HeartbeatClosesWithoutWaitingForAStuckWriter) {
  Pair p;
  Recorder rec;
  auto conn = std::make_shared<tunConn>(std::move(p.server), &rec);
  conn->SetHeatTickerPeriod(std::chrono::milliseconds(50), nullptr);
  Signal done;
  auto result = conn->Start(done);
  // Held to the end of the test, so the close has to come about without this lock. Being declared
  // after conn, the guard is released before conn goes away.
  std::lock_guard stuck(conn->Ws().WriteLock());  // a writer that never finishes
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  done.Fire();
}

TEST(FrameLayer, StalledWriteClosesTheConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  WsConn::Options o;
  // Short, so that the stall is noticed well within the test's own limit of five seconds.
  o.writeTimeout = std::chrono::milliseconds(200);
  Recorder rec;
  auto conn = std::make_shared<tunConn>(std::make_unique<WsConn>(sv[0], o), &rec);
  Signal done;
  auto result = conn->Start(done);
  // The peer end never reads.
  std::string big(60000, 'x');
  Status s;
  // The first sends succeed while the socket buffers fill, so the loop runs until one fails. 1000
  // blocks of 60000 bytes are 60 MB, a bound that keeps the test finite if no send ever fails.
  for (int i = 0; i < 1000 && s; i++) s = conn->SendMsg(header{1}, big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error_(), "write: i/o timeout");
  // The peer's end is still open here, so it is the failed write, not a hang-up, that ends the
  // connection.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  done.Fire();
  ::close(sv[1]);
}

}  // namespace
}  // namespace tavmira::wstun
