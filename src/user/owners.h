// The node's table of users, loaded on demand, and the system owner: the user whose key is the
// node's key in "hostkey.cfg" and whose certificate makes it the node's signer.
//
// Lock order: Owners::lock_, then a user's own locks. RemoveOwner never holds lock_ across
// GetOwner.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/redis.h"
#include "cryp/cryp.h"
#include "user/user.h"

namespace tavmira::user {

// The key file of the node, in the working directory.
inline constexpr const char* kHostKeyFile = "hostkey.cfg";

// The signing operations of the system owner, as the credit manager and the server use them.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string GetID() const = 0;
  virtual Result<std::string> SignTavmiraLoginPPT(const std::string& nodeId,
                                                  int64_t seconds) const = 0;
  virtual Result<std::string> SignPPT(cryp::InfoMap info, std::chrono::nanoseconds d) const = 0;
  virtual Status SignSignInfo(cryp::SignInfo& record, bool withSigner) const = 0;
};

// A user together with its certificate (which carries the user's private key).
class CertUser final : public Signer {
 public:
  explicit CertUser(UserPtr u) : user_(std::move(u)) {}

  const UserPtr& GetUser() const { return user_; }
  User* operator->() const { return user_.get(); }

  // A self-signed certificate over Info2Map of the record.
  Status InitSelfCert();
  cryp::CertPtr GetCert() const { return cert_; }
  void SetCertificate(cryp::CertPtr c) { cert_ = std::move(c); }

  std::string GetID() const override { return user_->GetID(); }
  // The JSON text of a PPT over info valid for d.
  Result<std::string> SignPPT(cryp::InfoMap info, std::chrono::nanoseconds d) const override;
  // A PPT {"CertFor":"Self","NodeId":nodeId} for that many seconds.
  Result<std::string> SignTavmiraLoginPPT(const std::string& nodeId,
                                          int64_t seconds) const override;
  Status SignSignInfo(cryp::SignInfo& record, bool withSigner) const override;

 private:
  UserPtr user_;
  cryp::CertPtr cert_;  // set during start-up, read by many signing tasks afterwards
};
using CertUserPtr = std::shared_ptr<CertUser>;

class Owners {
 public:
  // Known ids from the field names of "howners", none loaded.
  static Result<std::shared_ptr<Owners>> NewOwners(api::RedisDataer& db);

  Status initOwners(api::RedisDataer& db);
  // The user of the id, loaded once when needed. Unknown ids: 1010. Known but not loaded and
  // no db: neither user nor error (nullptr).
  Result<UserPtr> GetOwner(const std::string& id, api::RedisDataer* db);
  // A memory-only user named "tempuser" without key, put in place of the id's entry.
  UserPtr CreateTempUser(const std::string& id);
  // A new stored user (a new "sodium" pair when pair is null) entered in the table.
  Result<UserPtr> NewOwnerByKeyPair(cryp::KeyPairPtr pair, api::RedisDataer& db);
  Result<UserPtr> createNewUser(cryp::KeyPairPtr pair, api::RedisDataer& db);
  // Removes the record and the name rows; the system owner cannot be removed.
  Status RemoveOwner(const std::string& id, api::RedisDataer& db);
  CertUserPtr GetSystemOwner() const { return Owner; }

  // Sets up the system owner from "hostkey.cfg" (in dir) and "ownerid". An unreadable key
  // file or a failed read of "ownerid" refuses the start and writes nothing.
  Result<std::string> InitMasterOwner(api::RedisDataer& db, cryp::CertGetSeter& pool,
                                      const std::string& dir = ".");
  // "ownerid": empty when absent; an error when it cannot be read.
  Result<std::string> readOwnerInfo(api::RedisDataer& db);
  Status saveOwnerInfo(api::RedisDataer& db);
  Status readSystemCert(cryp::CertGetSeter& pool);

  // A PPT by which the system owner binds u: {"BindType":"signppt","SubType":"","BindID":
  // random} then the k=v pairs (split at "," and "="), then "CertFor"="Bind" and "Userid";
  // signed by u's new certificate (issued by the system owner), valid for minutes, and its
  // binding recorded for u. Prints the pairs' keys only.
  Result<std::string> SignPPTBySystemUser(const UserPtr& u, const std::string& pairs,
                                          int64_t minutes, api::RedisDataer& db,
                                          const cryp::CertGeter* pool);
  // Hands the message to the recipient's distributor: 1010 for an unknown recipient.
  Status SendMsg(MessagePtr m, api::RedisDataer& db);

  // The id of the built-in trusted root certificate (no "not found" log for it).
  void SetRootCertID(std::string id) { rootCertId_ = std::move(id); }

  size_t Count();
  CertUserPtr Owner;  // written only during start-up

 private:
  std::mutex lock_;                         // guards MapOwner
  std::map<std::string, UserPtr> MapOwner;  // id -> user, null until loaded
  std::string rootCertId_;
};
using OwnersPtr = std::shared_ptr<Owners>;

// A certificate of the user signed by the issuer; "privatekey is nil" without private key.
// Prints "cert pri id= " + the new certificate's key id.
Result<CertUserPtr> SignCertUser(const CertUser* issuer, const UserPtr& u);
// Tools: a self-signed certificate for a key file, and a login PPT (60 seconds) for it.
Result<cryp::CertPtr> GetUserCert(const std::string& keyFile);
Result<std::string> GetUserTavmiraPPT(const std::string& keyFile);

}  // namespace tavmira::user
