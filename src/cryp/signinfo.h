// Signed records: a map of text entries, its signed text Data, the signature, the signer's
// key id and, optionally, the signer's own record (so a record carries its whole chain).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cryp/keypair.h"
#include "cryp/stream.h"
#include "platform/value/record.h"

namespace tavmira::cryp {

using platform::value::Time;
using InfoMap = std::map<std::string, std::string>;

class Cert;
class CertGeter;

// The signature fields as they travel in signer records.
struct BaseSignInfoV1 {
  Bytes Signature;
  std::string SignerID;
  Bytes SignerInfo;
  std::string KeyType;
  uint8_t Version = 0;
};
// The earlier layout, without Version.
struct BaseSignInfoV0 {
  Bytes Signature;
  std::string SignerID;
  Bytes SignerInfo;
  std::string KeyType;
};
// The signer record's shape on the wire.
struct BaseSignInfoGob {
  BaseSignInfoV1 V1;
};
struct SignInfoGob {
  BaseSignInfoGob Base;
  std::string Data;
};
// Old signer records hold the fields directly in their "BaseSignInfo".
struct SignInfoV0 {
  BaseSignInfoV0 Base;
  std::string Data;
};

// Signed records refuse entries that would read back as other entries.
inline const Error ErrBadInfoEntry = pub::NewPlain("SignInfo: bad info entry");

class SignInfo : public BaseSignInfoV1, public Encodable {
 public:
  std::string Data;

  SignInfo() = default;
  SignInfo(const SignInfo& o);
  SignInfo& operator=(const SignInfo& o);
  ~SignInfo() override;

  // ---- the info map ----
  std::string Get(const std::string& key) const;
  std::string GetInfo(const std::string& key) const { return Get(key); }
  int64_t GetInt(const std::string& key) const;
  void Set(const std::string& key, std::string value) { info_[key] = std::move(value); }
  void SetInt(const std::string& key, int64_t n) { info_[key] = std::to_string(n); }
  InfoMap& GetMap() { return info_; }
  const InfoMap& GetMap() const { return info_; }
  void ParseString(std::string_view text, std::string_view sep);
  void SetPeriod(const Time& start, const Time& end);
  std::pair<Time, Time> Map2period() const;
  bool IsExpired() const;
  // The map as a JSON object of strings, keys sorted.
  std::string InfoString() const;

  // ---- the record ----
  uint8_t GetVersion() const { return Version; }
  void SetVer() { Version = 1; }
  std::string GetSep() const { return Version != 0 ? ";" : ","; }
  const std::string& GetSignerID() const { return SignerID; }
  // The signer's certificate read from SignerInfo (cached); null without a signer record.
  std::shared_ptr<const Cert> GetSigner() const;
  Status checkSign() const;
  Status CheckCA(const CertGeter* pool) const;
  // Rebuilds Data from the map. Refuses (ErrBadInfoEntry) keys holding "=" or the separator
  // and values holding the separator, which would read back as other entries.
  Status mapInfo2Data();
  // Reads the JSON form; goType names the record in type errors ("cryp.PPT").
  Status readSignInfoFromString(std::string_view text, std::string_view goType = "cryp.SignInfo");
  // The JSON form ("" when it cannot be written).
  std::string String() const;
  Result<Bytes> byteArray() const;
  SignInfoGob ToGob() const;
  // Forgets the cached signer (after SignerInfo changed).
  void ResetSigner();

  // Encodable: the JSON form, or the signer record's shape.
  Status AppendJson(std::string& out) const override;
  Status EncodeGob(pub::GobEncoder& enc) const override;

  // Reads the members of a parsed (tagged) JSON object as Go's decoder does: names matched
  // without regard to case, unknown ones ignored, missing ones left alone, the first type
  // error returned after the rest was read. With certKey, "CertKey" is a member too.
  Status ReadJsonMembers(const Value& obj, std::string_view goType, SignKey* certKey);

 protected:
  InfoMap info_;

 private:
  // The cached signer certificate; filled at most once per SignerInfo.
  mutable std::atomic<std::shared_ptr<const Cert>> ca_;
};

// "20060102150405" in UTC, and back (a malformed text reads as the zero time).
std::string FormatPeriodTime(const Time& t);
Time ParsePeriodTime(std::string_view s);

}  // namespace tavmira::cryp

template <>
struct tavmira::platform::value::Describe<tavmira::cryp::BaseSignInfoV1> {
  using T = tavmira::cryp::BaseSignInfoV1;
  static constexpr const char* name = "BaseSignInfoV1";
  static constexpr auto fields =
      std::make_tuple(Field("Signature", &T::Signature), Field("SignerID", &T::SignerID),
                      Field("SignerInfo", &T::SignerInfo), Field("KeyType", &T::KeyType),
                      Field("Version", &T::Version));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::BaseSignInfoV0> {
  using T = tavmira::cryp::BaseSignInfoV0;
  static constexpr const char* name = "BaseSignInfoV0";
  static constexpr auto fields =
      std::make_tuple(Field("Signature", &T::Signature), Field("SignerID", &T::SignerID),
                      Field("SignerInfo", &T::SignerInfo), Field("KeyType", &T::KeyType));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::BaseSignInfoGob> {
  static constexpr const char* name = "BaseSignInfo";
  static constexpr auto fields =
      std::make_tuple(Field("BaseSignInfoV1", &tavmira::cryp::BaseSignInfoGob::V1));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::SignInfoGob> {
  static constexpr const char* name = "SignInfo";
  static constexpr auto fields =
      std::make_tuple(Field("BaseSignInfo", &tavmira::cryp::SignInfoGob::Base),
                      Field("Data", &tavmira::cryp::SignInfoGob::Data));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::SignInfoV0> {
  static constexpr const char* name = "SignInfoV0";
  static constexpr auto fields =
      std::make_tuple(Field("BaseSignInfo", &tavmira::cryp::SignInfoV0::Base),
                      Field("Data", &tavmira::cryp::SignInfoV0::Data));
};
