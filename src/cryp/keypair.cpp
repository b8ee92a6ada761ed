// Key pairs (Ed25519 through libsodium, RSA-PSS through OpenSSL), the key-type registry,
// their JSON and binary forms, key files and SignKey.
#include "cryp/keypair.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <map>

#include "cryp/logger.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/json.h"
#include "pub/stdout.h"
#include "pub/store.h"

namespace tavmira::cryp {

namespace {

// sodium_init() returns 0 the first time, 1 when it has run already and -1 on failure, so both
// non-negative results count as ready. The static runs it once, even with several threads, and a
// failure is remembered for the rest of the process.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// ---- OpenSSL resources ----
struct BnFree {
  // Clears the number before freeing it, because these hold private exponents and primes as well
  // as public values.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Public operations on moduli beyond this are refused (OpenSSL's own limit as well).
constexpr int kMaxModulusBits = 16384;

// Abs is an unsigned big-endian magnitude, so the sign is set separately. The result is null when
// OpenSSL cannot allocate; callers test for that.
Bn ToBn(const pub::BigInt& b) {
  Bn r(BN_bin2bn(b.Abs.data(), int(b.Abs.size()), nullptr));
  if (r && b.Neg) BN_set_negative(r.get(), 1);
  return r;
}
pub::BigInt FromBn(const BIGNUM* b) {
  pub::BigInt r;
  r.Neg = BN_is_negative(b);
  // Zero takes no bytes, so it becomes an empty Abs, and other values come out without leading
  // zero bytes. GenerateRsa relies on that when it judges sizes.
  r.Abs.resize(BN_num_bytes(b));
  BN_bn2bin(b, r.Abs.data());
  return r;
}
std::string Decimal(const pub::BigInt& b) {
  Bn n = ToBn(b);
  if (!n) return "0";
  char* s = BN_bn2dec(n.get());
  std::string out = s ? s : "0";
  // The decimal text may be a private number, so it is wiped before it is freed; the length is
  // taken only when there is a string.
  OPENSSL_clear_free(s, s ? std::strlen(s) : 0);
  return out;
}

Error OsslError(const char* what) { return pub::Errorf("crypto/rsa: %s", what); }

// Turns the stored numbers into an OpenSSL key, checking them first: N must be present, not
// negative and within kMaxModulusBits, and E at least 2.
Result<Pkey> PublicPkey(const RsaPublicKey& pub) {
  if (!pub.N) return pub::Fail(OsslError("missing public modulus"));
  Bn n = ToBn(*pub.N);
  if (!n || BN_is_negative(n.get()) || BN_num_bits(n.get()) > kMaxModulusBits)
    return pub::Fail(OsslError("invalid public modulus"));
  // This also rejects negative exponents, which the cast to uint64_t below would turn into huge
  // positive ones.
  if (pub.E < 2) return pub::Fail(OsslError("public exponent too small"));
  Bn e(BN_new());
  if (!e || !BN_set_word(e.get(), uint64_t(pub.E))) return pub::Fail(OsslError("out of memory"));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return pub::Fail(OsslError("key parameters"));
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return pub::Fail(OsslError("invalid public key"));
  return Pkey(raw);
}

// Builds the OpenSSL key from N, E and D, and adds the factors and CRT values only when there are
// exactly two primes. With any other number of primes the key is built from N, E and D alone.
Result<Pkey> PrivatePkey(const RsaPrivateKey& priv) {
  const auto& pk = priv.PublicKey;
  if (!pk.N || !priv.D) return pub::Fail(OsslError("incomplete private key"));
  Bn n = ToBn(*pk.N), d = ToBn(*priv.D);
  Bn e(BN_new());
  if (!n || !d || !e || pk.E < 2 || !BN_set_word(e.get(), uint64_t(pk.E)) ||
      BN_num_bits(n.get()) > kMaxModulusBits)
    return pub::Fail(OsslError("invalid private key"));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()))
    return pub::Fail(OsslError("key parameters"));
  // Declared outside the block on purpose: the parameter builder keeps references to pushed
  // numbers until OSSL_PARAM_BLD_to_param() runs, so freeing them at the end of the block would
  // leave it with dangling pointers.
  Bn p, q, dp, dq, qi;
  if (priv.Primes.size() == 2) {
    p = ToBn(priv.Primes[0]);
    q = ToBn(priv.Primes[1]);
    const auto& pre = priv.Precomputed;
    std::unique_ptr<BN_CTX, BnCtxFree> bc(BN_CTX_new());
    if (!p || !q || !bc) return pub::Fail(OsslError("out of memory"));
    // the CRT values, computed when the key came without them
    if (pre.Dp && pre.Dq && pre.Qinv) {
      dp = ToBn(*pre.Dp);
      dq = ToBn(*pre.Dq);
      qi = ToBn(*pre.Qinv);
    } else {
      // The CRT values are dp = d mod (p-1), dq = d mod (q-1) and qi = the inverse of q mod p. For
      // p=11, q=3, d=7 that gives dp = 7 mod 10 = 7, dq = 7 mod 2 = 1 and qi = 4, since 3*4 = 12 =
      // 1 mod 11.
      Bn p1(BN_dup(p.get())), q1(BN_dup(q.get()));
      dp.reset(BN_new());
      dq.reset(BN_new());
      if (!p1 || !q1 || !dp || !dq || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
          !BN_mod(dp.get(), d.get(), p1.get(), bc.get()) ||
          !BN_mod(dq.get(), d.get(), q1.get(), bc.get()))
        return pub::Fail(OsslError("invalid private key"));
      // Gives null when q has no inverse mod p, for example when both primes are the same; the
      // check below turns that into an error.
      qi.reset(BN_mod_inverse(nullptr, q.get(), p.get(), bc.get()));
    }
    if (!dp || !dq || !qi ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()))
      return pub::Fail(OsslError("invalid private key"));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return pub::Fail(OsslError("invalid private key"));
  return Pkey(raw);
}

// Must follow the sign or verify init, which creates pctx. Signer and verifier share the padding
// and the SHA-256 mask function and differ only in salt length: the signer takes the longest that
// fits, the verifier reads the length from the signature.
bool PssParams(EVP_PKEY_CTX* pctx, int saltlen) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0;
}

