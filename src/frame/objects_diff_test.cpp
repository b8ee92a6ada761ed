// A seeded random differential: data commands through the facade on an object session and
// the same commands on a redis-server of the test's own, replies compared one by one.
#include <gtest/gtest.h>

#include <random>

#include "frame/ops/objects.h"
#include "frame/ops/webapi.h"
#include "frame/server.h"
#include "mimei/center_fixture_test.h"
#include "pub/store.h"
#include "tests/redis/redis_peer.h"

namespace tavmira::frame {
namespace {

namespace pv = platform::value;
namespace dt = mimei::mmdb::redis::difftest;
using pv::Value;

class WireDiff : public mimei::testing::CenterTest {};

// Differences the facade is meant to have, and how the comparison bridges them:
// - values are stored as their JSON text: Redis is sent that text, and our decoded value is
//   turned back into JSON to compare;
// - a missing value is null here and nil (normalised "") there;
// - Del answers the number of keys given, Redis the number it removed.
TEST_F(WireDiff, RandomCommandsMatchRedisServer) {
  if (!dt::HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  dt::Server redis;
  ASSERT_TRUE(redis.Start());
  auto srv = TavmiraServer::InitServer({});
  WebApi api(*srv);
  api.objects.center = center.get();
  api.objects.uidOf = [this](const std::string& sid) { return bus->GetUidFromSession(sid); };
  std::string owner = mimei::testing::Uid("alice");
  std::string login = bus->Login(owner);
  auto mid = api.Call("MMCreate", std::vector<Value>{login, "diff", "db", "d", 2, 0});
  ASSERT_TRUE(mid);
  auto mm = api.Call("MMOpen", std::vector<Value>{login, (*mid)[0], "cur"});
  ASSERT_TRUE(mm) << mm.error().String();
  Value sid = (*mm)[0];

  std::mt19937 rnd(20261215);
  auto pick = [&](int n) { return int(rnd() % unsigned(n)); };
  auto key = [&](char t) { return std::string(1, t) + std::to_string(pick(3)); };
  auto json = [](const Value& v) {
    auto b = pub::Obj2Json(v);
    return b ? std::string(b->begin(), b->end()) : "!";
  };
  int compared = 0;
  for (int i = 0; i < 5000; i++) {
    Value val = pick(2) ? Value(int64_t(pick(20))) : Value("t" + std::to_string(pick(5)));
    std::string k = key('k'), h = key('h'), s = key('s'), l = key('l'), z = key('z');
    std::string f = "f" + std::to_string(pick(3)), m = "m" + std::to_string(pick(4));
    std::string op;
    std::vector<Value> args;
    dt::V cmd;
    enum { kCount, kValue, kNone } shape = kCount;
    switch (pick(16)) {
      case 0:
        op = "Set", args = {k, val}, cmd = {"SET", k, json(val)}, shape = kNone;
        break;
      case 1:
        op = "Get", args = {k}, cmd = {"GET", k}, shape = kValue;
        break;
      case 2:
        op = "Incr", args = {k}, cmd = {"INCR", k};
        break;
      case 3:
        op = "Hset", args = {h, f, val}, cmd = {"HSET", h, f, json(val)};
        break;
      case 4:
        op = "Hget", args = {h, f}, cmd = {"HGET", h, f}, shape = kValue;
        break;
      case 5:
        op = "Hdel", args = {h, pv::List{f}}, cmd = {"HDEL", h, f};
        break;
      case 6:
        op = "Hlen", args = {h}, cmd = {"HLEN", h};
        break;
      case 7:
        op = "Sadd", args = {s, pv::List{m}}, cmd = {"SADD", s, m};
        break;
      case 8:
        op = "Srem", args = {s, m}, cmd = {"SREM", s, m};
        break;
      case 9:
        op = "Scard", args = {s}, cmd = {"SCARD", s};
        break;
      case 10:
        op = "Sismember", args = {s, m}, cmd = {"SISMEMBER", s, m};
        break;
      case 11:
        op = "Rpush", args = {l, pv::List{val}}, cmd = {"RPUSH", l, json(val)};
        break;
      case 12:
        op = "Lpop", args = {l}, cmd = {"LPOP", l}, shape = kValue;
        break;
      case 13:
        op = "Llen", args = {l}, cmd = {"LLEN", l};
        break;
      case 14: {
        int64_t sc = pick(10);
        op = "Zadd", args = {z, pv::List{pv::ToValue(api::ScorePair{sc, m})}};
        cmd = {"ZADD", z, std::to_string(sc), m};
        break;
      }
      default:
        op = "Zcard", args = {z}, cmd = {"ZCARD", z};
        break;
    }
    args.insert(args.begin(), sid);
    auto r = api.Call(op, args);
    std::string theirs = redis.Call(cmd);
    std::string ours;
    if (!r)
      ours = "ERR";
    else if (shape == kNone)
      ours = "OK";
    else if (shape == kValue)
      ours = (*r)[0].IsNull() ? "" : json((*r)[0]);
    else
      ours = std::to_string((*r)[0].AsInt());
    ASSERT_EQ(ours, theirs) << "step " << i << " " << dt::Join(cmd);
    compared++;
  }
  EXPECT_EQ(compared, 5000);
  // Del counts the keys given, whatever existed.
  auto d = api.Call("Del", std::vector<Value>{sid, pv::List{"k0", "k1", "nothing"}});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0].AsInt(), 3);
}

}  // namespace
}  // namespace tavmira::frame
