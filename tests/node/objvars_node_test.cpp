// Object sessions and variables of the running tavmira program as the npm hprose client sees
// them: a transaction that outlived its time-out, the ids "mid" gives, and the variables of
// domains and of the node.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pub/id.h"
#include "tests/common/helpers.h"

namespace tavmira::tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One node in a temporary data directory on 127.0.0.1; stopped with SIGTERM when dropped.
struct ObjVarsNode {
  TempDir dir{"objvarsnode"};
  uint16_t port = FreePort();
  std::unique_ptr<Process> p;

  ObjVarsNode() {
    fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira"));
    std::ofstream(dir.File("SystemVars.json"))
        << "{\"servicePort\":" << port << ",\"ListenHost\":\"127.0.0.1\"}";
    p = std::make_unique<Process>(dir.File("tavmira"), std::vector<std::string>{});
    p->ReadUntil(" running\n", 30s);
  }
  ~ObjVarsNode() {
    ::kill(p->Pid(), SIGTERM);
    p->ReadUntil("Tavmira Server Stopped", 10s);
    (void)p->Wait(5s);
  }
  bool Running() const { return p->Output().find(" running\n") != std::string::npos; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/webapi/"; }
  std::string Run(const std::string& mode) const {
    NodeProcess n({SourceDir() + "/tests/node/objvars.js", mode, Url()});
    std::string out = n.ReadUntil("\x01never", 70s);
    (void)n.Wait(5s);
    return out;
  }
};

// The 27 characters of an answer `OK "<id>"`, or the answer itself.
std::string IdOf(const std::string& answer) {
  if (answer.size() != 3 + 29 || answer.substr(0, 4) != "OK \"") return answer;
  return answer.substr(4, 27);
}

TEST(TavmiraObjects, ACommandAfterTheTransactionTimedOutRunsOnItsOwn) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ObjVarsNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = n.Run("lapse");
  ASSERT_EQ(LineAfter(out, "TWO"), "true") << out;
  EXPECT_EQ(LineAfter(out, "BEGIN"), "OK null") << out;
  EXPECT_EQ(LineAfter(out, "SETIN"), "OK null") << out;
  EXPECT_EQ(LineAfter(out, "HIDDEN"), "OK null") << out;
  // Past the time-out: no transaction, each change seen at once by the other session.
  EXPECT_EQ(LineAfter(out, "LATESET"), "OK null") << out;
  EXPECT_EQ(LineAfter(out, "OTHERSEES"), "OK \"late\"") << out;
  EXPECT_EQ(LineAfter(out, "SAMEREADS"), "OK \"late\"") << out;
  EXPECT_EQ(LineAfter(out, "LATEHSET"), "OK 1") << out;
  EXPECT_EQ(LineAfter(out, "OTHERHGET"), "OK \"v\"") << out;
  EXPECT_EQ(LineAfter(out, "COMMIT"), "ERR No Transaction, Begin first") << out;
  EXPECT_EQ(LineAfter(out, "ROLLBACK"), "ERR No Transaction, Begin first") << out;
}

// Each key given counts, also one given twice; the keys are gone afterwards.
TEST(TavmiraObjects, DelAndTheClearsCountEachKeyGiven) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ObjVarsNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = n.Run("counts");
  const std::pair<const char*, const char*> want[] = {
      {"DELTWICE", "OK 2"}, {"DELGONE", "OK null"}, {"HMCLEAR", "OK 3"}, {"HLEN", "OK 0"},
      {"LMCLEAR", "OK 2"},  {"LLEN", "OK 0"},       {"ZMCLEAR", "OK 2"}, {"ZCARD", "OK 0"},
      {"SREM", "OK 1"},     {"SMCLEAR", "OK 2"},    {"SCARD", "OK 0"},
  };
  for (const auto& [label, reply] : want) EXPECT_EQ(LineAfter(out, label), reply) << out;
}

