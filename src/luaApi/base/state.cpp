// The sandboxed interpreter state: allocator with a cap, deadline hook, the libraries a script
// may use, and the protected calls host code goes through.
#include "luaApi/base/state.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <lua.hpp>

#include "luaApi/base/strlib.h"

namespace tavmira::luaApi::base {

namespace {

using Clock = std::chrono::steady_clock;

// Everything per state lives here; the allocator's user pointer reaches it from any thread
// (coroutine) of the state.
struct StateCtx {
  size_t used = 0;
  size_t cap = 0;
  std::chrono::milliseconds timeout{0};
  Clock::time_point deadline = Clock::time_point::max();
  bool killed = false;
  size_t steps = 0;
  uint64_t generation = 0;  // of CancelRuns, when the run started
};

// Moved by CancelRuns; every hook compares it with its run's.
std::atomic<uint64_t> gGeneration{0};

char kBoxMetaKey;    // registry key of the box metatable
char kTracebackKey;  // registry key of the error handler of protected runs
char kResultKey;     // registry key of the slot a run's last value waits in

StateCtx* Ctx(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<StateCtx*>(ud);
}

void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* c = static_cast<StateCtx*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    c->used -= osize;
    return nullptr;
  }
  if (nsize > osize && c->used + (nsize - osize) > c->cap) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  c->used = c->used - osize + nsize;
  return p;
}

const char kTimeout[] = "script timeout";
const char kCancelled[] = "script cancelled";

// Once a run is killed it stays so: every later check raises again.
bool PastEnd(StateCtx* c) {
  if (!c->killed &&
      (Clock::now() >= c->deadline || gGeneration.load(std::memory_order_relaxed) != c->generation))
    c->killed = true;
  return c->killed;
}

const char* KillText(StateCtx* c) {
  return gGeneration.load(std::memory_order_relaxed) != c->generation ? kCancelled : kTimeout;
}

void Hook(lua_State* L, lua_Debug*) {
  StateCtx* c = Ctx(L);
  if (PastEnd(c)) luaL_error(L, "%s", KillText(c));
}

int Panic(lua_State* L) {
  std::fprintf(stderr, "lua: unprotected error: %s\n",
               lua_isstring(L, -1) ? lua_tostring(L, -1) : "?");
  std::abort();
}

// ---- replaced base functions ----

int RaiseIfKilled(lua_State* L) {
  StateCtx* c = Ctx(L);
  if (c->killed) {
    lua_pushstring(L, KillText(c));
    return lua_error(L);
  }
  return 0;
}

