// Encoding and decoding of control messages, tunnel ids and the version-0 id pairs.
#include "wstun/proto.h"

#include <re2/re2.h>

#include "pub/format.h"

namespace tavmira::wstun {

namespace {

// Shifts instead of copying memory, so the order is least significant byte first on every host:
// 0x10000001 goes out as 01 00 00 10.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(char(uint8_t(v >> (8 * i))));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(char(uint8_t(v >> (8 * i))));
}
// The length byte holds 255 at most; Marshal has to check the size first, since 256 would be
// written as 0.
void PutStr(std::string& out, std::string_view s) {
  out.push_back(char(uint8_t(s.size())));
  out.append(s);
}

// Reads from the front of a body; once it runs short every later field reads as zero.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  uint64_t Num(int width) {
    // pos_ moves only past bytes already checked, so the subtraction cannot go below zero. The
    // flag is sticky: after a field that did not fit, a narrower one must not be read from the
    // leftover bytes.
    if (short_ || b_.size() - pos_ < size_t(width)) {
      short_ = true;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < width; i++) v |= uint64_t(uint8_t(b_[pos_ + i])) << (8 * i);
    pos_ += width;
    return v;
  }
  std::string Str() {
    size_t n = size_t(Num(1));
    // Without this test a missing length byte would look like a genuine empty string; both give n
    // = 0.
    if (short_) return {};
    if (b_.size() - pos_ < n) {
      short_ = true;
      return std::string(n, '\0');
    }
    std::string s(b_.substr(pos_, n));
    pos_ += n;
    return s;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  bool short_ = false;
};

// whole is the token as stored, printed beside the one Token() returns: a version-1 token of 1
// shows as 1(268435457).
std::string Text(const Protocaller& m, uint32_t whole) {
  return pub::Sprintf("[proto=%s,ver=%d]{token:%d(%d),tid:%d,lid:%d,uuid:%s,addr:%s}",
                      String(m.Cmd()), m.Version(), m.Token(), whole, m.Tid64(), m.Lid(), m.Uuid(),
                      m.address());
}

}  // namespace

std::string String(BodyControlCmd c) {
  switch (c) {
    case CmdInitTunnel:
      return "InitTunnel";
    case CmdInitLink:
      return "InitLink";
    case CmdCloseLink:
      return "CloseLink";
    case CmdDestoryTunnel:
      return "DestoryTunnel";
    case CmdExceptLink:
      return "ExceptLink";
    case CmdHandshark:
      return "Handshark";
    default:
      return "Unknown";
  }
}

std::string BodyControlV1::String() const { return Text(*this, token); }
std::string BodyControlV0::String() const { return Text(*this, token); }

Result<std::string> Marshal(const Protocaller& m, int version) {
  if (m.Uuid().size() > 255 || m.address().size() > 255)
    return pub::FailText("tunnel: uuid or address longer than 255 bytes");
  std::string out;
  // 19 is 1 + 4 + 8 + 4 and two length bytes. Version 0 needs four fewer, so the reservation
  // covers both layouts.
  out.reserve(19 + m.Uuid().size() + m.address().size());
  out.push_back(char(m.Cmd()));
  if (version == 1) {
    // Clears the top four bits before setting the version, so a wide token from a version-0 record
    // cannot change the layout the receiver picks.
    Put32(out, (m.Token() & kTokenMask) | kTokenV1);
    Put64(out, m.Tid64());
    Put32(out, m.Lid());
    PutStr(out, m.Uuid());
    PutStr(out, m.address());
  } else {
    Put32(out, m.Token());
    // Only the low half of the tid fits: 0x0A0102030FA0 goes out as 0x02030FA0. PairTids exists to
    // find the full id again.
    Put32(out, uint32_t(m.Tid64()));
    Put32(out, m.Lid());
    // Address before uuid, the reverse of version 1; Unmarshal reads in the same order.
    PutStr(out, m.address());
    PutStr(out, m.Uuid());
  }
  return out;
}

Result<std::unique_ptr<Protocaller>> Unmarshal(std::string_view body) {
  Reader r(body);
  auto cmd = BodyControlCmd(r.Num(1));
  auto token = uint32_t(r.Num(4));
  // The command is tested first because a handshake's token may announce any version: 0x30000000
  // still gives a BodyControlV1, whose Version() is 3.
  if (cmd == CmdHandshark || (token >> 28) == 1) {
    auto m = std::make_unique<BodyControlV1>();
    m->cmd = cmd;
    m->token = token;
    if (cmd != CmdHandshark) {
      m->tid = r.Num(8);
      m->lid = uint32_t(r.Num(4));
      m->uuid = r.Str();
      m->addr = r.Str();
    }
    return m;
  }
  auto m = std::make_unique<BodyControlV0>();
  m->cmd = cmd;
  m->token = token;
  m->tid = uint32_t(r.Num(4));
  m->lid = uint32_t(r.Num(4));
  m->addr = r.Str();
  m->uuid = r.Str();
  return m;
}

std::string Frame(uint32_t lid, std::string_view body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  Put32(out, lid);
  out.append(body);
  return out;
}

std::string TidToAddr(uint64_t tid) {
  uint64_t ip = tid >> 16;
  return pub::Sprintf("%d.%d.%d.%d:%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                      ip & 0xFF, tid & 0xFFFF);
}

Result<uint64_t> AddrToTid(std::string_view addr) {
  static const RE2 re(
      R"(^([01]?\d{1,2}|2[0-4]\d|25[0-5])(\.([01]?\d{1,2}|2[0-4]\d|25[0-5])){3}:\d{1,}$)");
  if (!RE2::FullMatch(re2::StringPiece(addr.data(), addr.size()), re))
    return pub::Fail(pub::Errorf("addr(%s) must be like 'IP:Port'", addr));
  uint64_t ip = 0, part = 0;
  size_t i = 0;
  // Needs no bounds check, because the pattern has already ensured a colon and nothing but digits
  // and dots before it.
  for (; addr[i] != ':'; i++) {
    if (addr[i] == '.') {
      ip = ip << 8 | part;
      part = 0;
    } else {
      part = part * 10 + uint64_t(addr[i] - '0');
    }
  }
  // A dot folds in the part before it; the fourth part ends at the colon, so it is folded in here.
  ip = ip << 8 | part;
  uint64_t port = 0;
  // Masking at each digit keeps the sum small for a port of any length and gives the same result
  // as reducing at the end: 65616 becomes 80.
  for (i++; i < addr.size(); i++) port = (port * 10 + uint64_t(addr[i] - '0')) & 0xFFFF;
  return ip << 16 | port;
}

// Fills both directions under one lock, so a pair is never visible from one side only.
void PairTids::Add(uint64_t tid64, uint32_t tid32) {
  std::lock_guard g(mu_);
  t64to32_[tid64] = tid32;
  t32to64_[tid32] = tid64;
}
std::optional<uint32_t> PairTids::To32(uint64_t tid64) const {
  std::lock_guard g(mu_);
  auto it = t64to32_.find(tid64);
  if (it == t64to32_.end()) return std::nullopt;
  return it->second;
}
std::optional<uint64_t> PairTids::To64(uint32_t tid32) const {
  std::lock_guard g(mu_);
  auto it = t32to64_.find(tid32);
  if (it == t32to64_.end()) return std::nullopt;
  return it->second;
}
PairTids& pairTids() {
  static PairTids p;
  return p;
}

}  // namespace tavmira::wstun
