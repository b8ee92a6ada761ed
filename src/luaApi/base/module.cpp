// Module loaders, the module guard, the "log" module and the package logger.
#include "luaApi/base/module.h"

#include <cstdio>
#include <ctime>
#include <lua.hpp>
#include <mutex>

#include "luaApi/base/logger.h"
#include "platform/value/record.h"
#include "pub/format.h"

namespace tavmira::luaApi::base {

namespace {

// Turns host functions and fields into guarded Lua module tables, and writes the log lines of
// scripts. A ModuleLoader puts its source into a box and pushes a C closure over it; when require
// calls that closure, the source is copied into a ModData box and BuildModule makes the table. C++
// data sits in boxes so that the collector frees it even when a Lua error cuts the loader short.
// The "log" functions are built the same way and end in WriteStdLine.
char kGuardKey;  // registry key of the module guard metatable

// Reached only when the exact key is absent: "Info" is lowered to "info" and looked up again. A
// function stored under a mixed-case name is therefore found only by its exact spelling, and an
// unknown name raises instead of giving nil.
int GuardIndex(lua_State* L) {
  size_t n;
  const char* name = luaL_checklstring(L, 2, &n);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < n; i++) luaL_addchar(&b, char(std::tolower((unsigned char)name[i])));
  luaL_pushresult(&b);
  // A raw read, since a plain one would call this handler again for a missing name.
  lua_rawget(L, 1);
  if (lua_isfunction(L, -1)) return 1;
  return luaL_argerror(L, 2, lua_pushfstring(L, "unknown func %s", name));
}

int GuardNewIndex(lua_State* L) { return luaL_argerror(L, 2, "You are not allowed to add field."); }

struct ModData {
  std::vector<Value> types;
  TextMap globals;
  FuncTable funcs;
  MsgBuf err;
};

// Fills the module table from the data in the box at index data; may raise.
int BuildModule(lua_State* L, ModData* d) {
  // Raised here and not in the loaders' catch blocks, so that the error does not jump out of a
  // live exception handler.
  if (d->err.set) return luaL_error(L, "%s", d->err.text);
  for (const Value& t : d->types)
    if (t.kind() == pv::Kind::Record) RegisterUserData(L, t.AsRecord().desc);
  lua_newtable(L);
  for (const auto& kv : d->globals) {
    lua_pushlstring(L, kv.first.data(), kv.first.size());
    lua_pushlstring(L, kv.second.data(), kv.second.size());
    lua_rawset(L, -3);
  }
  // Functions come after the plain fields, so a function replaces a field of the same name.
  for (const auto& f : d->funcs) {
    lua_pushlstring(L, f.first.data(), f.first.size());
    GetCallFunc(L, f.second);
    lua_rawset(L, -3);
  }
  SetModuleGuard(L);
  return 1;
}

int ProviderLoader(lua_State* L) {
  auto* p = BoxAt<std::shared_ptr<LuaModuler>>(L, lua_upvalueindex(1));
  // The box stays on the stack below the finished table, which keeps d alive while BuildModule
  // allocates and the collector may run.
  ModData* d = NewBox<ModData>(L);
  if (!p || !*p || !d) return luaL_error(L, "module unavailable");
  try {
    d->types = (*p)->DataTypes();
    d->globals = (*p)->Globals();
    d->funcs = (*p)->Funcs();
  } catch (const std::exception& e) {
    d->err.Set(e.what());
  }
  return BuildModule(L, d);
}

struct TableSource {
  std::shared_ptr<const FuncTable> funcs;
  std::vector<Value> types;
};

int TableLoader(lua_State* L) {
  auto* src = BoxAt<TableSource>(L, lua_upvalueindex(1));
  ModData* d = NewBox<ModData>(L);
  if (!src || !d) return luaL_error(L, "module unavailable");
  try {
    d->types = src->types;
    if (src->funcs) d->funcs = *src->funcs;
  } catch (const std::exception& e) {
    d->err.Set(e.what());
  }
  return BuildModule(L, d);
}

std::mutex write_mu;  // keeps the lines of concurrent scripts whole

std::shared_ptr<pv::Callable> LogCallable(const char* name) {
  auto c = std::make_shared<pv::Callable>();
  c->name = name;
  c->params = {pv::TypeOf<std::string>(), pv::TypeOf<std::vector<Value>>()};
  c->variadic = true;
  c->fn = [](std::span<const Value> args) -> Result<std::vector<Value>> {
    // A first argument that is not text counts as an empty format; the others are passed on as its
    // values.
    std::string f = args.empty() ? "" : args[0].kind() == pv::Kind::Text ? args[0].AsText() : "";
    PackageLogger().Info(f, args.size() > 1 ? args.subspan(1) : std::span<const Value>());
    return std::vector<Value>{};
  };
  return c;
}

}  // namespace

