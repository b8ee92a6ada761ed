// Tests of the web API stub: the list of functions and groups, calls by name with
// converted arguments, and the records that travel.
#include "api/stub.h"

#include <gtest/gtest.h>

#include <sstream>

namespace api = tavmira::api;
namespace pv = tavmira::platform::value;
using pv::Value;

// Slot, group path and name of every field, as the contract lists them.
static const char* kGolden =
    "0 AuthStub SignPPT\n"
    "1 AuthStub RequestService\n"
    "2 AuthStub Register\n"
    "3 AuthStub Login\n"
    "4 NetStub/TunnelStub OpenTunnel\n"
    "5 NetStub/TunnelStub CloseTunnel\n"
    "6 NetStub/TunnelStub SetExtAddr\n"
    "7 NetStub/DNSStub SetDomain\n"
    "8 NetStub/DNSStub DelDomain\n"
    "9 NetStub/DNSStub ShowDomain\n"
    "10 NetStub/DNSStub UpdateAddrs\n"
    "11 NetStub/NodeStub/AddNodeStub Invite\n"
    "12 NetStub/NodeStub/AddNodeStub Accept\n"
    "13 NetStub/NodeStub/AddNodeStub AddNode\n"
    "14 NetStub/NodeStub NLogin\n"
    "15 NetStub/NodeStub NGetGift\n"
    "16 NetStub Proxyget\n"
    "17 NetStub Proxypost\n"
    "18 NetStub SendMail\n"
    "19 AppStub UploadApp\n"
    "20 AppStub UploadAppfile\n"
    "21 AppStub UninstallApp\n"
    "22 TaskStub RunScript\n"
    "23 TaskStub RegisterScript\n"
    "24 TaskStub RunByScriptID\n"
    "25 TaskStub TaskRunInBackground\n"
    "26 MsgStub SendMsg\n"
    "27 MsgStub ReadMsg\n"
    "28 MsgStub PullMsg\n"
    "29 MiMeiStub/MDbStub Begin\n"
    "30 MiMeiStub/MDbStub Commit\n"
    "31 MiMeiStub/MDbStub Rollback\n"
    "32 MiMeiStub/MDbStub Set\n"
    "33 MiMeiStub/MDbStub Get\n"
    "34 MiMeiStub/MDbStub Del\n"
    "35 MiMeiStub/MDbStub Incr\n"
    "36 MiMeiStub/MDbStub IncrBy\n"
    "37 MiMeiStub/MDbStub Strlen\n"
    "38 MiMeiStub/MDbStub Hmclear\n"
    "39 MiMeiStub/MDbStub Hdel\n"
    "40 MiMeiStub/MDbStub Hlen\n"
    "41 MiMeiStub/MDbStub Hset\n"
    "42 MiMeiStub/MDbStub Hget\n"
    "43 MiMeiStub/MDbStub Hmget\n"
    "44 MiMeiStub/MDbStub Hmset\n"
    "45 MiMeiStub/MDbStub Hgetall\n"
    "46 MiMeiStub/MDbStub Hkeys\n"
    "47 MiMeiStub/MDbStub Hscan\n"
    "48 MiMeiStub/MDbStub Hrevscan\n"
    "49 MiMeiStub/MDbStub HincrBy\n"
    "50 MiMeiStub/MDbStub Lpush\n"
    "51 MiMeiStub/MDbStub Lpop\n"
    "52 MiMeiStub/MDbStub Rpush\n"
    "53 MiMeiStub/MDbStub Rpop\n"
    "54 MiMeiStub/MDbStub Lrange\n"
    "55 MiMeiStub/MDbStub Lclear\n"
    "56 MiMeiStub/MDbStub Lmclear\n"
    "57 MiMeiStub/MDbStub Lindex\n"
    "58 MiMeiStub/MDbStub Llen\n"
    "59 MiMeiStub/MDbStub Lset\n"
    "60 MiMeiStub/MDbStub Zadd\n"
    "61 MiMeiStub/MDbStub Zcard\n"
    "62 MiMeiStub/MDbStub Zcount\n"
    "63 MiMeiStub/MDbStub Zrem\n"
    "64 MiMeiStub/MDbStub Zscore\n"
    "65 MiMeiStub/MDbStub Zrank\n"
    "66 MiMeiStub/MDbStub Zrange\n"
    "67 MiMeiStub/MDbStub Zrangebyscore\n"
    "68 MiMeiStub/MDbStub Zremrangebyscore\n"
    "69 MiMeiStub/MDbStub Zrevrange\n"
    "70 MiMeiStub/MDbStub Zrevrangebyscore\n"
    "71 MiMeiStub/MDbStub Zmclear\n"
    "72 MiMeiStub/MDbStub Zclear\n"
    "73 MiMeiStub/MDbStub ZincrBy\n"
    "74 MiMeiStub/MDbStub Sadd\n"
    "75 MiMeiStub/MDbStub Scard\n"
    "76 MiMeiStub/MDbStub Sclear\n"
    "77 MiMeiStub/MDbStub Sdiff\n"
    "78 MiMeiStub/MDbStub Sinter\n"
    "79 MiMeiStub/MDbStub Smclear\n"
    "80 MiMeiStub/MDbStub Smembers\n"
    "81 MiMeiStub/MDbStub Srem\n"
    "82 MiMeiStub/MDbStub Sunion\n"
    "83 MiMeiStub/MDbStub Scan\n"
    "84 MiMeiStub/MFileStub MFOpenByPath\n"
    "85 MiMeiStub/MFileStub MFOpenMacFile\n"
    "86 MiMeiStub/MFileStub MFOpenTempFile\n"
    "87 MiMeiStub/MFileStub MFClose\n"
    "88 MiMeiStub/MFileStub MFFind\n"
    "89 MiMeiStub/MFileStub MFTruncate\n"
    "90 MiMeiStub/MFileStub MFSetObject\n"
    "91 MiMeiStub/MFileStub MFGetObject\n"
    "92 MiMeiStub/MFileStub MFSetData\n"
    "93 MiMeiStub/MFileStub MFGetData\n"
    "94 MiMeiStub/MFileStub MFCopy\n"
    "95 MiMeiStub/MFileStub MFGetSize\n"
    "96 MiMeiStub/MFileStub MFStat\n"
    "97 MiMeiStub/MFileStub MFIsExist\n"
    "98 MiMeiStub/MFileStub MFReaddir\n"
    "99 MiMeiStub/MFileStub MFAddRef\n"
    "100 MiMeiStub/MFileStub MFDelRef\n"
    "101 MiMeiStub/MFileStub MFGetRef\n"
    "102 MiMeiStub/MFileStub MFTemp2MacFile\n"
    "103 MiMeiStub/MFileStub MFGetMimeType\n"
    "104 MiMeiStub/OSFileStub MFOSFSMkDir\n"
    "105 MiMeiStub/OSFileStub MFOSFSRemoveAll\n"
    "106 MiMeiStub/OSFileStub MFOSFSStat\n"
    "107 MiMeiStub/OSFileStub MFOSFSRename\n"
    "108 MiMeiStub MMCreate\n"
    "109 MiMeiStub MMOpen\n"
    "110 MiMeiStub MMSetRight\n"
    "111 MiMeiStub MMBackup\n"
    "112 MiMeiStub MMRestore\n"
    "113 MiMeiStub MMVersion\n"
    "114 MiMeiStub MMDelVers\n"
    "115 MiMeiStub MMRelease\n"
    "116 VarActStub GetVar\n"
    "117 VarActStub GetVarByContext\n"
    "118 VarActStub Act\n"
    "119 VarActStub GetGobVar\n"
    "120 UserGroupStub UGCreate\n"
    "121 UserGroupStub UGDestroy\n"
    "122 UserGroupStub UGVerifyCode\n"
    "123 UserGroupStub UGJoin\n"
    "124 UserGroupStub UGAddManager\n"
    "125 UserGroupStub UGDelManager\n"
    "126 UserGroupStub UGAddMember\n"
    "127 UserGroupStub UGDelMember\n"
    "128 UserGroupStub UGSetInfo\n"
    "129 UserGroupStub UGGetInfo\n"
    "130 DataRightStub Grant\n"
    "131 DataRightStub CheckRight\n"
    "132 SystemStub/OldAuthStub Logout\n"
    "133 SystemStub/OldAuthStub NodeLogin\n"
    "134 SystemStub/OldAuthStub SetUserInfo\n"
    "135 SystemStub Exit\n"
    "136 SystemStub Restart\n"
    "137 SystemStub Removeuser\n"
    "138 SystemStub Test\n"
    "139 SystemStub/FileSystemStub GetDiskName\n"
    "140 SystemStub/FileSystemStub ReadDFileDir\n"
    "141 SystemStub/FileSystemStub SetDFileData\n"
    "142 SystemStub/FileSystemStub GetDFileData\n"
    "143 SystemStub/FileSystemStub DeleteDFile\n"
    "144 SystemStub/FileSystemStub MkDiskDir\n";

