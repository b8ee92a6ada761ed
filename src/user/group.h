// User groups: named sets of managers and members, their stored rows, the cache of groups
// (one per server) and the join codes with which a user joins without a manager's call.
//
// Rows (system database, texts as JSON strings): hash "ugname2id" (name -> group id), hash
// "ugid2name" (id -> name), sets "ugMananger" + id and "ugMember" + id, hash "ugInfo" + id
// (free fields), hash "ugVCode" (id -> {"Code":..,"Tm":RFC 3339 expiry}).
//
// A user is in at most one of a group's two sets. Every operation of UserGroups holds ugLock
// for its whole run; the groups' lists are only touched under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/redis.h"
#include "api/types.h"
#include "user/user.h"

namespace tavmira::user {

inline constexpr const char* kUgName2Id = "ugname2id";
inline constexpr const char* kUgId2Name = "ugid2name";
inline constexpr const char* kUgManager = "ugMananger";
inline constexpr const char* kUgMember = "ugMember";
inline constexpr const char* kUgInfo = "ugInfo";
inline constexpr const char* kUgVCode = "ugVCode";

// A group's join code and its expiry.
struct VerfyCodeInfo {
  std::string Code;
  Time Tm = Time::Zero();

  // "verify code error！" for another code, "verify code timeout!" after Tm.
  Status CheckCode(const std::string& code) const;
  // No code, or past its expiry.
  bool IsEmpty() const;
};

// CreateID over creator id + name + the time in Unix nanoseconds.
std::string CreateUserGroupId(const std::string& creator, const std::string& name);
// CreateID over group id + "VerifyCode" + 32 random bytes: not to be guessed from the clock.
std::string CreateJoinCode(const std::string& groupId);
Result<bool> IsUserGroupManger(const std::string& uid, const std::string& groupId,
                               api::RedisDataer& db);

class UserGroup {
 public:
  std::string Id;
  std::string Name;
  Texts Manangers;
  Texts Members;

  Status InitInfos(api::RedisDataer& db);
  Status readMangers(api::RedisDataer& db);
  Status readMembers(api::RedisDataer& db);
  Status saveUserGroupName(api::RedisDataer& db);
  // Every row of the group; each step's error ends it.
  Status Destory(api::RedisDataer& db);
  Status AddManager(const std::string& uid, api::RedisDataer& db);
  Status DelMananger(const std::string& uid, api::RedisDataer& db);
  Status AddMember(const std::string& uid, api::RedisDataer& db);
  Status DelMember(const std::string& uid, api::RedisDataer& db);
  Status SetUGInfo(const std::string& field, const std::string& value, api::RedisDataer& db);
  Result<std::string> GetUGInfo(const std::string& field, api::RedisDataer& db);
  bool IsManger(const std::string& uid) const;
  const Texts& GetManagers() const { return Manangers; }
  const Texts& GetMembers() const { return Members; }
  api::UserGroup ToApi() const { return {Id, Name, Manangers, Members}; }
};
using UserGroupPtr = std::shared_ptr<UserGroup>;

Result<UserGroupPtr> readUserGroupById(const std::string& groupId, api::RedisDataer& db);

class Owners;

// The cache of groups; caller is the calling user's id, target the user acted on.
class UserGroups {
 public:
  Status InitUserGroups(api::RedisDataer& db);
  // Null (no error) for an id the cache lacks.
  Result<UserGroupPtr> GetUserGroup(const std::string& groupId, api::RedisDataer& db);
  Status SetUserGroup(const std::string& groupId, UserGroupPtr g);
  Status Remove(const std::string& groupId);
  Texts GetIdS();

  Result<api::UserGroup> Create(const std::string& name, User& user, api::RedisDataer& db);
  Status Destory(const std::string& caller, const std::string& groupId, api::RedisDataer& db);
  Status AddMember(const std::string& caller, const std::string& groupId, const std::string& target,
                   api::RedisDataer& db);
  Status AddManager(const std::string& caller, const std::string& groupId,
                    const std::string& target, api::RedisDataer& db);
  Status DelMananger(const std::string& caller, const std::string& groupId,
                     const std::string& target, api::RedisDataer& db);
  Status DelMember(const std::string& caller, const std::string& groupId, const std::string& target,
                   api::RedisDataer& db);
  Status SetUGInfo(const std::string& caller, const std::string& groupId, const std::string& field,
                   const std::string& value, api::RedisDataer& db);
  bool IsManger(const std::string& groupId, const std::string& uid, api::RedisDataer& db);
  // No role needed; "UserGroup[%s] not found" for an id the cache lacks.
  Result<std::string> GetUGInfo(const std::string& caller, const std::string& groupId,
                                const std::string& field, api::RedisDataer& db);
  Status addMember(const std::string& groupId, const std::string& uid, api::RedisDataer& db);
  // Joins uid to the group when code is the group's current join code.
  Status AddUser2Group(const std::string& uid, const std::string& groupId, const std::string& code,
                       api::RedisDataer& db);

  // For the server core's UGVerifyCode, after its manager check: the stored code, or a new one
  // when it IsEmpty, valid for seconds from now; the row is written back.
  Result<std::string> RefreshJoinCode(const std::string& groupId, int64_t seconds,
                                      api::RedisDataer& db);
  // For the server core's start (initUserRights): role 0 for every member and 1 for every
  // manager of every cached group, in the users' role tables.
  void InitUserRights(Owners& owners, api::RedisDataer& db);

 private:
  Result<UserGroupPtr> lookupLocked(const std::string& groupId, api::RedisDataer& db);
  Result<UserGroupPtr> managedLocked(const std::string& caller, const std::string& groupId,
                                     api::RedisDataer& db);

  std::mutex ugLock;                                 // guards mapUserGroup and the groups' lists
  std::map<std::string, UserGroupPtr> mapUserGroup;  // id -> group, null until loaded
};

}  // namespace tavmira::user

template <>
struct tavmira::platform::value::Describe<tavmira::user::VerfyCodeInfo> {
  using T = tavmira::user::VerfyCodeInfo;
  static constexpr const char* name = "VerfyCodeInfo";
  static constexpr auto fields = std::make_tuple(Field("Code", &T::Code), Field("Tm", &T::Tm));
};
