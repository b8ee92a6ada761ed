// The value bridge: conversions, the call of host functions from scripts, record classes.
#include "luaApi/base/bridge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <lua.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "luaApi/base/logger.h"
#include "platform/value/record.h"
#include "pub/format.h"
#include "pub/json.h"

namespace tavmira::luaApi::base {

namespace {

using pv::TypeDesc;
using pv::TypeKind;

// Shared by the failures of Spend, so that Convert gives one text whether a scalar, a string, a
// table entry or a record copy used up the budget.
constexpr const char* kTooLarge = "invalid value: too large";

// The address is the key and the content is never read. As a light userdata key it cannot clash
// with a string key such as "__index" in the same table.
char kClassMarker;  // class tables hold [&kClassMarker] = the record description

// The userdata of a record: a copy (read only) or a reference made by new (settable).
struct UData {
  Value v;
  bool ref = false;
};

// guards the caches of derived type descriptions and class names, which live for the process
std::mutex cache_mu;

const TypeDesc* Basic(TypeKind k) { return pv::detail::Basic(k); }

// Gives one description for each element pointer, shared by all states under the lock. The map is
// allocated and never deleted, so no destructor at process exit can pull it from under a late
// caller. cache_mu is not recursive: nothing called while it is held may come back to SliceOf,
// RecordType or lowerTypeName.
const TypeDesc* SliceOf(const TypeDesc* elem) {
  static auto* m = new std::map<const TypeDesc*, const TypeDesc*>();
  std::lock_guard lk(cache_mu);
  auto& t = (*m)[elem];
  if (!t) t = pv::detail::Intern(TypeDesc{TypeKind::Slice, elem});
  return t;
}

const TypeDesc* TextMapType() { return pv::TypeOf<std::map<std::string, std::string>>(); }

// Compares by structure, because equal types may be described by different pointers. Null equals
// only null. Two slices match when their elements do, so []int64 differs from []string, while
// records match only by sharing one record description.
bool TypeEq(const TypeDesc* a, const TypeDesc* b) {
  if (a == b) return true;
  if (!a || !b || a->kind != b->kind) return false;
  switch (a->kind) {
    case TypeKind::Slice:
    case TypeKind::Pointer:
      return TypeEq(a->elem, b->elem);
    case TypeKind::Array:
      return a->len == b->len && TypeEq(a->elem, b->elem);
    case TypeKind::Map:
      return TypeEq(a->key, b->key) && TypeEq(a->elem, b->elem);
    case TypeKind::Record:
      return a->record == b->record;
    default:
      // For the remaining kinds an unnamed description matches a named one of the same kind; two
      // named ones must carry the same name.
      return a->name.empty() || b->name.empty() || a->name == b->name;
  }
}

// Turns a relative index into an absolute one, which stays right while values are pushed. With 3
// values on the stack, -1 becomes 3 + (-1) + 1 = 3. Pseudo-indices (the registry, upvalues) are
// not stack positions and pass unchanged.
int AbsIndex(lua_State* L, int idx) {
  return (idx > 0 || idx <= LUA_REGISTRYINDEX) ? idx : lua_gettop(L) + idx + 1;
}

// Go's strconv.FormatFloat(f, 'f', -1, 64).
std::string FixedText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // Writes the shortest digits that read back as the same double, without an exponent: 0.5 gives
  // "0.5" and 1e21 gives a 1 with 21 zeros. The longest such text, for tiny subnormal values, is
  // under 400 characters, so the result code is not checked.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The text of a map key or value, or false when it has none.
bool LenientText(lua_State* L, int idx, std::string& out) {
  // The type is tested before lua_tolstring is called, because that call turns a number into a
  // string in place. Done to a key during a table walk, this would make the following lua_next
  // fail.
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      size_t n;
      const char* s = lua_tolstring(L, idx, &n);
      out.assign(s, n);
      return true;
    }
    case LUA_TNUMBER:
      out = FixedText(lua_tonumber(L, idx));
      return true;
    case LUA_TBOOLEAN:
      out = lua_toboolean(L, idx) ? "1" : "0";
      return true;
    default:
      return false;
  }
}

// Recognises a record userdata by the marker entry in its metatable, read raw so that no
// metamethod runs. Other userdata give null and leave desc untouched. The stack is left as it was
// found.
UData* ToUData(lua_State* L, int idx, const pv::RecordDesc** desc) {
  if (!lua_getmetatable(L, idx)) return nullptr;
  lua_pushlightuserdata(L, &kClassMarker);
  lua_rawget(L, -2);
  auto* d = static_cast<const pv::RecordDesc*>(lua_touserdata(L, -1));
  lua_pop(L, 2);
  if (!d) return nullptr;
  if (desc) *desc = d;
  return BoxAt<UData>(L, idx);
}

// One slot of a Lua table: a value the state holds unshared never spends more per element.
constexpr size_t kSlotBytes = 16;

