// Credit grants: how much of a kind of credit one user granted another, kept as a signed PPT in
// the system database (hash "grant" + kind + from-id, field to-id, value the grant's JSON form
// as a JSON string). Only the node's signer grants; raises of one grant are serialised.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/redis.h"
#include "cryp/cryp.h"
#include "pub/err.h"
#include "user/owners.h"

namespace tavmira::credit {

using pub::Result;
using pub::Status;
// The signing operations of the system owner.
using Signer = user::Signer;

// The kind of credit when none is named.
inline constexpr const char* kDefaultKind = "traffic";

// A PPT seen as a credit grant: "from", "to", "limit" (decimal), "creditype" (from others).
class CreditLimit : public cryp::PPT {
 public:
  CreditLimit() = default;
  explicit CreditLimit(cryp::PPT p) : cryp::PPT(std::move(p)) {}
  // "limit" := its value (a non-number counts as 0) plus n; "credit limit overflow" when the
  // sum leaves 64 bits, the grant unchanged.
  Status AddLimit(int64_t n);
  // Whether the grant is well formed for its signer (the signature is the reader's concern).
  Status CheckValid() const;
};
// "obj is nil" without a grant.
Status CheckValid(const CreditLimit* grant);

class CreditManger {
 public:
  // db and signer are not owned and must outlive the manager.
  CreditManger(api::RedisDataer* db, const Signer* signer) : db_(db), signer_(signer) {}

  // The stored grant's JSON text; empty when none.
  Result<std::string> GetCreditLimitPPT(const std::string& from, const std::string& to,
                                        const std::string& kind);
  // Stores the text as the grant, unchecked (callers check grants of other nodes first).
  Status SaveCreditLimitPPT(const std::string& from, const std::string& to, const std::string& kind,
                            const std::string& text);
  // Raises the grant from -> to by amount, re-signs and stores it; its new JSON text.
  Result<std::string> AddCreditLimit(const std::string& from, const std::string& to,
                                     const std::string& kind, int64_t amount);
  // The stored grant read back (a new empty one, version 0, when none).
  Result<CreditLimit> getCreditLimit(const std::string& from, const std::string& to,
                                     const std::string& kind);

 private:
  std::mutex& GrantLock(const std::string& kind, const std::string& from, const std::string& to);
  std::string Field(const std::string& to) const;

  api::RedisDataer* db_;
  const Signer* signer_;
  // Striped by grant: each serialises the read, raise and store of the grants hashed to it.
  std::array<std::mutex, 64> grantLocks_;
};

std::unique_ptr<CreditManger> NewCreditManger(api::RedisDataer* db, const Signer* signer);

// "grant" + kind ("traffic" when empty) + from.
std::string GrantKey(const std::string& kind, const std::string& from);

}  // namespace tavmira::credit
