// Key pairs ("sodium": Ed25519; "rsa2048": RSASSA-PSS with SHA-256), the key-type registry,
// key streams, key files and SignKey (a pair with its cached key id and its text form).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cryp/stream.h"
#include "platform/value/record.h"
#include "pub/gob.h"

namespace tavmira::cryp {

class KeyPair;
using KeyPairPtr = std::shared_ptr<KeyPair>;

class KeyPair : public Encodable, public Decodable, public std::enable_shared_from_this<KeyPair> {
 public:
  // Key id of the public key; empty when the pair has no usable public key.
  virtual std::string Pk2id() const = 0;
  // The pair itself when it holds a private key, else null.
  virtual KeyPairPtr PrivateKey() = 0;
  // A new pair holding only the public part, or null.
  virtual KeyPairPtr PublicKey() const = 0;
  virtual Result<Bytes> Sign(std::span<const uint8_t> msg) const = 0;
  virtual std::string TypeName() const = 0;
  // No error means the signature is valid.
  virtual Status Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Ed25519 (RFC 8032). Sk: 32-byte seed then the 32-byte public key; Pk: the public key.
class SodiumKeyPair final : public KeyPair {
 public:
  Bytes Sk;
  Bytes Pk;

  std::string Pk2id() const override;
  KeyPairPtr PrivateKey() override;
  KeyPairPtr PublicKey() const override;
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;
  std::string TypeName() const override { return "sodium"; }
  Status Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const override;

  Status AppendJson(std::string& out) const override;
  Status EncodeGob(pub::GobEncoder& enc) const override;
  Status DecodeJson(const Value& tagged) override;
  Status DecodeGob(pub::GobDecoder& dec) override;
};

// The RSA key records in the shape peers exchange them (big integers by sign and magnitude).
using OptBig = std::optional<pub::BigInt>;
struct RsaPublicKey {
  OptBig N;
  int64_t E = 0;
};
struct CRTValue {
  OptBig Exp, Coeff, R;
};
struct PrecomputedValues {
  OptBig Dp, Dq, Qinv;
  std::vector<CRTValue> CRTValues;
};
struct RsaPrivateKey {
  RsaPublicKey PublicKey;
  OptBig D;
  std::vector<pub::BigInt> Primes;
  PrecomputedValues Precomputed;
};

class RsaKeyPair final : public KeyPair {
 public:
  std::optional<RsaPrivateKey> Priv;
  std::optional<RsaPublicKey> Pub;

  RsaKeyPair() = default;
  RsaKeyPair(const RsaKeyPair& o);

  // Fills Pub from Priv when it is absent.
  std::string Pk2id() const override;
  KeyPairPtr PrivateKey() override;
  KeyPairPtr PublicKey() const override;
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;
  std::string TypeName() const override { return "rsa2048"; }
  Status Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const override;
  // DER of the public key as an X.509 SubjectPublicKeyInfo.
  Result<Bytes> SubjectPublicKeyInfo() const;
  std::optional<RsaPublicKey> GetPub() const;

  Status AppendJson(std::string& out) const override;
  Status EncodeGob(pub::GobEncoder& enc) const override;
  Status DecodeJson(const Value& tagged) override;
  Status DecodeGob(pub::GobDecoder& dec) override;

 private:
  mutable std::mutex mu_;  // guards Pub, which Pk2id may fill while others read it
};

// ---- registry ----

using KeyPairMaker = std::function<KeyPairPtr(bool empty)>;
// Runs the maker registered under the name ("sodium", "rsa2048"). An unknown name prints
// "[%s] not be support, please update you app\r\n" on standard output and gives null.
KeyPairPtr GetKeyPair(std::string_view typeName, bool empty);

// ---- key streams and files ----

Status WriteKeyPair(Encoder& enc, const KeyPair* kp);
// The pair may come back beside an error (a partly read pair), and be null without one.
std::pair<KeyPairPtr, Error> ReadKeyPair(Decoder& dec);
// Writes the JSON key stream to a temporary file (owner-only), syncs it and renames it over
// path, so a failed write never leaves a torn key.
Status KeyPair2File(const std::string& path, const KeyPair* kp);
std::pair<KeyPairPtr, Error> ReadKeyPairFromFile(const std::string& path);
Result<std::string> KeyPair2Buf(const KeyPair* kp);
std::pair<KeyPairPtr, Error> Buf2KeyPair(std::string_view buf);

// Key files and certificate files larger than this are refused before reading.
inline constexpr size_t kMaxKeyFile = size_t(16) << 20;
// The whole file, refused when larger than kMaxKeyFile.
Result<std::string> ReadSmallFile(const std::string& path);

// ---- SignKey ----

class SignKey {
 public:
  SignKey() = default;
  explicit SignKey(KeyPairPtr kp) : pair_(std::move(kp)) {}
  SignKey(const SignKey& o);
  SignKey& operator=(const SignKey& o);

