// A dorvet logger for tests that keeps every line, to be searched or waited for.
#pragma once

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dorvet/dorvet.h"
#include "pub/format.h"

namespace tavmira::dorvet::testing {

// Formats each logged message into a line and keeps it under a mutex, so a test can search the
// lines while other threads are still logging.
class Lines final : public Logger {
 public:
  void Logv(int, std::string_view f, std::span<const platform::value::Value> a) override {
    std::lock_guard g(mu);
    lines.push_back(pub::SprintfValues(f, a));
  }
  bool Has(std::string_view s) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  bool WaitFor(std::string_view s, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    // The search comes before the deadline check, so even a zero wait looks once. The mutex is
    // free during the sleep, which lets new lines arrive.
    while (!Has(s)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
};

}  // namespace tavmira::dorvet::testing
