// The value bridge, classes, modules, the sandbox and its limits, the pattern matcher against
// Debian's lua5.1, once-only runs and the pool of numbered states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <lua.hpp>
#include <thread>

#include "luaApi/base/lvm.h"
#include "platform/value/record.h"
#include "pub/format.h"

namespace tavmira::platform::value {
struct Pair {
  std::string Field;
  platform::value::Value Value;
};
template <>
struct Describe<Pair> {
  // Scripts see the class under this name in lower case, as the global fvpair, while type errors
  // quote it as written here.
  static constexpr const char* name = "FVPair";
  // The order here is the argument order of new, as in fvpair.new('k', 7), and each name also
  // yields a getter and a setter such as getField and setField.
  static constexpr auto fields =
      std::make_tuple(Field("Field", &Pair::Field), Field("Value", &Pair::Value));
};
struct Group {
  std::string Id;
  std::string Name;
  std::vector<std::string> Members;
  // Being eight bits wide, it wraps larger script numbers: 300 is stored as 300 - 256 = 44.
  uint8_t Level = 0;
};
template <>
struct Describe<Group> {
  static constexpr const char* name = "UserGroup";
  static constexpr auto fields =
      std::make_tuple(Field("Id", &Group::Id), Field("Name", &Group::Name),
                      Field("Members", &Group::Members), Field("Level", &Group::Level));
};
}  // namespace tavmira::platform::value