TEST(TavmiraObjects, MidGivesTheIdOfEachForm) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ObjVarsNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = n.Run("mid");
  std::string db = IdOf(LineAfter(out, "MADEDB")), file = IdOf(LineAfter(out, "MADEFILE"));
  ASSERT_EQ(db.size(), 27u) << out;
  ASSERT_EQ(file.size(), 27u) << out;
  EXPECT_EQ(IdOf(LineAfter(out, "MIDDB")), db) << out;
  EXPECT_EQ(IdOf(LineAfter(out, "MIDFILE")), file) << out;
  // The kind is 0 when the fourth argument is missing or neither "db" nor "file"; only the
  // kind differs between the forms of one object.
  std::string kind0 = IdOf(LineAfter(out, "MID3"));
  ASSERT_EQ(kind0.size(), 27u) << out;
  EXPECT_EQ(pub::GetVerByID(kind0), 0) << out;
  EXPECT_EQ(pub::GetVerByID(db), 2) << out;
  EXPECT_EQ(IdOf(LineAfter(out, "MIDOTHER")), kind0) << out;
  std::string asFile = IdOf(LineAfter(out, "MIDDBASFILE"));
  EXPECT_EQ(pub::GetVerByID(asFile), 1) << out;
  for (const auto& id : {kind0, asFile}) EXPECT_NE(id, db) << out;
  // Fewer arguments leave the name, then the application type, empty.
  std::string two = IdOf(LineAfter(out, "MID2")), one = IdOf(LineAfter(out, "MID1"));
  EXPECT_EQ(two.size(), 27u) << out;
  EXPECT_EQ(one.size(), 27u) << out;
  EXPECT_NE(two, kind0) << out;
  EXPECT_NE(one, two) << out;
  EXPECT_EQ(LineAfter(out, "MID0"), "ERR 3:error args count:0") << out;
  EXPECT_EQ(LineAfter(out, "MIDTREE"), "ERR 5:To be continued") << out;
}

TEST(TavmiraVariables, DomainsAndTheNodeThroughNpmClientAndRoute) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ObjVarsNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = n.Run("vars");
  ASSERT_EQ(LineAfter(out, "SETDOMAIN"), "OK null") << out;
  std::string dns = LineAfter(out, "DNSINFO");
  EXPECT_EQ(dns.substr(0, 3), "OK ") << out;
  for (const char* key : {"\"hostID\":\"\"", "\"appName\":\"x\"", "\"ver\":\"v1\""})
    EXPECT_NE(dns.find(key), std::string::npos) << key << " in " << dns;
  EXPECT_EQ(LineAfter(out, "DNSNONE"), "OK null") << out;
  EXPECT_EQ(LineAfter(out, "DNSNOSID"), "ERR 2:sid is not safe!") << out;
  // A domain this node serves has no host node, so no address of one.
  EXPECT_EQ(LineAfter(out, "DOMAINADDR"), "OK \"\"") << out;
  EXPECT_EQ(LineAfter(out, "ADDRLAN"), "OK \"\"") << out;
  std::string host = LineAfter(out, "HOSTINFO");
  EXPECT_EQ(host.substr(0, 3), "OK ") << out;
  EXPECT_EQ(LineAfter(out, "NODEINFO"), host) << out;
  std::string id = IdOf(LineAfter(out, "HOSTID"));
  EXPECT_NE(host.find(id), std::string::npos) << out;
  // "/getvar" writes the record by its stored names.
  std::string route = LineAfter(out, "ROUTEDNS");
  for (const char* key :
       {"\"hostid\":\"\"", "\"appname\":\"x\"", "\"ver\":\"v1\"", "\"author\":\""})
    EXPECT_NE(route.find(key), std::string::npos) << key << " in " << route;
  std::string node = LineAfter(out, "ROUTENODE");
  EXPECT_NE(node.find("\"Id\":\"" + id + "\""), std::string::npos) << out;
}

}  // namespace
}  // namespace tavmira::tests