// Builds one line per entry from the live list and compares the whole text with kGolden, so a
// renamed, moved, added or dropped function shows up as a text difference. The group names of an
// entry are joined with "/": the path NetStub, NodeStub, AddNodeStub of slot 11 becomes "11
// NetStub/NodeStub/AddNodeStub Invite". A change to the list has to be made in kGolden as well.
TEST(Stub, GoldenNamesGroupsAndSlots) {
  std::ostringstream got;
  for (const auto& e : api::StubEntries()) {
    std::string path;
    // The separator goes in front of a group name once the path has text, so a top-level group
    // such as AuthStub gets no slash.
    for (const auto& g : e.path) path += (path.empty() ? "" : "/") + g;
    got << e.slot << " " << path << " " << e.name << "\n";
  }
  EXPECT_EQ(got.str(), kGolden);
  // Ties the constant kStubFuncs to the list itself; kGolden ends at slot 144, which makes 145
  // entries.
  ASSERT_EQ(api::StubEntries().size(), size_t(api::kStubFuncs));
  // The slot of an entry must equal its index, with no gaps or duplicates, so StubEntries()[slot]
  // finds the entry directly.
  for (size_t i = 0; i < api::StubEntries().size(); i++)
    EXPECT_EQ(api::StubEntries()[i].slot, int(i));
}

