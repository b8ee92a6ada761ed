// The server's run state (idle, starting, running, stopping) with a timed wait for a state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "pub/iface.h"

namespace tavmira::tnet {

inline constexpr uint8_t StateIdle = 0;
inline constexpr uint8_t StateStarting = 1;
inline constexpr uint8_t StateRunning = 2;
inline constexpr uint8_t StateStopping = 3;

// Any task may call any operation. SetState and String take the lock; the other reads go to
// the atomic byte without it. No order of states is enforced: the callers make the moves.
class ServerState : public pub::ServerState {
 public:
  uint8_t GetState() override { return state_.load(); }
  void SetState(uint8_t s) override;
  // "Idle", "Starting", "Running", "Stopping", or "noname" for any other byte.
  std::string String() override;
  // Looks tries times, at 0, 1, ..., tries-1 seconds after the call; true at the first look
  // that sees the state; false after tries seconds; false at once for tries <= 0.
  bool Wait(uint8_t state, int tries) override;
  bool IsIdle() { return state_.load() == StateIdle; }

 private:
  std::atomic<uint8_t> state_{StateIdle};
  std::mutex lock_;  // taken by SetState and String
};

}  // namespace tavmira::tnet
