// The in-memory lock system: write locks, exclusive or shared, depth 0 or infinity, with
// timeouts. Expired locks are dropped lazily at each call.
#include <sys/random.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/webdav/webdav.h"

namespace tavmira::platform::webdav {

namespace {

// True when name is root or lies below it (names are cleaned, "/" is the top).
bool AtOrBelow(std::string_view name, std::string_view root) {
  if (name == root) return true;
  // The top needs its own case: the test below looks for a slash right after the root's text, and
  // in "/z" the character after "/" is "z". For "/ab" and "/a" that same test finds "b" and
  // correctly says no.
  if (root == "/") return true;
  return name.size() > root.size() && name.substr(0, root.size()) == root &&
         name[root.size()] == '/';
}

// A depth 0 lock covers its root alone; any other covers the whole tree below as well.
bool LockCovers(const LockDetails& d, std::string_view name) {
  return d.ZeroDepth ? name == d.Root : AtOrBelow(name, d.Root);
}

std::string NewToken() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until
    // all 16 are there.
    if (n > 0) got += size_t(n);
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  // The text takes 16 characters for the prefix and 36 for the number, 52 in all, plus the closing
  // NUL.
  char s[64];
  std::snprintf(
      s, sizeof s,
      "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
  return s;
}

// Keeps the locks in one table keyed by token. The public methods take the mutex, and those given
// a time purge first, so the rest of their code sees live locks only. Time comes from the caller
// and is never read here.
class MemLS final : public LockSystem {
 public:
  Result<std::string> Create(Clock::time_point now, const LockDetails& d) override {
    std::lock_guard g(mu_);
    Purge(now);
    size_t mine = 0;
    for (const auto& [tok, l] : locks_) {
      // Checked both ways: a held deep lock on "/a" blocks "/a/b", and a wanted deep lock on "/a"
      // is blocked by one held on "/a/b". Two overlapping locks may stand together only if both
      // are shared.
      bool overlap = LockCovers(l.Details, d.Root) || LockCovers(d, l.Details.Root);
      if (overlap && (!l.Details.Shared || !d.Shared)) return pub::Fail(ErrLocked);
      if (l.Details.User == d.User) mine++;
    }
    // The limits count live locks, as expired ones went in Purge. Reaching a limit gives the same
    // ErrLocked as a conflict.
    if (mine >= MaxLocksPerUser || locks_.size() >= MaxLocks) return pub::Fail(ErrLocked);
    ActiveLock l{NewToken(), d, Expiry(now, d.Duration)};
    // Copied first, because l is moved into the table and the token is still needed as key and
    // result.
    std::string tok = l.Token;
    locks_.emplace(tok, std::move(l));
    return tok;
  }

  Result<ActiveLock> Refresh(Clock::time_point now, std::string_view user, std::string_view token,
                             std::chrono::seconds d) override {
    std::lock_guard g(mu_);
    Purge(now);
    auto it = locks_.find(std::string(token));
    if (it == locks_.end() || it->second.Details.User != user) return pub::Fail(ErrNoSuchLock);
    it->second.Details.Duration = d;
    // Counts from now and does not add to the old end: a refresh for 10 s at second 9 ends at 19.
    // A token of another user gets the same answer as an unknown one.
    it->second.Expiry = Expiry(now, d);
    return it->second;
  }

  Status Unlock(Clock::time_point now, std::string_view user, std::string_view token,
                std::string_view name) override {
    std::lock_guard g(mu_);
    Purge(now);
    auto it = locks_.find(std::string(token));
    if (it == locks_.end() || it->second.Details.User != user) return pub::Fail(ErrNoSuchLock);
    // The name need not be the lock's root; a deep lock on "/i" can be released through
    // "/i/below".
    if (!LockCovers(it->second.Details, name)) return pub::Fail(ErrInvalid);
    locks_.erase(it);
    return {};
  }

  // Succeeds if no lock stands in the way of any target. An exclusive lock must be held by this
  // user with its token among those given; of shared locks, one held is enough. A target no lock
  // affects needs no token.
  Status Confirm(Clock::time_point now, std::string_view user, std::span<const LockTarget> targets,
                 std::span<const std::string> tokens) override {
    std::lock_guard g(mu_);
    Purge(now);
    auto held = [&](const std::string& tok, const ActiveLock& l) {
      if (l.Details.User != user) return false;
      for (const auto& t : tokens) {
        if (t == tok) return true;
      }
      return false;
    };
    for (const LockTarget& t : targets) {
      bool anyShared = false, sharedHeld = false;
      for (const auto& [tok, l] : locks_) {
        // With WithMembers, locks rooted below the target count too, as when a whole tree is
        // removed.
        bool affects =
            LockCovers(l.Details, t.Name) || (t.WithMembers && AtOrBelow(l.Details.Root, t.Name));
        if (!affects) continue;
        if (l.Details.Shared) {
          anyShared = true;
          sharedHeld = sharedHeld || held(tok, l);
        } else if (!held(tok, l)) {
          return pub::Fail(ErrLocked);
        }
      }
      if (anyShared && !sharedHeld) return pub::Fail(ErrLocked);
    }
    return {};
  }

  // Asks about the token alone and does not check the user, unlike Refresh, Unlock and Confirm.
  bool Covers(Clock::time_point now, std::string_view token, std::string_view name) override {
    std::lock_guard g(mu_);
    Purge(now);
    auto it = locks_.find(std::string(token));
    return it != locks_.end() && LockCovers(it->second.Details, name);
  }

  // Returns copies, so the result stays valid after the mutex is released. Deep locks on a parent
  // are included.
  std::vector<ActiveLock> Discover(Clock::time_point now, std::string_view name) override {
    std::lock_guard g(mu_);
    Purge(now);
    std::vector<ActiveLock> out;
    for (const auto& [tok, l] : locks_) {
      if (LockCovers(l.Details, name)) out.push_back(l);
    }
    return out;
  }

  bool Idle(Clock::time_point now) override {
    std::lock_guard g(mu_);
    Purge(now);
    return locks_.empty();
  }

  void Forget(std::string_view name) override {
    std::lock_guard g(mu_);
    // Drops the locks rooted at or below name; a deep lock on a parent of name stays.
    std::erase_if(locks_, [&](const auto& e) { return AtOrBelow(e.second.Details.Root, name); });
  }

 private:
  static std::optional<Clock::time_point> Expiry(Clock::time_point now, std::chrono::seconds d) {
    // No value stands for a lock that never expires; Purge passes over it.
    if (d == InfiniteTimeout) return std::nullopt;
    return now + d;
  }

  // The caller must hold mu_, which cannot be locked twice. A lock is gone at the very moment it
  // expires, not just after it.
  void Purge(Clock::time_point now) {
    std::erase_if(locks_,
                  [&](const auto& e) { return e.second.Expiry && *e.second.Expiry <= now; });
  }

  std::mutex mu_;  // guards locks_
  std::unordered_map<std::string, ActiveLock> locks_;
};

}  // namespace

// Each call makes a separate, empty table, so systems that must see one another's locks have to
// share the pointer.
std::shared_ptr<LockSystem> NewMemLS() { return std::make_shared<MemLS>(); }

}  // namespace tavmira::platform::webdav
