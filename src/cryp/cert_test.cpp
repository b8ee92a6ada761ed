// Tests of certificates and PPT tokens: signing, checking through the pool, expiry, and
// their encoded forms.
#include "cryp/cert.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pub/gob.h"

namespace cryp = tavmira::cryp;

namespace {

cryp::SignKey NewKey() {
  auto k = cryp::NewSignKey("sodium");
  EXPECT_TRUE(k.has_value());
  return *k;
}

// R signs itself, A is signed by R, and B by A. B's signer record holds A's, which in turn holds
// R's, so B can be checked up to R with nothing but R in a pool.
struct Chain {
  cryp::Cert R, A, B;
};

Chain MakeChain() {
  Chain c;
  auto [r, e1] = cryp::CreateSignCert(NewKey(), cryp::InfoMap{{"Name", "root"}}, nullptr);
  EXPECT_FALSE(e1);
  c.R = r;
  auto [a, e2] = cryp::CreateSignCert(NewKey(), cryp::InfoMap{{"Name", "a"}}, &c.R);
  EXPECT_FALSE(e2);
  c.A = a;
  // A named map, because SignCertByKeyAndInfo takes a non-const reference and writes the added
  // entries back into it.
  cryp::InfoMap info{{"Name", "b"}};
  auto [b, e3] = c.A.SignCertByKeyAndInfo(NewKey(), info);
  EXPECT_FALSE(e3);
  EXPECT_EQ(info.count("CertPKID"), 1u);  // the caller sees the entries added
  c.B = b;
  return c;
}

// Keeps each call in order, so a test can compare the saver's view with the pool's; a removal
// shows up as a null certificate.
class Saver : public cryp::CertSeter {
 public:
  void SetCert(const std::string& id, cryp::CertPtr c) override { calls.emplace_back(id, c); }
  std::vector<std::pair<std::string, cryp::CertPtr>> calls;
};

// Replaces the first occurrence of from in s.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // A missing text fails the test at once; otherwise a case would go on with unchanged input and
  // prove nothing.
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(Cert, SelfSignedAndChainTrust) {
  Chain c = MakeChain();
  EXPECT_EQ(c.R.SignerID, c.R.GetCertID());
  EXPECT_TRUE(c.R.SignerInfo.empty());
  EXPECT_EQ(c.A.SignerID, c.R.GetCertID());
  EXPECT_EQ(c.B.SignerID, c.A.GetCertID());
  EXPECT_TRUE(c.B.checkSign().has_value());

  auto pool = cryp::NewCertPool(1, nullptr);
  EXPECT_FALSE(c.R.isCredible(pool.get()));
  // The walk from B gets as far as R. R names itself as signer but embeds no signer record, so no
  // further key can be read and the answer is false.
  EXPECT_FALSE(c.B.isCredible(pool.get()));
  // The public form is enough, because the walk only asks whether the ID is present.
  pool->SetCert(c.R.GetCertID(), std::make_shared<cryp::Cert>(c.R.PublicForm()));
  EXPECT_TRUE(c.R.isCredible(pool.get()));
  EXPECT_TRUE(c.B.isCredible(pool.get()));
  EXPECT_TRUE(c.B.CheckCA(pool.get()).has_value());

  // one character of A's Data, inside B's signer record, makes the walk fail at A
  cryp::Cert tampered = c.B;
  std::string needle = "Name=a;";
  auto& si = tampered.SignerInfo;
  auto it = std::search(si.begin(), si.end(), needle.begin(), needle.end());
  ASSERT_NE(it, si.end());
  // Index 5 of "Name=a;" is the value, which becomes "Name=x;". A's key is untouched, so A still
  // verifies B, but R's signature no longer fits A's Data.
  it[5] = 'x';
  EXPECT_FALSE(tampered.isCredible(pool.get()));
}

TEST(Cert, TextsAndReaders) {
  Chain c = MakeChain();
  // the full text signs again; the public form does not
  auto [full, e1] = cryp::ReadCertFromString(c.A.String());
  ASSERT_FALSE(e1) << e1.String();
  EXPECT_TRUE(full.HasPrivateKey());
  EXPECT_EQ(full.GetCertID(), c.A.GetCertID());
  auto [pub, e2] = cryp::ReadCertFromString(c.A.PublicForm().String());
  ASSERT_FALSE(e2);
  EXPECT_FALSE(pub.HasPrivateKey());
  cryp::SignInfo rec;
  rec.Set("k", "v");
  EXPECT_EQ(pub.Sign(rec, true).error().String(), "Cert has not PrivateKey!");
  // The refusal comes before the record is touched.
  EXPECT_TRUE(rec.Signature.empty());
  EXPECT_TRUE(full.Sign(rec, true).has_value());
  EXPECT_TRUE(rec.checkSign().has_value());

  // the JSON object of a whole certificate with its full pair
  auto [obj, e3] = cryp::ReadCertFromString(c.A.JsonObject() + "\n");
  ASSERT_FALSE(e3) << e3.String();
  EXPECT_TRUE(obj.HasPrivateKey());
  // only the record: the key comes from CertPK
  auto [rec1, e4] = cryp::ReadCertFromRecord(static_cast<const cryp::SignInfo&>(c.A).String());
  ASSERT_FALSE(e4);
  EXPECT_EQ(rec1.GetCertID(), c.A.GetCertID());
  EXPECT_FALSE(rec1.HasPrivateKey());

  // Copying into a SignInfo keeps only the record part and leaves the key behind.
  cryp::SignInfo noPK = c.A;
  noPK.GetMap().erase("CertPK");
  // The reader takes its entries from Data, so the changed map has to be written there. The
  // signature is now stale, but ReadCertFromRecord does not verify it, and the key error is what
  // comes back.
  ASSERT_TRUE(noPK.mapInfo2Data().has_value());
  EXPECT_EQ(cryp::ReadCertFromRecord(noPK.String()).second.String(), "SignInfo no CertKey");
  cryp::SignInfo badId = c.A;
  // A well-formed ID of another key, so it is the comparison with "CertPK" that fails, not the
  // parsing.
  badId.GetMap()["CertPKID"] = c.B.GetCertID();
  ASSERT_TRUE(badId.mapInfo2Data().has_value());
  EXPECT_EQ(cryp::ReadCertFromRecord(badId.String()).second.String(), "pkid is error");

  EXPECT_TRUE(cryp::ReadCertFromString("null\n").second);
  EXPECT_TRUE(cryp::ReadCertFromString("").second);

  cryp::Cert copy = pub;
  EXPECT_EQ(copy.SetPrivateKey(c.B.CertKey).error().String(), "PKId is error");
  // A refused key must leave the certificate as it was.
  EXPECT_FALSE(copy.HasPrivateKey());
  EXPECT_TRUE(copy.SetPrivateKey(c.A.CertKey).has_value());
  EXPECT_TRUE(copy.HasPrivateKey());
}

TEST(Cert, PoolSaver) {
  Saver saver;
  auto pool = cryp::NewCertPool(4, &saver);
  auto cert = std::make_shared<cryp::Cert>(MakeChain().R);
  // The pool files a certificate under the string it is given; it need not be the certificate's
  // own ID.
  pool->SetCert("x", cert);
  ASSERT_EQ(saver.calls.size(), 1u);
  EXPECT_EQ(saver.calls[0].first, "x");
  EXPECT_EQ(saver.calls[0].second, cert);
  EXPECT_EQ(pool->GetCert("x"), cert);
  pool->DelCert("x");
  ASSERT_EQ(saver.calls.size(), 2u);
  EXPECT_EQ(saver.calls[1].second, nullptr);
  EXPECT_EQ(pool->GetCert("x"), nullptr);
}

TEST(PPT, SignReadAndTamperTable) {
  Chain c = MakeChain();
  cryp::InfoMap info{{"CertFor", "Self"}, {"NodeId", "N"}};
  auto [p, err] = c.B.SignPPT(info, std::chrono::hours(1));
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(info.count("EndTime"), 1u);
  auto [st, et] = p.Map2period();
  // Exactly one hour, with no tolerance, since both ends are derived from a single clock reading.
  EXPECT_EQ(et.Unix - st.Unix, 3600);
  EXPECT_EQ(p.Get("SignTime").size(), 14u);
  std::string text = p.String();
  auto [good, e0] = cryp::ReadPPT(text);
  ASSERT_FALSE(e0) << e0.String();
  EXPECT_EQ(good.Get("NodeId"), "N");
  EXPECT_FALSE(good.IsExpired());

  auto pool = cryp::NewCertPool(1, nullptr);
  pool->SetCert(c.R.GetCertID(), std::make_shared<cryp::Cert>(c.R.PublicForm()));
  // The pool holds only R, while B signed the token: trust has to travel from B through A to R.
  EXPECT_FALSE(cryp::ReadPPTWithCheckCA(text, pool.get()).second);
  EXPECT_FALSE(cryp::ReadPPTWithCheckCA(text, nullptr).second);
  auto other = cryp::NewCertPool(1, nullptr);
  EXPECT_EQ(cryp::ReadPPTWithCheckCA(text, other.get()).second.String(),
            "The cert's not to be trusted");

  // a token whose signer record is missing
  cryp::PPT noSigner = good;
  noSigner.SignerInfo.clear();
  noSigner.ResetSigner();

  // expired: signed for a period that already ended
  auto [old, e1] = c.B.SignPPT(cryp::InfoMap{{"CertFor", "Self"}}, std::chrono::seconds(-1));
  ASSERT_FALSE(e1);

  // Each case but the last breaks one thing in a good token and expects the exact message. With
  // the SignerID changed, the first ID in the message is that of the embedded signer, B, and the
  // second is the one the record claims, A. The expired token expects an empty error, as reading
  // does not judge time.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"changed Data", Replace(text, "NodeId=N;", "NodeId=M;"), "Verify fail"},
      {"changed SignerID", Replace(text, c.B.GetCertID(), c.A.GetCertID()),
       "VerifyCert:Signer is error! [" + c.B.GetCertID() + "]!=[" + c.A.GetCertID() + "]"},
      {"missing signer record", noSigner.String(), "checkSign: ca is nil"},
      {"expired", old.String(), ""},
  };
  for (const auto& k : cases) {
    auto [got, e] = cryp::ReadPPT(k.text);
    EXPECT_EQ(e.String(), k.want) << k.name;
  }
  auto [expired, e2] = cryp::ReadPPT(old.String());
  EXPECT_TRUE(expired.IsExpired());

