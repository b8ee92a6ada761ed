// Our keys and records read by independent peers: RSA-PSS signatures both ways with the
// openssl command line, and signer records and key texts decoded by Go's encoding/gob.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "cryp/cryp.h"
#include "pub/json.h"
#include "tests/common/helpers.h"

namespace cryp = tavmira::cryp;
namespace fs = std::filesystem;
using cryp::Bytes;

namespace {

// The directory is made on the first call and the same path is returned afterwards. The process id
// in its name keeps two test processes running at once from writing over each other's files.
fs::path Dir() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("cryp_peer_" + std::to_string(getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// Binary mode keeps bytes such as 0x0A unchanged on any platform. The stream closes when the
// function returns, so a command started next reads the complete file.
void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
void WriteFile(const fs::path& p, const std::string& s) { WriteFile(p, Bytes(s.begin(), s.end())); }
Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened gives empty
  // Bytes, not an exception.
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  auto r = tavmira::tests::RunCommand(cmd);
  return {std::move(r.output), r.status};
}

// A shell that cannot find the program also returns a nonzero status, so a missing openssl and a
// failing one look the same here.
bool HaveOpenssl() { return Shell("openssl version >/dev/null 2>&1").second == 0; }

tavmira::pub::BigInt Param(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  // OpenSSL allocates the BIGNUM because b starts as null, so it has to be freed below once its
  // bytes are copied.
  EXPECT_GT(EVP_PKEY_get_bn_param(k, name, &b), 0) << name;
  tavmira::pub::BigInt r;
  // BN_num_bytes gives the shortest size and BN_bn2bin fills it big-endian with no leading zeros:
  // 65537 becomes the three bytes 01 00 01.
  r.Abs.resize(BN_num_bytes(b));
  BN_bn2bin(b, r.Abs.data());
  BN_free(b);
  return r;
}

// One RSA key made by openssl, as our pair.
std::shared_ptr<cryp::RsaKeyPair> OpensslKey() {
  // The key is generated once and shared by the tests of this process. Its rsa.pem stays in Dir(),
  // where RsaPssBothWays lets openssl sign with the very same key.
  static std::shared_ptr<cryp::RsaKeyPair> kp = [] {
    auto path = Dir() / "rsa.pem";
    EXPECT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                    path.string() + " 2>/dev/null")
                  .second,
              0);
    FILE* f = fopen(path.c_str(), "r");
    EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    auto out = std::make_shared<cryp::RsaKeyPair>();
    // With no readable key the pair goes back without a private part being set. The tests
    // therefore assert Priv before they use it.
    if (!k) return out;
    cryp::RsaPrivateKey priv;
    priv.PublicKey.N = Param(k, OSSL_PKEY_PARAM_RSA_N);
    // The genpkey command sets only the key size, so openssl uses its default public exponent,
    // 65537. KeyTexts expects the same number in Go's output.
    priv.PublicKey.E = 65537;
    priv.D = Param(k, OSSL_PKEY_PARAM_RSA_D);
    // The order matters: Dp belongs to the first prime, Dq to the second, and Qinv is the inverse
    // of the second modulo the first. Swapping the primes alone would break the precomputed
    // values.
    priv.Primes = {Param(k, OSSL_PKEY_PARAM_RSA_FACTOR1), Param(k, OSSL_PKEY_PARAM_RSA_FACTOR2)};
    priv.Precomputed.Dp = Param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    priv.Precomputed.Dq = Param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    priv.Precomputed.Qinv = Param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    out->Pub = priv.PublicKey;
    out->Priv = priv;
    EVP_PKEY_free(k);
    return out;
  }();
  return kp;
}

// Reads the big-endian magnitude and ignores any sign, which is enough for RSA numbers. The text
// comes from OpenSSL's allocator, so it is copied and then released with OPENSSL_free.
std::string Decimal(const tavmira::pub::BigInt& b) {
  BIGNUM* n = BN_bin2bn(b.Abs.data(), int(b.Abs.size()), nullptr);
  char* s = BN_bn2dec(n);
  std::string out = s;
  OPENSSL_free(s);
  BN_free(n);
  return out;
}

// Two lowercase digits per byte, high half first, so 0x0A gives "0a" and the text is always twice
// as long as the input.
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The input travels through a file redirected to standard input, so it needs no shell quoting. The
// file is named after the mode, and a later call with the same mode overwrites it.
std::pair<std::string, int> Go(const std::string& mode, const std::string& input) {
  auto in = Dir() / ("go_in_" + mode);
  WriteFile(in, input);
  return Shell(std::string(CRYP_CHECKER) + " " + mode + " < " + in.string());
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test itself. The statement is left open so that the caller's semicolon ends it.
#define NEED_GO()                                                     \
  if (std::string(CRYP_CHECKER).empty() || !fs::exists(CRYP_CHECKER)) \
  GTEST_SKIP() << "Go (golang-go) is not installed: the gob checker is missing"

}  // namespace