// Compares before subtracting, since size_t would wrap round below zero. A refused charge leaves
// the budget unchanged.
bool Spend(size_t& budget, size_t n) {
  if (n > budget) return false;
  budget -= n;
  return true;
}

// Spends what a deep copy of v makes.
bool SpendCopy(const Value& v, size_t& budget) {
  size_t own = kSlotBytes;
  if (v.kind() == pv::Kind::Text) own += v.AsText().size();
  if (v.kind() == pv::Kind::Bytes) own += v.AsBytes().size();
  if (!Spend(budget, own)) return false;
  switch (v.kind()) {
    case pv::Kind::List:
      for (const auto& e : v.AsList())
        if (!SpendCopy(e, budget)) return false;
      return true;
    case pv::Kind::Map:
      for (const auto& [k, e] : v.AsMap())
        if (!SpendCopy(k, budget) || !SpendCopy(e, budget)) return false;
      return true;
    case pv::Kind::Record:
      for (const auto& e : v.AsRecord().fields)
        if (!SpendCopy(e, budget)) return false;
      return true;
    default:
      return true;
  }
}

// budget: the bytes the copy may still take. A table, string or record reached again is
// copied again, so shared ones could otherwise build far more than the state may hold.
std::expected<Converted, ConvFail> Convert(lua_State* L, int idx, int depth, size_t& budget) {
  // The index must be absolute before anything is pushed: the recursive call passes -1, which
  // would soon point at another value.
  idx = AbsIndex(L, idx);
  // The outermost value has depth 0, so 100 nested levels pass and the next one fails. This also
  // ends the walk of a table that contains itself.
  if (depth > kMaxDepth) return std::unexpected(ConvFail{"invalid value: nested too deep"});
  if (!Spend(budget, kSlotBytes)) return std::unexpected(ConvFail{kTooLarge});
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return Converted{};
    case LUA_TBOOLEAN:
      return Converted{Value(bool(lua_toboolean(L, idx))), Basic(TypeKind::Bool)};
    case LUA_TNUMBER: {
      double d = lua_tonumber(L, idx);
      // the range first: converting 2^63 to int64 is undefined
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d))
        return Converted{Value(int64_t(d)), Basic(TypeKind::Int64)};
      return Converted{Value(d), Basic(TypeKind::Float64)};
    }
    case LUA_TSTRING: {
      size_t n;
      const char* s = lua_tolstring(L, idx, &n);
      if (!Spend(budget, n)) return std::unexpected(ConvFail{kTooLarge});
      return Converted{Value(std::string(s, n)), Basic(TypeKind::String)};
    }
    case LUA_TUSERDATA: {
      const pv::RecordDesc* desc = nullptr;
      UData* u = ToUData(L, idx, &desc);
      if (!u) return std::unexpected(ConvFail{"Unsupport type:userdata", true});
      // Charged before Clone runs, as the record may hold far more than its userdata slot
      // suggests.
      if (!SpendCopy(u->v, budget)) return std::unexpected(ConvFail{kTooLarge});
      return Converted{u->v.Clone(), RecordType(desc)};
    }
    case LUA_TTABLE: {
      size_t n = lua_objlen(L, idx);
      // Length 0 covers the empty table and tables with only named keys. Keys and values are
      // turned to text, so {a=1, b=true} gives "a"="1" and "b"="1". An entry whose key or value is
      // a table, function or other type without text is dropped, not reported.
      if (n == 0) {
        pv::Map m;
        lua_pushnil(L);
        while (lua_next(L, idx) != 0) {
          std::string k, v;
          bool kept = LenientText(L, -2, k) && LenientText(L, -1, v);
          // entries left out cost a visit too
          if (!Spend(budget, kSlotBytes + (kept ? k.size() + v.size() : 0))) {
            // Both the key and the value are still on the stack when the walk is abandoned, so
            // both are popped.
            lua_pop(L, 2);
            return std::unexpected(ConvFail{kTooLarge});
          }
          if (kept) m.emplace_back(Value(std::move(k)), Value(std::move(v)));
          // Drops the value but keeps the key, which lua_next needs to find the next entry.
          lua_pop(L, 1);
        }
        return Converted{Value(std::move(m)), TextMapType()};
      }
      pv::List l;
      // The length comes from the script, so the advance reservation is capped at 65536 elements;
      // a longer list grows as its elements are converted and charged.
      l.reserve(std::min<size_t>(n, 1 << 16));
      const TypeDesc* et = nullptr;
      // Once the length is above 0, only the elements 1 to n are read and named keys are ignored.
      // The first element sets the type: {1, 2.5} fails with element 2 being float64, not int64,
      // and a hole fails as a nil element.
      for (size_t i = 1; i <= n; i++) {
        lua_rawgeti(L, idx, int(i));
        auto e = Convert(L, -1, depth + 1, budget);
        lua_pop(L, 1);
        if (!e) return e;
        if (!e->type)
          return std::unexpected(ConvFail{pub::Sprintf("invalid list: element %d is nil", i)});
        if (i == 1)
          et = e->type;
        else if (!TypeEq(et, e->type))
          return std::unexpected(ConvFail{pub::Sprintf("invalid list: element %d is %s, not %s", i,
                                                       TypeName(e->type), TypeName(et))});
        l.push_back(std::move(e->v));
      }
      // The first element has passed the nil test, so et is set here. Nested tables build nested
      // types: {{1}, {2}} is [][]int64.
      return Converted{Value(std::move(l)), SliceOf(et)};
    }
    default:
      return std::unexpected(
          ConvFail{std::string("Unsupport type:") + lua_typename(L, lua_type(L, idx)), true});
  }
}

