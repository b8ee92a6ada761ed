// Stopping the program on a broken invariant (a programming error, never outside input).
#pragma once

#include <string_view>

namespace tavmira::mimei::mmdb::dbpub::detail {

// Writes msg to standard error and aborts.
[[noreturn]] void Fatal(std::string_view msg);

}  // namespace tavmira::mimei::mmdb::dbpub::detail
