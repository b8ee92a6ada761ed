// Users of the node: the user object with its key and sessions, the information record (Man)
// with its stored text and binary forms, and the error values of the package.
//
// Stored rows (system database): hash "howners", field user id = "(" + the text form as one
// JSON string literal; string "PrivateKey" + id = "(" + the JSON key stream of the full pair.
// Private keys never reach a log, an error text or an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/redis.h"
#include "api/types.h"
#include "cryp/cryp.h"
#include "platform/value/record.h"
#include "pub/chan.h"
#include "pub/err.h"

namespace tavmira::user {

using platform::value::Time;
using pub::Error;
using pub::Result;
using pub::Status;
using Texts = std::vector<std::string>;

// ---- errors (base "user" 1000) ----
inline constexpr uint64_t kErrBase = 1000;
inline const pub::ErrPtr ErrInsufficientPermissions =
    pub::NewErr(1006, "Insufficient permissions Run as administrator");
inline const pub::ErrPtr ErrUserNotFound = pub::NewErr(1010, "user[%s] not found!");
inline const pub::ErrPtr ErrNoSessionWantMessage = pub::NewErr(1028, "no session want message");
inline const pub::ErrPtr ErrMessageOutOfRange = pub::NewErr(1029, "message out of range");
inline const pub::ErrPtr ErrLoginTypeUnknown =
    pub::NewErr(1100, "login type[%s] unknown,\"byidppt\",\"byname\" \"byppt\"");
inline const pub::ErrPtr ErrLoginInfo = pub::NewErr(1102, "login info error");

// The stored subset of a record, in its member order.
struct baseMan {
  std::string Id;
  std::optional<Texts> Contacts;
  std::string Name;
  std::string Father;
  int16_t Factor = 0;
  Time Last = Time::Zero();
  std::string Meno;
  uint16_t Type = 0;
  std::optional<Texts> Node;  // never stored: always null
};

// The information record of a user.
class Man {
 public:
  std::string Id;                 // key id of the public key
  std::optional<Texts> Contacts;  // the first is the e-mail address
  std::string Father;             // who may manage this record
  Time Last = Time::Zero();
  std::string Meno;
  uint16_t Type = 0;
  std::string Name;  // "guest" when new, "tempuser" for a temporary user
  int16_t Factor = 0;
  std::optional<Texts> Node;   // memory only
  cryp::KeyPairPtr publicKey;  // the public half; null for a temporary user

  // "id", "name", "Father", and "Contacts1".. for the contacts in order.
  cryp::InfoMap Info2Map() const;
  // The JSON stream: the baseMan object, then the public key stream ("null" without key).
  Result<std::string> MarshalText() const;
  Status UnmarshalText(std::string_view text);
  // The same values in one binary record stream.
  Result<platform::value::Bytes> MarshalBinary() const;
  Status UnmarshalBinary(const platform::value::Bytes& b);
  Status SaveUserInfo(api::RedisDataer& db) const;
  Status readUserInfo(const std::string& id, api::RedisDataer& db);
  // Grows the list with empty entries to index + 1 when needed, then sets that entry.
  Status SetContacts(const std::string& text, size_t index);
  cryp::KeyPairPtr GetPK() const { return publicKey; }

  baseMan ToBase() const;
  void FromBase(const baseMan& b);
};
using ManPtr = std::shared_ptr<Man>;

using MessagePtr = std::shared_ptr<api::Message>;
using MessageChan = pub::Chan<MessagePtr>;
inline constexpr size_t kUserQueue = 3;
inline constexpr size_t kSessionQueue = 10;

class User;
using UserPtr = std::shared_ptr<User>;
class DataRights;
class UserGroup;

// A user's role in each of its groups (0 member, 1 manager); memory only, kept by the server
// core's group calls. Lock order: this table's lock, then DataRights'.
class GroupIDofUser {
 public:
  void Init();
  void Set(const std::string& groupId, uint32_t role);
  void Del(const std::string& groupId);
  std::map<std::string, uint32_t> Roles() const;
  // Whether one of the user's groups grants the requested bits in its role's byte of owner's
  // word for the resource (most specific grant first). A role byte of 0 grants nothing, not
  // even a request of no bits.
  bool CheckRights(const std::string& owner, const std::string& resource, const std::string& sub,
                   uint64_t requested, const DataRights& rights) const;

 private:
  mutable std::mutex lock;                     // guards mapGroupID
  std::map<std::string, uint32_t> mapGroupID;  // group id -> role
};

// The period of a user's message distributor: it ends at the first tick at which none of
// the user's sessions wants messages.
inline constexpr std::chrono::seconds kMsgTick{180};
// The longest wait of one pull.
inline constexpr int64_t kMaxPullSeconds = 3600;

// Ends every message wait, those of WhenMsg and those waiting in PullMsg, and makes later
// waits return at once until ResumeMessageWaits: the node's services are stopping.
void StopMessageWaits();
void ResumeMessageWaits();

class User {
 public:
  User() = default;
  User(const User&) = delete;
  User& operator=(const User&) = delete;
  // Ends the message distributor, if one runs.
  ~User();

  ManPtr Info = std::make_shared<Man>();
  cryp::KeyPairPtr PrivateKey;  // null for a temporary user or a public key alone

