// Certificates, the certificate pool that decides trust, and PPT tokens, with their JSON
// and binary record forms.
#include "cryp/cert.h"

#include "cryp/logger.h"
#include "pub/format.h"

namespace tavmira::cryp {

namespace {

// What every reader starts from: an empty map, KeyType "sodium", an empty "sodium" key.
Cert ReaderCert() {
  Cert c;
  c.KeyType = "sodium";
  (void)c.CertKey.init("sodium", true);
  return c;
}

// Integer division drops toward zero, so the remainder has the sign of d, and one carry or borrow
// brings Nsec back into range. Example: 10 s and 200000000 ns plus -0.5 s adds 0 seconds, n
// becomes -300000000, and the borrow gives 9 s and 700000000 ns.
Time AddDuration(const Time& t, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  Time r = t;
  r.Unix += ns / 1000000000;
  int64_t n = int64_t(r.Nsec) + ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    r.Unix--;
  } else if (n >= 1000000000) {
    n -= 1000000000;
    r.Unix++;
  }
  r.Nsec = int32_t(n);
  return r;
}

}  // namespace

// ---- signing ----

Status Cert::Sign(SignInfo& record, bool withSigner) const {
  if (!CertKey.IsPrivateKey()) return pub::FailText("Cert has not PrivateKey!");
  // The signature covers the bytes of Data, so the map has to be written into Data before anything
  // is signed.
  if (auto st = record.mapInfo2Data(); !st) return st;
  // The signer record is built before the signature is stored. If building it or signing fails,
  // the record keeps its earlier Signature, SignerID and SignerInfo, though Data is already
  // rebuilt.
  Bytes signer;
  if (withSigner) {
    auto b = byteArray();
    if (!b) return pub::Fail(b.error());
    signer = std::move(*b);
  }
  auto sig = CertKey.Sign(AsBytes(record.Data));
  if (!sig) return pub::Fail(sig.error());
  record.Signature = std::move(*sig);
  record.SignerID = GetCertID();
  if (withSigner) {
    record.SignerInfo = std::move(signer);
    record.ResetSigner();
  }
  return {};
}

// Without a parent the new certificate signs itself. The entries added here go back to the caller
// through info even when signing fails, so the error has to be checked separately from the map.
std::pair<Cert, Error> CreateSignCert(const SignKey& key, InfoMap& info, const Cert* parent) {
  Cert c;
  c.GetMap() = info;
  c.KeyType = "sodium";
  c.Version = 1;
  c.CertKey = key;
  // Both entries must be in the map before Sign turns it into Data. takeKeyFromInfo later restores
  // the public key from "CertPK" and compares its ID with "CertPKID".
  c.GetMap()["CertPK"] = key.GetPublicKey().String();
  c.GetMap()["CertPKID"] = c.CertKey.GetKeyID();
  const Cert& signer = parent ? *parent : c;
  // Key IDs are compared, not addresses, so a parent holding the same key also counts as
  // self-signing and no signer record is embedded.
  bool withSigner = signer.GetCertID() != c.GetCertID();
  Error err;
  if (auto st = signer.Sign(c, withSigner); !st) err = st.error();
  info = c.GetMap();
  return {std::move(c), err};
}

// Inside the body info is a named variable and so an lvalue: the call picks the InfoMap& overload
// and does not recurse.
std::pair<Cert, Error> CreateSignCert(const SignKey& key, InfoMap&& info, const Cert* parent) {
  return CreateSignCert(key, info, parent);
}

std::pair<Cert, Error> Cert::SignCertByKeyAndInfo(const SignKey& key, InfoMap& info) const {
  return CreateSignCert(key, info, this);
}

// ---- checking ----

Status Cert::verifyCertSign(const SignInfo& record) const {
  // The ID is compared first, so a record made by another signer gets a message with both IDs
  // instead of a bare verification failure.
  std::string id = GetCertID();
  if (id != record.SignerID)
    return pub::Fail(pub::Errorf("VerifyCert:Signer is error! [%s]!=[%s]", id, record.SignerID));
  return CertKey.Verify(AsBytes(record.Data), record.Signature);
}