int SafePcall(lua_State* L) {
  luaL_checkany(L, 1);
  int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  RaiseIfKilled(L);
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

// The script's error handler, called through this guard. Once the run is past its deadline the
// handler is not called at all: the time-out is raised from inside the hook, where hooks are
// off, and a handler called there would run unbounded.
int GuardedHandler(lua_State* L) {
  if (Ctx(L)->killed) {
    lua_settop(L, 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int SafeXpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  // Lua itself refuses a handler that is no function ("error in error handling").
  if (lua_isfunction(L, 2)) lua_pushcclosure(L, GuardedHandler, 1);
  lua_insert(L, 1);  // handler below the function
  int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  RaiseIfKilled(L);
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

// coroutine.resume catches the errors of the coroutine: a timeout must go on upwards.
int SafeResume(lua_State* L) {
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  RaiseIfKilled(L);
  return lua_gettop(L);
}

int SafeCollect(lua_State* L) {
  const char* opt = luaL_optstring(L, 1, "collect");
  if (std::strcmp(opt, "count") == 0) {
    lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0) + lua_gc(L, LUA_GCCOUNTB, 0) / 1024.0);
    return 1;
  }
  if (std::strcmp(opt, "collect") == 0) {
    lua_pushinteger(L, lua_gc(L, LUA_GCCOLLECT, 0));
    return 1;
  }
  if (std::strcmp(opt, "step") == 0) {
    lua_pushboolean(L, lua_gc(L, LUA_GCSTEP, luaL_optint(L, 2, 0)));
    return 1;
  }
  return luaL_argerror(L, 1, lua_pushfstring(L, "option '%s' not allowed", opt));
}

// load and loadstring: source text only.
int LoadChecked(lua_State* L, const char* s, size_t len, const char* name) {
  if (LoadSource(L, std::string_view(s, len), name) == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

int SafeLoadstring(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  const char* name = luaL_optstring(L, 2, "=(load)");
  return LoadChecked(L, s, len, name);
}

int SafeLoad(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  const char* name = luaL_optstring(L, 2, "=(load)");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  // the pieces are gathered first: the whole chunk is checked before it is parsed
  for (;;) {
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_isstring(L, -1)) return luaL_error(L, "reader function must return a string");
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  size_t len;
  const char* s = lua_tolstring(L, -1, &len);
  return LoadChecked(L, s, len, name);
}

// os.date over the re-entrant calendar functions: scripts run on many threads at once.
int SafeDate(lua_State* L) {
  const char* s = luaL_optstring(L, 1, "%c");
  time_t t = lua_isnoneornil(L, 2) ? time(nullptr) : time_t(luaL_checknumber(L, 2));
  struct tm tmr;
  struct tm* stm;
  if (*s == '!') {
    stm = gmtime_r(&t, &tmr);
    s++;
  } else {
    stm = localtime_r(&t, &tmr);
  }
  if (!stm) {
    lua_pushnil(L);
    return 1;
  }
  if (std::strcmp(s, "*t") == 0) {
    lua_createtable(L, 0, 9);
    const struct {
      const char* k;
      int v;
    } f[] = {{"sec", stm->tm_sec},       {"min", stm->tm_min},       {"hour", stm->tm_hour},
             {"day", stm->tm_mday},      {"month", stm->tm_mon + 1}, {"year", stm->tm_year + 1900},
             {"wday", stm->tm_wday + 1}, {"yday", stm->tm_yday + 1}};
    for (const auto& e : f) {
      lua_pushinteger(L, e.v);
      lua_setfield(L, -2, e.k);
    }
    if (stm->tm_isdst >= 0) {
      lua_pushboolean(L, stm->tm_isdst);
      lua_setfield(L, -2, "isdst");
    }
    return 1;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; *s; s++) {
    if (*s != '%' || *(s + 1) == '\0') {
      luaL_addchar(&b, *s);
    } else {
      char cc[3] = {'%', *++s, 0};
      char buff[200];
      size_t n = strftime(buff, sizeof buff, cc, stm);
      luaL_addlstring(&b, buff, n);
    }
  }
  luaL_pushresult(&b);
  return 1;
}

// require: package.loaded, then package.preload; nothing from files.
int SafeRequire(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_getglobal(L, "package");
  if (!lua_istable(L, 2)) return luaL_error(L, "module '%s' not found", name);
  lua_getfield(L, 2, "loaded");  // 3
  if (!lua_istable(L, 3)) return luaL_error(L, "module '%s' not found", name);
  lua_getfield(L, 3, name);
  if (lua_toboolean(L, -1)) return 1;
  lua_pop(L, 1);
  lua_getfield(L, 2, "preload");  // 4
  if (lua_istable(L, 4))
    lua_getfield(L, 4, name);
  else
    lua_pushnil(L);
  if (!lua_isfunction(L, -1))
    return luaL_error(L, "module '%s' not found:\n\tno field package.preload['%s']", name, name);
  lua_pushstring(L, name);
  lua_call(L, 1, 1);
  if (!lua_isnil(L, -1))
    lua_setfield(L, 3, name);
  else
    lua_pop(L, 1);
  lua_getfield(L, 3, name);
  if (lua_isnil(L, -1)) {
    lua_pushboolean(L, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, 3, name);
  }
  return 1;
}

// The message with where it happened, for errors of the protected runs.
int Traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;
  int top = lua_gettop(L);
  lua_pushliteral(L, "\nstack traceback:");
  lua_Debug ar;
  for (int level = 1; level < 22 && lua_getstack(L, level, &ar); level++) {
    lua_getinfo(L, "Sln", &ar);
    if (ar.currentline > 0)
      lua_pushfstring(L, "\n\t%s:%d:", ar.short_src, ar.currentline);
    else
      lua_pushfstring(L, "\n\t%s:", ar.short_src);
    if (ar.name)
      lua_pushfstring(L, " in function '%s'", ar.name);
    else if (*ar.what == 'm')
      lua_pushliteral(L, " in main chunk");
    else
      lua_pushliteral(L, " in function <?>");
    lua_concat(L, 3);
  }
  lua_concat(L, lua_gettop(L) - top + 1);
  return 1;
}

void SetField(lua_State* L, int t, const char* name, lua_CFunction f) {
  lua_pushcfunction(L, f);
  lua_setfield(L, t, name);
}

int OpenSandbox(lua_State* L) {
  // the box metatable, before anything may make a box
  lua_pushlightuserdata(L, &kBoxMetaKey);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, detail::BoxGc);
  lua_setfield(L, -2, "__gc");
  lua_rawset(L, LUA_REGISTRYINDEX);

  lua_pushlightuserdata(L, &kTracebackKey);
  lua_pushcfunction(L, Traceback);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, &kResultKey);
  lua_pushboolean(L, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);

  const struct {
    const char* name;
    lua_CFunction open;
  } libs[] = {{"", luaopen_base},
              {LUA_TABLIBNAME, luaopen_table},
              {LUA_STRLIBNAME, luaopen_string},
              {LUA_MATHLIBNAME, luaopen_math},
              {LUA_OSLIBNAME, luaopen_os}};
  for (const auto& lib : libs) {
    lua_pushcfunction(L, lib.open);
    lua_pushstring(L, lib.name);
    lua_call(L, 1, 0);
  }
  const int G = LUA_GLOBALSINDEX;
  for (const char* n : {"dofile", "loadfile", "newproxy", "module"}) {
    lua_pushnil(L);
    lua_setfield(L, G, n);
  }
  SetField(L, G, "pcall", SafePcall);
  SetField(L, G, "xpcall", SafeXpcall);
  SetField(L, G, "collectgarbage", SafeCollect);
  SetField(L, G, "load", SafeLoad);
  SetField(L, G, "loadstring", SafeLoadstring);
  SetField(L, G, "require", SafeRequire);

  lua_getglobal(L, LUA_COLIBNAME);
  lua_getfield(L, -1, "resume");
  lua_pushcclosure(L, SafeResume, 1);
  lua_setfield(L, -2, "resume");
  lua_pop(L, 1);

  lua_getglobal(L, LUA_STRLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  OpenSafeStrings(L, lua_gettop(L));
  lua_pop(L, 1);

  // os keeps the clock and the calendar only
  lua_getglobal(L, LUA_OSLIBNAME);
  lua_createtable(L, 0, 4);
  for (const char* n : {"time", "clock", "date", "difftime"}) {
    lua_getfield(L, -2, n);
    lua_setfield(L, -2, n);
  }
  lua_pushcfunction(L, SafeDate);
  lua_setfield(L, -2, "date");
  lua_setglobal(L, LUA_OSLIBNAME);
  lua_pop(L, 1);

  lua_createtable(L, 0, 2);  // package
  lua_newtable(L);
  lua_setfield(L, -2, "preload");
  lua_createtable(L, 0, 8);  // package.loaded
  for (const char* n :
       {"_G", LUA_COLIBNAME, LUA_TABLIBNAME, LUA_STRLIBNAME, LUA_MATHLIBNAME, LUA_OSLIBNAME}) {
    lua_getglobal(L, n);
    lua_setfield(L, -2, n);
  }
  lua_setfield(L, -2, "loaded");
  lua_setglobal(L, "package");
  return 0;
}

struct CallCtx {
  void (*fn)(lua_State*, void*);
  void* ud;
};

int CallTrampoline(lua_State* L) {
  auto* c = static_cast<CallCtx*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  c->fn(L, c->ud);
  return 0;
}

// Takes the error object off the stack without asking Lua to convert it (which allocates).
std::string ErrorText(lua_State* L) {
  std::string s;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t n;
    const char* m = lua_tolstring(L, -1, &n);
    s.assign(m, n);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14g", lua_tonumber(L, -1));
    s = buf;
  } else {
    s = "(error object is not a string)";
  }
  lua_pop(L, 1);
  return s;
}

}  // namespace