std::string WantedNames(std::span<const TypeDesc* const> wanted) {
  std::string s = "[";
  for (size_t i = 0; i < wanted.size(); i++) {
    if (i) s += ' ';
    s += TypeName(wanted[i]);
  }
  return s + "]";
}

// The integer kinds that a converted number must be fitted to. Int64 is left out because Convert
// already yields it.
bool IsIntKind(TypeKind k) {
  switch (k) {
    case TypeKind::Int:
    case TypeKind::Int8:
    case TypeKind::Int16:
    case TypeKind::Int32:
    case TypeKind::Uint:
    case TypeKind::Uint8:
    case TypeKind::Uint16:
    case TypeKind::Uint32:
    case TypeKind::Uint64:
      return true;
    default:
      return false;
  }
}

// Keeps the low bits of the target width instead of refusing a number out of range. 300 becomes 44
// for int8 and uint8 (300 - 256), and -1 becomes 255 for uint8. Unsigned kinds are stored as
// uint64, signed ones as int64.
Value Truncate(int64_t x, TypeKind k) {
  switch (k) {
    case TypeKind::Int8:
      return Value(int64_t(int8_t(x)));
    case TypeKind::Int16:
      return Value(int64_t(int16_t(x)));
    case TypeKind::Int32:
      return Value(int64_t(int32_t(x)));
    case TypeKind::Uint:
    case TypeKind::Uint64:
      return Value(uint64_t(x));
    case TypeKind::Uint8:
      return Value(uint64_t(uint8_t(x)));
    case TypeKind::Uint16:
      return Value(uint64_t(uint16_t(x)));
    case TypeKind::Uint32:
      return Value(uint64_t(uint32_t(x)));
    default:
      return Value(x);
  }
}

// ---- host -> script ----

const char* KindText(TypeKind k) {
  switch (k) {
    case TypeKind::Any:
      return "interface";
    case TypeKind::Bool:
      return "bool";
    case TypeKind::Int:
      return "int";
    case TypeKind::Int8:
      return "int8";
    case TypeKind::Int16:
      return "int16";
    case TypeKind::Int32:
      return "int32";
    case TypeKind::Int64:
      return "int64";
    case TypeKind::Uint:
      return "uint";
    case TypeKind::Uint8:
      return "uint8";
    case TypeKind::Uint16:
      return "uint16";
    case TypeKind::Uint32:
      return "uint32";
    case TypeKind::Uint64:
      return "uint64";
    case TypeKind::Float32:
      return "float32";
    case TypeKind::Float64:
      return "float64";
    case TypeKind::String:
      return "string";
    case TypeKind::Bytes:
    case TypeKind::Slice:
      return "slice";
    case TypeKind::Array:
      return "array";
    case TypeKind::Map:
      return "map";
    case TypeKind::Time:
    case TypeKind::Record:
      return "struct";
    case TypeKind::Pointer:
      return "ptr";
    case TypeKind::Func:
      return "func";
  }
  return "?";
}

void PushDepth(lua_State* L, const Value& v, int depth);

// Pushes a record as userdata of its class, registering the class on first use. With ref the value
// is kept as given and setters work; without it the userdata gets a deep clone, so the script
// cannot reach the host's record.
void PushRecord(lua_State* L, const Value& v, bool ref) {
  const pv::RecordDesc* desc = v.AsRecord().desc;
  const char* cname = lowerTypeName(desc).c_str();
  if (*cname) RegisterUserData(L, desc);
  // The memory holds a BoxHead followed, at BoxOffset, by the UData. That layout is what
  // BoxAt<UData> expects when getters and setters look the record up.
  void* raw = lua_newuserdata(L, detail::BoxOffset<UData>() + sizeof(UData));
  auto* head = static_cast<detail::BoxHead*>(raw);
  // Cleared before the metatable with __gc is attached, so a finalizer can never meet an
  // uninitialised pointer. It is set once the UData is complete.
  head->destroy = nullptr;
  if (*cname) {
    luaL_getmetatable(L, cname);
    lua_setmetatable(L, -2);
  }
  bool ok = true;
  try {
    auto* u = new (static_cast<char*>(raw) + detail::BoxOffset<UData>()) UData();
    u->v = ref ? v : v.Clone();
    u->ref = ref;
    head->destroy = [](void* p) {
      reinterpret_cast<UData*>(static_cast<char*>(p) + detail::BoxOffset<UData>())->~UData();
    };
  } catch (...) {
    // The error is only noted here and raised after the handler has ended, so the jump out of
    // luaL_error does not leave an active exception behind.
    ok = false;
  }
  if (!ok) luaL_error(L, "not enough memory");
}

