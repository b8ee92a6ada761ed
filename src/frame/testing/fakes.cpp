// The stand-in services of frame/testing/fakes.h.
#include "frame/testing/fakes.h"

#include <algorithm>

#include "pub/err.h"

namespace tavmira::frame {

namespace {

// Carries an id and nothing else: the session calls are accepted and leave no trace, so a test
// cannot read sessions back from it.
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
  // An empty uid is refused before the comparisons, so it cannot match an empty system id. Each
  // successful lookup makes a new object.
  if (!uid.empty() && (uid == sys_ || std::find(users_.begin(), users_.end(), uid) != users_.end()))
    return std::shared_ptr<OwnerUser>(std::make_shared<FakeUser>(uid));
  return pub::Fail(pub::NewErr(1010, "user[%s] not found!")->Format(uid));
}

}  // namespace tavmira::frame