void LuaState::Reset() {
  if (!l_) return;
  StateCtx* c = Ctx(l_);
  lua_close(l_);
  delete c;
  l_ = nullptr;
}

Result<LuaState> NewState(const Limits& limits) {
  auto* c = new StateCtx();
  c->cap = limits.memory;
  c->timeout = limits.timeout;
  c->generation = gGeneration.load();
  lua_State* L = lua_newstate(Alloc, c);
  if (!L) {
    delete c;
    return pub::FailText("not enough memory");
  }
  LuaState st(L);
  lua_atpanic(L, Panic);
  if (lua_cpcall(L, OpenSandbox, nullptr) != 0) return pub::FailText(ErrorText(L));
  lua_sethook(L, Hook, LUA_MASKCOUNT, 1000);
  return st;
}

void StartRun(lua_State* L) {
  StateCtx* c = Ctx(L);
  c->killed = false;
  c->steps = 0;
  c->generation = gGeneration.load();
  c->deadline = c->timeout.count() > 0 ? Clock::now() + c->timeout : Clock::time_point::max();
}

void SetLimits(lua_State* L, const Limits& limits) {
  StateCtx* c = Ctx(L);
  c->cap = limits.memory;
  c->timeout = limits.timeout;
}

bool TimedOut(lua_State* L) { return Ctx(L)->killed; }

