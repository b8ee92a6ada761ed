// The text forms of addresses that requests carry and URLs take: the host of a "host:port", a
// port named by a caller, and host and port joined again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavmira::frame {

// The host of "host:port", "[v6]:port", "[v6]" or a bare host.
std::string SplitHost(std::string_view hostport);

// A port named by a caller: decimal digits only, from 1 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text);

// "a.b.c.d:port" or "[v6]:port": the form a URL takes for host and port.
std::string JoinHostPort(const std::string& ip, uint16_t port);

}  // namespace tavmira::frame
