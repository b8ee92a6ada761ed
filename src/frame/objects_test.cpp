// The facade's object operations over a real object center in a temporary directory: object
// sessions, the data commands with their rights and refusals, transactions, management.
#include "frame/ops/objects.h"

#include <gtest/gtest.h>

#include "frame/ops/webapi.h"
#include "frame/server.h"
#include "mimei/center_fixture_test.h"
#include "platform/hprose/hprose.h"
#include "pub/id.h"
#include "pub/store.h"

namespace tavmira::frame {
namespace {

namespace pv = platform::value;
using mimei::testing::Uid;
using pv::Value;

// Renders a value as the JSON text the expectations compare. No JSON text begins with "!", so an
// encoding error shown this way cannot pass for a result.
std::string Json(const Value& v) {
  auto b = pub::Obj2Json(v);
  if (!b) return "!" + b.error().String();
  return std::string(b->begin(), b->end());
}

// The tests call operations by name through WebApi, so the conversion of arguments and replies is
// exercised along with the object center. Login sessions come from the fixture's bus, and uidOf
// asks that same bus, which is why a sid from bus->Login is accepted by the facade.
class WireObjects : public mimei::testing::CenterTest {
 protected:
  // The base goes first, because Link reads the center and bus that belong to the base fixture.
  void SetUp() override {
    CenterTest::SetUp();
    srv = TavmiraServer::InitServer({});
    api = std::make_shared<WebApi>(*srv);
    Link();
  }
  // The facade keeps a plain pointer to the center and does not own it, so this has to run again
  // whenever the fixture puts another center in place.
  void Link() {
    api->objects.center = center.get();
    api->objects.uidOf = [this](const std::string& sid) { return bus->GetUidFromSession(sid); };
  }
  // Link must follow Restart, or the facade would go on using the pointer it took before. The
  // server and the WebApi stay the same; object sessions are opened anew by the test.
  void Reopen() {
    Restart();
    Link();
  }
  // Taking the vector by value lets a test write a braced list that mixes strings, numbers and
  // lists.
  Result<std::vector<Value>> Call(const std::string& name, std::vector<Value> args) {
    return api->Call(name, args);
  }
  // The one result of a call that must succeed, as JSON ("!" and the error otherwise).
  std::string Ok(const std::string& name, std::vector<Value> args) {
    auto r = Call(name, std::move(args));
    if (!r) return "!" + r.error().String();
    // An empty reply and a null result stay apart: Set, which returns nothing, gives "", while Get
    // of a missing key gives "null".
    return r->empty() ? "" : Json((*r)[0]);
  }
  // Gives "" on success, so comparing with "" asserts that the call went through, and comparing
  // with a text asserts the exact refusal.
  std::string Err(const std::string& name, std::vector<Value> args) {
    auto r = Call(name, std::move(args));
    return r ? "" : r.error().String();
  }
  // A database object of owner and an object session on it for uid (granted score when it is
  // not the owner).
  std::string Db(const std::string& owner) {
    // The mark "m1" is fixed, so a second call for the same owner yields the same object, not a
    // fresh one.
    std::string sid = bus->Login(owner);
    auto r = Call("MMCreate", {sid, "notes", "db", "m1", 2, 0});
    // An EXPECT, since gtest's ASSERT macros return void and cannot stand in a function with a
    // result. The caller then gets an empty id.
    EXPECT_TRUE(r) << r.error().String();
    return r ? (*r)[0].AsText() : "";
  }
  // Logs uid in afresh for each opening and returns the bare session id, without JSON quotes. The
  // tests give a uid other than the owner its right before they call this.
  std::string Open(const std::string& uid, const std::string& mid) {
    auto r = Call("MMOpen", {bus->Login(uid), mid, "cur"});
    EXPECT_TRUE(r) << r.error().String();
    return r ? (*r)[0].AsText() : "";
  }

