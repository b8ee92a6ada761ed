// What crosses a tunnel's WebSocket: the frame header, the control message in its two layouts,
// the command codes, tunnel ids and the pairing of 32- and 64-bit ids for version-0 peers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pub/err.h"

namespace tavmira::wstun {

using pub::Error;
using pub::Result;
using pub::Status;

// Host and port joined by a colon.
using Address = std::string;

// A frame is a 4-byte little-endian link id and a body; link id 0 carries control messages.
struct header {
  uint32_t Lid = 0;
};
inline constexpr size_t kHeaderSize = 4;
// Both ends read at most this much from a TCP connection per data frame.
inline constexpr size_t kMaxRead = 65530;

enum BodyControlCmd : uint8_t {
  CmdInitTunnel = 1,
  CmdInitLink = 2,
  CmdCloseLink = 3,
  CmdDestoryTunnel = 4,
  CmdLinkAlive = 5,  // a link still open after a reconnect; has no text of its own
  CmdExceptLink = 6,
  CmdHandshark = 255,
};
// "InitTunnel", ..., "Handshark"; "Unknown" for every other code.
std::string String(BodyControlCmd c);

// The version bits of a version-1 token.
inline constexpr uint32_t kTokenV1 = 0x10000000;
inline constexpr uint32_t kTokenMask = 0x0FFFFFFF;

// What both control records offer.
class Protocaller {
 public:
  virtual ~Protocaller() = default;
  virtual const Address& address() const = 0;
  virtual BodyControlCmd Cmd() const = 0;
  virtual uint32_t Lid() const = 0;
  virtual uint64_t Tid64() const = 0;
  virtual uint32_t Token() const = 0;
  virtual const std::string& Uuid() const = 0;
  virtual int Version() const = 0;
  virtual void SetToken(uint32_t v) = 0;
  // "[proto=%s,ver=%d]{token:%d(%d),tid:%d,lid:%d,uuid:%s,addr:%s}"
  virtual std::string String() const = 0;
};

// 19 bytes and the two strings: cmd, token (version in bits 28-31), tid(8), lid, uuid, address.
struct BodyControlV1 : Protocaller {
  BodyControlCmd cmd{};
  uint32_t token = 0;
  uint64_t tid = 0;
  uint32_t lid = 0;
  std::string uuid;
  Address addr;

  const Address& address() const override { return addr; }
  BodyControlCmd Cmd() const override { return cmd; }
  uint32_t Lid() const override { return lid; }
  uint64_t Tid64() const override { return tid; }
  uint32_t Tid() const { return uint32_t(tid); }
  uint32_t Token() const override { return token & kTokenMask; }
  const std::string& Uuid() const override { return uuid; }
  int Version() const override { return int(token >> 28); }
  void SetToken(uint32_t v) override { token = (v & kTokenMask) | kTokenV1; }
  std::string String() const override;
};

// 15 bytes and the two strings: cmd, token, tid(4), lid, address, uuid.
struct BodyControlV0 : Protocaller {
  BodyControlCmd cmd{};
  uint32_t token = 0;
  uint32_t tid = 0;
  uint32_t lid = 0;
  Address addr;
  std::string uuid;

  const Address& address() const override { return addr; }
  BodyControlCmd Cmd() const override { return cmd; }
  uint32_t Lid() const override { return lid; }
  uint64_t Tid64() const override { return tid; }
  uint32_t Token() const override { return token; }
  const std::string& Uuid() const override { return uuid; }
  int Version() const override { return 0; }
  void SetToken(uint32_t v) override { token = v; }
  std::string String() const override;
};

// The body of m in the given version (1, else 0). A uuid or address over 255 bytes cannot be
// carried by its one length byte and is refused.
Result<std::string> Marshal(const Protocaller& m, int version);
// Never fails: fields the body does not hold in full read as zero or empty. Command 255 gives
// a version-1 record with command and token only; otherwise the token's top four bits pick
// the layout (1: version 1, anything else: version 0).
Result<std::unique_ptr<Protocaller>> Unmarshal(std::string_view body);

// A whole frame: the little-endian link id followed by body.
std::string Frame(uint32_t lid, std::string_view body);

// tid = IPv4 (big-endian number) << 16 | port.
std::string TidToAddr(uint64_t tid);
// Four decimal parts 0..255 (leading zeros allowed), a colon and digits; the port keeps its
// low 16 bits. Else "addr(%s) must be like 'IP:Port'".
Result<uint64_t> AddrToTid(std::string_view addr);

// The process-wide pairing of full tids with the 32 bits a version-0 peer sees.
class PairTids {
 public:
  void Add(uint64_t tid64, uint32_t tid32);
  std::optional<uint32_t> To32(uint64_t tid64) const;
  std::optional<uint64_t> To64(uint32_t tid32) const;

 private:
  mutable std::mutex mu_;  // guards both tables
  std::map<uint64_t, uint32_t> t64to32_;
  std::map<uint32_t, uint64_t> t32to64_;
};
PairTids& pairTids();

}  // namespace tavmira::wstun