// Walks the record descriptor of the stub instead of its flat list: groups appear as nested
// records and functions as fields of kind Func. Fields are reached by position, so the order
// within a group matters here.
TEST(Stub, DynamicFormFollowsTheGroups) {
  const pv::RecordDesc* d = api::StubDesc();
  ASSERT_EQ(d->name, "WebApiStub");
  // Ten top-level groups, from AuthStub to SystemStub. This is an ASSERT because the next lines
  // index into the fields.
  ASSERT_EQ(d->fields.size(), 10u);
  EXPECT_EQ(d->fields[1].name, "NetStub");
  const pv::RecordDesc* net = d->fields[1].type->record;
  // Three subgroups (TunnelStub, DNSStub, NodeStub) and three direct functions (Proxyget,
  // Proxypost, SendMail), which puts the first function at index 3.
  ASSERT_EQ(net->fields.size(), 6u);
  EXPECT_EQ(net->fields[2].name, "NodeStub");
  EXPECT_EQ(net->fields[2].type->record->fields[0].name, "AddNodeStub");
  EXPECT_EQ(net->fields[3].type->kind, pv::TypeKind::Func);
}

// Sets just two functions, Del and Login, and reaches them in three ways: by name with dynamic
// arguments, through the dynamic form of the stub, and as typed calls on a stub rebuilt from that
// form.
TEST(Stub, TypedAndDynamicCallsMeet) {
  api::WebApiStub s;
  std::vector<std::string> seen;
  s.MiMeiStub.MDbStub.Del = [&](std::string mmsid, api::Texts keys) -> api::Result<int64_t> {
    // Stores the arguments as received, with mmsid put in front of the keys. The lambda holds seen
    // by reference, so a call through any copy of this function overwrites the same vector.
    seen = keys;
    seen.insert(seen.begin(), mmsid);
    return int64_t(keys.size());
  };
  s.AuthStub.Login = [](std::string a, std::string b, api::Texts rest) {
    // Makes the reply show its inputs: Sid is the first two arguments joined, and Uid is the first
    // trailing argument or "" when there is none.
    return api::Result<std::shared_ptr<api::LoginReply>>(
        std::make_shared<api::LoginReply>(api::LoginReply{a + b, rest.empty() ? "" : rest[0]}));
  };

  // by name, without regard to letter case, trailing arguments one by one
  std::vector<Value> args{"m", "k1", "k2"};
  // Del takes one text and a list, yet three flat values are passed: "m" fills mmsid and the
  // remaining two are gathered into keys, so the handler returns 2.
  auto r = api::InvokeByName(s, "del", args);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ((*r)[0], Value(2));
  EXPECT_EQ(seen, (std::vector<std::string>{"m", "k1", "k2"}));

  // The empty second argument still fills its own parameter, so "byppt" lands in the trailing
  // list: Sid is "tok" + "" and Uid is "byppt".
  std::vector<Value> largs{"tok", "", "byppt"};
  auto lr = api::InvokeByName(s, "Login", largs);
  ASSERT_TRUE(lr);
  // The shared LoginReply arrives as a record value, whose fields are then read by their declared
  // names "Sid" and "Uid", not by the wire names "sid" and "uid".
  ASSERT_EQ((*lr)[0].kind(), pv::Kind::Record);
  EXPECT_EQ((*lr)[0].AsRecord().Field("Sid"), Value("tok"));
  EXPECT_EQ((*lr)[0].AsRecord().Field("Uid"), Value("byppt"));

  // An unknown name must come back as an error result.
  EXPECT_FALSE(api::InvokeByName(s, "NoSuchCall", {}));
  // an unset field fails without harm
  auto unset = api::InvokeByName(s, "Hset", args);
  ASSERT_FALSE(unset);
  // The error text has to name the function, so that a caller can tell which field was not set.
  EXPECT_NE(unset.error().String().find("Hset"), std::string::npos);

  // dynamic form and back: the typed calls still work, and the copy is independent
  Value v = api::StubToValue(s);
  // Starts with no functions assigned; whatever it can call afterwards came out of v.
  api::WebApiStub back;
  ASSERT_TRUE(api::StubFromValue(v, back));
  // an unset field travels as a function that fails
  auto hs = back.MiMeiStub.MDbStub.Hset("m", "k", "f", Value(1));
  // The field is called without a test first. It was never assigned in s, but after the round trip
  // it must return an error naming Hset.
  ASSERT_FALSE(hs);
  EXPECT_NE(hs.error().String().find("Hset"), std::string::npos);
  ASSERT_TRUE(back.MiMeiStub.MDbStub.Del);
  auto n = back.MiMeiStub.MDbStub.Del("x", {"a", "b", "c"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  // The rebuilt Del still ends in the lambda set on s, seen through the captured vector: "x" goes
  // in front of the three keys.
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "a", "b", "c"}));
  auto l = back.AuthStub.Login("u", "p", {"byname"});
  // Checks both layers before the reply is read: the call succeeded, and the pointer it returned
  // is not null.
  ASSERT_TRUE(l && *l);
  // "u" + "p" gives "up", and the one trailing text becomes Uid, the same rule as in the call by
  // name.
  EXPECT_EQ((*l)->Sid, "up");
  EXPECT_EQ((*l)->Uid, "byname");
}

