// The data commands of database objects: each packs its arguments into a body and runs it
// through the object center's TxRun with the rights bit it needs; the body calls one typed
// adapter. Lists that end a call arrive as one list value in the last place.
#include <optional>
#include <set>

#include "api/adapters.h"
#include "frame/ops/objects.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "mimei/mimei.h"
#include "platform/value/record.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

using api::RedisDataer;
using pv::Value;
using Cmd = std::function<Result<Value>(RedisDataer&)>;

// Every row hands one of these to TxRun as the right it asks for. Some rows that only read ask for
// kW too, so a row's mode doesn't tell whether it changes data.
constexpr int kW = mimei::kModeWrite, kR = mimei::kModeRead;

// Takes n by reference: it is read after the command that fills it has run.
Result<Value> Count(const Status& s, const int64_t& n) {
  // In Count(F(&n, db, k), n) the order in which the two arguments are evaluated is unspecified.
  // An n taken by value could be copied while still 0, before F has written it; the reference is
  // read only here, when both arguments are done.
  if (!s) return pub::Fail(s.error());
  return Value(n);
}

// Bound by reference for the same reason as in Count: the call that yields s also fills v. A
// success with nothing found gives an empty list, not a null value.
template <class T>
Result<Value> List(const Status& s, const std::vector<T>& v) {
  if (!s) return pub::Fail(s.error());
  return pv::ToValue(v);
}

// The single-value form: v is passed on as the adapter left it, so a value the adapter never
// touched comes back as the default Value.
Result<Value> One(const Status& s, const Value& v) {
  if (!s) return pub::Fail(s.error());
  return v;
}

// For adapters that return only a status. The rows using it (Set, Hmset, Lset) also pass hasResult
// = false, so Data drops this placeholder value.
Result<Value> None(const Status& s) {
  if (!s) return pub::Fail(s.error());
  return Value();
}

// Callers load the pointer once and keep it in a local, so the null check and the later use see
// the same center even if the stored pointer changes in between.
mimei::MiMeiCenter* CenterOf(const WebApi& w) { return w.objects.center.load(); }

// A data command: make reads the arguments and gives the command; hasResult is false for the
// commands that return only their error.
OpHandler Data(int mode, std::function<Cmd(Args&)> make, bool hasResult = true,
               const char* logLine = nullptr) {
  // The handler outlives this call, so it captures copies. For logLine that copies only the
  // pointer, which is why it must be a string literal or other text that lives as long as the
  // table.
  return [=](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    auto* c = CenterOf(w);
    // Without a center the call answers code 5 before any argument is read, so bad arguments go
    // unreported in that state.
    if (!c) return pub::Fail(pub::ErrToBeContinued);
    // Logged before the arguments are read, so the line also appears for calls that fail on them.
    // It is a fixed text and carries neither key nor value.
    if (logLine) Log().Info("%s", logLine);
    Args a{args, {}};
    // Place 0 is the session id in every data command; that is why the readers below start at
    // place 1.
    std::string sid = a.S(0);
    // make reads all arguments before the transaction starts. Read errors gather in a.err and are
    // tested once below, so cmd never runs on arguments that failed to read.
    Cmd cmd = make(a);
    if (a.err) return pub::Fail(a.err);
    Value out;
    // The body can return only a Status, so the value leaves through out. It is handed to the
    // caller only after TxRun itself has succeeded: a value read in a body whose transaction then
    // fails is not returned.
    auto st = c->TxRun(sid, mode, [&](RedisDataer& db) -> Status {
      auto r = cmd(db);
      if (!r) return pub::Fail(r.error());
      out = std::move(*r);
      return {};
    });
    if (!st) return pub::Fail(st.error());
    // Gives a reply of zero values, which differs from a reply holding one null value.
    if (!hasResult) return std::vector<Value>{};
    return std::vector<Value>{std::move(out)};
  };
}