// Lets OpenSSL make the key, then copies every number out into plain fields, so the pair can be
// stored and later rebuilt by PrivatePkey. Null means failure.
KeyPairPtr GenerateRsa() {
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0)
    return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return nullptr;
  Pkey key(raw);
  auto get = [&](const char* name) -> OptBig {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &b) <= 0) return std::nullopt;
    // With a null b, OpenSSL allocates the number and the caller owns it; hold frees it after
    // FromBn has made the copy.
    Bn hold(b);
    return FromBn(b);
  };
  auto n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E);
  // Exactly 256 bytes with the top bit set means a modulus of the full 2048 bits. An exponent of
  // at most 7 bytes cannot overflow the int64_t built below.
  if (!n || !e || n->Abs.size() != 256 || (n->Abs[0] & 0x80) == 0 || e->Abs.size() > 7)
    return nullptr;
  int64_t ev = 0;
  // Joins the bytes from the highest down: 01 00 01 goes 1, 256, 65537.
  for (uint8_t b : e->Abs) ev = ev << 8 | b;
  RsaPrivateKey priv;
  priv.PublicKey = RsaPublicKey{n, ev};
  priv.D = get(OSSL_PKEY_PARAM_RSA_D);
  auto p = get(OSSL_PKEY_PARAM_RSA_FACTOR1), q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!priv.D || !p || !q) return nullptr;
  priv.Primes = {*p, *q};
  // These three may stay empty without harm, as PrivatePkey computes them from D and the primes
  // when any is missing.
  priv.Precomputed.Dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1);
  priv.Precomputed.Dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  priv.Precomputed.Qinv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  auto kp = std::make_shared<RsaKeyPair>();
  // The public half is kept twice, here and inside Priv, because a pair can also exist with Pub
  // alone.
  kp->Pub = priv.PublicKey;
  kp->Priv = std::move(priv);
  return kp;
}

KeyPairPtr GenerateSodium() {
  auto kp = std::make_shared<SodiumKeyPair>();
  kp->Sk.resize(crypto_sign_SECRETKEYBYTES);
  kp->Pk.resize(crypto_sign_PUBLICKEYBYTES);
  // SodiumReady() comes first because libsodium must be initialised before its random source is
  // used.
  if (!SodiumReady() || crypto_sign_keypair(kp->Pk.data(), kp->Sk.data()) != 0) {
    Log().Error("Ed25519 init fail:%s", "the secure random source is not available");
    return nullptr;
  }
  return kp;
}

