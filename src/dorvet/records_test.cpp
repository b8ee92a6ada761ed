// Presence records, queries, routes, followers and the capture switch over the Redis-like
// database (in memory), and the routes through a real HTTP server asked by curl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "api/adapters.h"
#include "dorvet/detector.h"
#include "dorvet/dorvet.h"
#include "dorvet/lines_test_helper.h"
#include "log/log.h"
#include "mimei/mmdb/redis/redis.h"
#include "platform/http/http.h"
#include "pub/json.h"
#include "tests/common/fake_redis.h"
#include "tests/common/helpers.h"
#include "tests/common/memkv.h"

namespace tavmira::dorvet {
namespace {

using mimei::mmdb::dbpub::memtest::MemKv;
using mimei::mmdb::redis::RedisDb;

using testing::Lines;

// Sets the local zone for one test.
class Zone {
 public:
  // Copies TZ before setting the new value, because the text getenv returns may be overwritten by
  // setenv. tzset makes the change take effect, since localtime_r, used by LocalTime, need not
  // read TZ again by itself.
  explicit Zone(const char* tz) {
    if (const char* o = std::getenv("TZ")) old_ = o, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was not set is removed again rather than set to an empty text, so later tests see
  // the environment they would have had without this object.
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Holds a value only while had_ is true.
  std::string old_;
  // Tells a TZ that was set to an empty text from one that was not set at all.
  bool had_ = false;
};

// Gives each test its own empty in-memory database and catches the package log in memory. The
// helpers fill the two stored forms directly: the older day hash (one field per record) and the
// newer lists per MAC with their day set.
class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<Lines>();
    // The logger is shared with the package, so the test can ask log what was written while the
    // code under test writes to it.
    SetLogger(log);
  }
  // A null logger makes SetLogger install a fresh MyLogger, so the next user of the package does
  // not write into this test's Lines.
  void TearDown() override { SetLogger(nullptr); }
  // The field is hhmmss directly followed by the MAC, and raw is stored as it stands, so a test
  // can supply JSON that is not a whole number. A failing ASSERT_TRUE leaves only this helper; the
  // calling test runs on.
  void dayHash(const std::string& date, const std::string& field, const std::string& raw) {
    ASSERT_TRUE(db.HSet("MacInfo" + date, field, raw));
  }
  // Elements are given as plain "seconds;state" text and stored as JSON strings by ObjRpush. The
  // MAC is entered in the day set too, as the writer does, so that reads starting from the set
  // find the list.
  void macList(const std::string& date, const std::string& mac, std::vector<std::string> els) {
    std::vector<pv::Value> v(els.begin(), els.end());
    ASSERT_TRUE(api::ObjRpush(nullptr, db, "StateOfMac" + date + mac, v));
    ASSERT_TRUE(api::ObjSadd(nullptr, db, "MacOfDay" + date, {mac}));
  }
  // Returns the stored texts undecoded, JSON quotes included. A failed read gives an empty list,
  // just as a missing one does.
  std::vector<std::string> list(const std::string& date, const std::string& mac) {
    auto r = db.LRange("StateOfMac" + date + mac, 0, -1);
    return r ? *r : std::vector<std::string>{};
  }
  static std::string json(const pv::Value& v) { return *pub::MarshalJson(v); }

