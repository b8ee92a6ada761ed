// The server state.
#include "tnet/state.h"

#include <chrono>
#include <thread>

namespace tavmira::tnet {

void ServerState::SetState(uint8_t s) {
  std::lock_guard g(lock_);
  // The store is atomic in itself, so readers that skip the lock get a whole value; the lock only
  // orders this against String.
  state_.store(s);
}

std::string ServerState::String() {
  std::lock_guard g(lock_);
  switch (state_.load()) {
    case StateIdle:
      return "Idle";
    case StateStarting:
      return "Starting";
    case StateRunning:
      return "Running";
    case StateStopping:
      return "Stopping";
    default:
      return "noname";
  }
}

bool ServerState::Wait(uint8_t state, int tries) {
  for (int i = 0; i < tries; i++) {
    if (state_.load() == state) return true;
    std::this_thread::yield();
    // A state that comes and goes between two looks is missed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

}  // namespace tavmira::tnet