namespace tavmira::luaApi::base {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// hasError decides how a script learns of a failure: with true it gets a second result holding the
// message, with false the call raises a script error. Passing false suits functions that have no
// result to put the message beside.
template <class R, class... A>
HostFunc H(std::function<R(A...)> f, bool hasError = true) {
  // Each callable gets the same name "f". Error messages still name the right function, because
  // they use the global it was called through, as in "bad argument #1 to 'noresult'".
  return HostFunc{pv::MakeCallable<R, A...>("f", std::move(f)), hasError};
}

// Runs script with the host functions as globals and the classes of the test records.
Result<Value> RunLua(const std::string& script, const FuncTable& funcs = {}, Limits lim = {}) {
  return DoScriptOnceWithReturn(
      script,
      [&](lua_State* L) {
        // Setting globals can raise a Lua error, for instance when memory runs out, and an error
        // outside a protected call ends the process. Protected turns it into a Status that the run
        // can report.
        return Protected(L, [&](lua_State* s) {
          for (const auto& f : funcs) {
            // GetCallFunc leaves the function on top of the stack and lua_setglobal pops it, so
            // the stack stays level however many functions there are.
            GetCallFunc(s, f.second);
            lua_setglobal(s, f.first.c_str());
          }
          RegisterUserData(s, pv::RecordOf<pv::Pair>());
          RegisterUserData(s, pv::RecordOf<pv::Group>());
        });
      },
      lim);
}

// Both outcomes are folded into one string so that a table of cases can hold values and errors
// side by side. The prefix "ERR:" marks a failed run.
std::string Text(const Result<Value>& r) {
  if (!r) return "ERR:" + r.error().Error_();
  return pub::Sprintf("%v", *r);
}

TEST(Bridge, ScriptValuesReachTheHostConverted) {
  // Whole numbers that fit int64 become ints: -2^63 just fits, 2^63 is one too large and stays a
  // float. 2^53 + 1 has no exact double and is already 9007199254740992 in Lua. Of several results
  // the last one counts. A table with array elements loses its named keys; in a map, booleans
  // become 1 and 0, and nested tables and functions are left out. The first array element sets the
  // type the others must have. A table that holds itself ends at the depth limit.
  struct Case {
    const char* script;
    const char* want;  // %v of the value, or ERR: and a part of the error
  } cases[] = {
      {"return 3", "3"},
      {"return 3.5", "3.5"},
      {"return 2^63", "9.223372036854776e+18"},
      {"return -2^63", "-9223372036854775808"},
      {"return 2^53 + 1", "9007199254740992"},
      {"return 0/0", "NaN"},
      {"return true", "true"},
      {"return nil", "<nil>"},
      {"return", "<nil>"},
      {"return 1, 2, 3", "3"},
      {"return {1, 2, 3, x = 1}", "[1 2 3]"},
      {"return {x = 1, y = true, z = false}", "map[x:1 y:1 z:0]"},
      {"return {x = 0.1, y = 1e21, z = -2.5}", "map[x:0.1 y:1000000000000000000000 z:-2.5]"},
      {"return {[1.5] = 'a', [true] = 'b'}", "map[1:b 1.5:a]"},
      {"return {x = {1}, y = print, z = 'k'}", "map[z:k]"},
      {"return {}", "map[]"},
      {"return {{1, 2}, {3}}", "[[1 2] [3]]"},
      {"return {'a', 'b'}", "[a b]"},
      {"return {1.5, 2.5}", "[1.5 2.5]"},
      {"return {1, 2.5}", "ERR:element 2 is float64, not int64"},
      {"return {1, 'a'}", "ERR:element 2 is string"},
      {"return {{1}, {'a'}}", "ERR:element 2 is []string"},
      {"local t = {1, 2, 3}; t[2] = nil; return {t[1], t[2], t[3]}", "ERR:"},
      {"return print", "ERR:Unsupport type:function"},
      {"return coroutine.create(function() end)", "ERR:Unsupport type:thread"},
      {"local t = {}; t[1] = t; return t", "ERR:invalid value: nested too deep"},
      {"local t = {} for i = 1, 150 do t = {t} end return t", "ERR:invalid value: nested too deep"},
      {"local t = {} for i = 1, 99 do t = {t} end return #t", "1"},
      {"return fvpair.new('k', 7)", "{k 7}"},
  };
  for (const auto& c : cases) {
    std::string got = Text(RunLua(c.script));
    // Errors are matched by a part, skipping the four characters of "ERR:"; values must match in
    // full.
    if (std::string_view(c.want).starts_with("ERR:"))
      EXPECT_THAT(got, HasSubstr(c.want + 4)) << c.script;
    else
      EXPECT_EQ(got, c.want) << c.script;
  }
  auto v = RunLua("return 3");
  ASSERT_TRUE(v);
  // The text "3" would look the same for an int and a float, so the kind is checked separately, on
  // both sides of the int64 limit.
  EXPECT_EQ(v->kind(), pv::Kind::Int);
  EXPECT_EQ(RunLua("return 2^63")->kind(), pv::Kind::Float);
}

TEST(Bridge, HostFunctionsCheckAndConvertTheirArguments) {
  FuncTable f = {
      {"u8", H(std::function<Result<uint64_t>(uint8_t)>(
                 [](uint8_t x) -> Result<uint64_t> { return uint64_t(x); }))},
      {"str", H(std::function<Result<std::string>(std::string)>(
                  [](std::string s) -> Result<std::string> { return s + "!"; }))},
      {"any", H(std::function<Result<std::string>(Value)>(
                  [](Value v) -> Result<std::string> { return pub::Sprintf("%v", v); }))},
      {"fails", H(std::function<Result<std::string>(std::string)>(
                    [](std::string) -> Result<std::string> { return pub::FailText("boom"); }))},
      {"noresult",
       H(std::function<Status(std::string)>([](std::string) { return Status{}; }), false)},
      {"texts", H(std::function<Result<std::string>(std::vector<std::string>)>(
                    [](std::vector<std::string> t) -> Result<std::string> {
                      return pub::Sprintf("%v", t);
                    }))},
      {"bytes", H(std::function<Result<pv::Bytes>()>([]() -> Result<pv::Bytes> {
         // The script sees the bytes as a table counted from 1, so b[3] is the third byte, 255,
         // and #b is 3.
         return pv::Bytes{1, 2, 255};
       }))},
      {"map", H(std::function<Result<std::map<std::string, int64_t>>()>(
                  []() -> Result<std::map<std::string, int64_t>> {
                    return std::map<std::string, int64_t>{{"a", 1}, {"b", 2}};
                  }))},
      {"rec", H(std::function<Result<pv::Group>()>([]() -> Result<pv::Group> {
         return pv::Group{"i", "n", {"m1", "m2"}, 3};
       }))},
      {"pair", H(std::function<Result<std::string>(pv::Pair)>(
                   [](pv::Pair p) -> Result<std::string> { return p.Field; }))},
  };
  // a variadic one, as the stub's fields are: the trailing arguments arrive one by one
  auto va = std::make_shared<pv::Callable>();
  // The last parameter is declared as a list although fn receives its elements singly; the
  // variadic flag is what makes the bridge check each trailing argument against the element type,
  // string.
  va->params = {pv::TypeOf<std::string>(), pv::TypeOf<std::vector<std::string>>()};
  va->results = {pv::TypeOf<std::string>()};
  va->variadic = true;
  // The span is already flat: va('a', 'b', 'c') and va('a', {'b', 'c'}) both arrive as three
  // values and give <a><b><c>. The brackets show where one argument ends and the next begins.
  va->fn = [](std::span<const Value> a) -> Result<std::vector<Value>> {
    std::string s;
    for (const auto& v : a) s += pub::Sprintf("<%v>", v);
    return std::vector<Value>{Value(s)};
  };
  f.push_back({"va", HostFunc{va, true}});
  // Whole numbers wrap to the parameter's width, so u8(300) is 44 and u8(-1) is 255, but 1.5 is
  // refused instead of being cut. Extra arguments are ignored and missing ones are an error. An
  // explicit nil is refused for a uint8 and accepted for a Value. A rejected argument gives nil as
  // the first result, while a function that fails by itself gives the empty value of its result
  // type, hence "|boom" with nothing before the bar.
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"u8(300)", "44|nil"},
      {"u8(-1)", "255|nil"},
      {"u8(1.5)", "nil|invalid value type, expect uint8, got float64."},
      {"u8('1')", "nil|invalid value type, expect uint8, got string."},
      {"u8()", "nil|Invalid input arguments. Need 1 inputs at least."},
      {"u8(nil)", "nil|invalid value type, expect [uint8], got nil."},
      {"str('a', 'extra')", "a!|nil"},
      {"str(7)", "nil|invalid value type, expect string, got int64."},
      {"any(nil)", "<nil>|nil"},
      {"any({1, 2})", "[1 2]|nil"},
      {"fails('x')", "|boom"},
      {"texts({'a', 'b'})", "[a b]|nil"},
      {"texts({1})", "nil|invalid value type, expect []string, got []int64."},
      {"va('a')", "<a>|nil"},
      {"va('a', 'b', 'c')", "<a><b><c>|nil"},
      {"va('a', {'b', 'c'})", "<a><b><c>|nil"},
      {"va('a', 'b', 3)", "nil|invalid value type, expect string, got int64."},
      {"pair(fvpair.new('k', 1))", "k|nil"},
      {"pair(usergroup.new('k'))", "nil|invalid value type, expect FVPair, got UserGroup."},
      {"(function() local b = bytes() return #b .. ':' .. b[1] .. ',' .. b[3] end)()",
       "3:1,255|nil"},
      {"(function() local m = map() return m.a + m.b end)()", "3|nil"},
  };
  for (const auto& c : cases) {
    // Both results are joined into one string because a run hands back a single value, and
    // tostring is needed because joining a nil with .. is an error in Lua.
    std::string script =
        std::string("local a, b = ") + c.call + " return tostring(a) .. '|' .. tostring(b)";
    auto r = RunLua(script, f);
    // A rejected argument must not fail the run here: the message has to arrive in b, where the
    // script can look at it.
    ASSERT_TRUE(r) << c.call << ": " << r.error().Error_();
    EXPECT_EQ(r->AsText(), c.want) << c.call;
  }
  // failures without results, and values no host type takes, are script errors
  struct Fail {
    // These errors are raised, not returned. noresult was made with hasError false; str and any
    // have it true, but a function or a coroutine has no host value at all, so the call fails
    // before there is a result to return.
    const char* script;
    const char* want;
  } fails[] = {
      {"noresult(1)",
       "bad argument #1 to 'noresult' (invalid value type, expect string, got int64.)"},
      {"noresult()", "Invalid input arguments. Need 1 inputs at least."},
      {"str(print)", "bad argument #1 to 'str' (Unsupport type:function)"},
      {"any(coroutine.create(function() end))", "Unsupport type:thread"},
  };
  for (const auto& c : fails) EXPECT_THAT(Text(RunLua(c.script, f)), HasSubstr(c.want)) << c.script;
  // a record comes back as a userdata of its class, whose global the state then has
  auto r = RunLua(
      "local g = rec() return table.concat({type(g), g:getName(), g:getMembers()[2],"
      " g:getLevel(), type(usergroup)}, ' ')",
      f);
  // getMembers gives a Lua table counted from 1, so [2] is m2, and the level comes back as a plain
  // number that table.concat can join.
  EXPECT_EQ(Text(r), "userdata n m2 3 table");
}

