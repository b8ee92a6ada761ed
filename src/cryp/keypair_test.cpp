// Tests of key pairs: signing and verifying of both kinds, their encoded forms, key files
// and their modes, and SignKey.
#include "cryp/keypair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pub/id.h"
#include "pub/json.h"

namespace cryp = tavmira::cryp;
using cryp::Bytes;

namespace {

// Checks the key code through its public calls: a fixed Ed25519 pair and one generated RSA pair
// sign data, go out to streams, files and text, and are read back and compared by bytes or by key
// id. The fixed pair is built afresh for each use, so a test may damage it, while the RSA pair is
// shared and read-only. Many error messages are compared whole, so rewording one in the key code
// breaks tests here.
Bytes Hex(std::string_view h) {
  Bytes b;
  // Stops before a lone last digit, so "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// The process id in the directory name keeps two runs of the test program at the same time from
// touching each other's files.
std::string TempPath(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("cryp_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// RFC 8032 section 7.1, test 1.
std::shared_ptr<cryp::SodiumKeyPair> Rfc8032Key() {
  auto kp = std::make_shared<cryp::SodiumKeyPair>();
  kp->Pk = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  kp->Sk = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // Sk is the 32-byte seed followed by the public key, 64 bytes in all, so Pk has to be filled
  // before this line.
  kp->Sk.insert(kp->Sk.end(), kp->Pk.begin(), kp->Pk.end());
  return kp;
}

// One generated RSA key per test program: generation is slow under the sanitizers.
const cryp::SignKey& RsaKey() {
  static const cryp::SignKey k = [] {
    auto r = cryp::NewSignKey("rsa2048");
    // The lambda returns a value, which rules out the ASSERT macros; a failure is recorded here
    // and an empty key returned instead of dereferencing the error.
    EXPECT_TRUE(r.has_value());
    return r ? *r : cryp::SignKey();
  }();
  return k;
}

}  // namespace

TEST(Sodium, Rfc8032Vector1) {
  auto kp = Rfc8032Key();
  auto sig = kp->Sign({});
  ASSERT_TRUE(sig.has_value());
  // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
  // published one.
  EXPECT_EQ(*sig, Hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(kp->Verify({}, *sig).has_value());
  Bytes bad = *sig;
  bad[10] ^= 1;
  EXPECT_EQ(kp->Verify({}, bad).error().String(), "Verify fail");
  // The id is made from the public key bytes with version 1; RSA ids carry version 0, as the RSA
  // test checks.
  EXPECT_EQ(kp->Pk2id(), tavmira::pub::CreateID(kp->Pk, 1));
}

TEST(Sodium, BadLengths) {
  auto kp = Rfc8032Key();
  auto sig = *kp->Sign(cryp::AsBytes("m"));
  auto shortSk = std::make_shared<cryp::SodiumKeyPair>(*kp);
  // Leaves a 63-byte key in a copy, so kp can still verify the signature made above.
  shortSk->Sk.pop_back();
  auto s = shortSk->Sign(cryp::AsBytes("m"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().String().rfind("Sodium sign error:", 0), 0u);
  auto shortPk = std::make_shared<cryp::SodiumKeyPair>(*kp);
  shortPk->Pk.pop_back();
  EXPECT_EQ(shortPk->Verify(cryp::AsBytes("m"), sig).error().String(), "Verify fail");
  // A 63-byte signature has to fail with the same text as a wrong one of full length.
  sig.pop_back();
  EXPECT_EQ(kp->Verify(cryp::AsBytes("m"), sig).error().String(), "Verify fail");
}

TEST(KeyFile, HostKeyBytesAndMode) {
  auto kp = Rfc8032Key();
  std::string path = TempPath("hostkey.cfg");
  {
    std::ofstream old(path);
    old << "an older, longer key file that must vanish entirely";
  }
  // Opens the old file to 0644 so the 0600 check below shows that its mode is not carried over to
  // the new key.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(cryp::KeyPair2File(path, kp.get()).has_value());
  std::string sk = tavmira::pub::Base64Std(std::string(kp->Sk.begin(), kp->Sk.end()));
  std::string pk = tavmira::pub::Base64Std(std::string(kp->Pk.begin(), kp->Pk.end()));
  EXPECT_EQ(ReadAll(path), "\"sodium\"\n{\"Sk\":\"" + sk + "\",\"Pk\":\"" + pk + "\"}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto [back, err] = cryp::ReadKeyPairFromFile(path);
  ASSERT_FALSE(err) << err.String();
  // The base class offers no access to the raw bytes, so the concrete type is needed to compare Sk
  // and Pk.
  auto* s = dynamic_cast<cryp::SodiumKeyPair*>(back.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Sk, kp->Sk);
  EXPECT_EQ(s->Pk, kp->Pk);
  // no temporary left beside it
  size_t n = 0;
  // Counts names that begin with the key file's name, so a leftover such as "hostkey.cfg.tmp"
  // would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    n += e.path().filename().string().rfind("hostkey.cfg", 0) == 0;
  EXPECT_EQ(n, 1u);
}

TEST(KeyFile, WriteIntoMissingDirFails) {
  auto kp = Rfc8032Key();
  // TempPath creates only its own directory, so the parent "nodir/x" does not exist and the write
  // has to report that.
  EXPECT_FALSE(cryp::KeyPair2File(TempPath("nodir") + "/x/key", kp.get()).has_value());
}

TEST(KeyStream, EdgeCases) {
  {
    // The type name "null" stands for a null pair and is no error, unlike an unknown name.
    auto [kp, err] = cryp::Buf2KeyPair("\"null\"\n");
    EXPECT_FALSE(err);
    EXPECT_EQ(kp, nullptr);
  }
  {
    testing::internal::CaptureStdout();
    auto [kp, err] = cryp::Buf2KeyPair("");
    // An empty buffer is read as an empty type name, which the registry then refuses like any
    // unknown one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[] not be support, please update you app\r\n");
    EXPECT_EQ(err.String(), "ReadKeyPair: error kepair type []");
  }
  {
    testing::internal::CaptureStdout();
    auto [kp, err] = cryp::Buf2KeyPair("\"dsa\"\n{}\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.String(), "ReadKeyPair: error kepair type [dsa]");
  }
  {
    auto [kp, err] = cryp::Buf2KeyPair("\"sodium\"\n");
    EXPECT_FALSE(err);
    ASSERT_NE(kp, nullptr);
    // A stream that ends after the type name yields an empty pair. Sodium still derives an id,
    // from zero key bytes, while RSA gives an empty string.
    EXPECT_EQ(kp->Pk2id(), tavmira::pub::CreateID(std::string_view(), 1));
    auto [rk, rerr] = cryp::Buf2KeyPair("\"rsa2048\"\n");
    EXPECT_FALSE(rerr);
    ASSERT_NE(rk, nullptr);
    EXPECT_EQ(rk->Pk2id(), "");
  }
  {
    // two streams one after the other
    auto a = Rfc8032Key();
    auto b = std::make_shared<cryp::SodiumKeyPair>();
    b->Pk = Bytes(32, 7);
    std::string buf = *cryp::KeyPair2Buf(a.get()) + *cryp::KeyPair2Buf(b.get());
    // One decoder reads both streams, so reading the first pair must leave the second one intact.
    cryp::JsonDecoder dec(buf);
    auto [x, e1] = cryp::ReadKeyPair(dec);
    auto [y, e2] = cryp::ReadKeyPair(dec);
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);
    EXPECT_EQ(x->Pk2id(), a->Pk2id());
    EXPECT_EQ(y->Pk2id(), b->Pk2id());
    EXPECT_EQ(y->PrivateKey(), nullptr);
  }
}

TEST(SignKey, TextFormAndNull) {
  cryp::SignKey none;
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(none.MarshalJSON(), "null");
  // Bare JSON does not name a key type, so a SignKey without a pair has nothing to read it into;
  // the text form carries the type and works on a fresh SignKey.
  EXPECT_FALSE(none.UnmarshalJSON("{\"Pk\":null}").has_value());
  cryp::SignKey k(Rfc8032Key());
  std::string text = k.GetPublicKey().String();
  cryp::SignKey back;
  ASSERT_TRUE(back.ReadFromString(text).has_value());
  EXPECT_FALSE(back.IsNull());
  EXPECT_FALSE(back.IsPrivateKey());
  EXPECT_EQ(back.GetKeyID(), k.GetKeyID());
  cryp::SignKey full;
  ASSERT_TRUE(full.ReadFromString(k.String()).has_value());
  EXPECT_TRUE(full.IsPrivateKey());
  EXPECT_FALSE(full.ReadFromString("not base64url!").has_value());
  EXPECT_TRUE(full.IsPrivateKey());  // unchanged by a bad text
  cryp::SignKey empty;
  ASSERT_TRUE(empty.init("sodium", true).has_value());
  // init has made a pair, yet IsNull holds because that pair has no key in it.
  EXPECT_TRUE(empty.IsNull());
  EXPECT_EQ(cryp::SignKey().init("dsa", true).error().String(),
            "SignKey:init [dsa] not be support, please update you app\r\n");
}

TEST(SignKey, DecodeUnknownTypeKeepsKey) {
  cryp::SignKey k(Rfc8032Key());
  std::string id = k.GetKeyID();
  cryp::JsonDecoder dec("\"dsa\"\n{}\n");
  EXPECT_EQ(k.Decode(dec).error().String(),
            "SignKey:init [dsa] not be support, please update you app\r\n");
  EXPECT_EQ(k.GetKeyID(), id);
}

TEST(Rsa, SignVerifyJsonAndText) {
  const cryp::SignKey& k = RsaKey();
  ASSERT_TRUE(k.IsPrivateKey());
  std::string id = k.GetKeyID();
  EXPECT_EQ(id.size(), 27u);
  EXPECT_EQ(tavmira::pub::GetVerByID(id), 0);
  auto sig = k.Sign(cryp::AsBytes("hello"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(k.Verify(cryp::AsBytes("hello"), *sig).has_value());
  EXPECT_FALSE(k.Verify(cryp::AsBytes("hellO"), *sig).has_value());
  // JSON: bare big numbers that read back digit for digit
  auto buf = cryp::KeyPair2Buf(k.Pair().get());
  ASSERT_TRUE(buf.has_value());
  // On failure only the first 40 characters are printed, not the whole private key.
  EXPECT_EQ(buf->rfind("\"rsa2048\"\n{\"Priv\":{\"N\":", 0), 0u) << buf->substr(0, 40);
  auto [back, err] = cryp::Buf2KeyPair(*buf);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(*cryp::KeyPair2Buf(back.get()), *buf);
  EXPECT_EQ(back->Pk2id(), id);
  // PSS signatures are salted, so the new signature is verified with the original key instead of
  // being compared with the first one.
  auto sig2 = back->Sign(cryp::AsBytes("hello"));
  ASSERT_TRUE(sig2.has_value());
  EXPECT_TRUE(k.Verify(cryp::AsBytes("hello"), *sig2).has_value());
  // text form, public part only
  cryp::SignKey pub;
  ASSERT_TRUE(pub.ReadFromString(k.GetPublicKey().String()).has_value());
  EXPECT_FALSE(pub.IsPrivateKey());
  EXPECT_EQ(pub.GetKeyID(), id);
  EXPECT_TRUE(pub.Verify(cryp::AsBytes("hello"), *sig).has_value());
  // a pair holding only the private part still has a public key
  auto onlyPriv = std::make_shared<cryp::RsaKeyPair>();
  // Pub stays unset, so the id below can only come from the public part inside Priv.
  onlyPriv->Priv = dynamic_cast<cryp::RsaKeyPair&>(*k.Pair()).Priv;
  EXPECT_FALSE(cryp::SignKey(onlyPriv).IsNull());
  EXPECT_EQ(onlyPriv->Pk2id(), id);
}

TEST(Rsa, JsonRefusesBadNumbersWithoutEchoingThem) {
  // N is valid, but 1.5e3 is a JSON number that is not written as plain digits. D is private, so
  // the error must not quote it.
  const char* text =
      "\"rsa2048\"\n{\"Priv\":{\"N\":12345678901234567890123,\"D\":1.5e3},\"Pub\":null}\n";
  auto [kp, err] = cryp::Buf2KeyPair(text);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String().find("1.5e3"), std::string::npos) << err.String();
}