  const KeyPairPtr& Pair() const { return pair_; }

  Status init(std::string_view typeName, bool empty);
  // The cached key id (computed on first use; safe for concurrent first uses).
  std::string GetKeyID() const;

  // The pair's operations; without a pair they give empty results or errors.
  std::string Pk2id() const;
  KeyPairPtr PrivateKey() const;
  KeyPairPtr PublicKey() const;
  Result<Bytes> Sign(std::span<const uint8_t> msg) const;
  std::string TypeName() const;
  Status Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;

  // The pair's JSON form alone ("null" without a pair).
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);
  Status UnmarshalTagged(const Value& tagged);
  // base64url with padding of the binary key stream; empty when it cannot be written.
  std::string String() const;
  Status ReadFromString(std::string_view text);
  bool IsNull() const;
  bool IsPrivateKey() const;
  SignKey GetPublicKey() const;
  Status Encode(SKEncoder& enc) const;
  Status Decode(SKDecoder& dec);

 private:
  KeyPairPtr pair_;
  mutable std::mutex mu_;  // guards id_
  mutable std::string id_;
};

Result<SignKey> NewSignKey(std::string_view typeName);

}  // namespace tavmira::cryp

template <>
struct tavmira::platform::value::Describe<tavmira::cryp::SodiumKeyPair> {
  static constexpr const char* name = "SodiumKeyPair";
  static constexpr auto fields = std::make_tuple(Field("Sk", &tavmira::cryp::SodiumKeyPair::Sk),
                                                 Field("Pk", &tavmira::cryp::SodiumKeyPair::Pk));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::RsaPublicKey> {
  static constexpr const char* name = "PublicKey";
  static constexpr auto fields = std::make_tuple(Field("N", &tavmira::cryp::RsaPublicKey::N),
                                                 Field("E", &tavmira::cryp::RsaPublicKey::E));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::CRTValue> {
  static constexpr const char* name = "CRTValue";
  static constexpr auto fields = std::make_tuple(Field("Exp", &tavmira::cryp::CRTValue::Exp),
                                                 Field("Coeff", &tavmira::cryp::CRTValue::Coeff),
                                                 Field("R", &tavmira::cryp::CRTValue::R));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::PrecomputedValues> {
  static constexpr const char* name = "PrecomputedValues";
  static constexpr auto fields =
      std::make_tuple(Field("Dp", &tavmira::cryp::PrecomputedValues::Dp),
                      Field("Dq", &tavmira::cryp::PrecomputedValues::Dq),
                      Field("Qinv", &tavmira::cryp::PrecomputedValues::Qinv),
                      Field("CRTValues", &tavmira::cryp::PrecomputedValues::CRTValues));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::RsaPrivateKey> {
  static constexpr const char* name = "PrivateKey";
  static constexpr auto fields =
      std::make_tuple(Field("PublicKey", &tavmira::cryp::RsaPrivateKey::PublicKey),
                      Field("D", &tavmira::cryp::RsaPrivateKey::D),
                      Field("Primes", &tavmira::cryp::RsaPrivateKey::Primes),
                      Field("Precomputed", &tavmira::cryp::RsaPrivateKey::Precomputed));
};
template <>
struct tavmira::platform::value::Describe<tavmira::cryp::RsaKeyPair> {
  static constexpr const char* name = "RsaKeyPair";
  static constexpr auto fields = std::make_tuple(Field("Priv", &tavmira::cryp::RsaKeyPair::Priv),
                                                 Field("Pub", &tavmira::cryp::RsaKeyPair::Pub));
};