// Climbs from this certificate through the embedded signer records until one ID is in the pool.
// Example: B signed by A, A signed by R, only R in the pool: A is decoded and verifies B, R is
// decoded and verifies A, then R is found and the answer is true.
bool Cert::isCredible(const CertGeter* pool) const {
  if (!pool) return false;
  const Cert* cur = this;
  Cert held;
  for (int depth = 0;; depth++) {
    if (pool->GetCert(cur->GetCertID())) return true;
    if (cur->SignerID.empty()) return false;
    // The limit is tested after the pool lookup. With a limit of 100, up to 100 signers are
    // decoded, and the last of them can still be found in the pool.
    if (depth >= kMaxCertChain) {
      Log().Error("IsCredible err=%s", "the chain of signers is too long");
      return false;
    }
    Cert parent = ReaderCert();
    if (auto st = parent.readSignInfoFromByteArray(cur->SignerInfo); !st) {
      Log().Error("IsCredible err=%s", st.error());
      return false;
    }
    std::string pid = parent.GetCertID();
    if (pid != cur->SignerID) {
      Log().Debug("signerid is valid (%s!=%s) ", cur->SignerID, pid);
      return false;
    }
    if (!parent.verifyCertSign(*cur)) {
      Log().Error("ppt is valid");
      return false;
    }
    // parent dies at the end of this pass, so it moves into held, which outlives the loop body.
    // cur may already point at held, so this must come after the last use of *cur.
    held = std::move(parent);
    cur = &held;
  }
}

// The key must belong to this certificate: its ID has to equal the current one, otherwise CertKey
// stays as it was.
Status Cert::SetPrivateKey(const SignKey& key) {
  if (key.Pk2id() != GetCertID()) return pub::FailText("PKId is error");
  CertKey = key;
  CertKey.GetKeyID();
  return {};
}

// ---- reading ----

Status Cert::takeKeyFromInfo() {
  // Reads the map, so callers must have parsed Data into it first. Only the public key is recorded
  // there, and a certificate filled this way cannot sign.
  std::string pk = Get("CertPK");
  if (pk.empty()) return pub::FailText("SignInfo no CertKey");
  if (auto st = CertKey.ReadFromString(pk); !st) return st;
  if (CertKey.GetKeyID() != Get("CertPKID")) return pub::FailText("pkid is error");
  return {};
}

Status Cert::readSignInfoFromByteArray(std::span<const uint8_t> b) {
  SignInfoGob g;
  pub::GobDecoder dec(b);
  if (auto st = dec.Decode(g); st) {
    // Only the shared base fields are assigned; the map and CertKey are filled further down from
    // Data.
    static_cast<BaseSignInfoV1&>(*this) = g.Base.V1;
    Data = std::move(g.Data);
  } else {
    // an old signer record: read again from its start
    SignInfoV0 v0;
    pub::GobDecoder again(b);
    if (auto st0 = again.Decode(v0); !st0) return st0;
    Signature = std::move(v0.Base.Signature);
    SignerID = std::move(v0.Base.SignerID);
    SignerInfo = std::move(v0.Base.SignerInfo);
    KeyType = std::move(v0.Base.KeyType);
    Data = std::move(v0.Data);
    // Set before GetSep is asked for the separator, because the Data of an old record parts its
    // entries with "," and not ";".
    Version = 0;
  }
  ResetSigner();
  ParseString(Data, GetSep());
  return takeKeyFromInfo();
}

std::pair<Cert, Error> ReadCertFromString(std::string_view text) {
  Cert c = ReaderCert();
  // Moves c out, so every use must return at once.
  auto fail = [&](Error e) {
    Log().Error("ReadCert err=%s", e);
    return std::pair<Cert, Error>{std::move(c), std::move(e)};
  };
  JsonDecoder dec(text);
  auto raw = dec.Next();
  if (!raw) return fail(raw.error());
  auto v = ParseTagged(*raw);
  if (!v) return fail(v.error());
  if (v->kind() != platform::value::Kind::Map)
    return fail(pub::Error::New("ReadCert: the certificate text does not begin with an object"));
  if (auto st = c.ReadJsonMembers(*v, "cryp.Cert", &c.CertKey); !st) return fail(st.error());
  // The same decoder goes on behind the first JSON value, where String() puts the key stream. A
  // key given as a member of the object was already taken by ReadJsonMembers.
  if (auto st = c.CertKey.Decode(dec); !st) return fail(st.error());
  c.ParseString(c.Data, c.GetSep());
  Error err;
  if (c.CertKey.IsNull())
    if (auto st = c.takeKeyFromInfo(); !st) err = st.error();
  return {std::move(c), err};
}

