// The text forms of addresses, as the request-context variables and the routes read them.
#include "frame/ops/addr.h"

namespace tavmira::frame {

std::string SplitHost(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    return std::string(end == std::string_view::npos ? hp.substr(1) : hp.substr(1, end - 1));
  }
  auto colon = hp.find(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && hp.find(':', colon + 1) != std::string_view::npos)
    return std::string(hp);
  return std::string(hp.substr(0, colon));
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

std::string JoinHostPort(const std::string& ip, uint16_t port) {
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace tavmira::frame
