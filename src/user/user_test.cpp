// Users: stored byte forms for a fixed key, the record's forms round trip, the load checks,
// the order of Save, and the session operations.
#include "user/user.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "api/adapters.h"
#include "pub/json.h"
#include "tests/common/fake_redis.h"
#include "user/test_keys.h"

namespace tavmira::user {
namespace {

using api::testing::FakeRedis;
using platform::value::Bytes;

// Pins the exact bytes of both rows, so a change in field order, escaping or line feeds fails here
// rather than when old rows are read back.
TEST(StoredForms, GoldenRowsForAFixedKey) {
  auto kp = testkeys::FixedKey(7);
  const std::string id = kp->Pk2id();
  const std::string pk = pub::Base64Std(std::string(kp->Pk.begin(), kp->Pk.end()));
  const std::string sk = pub::Base64Std(std::string(kp->Sk.begin(), kp->Sk.end()));
  auto u = CreateUserByKeyPair(kp);
  ASSERT_TRUE(u);
  (*u)->Info->Name = "a<b>&c";
  FakeRedis db;
  ASSERT_TRUE((*u)->Save(db));
  // The record is three JSON texts, each ended by a line feed: the object, the key kind, the key.
  // Sk is null although kp has a private part, so the secret stands only in the PrivateKey row.
  const std::string rec = "{\"id\":\"" + id +
                          "\",\"Contacts\":null,\"name\":\"a\\u003cb\\u003e\\u0026c\","
                          "\"Father\":\"\",\"factor\":0,\"last\":\"0001-01-01T00:00:00Z\","
                          "\"meno\":\"\",\"type\":0,\"node\":null}\n\"sodium\"\n"
                          "{\"Sk\":null,\"Pk\":\"" +
                          pk + "\"}\n";
  EXPECT_EQ(*(*u)->Info->MarshalText(), rec);
  EXPECT_EQ(db.hashes["howners"][id], "(" + pub::JsonQuote(rec));
  // The literal as written by hand: quotes, escaped line feeds, escapes escaped again.
  EXPECT_EQ(db.hashes["howners"][id].substr(0, 12), "(\"{\\\"id\\\":\\\"");
  EXPECT_NE(db.hashes["howners"][id].find("a\\\\u003cb\\\\u003e\\\\u0026c"), std::string::npos);
  // Unlike the record, the key row is not quoted again: the texts follow "(" as they are, with
  // real line feeds.
  EXPECT_EQ(db.strings["PrivateKey" + id],
            "(\"sodium\"\n{\"Sk\":\"" + sk + "\",\"Pk\":\"" + pk + "\"}\n");
  // The key row is written before the record.
  ASSERT_GE(db.calls.size(), 2u);
  EXPECT_EQ(db.calls[0], "Set");
  EXPECT_EQ(db.calls[1], "HSet");
}

TEST(StoredForms, LastTimeAndPublicOnlyKey) {
  auto kp = testkeys::FixedKey(8);
  auto pub = kp->PublicKey();
  auto u = CreateUserByKeyPair(pub);
  ASSERT_TRUE(u);
  // A missing private key does not make a user temporary; compare the default-constructed User in
  // SmallQueries.
  EXPECT_FALSE((*u)->IsTempUser());
  EXPECT_EQ((*u)->PrivateKey, nullptr);
  // Trailing zeros of the fraction are dropped: 0 ns gives no fraction, 500000000 gives .5, and
  // 123456789 keeps all nine digits. The seconds value 1700000000 is 22:13:20 UTC on 14 November
  // 2023.
  struct Case {
    int32_t nsec;
    const char* text;
  } cases[] = {{0, "\"last\":\"2023-11-14T22:13:20Z\""},
               {500000000, "\"last\":\"2023-11-14T22:13:20.5Z\""},
               {123456789, "\"last\":\"2023-11-14T22:13:20.123456789Z\""}};
  for (const auto& c : cases) {
    (*u)->Info->Last = Time{1700000000, c.nsec, 0, ""};
    auto text = (*u)->Info->MarshalText();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(c.text), std::string::npos) << *text;
    // A fresh Man per case, so a value left from the case before cannot satisfy the comparison.
    Man back;
    ASSERT_TRUE(back.UnmarshalText(*text));
    EXPECT_EQ(back.Last, (*u)->Info->Last);
  }
  FakeRedis db;
  ASSERT_TRUE((*u)->Save(db));
  // A user without a private key still gets a key row, holding "null". readUser can thus tell this
  // case from a lost row, which it refuses.
  EXPECT_EQ(db.strings["PrivateKey" + kp->Pk2id()], "(\"null\"\n");
  auto back = readUser(kp->Pk2id(), db);
  ASSERT_TRUE(back) << back.error().Error_();
  EXPECT_EQ((*back)->PrivateKey, nullptr);
  // The public key comes back from the record, since the key row holds none here.
  ASSERT_NE((*back)->Info->publicKey, nullptr);
  EXPECT_EQ((*back)->Info->publicKey->Pk2id(), kp->Pk2id());
}

TEST(Record, FormsDropTheNodeListAndKeepTheRest) {
  auto kp = testkeys::FixedKey(9);
  Man m;
  m.Id = kp->Pk2id();
  m.Contacts = Texts{"a@b.c", "x"};
  m.Name = "n";
  m.Father = "f";
  // A negative factor, and 7 ns in Last below, show that the sign and the smallest time digits
  // survive both forms.
  m.Factor = -3;
  m.Last = Time{1700000000, 7, 0, ""};
  m.Meno = "memo";
  m.Type = 9;
  // Set on purpose, so that the null in the text and the missing value after loading show that it
  // was dropped.
  m.Node = Texts{"node1"};
  m.publicKey = kp->PublicKey();
  auto text = m.MarshalText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"node\":null"), std::string::npos);
  auto bin = m.MarshalBinary();
  ASSERT_TRUE(bin) << bin.error().Error_();
  // Form 0 is the text, form 1 the binary; the number is printed on failure to tell which one
  // broke.
  for (int form = 0; form < 2; ++form) {
    Man back;
    ASSERT_TRUE(form == 0 ? back.UnmarshalText(*text) : back.UnmarshalBinary(*bin)) << form;
    EXPECT_EQ(back.Id, m.Id);
    EXPECT_EQ(back.Contacts, m.Contacts);
    EXPECT_EQ(back.Name, "n");
    EXPECT_EQ(back.Father, "f");
    EXPECT_EQ(back.Factor, -3);
    EXPECT_EQ(back.Last, m.Last);
    EXPECT_EQ(back.Meno, "memo");
    EXPECT_EQ(back.Type, 9);
    EXPECT_FALSE(back.Node.has_value());
    ASSERT_NE(back.publicKey, nullptr);
    EXPECT_EQ(back.publicKey->Pk2id(), m.Id);
  }
  // Without key: the text "null" once.
  Man nokey;
  nokey.Id = "x";
  auto t2 = nokey.MarshalText();
  ASSERT_TRUE(t2);
  // Seven characters: the six of "null" with its quotes, and the line feed. No key object follows
  // the kind.
  EXPECT_EQ(t2->substr(t2->size() - 7), "\"null\"\n");
  Man back2;
  ASSERT_TRUE(back2.UnmarshalText(*t2));
  EXPECT_EQ(back2.publicKey, nullptr);
}

