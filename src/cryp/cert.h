// Certificates (a signed record binding a key), trust through the certificate pool, and PPT
// tokens (signed, time-limited records).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cryp/keypair.h"
#include "cryp/signinfo.h"

namespace tavmira::cryp {

using CertPtr = std::shared_ptr<const Cert>;

class CertGeter {
 public:
  virtual ~CertGeter() = default;
  virtual CertPtr GetCert(const std::string& id) const = 0;
};
class CertSeter {
 public:
  virtual ~CertSeter() = default;
  // A null certificate means removed.
  virtual void SetCert(const std::string& id, CertPtr cert) = 0;
};
class CertGetSeter : public CertGeter, public CertSeter {};

class PPT;

// A chain walk gives up after this many signers (each one costs a decode and a verification).
inline constexpr int kMaxCertChain = 100;

class Cert : public SignInfo {
 public:
  SignKey CertKey;

  // Signs any record: Data rebuilt from its map, Signature, SignerID and, with withSigner,
  // SignerInfo := this certificate's signer record.
  Status Sign(SignInfo& record, bool withSigner) const;
  std::pair<Cert, Error> SignCertByKeyAndInfo(const SignKey& key, InfoMap& info) const;
  std::pair<PPT, Error> SignPPT(InfoMap& info, std::chrono::nanoseconds d) const;
  std::pair<PPT, Error> SignPPT(InfoMap&& info, std::chrono::nanoseconds d) const;

  std::string GetCertID() const { return CertKey.GetKeyID(); }
  Status verifyCertSign(const SignInfo& record) const;
  bool isCredible(const CertGeter* pool) const;
  bool HasPrivateKey() const { return CertKey.IsPrivateKey(); }
  Status SetPrivateKey(const SignKey& key);
  Status readSignInfoFromByteArray(std::span<const uint8_t> b);
  // Takes CertKey from "CertPK" and checks it against "CertPKID".
  Status takeKeyFromInfo();

  // The certificate text: the record's JSON form, then the key stream.
  std::string String() const;
  Status saveCert2Encoder(Encoder& enc) const;
  // The JSON object of the whole certificate (the record's members, then "CertKey").
  std::string JsonObject() const;
  // The same certificate with only the public part of its key.
  Cert PublicForm() const;
};

std::pair<Cert, Error> CreateSignCert(const SignKey& key, InfoMap& info, const Cert* parent);
std::pair<Cert, Error> CreateSignCert(const SignKey& key, InfoMap&& info, const Cert* parent);
std::pair<Cert, Error> ReadCertFromString(std::string_view text);
std::pair<Cert, Error> ReadCertFromFile(const std::string& path);
std::pair<Cert, Error> ReadCertFromRecord(std::string_view text);

class CertPool final : public CertGetSeter {
 public:
  // saver (not owned) is told of every change, under the pool's lock; it must not call back.
  CertPool(size_t expected, CertSeter* saver);
  CertPtr GetCert(const std::string& id) const override;
  void SetCert(const std::string& id, CertPtr cert) override;
  void DelCert(const std::string& id);
  size_t Size() const;

 private:
  mutable std::mutex lock_;  // guards certMap_ and the saver's calls
  std::unordered_map<std::string, CertPtr> certMap_;
  CertSeter* saver_;
};

std::unique_ptr<CertPool> NewCertPool(size_t expected, CertSeter* saver);

class PPT : public SignInfo {};

PPT createPPTWithoutSign(InfoMap info, std::chrono::nanoseconds d);
std::pair<PPT, Error> ReadPPT(std::string_view text);
std::pair<PPT, Error> ReadPPTWithCheckCA(std::string_view text, const CertGeter* pool);

}  // namespace tavmira::cryp
