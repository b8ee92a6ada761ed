// Tests of the shared MiMei descriptions against the in-memory Redis fake: stored forms
// and the records of opened objects.
#include "mimei/mmpub/mmpub.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "api/adapters.h"
#include "pub/format.h"
#include "tests/common/fake_redis.h"

namespace mm = tavmira::mimei::mmpub;
using tavmira::api::testing::FakeRedis;

namespace {

// Runs /usr/bin/python3 on a script given on its standard input; its standard output.
std::string Python(const std::string& script) {
  std::string path = testing::TempDir() + "/mmpub_check.py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::fputs(script.c_str(), f);
  // The file must be closed before the interpreter starts, because buffered text may reach it only
  // then.
  std::fclose(f);
  std::string out;
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  if (!p) return "";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Owner : mm::OwnerIDGetter {
  // The text is 27 characters long, the length of a real identifier.
  std::string GetSystemID() override { return "OwnerOwnerOwnerOwnerOwner01"; }
};

}  // namespace

// Identifiers and rights bytes computed independently with hashlib and base64.
TEST(MMPub, AgreesWithAnIndependentComputation) {
  if (FILE* t = std::fopen("/usr/bin/python3", "r")) {
    std::fclose(t);
  } else {
    // Without the interpreter there is nothing to compare with, so the test is skipped and does
    // not fail.
    GTEST_SKIP() << "/usr/bin/python3 is not installed";
  }
  struct Mid {
    const char *uid, *app, *ext, *mark;
    int ver;
  };
  // The versions run from 0 to 3, the values that the script's v << 6 can hold in one byte. The
  // fourth mark has bytes beyond ASCII, which must be hashed as they stand.
  std::vector<Mid> mids = {{"u1", "", "osfs", "webdav", 0},
                           {"OwnerOwnerOwnerOwnerOwner01", "", "osfs", "webdav", 0},
                           {"", "myapp", "app", "myapp", 1},
                           {"u2", "appx", "qdb", "d\xC3\xA9", 2},
                           {"u3", "", "mmtree", "davroot", 3}};
  // In order: the low byte wins, role 2, role 1, role 0, role 9 beyond the word, role 7 taking the
  // top byte 0xAB, and 0x10300, where the bits above the second byte are ignored and role 3 gives
  // 0x07.
  std::vector<std::pair<uint64_t, uint64_t>> rights = {
      {0x0203, 0x7276700}, {0x0200, 0x7276700},          {0x0100, 0x7276700},
      {0, 0x7276700},      {0x0900, 0xFFFFFFFFFFFFFFFF}, {0x0700, 0xAB00000000000000},
      {0x10300, 0x7276700}};
  std::ostringstream py;
  // Twenty hash bytes and a version byte make 21 bytes, or 28 base64 characters. The version sits
  // in the top two bits of its byte, which fall into character 27, so leaving out the last
  // character loses nothing. The first and last of the 27 kept characters are then swapped.
  py << "import hashlib, base64\n"
        "def cid(data, v):\n"
        "  b = hashlib.sha256(data).digest()[:20] + bytes([v << 6])\n"
        "  e = base64.urlsafe_b64encode(b).decode().rstrip('=')\n"
        "  return e[26] + e[1:26] + e[0]\n"
        "def rights(u, w):\n"
        "  if u & 0xFF: return u & 0xFF\n"
        "  r = (u >> 8) & 0xFF\n"
        "  return 0 if r > 7 else (w >> (8 * r)) & 0xFF\n";
  // Expected lines are gathered in the order in which the script prints them, identifiers first
  // and rights after, since the two texts are compared whole.
  std::string want;
  for (const auto& m : mids) {
    // The bytes travel as hexadecimal digits, so the 0x06 separators and the non-ASCII mark cannot
    // disturb the script's text.
    py << "print(cid(bytes.fromhex('"
       << tavmira::pub::Sprintf(
              "%x", std::string(m.uid) + "\x06" + m.app + "\x06" + m.ext + "\x06" + m.mark)
       << "'), " << m.ver << "))\n";
    auto id = mm::CreateMID(m.uid, m.app, m.ext, m.mark, uint8_t(m.ver));
    ASSERT_TRUE(id);
    want += *id + "\n";
  }
  for (const auto& [u, w] : rights) {
    py << "print(rights(" << u << ", " << w << "))\n";
    want += std::to_string(mm::GetRights(u, w)) + "\n";
  }
  // Python gives an empty text when it cannot run the script, which never equals want, so such a
  // failure shows up here.
  EXPECT_EQ(Python(py.str()), want);
}

TEST(MMPub, CreateMID) {
  auto bad = mm::CreateMID("", "", "app", "m", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "appid and uid is null");
  auto a = mm::CreateMID("u", "", "", "", 0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(mm::IsMID(*a));
  EXPECT_EQ(*a, *mm::CreateMID("u", "", "", "", 0));
  // The arguments are the same, so only the fresh mark can make the two identifiers differ.
  EXPECT_NE(*mm::CreateMID("u", "", "x", "{{auto}}", 0),
            *mm::CreateMID("u", "", "x", "{{auto}}", 0));
}

TEST(MMPub, RightsBytes) {
  EXPECT_EQ(mm::GetRights(0x0203, 0), 0x03);
  EXPECT_EQ(mm::GetRights(0x0200, mm::kDefaultRights), 0x27);
  EXPECT_EQ(mm::GetRights(0x0100, mm::kDefaultRights), 0x67);
  EXPECT_EQ(mm::GetRights(0, mm::kDefaultRights), 0x00);
  // Every byte of this word is 0xFF, so the 0 can only come from the limit on the role.
  EXPECT_EQ(mm::GetRights(0x0900, ~0ull), 0);
  // 0x04 holds the read bit alone, while 0x27 holds both the read bit 0x04 and the write bit 0x02.
  EXPECT_FALSE((mm::MMInfo{"u", "m", 0x04, ""}.CheckRWRight(true)));
  EXPECT_TRUE((mm::MMInfo{"u", "m", 0x04, ""}.CheckRWRight(false)));
  EXPECT_TRUE((mm::MMInfo{"u", "m", 0x27, ""}.CheckRWRight(true)));
  EXPECT_TRUE((mm::MMInfo{"u", "m", 0x27, ""}.CheckRWRight(false)));
}

TEST(MMPub, PreProcessMidGivesOnlyIdentifiers) {
  Owner o;
  auto home = mm::PreProcessMid(o, "myhome");
  auto root = mm::PreProcessMid(o, "mmroot");
  ASSERT_TRUE(home && root);
  EXPECT_EQ(*home, *root);
  EXPECT_EQ(*home, *mm::CreateMID(o.GetSystemID(), "", "osfs", "webdav", 0));
  std::string id = *home;
  EXPECT_EQ(*mm::PreProcessMid(o, id), id);
  for (std::string bad : {std::string("abcde"), id + "xyz",
                          std::string("../hostkey.cfg.........."
                                      "....")}) {
    auto r = mm::PreProcessMid(o, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().String(), "invalid mid:" + bad);
  }
  // The length stays 27, so this name is refused for its character alone.
  std::string dot = id;
  dot[3] = '.';
  EXPECT_FALSE(mm::PreProcessMid(o, dot));
}

TEST(MMPub, RecordsInTheSystemDatabase) {
  FakeRedis db;
  auto miss = mm::ReadMiMeiInfoFromDb("m1", db);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(mm::ErrNoMiMei));
  EXPECT_EQ(miss.error().String(), "30000:No MiMei mid[m1]");
  // A stored JSON null is a field that exists but holds no record, and reading it must fail too.
  db.hashes["mminfo"]["m2"] = "null";
  EXPECT_FALSE(mm::ReadMiMeiInfoFromDb("m2", db));

  mm::MiMeiInfo info{"app", "author", "qdb", "mark", {1600000000, 5, 0, ""}, mm::kDefaultRights};
  ASSERT_TRUE(tavmira::api::ObjHset(nullptr, db, "mminfo", "m3", info));
  // 120022784 is 0x7276700 in decimal, and the 5 nanoseconds appear as the last digit of the time.
  EXPECT_EQ(db.hashes["mminfo"]["m3"],
            "{\"AppType\":\"app\",\"Author\":\"author\",\"Ext\":\"qdb\",\"Mark\":\"mark\","
            "\"Create\":\"2020-09-13T12:26:40.000000005Z\",\"Right\":120022784}");
  auto got = mm::ReadMiMeiInfoFromDb("m3", db);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Right, mm::kDefaultRights);
  EXPECT_EQ((*got)->Create.Nsec, 5);