// Maps a type name to a maker: true gives an empty pair to decode into, false a newly generated
// one, or null on failure. ReadKeyPair looks up stored names here, so dropping a name makes
// streams that carry it unreadable. std::less<> allows lookups by string_view.
const std::map<std::string, KeyPairMaker, std::less<>>& Registry() {
  // filled once, before first use, and never changed
  static const std::map<std::string, KeyPairMaker, std::less<>> reg = {
      {"sodium",
       [](bool empty) -> KeyPairPtr {
         return empty ? std::make_shared<SodiumKeyPair>() : GenerateSodium();
       }},
      {"rsa2048",
       [](bool empty) -> KeyPairPtr {
         return empty ? std::make_shared<RsaKeyPair>() : GenerateRsa();
       }},
  };
  return reg;
}

// ---- JSON of RSA keys: big integers as bare decimal numbers ----

void AppendBig(std::string& out, const OptBig& b) { out += b ? Decimal(*b) : "null"; }

void AppendPub(std::string& out, const RsaPublicKey& p) {
  out += "\"N\":";
  AppendBig(out, p.N);
  out += ",\"E\":" + std::to_string(p.E);
}

// Key material never goes into these errors' texts.
Status ReadBig(const Value& v, OptBig& out, std::string_view rec, std::string_view field) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!IsJsonNumber(v)) return pub::Fail(FieldTypeError(v, rec, field, "*big.Int"));
  std::string_view s = Untag(v);
  bool neg = !s.empty() && s[0] == '-';
  std::string_view digits = neg ? s.substr(1) : s;
  // Only plain digits pass, so a lone "-", "1.5" and "1e9" are refused. A modulus of 16384 bits
  // has 4933 digits, so the cap of 5000 lets usable numbers through while limiting the work of the
  // conversion.
  if (digits.empty() || digits.size() > 5000 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return pub::FailText("math/big: cannot unmarshal number into a *big.Int");
  BIGNUM* raw = nullptr;
  // BN_dec2bn() needs a terminated string, which a string_view does not promise.
  std::string text(s);
  if (!BN_dec2bn(&raw, text.c_str())) return pub::FailText("math/big: out of memory");
  Bn hold(raw);
  out = FromBn(raw);
  return {};
}

Status ReadInt(const Value& v, int64_t& out, std::string_view rec, std::string_view field) {
  if (v.IsNull()) return {};
  if (!IsJsonNumber(v)) return pub::Fail(FieldTypeError(v, rec, field, "int"));
  std::string_view s = Untag(v);
  int64_t x = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
  // Both tests are needed: ec catches overflow, and the end pointer catches leftovers such as the
  // ".5" of "12.5", where from_chars succeeds on "12".
  if (ec != std::errc() || p != s.data() + s.size())
    return pub::Fail(
        pub::Errorf("json: cannot unmarshal number %s into Go struct field %s.%s of "
                    "type int",
                    s.substr(0, 32), rec, field));
  out = x;
  return {};
}

// Calls fn(index, value) for every member matching one of names; the first error is kept and
// the rest still read, as Go's decoder goes on after a type error.
template <class Fn>
Status Members(const Value& obj, std::span<const std::string_view> names, Fn&& fn) {
  Status first;
  for (const auto& [k, e] : obj.AsMap()) {
    int at = MatchMember(Untag(k), names);
    if (at < 0) continue;
    auto st = fn(at, e);
    // A Status is true while it holds no error, so this stores a failure only as long as first is
    // still clean of one.
    if (!st && first) first = st;
  }
  return first;
}

Status ReadPubJson(const Value& v, RsaPublicKey& p) {
  static constexpr std::string_view names[] = {"N", "E"};
  return Members(v, names, [&](int at, const Value& e) -> Status {
    return at == 0 ? ReadBig(e, p.N, "PublicKey", "N") : ReadInt(e, p.E, "PublicKey", "E");
  });
}

Status ReadCrtJson(const Value& v, CRTValue& c) {
  if (v.kind() != platform::value::Kind::Map)
    return pub::Fail(FieldTypeError(v, "PrecomputedValues", "CRTValues", "rsa.CRTValue"));
  static constexpr std::string_view names[] = {"Exp", "Coeff", "R"};
  return Members(v, names, [&](int at, const Value& e) -> Status {
    OptBig& t = at == 0 ? c.Exp : at == 1 ? c.Coeff : c.R;
    return ReadBig(e, t, "CRTValue", names[at]);
  });
}

