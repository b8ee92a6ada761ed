// For the benchmarks of Hprose calls: the npm hprose echo service under Node.js, and a
// measure of echo calls per second from concurrent clients of ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/common/helpers.h"

namespace tavmira::tests {

// The npm echo service (bench/hprose/echo_service.js), on WebSocket and HTTP at one port.
struct NpmEcho {
  std::unique_ptr<Process> proc;
  uint16_t port = 0;  // 0: not running, and why says why
  std::string why;
  // Asks it to leave (killed after 2 s). Idempotent; also done at destruction.
  void Stop();
  NpmEcho() = default;
  NpmEcho(NpmEcho&&) = default;
  NpmEcho& operator=(NpmEcho&&) = default;
  ~NpmEcho() { Stop(); }
};
// Starts the service; without node, without the npm packages or when it does not report
// ready within 10 s, port stays 0.
NpmEcho StartNpmEcho();

struct CallRate {
  double per_s = 0;
  uint64_t calls = 0;
  std::string error;  // the first failed call, when one failed
};
// clients connections to url (WebSocket or HTTP by its scheme), each calling "echo" in a loop
// from its own thread, until length has passed or max_calls calls have been made between
// them. The first calls of each client (opening its connection) are not measured; the first
// failed call ends the run.
CallRate MeasureEcho(const std::string& url, int clients,
                     std::chrono::steady_clock::duration length, uint64_t max_calls);

}  // namespace tavmira::tests
