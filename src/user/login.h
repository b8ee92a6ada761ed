// Password logins and identity bindings: the password record and its check, the login-name
// rows, and the binding table that maps a signer's vouched identity to one user.
//
// Rows (system database, values as JSON strings): hash "name2id" (name -> user id), hash
// "name2Auth" (name -> password record), hash "ppt2userid" (binding key -> user id), set
// "userid2ppt" + user id (the binding keys of that user).
//
// Password record: libsodium's argon2id string ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash").
// A stored value of another form is a legacy plain password; an empty one matches nothing.
// Changes of the name rows are made under one package lock, so that a name never moves to a
// second user by accident.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/redis.h"
#include "cryp/cryp.h"
#include "pub/err.h"

namespace tavmira::user {

using pub::Result;
using pub::Status;

inline constexpr const char* kName2Id = "name2id";
inline constexpr const char* kName2Auth = "name2Auth";
inline constexpr const char* kPpt2UserId = "ppt2userid";
inline constexpr const char* kUserId2Ppt = "userid2ppt";

// The password cost: argon2id, 19 MiB, 2 passes, one lane.
inline constexpr unsigned long long kPwOpsLimit = 2;
inline constexpr size_t kPwMemLimit = size_t(19) << 20;

// The server core's words for a name that is taken (its error 5022).
inline const pub::ErrPtr ErrNameExists = pub::NewErr(5022, "name exsit：%s");

// A new record for password (fresh random salt). Fails only when the hash cannot be made.
Result<std::string> HashPassword(std::string_view password);
// Whether stored is in the record form.
bool IsPasswordRecord(std::string_view stored);
// A record is verified by libsodium; any other non-empty value is compared with password in
// constant time; an empty stored value matches nothing. At most one hash per core runs at once.
bool CheckPassword(std::string_view stored, std::string_view password);
// The id of name when password is its password: 1102 for a wrong password, a missing row or an
// id not 27 long; read errors pass through. A legacy plain row that matched is rewritten as a
// record.
Result<std::string> CheckNameAndPass(const std::string& name, std::string_view password,
                                     api::RedisDataer& db);
// What a login by name rests on: its password record and its id ("" and "" for a name
// without rows). It changes with every change of the password, a rename and a removal.
Result<std::string> LoginRows(const std::string& name, api::RedisDataer& db);
// For the server core's registration: name -> uid with the record of password, checked and
// written under the name-rows lock; a name held by another user is refused (5022) and
// nothing is written.
Status SetNameAndPassword(const std::string& name, const std::string& uid,
                          std::string_view password, api::RedisDataer& db);
// The lock under which the name rows are checked and written (renames, upgrades). The server
// core takes it too when it registers a name.
std::mutex& NameRowsLock();

// An identity binding.
struct BindInfo {
  std::string SignerID;  // key id of the token's signer
  std::string BindID;    // the bound identity
  std::string BindType;
  std::string SubType;  // empty when absent

  // SignerID + BindType [+ ";" + SubType] + BindID.
  std::string Key() const;
  cryp::InfoMap ToInfoMap() const;
  // Both ids 27 long, else "invalid id [%s] or [%s]".
  Status isValid() const;
  // The bound user ("" when none).
  Result<std::string> GetUserID(api::RedisDataer& db) const;
  Status SetUserIDbyPPTInfo(const std::string& uid, api::RedisDataer& db) const;
  Status Add2User(const std::string& uid, api::RedisDataer& db) const;
  Status DelFromUser(const std::string& uid, api::RedisDataer& db) const;
};
using BindInfoPtr = std::shared_ptr<BindInfo>;

// The binding a token carries.
BindInfo BindInfoOf(const cryp::PPT& ppt);
// Null for keys shorter than 54; else the first and last 27 characters are the ids and the
// middle is split at its first ";".
BindInfoPtr key2BindInfo(std::string_view key);

// Reads the token, checks its chain against pool and refuses an expired one ("ppt is
// expired!").
Result<cryp::PPT> ReadPPTAndCheck(std::string_view text, const cryp::CertGeter* pool);
// Moves the token's binding to uid. Expired tokens are refused like in ReadPPTAndCheck.
Status processRegisterByPPTString(std::string_view text, const std::string& uid,
                                  api::RedisDataer& db, const cryp::CertGeter* pool);
Status processRegisterByPPT(const cryp::PPT& ppt, const std::string& uid, api::RedisDataer& db);
Status removePPT2User(const cryp::PPT& ppt, api::RedisDataer& db);
// The bindings of uid in the set's order (null entries for keys that do not read).
Result<std::vector<BindInfoPtr>> GetPPTInfoByUserID(const std::string& uid, api::RedisDataer& db);
// The user a read and signature-checked token stands for ("" when none), by its "CertFor".
// A "Self" token made for another node (its "NodeId" neither "ownerid" nor its signer) names
// no user.
Result<std::string> GetUserIDByPPT(const cryp::PPT* ppt, api::RedisDataer& db);

}  // namespace tavmira::user