void PushDepth(lua_State* L, const Value& v, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "invalid value: nested too deep");
  // Each level holds its table plus a key and a value while it goes deeper, so room is claimed per
  // level rather than once for the whole value.
  luaL_checkstack(L, 4, "invalid value: nested too deep");
  switch (v.kind()) {
    case pv::Kind::Null:
      lua_pushnil(L);
      return;
    case pv::Kind::Bool:
      lua_pushboolean(L, v.AsBool());
      return;
    case pv::Kind::Int:
      // Lua numbers are doubles here, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      lua_pushnumber(L, lua_Number(v.AsInt()));
      return;
    case pv::Kind::Uint:
      lua_pushnumber(L, lua_Number(v.AsUint()));
      return;
    case pv::Kind::Float:
      lua_pushnumber(L, v.AsFloat());
      return;
    case pv::Kind::Text:
      lua_pushlstring(L, v.AsText().data(), v.AsText().size());
      return;
    case pv::Kind::Bytes: {
      const pv::Bytes& b = v.AsBytes();
      lua_createtable(L, int(b.size()), 0);
      for (size_t i = 0; i < b.size(); i++) {
        lua_pushnumber(L, b[i]);
        lua_rawseti(L, -2, int(i + 1));
      }
      return;
    }
    case pv::Kind::Time: {
      char buf[80];
      const pv::Time& t = v.AsTime();
      // The offset is added before the UTC breakdown, which gives the local wall clock; the suffix
      // then states the offset. Unix 0 with an offset of 19800 gives 1970-01-01T05:30:00+05:30, as
      // 19800 / 3600 = 5 and 19800 / 60 % 60 = 30.
      time_t secs = time_t(t.Unix + t.Offset);
      struct tm tm;
      gmtime_r(&secs, &tm);
      size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      if (t.Offset == 0)
        std::snprintf(buf + n, sizeof buf - n, "Z");
      else
        std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", t.Offset < 0 ? '-' : '+',
                      std::abs(t.Offset) / 3600, std::abs(t.Offset) / 60 % 60);
      lua_pushstring(L, buf);
      return;
    }
    case pv::Kind::List: {
      const pv::List& l = v.AsList();
      // The size is a hint for preallocation, capped at 2^20 slots; longer lists still arrive
      // whole. A null element leaves a hole at its position, which can affect the length the
      // script sees.
      lua_createtable(L, int(std::min<size_t>(l.size(), 1 << 20)), 0);
      for (size_t i = 0; i < l.size(); i++) {
        PushDepth(L, l[i], depth + 1);
        lua_rawseti(L, -2, int(i + 1));
      }
      return;
    }
    case pv::Kind::Map: {
      const pv::Map& m = v.AsMap();
      lua_createtable(L, 0, int(std::min<size_t>(m.size(), 1 << 20)));
      for (const auto& kv : m) {
        // Lua refuses nil and NaN as table keys and would raise in lua_rawset, so such entries are
        // left out.
        if (kv.first.IsNull()) continue;
        if (kv.first.kind() == pv::Kind::Float && std::isnan(kv.first.AsFloat())) continue;
        PushDepth(L, kv.first, depth + 1);
        PushDepth(L, kv.second, depth + 1);
        lua_rawset(L, -3);
      }
      return;
    }
    case pv::Kind::Record:
      // A nested record goes out as a copy, so setters called on it are refused.
      PushRecord(L, v, false);
      return;
    case pv::Kind::Callable:
      LogPrintf("default Go2LuaValue kind='%v', '%s', value='%v'",
                {Value("func"), Value(""), Value(v.AsCallable().name)});
      // A function inside a value arrives as nil after being logged. GetCallFunc is the way to
      // hand a function to a script.
      lua_pushnil(L);
      return;
  }
}

// ---- the call of a host function ----

enum class CallMode { kResults, kArgError, kRaise };
// Carries the outcome from DoCall to CallHost. It lives in a userdata, so Lua frees the results
// and their texts even when pushing them raises an error.
struct CallBox {
  std::vector<Value> results;
  CallMode mode = CallMode::kResults;
  int argno = 1;
  MsgBuf msg;
};