void WriteStdLine(std::string_view text) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative, pass the
  // test for less than 0x20 and break UTF-8 text. Byte 0x1b comes out as the four characters \x1b.
  for (unsigned char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else if (c == '\t')
      line += "\\t";
    else if (c < 0x20 || c == 0x7f)
      line += pub::Sprintf("\\x%02x", int(c));
    else
      line += char(c);
  }
  line += '\n';
  // The line is complete before the lock is taken, so only the write is serialised; two threads'
  // lines may thus appear slightly out of stamp order.
  std::lock_guard lk(write_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Values are formatted in before the escaping, so a line break inside an argument is escaped as
// well.
void LogPrintf(std::string_view format, std::span<const Value> args) {
  WriteStdLine(pub::SprintfValues(format, args));
}

Logger& PackageLogger() {
  static L* l = new L();
  return *l;
}

// One metatable per state, made at first use and shared by its module tables; the address of
// kGuardKey is its registry key.
void SetModuleGuard(lua_State* L) {
  lua_pushlightuserdata(L, &kGuardKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, GuardIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, GuardNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pushlightuserdata(L, &kGuardKey);
    // The store pops its value, so a copy goes in and the original stays on top for
    // lua_setmetatable.
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_setmetatable(L, -2);
}

ModuleLoader FuncModule(std::shared_ptr<LuaModuler> provider) {
  return [provider](lua_State* L) {
    auto* box = NewBox<std::shared_ptr<LuaModuler>>(L);
    if (!box) luaL_error(L, "not enough memory");
    *box = provider;
    lua_pushcclosure(L, ProviderLoader, 1);
  };
}

ModuleLoader FuncTableModule(std::shared_ptr<const FuncTable> funcs, std::vector<Value> types) {
  auto src = std::make_shared<TableSource>(TableSource{std::move(funcs), std::move(types)});
  return [src](lua_State* L) {
    auto* box = NewBox<TableSource>(L);
    if (!box) luaL_error(L, "not enough memory");
    bool ok = true;
    try {
      *box = *src;
    } catch (...) {
      // Only noted here, because a Lua error must not leave the catch block by a jump.
      ok = false;
    }
    if (!ok) luaL_error(L, "not enough memory");
    lua_pushcclosure(L, TableLoader, 1);
  };
}

const FuncTable& LogFuncs() {
  static const FuncTable* t = new FuncTable{{"debug", {LogCallable("Debug"), false}},
                                            {"error", {LogCallable("Error"), false}},
                                            {"info", {LogCallable("Info"), false}},
                                            {"trace", {LogCallable("Trace"), false}},
                                            {"warn", {LogCallable("Warn"), false}}};
  return *t;
}

ModuleLoader GetLogLGFucntion() {
  // The empty deleter fits a table that is never freed.
  static const auto funcs = std::shared_ptr<const FuncTable>(&LogFuncs(), [](const FuncTable*) {});
  return FuncTableModule(funcs);
}

Status LoadLogger(lua_State* L) { return RegisterPreload(L, "log", GetLogLGFucntion()); }

bool HasPreload(lua_State* L, const std::string& name) {
  bool has = false;
  struct Ctx {
    const std::string* name;
    bool* has;
  } c{&name, &has};
  auto s = Protected(L, [&c](lua_State* s) {
    lua_getglobal(s, "package");
    if (!lua_istable(s, -1)) return;
    lua_getfield(s, -1, "preload");
    if (!lua_istable(s, -1)) return;
    lua_getfield(s, -1, c.name->c_str());
    *c.has = !lua_isnil(s, -1);
  });
  return s && has;
}

// A name already present is a quiet success and the loader is not run, so a preload can repeat
// this before each script in a pooled state. It also succeeds, registering nothing, when package
// or package.preload is no table.
Status RegisterPreload(lua_State* L, const std::string& name, const ModuleLoader& loader) {
  return Protected(L, [&](lua_State* s) {
    lua_getglobal(s, "package");
    if (!lua_istable(s, -1)) return;
    lua_getfield(s, -1, "preload");
    if (!lua_istable(s, -1)) return;
    lua_getfield(s, -1, name.c_str());
    bool has = !lua_isnil(s, -1);
    lua_pop(s, 1);
    if (has) return;
    loader(s);
    lua_setfield(s, -2, name.c_str());
  });
}

}  // namespace tavmira::luaApi::base