Status ReadPreJson(const Value& v, PrecomputedValues& p) {
  static constexpr std::string_view names[] = {"Dp", "Dq", "Qinv", "CRTValues"};
  return Members(v, names, [&](int at, const Value& e) -> Status {
    // Positions 0 to 2 are single numbers; position 3 is the list handled below.
    if (at < 3) {
      OptBig& t = at == 0 ? p.Dp : at == 1 ? p.Dq : p.Qinv;
      return ReadBig(e, t, "PrecomputedValues", names[at]);
    }
    // Cleared first so that decoding into a used object replaces the list instead of adding to it.
    p.CRTValues.clear();
    if (e.IsNull()) return {};
    if (e.kind() != platform::value::Kind::List)
      return pub::Fail(FieldTypeError(e, "PrecomputedValues", "CRTValues", "[]rsa.CRTValue"));
    for (const auto& x : e.AsList()) {
      CRTValue c;
      // Inside the list the first bad element stops the reading, unlike members of an object, and
      // the elements before it stay in place.
      if (auto st = ReadCrtJson(x, c); !st) return st;
      p.CRTValues.push_back(std::move(c));
    }
    return {};
  });
}

Status ReadPrivJson(const Value& v, RsaPrivateKey& k) {
  static constexpr std::string_view names[] = {"N", "E", "D", "Primes", "Precomputed"};
  return Members(v, names, [&](int at, const Value& e) -> Status {
    switch (at) {
      case 0:
        return ReadBig(e, k.PublicKey.N, "PrivateKey", "N");
      case 1:
        return ReadInt(e, k.PublicKey.E, "PrivateKey", "E");
      case 2:
        return ReadBig(e, k.D, "PrivateKey", "D");
      case 3: {
        k.Primes.clear();
        if (e.IsNull()) return {};
        if (e.kind() != platform::value::Kind::List)
          return pub::Fail(FieldTypeError(e, "PrivateKey", "Primes", "[]*big.Int"));
        for (const auto& x : e.AsList()) {
          OptBig b;
          if (auto st = ReadBig(x, b, "PrivateKey", "Primes"); !st) return st;
          // A null element becomes zero rather than being skipped, so the count and positions
          // match the file; PrivatePkey decides by that count.
          k.Primes.push_back(b ? *b : pub::BigInt{});
        }
        return {};
      }
      // Position 4, "Precomputed". Null leaves the present values as they are.
      default:
        if (e.IsNull()) return {};
        if (e.kind() != platform::value::Kind::Map)
          return pub::Fail(FieldTypeError(e, "PrivateKey", "Precomputed", "rsa.PrecomputedValues"));
        return ReadPreJson(e, k.Precomputed);
    }
  });
}

}  // namespace

// ---- files ----

Result<std::string> ReadSmallFile(const std::string& path) {
  // Reads a whole file of at most kMaxKeyFile bytes, in pieces, so an oversized or endless input
  // is given up soon after the limit instead of filling memory.
  auto f = pub::OsFile::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f) return pub::Fail(f.error());
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    pub::IoResult r = (*f)->Read(buf);
    // Appended before the error is looked at, because a read may hand over its last bytes together
    // with the end-of-file mark.
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (out.size() > kMaxKeyFile) return pub::Fail(pub::Errorf("%s: file too large", path));
    if (r.err) {
      if (r.err.Is(pub::ErrEOF)) break;
      return pub::Fail(r.err);
    }
    if (r.n == 0) break;
  }
  return out;
}

// ---- SodiumKeyPair ----

std::string SodiumKeyPair::Pk2id() const { return pub::CreateID(Pk, 1); }

// Returns this same object, not a copy, so the pair must be owned by a shared_ptr. PublicKey()
// differs: it builds a new pair without Sk, which is what makes it fit to hand out.
KeyPairPtr SodiumKeyPair::PrivateKey() { return Sk.empty() ? nullptr : shared_from_this(); }

KeyPairPtr SodiumKeyPair::PublicKey() const {
  if (Pk.empty()) return nullptr;
  auto kp = std::make_shared<SodiumKeyPair>();
  kp->Pk = Pk;
  return kp;
}

Result<Bytes> SodiumKeyPair::Sign(std::span<const uint8_t> msg) const {
  // libsodium reads a fixed number of bytes from the pointer and takes no length, so a short or
  // empty key must be stopped here.
  if (Sk.size() != crypto_sign_SECRETKEYBYTES)
    return pub::Fail(pub::Errorf("Sodium sign error:%v",
                                 pub::Sprintf("ed25519: bad private key length: %d", Sk.size())));
  if (!SodiumReady())
    return pub::Fail(pub::Errorf("Sodium sign error:%v", "libsodium is not available"));
  Bytes sig(crypto_sign_BYTES);
  if (crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), Sk.data()) != 0)
    return pub::Fail(pub::Errorf("Sodium sign error:%v", "signing failed"));
  return sig;
}