// Converts the arguments, calls the host function and records the outcome in cb. It raises no Lua
// error itself, as the jump could skip the destructors of its local objects; C++ exceptions end
// here as kRaise.
void DoCall(lua_State* L, int nargs, const HostFunc& hf, CallBox& cb) noexcept {
  try {
    const pv::Callable& c = *hf.fn;
    const size_t np = c.params.size();
    // The last parameter of a variadic function is the list of extras and is not required. With
    // parameters (string, list of int) and variadic set, fixed is 1.
    const size_t fixed = c.variadic && np > 0 ? np - 1 : np;
    const size_t nres = c.results.size() + (hf.hasError ? 1 : 0);
    std::vector<Value> args;
    std::string err;
    bool raiseArg = false;
    auto take = [&](int idx, std::span<const TypeDesc* const> want) -> std::optional<Converted> {
      auto r = ParseLValue(L, idx, want);
      if (!r) {
        err = r.error().text;
        raiseArg = r.error().argError;
        return std::nullopt;
      }
      return std::move(*r);
    };
    if (size_t(nargs) < fixed) {
      err = pub::Sprintf("Invalid input arguments. Need %d inputs at least.", fixed);
    } else {
      // A non-empty err stops the loops and marks failure further down. For a function that is not
      // variadic, arguments beyond the fixed ones are ignored.
      for (size_t i = 0; i < fixed && err.empty(); i++) {
        const TypeDesc* want[] = {c.params[i]};
        auto v = take(int(i + 1), want);
        if (!v) break;
        // The error type is of kind Any, so ParseLValue accepts whatever the script passes and the
        // refusal has to happen here. Nil is allowed. Comparing pointers works because ErrorType
        // returns one shared description.
        if (c.params[i] == ErrorType() && !v->v.IsNull()) {
          cb.mode = CallMode::kRaise;
          cb.msg.Set(pub::Sprintf("value of type %s is not an error", TypeName(v->type)));
          return;
        }
        args.push_back(std::move(v->v));
      }
      if (err.empty() && c.variadic && size_t(nargs) > fixed) {
        const TypeDesc* lt = c.params[np - 1];
        const TypeDesc* et = lt->elem ? lt->elem : Basic(TypeKind::Any);
        // The first extra may be a single element or the whole list. The element type comes first
        // because ParseLValue fits integers to the first wanted type.
        const TypeDesc* want[] = {et, lt};
        if (auto first = take(int(fixed + 1), want)) {
          if (first->type && TypeEq(first->type, lt) && first->v.kind() == pv::Kind::List) {
            // A whole list is spread into separate arguments, the same form as extras passed one
            // by one. Further script arguments are then not read.
            for (const auto& e : first->v.AsList()) args.push_back(e);
          } else {
            args.push_back(std::move(first->v));
            for (int j = int(fixed + 2); j <= nargs && err.empty(); j++) {
              const TypeDesc* w[] = {et};
              auto e = take(j, w);
              if (!e) break;
              args.push_back(std::move(e->v));
            }
          }
        }
      }
    }
    if (!err.empty()) {
      // A bad argument is normally returned, not raised: the text takes the last result position
      // after nils. With two results and an error, nres is 3 and the script gets nil, nil, text.
      // Unsupported Lua types, and functions without results, raise an argument error instead.
      if (nres > 0 && !raiseArg) {
        cb.results.assign(nres - 1, Value());
        cb.results.emplace_back(err);
      } else {
        cb.mode = CallMode::kArgError;
        cb.argno = 1;
        cb.msg.Set(err);
      }
      return;
    }
    auto r = c.Call(args);
    if (!r) {
      if (!hf.hasError) {
        cb.mode = CallMode::kRaise;
        cb.msg.Set(r.error().Error_());
        return;
      }
      // A failed call gives zero values of the result types before the error text, unlike the nils
      // after a bad argument.
      for (const TypeDesc* t : c.results) cb.results.push_back(pv::ZeroOf(t));
      cb.results.emplace_back(r.error().Error_());
      return;
    }
    if (r->size() != c.results.size()) {
      cb.results.assign(nres > 0 ? nres - 1 : 0, Value());
      cb.results.emplace_back("invalid outputs.");
      return;
    }
    cb.results = std::move(*r);
    // The empty value becomes nil in the error position, so scripts can test the last result after
    // each call.
    if (hf.hasError) cb.results.emplace_back();
  } catch (const std::exception& e) {
    cb.mode = CallMode::kRaise;
    cb.msg.Set(e.what());
  } catch (...) {
    cb.mode = CallMode::kRaise;
    cb.msg.Set("host function failed");
  }
}

int CallHost(lua_State* L) {
  // Counted before the box is pushed, as the box would otherwise be taken for one more argument.
  // It sits above the arguments, whose indices 1 to nargs stay valid.
  int nargs = lua_gettop(L);
  EnsureConvStack(L);
  auto* hf = BoxAt<HostFunc>(L, lua_upvalueindex(1));
  CallBox* cb = NewBox<CallBox>(L);
  if (!hf || !hf->fn || !cb) return luaL_error(L, "host function unavailable");
  DoCall(L, nargs, *hf, *cb);
  // C++ work is done; from here on only the box owns objects, and raising is safe
  if (cb->mode == CallMode::kArgError) return luaL_argerror(L, cb->argno, cb->msg.text);
  if (cb->mode == CallMode::kRaise) return luaL_error(L, "%s", cb->msg.text);
  return PushLValue(L, cb->results, int(cb->results.size()));
}

// ---- record classes ----