std::pair<Cert, Error> ReadCertFromFile(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return {Cert(), text.error()};
  auto r = ReadCertFromString(*text);
  std::fill(text->begin(), text->end(), '\0');
  return r;
}

std::pair<Cert, Error> ReadCertFromRecord(std::string_view text) {
  Cert c = ReaderCert();
  if (auto st = c.readSignInfoFromString(text, "cryp.Cert"); !st) return {std::move(c), st.error()};
  Error err;
  if (auto st = c.takeKeyFromInfo(); !st) err = st.error();
  return {std::move(c), err};
}

// ---- writing ----

Status Cert::saveCert2Encoder(Encoder& enc) const {
  // The cast encodes the record alone. The key must follow it, the order in which
  // ReadCertFromString reads them.
  if (auto st = enc.Encode(static_cast<const SignInfo&>(*this)); !st) return st;
  return CertKey.Encode(enc);
}

std::string Cert::String() const {
  JsonEncoder enc;
  if (!saveCert2Encoder(enc)) return {};
  return enc.Take();
}

std::string Cert::JsonObject() const {
  std::string out;
  if (!AppendJson(out)) return {};
  // Drops the closing brace so that "CertKey" can be added as the last member: {"Data":"x"}
  // becomes {"Data":"x","CertKey":...}.
  out.pop_back();
  out += ",\"CertKey\":";
  out += CertKey.MarshalJSON();
  out += '}';
  return out;
}

Cert Cert::PublicForm() const {
  Cert c = *this;
  c.CertKey = CertKey.GetPublicKey();
  return c;
}

// ---- pool ----

CertPool::CertPool(size_t expected, CertSeter* saver) : saver_(saver) {
  certMap_.reserve(expected);
}

CertPtr CertPool::GetCert(const std::string& id) const {
  // The shared pointer is copied under the lock, so the caller's certificate stays alive even if
  // DelCert removes the entry right after.
  std::lock_guard g(lock_);
  auto it = certMap_.find(id);
  return it == certMap_.end() ? nullptr : it->second;
}

void CertPool::SetCert(const std::string& id, CertPtr cert) {
  std::lock_guard g(lock_);
  certMap_[id] = cert;
  if (saver_) saver_->SetCert(id, cert);
}

void CertPool::DelCert(const std::string& id) {
  std::lock_guard g(lock_);
  certMap_.erase(id);
  // The saver is told of the removal even when the pool had no such ID.
  if (saver_) saver_->SetCert(id, nullptr);
}

size_t CertPool::Size() const {
  std::lock_guard g(lock_);
  return certMap_.size();
}

std::unique_ptr<CertPool> NewCertPool(size_t expected, CertSeter* saver) {
  return std::make_unique<CertPool>(expected, saver);
}

// ---- PPT ----

PPT createPPTWithoutSign(InfoMap info, std::chrono::nanoseconds d) {
  PPT p;
  p.KeyType = "sodium";
  p.Version = 1;
  p.GetMap() = std::move(info);
  Time now = Time::Now();
  // Set after the map is moved in, or the period's entries would be overwritten. Both ends come
  // from one reading of the clock, and a negative d gives a period that is already over.
  p.SetPeriod(now, AddDuration(now, d));
  return p;
}

std::pair<PPT, Error> Cert::SignPPT(InfoMap& info, std::chrono::nanoseconds d) const {
  PPT p = createPPTWithoutSign(info, d);
  Error err;
  if (auto st = Sign(p, true); !st) err = st.error();
  info = p.GetMap();
  return {std::move(p), err};
}

std::pair<PPT, Error> Cert::SignPPT(InfoMap&& info, std::chrono::nanoseconds d) const {
  return SignPPT(info, d);
}

std::pair<PPT, Error> ReadPPT(std::string_view text) {
  PPT p;
  p.KeyType = "sodium";
  if (auto st = p.readSignInfoFromString(text, "cryp.PPT"); !st) return {std::move(p), st.error()};
  Error err;
  // Only the signature is checked here. An expired token reads without error, and the caller has
  // to ask IsExpired.
  if (auto st = p.checkSign(); !st) err = st.error();
  return {std::move(p), err};
}

std::pair<PPT, Error> ReadPPTWithCheckCA(std::string_view text, const CertGeter* pool) {
  auto [p, err] = ReadPPT(text);
  if (err) return {std::move(p), err};
  if (auto st = p.CheckCA(pool); !st) err = st.error();
  return {std::move(p), err};
}

}  // namespace tavmira::cryp