TEST(Bridge, RecordClasses) {
  // tostring prints a record as JSON. new takes no arguments or values in field order; too many or
  // wrongly typed ones are answered with the usage text. The uint8 wraps here too, 300 to 44.
  // Calling p.getField(5) with a dot passes 5 as the object, which the class check refuses. A
  // script can call __gc by hand, and later calls on that object must then answer with an error.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"return tostring(fvpair.new())", R"({"Field":"","Value":null})"},
      {"return tostring(fvpair.new('a', {1, 2}))", R"({"Field":"a","Value":[1,2]})"},
      {"local p = fvpair.new('a', 1) p:setField('g') return p:getField()", "g"},
      {"local p = fvpair.new('a', 1) p:setValue({x = 'y'}) return p:getValue().x", "y"},
      {"return usergroup.new('i', 'n', {'a'}, 300):getLevel()", "44"},
      {"return fvpair.new('a', 1, 2)",
       "ERR:bad argument #3 to 'new' ( Usage: .new(string,interface) or .new(),2)"},
      {"return fvpair.new(1)",
       "ERR:bad argument #1 to 'new' (invalid value type, expect string, got int64. Usage: "
       ".new(string,interface) or .new())"},
      {"return usergroup.new(1)", "ERR:Usage: .new(string,string,slice,uint8) or .new()"},
      {"return fvpair.new('a', nil)", "ERR:nil"},
      {"local p = fvpair.new() p:setField() return 1",
       "ERR:A param was needed to call. 'fvpair:setField()'"},
      {"local p = fvpair.new() p:setField(1) return 1", "ERR:expect string, got int64"},
      {"local p = fvpair.new() p.getField(5) return 1",
       "ERR:bad argument #1 to 'getField' (fvpair expected"},
      {"local p = fvpair.new() fvpair.__gc(p) return p:getField()", "ERR:object is closed"},
      {"return fvpair.new('a', 1):getNothing()", "ERR:getNothing"},
  };
  for (const auto& c : cases) {
    std::string got = Text(RunLua(c.script));
    if (std::string_view(c.want).starts_with("ERR:"))
      EXPECT_THAT(got, HasSubstr(c.want + 4)) << c.script;
    else
      EXPECT_EQ(got, c.want) << c.script;
  }
  // a record that came from the host is a copy: it cannot be changed
  FuncTable f = {{"rec", H(std::function<Result<pv::Pair>()>([]() -> Result<pv::Pair> {
                    return pv::Pair{"x", Value(1)};
                  }))}};
  EXPECT_THAT(Text(RunLua("local p = rec() p:setField('g') return p:getField()", f)),
              HasSubstr("cannot be changed"));
  // Reading stays allowed: only the setter is refused on a record from the host.
  EXPECT_EQ(Text(RunLua("local p = rec() return p:getField()", f)), "x");
}

// The name "same" is given both as a function and as a text, so the test can tell which one wins:
// the function does. "Plain" exists only as a text.
class Provider : public LuaModuler {
 public:
  // An empty sample is enough, since it is the type of the value that tells the module which class
  // to register.
  std::vector<Value> DataTypes() override { return {pv::ToValue(pv::Pair{})}; }
  FuncTable Funcs() override {
    return {{"same", H(std::function<Result<std::string>()>(
                         []() -> Result<std::string> { return std::string("func"); }))}};
  }
  TextMap Globals() override { return {{"same", "field"}, {"Plain", "p"}}; }
  std::string Name() override { return "mod"; }
};

