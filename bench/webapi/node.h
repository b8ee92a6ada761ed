// The tavmira program for the benchmarks that drive it from outside: started in a temporary
// data directory on a free port of 127.0.0.1, its output read and dropped by a thread of its own
// while it runs (so that its log never blocks it, and this process neither keeps nor searches a
// line per data call), ended by SIGTERM.
#pragma once

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/common/helpers.h"

namespace tavmira::bench {

class Node {
 public:
  // program: the tavmira program's path; prefix names the data directory.
  Node(std::string program, std::string_view prefix) : program_(std::move(program)), dir_(prefix) {}
  bool Start(std::string& why) {
    using namespace std::chrono_literals;
    port_ = tests::FreePort();
    std::filesystem::create_symlink(program_, dir_.File("tavmira"));
    std::ofstream(dir_.File("SystemVars.json"))
        << "{\"servicePort\":" << port_ << ",\"ListenHost\":\"127.0.0.1\"}";
    p_ = std::make_unique<tests::Process>(dir_.File("tavmira"), std::vector<std::string>{});
    if (!p_->Started()) {
      why = "cannot start " + program_;
      return false;
    }
    std::string out = p_->ReadUntil(" running\n", 60s);
    if (out.find(" running\n") == std::string::npos) {
      why = "the node did not start: " + out;
      return false;
    }
    drain_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) p_->Discard(200ms);
    });
    return true;
  }
  ~Node() {
    using namespace std::chrono_literals;
    // Without a child there is no id to signal (kill(-1) would reach every process).
    if (!p_ || !p_->Started()) return;
    drain_ = {};  // joined: the output is this thread's again
    ::kill(p_->Pid(), SIGTERM);
    p_->ReadUntil("Tavmira Server Stopped", 15s);
    (void)p_->Wait(5s);
  }
  std::string WsUrl() const { return fmt::format("ws://127.0.0.1:{}/ws/", port_); }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return p_->Pid(); }

 private:
  std::string program_;
  tests::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<tests::Process> p_;
  std::jthread drain_;
};

}  // namespace tavmira::bench
