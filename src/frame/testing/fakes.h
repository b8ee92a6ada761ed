// Stand-in services for the tests of the server core, each as thin as those tests need:
//   NoOwners     - a user registry of given ids only (tests of the server core)
//   IdleCenter   - an object center with no tasks and no objects (tests of the main loop)
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "frame/services.h"

namespace tavmira::frame {

// A user registry that knows only the users it was given (by id) and a system id.
class NoOwners final : public Owners {
 public:
  explicit NoOwners(std::string systemID = "", std::vector<std::string> users = {})
      : sys_(std::move(systemID)), users_(std::move(users)) {}
  Status initOwners(api::RedisDataer&) override { return {}; }
  Status InitMasterOwner(api::RedisDataer&, cryp::CertPool&) override { return {}; }
  Result<std::shared_ptr<OwnerUser>> GetOwner(const std::string& uid,
                                              api::RedisDataer& db) override;
  std::string GetSystemID() override { return sys_; }

 private:
  std::string sys_;
  std::vector<std::string> users_;
};

class IdleCenter final : public MiMeiCenter {
 public:
  Status StartService(WaitGroup&, std::stop_token) override { return {}; }
};

}  // namespace tavmira::frame