TEST(Modules, GuardAndLoaders) {
  // RunLua is not used here, because it would register fvpair itself and hide whether the module
  // did so.
  auto pre = [](lua_State* L) -> Status {
    // Registering only makes the module known. Its loader runs at require, which is why
    // type(fvpair) is nil in a script that never requires it.
    if (auto s = RegisterPreload(L, "mod", FuncModule(std::make_shared<Provider>())); !s) return s;
    return LoadLogger(L);
  };
  // Functions are found in any letter case, texts only as written: m.SAME works and m.plain does
  // not. New fields are refused, while an existing one such as Plain can be overwritten. The
  // brackets in (m.same()) keep only the first result; without them the nil error that follows it
  // would be the value of the run.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"local m = require('mod') return (m.same())", "func"},
      {"local m = require('mod') return (m.SAME())", "func"},
      {"local m = require('mod') return m.Plain", "p"},
      {"local m = require('mod') return m.plain", "ERR:unknown func plain"},
      {"local m = require('mod') return m.nothing", "ERR:unknown func nothing"},
      {"local m = require('mod') m.x = 1 return 1", "ERR:You are not allowed to add field."},
      {"local m = require('mod') m.Plain = 'q' return m.Plain", "q"},
      {"return require('mod') == require('mod')", "true"},
      {"local m = require('mod') return type(fvpair)", "table"},
      {"return type(fvpair)", "nil"},
      {"local log = require('log') return log.nothing", "ERR:unknown func nothing"},
      {"local log = require('log') log.x = 1", "ERR:You are not allowed to add field."},
      {"local log = require('log') log.info()", "ERR:bad argument #1 to 'info' (Invalid input"},
      {"local log = require('log') log.info(5)", "ERR:expect string, got int64"},
  };
  for (const auto& c : cases) {
    std::string got = Text(DoScriptOnceWithReturn(c.script, pre));
    if (std::string_view(c.want).starts_with("ERR:"))
      EXPECT_THAT(got, HasSubstr(c.want + 4)) << c.script;
    else
      EXPECT_EQ(got, c.want) << c.script;
  }
  ::testing::internal::CaptureStderr();
  // The names are tried in three spellings. The text for trace holds a real line break, which must
  // come out as a backslash and an n, so that a script cannot start a log line of its own.
  auto r = DoScriptOnceWithReturn(
      "local log = require('log') log.info('a=%v', 1) log.Info('b=%d', 2) log.INFO('c=%s', 'x')"
      " log.debug('d') log.error('e') log.warn('w %v', {1, 2}) log.trace('t\\nforged')",
      pre);
  // The capture ends before the first ASSERT: a failing ASSERT leaves the test at once, and stderr
  // would stay redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Error_();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(err.substr(at, nl - at));
  // Seven calls must give seven lines; an unescaped line break in the last one would make eight.
  ASSERT_EQ(lines.size(), 7u) << err;
  const char* tails[] = {"a=1", "b=2", "c=x", "d", "e", "w [1 2]", "t\\nforged"};
  for (size_t i = 0; i < 7; i++) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(
                              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*)"));
    // The time stamp takes 20 characters: 10 for the date, a space, 8 for the time and another
    // space. The text starts right after it.
    EXPECT_EQ(lines[i].substr(20), tails[i]);
  }
}

