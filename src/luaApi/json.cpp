// The "json" module of scripts: encode and decode.
#include "pub/json.h"

#include <charconv>
#include <cmath>
#include <lua.hpp>

#include "luaApi/luaApi.h"
#include "pub/format.h"

namespace tavmira::luaApi {

namespace {

using base::kMaxDepth;
using base::MsgBuf;

constexpr double kExact = 9007199254740992.0;  // 2^53

// Appends d to out, or sets err and leaves out as it was. It also serves for numeric object keys.
bool NumberText(double d, std::string& out, MsgBuf& err) {
  if (std::isnan(d) || std::isinf(d)) {
    err.Set(std::isnan(d) ? "json: unsupported value: NaN"
            : d > 0       ? "json: unsupported value: +Inf"
                          : "json: unsupported value: -Inf");
    return false;
  }
  char buf[64];
  // Within 2^53 the cast to int64_t is exact. This branch keeps 100000 as "100000", where the
  // shortest form of a double would be "1e+05"; negative zero comes out as "0".
  if (d == std::trunc(d) && std::fabs(d) <= kExact) {
    auto r = std::to_chars(buf, buf + sizeof buf, int64_t(d));
    out.append(buf, r.ptr);
  } else {
    // to_chars picks the shorter of plain and exponent form, and plain on a tie: 1e300 gives
    // "1e+300", while 2^70 has 22 characters either way and is written in full.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
  }
  return true;
}

// The tables now being written, outermost first. Encode adds one on entry and drops it once the
// table is complete.
struct Path {
  const void* tables[kMaxDepth + 2];
  int depth = 0;
  // Shared tables and strings are written again on each use: the text stops at what the
  // state could hold.
  size_t room = 0;
};

// Appends the JSON of the value at idx; never raises.
bool Encode(lua_State* L, int idx, std::string& out, Path& path, MsgBuf& err) {
  // Checked on entry to each value, so the text can pass room by the value just written but does
  // not go on growing.
  if (out.size() > path.room) {
    err.Set("invalid value: too large");
    return false;
  }
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      out += "null";
      return true;
    case LUA_TBOOLEAN:
      out += lua_toboolean(L, idx) ? "true" : "false";
      return true;
    case LUA_TNUMBER:
      return NumberText(lua_tonumber(L, idx), out, err);
    case LUA_TSTRING: {
      size_t n;
      const char* s = lua_tolstring(L, idx, &n);
      out += pub::JsonQuote(std::string_view(s, n));
      return true;
    }
    case LUA_TUSERDATA: {
      // Host objects are written by their own type: fvpair.new('k', 1) gives
      // {"Field":"k","Value":1}.
      auto v = base::Lua2GoValue(L, idx);
      if (!v) {
        err.Set("json: unsupported type: userdata");
        return false;
      }
      auto j = pub::MarshalJson(v->v, v->type);
      if (!j) {
        err.Set(j.error().Error_());
        return false;
      }
      out += *j;
      return true;
    }
    case LUA_TTABLE:
      break;
    default:
      err.Set(std::string("json: unsupported type: ") + lua_typename(L, lua_type(L, idx)));
      return false;
  }
  const void* self = lua_topointer(L, idx);
  // Looks only at tables still open, so {x, x, x} is fine while a table inside itself is an error.
  // It comes before the depth check, so a loop is reported as a cycle and not as deep nesting.
  for (int i = 0; i < path.depth; i++)
    if (path.tables[i] == self) {
      err.Set("json: unsupported value: cycle in table");
      return false;
    }
  if (path.depth >= kMaxDepth) {
    err.Set("invalid value: nested too deep");
    return false;
  }
  path.tables[path.depth++] = self;
  size_t n = lua_objlen(L, idx);
  // A non-zero length makes an array, and other keys are dropped: {[1]='a', [2]='b', x=1} gives
  // ["a","b"]. With length zero it is an object, so {} gives {} and {[2]='b'} gives {"2":"b"}.
  if (n > 0) {
    out += '[';
    for (size_t i = 1; i <= n; i++) {
      if (i > 1) out += ',';
      // Raw access runs no metamethod of the script; a hole in the sequence reads as nil and is
      // written as null.
      lua_rawgeti(L, idx, int(i));
      // lua_gettop gives an absolute index, which stays right while the nested call pushes more
      // values.
      bool ok = Encode(L, lua_gettop(L), out, path, err);
      lua_pop(L, 1);
      if (!ok) return false;
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      std::string key;
      int kt = lua_type(L, -2);
      if (kt == LUA_TSTRING) {
        size_t kn;
        const char* k = lua_tolstring(L, -2, &kn);
        key.assign(k, kn);
      } else if (kt == LUA_TNUMBER) {
        // lua_tolstring would turn a numeric key into a string in place and confuse the next
        // lua_next, so the number is formatted on the side.
        if (!NumberText(lua_tonumber(L, -2), key, err)) {
          lua_pop(L, 2);
          return false;
        }
      } else {
        err.Set(std::string("json: unsupported key type: ") + lua_typename(L, kt));
        lua_pop(L, 2);
        return false;
      }
      if (!first) out += ',';
      first = false;
      out += pub::JsonQuote(key);
      out += ':';
      bool ok = Encode(L, lua_gettop(L), out, path, err);
      // Pops the value but leaves the key, from which lua_next continues. On failure the key goes
      // too.
      lua_pop(L, 1);
      if (!ok) {
        lua_pop(L, 1);
        return false;
      }
    }
    out += '}';
  }
  path.depth--;
  return true;
}

int JsonEncode(lua_State* L) {
  luaL_checkany(L, 1);
  // Drops extra arguments, so the value is at index 1 and the boxes go above it.
  lua_settop(L, 1);
  base::EnsureConvStack(L);
  // Held by the Lua state and not as locals: luaL_error may leave by longjmp, which runs no
  // destructors.
  auto* out = base::NewBox<std::string>(L);
  auto* path = base::NewBox<Path>(L);
  if (!out || !path) return luaL_error(L, "not enough memory");
  path->room = base::MemoryCap(L);
  MsgBuf err;
  // A C++ exception, such as a failed allocation, must not cross Lua's C frames. It becomes a
  // message, raised after the try block.
  try {
    Encode(L, 1, *out, *path, err);
  } catch (const std::exception& e) {
    err.Set(e.what());
  }
  if (err.set) return luaL_error(L, "%s", err.text);
  lua_pushlstring(L, out->data(), out->size());
  return 1;
}

// Pushes exactly one value or raises a Lua error. Nesting is recursion, so depth bounds the C
// stack and luaL_checkstack the Lua stack.
void PushJson(lua_State* L, const Value& v, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "invalid value: nested too deep");
  luaL_checkstack(L, 4, "invalid value: nested too deep");
  switch (v.kind()) {
    case pv::Kind::List: {
      const pv::List& l = v.AsList();
      lua_createtable(L, int(l.size()), 0);
      for (size_t i = 0; i < l.size(); i++) {
        PushJson(L, l[i], depth + 1);
        // List index 0 goes to Lua index 1. A JSON null is nil here and leaves a hole; in an
        // object it leaves the key out.
        lua_rawseti(L, -2, int(i + 1));
      }
      return;
    }
    case pv::Kind::Map: {
      const pv::Map& m = v.AsMap();
      lua_createtable(L, 0, int(m.size()));
      for (const auto& kv : m) {
        if (kv.first.kind() != pv::Kind::Text) continue;
        lua_pushlstring(L, kv.first.AsText().data(), kv.first.AsText().size());
        PushJson(L, kv.second, depth + 1);
        lua_rawset(L, -3);
      }
      return;
    }
    default:
      base::go2LuaValue(L, v);
  }
}