UData* CheckUData(lua_State* L, int idx, const pv::RecordDesc* desc) {
  void* raw = luaL_checkudata(L, idx, lowerTypeName(desc).c_str());
  UData* u = BoxAt<UData>(L, idx);
  if (!raw || !u) luaL_argerror(L, idx, "object is closed");
  return u;
}

int Getter(lua_State* L) {
  auto* desc = static_cast<const pv::RecordDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto i = size_t(lua_tointeger(L, lua_upvalueindex(2)));
  UData* u = CheckUData(L, 1, desc);
  const pv::Record& r = u->v.AsRecord();
  // Guards against a record holding fewer fields than its description; the script then receives no
  // value.
  if (i >= r.fields.size()) return 0;
  // The field is converted anew on each call. A nested record comes back as a copy, so changing it
  // does not change this record.
  PushDepth(L, r.fields[i], 0);
  return 1;
}

int Setter(lua_State* L) {
  auto* desc = static_cast<const pv::RecordDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto i = size_t(lua_tointeger(L, lua_upvalueindex(2)));
  // Expects the record and one value, as in r:setName(x). The count is checked first, so
  // r:setName() gives a usage message rather than the nil message below.
  if (lua_gettop(L) != 2)
    return luaL_argerror(L, 2,
                         lua_pushfstring(L, "A param was needed to call. 'fvpair:set%s()'",
                                         desc->fields[i].name.c_str()));
  UData* u = CheckUData(L, 1, desc);
  EnsureConvStack(L);
  MsgBuf msg;
  try {
    // Only records made by new have ref set. Raising here would skip destructors, so the text goes
    // to msg and the error is raised after the try block.
    if (!u->ref) {
      msg.Set(
          pub::Sprintf("set%s: the value is a copy and cannot be changed", desc->fields[i].name));
    } else {
      const TypeDesc* want[] = {desc->fields[i].type};
      auto r = ParseLValue(L, 2, want);
      if (!r)
        msg.Set(r.error().text);
      else if (r->v.IsNull())
        msg.Set(pub::Sprintf("set%s: nil is not a value", desc->fields[i].name));
      else
        u->v.AsRecord().fields[i] = std::move(r->v);
    }
  } catch (const std::exception& e) {
    msg.Set(e.what());
  }
  if (msg.set) return luaL_error(L, "%s", msg.text);
  return 0;
}

int ToString(lua_State* L) {
  auto* desc = static_cast<const pv::RecordDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
  UData* u = CheckUData(L, 1, desc);
  // The text is held in a box because lua_pushlstring may raise when memory runs out, and a local
  // string would then not be freed. If building the text throws, the box's empty string is pushed.
  auto* s = NewBox<std::string>(L);
  if (!s) return luaL_error(L, "not enough memory");
  try {
    *s = tipsString(u->v);
  } catch (...) {
  }
  lua_pushlstring(L, s->data(), s->size());
  return 1;
}

// Called as class.new(a, b), with a dot: argument 1 is the first field, in the order of the
// description. Fields without an argument keep what NewRecord gave them, so new() is valid.
int New(lua_State* L) {
  auto* desc = static_cast<const pv::RecordDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
  int n = lua_gettop(L);
  EnsureConvStack(L);
  MsgBuf msg;
  int argno = 0;
  bool raise = false;
  auto* box = NewBox<Value>(L);  // the new record, until its userdata holds it
  if (!box) return luaL_error(L, "not enough memory");
  try {
    // The last argument is converted just to show it in the message, and the error is reported at
    // its position.
    if (size_t(n) > desc->fields.size()) {
      auto last = Lua2GoValue(L, n);
      msg.Set(pub::Sprintf("%s,%v", tipsUsage(desc), last ? last->v : Value()));
      argno = n;
    } else {
      auto rec = pv::NewRecord(desc);
      for (int i = 0; i < n; i++) {
        const TypeDesc* want[] = {desc->fields[size_t(i)].type};
        auto r = ParseLValue(L, i + 1, want);
        if (!r) {
          msg.Set(r.error().text + tipsUsage(desc));
          argno = i + 1;
          break;
        }
        if (r->v.IsNull()) {
          msg.Set(pub::Sprintf("new: nil for field %s", desc->fields[size_t(i)].name));
          raise = true;
          break;
        }
        rec->fields[size_t(i)] = std::move(r->v);
      }
      *box = Value(std::move(rec));
    }
  } catch (const std::exception& e) {
    msg.Set(e.what());
    raise = true;
  }
  if (raise) return luaL_error(L, "%s", msg.text);
  if (argno) return luaL_argerror(L, argno, msg.text);
  // Pushed with ref set, which is what lets the setters change this record.
  PushRecord(L, *box, true);
  return 1;
}

}  // namespace

// Reserves 4 * 100 + 40 = 440 slots, enough for Convert to go down kMaxDepth levels without
// checking the stack at each one.
void EnsureConvStack(lua_State* L) { luaL_checkstack(L, 4 * kMaxDepth + 40, "stack overflow"); }

