// A test node for the application package: the system database over "level" in a folder
// (reopened for restarts), the session manager over a private memory provider, and a local
// stub whose few faked calls are recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"

namespace tavmira::app::testing {

class TestEnv {
 public:
  virtual ~TestEnv() = default;
  virtual Bus* bus() = 0;
  virtual api::RedisDataer& db() = 0;
  // Closes the database and opens it again, as a restart does.
  virtual void Reopen() = 0;
  virtual int64_t Sessions() = 0;
  // Sessions made so far through the bus.
  virtual int64_t SessionsMade() = 0;
  // "Set" calls of the stub: "user|key|value" (the user of the session).
  virtual std::vector<std::string> Sets() = 0;
  // While held, the stub's Get of the key "block" waits; Blocked counts such waits.
  virtual void Hold() = 0;
  virtual void Release() = 0;
  virtual int Blocked() = 0;
};

// The ".lua" and ".tml" runners are registered once.
std::unique_ptr<TestEnv> MakeEnv(const std::string& dir);

}  // namespace tavmira::app::testing
