// An I/O thread's loop that looks for more work for a moment before it sleeps in the reactor.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace tavmira::platform::iopoll {

// How long an I/O thread keeps polling after a handler: a connection's next message mostly
// comes within that, and a message to a sleeping thread costs its sender a wake-up of it.
inline constexpr auto kPoll = std::chrono::microseconds(50);

// Runs ioc like run() until it stops or runs out of work, polling for kPoll after each handler.
inline void RunPolling(boost::asio::io_context& ioc) {
  using clk = std::chrono::steady_clock;
  while (ioc.run_one() > 0) {
    auto until = clk::now() + kPoll;
    while (!ioc.stopped() && clk::now() < until) {
      if (ioc.poll() > 0) until = clk::now() + kPoll;
    }
    if (ioc.stopped()) return;
  }
}

}  // namespace tavmira::platform::iopoll
