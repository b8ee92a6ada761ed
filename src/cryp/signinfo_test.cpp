// Tests of signed records: signing, checking, chains of signers and Go's type errors of
// their JSON.
#include "cryp/signinfo.h"

#include <gtest/gtest.h>

namespace cryp = tavmira::cryp;

TEST(SignInfo, DataBothVersions) {
  cryp::SignInfo s;
  s.Set("a", "1");
  s.Set("b", "2");
  s.SetVer();
  ASSERT_TRUE(s.mapInfo2Data().has_value());
  EXPECT_TRUE(s.Data == "a=1;b=2;" || s.Data == "b=2;a=1;") << s.Data;
  cryp::SignInfo back;
  back.ParseString(s.Data, ";");
  EXPECT_EQ(back.GetMap(), s.GetMap());
  s.Version = 0;
  ASSERT_TRUE(s.mapInfo2Data().has_value());
  EXPECT_TRUE(s.Data == "a=1,b=2," || s.Data == "b=2,a=1,") << s.Data;
  cryp::SignInfo empty;
  ASSERT_TRUE(empty.mapInfo2Data().has_value());
  EXPECT_EQ(empty.Data, "");
}

TEST(SignInfo, ParseStringPieces) {
  cryp::SignInfo s;
  s.ParseString("x=1=2;y;;=z;", ";");
  EXPECT_EQ(s.GetMap(), (cryp::InfoMap{{"x", "1=2"}, {"", "z"}}));
}

TEST(SignInfo, RefusesEntriesThatReadBackAsOthers) {
  struct Case {
    std::string key, value;
    uint8_t version;
    bool ok;
  } cases[] = {
      {"Name", "x;CertPK=AAAA;CertPKID=BBBB", 1, false},
      {"Na=me", "x", 1, false},
      {"Na;me", "x", 1, false},
      {"Name", "a,b", 1, true},
      {"Name", "a,b", 0, false},
      {"Name", "a;b", 0, true},
      {"Name", "x=y", 1, true},
  };
  for (const auto& c : cases) {
    cryp::SignInfo s;
    s.Version = c.version;
    s.Set(c.key, c.value);
    s.Data = "old";
    auto st = s.mapInfo2Data();
    EXPECT_EQ(st.has_value(), c.ok) << c.key << " " << c.value;
    if (!c.ok) {
      EXPECT_EQ(s.Data, "old");
    }
  }
}

TEST(SignInfo, GetIntAndPeriod) {
  cryp::SignInfo s;
  s.Set("a", "12a");
  s.Set("b", std::string(20, '9'));
  s.Set("c", "-42");
  s.SetInt("d", -7);
  EXPECT_EQ(s.GetInt("a"), 0);
  EXPECT_EQ(s.GetInt("b"), INT64_MAX);
  EXPECT_EQ(s.GetInt("c"), -42);
  EXPECT_EQ(s.GetInt("d"), -7);
  EXPECT_EQ(s.GetInt("missing"), 0);

  EXPECT_FALSE(s.IsExpired());
  cryp::Time now = cryp::Time::Now();
  cryp::Time past{now.Unix - 1, 0, 3600, "X"};
  s.SetPeriod(past, past);
  EXPECT_TRUE(s.IsExpired());
  cryp::Time future{now.Unix + 60, 0, 0, ""};
  s.SetPeriod(past, future);
  EXPECT_FALSE(s.IsExpired());
  s.Set("EndTime", "20261301000000");  // no 13th month: never expires
  EXPECT_FALSE(s.IsExpired());
  EXPECT_EQ(cryp::FormatPeriodTime(cryp::Time{0, 0, 3600, "CET"}), "19700101000000");
  EXPECT_EQ(cryp::ParsePeriodTime("20240229235959").Unix, 1709251199);
  EXPECT_TRUE(cryp::ParsePeriodTime("20230229000000").IsZero());
}

TEST(SignInfo, JsonForm) {
  cryp::SignInfo s;
  s.Signature = {1, 2, 3};
  s.SignerID = "id<>";
  s.KeyType = "sodium";
  s.Version = 1;
  s.Data = "a=1;";
  EXPECT_EQ(s.String(),
            "{\"Signature\":\"AQID\",\"SignerID\":\"id\\u003c\\u003e\",\"SignerInfo\":null,"
            "\"KeyType\":\"sodium\",\"Version\":1,\"Data\":\"a=1;\"}");
  cryp::SignInfo r;
  r.KeyType = "sodium";
  ASSERT_TRUE(r.readSignInfoFromString("{\"signerid\":\"X\",\"DATA\":\"a=1,b=2,\",\"more\":3}")
                  .has_value());
  EXPECT_EQ(r.SignerID, "X");
  EXPECT_EQ(r.KeyType, "sodium");
  EXPECT_EQ(r.Version, 0);
  EXPECT_EQ(r.GetMap(), (cryp::InfoMap{{"a", "1"}, {"b", "2"}}));
  cryp::SignInfo bad;
  EXPECT_EQ(bad.readSignInfoFromString("").error().String(), "unexpected end of JSON input");
  auto st = bad.readSignInfoFromString("{\"Version\":300,\"SignerID\":\"kept\"}", "cryp.PPT");
  EXPECT_EQ(st.error().String(),
            "json: cannot unmarshal number 300 into Go struct field PPT.Version of type uint8");
  EXPECT_EQ(bad.SignerID, "kept");
}