// A wrong key length, a wrong signature length, a missing library and a bad signature all give the
// same error. The length tests come first because the libsodium call reads fixed sizes.
Status SodiumKeyPair::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (Pk.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES ||
      !SodiumReady() ||
      crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), Pk.data()) != 0)
    return pub::FailText("Verify fail");
  return {};
}

// Writes the secret key too, so the text needs the same care as the key; KeyPair2File wipes its
// buffer for that reason.
Status SodiumKeyPair::AppendJson(std::string& out) const {
  out += "{\"Sk\":";
  AppendJsonBytes(out, Sk);
  out += ",\"Pk\":";
  AppendJsonBytes(out, Pk);
  out += '}';
  return {};
}

Status SodiumKeyPair::EncodeGob(pub::GobEncoder& enc) const { return enc.Encode(*this); }

Status SodiumKeyPair::DecodeJson(const Value& tagged) {
  // Null leaves the pair as it was, and so does a member that is absent.
  if (tagged.IsNull()) return {};
  if (tagged.kind() != platform::value::Kind::Map)
    return pub::Fail(ValueTypeError(tagged, "cryp.SodiumKeyPair"));
  static constexpr std::string_view names[] = {"Sk", "Pk"};
  return Members(tagged, names, [&](int at, const Value& e) {
    return JsonBytes(e, at == 0 ? Sk : Pk, "SodiumKeyPair", names[at]);
  });
}

Status SodiumKeyPair::DecodeGob(pub::GobDecoder& dec) { return dec.Decode(*this); }

// ---- RsaKeyPair ----

RsaKeyPair::RsaKeyPair(const RsaKeyPair& o) : KeyPair(), Priv(o.Priv), Pub(o.GetPub()) {}

// Returns a copy so that callers can work on the key without holding mu_. The lock is needed
// because Pk2id() may fill Pub although it is const.
std::optional<RsaPublicKey> RsaKeyPair::GetPub() const {
  std::lock_guard g(mu_);
  return Pub;
}

Result<Bytes> RsaKeyPair::SubjectPublicKeyInfo() const {
  auto pub = GetPub();
  if (!pub) return pub::Fail(OsslError("no public key"));
  auto key = PublicPkey(*pub);
  if (!key) return pub::Fail(key.error());
  // The first call only measures and the second writes. i2d_PUBKEY() moves the pointer it is given
  // past the output, so it gets the separate variable p.
  int n = i2d_PUBKEY(key->get(), nullptr);
  if (n <= 0) return pub::Fail(OsslError("cannot encode the public key"));
  Bytes der(n);
  unsigned char* p = der.data();
  if (i2d_PUBKEY(key->get(), &p) != n) return pub::Fail(OsslError("cannot encode the public key"));
  return der;
}

// The id is made from the encoded public key. When only the private half is present, its public
// numbers are first copied into Pub and stay there. No key, or one that cannot be encoded, gives
// an empty id.
std::string RsaKeyPair::Pk2id() const {
  {
    // The lock covers just this block, because SubjectPublicKeyInfo() takes mu_ again through
    // GetPub().
    std::lock_guard g(mu_);
    if (!Pub) {
      if (!Priv) return {};
      const_cast<RsaKeyPair*>(this)->Pub = Priv->PublicKey;
    }
  }
  auto der = SubjectPublicKeyInfo();
  if (!der) return {};
  return pub::CreateID(*der, 0);
}

KeyPairPtr RsaKeyPair::PrivateKey() { return Priv ? shared_from_this() : nullptr; }

// Returns a pair even when Pub is empty, where the sodium version returns null, so a non-null
// result does not prove that there is a public key.
KeyPairPtr RsaKeyPair::PublicKey() const {
  auto kp = std::make_shared<RsaKeyPair>();
  kp->Pub = GetPub();
  return kp;
}