TEST(Record, ContactsAndInfoMap) {
  Man m;
  m.Id = "id";
  m.Name = "nm";
  // An empty Father still gets an entry, while a missing contact list adds none.
  EXPECT_EQ(m.Info2Map(), (cryp::InfoMap{{"id", "id"}, {"name", "nm"}, {"Father", ""}}));
  // Setting index 3 on a missing list grows it to four entries, and the gap is filled with empty
  // texts.
  ASSERT_TRUE(m.SetContacts("d", 3));
  EXPECT_EQ(m.Contacts, (Texts{"", "", "", "d"}));
  // A lower index replaces its entry in place and leaves the length alone.
  ASSERT_TRUE(m.SetContacts("a", 0));
  EXPECT_EQ(m.Contacts, (Texts{"a", "", "", "d"}));
  auto info = m.Info2Map();
  // Map keys count from 1 while list indexes count from 0, so index 0 is Contacts1 and index 3 is
  // Contacts4.
  EXPECT_EQ(info["Contacts1"], "a");
  EXPECT_EQ(info["Contacts4"], "d");
  // Three fixed entries and four contacts: the empty ones in the middle are listed too.
  EXPECT_EQ(info.size(), 7u);
}

TEST(Load, RefusesMissingForeignAndDamagedRows) {
  auto a = *CreateUserByKeyPair(testkeys::FixedKey(1));
  auto b = *CreateUserByKeyPair(testkeys::FixedKey(2));
  FakeRedis db;
  ASSERT_TRUE(a->Save(db));
  ASSERT_TRUE(b->Save(db));
  // The undamaged rows must load first; otherwise the refusals below would prove nothing.
  auto ok = readUser(a->GetID(), db);
  ASSERT_TRUE(ok) << ok.error().Error_();
  ASSERT_NE((*ok)->PrivateKey, nullptr);
  EXPECT_EQ((*ok)->PrivateKey->Pk2id(), a->GetID());
  EXPECT_EQ((*ok)->Info->Name, "guest");

  EXPECT_FALSE(readUser("nobody", db));
  // a's record filed under b's id.
  {
    // Each case damages its own copy, so db stays whole for the next one.
    FakeRedis d2 = db;
    // The moved record is well formed in itself; what is wrong is that it does not belong to the
    // id asked for.
    d2.hashes["howners"][b->GetID()] = d2.hashes["howners"][a->GetID()];
    EXPECT_FALSE(readUser(b->GetID(), d2));
  }
  // a's key row under b's id.
  {
    FakeRedis d2 = db;
    d2.strings["PrivateKey" + b->GetID()] = d2.strings["PrivateKey" + a->GetID()];
    auto r = readUser(b->GetID(), d2);
    ASSERT_FALSE(r);
    // Sk is the name of the private field in the key row. Its absence shows that the error does
    // not quote the row's text.
    EXPECT_EQ(r.error().Error_().find("Sk"), std::string::npos);
  }
  // No key row.
  {
    FakeRedis d2 = db;
    d2.strings.erase("PrivateKey" + a->GetID());
    // Here the record names a key but the row is gone, which is an error and not a user without a
    // private key.
    EXPECT_FALSE(readUser(a->GetID(), d2));
  }
  // A record that is no JSON string.
  {
    FakeRedis d2 = db;
    d2.hashes["howners"][a->GetID()] = "(garbage";
    EXPECT_FALSE(readUser(a->GetID(), d2));
  }
}