// One handler stands behind all fields of the stub. A typed call turns its arguments into values,
// passes them with its entry to the handler, and converts the returned values back to the declared
// result type.
TEST(Stub, FillStubRoutesEveryFieldByName) {
  api::WebApiStub s;
  std::vector<std::string> calls;
  api::FillStub(
      s,
      [&](const api::StubEntry& e, std::span<const Value> args) -> api::Result<std::vector<Value>> {
        // Records name and argument count, such as "Exit/1". The checks below read calls.back(),
        // so each must directly follow the call it is about.
        calls.push_back(e.name + "/" + std::to_string(args.size()));
        // The outer vector holds the results of the call, here one, and that one is itself a list
        // of maps. The map keys are in lower case, matching the wire names of ScorePair's fields,
        // and the typed side must turn each map into a ScorePair.
        if (e.name == "Zrange") {
          pv::Map m{{Value("score"), Value(3)}, {Value("member"), Value("a")}};
          return std::vector<Value>{Value(pv::List{Value(m)})};
        }
        if (e.name == "MFIsExist") return std::vector<Value>{Value(true)};
        // An empty result list counts as success; GetVar and Exit below depend on it.
        return std::vector<Value>{};
      });
  // Asks each entry whether its own field in s is set, which covers the whole list without calling
  // any function.
  for (const auto& e : api::StubEntries()) EXPECT_TRUE(e.isset(s)) << e.name;
  auto z = s.MiMeiStub.MDbStub.Zrange("m", "k", 0, -1);
  ASSERT_TRUE(z);
  ASSERT_EQ(z->size(), 1u);
  EXPECT_EQ((*z)[0], (api::ScorePair{3, "a"}));
  EXPECT_TRUE(*s.MiMeiStub.MFileStub.MFIsExist("sid", "id"));
  ASSERT_TRUE(s.VarActStub.GetVar("sid", "hostid", {"a", "b"}));
  // The trailing list is flattened again on the way out: "sid" and "hostid" plus the two texts
  // make four arguments.
  EXPECT_EQ(calls.back(), "GetVar/4");
  ASSERT_TRUE(s.SystemStub.Exit("sid"));
  EXPECT_EQ(calls.back(), "Exit/1");
}