TEST(Sandbox, EveryEscapeFailsAndTheProcessLives) {
  // Limits small enough to be reached quickly: one second, and 16 MiB of Lua memory.
  Limits lim;
  lim.timeout = std::chrono::milliseconds(1000);
  lim.memory = size_t(16) << 20;
  // '\\27' reaches Lua as the decimal escape for byte 27, the same byte as "\x1b", with which
  // precompiled chunks begin. In the load case the empty second piece ends the chunk. Loops around
  // pcall, xpcall and coroutine.resume catch the timeout error and go on, so one error is not
  // enough to stop them. The find with thirty "a*" spends its time inside the matcher, where no
  // Lua instructions run for a hook to count. os.date at 86400 + 60 is one day and one minute
  // after the epoch.
  struct Case {
    const char* script;
    const char* want;  // a part of the error, or "=" and the value
  } cases[] = {
      {"return io.open('/etc/passwd')", "attempt to index global 'io'"},
      {"return os.execute('true')", "attempt to call field 'execute'"},
      {"return os.getenv('HOME')", "attempt to call field 'getenv'"},
      {"return os.exit()", "attempt to call field 'exit'"},
      {"return require 'io'", "module 'io' not found"},
      {"return require 'debug'", "module 'debug' not found"},
      {"return package.loadlib('libc.so.6', 'system')", "attempt to call field 'loadlib'"},
      {"return dofile('/etc/passwd')", "attempt to call global 'dofile'"},
      {"return loadfile('/etc/passwd')", "attempt to call global 'loadfile'"},
      {"return select(2, loadstring('\\27Lua'))", "=precompiled chunks are not allowed"},
      {"local parts = {'\\27Lua', ''} local i = 0"
       " return select(2, load(function() i = i + 1 return parts[i] end))",
       "=precompiled chunks are not allowed"},
      {"\x1bLuaQ", "precompiled chunks are not allowed"},  // a script as bytecode
      {"return string.dump(print)", "attempt to call field 'dump'"},
      {"return debug.getinfo(1)", "attempt to index global 'debug'"},
      {"return newproxy(true)", "attempt to call global 'newproxy'"},
      {"return collectgarbage('stop')", "option 'stop' not allowed"},
      {"return loadstring('return 1 + 1')()", "=2"},
      {"return os.date('!%Y-%m-%d %H:%M', 86400 + 60) .. os.date('!*t', 0).year",
       "=1970-01-02 00:011970"},
      {"return type(os.time()) .. type(os.clock()) .. os.difftime(5, 2)", "=numbernumber3"},
      {"error('mine')", "script:1: mine"},
      {"local x = nil; return x.y", "script:1: attempt to index local 'x'"},
      {"while true do end", "script timeout"},
      {"for i = 1, 1e12 do local t = {} end", "script timeout"},
      {"while true do pcall(function() while true do end end) end", "script timeout"},
      {"while true do xpcall(function() while true do end end, function(e) return e end) end",
       "script timeout"},
      {"local co = coroutine.create(function() while true do end end)"
       " while true do coroutine.resume(co) end",
       "script timeout"},
      {"local f = coroutine.wrap(function() while true do end end) f()", "script timeout"},
      {"return string.rep('x', 2^31)", "string.rep: result too large"},
      {"return #string.rep('', 1e15)", "=0"},
      {"return #('ab'):rep(3)", "=6"},
      {"return (\"a\"):rep(30):find((\"a*\"):rep(30) .. \"b\")", "script timeout"},
      {"return ('a'):rep(5000):find(('a?'):rep(5000) .. 'b')", "pattern too complex"},
      {"local t = {} for i = 1, 1e9 do t[i] = i end", "not enough memory"},
      {"local s = 'x' while true do s = s .. s end", "not enough memory"},
      {"local t = {} t.self = t t[1] = t return t", "invalid value: nested too deep"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = RunLua(c.script, {}, lim);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Twice the limit leaves a second for starting and for unwinding after the deadline.
    EXPECT_LT(secs, 2.0) << c.script;
    if (c.want[0] == '=') {
      // These two ASSERTs come before the value or the error is read, since a result holds only
      // one of them. A failure here also ends the loop, so the cases after it do not run.
      ASSERT_TRUE(r) << c.script << ": " << r.error().Error_();
      EXPECT_EQ(pub::Sprintf("%v", *r), c.want + 1) << c.script;
    } else {
      ASSERT_FALSE(r) << c.script;
      // Positions read "script:1:" because the chunk is called script and the snippets have one
      // line.
      EXPECT_THAT(r.error().Error_(), HasSubstr(c.want)) << c.script;
      // errors name the chunk, never the source text
      EXPECT_THAT(r.error().Error_(), ::testing::Not(HasSubstr("return ("))) << c.script;
    }
  }
}

// Every way Lua code can run (error handlers, metamethods, finalizers, coroutines) stops at
// the deadline. A case that escapes would spin for good: each runs on a thread of its own,
// and one still running well past its deadline fails the test and is left behind.
TEST(Sandbox, NoCodePathOutlivesTheDeadline) {
  Limits lim;
  lim.timeout = std::chrono::milliseconds(500);
  // Lua source of a function that never returns, pasted in wherever a script can hand Lua
  // something to call.
  const char* loop = "function() while true do end end";
  // An error handler that loops is itself running because of an error, and plain Lua would turn a
  // second error there into "error in error handling" and carry on. The deadline has to get
  // through that, through nested handlers and through coroutines. In the finalizer cases the class
  // table is also the metatable, as getmetatable(fvpair.new()) == fvpair shows, so the assignment
  // and the rawset both aim at the real __gc, and both scripts must still end with 'done'.
  struct Case {
    std::string script;
    std::string want;  // a part of the error, or "=" and the value
  } cases[] = {
      {"return xpcall(function() error('x') end, " + std::string(loop) + ")", "script timeout"},
      {"return xpcall(" + std::string(loop) + ", " + loop + ")", "script timeout"},
      {"return xpcall(function() error('x') end, function(e)"
       " return xpcall(function() error('y') end, " +
           std::string(loop) + ") end)",
       "script timeout"},
      {"return xpcall(error, function(e) return pcall(" + std::string(loop) + ") end)",
       "script timeout"},
      {"return xpcall(error, function(e) coroutine.wrap(" + std::string(loop) + ")() end)",
       "script timeout"},
      {"local co = coroutine.create(function() return xpcall(error, " + std::string(loop) +
           ") end) return coroutine.resume(co)",
       "script timeout"},
      {"local co = coroutine.wrap(function() return coroutine.wrap(function()"
       " return xpcall(" +
           std::string(loop) + ", " + loop + ") end)() end) return co()",
       "script timeout"},
      {"return setmetatable({}, {__index = " + std::string(loop) + "}).x", "script timeout"},
      {"local t = setmetatable({}, {__tostring = " + std::string(loop) + "}) return tostring(t)",
       "script timeout"},
      {"local mt = {__lt = " + std::string(loop) +
           "} local t = {setmetatable({}, mt),"
           " setmetatable({}, mt)} table.sort(t) return 1",
       "script timeout"},
      {"return xpcall(function() return setmetatable({}, {__index = " + std::string(loop) +
           "}).x end, " + loop + ")",
       "script timeout"},
      // finalizers run with the hook off: a script never gets to set one
      {"fvpair.__gc = " + std::string(loop) +
           " for i = 1, 1e4 do fvpair.new('k', i) end collectgarbage() return 'done'",
       "=done"},
      {"rawset(getmetatable(fvpair.new()), '__gc', " + std::string(loop) +
           ")"
           " for i = 1, 1e4 do fvpair.new('k', i) end collectgarbage() return 'done'",
       "=done"},
      {"return getmetatable(fvpair.new()) == fvpair", "=true"},
      // what xpcall answers is Lua's own
      {"return select(2, xpcall(error, 1))", "=error in error handling"},
      {"return select(2, xpcall(function() error('x') end, function(e) return 'h:' .. e end))",
       "=h:script:1: x"},
  };
  for (const auto& c : cases) {
    // a script that ends by itself gets room for a loaded machine
    Limits mine = lim;
    if (c.want[0] == '=') mine.timeout = std::chrono::seconds(8);
    auto start = Clock::now();
    // The promise is shared with the thread, because a run that never ends outlives this turn of
    // the loop and must still find it.
    auto done = std::make_shared<std::promise<std::string>>();
    auto got = done->get_future();
    // Everything is captured by copy for the same reason. std::async would not do: the destructor
    // of its future waits for the task, so one stuck script would hang the whole test.
    std::thread([script = c.script, mine, done] {
      done->set_value(Text(RunLua(script, {}, mine)));
    }).detach();
    // 20 s is well beyond the longest run allowed, 8 s of timeout plus 3 s of slack, so a slow
    // machine is not taken for a stuck script.
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "still running 20 s later: " << c.script;
      // Going on to get() would block on a run that may never finish.
      continue;
    }
    std::string r = got.get();
    // The bound follows the case's own timeout: 3.5 s for scripts that must be stopped, 11 s for
    // those that end by themselves.
    EXPECT_LT(Clock::now() - start, mine.timeout + std::chrono::seconds(3)) << c.script;
    if (c.want[0] == '=') {
      EXPECT_EQ(r, c.want.substr(1)) << c.script;
    } else {
      // The prefix proves that the run itself failed. If xpcall had caught the timeout and
      // returned its message, the text would match but without "ERR:", and the script would have
      // been free to go on.
      EXPECT_THAT(r, HasSubstr("ERR:")) << c.script;
      EXPECT_THAT(r, HasSubstr(c.want)) << c.script;
    }
  }
}