// Fails the record's store so that Save's order shows.
struct FailingHSet : FakeRedis {
  pub::Result<int64_t> HSet(std::string_view, std::string_view, std::string_view) override {
    // The call is still logged, but nothing is stored.
    calls.push_back("HSet");
    return pub::FailText("disk full");
  }
};
// The counterpart for the key row: Set fails and stores nothing, so a record found afterwards
// would have been written in spite of the failure.
struct FailingSet : FakeRedis {
  pub::Status Set(std::string_view, std::string_view) override {
    calls.push_back("Set");
    return pub::FailText("disk full");
  }
};

TEST(Save, KeyRowBeforeRecord) {
  auto u = *CreateUserByKeyPair(testkeys::FixedKey(3));
  FailingSet noKey;
  EXPECT_FALSE(u->Save(noKey));
  EXPECT_TRUE(noKey.hashes["howners"].empty());  // no record without its key
  FailingHSet noRec;
  auto st = u->Save(noRec);
  ASSERT_FALSE(st);
  // Save hands on the store's error text unchanged.
  EXPECT_EQ(st.error().Error_(), "disk full");
  // The key row stays when the record fails; Save does not take it back.
  EXPECT_TRUE(noRec.strings.contains("PrivateKey" + u->GetID()));
}

TEST(Users, SmallQueries) {
  // No key is passed, yet the user gets an id and the default name.
  auto u = *CreateUserByKeyPair(nullptr);
  EXPECT_EQ(u->GetID().size(), 27u);
  EXPECT_EQ(u->Info->Name, "guest");
  // The id decides here: the user's own is accepted, another is refused.
  EXPECT_TRUE(u->CanWrite(u->GetID(), "anything"));
  EXPECT_FALSE(u->CanWrite("other", ""));
  EXPECT_EQ(u->GetType(), 0);
  u->Info->Contacts = Texts{"m@x"};
  auto w = u->GetWebUser(nullptr);
  EXPECT_EQ(w->Id, u->GetID());
  EXPECT_EQ(w->Contacts, Texts{"m@x"});
  EXPECT_TRUE(w->Friends.empty());
  auto ppt = u->GetPPT();
  ASSERT_FALSE(ppt);
  EXPECT_EQ(ppt.error().Error_(), "5:To be continued");
  User temp;
  EXPECT_TRUE(temp.IsTempUser());
}