// Signs with RSA-PSS over SHA-256, rebuilding the OpenSSL key from the stored numbers on each
// call. The salt is random, so signing the same message twice gives different signatures.
Result<Bytes> RsaKeyPair::Sign(std::span<const uint8_t> msg) const {
  if (!Priv) return pub::Fail(OsslError("no private key"));
  auto key = PrivatePkey(*Priv);
  if (!key) return pub::Fail(key.error());
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key->get()) <= 0 ||
      !PssParams(pctx, RSA_PSS_SALTLEN_MAX) ||
      EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()) <= 0)
    return pub::Fail(OsslError("signing failed"));
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) <= 0)
    return pub::Fail(OsslError("signing failed"));
  // The first answer is an upper bound; the second call sets len to the size actually written.
  sig.resize(len);
  return sig;
}

Status RsaKeyPair::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  auto pub = GetPub();
  if (!pub) return pub::Fail(OsslError("no public key"));
  auto key = PublicPkey(*pub);
  if (!key) return pub::Fail(key.error());
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key->get()) <= 0 ||
      !PssParams(pctx, RSA_PSS_SALTLEN_AUTO))
    return pub::Fail(OsslError("verification error"));
  // Only 1 means a match: 0 is a wrong signature and negative values are errors, so testing for
  // non-zero would accept failures.
  if (EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) != 1)
    return pub::Fail(OsslError("verification error"));
  return {};
}

// The layout mirrors what DecodeJson reads: Priv with N, E, D, Primes and Precomputed, then Pub,
// with null for a missing half. An empty Primes is written as null, which ReadPrivJson turns back
// into an empty list.
Status RsaKeyPair::AppendJson(std::string& out) const {
  out += "{\"Priv\":";
  if (Priv) {
    out += '{';
    AppendPub(out, Priv->PublicKey);
    out += ",\"D\":";
    AppendBig(out, Priv->D);
    out += ",\"Primes\":";
    if (Priv->Primes.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < Priv->Primes.size(); i++) {
        if (i) out += ',';
        out += Decimal(Priv->Primes[i]);
      }
      out += ']';
    }
    const auto& pre = Priv->Precomputed;
    out += ",\"Precomputed\":{\"Dp\":";
    AppendBig(out, pre.Dp);
    out += ",\"Dq\":";
    AppendBig(out, pre.Dq);
    out += ",\"Qinv\":";
    AppendBig(out, pre.Qinv);
    out += ",\"CRTValues\":[";
    for (size_t i = 0; i < pre.CRTValues.size(); i++) {
      if (i) out += ',';
      out += "{\"Exp\":";
      AppendBig(out, pre.CRTValues[i].Exp);
      out += ",\"Coeff\":";
      AppendBig(out, pre.CRTValues[i].Coeff);
      out += ",\"R\":";
      AppendBig(out, pre.CRTValues[i].R);
      out += '}';
    }
    out += "]}}";
  } else {
    out += "null";
  }
  out += ",\"Pub\":";
  // Taken as a locked copy, so the lock is not held while the text is built.
  auto pub = GetPub();
  if (pub) {
    out += '{';
    AppendPub(out, *pub);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return {};
}

Status RsaKeyPair::EncodeGob(pub::GobEncoder& enc) const {
  // Keeps Pk2id() in another thread from filling Pub while the encoder reads it.
  std::lock_guard g(mu_);
  return enc.Encode(*this);
}

Status RsaKeyPair::DecodeJson(const Value& tagged) {
  if (tagged.IsNull()) return {};
  if (tagged.kind() != platform::value::Kind::Map)
    return pub::Fail(ValueTypeError(tagged, "cryp.RsaKeyPair"));
  // Held for the whole decoding, so the code below uses Pub directly; GetPub() would take the same
  // lock again.
  std::lock_guard g(mu_);
  static constexpr std::string_view names[] = {"Priv", "Pub"};
  return Members(tagged, names, [&](int at, const Value& e) -> Status {
    // An explicit null clears that half, whereas an absent member leaves it untouched.
    if (e.IsNull()) {
      if (at == 0)
        Priv.reset();
      else
        Pub.reset();
      return {};
    }
    if (e.kind() != platform::value::Kind::Map)
      return pub::Fail(
          FieldTypeError(e, "RsaKeyPair", names[at], at == 0 ? "rsa.PrivateKey" : "rsa.PublicKey"));
    if (at == 0) {
      // An existing half is kept and its members are overwritten one by one, so members the text
      // lacks keep their old values.
      if (!Priv) Priv.emplace();
      return ReadPrivJson(e, *Priv);
    }
    if (!Pub) Pub.emplace();
    return ReadPubJson(e, *Pub);
  });
}

Status RsaKeyPair::DecodeGob(pub::GobDecoder& dec) {
  std::lock_guard g(mu_);
  return dec.Decode(*this);
}