// The server's stop ends the runs under way, however they loop, and leaves later ones alone.
TEST(Sandbox, CancelRunsEndsEveryRunUnderWay) {
  Limits lim;
  // Far longer than the 10 s waited below, so that only the cancel can end these runs in time, not
  // their deadline.
  lim.timeout = std::chrono::seconds(120);
  const std::vector<std::string> scripts = {
      "while true do end",
      "return xpcall(function() error('x') end, function() while true do end end)",
      "while true do pcall(function() while true do end end) end",
      "local co = coroutine.wrap(function() while true do end end) return co()",
  };
  // These futures wait in their destructors, so a failing ASSERT below does not return until the
  // remaining runs have ended, at the latest by their own timeout.
  std::vector<std::future<std::string>> runs;
  for (const auto& s : scripts)
    runs.push_back(std::async(std::launch::async, [s, lim] { return Text(RunLua(s, {}, lim)); }));
  // The pause lets all the threads get into their scripts. The cancel reaches only runs under way,
  // so one that started after it would loop until its deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = Clock::now();
  CancelRuns();
  for (size_t i = 0; i < runs.size(); i++) {
    ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << scripts[i];
    EXPECT_THAT(runs[i].get(), HasSubstr("script cancelled")) << scripts[i];
  }
  // One bound for all the runs together, measured from just before the cancel.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Text(RunLua("local n = 0 for i = 1, 1e5 do n = n + 1 end return n", {}, lim)),
            "100000");
}