// Separates the two names of a field. The wire name lowers just the first letter of the field
// name, while the JSON name is the field name unchanged unless the description gives a key with
// Json.
TEST(Records, WireAndJsonNames) {
  const pv::RecordDesc* lr = pv::RecordOf<api::LoginReply>();
  EXPECT_EQ(lr->name, "LoginReply");
  EXPECT_EQ(lr->fields[0].WireName(), "sid");
  EXPECT_EQ(lr->fields[1].WireName(), "uid");
  EXPECT_EQ(lr->fields[0].JsonName(), "Sid");
  const pv::RecordDesc* app = pv::RecordOf<api::App>();
  EXPECT_EQ(app->fields[0].JsonName(), "id");
  // Only the first letter changes, so "ID" becomes "iD" and not "id"; the JSON key given for the
  // same field has no effect on it.
  EXPECT_EQ(app->fields[0].WireName(), "iD");
  EXPECT_EQ(pv::RecordOf<api::FindResult>()->fields[0].WireName(), "fSID");
  EXPECT_EQ(pv::RecordOf<api::FileInfo>()->fields[0].WireName(), "fName");
  const pv::RecordDesc* wu = pv::RecordOf<api::WebUser>();
  EXPECT_EQ(wu->fields[3].JsonName(), "friends");
  // The first elem step goes from the list to the reference, the second from the reference to the
  // record. Pointers are compared, so the type must lead back to the very same descriptor and not
  // to an equal one.
  EXPECT_EQ(wu->fields[3].type->elem->elem->record, wu);  // a list of references to itself
}

TEST(Records, ScorePairsAndFileInfoCopies) {
  EXPECT_TRUE(api::ScorePairs2Members({}).empty());
  // Members keep the order of the input: score 3 stays ahead of score 1, so no sorting takes
  // place.
  EXPECT_EQ(api::ScorePairs2Members({{3, "a"}, {1, "b"}}), (api::Texts{"a", "b"}));

  // Filled by position, in the order FName, FSize, FModTime, FIsDir, FMode; the mode is an octal
  // literal.
  api::FileInfo fi{"f", 7, pv::Time::Zero(), false, 0644};
  auto copy = fi.Sys();
  // Sys must return a separate object; the write to the copy below then leaves fi unchanged.
  ASSERT_NE(copy.get(), &fi);
  EXPECT_EQ(copy->Name(), "f");
  copy->FName = "g";
  EXPECT_EQ(fi.FName, "f");

  Value v = pv::ToValue(fi);
  // The same questions asked of a record value: MethodsFor gives pairs of name and callable,
  // sorted by name. Indexes 4 (Size) and 5 (Sys) below rely on that order.
  auto ms = api::MethodsFor(v);
  std::vector<std::string> names;
  for (const auto& [n, c] : ms) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"IsDir", "ModTime", "Mode", "Name", "Size", "Sys"}));
  EXPECT_EQ((*ms[4].second->Call({}))[0], Value(7));
  // Sys on a value returns a clone of the record it is bound to, so writing "h" into the result
  // must leave "f" in v.
  Value sys = (*ms[5].second->Call({}))[0];
  sys.AsRecord().Field("FName") = "h";
  EXPECT_EQ(v.AsRecord().Field("FName"), Value("f"));
}
