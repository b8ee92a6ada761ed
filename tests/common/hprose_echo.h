// For the benchmarks of Hprose calls: the npm hprose echo service under Node.js, and a
// measure of echo calls per second from concurrent clients of ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// The options every echo benchmark takes: [--seconds S] [--rounds R] [--max-calls N]. Every
// case runs for S seconds (default 2, 0.1 to 60) or N calls (default 5,000,000), whichever
// ends first; with R rounds (default 1, at most 10) the best round of each side is kept.
struct EchoOptions {
  std::chrono::steady_clock::duration length = std::chrono::seconds(2);
  int rounds = 1;
  uint64_t max_calls = 5'000'000;
};
// The options of argv; none (after printing the usage of name) when they are not understood.
std::optional<EchoOptions> ParseEchoOptions(int argc, char** argv, const char* name);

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