// ---- registry and streams ----

KeyPairPtr GetKeyPair(std::string_view typeName, bool empty) {
  const auto& reg = Registry();
  auto it = reg.find(typeName);
  if (it == reg.end()) {
    std::string msg = pub::Sprintf("[%s] not be support, please update you app\r\n", typeName);
    pub::StdoutNow(msg);
    return nullptr;
  }
  return it->second(empty);
}

// A pair is two records, the type name and then the body, so the reader knows which kind of object
// to create. A null pair is the single record "null" with no body.
Status WriteKeyPair(Encoder& enc, const KeyPair* kp) {
  if (!kp) return enc.Encode(StreamString("null"));
  if (auto st = enc.Encode(StreamString(kp->TypeName())); !st) return st;
  return enc.Encode(*kp);
}

// A null pair without an error means the stream recorded "null", so callers must test the pointer
// as well as the error. On a decoding error the partly filled pair is returned along with it.
std::pair<KeyPairPtr, Error> ReadKeyPair(Decoder& dec) {
  StreamString name;
  if (auto st = dec.Decode(name); !st) {
    if (!st.error().Is(ErrEOF)) return {nullptr, st.error()};
    // An empty stream carries on with an empty name, which is not in the registry, and so ends in
    // the type error below.
    name.s.clear();
  } else if (name.s == "null") {
    return {nullptr, Error()};
  }
  KeyPairPtr kp = GetKeyPair(name.s, true);
  if (!kp) return {nullptr, pub::Errorf("ReadKeyPair: error kepair type [%s]", name.s)};
  // The end of the stream is not an error here: a stream that stops after the name gives an empty
  // pair, and the keys themselves have to be checked before use.
  if (auto st = dec.Decode(*kp); !st && !st.error().Is(ErrEOF)) return {kp, st.error()};
  return {kp, Error()};
}

Result<std::string> KeyPair2Buf(const KeyPair* kp) {
  JsonEncoder enc;
  if (auto st = WriteKeyPair(enc, kp); !st) return pub::Fail(st.error());
  return enc.Take();
}

std::pair<KeyPairPtr, Error> Buf2KeyPair(std::string_view buf) {
  JsonDecoder dec(buf);
  return ReadKeyPair(dec);
}

Status KeyPair2File(const std::string& path, const KeyPair* kp) {
  auto buf = KeyPair2Buf(kp);
  if (!buf) return pub::Fail(buf.error());
  auto st = pub::WriteFileAtomic(path, *buf, 0600);
  // Wipes the text, which may hold the private key, whether or not the write succeeded.
  sodium_memzero(buf->data(), buf->size());
  return st;
}

std::pair<KeyPairPtr, Error> ReadKeyPairFromFile(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return {nullptr, text.error()};
  auto r = Buf2KeyPair(*text);
  // The file's text is wiped once parsed; the key lives on in the pair.
  sodium_memzero(text->data(), text->size());
  return r;
}

// ---- SignKey ----

SignKey::SignKey(const SignKey& o) {
  std::lock_guard g(o.mu_);
  pair_ = o.pair_;
  id_ = o.id_;
}

SignKey& SignKey::operator=(const SignKey& o) {
  if (this == &o) return *this;
  // The values go through locals so that the two locks are never held together; otherwise a = b in
  // one thread and b = a in another could wait for each other forever.
  KeyPairPtr p;
  std::string id;
  {
    std::lock_guard g(o.mu_);
    p = o.pair_;
    id = o.id_;
  }
  std::lock_guard g(mu_);
  pair_ = std::move(p);
  id_ = std::move(id);
  return *this;
}

Status SignKey::init(std::string_view typeName, bool empty) {
  const auto& reg = Registry();
  auto it = reg.find(typeName);
  if (it == reg.end())
    return pub::Fail(
        pub::Errorf("SignKey:init [%s] not be support, please update you app\r\n", typeName));
  // Generating a key can give null, and init() still succeeds then; NewSignKey checks for it.
  KeyPairPtr kp = it->second(empty);
  std::lock_guard g(mu_);
  pair_ = std::move(kp);
  // The cached id belongs to the old pair, so code that replaces pair_ must clear it, or
  // GetKeyID() would go on returning the old id.
  id_.clear();
  return {};
}

std::string SignKey::GetKeyID() const {
  std::lock_guard g(mu_);
  // Computed on first use and kept. An empty id is not treated as cached, so after a failure the
  // next call tries again.
  if (id_.empty() && pair_) id_ = pair_->Pk2id();
  return id_;
}