std::expected<Converted, ConvFail> Lua2GoValue(lua_State* L, int idx) {
  try {
    // Each call starts with the full cap, so the arguments of one host call are limited one by
    // one, not together.
    size_t budget = MemoryCap(L);
    return Convert(L, idx, 0, budget);
  } catch (const std::exception& e) {
    return std::unexpected(ConvFail{e.what()});
  }
}

std::expected<Converted, ConvFail> ParseLValue(lua_State* L, int idx,
                                               std::span<const TypeDesc* const> wanted) {
  auto r = Lua2GoValue(L, idx);
  if (!r) return r;
  // An empty list of wanted types accepts whatever could be converted, like a wanted interface.
  const TypeDesc* first = wanted.empty() ? Basic(TypeKind::Any) : wanted[0];
  if (!r->type) {
    // Nil passes for an interface and keeps a null type, so callers must test type before using
    // it.
    if (first->kind == TypeKind::Any) return r;
    return std::unexpected(
        ConvFail{pub::Sprintf("invalid value type, expect %v, got nil.", WantedNames(wanted))});
  }
  const TypeDesc* before = r->type;
  if (r->v.kind() == pv::Kind::Int && IsIntKind(first->kind)) {
    r->v = Truncate(r->v.AsInt(), first->kind);
    r->type = first;
  } else if (r->v.kind() == pv::Kind::Float && first->kind == TypeKind::Float32) {
    r->v = Value(double(float(r->v.AsFloat())));
    r->type = first;
  }
  if (first->kind == TypeKind::Any) return r;
  for (const TypeDesc* w : wanted) {
    if (TypeEq(r->type, w)) return r;
    // a record for an optional record
    if (w->kind == TypeKind::Pointer && TypeEq(r->type, w->elem)) return r;
  }
  return std::unexpected(ConvFail{
      pub::Sprintf("invalid value type, expect %v, got %s.", TypeName(first), TypeName(before))});
}

void go2LuaValue(lua_State* L, const Value& v) { PushDepth(L, v, 0); }

int PushLValue(lua_State* L, std::span<const Value> values, int count) {
  luaL_checkstack(L, count + 4, "too many values");
  // Positions past the end of values are filled with nil, so exactly count values are pushed.
  for (int i = 0; i < count; i++)
    PushDepth(L, size_t(i) < values.size() ? values[size_t(i)] : Value(), 0);
  return count;
}

void GetCallFunc(lua_State* L, const HostFunc& f) {
  // The box becomes upvalue 1 of the closure, where CallHost finds it. It shares ownership of the
  // callable, which lives at least as long as the Lua function does.
  auto* box = NewBox<HostFunc>(L);
  if (!box) luaL_error(L, "not enough memory");
  box->fn = f.fn;  // copying a shared pointer does not throw
  box->hasError = f.hasError;
  lua_pushcclosure(L, CallHost, 1);
}

// Builds the class once and leaves the stack as it was. The closures and the marker hold desc as a
// bare pointer, so the description must outlive the Lua state.
void RegisterUserData(lua_State* L, const pv::RecordDesc* desc) {
  if (!desc) return;
  const char* cname = lowerTypeName(desc).c_str();
  if (!*cname) return;
  // The registry entry under the class name tells whether this state already has the class, which
  // makes repeated calls from PushRecord cheap.
  luaL_getmetatable(L, cname);
  bool have = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (have) return;
  luaL_newmetatable(L, cname);
  int mt = lua_gettop(L);
  lua_pushlightuserdata(L, &kClassMarker);
  lua_pushlightuserdata(L, const_cast<pv::RecordDesc*>(desc));
  lua_rawset(L, mt);
  lua_pushcfunction(L, detail::BoxGc);
  lua_setfield(L, mt, "__gc");
  lua_newtable(L);  // the method table
  for (size_t i = 0; i < desc->fields.size(); i++) {
    const std::string& name = desc->fields[i].name;
    // Only fields that start with an ASCII capital get accessors: Name gives getName and setName.
    // The others keep their index, so positions in new and in the usage text do not shift.
    if (name.empty() || name[0] < 'A' || name[0] > 'Z') continue;
    lua_pushfstring(L, "get%s", name.c_str());
    lua_pushlightuserdata(L, const_cast<pv::RecordDesc*>(desc));
    lua_pushinteger(L, lua_Integer(i));
    lua_pushcclosure(L, Getter, 2);
    lua_rawset(L, -3);
    lua_pushfstring(L, "set%s", name.c_str());
    lua_pushlightuserdata(L, const_cast<pv::RecordDesc*>(desc));
    lua_pushinteger(L, lua_Integer(i));
    lua_pushcclosure(L, Setter, 2);
    lua_rawset(L, -3);
  }
  lua_setfield(L, mt, "__index");
  lua_pushlightuserdata(L, const_cast<pv::RecordDesc*>(desc));
  lua_pushcclosure(L, ToString, 1);
  lua_setfield(L, mt, "__tostring");
  lua_pushlightuserdata(L, const_cast<pv::RecordDesc*>(desc));
  lua_pushcclosure(L, New, 1);
  lua_setfield(L, mt, "new");
  // Scripts get a copy of the metatable (as the global, and from getmetatable): a finalizer
  // runs with the deadline's hook off, so the real one must stay out of their reach.
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, mt)) {
    // Duplicates the key below the value, so that lua_rawset consumes one key and the other
    // remains for lua_next.
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
  // Two references are needed: one goes into __metatable, the other becomes the global. The copy
  // is shallow, so both tables share one method table.
  lua_pushvalue(L, -1);
  lua_setfield(L, mt, "__metatable");
  lua_setglobal(L, cname);
  lua_pop(L, 1);
}