int JsonDecode(lua_State* L) {
  size_t n;
  const char* s = luaL_checklstring(L, 1, &n);
  // The parsed value sits in a box because PushJson can raise while walking it, and the state can
  // then still free it.
  auto* v = base::NewBox<Value>(L);
  if (!v) return luaL_error(L, "not enough memory");
  MsgBuf err;
  try {
    auto r = pub::ParseJson(std::string_view(s, n));
    if (r)
      *v = std::move(*r);
    else
      err.Set("json: " + r.error().Error_());
  } catch (const std::exception& e) {
    err.Set(e.what());
  }
  // Raised only here, when the parse result and other locals of the try block are already
  // destroyed.
  if (err.set) return luaL_error(L, "%s", err.text);
  PushJson(L, *v, 0);
  return 1;
}

int JsonLoader(lua_State* L) {
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, JsonEncode);
  lua_setfield(L, -2, "encode");
  lua_pushcfunction(L, JsonDecode);
  lua_setfield(L, -2, "decode");
  // Both functions are set before the guard goes on; with it, reading an unknown name such as
  // json.nothing is an error.
  base::SetModuleGuard(L);
  return 1;
}

}  // namespace

base::ModuleLoader JsonModule() {
  return [](lua_State* L) { lua_pushcfunction(L, JsonLoader); };
}

}  // namespace tavmira::luaApi
