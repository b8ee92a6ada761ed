// Credit grants over a Redis-like database in memory, signed by a fixed owner.
#include "credit/credit.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>
#include <vector>

#include "api/adapters.h"
#include "mimei/mmdb/redis/redis.h"
#include "tests/common/memkv.h"

namespace tavmira::credit {
namespace {

using mimei::mmdb::dbpub::memtest::MemKv;
using mimei::mmdb::redis::RedisDb;

// Checks grants end to end against an in-memory database, and the limit arithmetic and validity
// rules on bare CreditLimit objects. Key derives repeatable key pairs from small numbers, so ids
// are the same in every run. Fixture signs with the first pair and grants to the id of the second,
// while the third stands for a foreign owner. Its Stored helper reads the hash directly, which
// lets tests compare what the manager returns with what is really kept.
std::shared_ptr<cryp::SodiumKeyPair> Key(uint8_t n) {
  // sodium_init returns 1 when the library is already set up, so repeated calls pass too.
  EXPECT_GE(sodium_init(), 0);
  unsigned char seed[crypto_sign_SEEDBYTES];
  // The seed for n starts at n * 3 and counts up: Key(1) begins 3, 4, 5 and Key(2) begins 6, 7, 8.
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = uint8_t(n * 3 + i);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  auto kp = std::make_shared<cryp::SodiumKeyPair>();
  kp->Pk.assign(pk, pk + sizeof pk);
  kp->Sk.assign(sk, sk + sizeof sk);
  return kp;
}

// cm keeps raw pointers to db and owner, so it is declared after them and destroyed before them.
struct Fixture {
  RedisDb db{MemKv::New()};
  user::CertUserPtr owner;
  std::unique_ptr<CreditManger> cm;
  std::string friendId = Key(2)->Pk2id();
  Fixture() {
    auto u = user::CreateUserByKeyPair(Key(1));
    EXPECT_TRUE(u);
    owner = std::make_shared<user::CertUser>(*u);
    EXPECT_TRUE(owner->InitSelfCert());
    cm = NewCreditManger(&db, owner.get());
  }
  std::string Stored(const std::string& to) {
    // The key is spelled out rather than built with GrantKey, so a change of the stored key format
    // makes the tests fail.
    auto v = db.HGet("granttraffic" + owner->GetID(), to);
    return v ? *v : "error";
  }
};

TEST(Grants, FirstGrantThenRaise) {
  Fixture f;
  auto text = f.cm->AddCreditLimit(f.owner->GetID(), f.friendId, "", 1048576);
  ASSERT_TRUE(text) << text.error().Error_();
  // Stored as a JSON string of the grant's JSON form.
  EXPECT_EQ(f.Stored(f.friendId), pub::JsonQuote(*text));
  auto [ppt, err] = cryp::ReadPPT(*text);
  ASSERT_FALSE(err) << err.Error_();
  CreditLimit g(ppt);
  EXPECT_EQ(g.Get("from"), f.owner->GetID());
  EXPECT_EQ(g.Get("to"), f.friendId);
  EXPECT_EQ(g.Get("limit"), "1048576");
  EXPECT_EQ(g.GetVersion(), 0);
  EXPECT_EQ(g.Get("SignTime"), "");
  EXPECT_EQ(g.Get("EndTime"), "");
  EXPECT_EQ(g.GetSignerID(), f.owner->GetID());
  EXPECT_TRUE(g.CheckValid());
  EXPECT_NE(g.Data.find(','), std::string::npos) << g.Data;
  EXPECT_EQ(g.Data.find(';'), std::string::npos) << g.Data;

  // Naming "traffic" must reach the grant made with an empty kind: 1048576 + 100 = 1048676.
  auto again = f.cm->AddCreditLimit(f.owner->GetID(), f.friendId, "traffic", 100);
  ASSERT_TRUE(again);
  auto r = f.cm->getCreditLimit(f.owner->GetID(), f.friendId, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("limit"), "1048676");
  EXPECT_EQ(*f.cm->GetCreditLimitPPT(f.owner->GetID(), f.friendId, ""), *again);
  // Another kind is another hash.
  EXPECT_EQ(*f.cm->GetCreditLimitPPT(f.owner->GetID(), f.friendId, "disk"), "");
}

TEST(Grants, RefusalsStoreNothing) {
  Fixture f;
  auto other = Key(3)->Pk2id();
  auto r = f.cm->AddCreditLimit(other, f.friendId, "", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error_(), "signerid[" + f.owner->GetID() + "] != ownerid[" + other + "]");
  // The refusal comes before any database access, so the foreign owner's hash has no fields.
  EXPECT_EQ(*f.db.HLen("granttraffic" + other), 0);

  // An altered stored grant: the verification error, the text left as it was.
  ASSERT_TRUE(f.cm->AddCreditLimit(f.owner->GetID(), f.friendId, "", 10));
  std::string text = *f.cm->GetCreditLimitPPT(f.owner->GetID(), f.friendId, "");
  auto pos = text.find("limit=10");
  ASSERT_NE(pos, std::string::npos) << text;
  std::string altered = text;
  // The replacement is also eight characters long, so the limit's digits are all that changes in
  // the signed text.
  altered.replace(pos, 8, "limit=99");
  // Saving does not verify, which is what lets the test plant a text whose signature no longer
  // fits.
  ASSERT_TRUE(f.cm->SaveCreditLimitPPT(f.owner->GetID(), f.friendId, "", altered));
  auto bad = f.cm->AddCreditLimit(f.owner->GetID(), f.friendId, "", 1);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Error_().find("Verify fail"), std::string::npos) << bad.error().Error_();
  // The failed raise must neither repair nor overwrite the planted text.
  EXPECT_EQ(*f.cm->GetCreditLimitPPT(f.owner->GetID(), f.friendId, ""), altered);
}

TEST(Grants, LimitArithmetic) {
  // The large values sit at the edges of 64 bits. Adding 7 to 9223372036854775800 lands exactly on
  // the maximum and 8 goes one past it; taking 9 from -9223372036854775800 goes one below the
  // minimum. Twenty nines do not fit even before the addition, so they are refused rather than
  // counted as 0.
  struct Case {
    std::string stored;  // "" for no limit entry
    int64_t add;
    std::string want;  // "" for the overflow refusal
  } cases[] = {
      {"", 7, "7"},
      {"abc", 7, "7"},  // no number counts as 0
      {"9223372036854775800", 7, "9223372036854775807"},
      {"9223372036854775800", 8, ""},
      {"-9223372036854775800", -9, ""},
      {"99999999999999999999", 1, ""},
      {"-5", 3, "-2"},
  };
  for (const auto& c : cases) {
    CreditLimit g;
    // An empty case leaves the entry out altogether, which tests a grant that never had a limit.
    if (!c.stored.empty()) g.Set("limit", c.stored);
    auto st = g.AddLimit(c.add);
    if (c.want.empty()) {
      ASSERT_FALSE(st) << c.stored;
      EXPECT_EQ(st.error().Error_(), "credit limit overflow");
      // A refusal must leave the old limit in place, even one that is itself out of range.
      EXPECT_EQ(g.Get("limit"), c.stored);
    } else {
      ASSERT_TRUE(st) << c.stored;
      EXPECT_EQ(g.Get("limit"), c.want) << c.stored;
    }
  }
  // An overflowing raise stores nothing.
  Fixture f;
  // Starting from no grant, the maximum itself is still accepted; the next raise by 1 is the one
  // that overflows.
  ASSERT_TRUE(f.cm->AddCreditLimit(f.owner->GetID(), f.friendId, "", INT64_MAX));
  std::string before = f.Stored(f.friendId);
  auto r = f.cm->AddCreditLimit(f.owner->GetID(), f.friendId, "", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error_(), "credit limit overflow");
  EXPECT_EQ(f.Stored(f.friendId), before);
}

TEST(Grants, EmptyToMeansTheSigner) {
  Fixture f;
  ASSERT_TRUE(f.cm->AddCreditLimit(f.owner->GetID(), "", "", 3));
  EXPECT_NE(f.Stored(f.owner->GetID()), "");
  EXPECT_NE(*f.cm->GetCreditLimitPPT(f.owner->GetID(), "", ""), "");
  // An empty recipient and the signer's own id must lead to the same field, so both reads return
  // one text.
  EXPECT_EQ(*f.cm->GetCreditLimitPPT(f.owner->GetID(), "", ""),
            *f.cm->GetCreditLimitPPT(f.owner->GetID(), f.owner->GetID(), ""));
}

TEST(Grants, CheckValid) {
  EXPECT_EQ(CheckValid(nullptr).error().Error_(), "obj is nil");
  CreditLimit g;
  // CheckValid compares the fields without verifying a signature, so a signer id set by hand is
  // enough.
  g.SignerID = "signer";
  g.Set("from", "other");
  g.Set("to", std::string(27, 'a'));
  EXPECT_EQ(g.CheckValid().error().Error_(), "from[other] is invalid, signer is [signer]");
  // The sender is checked before the recipient, so it has to match before the length of "to" can
  // be tested.
  g.Set("from", "signer");
  EXPECT_TRUE(CheckValid(&g));
  g.Set("to", std::string(26, 'a'));
  EXPECT_EQ(g.CheckValid().error().Error_(), "to[" + std::string(26, 'a') + "] is invalid");
}

TEST(Grants, ConcurrentRaisesAreNotLost) {
  Fixture f;
  std::vector<std::jthread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Counted in an atomic because eight threads may fail at once; the main thread checks the
        // total after they end.
        if (!f.cm->AddCreditLimit(f.owner->GetID(), f.friendId, "", 1)) failures++;
      }
    });
  }
  // Destroying a jthread joins it, so all raises are finished before the results are read.
  ts.clear();
  EXPECT_EQ(failures.load(), 0);
  auto g = f.cm->getCreditLimit(f.owner->GetID(), f.friendId, "");
  ASSERT_TRUE(g);
  // 8 threads times 100 raises of 1 make 800; a raise lost between read and store would leave
  // less.
  EXPECT_EQ(g->Get("limit"), "800");
}

}  // namespace
}  // namespace tavmira::credit