// Commands of shape (key) -> count.
template <auto F>
OpHandler KeyCount(int mode) {
  // F is fixed at compile time, so each row gets a handler of its own. n is local to the inner
  // command and starts from 0 whenever that command runs.
  return Data(mode, [](Args& a) -> Cmd {
    auto k = a.S(1);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(F(&n, db, k), n);
    };
  });
}

// Commands of shape (keys...) -> count.
template <auto F>
OpHandler KeysCount(int mode) {
  // The keys are one list value in place 1: a call (sid, ["a", "b"]) ends as F(&n, db, {"a",
  // "b"}).
  return Data(mode, [](Args& a) -> Cmd {
    auto ks = a.Rest<std::string>(1);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(F(&n, db, ks), n);
    };
  });
}

// Commands of shape (key, member) -> count.
template <auto F>
OpHandler KeyMemberCount(int mode) {
  // Zscore and Zrank go through here as well, so n is not necessarily a count: it is whatever
  // integer F writes.
  return Data(mode, [](Args& a) -> Cmd {
    auto k = a.S(1), m = a.S(2);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(F(&n, db, k, m), n);
    };
  });
}

// Commands of shape (key, members...) -> count.
template <auto F>
OpHandler KeyMembersCount(int mode) {
  // The key is in place 1 and the members are one list in place 2: (sid, "k", ["x", "y"]) ends as
  // F(&n, db, "k", {"x", "y"}).
  return Data(mode, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto ms = a.Rest<std::string>(2);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(F(&n, db, k, ms), n);
    };
  });
}

// Commands of shape (keys...) -> texts.
template <auto F>
OpHandler KeysTexts() {
  // The mode is fixed to kR, so this shape suits only adapters that leave the database unchanged.
  return Data(kR, [](Args& a) -> Cmd {
    auto ks = a.Rest<std::string>(1);
    return [=](RedisDataer& db) {
      api::Texts out;
      return List(F(out, db, ks), out);
    };
  });
}

// Sorted-set ranges by position or by score.
template <auto F>
OpHandler Zrange() {
  // The bounds b and e reach F as sent; nothing here clamps or swaps them. The result is a list of
  // member and score records.
  return Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto b = a.I(2), e = a.I(3);
    return [=](RedisDataer& db) {
      std::vector<api::ScorePair> out;
      return List(F(out, db, k, b, e), out);
    };
  });
}
template <auto F>
OpHandler Zrangebyscore() {
  // Places 2 to 5 are lower bound, upper bound, offset and count. The reverse command shares this
  // reader, so it too takes the lower bound first.
  return Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto mins = a.I(2), maxs = a.I(3), off = a.I(4), cnt = a.I(5);
    return [=](RedisDataer& db) {
      std::vector<api::ScorePair> out;
      return List(F(out, db, k, mins, maxs, off, cnt), out);
    };
  });
}

// Hash scans in either direction.
template <auto F>
OpHandler Hscan() {
  // Places are key, start field, match, count and the inclusive flag. The count goes to F as sent;
  // the shortcut for counts of 0 or less belongs to Scan alone.
  return Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1), from = a.S(2), match = a.S(3);
    auto cnt = a.I(4);
    auto incl = a.Get<bool>(5);
    return [=](RedisDataer& db) {
      std::vector<api::FVPair> out;
      return List(F(out, db, k, from, match, cnt, incl), out);
    };
  });
}

// Reads that decode one stored value into a generic value (null when there is none).
template <class F>
OpHandler ReadValue(int mode, F f) {
  // f is a small lambda that adapts this common call to an adapter's own parameters. The mode is a
  // parameter because the pops share this shape with Get but need the write bit.
  return Data(mode, [f](Args& a) -> Cmd {
    auto k = a.S(1);
    auto x = a.V(2);
    return [=](RedisDataer& db) {
      Value v;
      return One(f(v, db, k, x), v);
    };
  });
}