bool ChargeSteps(lua_State* L, size_t steps) {
  StateCtx* c = Ctx(L);
  c->steps += steps;
  if (c->steps >= 4096) {
    c->steps = 0;
    PastEnd(c);
  }
  return c->killed;
}

void CancelRuns() { gGeneration.fetch_add(1); }

uint64_t RunGeneration() { return gGeneration.load(); }

size_t MemoryCap(lua_State* L) { return Ctx(L)->cap; }

Status ProtectedCall(lua_State* L, void (*fn)(lua_State*, void*), void* ud) {
  CallCtx c{fn, ud};
  if (lua_cpcall(L, CallTrampoline, &c) != 0) return pub::FailText(ErrorText(L));
  return {};
}

Status CallTop(lua_State* L, int& base) {
  // the handler goes below the function; nothing here allocates but the call itself
  base = lua_gettop(L) - 1;
  if (!lua_checkstack(L, 2)) return pub::FailText("stack overflow");
  lua_pushlightuserdata(L, &kTracebackKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_insert(L, -2);
  int status = lua_pcall(L, 0, LUA_MULTRET, base + 1);
  if (status != 0) {
    std::string e = ErrorText(L);
    lua_settop(L, base);
    return pub::FailText(std::move(e));
  }
  lua_remove(L, base + 1);
  return {};
}

int LoadSource(lua_State* L, std::string_view text, const char* chunkname) {
  if (!text.empty() && text[0] == LUA_SIGNATURE[0]) {
    lua_pushliteral(L, "precompiled chunks are not allowed");
    return LUA_ERRSYNTAX;
  }
  return luaL_loadbuffer(L, text.data(), text.size(), chunkname);
}

Status LoadAndCall(lua_State* L, const std::string& text, const char* chunkname, int& base) {
  base = lua_gettop(L);
  if (LoadSource(L, text, chunkname) != 0) {
    std::string e = ErrorText(L);
    lua_settop(L, base);
    return pub::FailText(std::move(e));
  }
  return CallTop(L, base);
}

void StashTop(lua_State* L) {
  // the key exists since the state was opened: this assignment does not allocate
  lua_pushlightuserdata(L, &kResultKey);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void PushStash(lua_State* L) {
  lua_pushlightuserdata(L, &kResultKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
}

void ClearStash(lua_State* L) {
  lua_pushboolean(L, 0);
  StashTop(L);
}

namespace detail {
int BoxGc(lua_State* L) {
  auto* head = static_cast<BoxHead*>(lua_touserdata(L, 1));
  if (head && head->destroy) {
    auto d = head->destroy;
    head->destroy = nullptr;
    d(head);
  }
  return 0;
}

void* NewRawBox(lua_State* L, size_t size) {
  void* raw = lua_newuserdata(L, size);
  static_cast<BoxHead*>(raw)->destroy = nullptr;
  lua_pushlightuserdata(L, &kBoxMetaKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_setmetatable(L, -2);
  return raw;
}
}  // namespace detail

void MsgBuf::Set(std::string_view s) {
  size_t n = std::min(s.size(), sizeof(text) - 1);
  std::memcpy(text, s.data(), n);
  text[n] = 0;
  set = true;
}

}  // namespace tavmira::luaApi::base