  ASSERT_TRUE(info.SetMiMeiRight(db, "m3", 0x67));
  EXPECT_EQ(db.zsets["mm2userm3"]["author"], 0x67);

  // The marks are added out of time order, and their alphabetical order would be early, late, mid,
  // so the list expected below can come only from the scores.
  for (auto [mark, t] : {std::pair{"late", 300}, {"early", 100}, {"mid", 200}}) {
    mm::MiMeiInfo m{"app", "au", "k", mark, {t, 0, 0, ""}, 0};
    ASSERT_TRUE(m.SetMarkIndex(db));
  }
  EXPECT_EQ(*mm::GetMarkByIndex(db, "au", "app", "k"),
            (std::vector<std::string>{"early", "mid", "late"}));
  EXPECT_TRUE(mm::GetMarkByIndex(db, "nobody", "app", "k")->empty());
  // The literal is broken after \x06 because the "a" of "app" is a hexadecimal digit and would be
  // read as part of the escape.
  EXPECT_TRUE(
      db.zsets.count(std::string("2markau\x06"
                                 "app\x06k")));

  mm::MiMeiInfo markOnly;
  markOnly.Mark = "m";
  EXPECT_TRUE(mm::IsEmptyInfo(&markOnly));
  EXPECT_TRUE(mm::IsEmptyInfo(nullptr));
  EXPECT_TRUE(markOnly.IsSystemApp());
}

TEST(MMPub, Versions) {
  FakeRedis db;
  auto cur = mm::GetMiMeiVerInfo(db, "m", "cur");
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error().String(), "Version cur  No MeiVerInfo");
  // The version "cur" is refused before the database is asked.
  EXPECT_TRUE(db.calls.empty());
  auto none = mm::GetMiMeiVerInfo(db, "m", "v1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<std::string, std::string>{}));
  std::string resid(27, 'R');
  // The value is stored as quoted JSON text, which ObjHget decodes before it is split after the 27
  // characters of resid.
  db.hashes["mmversionm"]["v2"] = "\"" + resid + "act\"";
  EXPECT_EQ(*mm::GetMiMeiVerInfo(db, "m", "v2"),
            (std::pair<std::string, std::string>{resid, "act"}));
  std::map<std::string, int64_t> refs{{"a", 2}};
  // "a" goes from 2 to 4 because it is listed twice, and "b" is entered with 1.
  mm::RefsAddIDs(refs, {"a", "b", "a"});
  EXPECT_EQ(refs, (std::map<std::string, int64_t>{{"a", 4}, {"b", 1}}));
}
