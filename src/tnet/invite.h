// Invitations between nodes: the invitation text (a node's id, its address groups and a code
// or a credit grant) and the stored record of an invitation code.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/value/record.h"
#include "platform/value/value.h"
#include "pub/err.h"
#include "tnet/records.h"

namespace tavmira::tnet {

// Hash of invitation codes: field = code, value = the InvCodeInfo's JSON.
inline constexpr std::string_view kNodeInvite = "\006nodeinvite";
// What a gift without invitation code grants: 1 MiB of traffic.
inline constexpr int64_t kGiftAmount = 1048576;

struct InviteInfo {
  std::string ID;    // the node that made the text
  RAddrs Addrs;      // its address groups
  std::string Gift;  // a 27-character code, or in an answer the text of a credit grant

  // Standard base64 (padded) of the binary record encoding; empty when encoding fails.
  std::string String() const;
};
pub::Result<InviteInfo> String2InviteInfo(std::string_view text);

struct InvCodeInfo {
  platform::value::Time DeadLine;
  uint64_t Money = 0;
  int64_t Count = 0;  // uses left; 0 or less: no limit
};

}  // namespace tavmira::tnet

template <>
struct tavmira::platform::value::Describe<tavmira::tnet::InviteInfo> {
  static constexpr const char* name = "InviteInfo";
  static constexpr auto fields = std::make_tuple(Field("ID", &tavmira::tnet::InviteInfo::ID),
                                                 Field("Addrs", &tavmira::tnet::InviteInfo::Addrs),
                                                 Field("Gift", &tavmira::tnet::InviteInfo::Gift));
};
template <>
struct tavmira::platform::value::Describe<tavmira::tnet::InvCodeInfo> {
  static constexpr const char* name = "InvCodeInfo";
  static constexpr auto fields =
      std::make_tuple(Field("DeadLine", &tavmira::tnet::InvCodeInfo::DeadLine),
                      Field("Money", &tavmira::tnet::InvCodeInfo::Money),
                      Field("Count", &tavmira::tnet::InvCodeInfo::Count));
};