  std::string GetID() const;
  bool IsTempUser() const;
  // Runs f holding the session lock.
  void WithLock(const std::function<void()>& f);
  uint8_t GetType() const { return 0; }
  bool CanWrite(const std::string& owner, const std::string& resource) const;
  std::shared_ptr<api::WebUser> GetWebUser(
      const std::function<UserPtr(const std::string&)>& lookup) const;
  // The key row first, then the record: a crash never leaves a record without its key.
  Status Save(api::RedisDataer& db);
  Status savePrivateKey(api::RedisDataer& db) const;
  Status readPrivateKey(const std::string& id, api::RedisDataer& db);
  // With no pair a new "sodium" pair.
  Status initKey(cryp::KeyPairPtr pair);

  // ---- sessions (AppendSession and clearSession expect the session lock held) ----
  void AppendSession(const std::string& sid);
  bool HasSessionWithLock(const std::string& sid);
  void clearSession(const std::string& sid, const std::string& text);
  void OnSessionDestory(const std::string& sid);
  // remover runs without the session lock: the destroy callback comes back here.
  void Logout(const std::string& sid, const std::function<Status(const std::string&)>& remover,
              const std::string& text);
  // Not provided: "To be continued".
  Result<std::string> GetPPT() const;

  // Applies the information keys: tokens ("newppt", "delppt") first, then "email" and
  // "father", then the rename ("newname"/"newpass") last; the record is stored once a name
  // row was written. A name held by another user is refused (5022) and changes nothing.
  // Unknown keys are logged (without their values) and skipped.
  Status SetUserinfoByMap(const std::map<std::string, std::string>& info, api::RedisDataer& db,
                          const cryp::CertGeter* pool);

  // ---- groups and data rights ----
  // A new group named name with this user as manager, or the existing group of that name when
  // this user manages it ("UserGroup already exists" otherwise). Callers hold the groups' lock
  // (UserGroups::Create does).
  Result<std::shared_ptr<UserGroup>> createUserGroup(const std::string& name, api::RedisDataer& db);
  // Grants word on this user's resource to the group.
  Status Grant(const std::string& resource, const std::string& sub, const std::string& groupId,
               uint64_t word, DataRights& rights, api::RedisDataer& db);
  // True for the user's own resources, else through its groups. Reads memory only.
  bool CheckRights(const std::string& owner, const std::string& resource, const std::string& sub,
                   uint64_t requested, const DataRights& rights) const;

  // ---- messages ----
  // Into the user queue without waiting: 1028 when no distributor runs, 1029 when it is full.
  Status info2User(MessagePtr m);
  // The next message for the session, waiting at most seconds (at most 3600; 0 or less: no
  // wait); none on time-out or when the session ends. Never waits holding the session lock.
  Result<MessagePtr> PullMsg(const std::string& sid, int64_t seconds);
  Result<std::vector<MessagePtr>> ReadMsg(const std::string& sid, int64_t seconds);
  // A wait for the session's next message that holds no thread: wake runs once, on the
  // message waits' own thread, when the session's queue holds a message or ends, when until
  // (at most 3600 s away) has passed, or at StopMessageWaits. It must not block. The function
  // returned gives the wait up (wake then never runs).
  std::function<void()> WhenMsg(const std::string& sid, std::chrono::steady_clock::time_point until,
                                std::function<void()> wake);
  // The session's queue, made and registered when absent (caller holds the session lock).
  std::shared_ptr<MessageChan> getSessionMsgChan(const std::string& sid);
  // Makes the user queue and starts the distributor when none runs (caller holds the lock).
  void startMsg();
  // Whether a registered session has a queue (caller holds the session lock).
  bool hasSessionWantMessage() const;

  // The session queues (message delivery fills them); guarded by the session lock.
  std::map<std::string, std::shared_ptr<MessageChan>> sessions;
  std::shared_ptr<MessageChan> chMsg;
  mutable std::mutex sLock;  // guards the id read by GetID, sessions, chMsg and WithLock bodies
  GroupIDofUser GroupID;

  // Tests run the distributor on their own ticks: a null message sent into chMsg is a tick.
  std::chrono::nanoseconds msgTick = kMsgTick;

 private:
  void distribute(std::shared_ptr<MessageChan> q, std::stop_token st);
  std::jthread distributor_;  // guarded by sLock; runs while chMsg is set
};

// Registers the error base "user" (1000); making any user calls it too.
void Init();

// A new, unstored user named "guest" (a new "sodium" pair when pair is null).
Result<UserPtr> CreateUserByKeyPair(cryp::KeyPairPtr pair);
Result<UserPtr> createUserByKeyFile(const std::string& path);
// Loads a stored user; refuses a record or key that belongs to another id.
Result<UserPtr> readUser(const std::string& id, api::RedisDataer& db);

// The key of the private-key row.
inline std::string PrivateKeyRow(const std::string& id) { return "PrivateKey" + id; }
inline constexpr const char* kOwnersHash = "howners";

}  // namespace tavmira::user

template <>
struct tavmira::platform::value::Describe<tavmira::user::baseMan> {
  using T = tavmira::user::baseMan;
  static constexpr const char* name = "baseMan";
  static constexpr auto fields = std::make_tuple(
      Field("Id", &T::Id).Json("id"), Field("Contacts", &T::Contacts).Json("Contacts"),
      Field("Name", &T::Name).Json("name"), Field("Father", &T::Father).Json("Father"),
      Field("Factor", &T::Factor).Json("factor"), Field("Last", &T::Last).Json("last"),
      Field("Meno", &T::Meno).Json("meno"), Field("Type", &T::Type).Json("type"),
      Field("Node", &T::Node).Json("node"));
};