void ParseStruct(const Value& v, FuncTable& out) {
  if (v.kind() != pv::Kind::Record) return;
  const pv::Record& r = v.AsRecord();
  for (size_t i = 0; i < r.fields.size() && i < r.desc->fields.size(); i++) {
    const pv::FieldDesc& f = r.desc->fields[i];
    const Value& fv = r.fields[i];
    if (fv.kind() == pv::Kind::Callable) {
      std::string name = ToLower(f.name);
      auto c = std::get<std::shared_ptr<pv::Callable>>(fv.storage());
      // A repeated name replaces the function in place, so its position in the table stays that of
      // the first one. Names are compared after lower-casing: GetUser and getUser are one entry.
      auto it = std::find_if(out.begin(), out.end(), [&](auto& e) { return e.first == name; });
      if (it != out.end())
        it->second = HostFunc{c, true};
      else
        out.emplace_back(name, HostFunc{c, true});
    } else if (fv.kind() == pv::Kind::Record) {
      // Functions of nested records join the same flat table without a prefix. They are added when
      // their field is reached, so a later outer field of the same name replaces them.
      ParseStruct(fv, out);
    } else if (f.type && f.type->kind == TypeKind::String) {
      continue;
    } else {
      LogPrintf("\t+++%v, name=%v",
                {Value(KindText(f.type ? f.type->kind : TypeKind::Any)), Value(f.name)});
    }
  }
}

const TypeDesc* ErrorType() {
  static const TypeDesc* t =
      pv::detail::Intern(TypeDesc{TypeKind::Any, nullptr, nullptr, nullptr, 0, "error"});
  return t;
}

// Spells out element types recursively: a map from string to lists of int64 is map[string][]int64.
// Null, the type of nil, gives "<nil>".
std::string TypeName(const TypeDesc* t) {
  if (!t) return "<nil>";
  switch (t->kind) {
    case TypeKind::Any:
      return t->name.empty() ? "interface {}" : t->name;
    case TypeKind::Bytes:
      return "[]uint8";
    case TypeKind::Time:
      return "time.Time";
    case TypeKind::Slice:
      return "[]" + TypeName(t->elem);
    case TypeKind::Array:
      return pub::Sprintf("[%d]", t->len) + TypeName(t->elem);
    case TypeKind::Map:
      return "map[" + TypeName(t->key) + "]" + TypeName(t->elem);
    case TypeKind::Record:
      return t->record ? t->record->name : t->name;
    case TypeKind::Pointer:
      return "*" + TypeName(t->elem);
    default:
      return KindText(t->kind);
  }
}

// The returned reference stays valid after the lock is released, since map nodes do not move and
// entries are never erased. PushRecord and RegisterUserData rely on this when they keep c_str(). A
// null description gives an empty name, which means no class.
const std::string& lowerTypeName(const pv::RecordDesc* desc) {
  static auto* m = new std::map<const pv::RecordDesc*, std::string>();
  std::lock_guard lk(cache_mu);
  auto it = m->find(desc);
  if (it == m->end()) it = m->emplace(desc, ToLower(desc ? desc->name : "")).first;
  return it->second;
}

// Unlike lowerTypeName, this needs a non-null description, because it reads the name from it.
const TypeDesc* RecordType(const pv::RecordDesc* desc) {
  static auto* m = new std::map<const pv::RecordDesc*, const TypeDesc*>();
  std::lock_guard lk(cache_mu);
  auto& t = (*m)[desc];
  if (!t) t = pv::detail::Intern(TypeDesc{TypeKind::Record, nullptr, nullptr, desc, 0, desc->name});
  return t;
}

std::string tipsString(const Value& v) {
  if (v.kind() != pv::Kind::Record) return pub::FormatValue(v);
  auto j = pub::MarshalJson(v, RecordType(v.AsRecord().desc));
  if (j) return *j;
  return v.AsRecord().desc->name + pub::Sprintf("%+v", v);
}

std::string tipsUsage(const pv::RecordDesc* desc) {
  std::string s = " Usage: .new(";
  for (size_t i = 0; i < desc->fields.size(); i++) {
    if (i) s += ',';
    s += KindText(desc->fields[i].type ? desc->fields[i].type->kind : TypeKind::Any);
  }
  return s + ") or .new()";
}

std::string ToLower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace tavmira::luaApi::base