  // api is built on *srv; declared after it, api is released first.
  std::unique_ptr<TavmiraServer> srv;
  std::shared_ptr<WebApi> api;
  std::string alice = Uid("alice");
};

// Follows one object from creation through a write to a restart, and shows which arguments of
// MMCreate decide whether the id is new.
TEST_F(WireObjects, CreateOpenWriteAndReadAfterRestart) {
  std::string sid = bus->Login(alice);
  auto a = Call("MMCreate", {sid, "notes", "db", "m1", 2, 0});
  ASSERT_TRUE(a) << a.error().String();
  std::string mid = (*a)[0].AsText();
  EXPECT_EQ(mid.size(), 27u);
  EXPECT_EQ(Ok("MMCreate", {sid, "notes", "db", "m1", 2, 0}), Json(mid));  // no error again
  // With "{{auto}}" in place of a fixed mark, two otherwise equal calls make two different
  // objects.
  EXPECT_NE(Ok("MMCreate", {sid, "notes", "db", "{{auto}}", 2, 0}),
            Ok("MMCreate", {sid, "notes", "db", "{{auto}}", 2, 0}));
  // The rights word passed in is not used.
  auto info = center->ReadMiMeiInfo(mid);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Right, 0x7276700u);

  EXPECT_EQ(Err("MMOpen", {"no such session", mid, "cur"}), "2:sid is not safe!");
  // mm still has its JSON quotes, so it serves for the comparison alone; the session used for the
  // commands comes from Open.
  std::string mm = Ok("MMOpen", {sid, mid, "cur"});
  EXPECT_NE(mm, Ok("MMOpen", {sid, mid, "cur"}));  // every opening is a session of its own
  std::string mmsid = Open(alice, mid);
  // Hset answers 1 when the field is new and 0 when it was there already, even if the value is the
  // same.
  EXPECT_EQ(Ok("Hset", {mmsid, "h", "f", Value(pv::Map{{"a", 1}})}), "1");
  EXPECT_EQ(Ok("Hset", {mmsid, "h", "f", Value(pv::Map{{"a", 1}})}), "0");
  EXPECT_EQ(Ok("Hget", {mmsid, "h", "f"}), R"({"a":1})");
  // The hash is read through a new session after the restart, so the value has to come from what
  // was stored.
  Reopen();
  EXPECT_EQ(Ok("Hget", {Open(alice, mid), "h", "f"}), R"({"a":1})");
}

// Sixteen commands run on both restricted sessions, 32 calls in all, so a command put in the wrong
// group fails on at least one of them.
TEST_F(WireObjects, RightsOfReadOnlyAndWriteOnlySessions) {
  std::string mid = Db(alice);
  std::string bob = Uid("bob"), carol = Uid("carol");
  // 0x04 lets bob read and 0x02 lets carol write; neither right includes the other.
  Grant(mid, bob, 0x04);
  Grant(mid, carol, 0x02);
  std::string own = Open(alice, mid), ro = Open(bob, mid), wo = Open(carol, mid);
  // The owner fills "s" and "l" beforehand. Four elements leave enough for the write-only
  // session's Lpop and Rpop, which really remove one each.
  ASSERT_EQ(Ok("Set", {own, "s", "abc"}), "");
  ASSERT_EQ(Ok("Rpush", {own, "l", pv::List{1, 2, 3, 4}}), "4");
  const std::string no = "Forbidden operation!";
  // The grouping is the facade's own: Strlen stands with the writing commands, refused to the
  // read-only session and allowed to the write-only one. The keys "h", "x" and "z" need not exist,
  // because a read of a missing key is still an allowed call.
  struct Case {
    std::string op;
    std::vector<Value> args;  // after the session
    bool read, write;         // allowed to the read-only, the write-only session
  } cases[] = {
      {"Get", {"s"}, true, false},
      {"Hget", {"h", "f"}, true, false},
      {"Hgetall", {"h"}, true, false},
      {"Llen", {"l"}, true, false},
      {"Lrange", {"l", 0, -1}, true, false},
      {"Smembers", {"x"}, true, false},
      {"Zcard", {"z"}, true, false},
      {"Sismember", {"x", "m"}, true, false},
      {"Scan", {"", "", 10, true, 0}, true, false},
      {"Strlen", {"s"}, false, true},
      {"Lpop", {"l"}, false, true},
      {"Rpop", {"l"}, false, true},
      {"Set", {"t", 1}, false, true},
      {"Hset", {"h", "g", 1}, false, true},
      {"Del", {pv::List{"t"}}, false, true},
      {"Begin", {0}, false, true},
  };
  for (const auto& c : cases) {
    for (auto [sid, allowed] : {std::pair{ro, c.read}, std::pair{wo, c.write}}) {
      std::vector<Value> args{sid};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // An allowed call must give no error at all and a refused one exactly the right's message,
      // so a failure for another reason also shows.
      EXPECT_EQ(Err(c.op, args), allowed ? "" : no) << c.op << (sid == ro ? " ro" : " wo");
    }
  }
  // An unknown object session has an error of its own, different from the "2:sid is not safe!" of
  // an unknown login session.
  EXPECT_EQ(Err("Get", {"not a session", "s"}), "bad sid not a session");
}

// The first argument of MMSetRight is a login session, not an object session, and the rights of
// that login on the object decide whether the change is accepted.
TEST_F(WireObjects, SetRightGrantsAndRemoves) {
  std::string mid = Db(alice);
  std::string bob = Uid("bob");
  EXPECT_EQ(Err("MMSetRight", {"not a session", mid, bob, 4}), "2:sid is not safe!");
  // bob holds no right yet and cannot give himself one; the same call from the owner's login
  // passes on the next line.
  EXPECT_EQ(Err("MMSetRight", {bus->Login(bob), mid, bob, 6}), "1101:Permission denied");
  ASSERT_EQ(Err("MMSetRight", {bus->Login(alice), mid, bob, 4}), "");
  // Right 4 opens the object for reading: Get answers null for the missing key, while Set is
  // refused.
  std::string ro = Open(bob, mid);
  EXPECT_EQ(Ok("Get", {ro, "k"}), "null");
  EXPECT_EQ(Err("Set", {ro, "k", 1}), "Forbidden operation!");
  // 0 is accepted as a right as well; the check here is that the owner's call succeeds.
  ASSERT_EQ(Err("MMSetRight", {bus->Login(alice), mid, bob, 0}), "");
}

// References are counted per content id, and the rows below run in order, each starting from the
// counts the earlier ones left.
TEST_F(WireObjects, ReferencesAndContentFiles) {
  std::string sid = bus->Login(alice);
  auto made = Call("MMCreate", {sid, "notes", "txt", "f1", 1, 0});
  ASSERT_TRUE(made) << made.error().String();
  std::string mid = (*made)[0].AsText();
  auto content = center->Data2MacFile("some bytes");
  ASSERT_TRUE(content);
  // A well-formed id with no content behind it, so MFIsExist answers false because of the missing
  // file and not because of the id's form.
  std::string other = pub::CreateID("never stored", 0);
  std::string ro = bus->Login(Uid("bob"));
  Grant(mid, Uid("bob"), 0x04);
  // The counts run like this: the first MFAddRef makes content 1, the second makes content 2 and
  // other 1, the first MFDelRef leaves content 1 and drops other, the last empties the map. The
  // number returned is how many ids were given, not a count. other can be referred to although
  // nothing is stored under it.
  struct Case {
    std::string op;
    std::vector<Value> args;
    std::string want;  // JSON of the result, or "!" + error
  } cases[] = {
      {"MFIsExist", {sid, *content}, "true"},
      {"MFIsExist", {sid, other}, "false"},
      {"MFIsExist", {sid, *content + ".db"}, "false"},
      {"MFIsExist", {"not a session", *content}, "!2:sid is not safe!"},
      {"MFAddRef", {sid, mid, pv::List{*content}}, "1"},
      {"MFAddRef", {sid, mid, pv::List{*content, other}}, "2"},
      {"MFGetRef", {sid, mid}, "{\"" + *content + "\":2,\"" + other + "\":1}"},
      {"MFGetRef", {ro, mid}, "{\"" + *content + "\":2,\"" + other + "\":1}"},
      {"MFAddRef", {ro, mid, pv::List{other}}, "!1101:Permission denied"},
      {"MFDelRef", {sid, mid, pv::List{*content, other}}, "2"},
      {"MFDelRef", {sid, mid, pv::List{*content}}, "1"},
      {"MFGetRef", {sid, mid}, "{}"},
      {"MFGetRef", {sid, "short"}, "!invalid mid:short"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.op, c.args);
    std::string got = !r ? "!" + r.error().String() : r->empty() ? "" : Json((*r)[0]);
    EXPECT_EQ(got, c.want) << c.op;
  }
}

// Covers two paths to file data: the object's current file, and content that is uploaded to a
// temporary file and then opened through an object that refers to it.
TEST_F(WireObjects, FileSessionsUploadsAndReadOnlyRights) {
  std::string sid = bus->Login(alice);
  auto made = Call("MMCreate", {sid, "notes", "txt", "f1", 1, 0});
  ASSERT_TRUE(made) << made.error().String();
  std::string mid = (*made)[0].AsText();
  std::string ro = bus->Login(Uid("bob"));
  Grant(mid, Uid("bob"), 0x04);
  auto B = [](const std::string& t) { return Value(pv::Bytes(t.begin(), t.end())); };
  auto Text = [](const Result<std::vector<Value>>& r) {
    if (!r) return "!" + r.error().String();
    const auto& b = (*r)[0].AsBytes();
    return std::string(b.begin(), b.end());
  };

  // The owner writes the current file; a read-only session reads it and may not change it.
  std::string fw = Ok("MMOpen", {sid, mid, "cur"});
  // 42 is a session id of 40 characters plus the two JSON quotes that Ok leaves on; the next line
  // cuts the quotes off.
  ASSERT_EQ(fw.size(), 42u) << fw;
  fw = fw.substr(1, fw.size() - 2);
  // Writes at offset 0 and returns the number of bytes written.
  EXPECT_EQ(Ok("MFSetData", {fw, B("0123456789abcdef"), 0}), "16");
  EXPECT_EQ(Ok("MFClose", {fw}), "");
  auto fr = Call("MMOpen", {ro, mid, "cur"});
  ASSERT_TRUE(fr) << fr.error().String();
  std::string f = (*fr)[0].AsText();
  // A negative start counts back from the end, with -1 standing for the end itself: -11 in 16
  // bytes is offset 16 - 11 + 1 = 6. A count of 0 reads to the end.
  EXPECT_EQ(Text(Call("MFGetData", {f, -11, 0})), "6789abcdef");
  // Offset 3 and count 4 give bytes 3 to 6.
  EXPECT_EQ(Text(Call("MFGetData", {f, 3, 4})), "3456");
  EXPECT_EQ(Ok("MFGetSize", {f}), "16");
  for (const auto& [op, args] : std::vector<std::pair<std::string, std::vector<Value>>>{
           {"MFSetData", {f, B("x"), -1}},
           {"MFSetObject", {f, pv::Map{}}},
           {"MFTruncate", {f, 0}},
       })
    EXPECT_EQ(Err(op, args), "1101:Permission denied") << op;
  // The size is read again to show that the refused calls, MFTruncate above all, left the file as
  // it was.
  EXPECT_EQ(Ok("MFGetSize", {f}), "16");
  EXPECT_EQ(Err("MFGetData", {"no such session", 0, 0}).empty(), false);

  // An upload: a temporary file becomes content of the bytes' own id, referred to by the
  // object, which its sessions then open.
  EXPECT_EQ(Err("MFOpenTempFile", {sid}), "1101:Permission denied; needs the service mimei");
  // A login is not enough for a temporary file: the same call was refused just above, and passes
  // once alice is in the bus's services.
  bus->services.insert(alice);
  auto t = Call("MFOpenTempFile", {sid});
  ASSERT_TRUE(t) << t.error().String();
  std::string ts = (*t)[0].AsText();
  EXPECT_EQ(Ok("MFSetData", {ts, B("up"), 0}), "2");
  // -1 writes at the end, so "up" and "load" make "upload"; each call returns the length of its
  // own piece, 2 and then 4.
  EXPECT_EQ(Ok("MFSetData", {ts, B("load"), -1}), "4");
  auto id = Call("MFTemp2MacFile", {ts, mid});
  ASSERT_TRUE(id) << id.error().String();
  std::string cid = (*id)[0].AsText();
  // The id depends on the bytes alone, so it can be worked out here without asking the center.
  EXPECT_EQ(cid, pub::CreateID(std::string_view("upload"), 0));
  EXPECT_EQ(Ok("MFIsExist", {sid, cid}), "true");
  // bob has just the right to read mid, yet can open the content, because MFTemp2MacFile made the
  // object refer to it.
  auto mf = Call("MFOpenMacFile", {ro, mid, cid});
  ASSERT_TRUE(mf) << mf.error().String();
  EXPECT_EQ(Text(Call("MFGetData", {(*mf)[0].AsText(), 0, 0})), "upload");
  EXPECT_EQ(Ok("MFGetMimeType", {(*mf)[0].AsText()}), "\"text/plain; charset=utf-8\"");
  // Content the object does not refer to is not opened through it.
  auto loose = center->Data2MacFile("loose bytes");
  ASSERT_TRUE(loose);
  // Even the owner is refused: what counts is the reference from the object, not the rights of the
  // login.
  EXPECT_EQ(Err("MFOpenMacFile", {sid, mid, *loose}), "1101:Permission denied");
}

// One session runs the whole table, so a row may rest on earlier ones: Incr leaves 1 in "n" and
// IncrBy 41 makes it 42. New rows should use keys of their own or be placed with care.
TEST_F(WireObjects, DataCommandEdgeCases) {
  std::string mm = Open(alice, Db(alice));
  // Raw bytes are accepted by Set and Hset, but Get and Hget answer "type error" for them, while
  // Hgetall still returns the field.
  pv::Bytes raw{'x', 'y'};
  // Some answers differ from what Redis users expect. Strlen gives 3 for the text "abc", not
  // counting the stored quotes, and 0 for the number 5. Del gives 3 for three keys of which one
  // exists. Sadd counts new members, so "m", "n", "m" gives 2. Begin accepts at most 3600 seconds,
  // and a second Begin is refused until Commit or Rollback.
  struct Case {
    std::string op;
    std::vector<Value> args;
    std::string want;  // JSON of the result, "" for none, "!" + error
  } cases[] = {
      {"Get", {"missing"}, "null"},
      {"Set", {"b", Value(raw)}, ""},
      {"Get", {"b"}, "!type error"},
      {"Hset", {"hb", "f", Value(raw)}, "1"},
      {"Hget", {"hb", "f"}, "!type error"},
      {"Hgetall", {"hb"}, Json(pv::ToValue(std::vector<api::FVPair>{{"f", Value(raw)}}))},
      {"Incr", {"n"}, "1"},
      {"IncrBy", {"n", 41}, "42"},
      {"Set", {"s", "abc"}, ""},
      {"Strlen", {"s"}, "3"},
      {"Set", {"d", 5}, ""},
      {"Strlen", {"d"}, "0"},
      {"Set", {"m", Value(pv::Map{{"a", 1}})}, ""},
      {"Strlen", {"m"}, "!1:Value=[[123 34 97 34 58 49 125]]"},
      {"Strlen", {"missing"}, "0"},
      {"Del", {pv::List{"s", "x1", "x2"}}, "3"},
      {"Get", {"s"}, "null"},
      {"Lmclear", {pv::List{"l1", "l2"}}, "2"},
      {"Lrange", {"nolist", 0, -1}, "null"},
      {"Rpush", {"l", pv::List{"a", pv::List{1, 2}}}, "2"},
      {"Lindex", {"l", 1}, "[1,2]"},
      // Counts and bounds far beyond the data size no buffer.
      {"Lrange", {"l", 0, INT32_MAX}, R"(["a",[1,2]])"},
      {"Hmset",
       {"hm", pv::List{pv::ToValue(api::FVPair{"a", 1}), pv::ToValue(api::FVPair{"b", "x"})}},
       ""},
      {"Hmget", {"hm", pv::List{"b", "zz", "a"}}, R"(["x",null,1])"},
      {"Sadd", {"set", pv::List{"m", "n", "m"}}, "2"},
      {"Sismember", {"set", "n"}, "1"},
      {"Sismember", {"set", "o"}, "0"},
      {"Zadd",
       {"z", pv::List{pv::ToValue(api::ScorePair{1, "a"}), pv::ToValue(api::ScorePair{2, "b"})}},
       "2"},
      {"Zrangebyscore",
       {"z", 0, 10, 0, 10},
       R"([{"Score":1,"Member":"a"},{"Score":2,"Member":"b"}])"},
      {"Zrevrangebyscore",
       {"z", 0, 10, 0, 10},
       R"([{"Score":2,"Member":"b"},{"Score":1,"Member":"a"}])"},
      {"Zrange", {"z", 0, INT64_MAX}, R"([{"Score":1,"Member":"a"},{"Score":2,"Member":"b"}])"},
      {"Zrangebyscore", {"z", INT64_MIN, INT64_MAX, 1, INT64_MAX}, R"([{"Score":2,"Member":"b"}])"},
      {"Hscan",
       {"hm", "", "", INT64_MAX, true},
       R"([{"Field":"a","Value":1},{"Field":"b","Value":"x"}])"},
      {"Scan", {"", "", 0, true, 0}, "[]"},
      {"Scan", {"", "", 5, true, 9}, "!error data type"},
      {"Scan", {"", "(", 5, true, 0}, "!error parsing regexp: missing ): (: `(`"},
      {"Begin", {3601}, "!timeout(3601) > sessionTimeout(3600)"},
      {"Commit", {}, "!No Transaction, Begin first"},
      {"Rollback", {}, "!No Transaction, Begin first"},
      {"Begin", {60}, ""},
      {"Begin", {60}, "!tr is not nil:"},
      {"Rollback", {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Value> args{mm};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Call(c.op, args);
    std::string got = !r ? "!" + r.error().String() : r->empty() ? "" : Json((*r)[0]);
    // For the second Begin only the start of the message is fixed; the comparison leaves the rest
    // of it open.
    if (c.want == "!tr is not nil:")
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.op;
    else
      EXPECT_EQ(got, c.want) << c.op;
  }
}

// Of the nine keys, those with index 0, 3 and 6 begin with "hit", so matches are thinly spread
// among the misses.
TEST_F(WireObjects, ScanCollectsMatchesOverPasses) {
  std::string mm = Open(alice, Db(alice));
  for (int i = 0; i < 9; i++)
    ASSERT_EQ(Ok("Set", {mm, std::string(i % 3 == 0 ? "hit" : "miss") + char('0' + i), 1}), "");
  auto r = Call("Scan", {mm, "", "hit", 2, true, 0});
  ASSERT_TRUE(r) << r.error().String();
  auto keys = (*r)[0].AsList();
  // The scan must go on until it has the 2 matches asked for. It may return the third too, if that
  // one turns up in the same pass, but there are no more than three to find.
  EXPECT_GE(keys.size(), 2u);
  EXPECT_LE(keys.size(), 3u);
  for (const auto& k : keys) EXPECT_EQ(k.AsText().substr(0, 3), "hit");
}

// Both sessions belong to the same user, which shows that a transaction is tied to the object
// session and not to the login.
TEST_F(WireObjects, TransactionIsUnseenUntilCommit) {
  std::string mid = Db(alice);
  std::string a = Open(alice, mid), b = Open(alice, mid);
  ASSERT_EQ(Ok("Begin", {a, 0}), "");
  ASSERT_EQ(Ok("Hset", {a, "h", "f", "v"}), "1");
  EXPECT_EQ(Ok("Hget", {a, "h", "f"}), R"("v")");
  EXPECT_EQ(Ok("Hget", {b, "h", "f"}), "null");
  ASSERT_EQ(Ok("Commit", {a}), "");
  EXPECT_EQ(Ok("Hget", {b, "h", "f"}), R"("v")");
  // Commit ends the transaction, so a second one has nothing to act on.
  EXPECT_EQ(Err("Commit", {a}), "No Transaction, Begin first");
}

// A transaction whose handle outlived its time-out is gone: the session goes on without one.
TEST_F(WireObjects, ExpiredTransactionLeavesTheSessionFree) {
  std::string mid = Db(alice);
  std::string a = Open(alice, mid), b = Open(alice, mid);
  EXPECT_EQ(Err("Commit", {a}), "No Transaction, Begin first");  // never used: no handle
  // A time-out of one second: the 2e9 nanoseconds added to the fixture's clock further down outrun
  // it without a real wait.
  ASSERT_EQ(Ok("Begin", {a, 1}), "");
  ASSERT_EQ(Ok("Hset", {a, "h", "f", "in"}), "1");
  skewNs += int64_t(2e9);  // the handle's second is over
  // Each command runs outside any transaction, its change seen at once by another session.
  EXPECT_EQ(Ok("Hset", {a, "h", "g", "late"}), "1");
  EXPECT_EQ(Ok("Hget", {b, "h", "g"}), R"("late")");
  EXPECT_EQ(Ok("Hget", {a, "h", "f"}), "null");  // the lapsed write was never committed
  EXPECT_EQ(Ok("Get", {a, "k"}), "null");
  EXPECT_EQ(Ok("Set", {a, "k", "v"}), "");
  EXPECT_EQ(Ok("Get", {b, "k"}), R"("v")");
  // Seen from the other session, the hash holds "g" alone: the write made after the lapse is there
  // and the one made inside the transaction is not.
  EXPECT_EQ(Ok("Hgetall", {b, "h"}), R"([{"Field":"g","Value":"late"}])");
  // The fresh handle holds no transaction to end.
  EXPECT_EQ(Err("Commit", {a}), "No Transaction, Begin first");
  EXPECT_EQ(Err("Rollback", {a}), "No Transaction, Begin first");
  // A new transaction opens and works as any other.
  ASSERT_EQ(Ok("Begin", {a, 0}), "");
  // The new transaction is isolated again: b sees null before the Commit and the value after it.
  ASSERT_EQ(Ok("Hset", {a, "h", "t", "tx"}), "1");
  EXPECT_EQ(Ok("Hget", {b, "h", "t"}), "null");
  ASSERT_EQ(Ok("Commit", {a}), "");
  EXPECT_EQ(Ok("Hget", {b, "h", "t"}), R"("tx")");
}

// Commit or Rollback straight after the lapse, with no command between, finds no handle.
TEST_F(WireObjects, CommitAfterTheLapseFailsAndChangesNothing) {
  std::string mid = Db(alice);
  std::string a = Open(alice, mid), b = Open(alice, mid);
  // The operation's name doubles as the hash field, so the second round does not meet the value
  // the first one stored.
  for (const char* end : {"Commit", "Rollback"}) {
    ASSERT_EQ(Ok("Begin", {a, 1}), "");
    ASSERT_EQ(Ok("Hset", {a, "h", end, "in"}), "1");
    skewNs += int64_t(2e9);
    // The first call reports the expiry and also frees the session, so the same call right after
    // it finds no transaction at all.
    EXPECT_EQ(Err(end, {a}), "transaction expired") << end;
    EXPECT_EQ(Err(end, {a}), "No Transaction, Begin first") << end;
    EXPECT_EQ(Ok("Hget", {b, "h", end}), "null") << end;
    // An answer of 1 means the field is new, which confirms that the "in" written before the lapse
    // was not kept.
    EXPECT_EQ(Ok("Hset", {a, "h", end, "out"}), "1") << end;
    EXPECT_EQ(Ok("Hget", {b, "h", end}), R"("out")") << end;
  }
}

// Thirty-two threads share one object session, and with it one open transaction; no change may be
// lost or leak out before the Commit.
TEST_F(WireObjects, ManyCallersInsideOneTransaction) {
  std::string mid = Db(alice);
  std::string a = Open(alice, mid), b = Open(alice, mid);
  ASSERT_EQ(Ok("Begin", {a, 0}), "");
  std::vector<std::jthread> ts;
  for (int i = 0; i < 32; i++)
    ts.emplace_back([&, i] {
      // The running total depends on the order of the threads, so each call is checked just for
      // not being an error; the sum is checked at the end.
      EXPECT_EQ(Ok("HincrBy", {a, "h", "n", 1}).substr(0, 1) == "!", false);
      EXPECT_EQ(Ok("Hset", {a, "h", "f" + std::to_string(i), i}), "1");
    });
  // Destroying a jthread joins it, so all writes are done before the checks and the Commit that
  // follow.
  ts.clear();
  EXPECT_EQ(Ok("Hlen", {b, "h"}), "0");
  ASSERT_EQ(Ok("Commit", {a}), "");
  // 32 fields "f0" to "f31" and the counter "n" make 33.
  EXPECT_EQ(Ok("Hlen", {b, "h"}), "33");
  EXPECT_EQ(Ok("Hget", {b, "h", "n"}), "32");
}

// No listener is started: the stub is filled straight from the facade, and the test looks at how a
// trailing list reaches the operation.
TEST_F(WireObjects, LocalStubPassesTrailingListsWhole) {
  std::string mm = Open(alice, Db(alice));
  api::WebApiStub stub;
  FillLocalStub(stub, api);
  // The answer 3 shows that the list arrived as three keys rather than as one argument.
  auto d = stub.MiMeiStub.MDbStub.Del(mm, {"a", "b", "c"});
  ASSERT_TRUE(d) << d.error().String();
  EXPECT_EQ(*d, 3);
  // One pushed element that is itself a list stays one element.
  auto n = stub.MiMeiStub.MDbStub.Rpush(mm, "l", {Value(pv::List{1, 2})});
  ASSERT_TRUE(n) << n.error().String();
  EXPECT_EQ(*n, 1);
}

// The npm hprose client, one call per process, over HTTP and WebSocket to the facade's
// operations published by a listener on 127.0.0.1.
TEST_F(WireObjects, NpmClientWritesAndReadsAnObject) {
  // Without the Node peer the test is skipped and not failed, so the other tests can run on a
  // machine that lacks it.
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  auto svc = std::make_shared<platform::hprose::Service>();
  for (auto& f : api->Functions()) svc->Add(f);
  auto server = platform::hprose::Server::Start(svc);
  ASSERT_TRUE(server) << server.error().String();
  // No port was asked for, so the one the listener got has to be read back before the URLs can be
  // built.
  std::string port = std::to_string((*server)->Port());
  // args is the JSON text of the argument list. The reply comes back as one line, "OK " and the
  // JSON result, or "ERR " and the message.
  auto npm = [&](const std::string& url, const std::string& name, const std::string& args) {
    tests::NodeProcess n({tests::SourceDir() + "/tests/node/client.js", "call", url, name, args});
    // The marker is a text the client does not print, so the whole output is collected instead of
    // a part of it.
    std::string out = n.ReadUntil("\x01never", std::chrono::seconds(45));
    (void)n.Wait(std::chrono::seconds(5));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  // The calls below switch between the two transports on purpose: an object session and its
  // transaction belong to the session id, not to the connection that began them.
  std::string http = "http://127.0.0.1:" + port + "/webapi/",
              ws = "ws://127.0.0.1:" + port + "/ws/";
  std::string sid = bus->Login(alice);
  std::string mid = npm(http, "MMCreate", "[\"" + sid + "\",\"notes\",\"db\",\"m1\",2,0]");
  ASSERT_EQ(mid.size(), 3u + 29u) << mid;  // OK "<27 characters>"
  // Skips the four characters of OK, the space and the opening quote, then takes the 27 of the id.
  mid = mid.substr(4, 27);
  std::string mm = npm(ws, "MMOpen", "[\"" + sid + "\",\"" + mid + "\",\"cur\"]");
  ASSERT_EQ(mm.substr(0, 3), "OK ") << mm;
  // Drops the same four characters in front and the closing quote behind, five in all.
  mm = mm.substr(4, mm.size() - 5);
  // Puts the object session first; rest is empty or begins with its own comma.
  auto q = [&](const std::string& rest) { return "[\"" + mm + "\"" + rest + "]"; };
  EXPECT_EQ(npm(ws, "Hset", q(",\"h\",\"f\",{\"a\":1}")), "OK 1");
  EXPECT_EQ(npm(http, "Hget", q(",\"h\",\"f\"")), "OK {\"a\":1}");
  EXPECT_EQ(npm(http, "Begin", q(",60")), "OK null");
  EXPECT_EQ(npm(ws, "Set", q(",\"k\",\"v\"")), "OK null");
  // The keys come as separate trailing arguments here, where the tests above pass one list. The
  // count is again that of the keys given.
  EXPECT_EQ(npm(http, "Del", q(",\"x\",\"y\",\"k\"")), "OK 3");
  EXPECT_EQ(npm(http, "Set", q(",\"k\",[1,2]")), "OK null");
  EXPECT_EQ(npm(ws, "Commit", q("")), "OK null");
  // Inside the transaction "k" was set, deleted and set again; after the Commit the last value
  // stands.
  EXPECT_EQ(npm(http, "Get", q(",\"k\"")), "OK [1,2]");
  EXPECT_EQ(npm(ws, "Commit", q("")), "ERR No Transaction, Begin first");
  EXPECT_EQ(npm(http, "Sismember", q(",\"s\",\"m\"")), "OK 0");
  (*server)->Stop();
}

}  // namespace
}  // namespace tavmira::frame