TEST(OpensslPeer, RsaPssBothWays) {
  if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command line is not installed";
  auto kp = OpensslKey();
  ASSERT_TRUE(kp->Priv.has_value());
  std::string msg = "a message signed by RSASSA-PSS";
  WriteFile(Dir() / "msg", msg);
  auto der = kp->SubjectPublicKeyInfo();
  ASSERT_TRUE(der.has_value());
  WriteFile(Dir() / "pub.der", *der);
  const std::string opts =
      " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_mgf1_md:sha256 -pkeyopt digest:sha256";
  std::string dgst = (Dir() / "msg.sha256").string();
  // pkeyutl signs and verifies a finished digest, while our Sign and Verify take the message
  // itself. The digest is written as 32 raw bytes, because hex text would have the wrong length.
  ASSERT_EQ(
      Shell("openssl dgst -sha256 -binary -out " + dgst + " " + (Dir() / "msg").string()).second,
      0);

  // ours, verified by openssl
  auto sig = kp->Sign(cryp::AsBytes(msg));
  ASSERT_TRUE(sig.has_value());
  WriteFile(Dir() / "ours.sig", *sig);
  // With saltlen:auto openssl works out the salt length from the signature, so this check does not
  // depend on the length our Sign chooses.
  auto [out, rc] =
      Shell("openssl pkeyutl -verify -pubin -keyform DER -inkey " + (Dir() / "pub.der").string() +
            " -in " + dgst + " -sigfile " + (Dir() / "ours.sig").string() + opts +
            " -pkeyopt rsa_pss_saltlen:auto 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

  // openssl's, verified by ours (a salt shorter than ours: any length is accepted)
  for (std::string salt : {"32", "max"}) {
    // For a 2048-bit key and SHA-256, "max" means 256 - 32 - 2 = 222 bytes of salt.
    auto sigPath = Dir() / ("theirs" + salt + ".sig");
    auto [o2, rc2] =
        Shell("openssl pkeyutl -sign -inkey " + (Dir() / "rsa.pem").string() + " -in " + dgst +
              " -out " + sigPath.string() + opts + " -pkeyopt rsa_pss_saltlen:" + salt + " 2>&1");
    ASSERT_EQ(rc2, 0) << o2;
    Bytes theirs = ReadFile(sigPath);
    // Only the public half is filled in, so verification has to work without the private key.
    cryp::RsaKeyPair pub;
    pub.Pub = kp->Pub;
    EXPECT_TRUE(pub.Verify(cryp::AsBytes(msg), theirs).has_value()) << salt;
    // One added character must make the same signature fail.
    EXPECT_FALSE(pub.Verify(cryp::AsBytes(msg + "."), theirs).has_value());
  }
}

TEST(GoPeer, KeyTexts) {
  NEED_GO();
  if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command line is not installed";
  auto kp = OpensslKey();
  ASSERT_TRUE(kp->Priv.has_value());
  cryp::SignKey key(kp);
  auto [full, rc] = Go("keytext", key.String());
  ASSERT_EQ(rc, 0) << full;
  const auto& p = *kp->Priv;
  // The whole output is compared, so a missing or additional line fails too. N is expected twice,
  // under Pub and under Priv.
  EXPECT_EQ(full, "type=rsa2048\nPub.N=" + Decimal(*p.PublicKey.N) +
                      "\nPub.E=65537\nPriv.N=" + Decimal(*p.PublicKey.N) +
                      "\nPriv.D=" + Decimal(*p.D) + "\nPriv.P=" + Decimal(p.Primes[0]) +
                      "\nPriv.Dp=" + Decimal(*p.Precomputed.Dp) + "\n");
  auto [pubOut, rc2] = Go("keytext", key.GetPublicKey().String());
  ASSERT_EQ(rc2, 0) << pubOut;
  EXPECT_EQ(pubOut, "type=rsa2048\nPub.N=" + Decimal(*p.PublicKey.N) + "\nPub.E=65537\n");

  auto sk = cryp::NewSignKey("sodium");
  ASSERT_TRUE(sk.has_value());
  // A cast to a reference throws if the pair is of another type, so the lines below never read the
  // wrong object.
  auto& s = dynamic_cast<cryp::SodiumKeyPair&>(*sk->Pair());
  auto [so, rc3] = Go("keytext", sk->String());
  ASSERT_EQ(rc3, 0) << so;
  EXPECT_EQ(so, "type=sodium\nSk=" + Hex(s.Sk) + "\nPk=" + Hex(s.Pk) + "\n");
  auto [sp, rc4] = Go("keytext", sk->GetPublicKey().String());
  ASSERT_EQ(rc4, 0) << sp;
  // The public key's text still yields an Sk line, but an empty one: the secret must not travel
  // with it.
  EXPECT_EQ(sp, "type=sodium\nSk=\nPk=" + Hex(s.Pk) + "\n");
}

TEST(GoPeer, SignerRecord) {
  NEED_GO();
  auto [root, e1] =
      cryp::CreateSignCert(*cryp::NewSignKey("sodium"), cryp::InfoMap{{"Name", "r"}}, nullptr);
  ASSERT_FALSE(e1);
  auto [mid, e2] =
      cryp::CreateSignCert(*cryp::NewSignKey("sodium"), cryp::InfoMap{{"Name", "m<&>"}}, &root);
  ASSERT_FALSE(e2);
  auto b = mid.byteArray();
  ASSERT_TRUE(b.has_value());
  // The record is binary, so it is handed to the checker as Base64 text.
  auto [out, rc] = Go("signer", tavmira::pub::Base64Std(std::string(b->begin(), b->end())));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "Signature=" + Hex(mid.Signature) + "\nSignerID=" + mid.SignerID +
                     "\nSignerInfo=" + Hex(mid.SignerInfo) +
                     "\nKeyType=sodium\nVersion=1\nData=" + mid.Data + "\n");
  // and the nested record is the root's, which Go reads the same way
  auto [inner, rc2] = Go(
      "signer", tavmira::pub::Base64Std(std::string(mid.SignerInfo.begin(), mid.SignerInfo.end())));
  ASSERT_EQ(rc2, 0) << inner;
  // Only the Data line is looked for. The newline at the end of the searched text keeps a longer
  // value that merely starts with the root's data from matching.
  EXPECT_NE(inner.find("Data=" + root.Data + "\n"), std::string::npos) << inner;
}
