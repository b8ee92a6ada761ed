// Every line of the program's default log kept for a test to search, from the first call of
// CapturedLogs() on (the capture then stays the log's base for the whole program).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tavmira::tests {

class LogCapture : public log::BaseLogger {
 public:
  void Close() override {}
  void Flush() override {}
  void WriteMsg(int, std::string msg) override {
    std::lock_guard g(mu);
    lines.push_back(std::move(msg));
  }
  bool Has(std::string_view text) { return Count(text) > 0; }
  size_t Count(std::string_view text) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard g(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
};

inline std::shared_ptr<LogCapture> CapturedLogs() {
  static auto c = [] {
    auto c = std::make_shared<LogCapture>();
    log::DefaultLog().SetBase(c);
    return c;
  }();
  return c;
}

}  // namespace tavmira::tests