  EXPECT_FALSE(c.B.PublicForm().SignPPT(cryp::InfoMap{}, std::chrono::hours(1)).second.ok());
  EXPECT_EQ(c.B.PublicForm().SignPPT(cryp::InfoMap{}, std::chrono::hours(1)).second.String(),
            "Cert has not PrivateKey!");
}

TEST(PPT, InjectionRefusedAtSigning) {
  Chain c = MakeChain();
  // Written out plainly, this value would turn into "Name=x;CertPK=...;CertPKID=...;", and a
  // reader would see two extra entries naming A's key.
  std::string evil = "x;CertPK=" + c.A.Get("CertPK") + ";CertPKID=" + c.A.GetCertID();
  auto [p, err] = c.B.SignPPT(cryp::InfoMap{{"Name", evil}}, std::chrono::hours(1));
  ASSERT_TRUE(err);
  // The failure comes while Data is being built, before any signature exists.
  EXPECT_TRUE(p.Signature.empty());
  auto [cert, err2] = cryp::CreateSignCert(NewKey(), cryp::InfoMap{{"Name", evil}}, &c.A);
  EXPECT_TRUE(err2);
}

TEST(Cert, OldSignerRecordReads) {
  // an old signer record: its "BaseSignInfo" holds the fields itself, its Data uses ","
  auto key = NewKey();
  cryp::SignInfoV0 old;
  old.Base.SignerID = key.GetKeyID();
  old.Base.KeyType = "sodium";
  old.Data = "CertPK=" + key.GetPublicKey().String() + ",CertPKID=" + key.GetKeyID() + ",";
  // Signed directly with the key, because Cert::Sign would rebuild Data from the map and lose the
  // old form.
  old.Base.Signature = *key.Sign(cryp::AsBytes(old.Data));
  auto bytes = tavmira::pub::Obj2Gob(old);
  ASSERT_TRUE(bytes.has_value());
  cryp::Cert c;
  ASSERT_TRUE(c.readSignInfoFromByteArray(*bytes).has_value());
  EXPECT_EQ(c.Version, 0);
  EXPECT_EQ(c.GetCertID(), key.GetKeyID());
  // The record is self-signed, so the certificate can verify itself with the key just read from
  // its own Data.
  EXPECT_TRUE(c.verifyCertSign(c).has_value());
  // Three bytes that decode as neither the current nor the old form must give an error.
  EXPECT_FALSE(c.readSignInfoFromByteArray(cryp::Bytes{1, 2, 3}).has_value());
}

TEST(Cert, ConcurrentFirstUses) {
  Chain c = MakeChain();
  cryp::PPT p = c.B.SignPPT(cryp::InfoMap{{"a", "b"}}, std::chrono::hours(1)).first;
  auto [read, err] = cryp::ReadPPT(p.String());
  ASSERT_FALSE(err);
  // Built anew from the pair, so that the threads below are the first in this test to ask it for
  // an ID.
  cryp::SignKey fresh(c.A.CertKey.Pair());
  std::vector<std::thread> ts;
  std::vector<cryp::CertPtr> got(4);
  std::vector<std::string> ids(4);
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      // Each thread writes only its own slot, so the vectors need no lock; they are read after all
      // joins.
      got[i] = p.GetSigner();
      ids[i] = fresh.GetKeyID();
    });
  for (auto& t : ts) t.join();
  for (int i = 1; i < 4; i++) {
    // Compares pointers: every thread must get the same signer object, not an equal copy.
    EXPECT_EQ(got[i], got[0]);
    EXPECT_EQ(ids[i], ids[0]);
  }
}