// The transaction commands call the center directly instead of through TxRun, since they open and
// close the very transaction that data commands run in. The center is checked before the session
// id is read.
Status TxStatus(const WebApi& w, std::span<const Value> args,
                const std::function<Status(mimei::MiMeiCenter&, const std::string&)>& f) {
  auto* c = CenterOf(w);
  if (!c) return pub::Fail(pub::ErrToBeContinued);
  Args a{args, {}};
  std::string sid = a.S(0);
  if (a.err) return pub::Fail(a.err);
  return f(*c, sid);
}

// Turns a bare status into a reply: the error, or a success with zero values.
Result<std::vector<Value>> Done(const Status& s) {
  if (!s) return pub::Fail(s.error());
  return std::vector<Value>{};
}

}  // namespace

// The set is built from the rows of AddDataOps, so a command added there is included without a
// second list to maintain.
bool RunsInline(std::string_view wireName) {
  // Built once on first use, which the language makes safe between threads, and never freed, so it
  // stays valid while the program exits. std::less<> lets a string_view be looked up without
  // making a std::string.
  static const auto* names = [] {
    OpTable t;
    AddDataOps(t);
    auto* s = new std::set<std::string, std::less<>>;
    for (const auto& [name, op] : t) s->insert(name);
    return s;
  }();
  return names->contains(wireName);
}