TEST(Sandbox, SharedValuesConvertWithinTheStateCap) {
  Limits lim;
  lim.timeout = std::chrono::milliseconds(1000);
  // 4 MiB, that is 4194304 bytes, is the measure for the copies below as well as for the state.
  lim.memory = size_t(4) << 20;
  FuncTable f = {
      {"any", H(std::function<Result<std::string>(Value)>(
                  [](Value v) -> Result<std::string> { return pub::Sprintf("%v", v); }))}};
  // Each step makes a table that holds the previous one twice, so 21 tables in the state unfold
  // into 2^20 = 1048576 innermost lists when sharing is lost in the copy.
  const std::string dag = "local x = {1} for i = 1, 20 do x = {x, x} end ";
  // The string case has 300 references to one text of 100000 bytes, 30 million bytes once copied;
  // the map case has 500 references to one map of 1000 keys. The call any(x) is expected without
  // "ERR:", because the function returns its error as a second result and the script passes it on.
  // The last case copies a million bytes that are not shared, which fits under the cap.
  struct Case {
    std::string script;
    std::string want;  // %v of the value, or ERR: and a part of the error
  } cases[] = {
      // a few KB in the state, each becoming far more than the cap once copied
      {dag + "return x", "ERR:invalid value: too large"},
      {dag + "local a, b = any(x) return b", "invalid value: too large"},
      {"local s = string.rep('x', 1e5) local t = {} for i = 1, 300 do t[i] = s end return t",
       "ERR:invalid value: too large"},
      {"local u = fvpair.new('k', string.rep('x', 1e5)) local t = {}"
       " for i = 1, 300 do t[i] = u end return t",
       "ERR:invalid value: too large"},
      {"local m = {} for i = 1, 1000 do m[i .. 'k'] = {} end"
       " local t = {} for i = 1, 500 do t[i] = m end return t",
       "ERR:invalid value: too large"},
      // values the state could hold unshared convert as before
      {"local x = {1, 2} return {x, x, x}", "[[1 2] [1 2] [1 2]]"},
      {"local x = {1} for i = 1, 3 do x = {x, x} end return x",
       "[[[[1] [1]] [[1] [1]]] [[[1] [1]] [[1] [1]]]]"},
      {"local u = fvpair.new('k', 7) return {u, u}", "[{k 7} {k 7}]"},
      {"local m = {a = 'b'} return {m, m}", "[map[a:b] map[a:b]]"},
      {"return {string.rep('a', 5e5), string.rep('b', 5e5)}",
       "[" + std::string(500'000, 'a') + " " + std::string(500'000, 'b') + "]"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    std::string got = Text(RunLua(c.script, f, lim));
    // a copy bounded by the cap is quick even under the sanitizers
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.script;
    // The longest expected text has a million characters, so the exact comparison avoids printing
    // both sides and shows only the first 200 characters of a wrong answer.
    if (c.want.starts_with("ERR:"))
      EXPECT_THAT(got, HasSubstr(c.want.substr(4))) << c.script;
    else
      EXPECT_TRUE(got == c.want) << c.script << " gave " << got.substr(0, 200);
  }
}

// The pattern functions against Debian's interpreter: the same snippet, the same output.
TEST(Patterns, AnswerAsLua51Does) {
  // Each call goes through safe, which turns an error into a line starting with "E:", so malformed
  // patterns such as "[" or "(()" are compared by message too. Eight subjects, 45 patterns and
  // seven calls give 2520 such lines. The gmatch loop stops after just over 50 matches. In the
  // byte loop, l from 0 to 25 gives a to z and 26 to 51 gives A to Z; %b and %f need more pattern
  // after them, so they are tried only inside a set.
  const char* snippet = R"lua(
local subjects = {"hello world from Lua", "  key = value ; k2=v2  ", "(foo(bar))baz", "",
                  "THE (quick) fox", "a,b,,c", "x=1, y=22, z=333", "\0mid\0"}
local patterns = {"o", "l+", "l*", "l-", "l?", "^h", "a$", "%a+", "%d+", "%s*", "%w+", "%p",
                  "(%w+)=(%w+)", "%b()", "%f[%w]%w+", "[%a_][%w_]*", "[^,]*", "()", "(o)(r)",
                  "(h)(.-)(o)", "%u+", "[a-f]+", "[%]]", ".-", "(%a)%1", "^(%s*)(.-)(%s*)$",
                  "[", "%", "(()", "%1", "a)", "(a", "%b", "%fx", "[^%s]+", "%x+", "%c", "%z",
                  "[0-9]+", "^$", "$", "%.", "[]]", "[^]]", "%S+$"}
local out = {}
local function put(...) local n = select('#', ...) local t = {} for i = 1, n do
  t[#t + 1] = tostring((select(i, ...))) end out[#out + 1] = table.concat(t, ",") end
local function safe(f, ...) local r = {pcall(f, ...)} if r[1] then put(select(2, unpack(r)))
  else put("E:" .. tostring(r[2])) end end
for _, s in ipairs(subjects) do
  for _, p in ipairs(patterns) do
    safe(string.find, s, p)
    safe(string.find, s, p, 3)
    safe(string.match, s, p)
    safe(string.gsub, s, p, "<%0>")
    safe(string.gsub, s, p, "%1", 2)
    safe(string.gsub, s, p, function(a) return a and a:upper() end)
    safe(function() local t = {} for a, b in string.gmatch(s, p) do t[#t + 1] = tostring(a) ..
      "/" .. tostring(b) if #t > 50 then break end end return table.concat(t, " ") end)
  end
end
-- every byte against every letter after %, alone and in a set
for l = 0, 51 do
  local cl = string.char(l < 26 and 97 + l or 65 + l - 26)
  local alone, inset = {}, {}
  for c = 0, 255 do
    local ch = string.char(c)
    if cl ~= "b" and cl ~= "f" then alone[#alone + 1] = ch:find("%" .. cl) and "1" or "0" end
    inset[#inset + 1] = ch:find("[%" .. cl .. "]") and "1" or "0"
  end
  put(cl, table.concat(alone), table.concat(inset))
end
safe(string.gsub, "abc", "b", "%")
safe(string.gsub, "abc", "b", "%x")
safe(string.gsub, "abc", "%w", {a = 1, b = true})
safe(string.gsub, "abc", "%w", {a = {}})
safe(string.find, "a+b", "+", 1, true)
safe(string.find, "abc", "b", -1)
safe(string.find, "abc", "", 10)
safe(string.rep, "ab", 3)
safe(string.rep, "ab", 0)
safe(string.rep, "ab", -1)
safe(string.format, "%q|%5.2f|%d|%s", "a\nb", 3.14159, 42, {} ~= nil)
return table.concat(out, "\n")
)lua";
  std::string ours = Text(RunLua(std::string(snippet)));
  // mkstemp overwrites the six X in place and creates the file, so this has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/luapeerXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Two files are used: this one holds the snippet, and the other a short driver that loads it and
  // prints the answer.
  std::string src = std::string(path) + ".lua";
  {
    // The stream lives in its own block so that it is flushed and closed before the interpreter
    // reads the file.
    std::ofstream f(src);
    f << snippet;
  }
  {
    // the same chunk name as ours, so that error positions read alike
    std::ofstream f(path);
    // io.write adds no line break, whereas print would add one and give the peer one line more
    // than ours. The "=" makes Lua use the name as it stands.
    f << "local f = io.open('" << src << "') local s = f:read('*a') f:close()"
      << " io.write(assert(loadstring(s, '=script'))())";
  }
  std::string peer;
  // stderr is joined to the output so that the shell's "not found" can be recognised below when
  // the interpreter is missing.
  if (FILE* p = popen((std::string("lua5.1 ") + path + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) peer.append(buf, n);
    int rc = pclose(p);
    // The files are removed before the skip, since GTEST_SKIP returns from the test.
    std::remove(path);
    std::remove(src.c_str());
    // Both signs are required: a nonzero exit alone may be an error in the snippet, which should
    // fail the test and not skip it.
    if (rc != 0 && peer.find("not found") != std::string::npos)
      GTEST_SKIP() << "lua5.1 is not installed (scripts/setup installs it)";
  }
  // The byte tables alone are longer than this, so a short output means that the peer printed an
  // error instead of its answers.
  ASSERT_GT(peer.size(), 10000u);
  std::vector<std::string> a, b;
  // The condition is <= so that the text after the last line break counts as a line, even when it
  // is empty. With no break left, nl becomes the size, at moves past it and the loop ends.
  for (size_t at = 0, nl; at <= ours.size(); at = nl + 1) {
    nl = ours.find('\n', at);
    if (nl == std::string::npos) nl = ours.size();
    a.push_back(ours.substr(at, nl - at));
  }
  for (size_t at = 0, nl; at <= peer.size(); at = nl + 1) {
    nl = peer.find('\n', at);
    if (nl == std::string::npos) nl = peer.size();
    b.push_back(peer.substr(at, nl - at));
  }
  // This has to hold before the comparison, which uses one index for both lists.
  ASSERT_EQ(a.size(), b.size());
  int diffs = 0;
  // It stops after ten differences, because one wrong rule in the matcher can change hundreds of
  // lines. The number reported counts output lines, and the %q case at the end spans two of them.
  for (size_t i = 0; i < a.size() && diffs < 10; i++)
    if (a[i] != b[i]) {
      diffs++;
      ADD_FAILURE() << "case " << i << ": ours " << a[i] << " | lua5.1 " << b[i];
    }
}

TEST(Pool, NumberedStatesKeepGlobalsAndAreReplacedAfterAFailure) {
  VMManage m;
  // The numbers just outside the range on both sides, and a negative one.
  for (int n : {0, 17, -1})
    EXPECT_EQ(m.DoScriptInLuaVM(n, "x = 1", nullptr).error().Error_(), "LVM id must be 1~16");
  ASSERT_TRUE(m.DoScriptInLuaVM(3, "x = 41", nullptr));
  // The preload runs on the numbered state before the script does. It copies x to seen, so seen ==
  // 41 proves both that the global survived from the call before and that the preload came first.
  PreloadFunc pre = [](lua_State* L) {
    return Protected(L, [](lua_State* s) {
      lua_getglobal(s, "x");
      lua_setglobal(s, "seen");
    });
  };
  ASSERT_TRUE(m.DoScriptInLuaVM(3, "assert(seen == 41) x = x + 1", pre));
  ASSERT_TRUE(m.DoScriptInLuaVM(3, "assert(x == 42)", nullptr));
  // Another number has a state of its own and knows nothing of x.
  ASSERT_TRUE(m.DoScriptInLuaVM(4, "assert(x == nil)", nullptr));
  EXPECT_THAT(m.DoScriptInLuaVM(3, "error('bad')", nullptr).error().Error_(), HasSubstr("bad"));
  // The failure costs the state all its globals: x was 42 before it and is nil now.
  ASSERT_TRUE(m.DoScriptInLuaVM(3, "assert(x == nil, 'kept')", nullptr));
  // a failing preload marks the state too, and the script does not run
  EXPECT_FALSE(
      m.DoScriptInLuaVM(5, "y = 1", [](lua_State*) -> Status { return pub::FailText("no"); }));
  // y is nil because the script given with the failing preload never got to run.
  ASSERT_TRUE(m.DoScriptInLuaVM(5, "assert(y == nil)", nullptr));
  m.RemoveLVM(9);  // none there: nothing happens
  m.RemoveLVM(4);
  // A removed number can be used again and starts with an empty state. The 5 set here is what the
  // file below doubles.
  ASSERT_TRUE(m.DoScriptInLuaVM(4, "assert(x == nil) x = 5", nullptr));
  char path[] = "/tmp/luavmXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The script is nine characters long, and the terminating zero is left out because it would
  // become part of the file.
  ASSERT_EQ(write(fd, "x = x * 2", 9), 9);
  close(fd);
  ASSERT_TRUE(m.DoFileInLuaVM(4, path, nullptr));
  std::remove(path);
  // 5 * 2 = 10 shows that a file runs in the same state, with the same globals, as a script under
  // that number.
  ASSERT_TRUE(m.DoScriptInLuaVM(4, "assert(x == 10)", nullptr));
  EXPECT_FALSE(m.DoFileInLuaVM(4, "/nonexistent/x.lua", nullptr));
}

TEST(Pool, OneNumberRunsOneScriptAtATime) {
  VMManage m;
  ASSERT_TRUE(m.DoScriptInLuaVM(1, "n = 0", nullptr));
  std::vector<std::jthread> ts;
  // Threads count failures here, so it has to be atomic.
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      // Each script reads n, works for a while and only then writes n + 1. Two scripts running at
      // once in the state would read the same n and lose a step.
      for (int k = 0; k < 20; k++)
        if (!m.DoScriptInLuaVM(1, "local v = n for i = 1, 200 do local t = {i} end n = v + 1",
                               nullptr))
          failed++;
    });
  // Destroying the jthreads joins them, so the counter and n are final before they are checked.
  ts.clear();
  EXPECT_EQ(failed.load(), 0);
  // 8 threads times 20 runs make 160. The second argument of assert makes a wrong count show up as
  // the error message.
  EXPECT_TRUE(m.DoScriptInLuaVM(1, "assert(n == 160, n)", nullptr));
}

TEST(Runs, FiftyThreadsEachGetTheirOwnAnswer) {
  std::vector<std::jthread> ts;
  // Sized in advance, so each thread writes its own element and the vector never moves: no lock is
  // needed.
  std::vector<std::string> got(50);
  for (int i = 0; i < 50; i++)
    ts.emplace_back([i, &got] {
      // The doubled %% leaves a %d for Lua's own format. For i = 7 the last element is 7 * 1000,
      // so the answer is "7:7000yyyyyyyyyy". The brackets around the gsub drop its second result,
      // the number of replacements.
      auto r =
          RunLua(pub::Sprintf("local t = {} for k = 1, 1000 do t[k] = k * %d end"
                              " local p = fvpair.new('n', t[1000]) return ('%%d:'):format(%d) .."
                              " p:getValue() .. (('x'):rep(10):gsub('x', 'y'))",
                              i, i));
      got[size_t(i)] = Text(r);
    });
  // All threads are joined here, before the answers are read.
  ts.clear();
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(got[size_t(i)], pub::Sprintf("%d:%dyyyyyyyyyy", i, 1000 * i));
}

}  // namespace
}  // namespace tavmira::luaApi::base
