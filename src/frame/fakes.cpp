// The stand-in services of frame/fakes.h.
#include "frame/fakes.h"

#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>

#include "frame/identity.h"
#include "frame/objcenter.h"
#include "frame/server.h"
#include "frame/webapi.h"
#include "pub/format.h"

namespace tavmira::frame {

namespace {

// Carries nothing but an id. Both session callbacks are empty, so code that reports sessions to
// their owner can run against it without building up state.
class FakeUser final : public OwnerUser {
 public:
  explicit FakeUser(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void AppendSession(const std::string&) override {}
  void OnSessionDestory(const std::string&) override {}

 private:
  std::string id_;
};

}  // namespace

// ---- users ----

Result<std::shared_ptr<OwnerUser>> NoOwners::GetOwner(const std::string& uid, api::RedisDataer&) {
  // An empty uid is refused before the lookup, so it fails even if sys_ is empty. A successful
  // call builds a new object, so two lookups of one uid give distinct pointers.
  if (!uid.empty() && (uid == sys_ || std::find(users_.begin(), users_.end(), uid) != users_.end()))
    return std::shared_ptr<OwnerUser>(std::make_shared<FakeUser>(uid));
  return pub::Fail(pub::NewErr(1010, "user[%s] not found!")->Format(uid));
}

// The members are factories that run only when called, so a caller may replace single ones first.
Services DefaultServices() {
  Services m;
  m.sessions = [](std::string_view cfg) { return session::NewManager("memory", cfg); };
  m.owners = [](TavmiraServer& s) { return NewUserOwners(s); };
  m.net = [](TavmiraServer& s) { return NewTnetNet(s, s.ListenHost); };
  m.center = [](TavmiraServer& s) { return NewObjectCenter(s); };
  return m;
}

}  // namespace tavmira::frame