// Computed anew on each call, without the cache that GetKeyID() uses.
std::string SignKey::Pk2id() const { return pair_ ? pair_->Pk2id() : std::string(); }
KeyPairPtr SignKey::PrivateKey() const { return pair_ ? pair_->PrivateKey() : nullptr; }
KeyPairPtr SignKey::PublicKey() const { return pair_ ? pair_->PublicKey() : nullptr; }
Result<Bytes> SignKey::Sign(std::span<const uint8_t> msg) const {
  if (!pair_) return pub::FailText("SignKey: no key pair");
  return pair_->Sign(msg);
}
std::string SignKey::TypeName() const { return pair_ ? pair_->TypeName() : std::string(); }
Status SignKey::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (!pair_) return pub::FailText("Verify fail");
  return pair_->Verify(msg, sig);
}

std::string SignKey::MarshalJSON() const {
  if (!pair_) return "null";
  std::string out;
  if (!pair_->AppendJson(out)) return "null";
  return out;
}

Status SignKey::UnmarshalTagged(const Value& tagged) {
  {
    std::lock_guard g(mu_);
    id_.clear();
  }
  // The JSON carries no type name, so a pair of the right kind must already be there to decode
  // into, for example one made by init() with empty set.
  if (!pair_) return pub::FailText("json: Unmarshal(nil)");
  return pair_->DecodeJson(tagged);
}

Status SignKey::UnmarshalJSON(std::string_view text) {
  auto v = ParseTagged(text);
  if (!v) return pub::Fail(v.error());
  return UnmarshalTagged(*v);
}

// Base64url of the type name and the pair in binary form, read back by ReadFromString(). It covers
// the whole pair, private part included. An encoding failure is logged and gives an empty string.
std::string SignKey::String() const {
  GobStreamEncoder enc;
  if (auto st = WriteKeyPair(enc, pair_.get()); !st) {
    Log().Error("SignKey.MarshalJSON err=%v", st.error());
    return {};
  }
  Bytes b = enc.Take();
  std::string out = Base64Url(b);
  sodium_memzero(b.data(), b.size());
  return out;
}

Status SignKey::ReadFromString(std::string_view text) {
  auto raw = Base64UrlDecode(text);
  if (!raw) return pub::Fail(raw.error());
  GobStreamDecoder dec(std::move(*raw));
  auto [kp, err] = ReadKeyPair(dec);
  std::lock_guard g(mu_);
  // Replaces the pair even when err is set, so after a failed decode this key holds null or a
  // partial pair. Only text that is not valid base64url leaves the old key in place.
  pair_ = std::move(kp);
  id_.clear();
  if (err) return pub::Fail(err);
  return {};
}

// The answer follows the pair's PublicKey(): a sodium pair without Pk counts as null, while an RSA
// pair does not, as it returns an object in any case.
bool SignKey::IsNull() const { return !pair_ || !pair_->PublicKey(); }
bool SignKey::IsPrivateKey() const { return pair_ && pair_->PrivateKey(); }
SignKey SignKey::GetPublicKey() const { return SignKey(pair_ ? pair_->PublicKey() : nullptr); }
Status SignKey::Encode(SKEncoder& enc) const { return WriteKeyPair(enc, pair_.get()); }

Status SignKey::Decode(SKDecoder& dec) {
  StreamString name;
  if (auto st = dec.Decode(name); !st) {
    // An ended stream and the word "null" both leave the present key unchanged, unlike
    // ReadFromString(), which replaces it.
    if (st.error().Is(ErrEOF)) return {};
    return st;
  }
  if (name.s == "null") return {};
  // Creates an empty pair of the named type first, as the decoder needs an object to fill. The old
  // pair is gone from here on, even if the body then fails to decode.
  if (auto st = init(name.s, true); !st) return st;
  if (auto st = dec.Decode(*pair_); !st && !st.error().Is(ErrEOF)) return st;
  return {};
}

Result<SignKey> NewSignKey(std::string_view typeName) {
  SignKey k;
  if (auto st = k.init(typeName, false); !st) return pub::Fail(st.error());
  if (!k.Pair()) return pub::Fail(pub::Errorf("NewSignKey: cannot make a [%s] key", typeName));
  // Fills the id cache now, so that copies of the key carry the id and need not compute it again.
  k.GetKeyID();
  return k;
}

}  // namespace tavmira::cryp