  std::shared_ptr<Lines> log;
  // A member of the fixture, and so built anew for each test: fixed dates such as 20240101 can be
  // reused without meeting another test's records.
  RedisDb db{MemKv::New()};
};

// ---- records ----

TEST_F(Presence, WriterAppendsJsonTextAndEntersTheDaySetOnce) {
  // The keys carry the local date, so the zone must be fixed: at UTC+2 the first moment would
  // already be 00:13:20 on 20231115.
  Zone z("UTC");
  api::testing::FakeRedis fake;
  MacPerDay tracker;
  // With no database the tracker starts on today's date with no MACs. The first write below has
  // another date, which switches the tracker to 20231114.
  tracker.InitMacPerDay(nullptr);
  auto t = LocalTime(1700000000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(WriteMacInfo2SystemDbNew(t, tracker, fake, "m1", 1));
  ASSERT_TRUE(WriteMacInfo2SystemDbNew(LocalTime(1700000060), tracker, fake, "m1", 0));
  EXPECT_EQ(fake.lists["StateOfMac20231114m1"],
            (std::deque<std::string>{"\"1700000000;1\"", "\"1700000060;0\""}));
  EXPECT_EQ(fake.sets["MacOfDay20231114"], std::set<std::string>{"m1"});
  // The second write finds m1 in the tracker's map and only raises its count, so the set is not
  // touched again.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "SAdd"), 1);
  // the day set first: a failed insertion writes no list element
  fake.failNext = pub::Error::New("disk full");
  // The failure hits the SAdd inside AppendMac, and the writer returns before its push. AppendMac
  // also leaves m2 out of the map, so a later write would try the set again.
  EXPECT_FALSE(WriteMacInfo2SystemDbNew(t, tracker, fake, "m2", 1));
  EXPECT_FALSE(fake.lists.contains("StateOfMac20231114m2"));
  // another date empties the tracker
  ASSERT_TRUE(WriteMacInfo2SystemDbNew(LocalTime(1700100000), tracker, fake, "m3", 1));
  // 1700100000 is 100000 seconds after the first moment, which is 2023-11-16 02:00:00 UTC.
  // AppendMac clears the map when the date differs, so m1's count is gone and m3 starts at 1.
  EXPECT_EQ(tracker.Day(), "20231116");
  EXPECT_EQ(tracker.Macs(), (std::map<std::string, uint64_t>{{"m3", 1}}));
}

TEST_F(Presence, TrackerLoadsTodaysDaySet) {
  macList(Today(), "m1", {"1;1"});
  MacPerDay tracker;
  tracker.InitMacPerDay(&db);
  EXPECT_EQ(tracker.Day(), Today());
  // The count is 0 because it counts appends made through this tracker; a MAC loaded from the set
  // has had none yet.
  EXPECT_EQ(tracker.Macs(), (std::map<std::string, uint64_t>{{"m1", 0}}));
}

TEST_F(Presence, ListElements) {
  Zone z("UTC");
  // Parts after the second are ignored, and a part that is not a number reads as 0, so "x;y"
  // becomes second 0 of 1970, midnight in UTC. Without a semicolon there is just one part, which
  // is an error, and the empty text falls under the same rule.
  struct Case {
    std::string in, tm;
    int state;
    std::string err;
  } cases[] = {
      {"1700000000;1", "221320", 1, ""}, {"1700000000;0;more", "221320", 0, ""},
      {"x;y", "000000", 0, ""},          {"1700000000", "", 0, "error value 1700000000"},
      {"", "", 0, "error value "},
  };
  for (const auto& c : cases) {
    auto r = getTmAndStat(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Error_(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->Tm, c.tm) << c.in;
    EXPECT_EQ(r->State, c.state) << c.in;
  }
}

TEST_F(Presence, SeriesRule) {
  // With merge 600, the arrival at 12:05:00 comes 300 seconds after the departure at 12:00:00 and
  // overwrites it, so the absence vanishes. With merge 0 both stay, but an arrival in the same
  // second as the departure still merges, since 0 <= 0. A repeated arrival is dropped and the
  // earlier time kept.
  struct Case {
    std::vector<std::pair<std::string, int>> in;
    int64_t merge;
    std::vector<std::string> tm;
    std::vector<int> st;
  } cases[] = {
      {{{"080000", 1}, {"120000", 0}, {"120500", 1}, {"180000", 0}},
       600,
       {"080000", "120500", "180000"},
       {1, 1, 0}},
      {{{"080000", 1}, {"120000", 0}, {"120500", 1}, {"180000", 0}},
       0,
       {"080000", "120000", "120500", "180000"},
       {1, 0, 1, 0}},
      {{{"080000", 1}, {"090000", 1}, {"100000", 0}, {"100000", 1}},
       0,
       {"080000", "100000"},
       {1, 1}},
      // a time that does not read lies far after every other
      {{{"080000", 0}, {"bad", 1}}, 600, {"080000", "bad"}, {0, 1}},
  };
  for (const auto& c : cases) {
    MacInfos s;
    // The order of the calls matters: Append compares a record just with the last one kept, not
    // with the last one given.
    for (const auto& [t, st] : c.in) s.Append(t, st, c.merge);
    EXPECT_EQ(s.Tm, c.tm);
    EXPECT_EQ(s.State, c.st);
    // count is kept by hand beside the two vectors, and Append relies on it to recognise an empty
    // series, so the three must agree.
    EXPECT_EQ(s.count, int(s.Tm.size()));
  }
  MacInfos s;
  // A departure is accepted as the first record, because there is nothing before it to compare
  // with. The next departure has one before it, so it is logged and dropped.
  s.Append("080000", 0, 0);
  s.Append("090000", 0, 0);
  EXPECT_EQ(s.Tm.size(), 1u);
  EXPECT_TRUE(log->Has("MacInfos.Append STAT_OUT twice"));
  // count is left out of the JSON form.
  EXPECT_EQ(json(pv::ToValue(s)), R"({"Tm":["080000"],"State":[0]})");
}

// ---- conversion ----

TEST_F(Presence, ConversionWritesOnlyMacsWithoutAList) {
  std::string day = Today();
  dayHash(day, "080000m1", "1");
  dayHash(day, "120000m1", "0");
  dayHash(day, "090000m2", "1");
  dayHash(day, "0800", "1");  // too short: skipped
  // This list makes the conversion pass over m2, so its 090000 record in the day hash is not added
  // to the list.
  macList(day, "m2", {"1;1"});
  MacPerDay tracker;
  tracker.InitMacPerDay(&db);
  ASSERT_TRUE(UpdateTodayNetMacDb(db, tracker));
  auto m1 = ReadNetMacInfoByMac(db, "m1", day, "", 0, 0);
  ASSERT_TRUE(m1 && *m1);
  // The times make a round trip: hhmmss becomes Unix seconds through mktime, and is turned back
  // into local hhmmss on reading.
  EXPECT_EQ((*m1)->Tm, (std::vector<std::string>{"080000", "120000"}));
  EXPECT_EQ((*m1)->State, (std::vector<int>{1, 0}));
  EXPECT_EQ(list(day, "m2").size(), 1u);
  EXPECT_EQ(*api::GoSmembers(db, "MacOfDay" + day), (Texts{"m1", "m2"}));
  // a second start converts nothing; the day hash stays
  ASSERT_TRUE(UpdateTodayNetMacDb(db, tracker));
  // On the second pass LIndex finds m1's last element, which marks the MAC as done. Without that
  // check the list would grow to 4.
  EXPECT_EQ(list(day, "m1").size(), 2u);
  // The conversion deletes nothing, so the field that was too short is counted as well.
  EXPECT_EQ(db.HLen("MacInfo" + day).value(), 4);
}

TEST_F(Presence, ConversionKeepsTheLocalTimeOfDay) {
  Zone z("Asia/Shanghai");
  std::string day = Today();
  dayHash(day, "083000aa:bb", "1");
  // InitMacPerDay is not called here. The first AppendMac sets the tracker's date, since the date
  // it is given differs from the one held.
  MacPerDay tracker;
  ASSERT_TRUE(UpdateTodayNetMacDb(db, tracker));
  auto s = ReadNetMacInfoByMac(db, "aa:bb", day, "", 1, 0);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->Tm, std::vector<std::string>{"083000"});
  auto el = list(day, "aa:bb");
  ASSERT_EQ(el.size(), 1u);
  // the element's seconds are those of 08:30 in UTC+8
  int64_t secs = std::stoll(el[0].substr(1));
  // An offset of 0 reads the seconds as UTC: 08:30 minus 8 hours is 00:30. Had the conversion
  // taken the hash time for UTC, this would be "083000".
  EXPECT_EQ(TimeOfDay(pv::Time{secs, 0, 0, ""}), "003000");
}

TEST_F(Presence, ConversionLogsAndSkipsMalformedRecords) {
  std::string day = Today();
  // The text has the right length, but the letter makes localMoment fail. The failure skips this
  // one record and not the whole MAC.
  dayHash(day, "08a000m1", "1");  // no clock time
  dayHash(day, "090000m1", "1");
  dayHash(day, "100000m3", "1");
  // Pushed without macList, so m3 has a list but no entry in the day set. The conversion looks at
  // the list's last element alone to decide whether to skip a MAC.
  ASSERT_TRUE(api::ObjRpush(nullptr, db, "StateOfMac" + day + "m3", {pv::Value("nosemicolon")}));
  MacPerDay tracker;
  ASSERT_TRUE(UpdateTodayNetMacDb(db, tracker));
  EXPECT_TRUE(log->Has("UpdateNetMacDb parsing time"));
  EXPECT_TRUE(log->Has("UpdateNetMacDb error value nosemicolon"));
  EXPECT_EQ(list(day, "m1").size(), 1u);  // the rest of m1 is converted
  EXPECT_EQ(list(day, "m3").size(), 1u);  // m3 has a list: left alone
}

// A record whose MAC cannot name a list (the key would pass the database's limit) is logged
// and left in the day hash: the others are converted, the day set names only MACs whose list
// can be read, and the server starts.
TEST_F(Presence, ConversionSkipsAMacThatCannotNameAList) {
  std::string day = Today();
  // The list key would be 10 + 8 + 1010 = 1028 characters, while the hash field is 6 + 1010 = 1016
  // and is still accepted.
  const std::string longMac(1010, 'a');
  dayHash(day, "070000" + longMac, "1");
  dayHash(day, "080000m1", "1");
  MacPerDay tracker;
  tracker.InitMacPerDay(&db);
  ASSERT_TRUE(UpdateTodayNetMacDb(db, tracker));
  EXPECT_EQ(list(day, "m1").size(), 1u);
  // The failed LIndex comes before any write, so the long MAC never reaches AppendMac and cannot
  // enter the set.
  EXPECT_EQ(*api::GoSmembers(db, "MacOfDay" + day), Texts{"m1"});
  EXPECT_TRUE(log->Has("UpdateNetMacDb "));
  auto l = GetPresenceVar(db, "macinfo", {day, "", ""});
  ASSERT_TRUE(l) << l.error().Error_();
  EXPECT_EQ(json(*l), R"([{"Tm":"080000","Mac":"m1","State":1}])");
}

// ---- queries ----

TEST_F(Presence, DayHashReads) {
  dayHash("20240101", "080000m1", "1");
  // A state with a fraction is cut towards zero: 1.9 gives 1 and -0.5 gives 0. JSON that is not a
  // number gives 0, and the record is kept.
  dayHash("20240101", "090000m2", "1.9");
  dayHash("20240101", "100000m1", "\"x\"");
  dayHash("20240101", "110000m2", "-0.5");
  // Five characters cannot hold hhmmss, so this record appears in neither result.
  dayHash("20240101", "12000", "1");
  auto all = ReadMacInfoByDate(db, "20240101", "", kMacInfoPrefix);
  ASSERT_TRUE(all);
  EXPECT_EQ(json(pv::ToValue(*all)),
            R"([{"Tm":"080000","Mac":"m1","State":1},{"Tm":"090000","Mac":"m2","State":1},)"
            R"({"Tm":"100000","Mac":"m1","State":0},{"Tm":"110000","Mac":"m2","State":0}])");
  auto last = ReadLastMacInfoByDate(db, "20240101", "085000", kMacInfoPrefix);
  ASSERT_TRUE(last);
  // One record per MAC, its latest, with the newest first: m2's 110000 replaces its 090000.
  EXPECT_EQ(*last, (std::vector<MacInfo>{{"110000", "m2", 0}, {"100000", "m1", 0}}));
  // A day without a hash is an empty success, not an error.
  auto none = ReadMacInfoByDate(db, "20240102", "", kMacInfoPrefix);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Presence, OptionsAndTheOlderFormSeries) {
  // When a key is repeated the last value wins, so "count=x" followed by "count=3" gives 3, and
  // "macs=c" replaces "macs=a" instead of adding to it. Unknown keys are ignored, and a key
  // without a value leaves 0.
  struct Case {
    std::string opt;
    int64_t count, merge;
    Texts macs;
  } cases[] = {
      {"macs=a,b&count=2&merge=600", 2, 600, {"a", "b"}},
      {"count=x&bogus=1&merge&count=3", 3, 0, {}},
      {"macs=a&macs=c", 0, 0, {"c"}},
      {"", 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto o = readOpt(c.opt);
    EXPECT_EQ(o.count, c.count) << c.opt;
    EXPECT_EQ(o.merge, c.merge) << c.opt;
    EXPECT_EQ(o.macs, c.macs) << c.opt;
  }
  dayHash("20240101", "070000m0", "1");
  dayHash("20240101", "080000m2", "1");
  dayHash("20240101", "090000m1", "1");
  // This would be the third record from 08:00 on, past the count of 2, so m1's series ends with
  // the arrival at 09:00.
  dayHash("20240101", "100000m1", "0");
  // from 08:00 on, two records taken: m2's counts but is not wanted
  auto m = ReadMacInfoByOpt(db, "20240101", "080000", "macs=m1&count=2", kMacInfoPrefix);
  ASSERT_TRUE(m);
  EXPECT_EQ(json(pv::ToValue(*m)), R"({"m1":{"Tm":["090000"],"State":[1]}})");
}

TEST_F(Presence, DatesListTheOlderFormFirst) {
  for (int d = 1; d <= 6; d++) dayHash(pub::Sprintf("2024010%d", d), "080000m1", "1");
  // The third of January exists in both forms and must be listed once; the seventh and eighth
  // exist only as day sets.
  for (int d : {3, 7, 8}) macList(pub::Sprintf("2024010%d", d), "m1", {"1;1"});
  auto five = ReadNetMacInfoDateNew(db, "20240101", 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, (Texts{"20240101", "20240102", "20240103", "20240104", "20240105"}));
  // An empty start and a count of 0 set no bound here: all eight dates come back.
  auto all = ReadNetMacInfoDateNew(db, "", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Texts{"20240101", "20240102", "20240103", "20240104", "20240105", "20240106",
                         "20240107", "20240108"}));
  // Three dates from the fifth on use up the older form (5 and 6) and take the last one from the
  // newer.
  auto from = ReadNetMacInfoDateNew(db, "20240105", 3);
  EXPECT_EQ(*from, (Texts{"20240105", "20240106", "20240107"}));
  // Leading digits are enough and the rest is ignored. No digits give 0, and a number too large
  // for the type is held at kMaxDateCount.
  EXPECT_EQ(DateCount("5x"), 5);
  EXPECT_EQ(DateCount("x"), 0);
  EXPECT_EQ(DateCount(""), 0);
  EXPECT_EQ(DateCount("99999999999999999999"), kMaxDateCount);
}

TEST_F(Presence, MacinfoVariable) {
  std::string day = Today();
  // newer form: show "last" ignores the start
  macList(day, "m1", {"1;1"});
  auto last = GetPresenceVar(db, "macinfo", {day, "120000", "last"});
  ASSERT_TRUE(last);
  ASSERT_EQ(last->kind(), pv::Kind::List);
  EXPECT_EQ(last->AsList().size(), 1u);
  // with the older form only, the start applies
  dayHash("20240101", "080000m1", "1");
  dayHash("20240101", "130000m2", "1");
  auto older = GetPresenceVar(db, "macinfo", {"20240101", "120000", "last"});
  ASSERT_TRUE(older);
  EXPECT_EQ(json(*older), R"([{"Tm":"130000","Mac":"m2","State":1}])");
  // a malformed element: macinfo fails, macinfobyopt answers from the older form
  macList("20240101", "m9", {"broken"});
  auto bad = GetPresenceVar(db, "macinfo", {"20240101", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error_(), "error value broken");
  EXPECT_TRUE(log->Has("getvar macinfo err=error value broken"));
  auto byopt = GetPresenceVar(db, "macinfobyopt", {"20240101", "", "count=0"});
  ASSERT_TRUE(byopt);
  EXPECT_EQ(json(*byopt),
            R"({"m1":{"Tm":["080000"],"State":[1]},"m2":{"Tm":["130000"],"State":[1]}})");
  // an empty date is today for macinfo, but not for the newer option read
  auto today = GetPresenceVar(db, "macinfo", {"", "", ""});
  ASSERT_TRUE(today);
  EXPECT_EQ(today->AsList().size(), 1u);
  // The empty date is used as it stands, so no list is found, and the answer is an empty success.
  auto n = ReadNetMacInfoByOpt(db, "", "", "count=0");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->empty());
  auto dates = GetPresenceVar(db, "macinfodate", {"", "x"});
  ASSERT_TRUE(dates);
  // The two dates are today, which has only a list, and 20240101, which has both forms and counts
  // once.
  EXPECT_EQ(dates->AsList().size(), 2u);
}

TEST_F(Presence, NoDetectorMeansNoDevices) {
  EXPECT_EQ(GetDeviceMAC("10.0.0.1", "10.0.0.2"), "");
  EXPECT_FALSE(GetOnlineDevices());
  auto v = GetPresenceVar(db, "onlinedevice", {});
  ASSERT_TRUE(v);
  // Having no detector is answered with a null value and success, unlike an unknown variable name,
  // which fails.
  EXPECT_TRUE(v->IsNull());
  EXPECT_FALSE(GetPresenceVar(db, "nosuch", {}));
  EXPECT_TRUE(IsPresenceVar("capturemac"));
  EXPECT_FALSE(IsPresenceVar("macinfos"));
}

// ---- routes ----

SessionCheck checkFor(std::string good) {
  // The check captures its session id by copy, because the parameter is gone by the time the check
  // is called.
  return [good](const std::string& sid) -> Result<std::string> {
    if (sid == good) return std::string("user1");
    return pub::Fail(pub::ErrSidNotSafe);
  };
}

TEST_F(Presence, RoutesNeedALoginAndAnswerOneJsonValue) {
  auto check = checkFor("s1");
  // A missing sid is refused in the same words as a wrong one. The refusal is itself a JSON string
  // with a newline, so a client can parse either outcome.
  EXPECT_EQ(actionGetMacInfoDate(db, {}, check), "\"2:sid is not safe!\"\n");
  EXPECT_EQ(actionGetMacInfoByDate(db, {{"sid", "bad"}}, check), "\"2:sid is not safe!\"\n");
  EXPECT_EQ(actionGetMacInfoDate(db, {{"sid", "s1"}}, check), "null\n");
  dayHash("20240101", "080000m<1>", "1");
  // mb is pushed before ma so that the ascending order checked below cannot come from the order of
  // insertion.
  macList("20240101", "mb", {"1704096000;1"});
  macList("20240101", "ma", {"1704096000;0"});
  // no opt: the older form only
  EXPECT_EQ(actionGetMacInfoByDate(db, {{"sid", "s1"}, {"date", "20240101"}}, check),
            "[{\"Tm\":\"080000\",\"Mac\":\"m\\u003c1\\u003e\",\"State\":1}]\n");
  // opt: the newer form, keys ascending
  auto r =
      actionGetMacInfoByDate(db, {{"sid", "s1"}, {"date", "20240101"}, {"opt", "count=0"}}, check);
  EXPECT_EQ(r.substr(0, 7), "{\"ma\":{");
  EXPECT_NE(r.find("},\"mb\":{"), std::string::npos);
  EXPECT_EQ(r.back(), '\n');
  // opt for a day without lists falls back to the older form; a broken list is its error text
  dayHash("20240102", "080000m1", "1");
  EXPECT_EQ(
      actionGetMacInfoByDate(db, {{"sid", "s1"}, {"date", "20240102"}, {"opt", "count=0"}}, check),
      "{\"m1\":{\"Tm\":[\"080000\"],\"State\":[1]}}\n");
  // Once the day has a list the route no longer falls back: the broken element becomes the answer,
  // whereas macinfobyopt answers from the older form.
  macList("20240102", "m2", {"broken"});
  EXPECT_EQ(
      actionGetMacInfoByDate(db, {{"sid", "s1"}, {"date", "20240102"}, {"opt", "count=0"}}, check),
      "\"error value broken\"\n");
}

TEST_F(Presence, RouteThroughHttpAskedByCurl) {
  std::string curl = tests::FindTool("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is missing";
  for (int d = 1; d <= 9; d++) {
    // Makes 9 x 4 = 36 dates, from 20230110 to 20230913.
    for (int m = 0; m < 4; m++) dayHash(pub::Sprintf("20230%d%02d", d, m + 10), "080000m1", "1");
    macList(pub::Sprintf("20240%d01", d), "m1", {"1;1"});
  }
  platform::http::ServeMux mux;
  auto check = checkFor("s1");
  ASSERT_TRUE(mux.Handle("/getmacinfodate", [&](auto& w, auto& r) {
    w.Header().Add("Access-Control-Allow-Origin", "*");
    Query q;
    for (auto& [k, v] : r.Query()) q.emplace(k, v);
    w.WriteHeader(200);
    (void)w.Write(actionGetMacInfoDate(db, q, check));
  }));
  platform::http::Server srv([&](auto& w, auto& r) { mux.ServeHTTP(w, r); });
  // Port 0 lets the system choose a free port, which is read back through Port() for the address
  // below.
  auto l = platform::http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // Serve runs on its own thread because RunCommand holds this one until curl ends.
  std::jthread serve([&] { (void)srv.Serve(*l); });
  std::string base = pub::Sprintf("http://127.0.0.1:%d/getmacinfodate", (*l)->Port());
  auto ok = tests::RunCommand(curl + " -s -i --max-time 10 '" + base + "?sid=s1'");
  auto refused = tests::RunCommand(curl + " -s --max-time 10 '" + base + "'");
  (*l)->Close();
  // Assigning an empty jthread joins the old one. The listener must be closed first so that Serve
  // can return; otherwise the join would wait.
  serve = {};
  srv.Shutdown();
  // The results are checked after the shutdown, since a failing ASSERT returns at once and would
  // leave the thread to be joined with the listener still open.
  ASSERT_TRUE(ok.ok()) << ok.output;
  EXPECT_NE(ok.output.find("Access-Control-Allow-Origin: *"), std::string::npos) << ok.output;
  auto body = ok.output.substr(ok.output.find("\r\n\r\n") + 4);
  auto v = pub::ParseJson(body);
  ASSERT_TRUE(v) << body;
  ASSERT_EQ(v->AsList().size(), 30u);  // 36 day hashes: 30 of them, no day set
  EXPECT_EQ(v->AsList().front().AsText(), "20230110");
  // 30 dates are 7 months of 4 plus 2 from the eighth month, which ends the answer at 20230811.
  EXPECT_EQ(v->AsList().back().AsText(), "20230811");
  EXPECT_EQ(refused.output, "\"2:sid is not safe!\"\n");
}

// ---- followers and the capture switch ----

TEST_F(Presence, FollowersWithoutAWaitingSessionAreDropped) {
  UserOfMacInfo f;
  f.AddID("A");
  f.AddID("B");
  f.AddID("A");
  EXPECT_EQ(f.Ids(), (Texts{"A", "B"}));
  std::vector<api::Message> got;
  auto send = [&](const api::Message& m) -> Status {
    // Only A's delivery fails, which must remove A without stopping the message to B.
    if (m.To == "A") return pub::FailText("no session want message");
    got.push_back(m);
    return {};
  };
  DorvetEvent ev{"aa:bb:cc:dd:ee:ff", 1};
  pv::Time tm{1700000000, 0, 3600, "X"};  // 23:13:20 in its own zone
  // A follower that cannot be reached does not make the call fail.
  ASSERT_TRUE(WriteMacInfo2Monitor(f, tm, ev, "in", "node1", send));
  f.Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].To, "B");
  EXPECT_EQ(got[0].From, "node1");
  EXPECT_EQ(got[0].Msg, "in");
  EXPECT_EQ(got[0].Tm, tm);
  // The time of day uses the offset carried by tm, 22:13:20 UTC plus 3600 seconds, and not the
  // zone of the machine.
  EXPECT_EQ(json(got[0].Data), R"({"Tm":"231320","Mac":"aa:bb:cc:dd:ee:ff","State":1})");
  EXPECT_EQ(f.Ids(), Texts{"B"});
  EXPECT_TRUE(log->Has("Info err=no session want message removeA"));
  EXPECT_TRUE(log->Has("UserOfMacInfo del A"));
  f.DelID("nobody");
  EXPECT_EQ(f.Ids(), Texts{"B"});
}

TEST_F(Presence, CaptureSwitch) {
  auto v = GetPresenceVar(db, "capturemac", {});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, pv::Value(false));
  auto start = CaptureMacService("start", db);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Error_(), "Can not start");
  // The refused start must leave no stored switch. A missing field reads as an empty text and not
  // as an error.
  EXPECT_TRUE(db.HGet("SysVar", "CaptureMac").value().empty());
  EXPECT_TRUE(log->Has("CheckDevice4Capture:not support"));
  auto on = CaptureMacService("on", db);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Error_(), "10:args error");
  // Stopping succeeds although nothing was started, and stores "false" explicitly.
  ASSERT_TRUE(CaptureMacService("stop", db));
  EXPECT_EQ(db.HGet("SysVar", "CaptureMac").value(), "false");
  EXPECT_EQ(*GetPresenceVar(db, "capturemac", {}), pv::Value(false));
  // The field is written directly because start is refused here; it shows that the variable
  // follows the stored text.
  ASSERT_TRUE(db.HSet("SysVar", "CaptureMac", "true"));
  EXPECT_EQ(*GetPresenceVar(db, "capturemac", {}), pv::Value(true));
}