TEST(Sessions, AppendClearAndLogout) {
  auto u = *CreateUserByKeyPair(testkeys::FixedKey(4));
  // AppendSession and clearSession are called inside WithLock; they rely on the caller to hold the
  // lock.
  u->WithLock([&] { u->AppendSession("s1"); });
  auto q = std::make_shared<MessageChan>(kSessionQueue);
  // A real queue is put in by hand, so that the second append would show if it replaced the entry.
  u->WithLock([&] { u->sessions["s1"] = q; });
  u->WithLock([&] { u->AppendSession("s1"); });  // logged, nothing changes
  EXPECT_EQ(u->sessions["s1"], q);
  EXPECT_TRUE(u->HasSessionWithLock("s1"));

  // Logout: the remover runs without sLock and its callback comes back to the user.
  std::vector<std::string> removed;
  u->Logout(
      "s1",
      [&](const std::string& sid) {
        removed.push_back(sid);
        u->OnSessionDestory(sid);  // would deadlock if sLock were held
        return pub::Status();
      },
      "logout");
  EXPECT_EQ(removed, std::vector<std::string>{"s1"});
  EXPECT_FALSE(u->HasSessionWithLock("s1"));
  auto last = q->TryRecv();
  ASSERT_TRUE(last && *last);
  // The text is that of the callback's OnSessionDestory, not "logout": the session was already
  // cleared when the remover returned, and only one message was queued.
  EXPECT_EQ((*last)->Msg, "OnSessionDestory");
  EXPECT_FALSE(q->TryRecv());
  EXPECT_FALSE(q->Send(nullptr));  // closed

  // Empty sid: only logs. Temporary user: only logs.
  u->Logout(
      "",
      [&](const std::string&) {
        ADD_FAILURE();
        return pub::Status();
      },
      "logout");
  User temp;
  // The entry must outlive Logout, which shows that a temporary user is left before the session is
  // touched.
  temp.sessions["t"] = nullptr;
  temp.Logout(
      "t",
      [&](const std::string&) {
        ADD_FAILURE();
        return pub::Status();
      },
      "logout");
  EXPECT_TRUE(temp.sessions.contains("t"));
}

TEST(Sessions, FullQueueClosesWithoutTheLastMessage) {
  User u;
  auto q = std::make_shared<MessageChan>(1);
  // Fills the only place, so clearSession cannot queue "bye".
  ASSERT_TRUE(q->TrySend(std::make_shared<api::Message>()));
  u.sessions["s"] = q;
  u.WithLock([&] { u.clearSession("s", "bye"); });
  EXPECT_FALSE(u.sessions.contains("s"));
  auto first = q->TryRecv();
  ASSERT_TRUE(first);
  // The empty text is the message queued above: closing keeps what was waiting, and "bye" is
  // dropped rather than waited for.
  EXPECT_EQ((*first)->Msg, "");
  EXPECT_FALSE(q->TryRecv());
  // An unknown session is passed over without error.
  u.WithLock([&] { u.clearSession("unknown", "bye"); });
}

}  // namespace
}  // namespace tavmira::user
