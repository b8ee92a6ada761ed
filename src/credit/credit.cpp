// Credit grants: reading, raising, signing and storing them.
#include "credit/credit.h"

#include <charconv>
#include <functional>

#include "api/adapters.h"
#include "log/log.h"
#include "pub/format.h"

namespace tavmira::credit {

namespace {
// Keeps one running limit per grant as a signed text in a database hash. AddCreditLimit drives the
// rest: under the grant's lock it reads and verifies the stored text, raises the limit, signs the
// result and stores it. A failure at any step before the store returns early, so the old text
// stays. Reading, storing and locking all derive their place from GrantKey and Field, and must
// keep doing so to mean the same grant.
log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[credit]");
  return *l;
}
}  // namespace

// The parts are joined without a separator: kind "" and from "abc" give "granttrafficabc", the
// same as kind "traffic".
std::string GrantKey(const std::string& kind, const std::string& from) {
  return "grant" + (kind.empty() ? std::string(kDefaultKind) : kind) + from;
}

Status CreditLimit::AddLimit(int64_t n) {
  // GetInt logs a stored value that is no number and counts it as 0; one out of range is
  // refused here rather than clamped.
  const std::string& text = Get("limit");
  int64_t cur = GetInt("limit");
  if (!text.empty()) {
    int64_t exact = 0;
    // from_chars takes a leading '-' but no '+', so a '+' is stepped over. Only the range error
    // matters here: "abc" fails differently and goes on with 0.
    auto [p, ec] =
        std::from_chars(text.data() + (text[0] == '+'), text.data() + text.size(), exact);
    if (ec == std::errc::result_out_of_range) return pub::FailText("credit limit overflow");
  }
  int64_t sum = 0;
  // 9223372036854775800 plus 7 just fits; plus 8 is refused before SetInt.
  if (__builtin_add_overflow(cur, n, &sum)) return pub::FailText("credit limit overflow");
  SetInt("limit", sum);
  return {};
}

Status CreditLimit::CheckValid() const {
  const std::string from = Get("from");
  if (from != GetSignerID()) {
    return pub::Fail(pub::Errorf("from[%s] is invalid, signer is [%s]", from, GetSignerID()));
  }
  const std::string to = Get("to");
  // Only the length is tested, not the characters.
  if (to.size() != 27) return pub::Fail(pub::Errorf("to[%s] is invalid", to));
  return {};
}

Status CheckValid(const CreditLimit* grant) {
  if (!grant) return pub::FailText("obj is nil");
  return grant->CheckValid();
}

std::unique_ptr<CreditManger> NewCreditManger(api::RedisDataer* db, const Signer* signer) {
  return std::make_unique<CreditManger>(db, signer);
}

std::string CreditManger::Field(const std::string& to) const {
  return to.empty() ? signer_->GetID() : to;
}

// The key uses the defaults of GrantKey and Field, so "" and "traffic" share a lock. Different
// grants may hash to one mutex, so a thread must not hold two of these locks at once.
std::mutex& CreditManger::GrantLock(const std::string& kind, const std::string& from,
                                    const std::string& to) {
  std::string key = GrantKey(kind, from);
  key.push_back('\x06');
  key += Field(to);
  return grantLocks_[std::hash<std::string>{}(key) % grantLocks_.size()];
}

Result<std::string> CreditManger::GetCreditLimitPPT(const std::string& from, const std::string& to,
                                                    const std::string& kind) {
  std::string text;
  if (auto st = api::ObjHget(text, *db_, GrantKey(kind, from), Field(to)); !st) {
    return pub::Fail(st.error());
  }
  return text;
}

// Takes no lock: AddCreditLimit calls it while holding the grant's mutex, which is not recursive.
Status CreditManger::SaveCreditLimitPPT(const std::string& from, const std::string& to,
                                        const std::string& kind, const std::string& text) {
  return api::ObjHset(nullptr, *db_, GrantKey(kind, from), Field(to), text);
}

Result<CreditLimit> CreditManger::getCreditLimit(const std::string& from, const std::string& to,
                                                 const std::string& kind) {
  auto text = GetCreditLimitPPT(from, to, kind);
  if (!text) return pub::Fail(text.error());
  if (text->empty()) return CreditLimit();  // no entries, version 0, no times
  auto [ppt, err] = cryp::ReadPPT(*text);
  // An altered text ends here with the verification error, so it is never raised and signed anew.
  if (err) return pub::Fail(err);
  return CreditLimit(std::move(ppt));
}

Result<std::string> CreditManger::AddCreditLimit(const std::string& from, const std::string& to,
                                                 const std::string& kind, int64_t amount) {
  const std::string signerId = signer_->GetID();
  Log().Info("AddCreditLimit %s fri id[%s]", signerId, to);
  if (from != signerId) {
    return pub::Fail(pub::Errorf("signerid[%s] != ownerid[%s]", signerId, from));
  }
  // Read, raise and store as one step per grant: concurrent raises never lose one.
  std::lock_guard lk(GrantLock(kind, from, to));
  auto grant = getCreditLimit(from, to, kind);
  if (!grant) return pub::Fail(grant.error());
  grant->Set("from", from);
  grant->Set("to", to);
  if (auto st = grant->AddLimit(amount); !st) return pub::Fail(st.error());
  // Signing follows the last change, or the stored text would not verify at the next read; the
  // text is taken only after it.
  if (auto st = signer_->SignSignInfo(*grant, true); !st) return pub::Fail(st.error());
  std::string text = grant->String();
  if (auto st = SaveCreditLimitPPT(from, to, kind, text); !st) return pub::Fail(st.error());
  return text;
}

}  // namespace tavmira::credit