// The server's presence task logs through the server's logger.
class ServerLines final : public log::Logger {
 public:
  void Close() override {}
  void Flush() override {}
  void WriteMsg(int, std::string_view t) override { lines.emplace_back(t); }
  // Keeps the formatted text without its level and, unlike MyLogger, adds no newline, so lines can
  // be compared as they are.
  void Logv(int, std::string_view f, std::span<const pv::Value> a) override {
    lines.push_back(pub::SprintfValues(f, a));
  }
  std::vector<std::string> lines;
};

TEST_F(Presence, CheckMacTaskOncePerPass) {
  ServerLines s;
  RunCheckMac({"other"}, s);
  RunCheckMac({"checkmac"}, s);
  // One line from each call: a "checkmac" in the list makes RunCheckMac return before
  // StartCheckMac.
  EXPECT_EQ(s.lines, (std::vector<std::string>{"StartCheckMac()", "service checkmac skip"}));
}

TEST_F(Presence, PackageLoggerWritesEveryLevelToStandardOutput) {
  // SetUp installed the Lines logger; null brings back MyLogger, which writes to standard output.
  SetLogger(nullptr);
  ::testing::internal::CaptureStdout();
  Log()->Debug("d %d", 1);
  Log()->Error("e %s", "x");
  Log()->Info("i");
  // The level leaves no trace in the text, and the logger adds the newline itself.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "d 1\ne x\ni\n");
}

}  // namespace
}  // namespace tavmira::dorvet