// Assigning through [] replaces a row already in t under the same name, so the order of the Add
// calls matters if two of them share a name.
void AddDataOps(OpTable& t) {
  using namespace api;
  t["Begin"] = [](const WebApi& w, std::span<const Value> args) {
    Args a{args, {}};
    // Only the timeout is read here; TxStatus reads the session id from the same arguments. A
    // timeout that fails to read is therefore reported even when there is no center.
    int64_t timeout = a.I(1);
    // The Result type is spelled out because both returns of the lambda must deduce the same type
    // as Done gives.
    if (a.err) return Result<std::vector<Value>>(pub::Fail(a.err));
    return Done(TxStatus(w, args, [&](mimei::MiMeiCenter& c, const std::string& sid) {
      return c.Begin(sid, timeout);
    }));
  };
  t["Commit"] = [](const WebApi& w, std::span<const Value> args) {
    return Done(TxStatus(
        w, args, [](mimei::MiMeiCenter& c, const std::string& sid) { return c.Commit(sid); }));
  };
  t["Rollback"] = [](const WebApi& w, std::span<const Value> args) {
    return Done(TxStatus(
        w, args, [](mimei::MiMeiCenter& c, const std::string& sid) { return c.Rollback(sid); }));
  };

  // ---- strings ----
  t["Set"] = Data(
      kW,
      [](Args& a) -> Cmd {
        auto k = a.S(1);
        auto v = a.V(2);
        return [=](RedisDataer& db) { return None(ObjSet(db, k, v)); };
      },
      false, "daset");
  t["Get"] = ReadValue(kR, [](Value& v, RedisDataer& db, const std::string& k, const Value&) {
    return ObjGet(v, db, k);
  });
  t["Del"] = KeysCount<ObjDel>(kW);
  // IncrBy with a fixed step of 1; both use ObjIncrBy and return what it writes to n.
  t["Incr"] = Data(kW, [](Args& a) -> Cmd {
    auto k = a.S(1);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjIncrBy(&n, db, k, 1), n);
    };
  });
  t["IncrBy"] = Data(kW, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto d = a.I(2);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjIncrBy(&n, db, k, d), n);
    };
  });
  // Strlen reads, yet needs the write bit.
  t["Strlen"] = KeyCount<ObjStrLen>(kW);

  // ---- hashes ----
  t["Hmclear"] = KeysCount<ObjHmclear>(kW);
  t["Hdel"] = KeyMembersCount<ObjHdel>(kW);
  t["Hlen"] = KeyCount<ObjHlen>(kR);
  // The value stays a generic Value, as in Set, so it is not limited to text.
  t["Hset"] = Data(kW, [](Args& a) -> Cmd {
    auto k = a.S(1), f = a.S(2);
    auto v = a.V(3);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjHset(&n, db, k, f, v), n);
    };
  });
  t["Hget"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1), f = a.S(2);
    return [=](RedisDataer& db) {
      Value v;
      return One(ObjHget(v, db, k, f), v);
    };
  });
  t["Hmget"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto fs = a.Rest<std::string>(2);
    return [=](RedisDataer& db) {
      std::vector<Value> out;
      return List(ObjHmget(out, db, k, fs), out);
    };
  });
  // Fields and values come as one list of pair records in place 2. The reply is empty on success.
  t["Hmset"] = Data(
      kW,
      [](Args& a) -> Cmd {
        auto k = a.S(1);
        auto ps = a.Rest<FVPair>(2);
        return [=](RedisDataer& db) { return None(ObjHmset(db, k, ps)); };
      },
      false);
  t["Hgetall"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    return [=](RedisDataer& db) {
      std::vector<FVPair> out;
      return List(ObjHgetall(out, db, k), out);
    };
  });
  t["Hkeys"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    return [=](RedisDataer& db) {
      Texts out;
      return List(ObjHkeys(out, db, k), out);
    };
  });
  t["Hscan"] = Hscan<ObjHscan>();
  t["Hrevscan"] = Hscan<ObjHrevscan>();
  t["HincrBy"] = Data(kW, [](Args& a) -> Cmd {
    auto k = a.S(1), f = a.S(2);
    auto d = a.I(3);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjHIncrBy(&n, db, k, f, d), n);
    };
  });

  // ---- lists ----
  auto push = [](auto f) {
    // Shared by Lpush and Rpush, which differ only in the adapter f. The pushed elements are read
    // as generic Values, so one call can mix kinds.
    return Data(kW, [f](Args& a) -> Cmd {
      auto k = a.S(1);
      auto vs = a.Rest<Value>(2);
      return [=](RedisDataer& db) {
        int64_t n = 0;
        return Count(f(&n, db, k, vs), n);
      };
    });
  };
  t["Lpush"] = push([](int64_t* n, RedisDataer& db, const std::string& k,
                       const std::vector<Value>& vs) { return ObjLpush(n, db, k, vs); });
  t["Rpush"] = push([](int64_t* n, RedisDataer& db, const std::string& k,
                       const std::vector<Value>& vs) { return ObjRpush(n, db, k, vs); });
  // The pops change the list: they need the write bit.
  t["Lpop"] = ReadValue(kW, [](Value& v, RedisDataer& db, const std::string& k, const Value&) {
    return ObjLpop(v, db, k);
  });
  t["Rpop"] = ReadValue(kW, [](Value& v, RedisDataer& db, const std::string& k, const Value&) {
    return ObjRpop(v, db, k);
  });
  t["Lrange"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    // List positions are read as 32-bit integers, whereas sorted-set ranges use the wider reader.
    auto b = a.I32(2), e = a.I32(3);
    // The return type is needed because the branches return different types: a failure, a null
    // Value and a list.
    return [=](RedisDataer& db) -> Result<Value> {
      std::vector<Value> out;
      if (auto s = ObjLrange(out, db, k, b, e); !s) return pub::Fail(s.error());
      // An empty range answers null, not an empty list as Hgetall or Smembers would; callers can
      // see the difference.
      if (out.empty()) return Value();
      return pv::ToValue(out);
    };
  });
  t["Lclear"] = KeyCount<ObjLclear>(kW);
  t["Lmclear"] = KeysCount<ObjLmclear>(kW);
  t["Lindex"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto i = a.I32(2);
    return [=](RedisDataer& db) {
      Value v;
      return One(ObjLindex(v, db, k, i), v);
    };
  });
  t["Llen"] = KeyCount<ObjLlen>(kR);
  t["Lset"] = Data(
      kW,
      [](Args& a) -> Cmd {
        auto k = a.S(1);
        auto i = a.I32(2);
        auto v = a.V(3);
        return [=](RedisDataer& db) { return None(ObjLSet(db, k, i, v)); };
      },
      false);

  // ---- sorted sets ----
  t["Zadd"] = Data(kW, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto ps = a.Rest<ScorePair>(2);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjZadd(&n, db, k, ps), n);
    };
  });
  t["Zcard"] = KeyCount<ObjZcard>(kR);
  t["Zcount"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto mins = a.I(2), maxs = a.I(3);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjZcount(&n, db, k, mins, maxs), n);
    };
  });
  t["Zrem"] = KeyMembersCount<ObjZrem>(kW);
  t["Zscore"] = KeyMemberCount<ObjZscore>(kR);
  t["Zrank"] = KeyMemberCount<ObjZrank>(kR);
  t["Zrange"] = Zrange<ObjZrange>();
  t["Zrangebyscore"] = Zrangebyscore<ObjZrangebyscore>();
  // Takes just the two score bounds, with no offset or count, and needs the write bit.
  t["Zremrangebyscore"] = Data(kW, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto mins = a.I(2), maxs = a.I(3);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjZremRangeByScore(&n, db, k, mins, maxs), n);
    };
  });
  t["Zrevrange"] = Zrange<ObjZrevrange>();
  t["Zrevrangebyscore"] = Zrangebyscore<ObjZrevrangebyscore>();
  t["Zmclear"] = KeysCount<ObjZmclear>(kW);
  t["Zclear"] = KeyCount<ObjZclear>(kW);
  // The step comes before the member here, while HincrBy takes the field first: (sid, key, step,
  // member) against (sid, key, field, step).
  t["ZincrBy"] = Data(kW, [](Args& a) -> Cmd {
    auto k = a.S(1);
    auto d = a.I(2);
    auto m = a.S(3);
    return [=](RedisDataer& db) {
      int64_t n = 0;
      return Count(ObjZincrBy(&n, db, k, d, m), n);
    };
  });

  // ---- sets ----
  t["Sadd"] = KeyMembersCount<ObjSadd>(kW);
  t["Scard"] = KeyCount<ObjScard>(kR);
  t["Sclear"] = KeyCount<ObjSclear>(kW);
  t["Sdiff"] = KeysTexts<ObjSdiff>();
  t["Sinter"] = KeysTexts<ObjSinter>();
  t["Smclear"] = KeysCount<ObjSmclear>(kW);
  t["Smembers"] = Data(kR, [](Args& a) -> Cmd {
    auto k = a.S(1);
    return [=](RedisDataer& db) {
      Texts out;
      return List(ObjSmembers(out, db, k), out);
    };
  });
  // Takes one member as a text in place 2, unlike Sadd, whose members come as a list.
  t["Srem"] = KeyMemberCount<ObjSrem>(kW);
  t["Sunion"] = KeysTexts<ObjSunion>();
  t["Sismember"] = KeyMemberCount<ObjSismember>(kR);

  // ---- keys ----
  t["Scan"] = Data(kR, [](Args& a) -> Cmd {
    // There is no key, so each argument sits one place earlier than in Hscan: start 1, match 2,
    // count 3, inclusive flag 4, data type 5.
    auto from = a.S(1), match = a.S(2);
    auto cnt = a.I(3);
    auto incl = a.Get<bool>(4);
    auto tp = a.Get<uint8_t>(5);
    return [=](RedisDataer& db) -> Result<Value> {
      Texts out;
      // No count, no read.
      if (cnt <= 0) return pv::ToValue(out);
      return List(ObjScan(out, db, from, match, cnt, incl, dbpub::DataType(tp)), out);
    };
  });
}

}  // namespace tavmira::frame
