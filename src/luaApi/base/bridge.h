// The value bridge between host values (the one dynamic Value, typed by the record and type
// descriptions) and Lua values: conversions both ways, host functions callable from scripts,
// and record classes with a constructor, getters, setters and a text form.
//
// Script -> host: a whole number within [-2^63, 2^63) is an int64, other numbers float64; a
// table of length 0 a text map, of length n a list typed by its first element; a record
// userdata a copy of its record. Host -> script: numbers, texts, booleans as such; byte
// strings and lists as sequences; maps as tables; records as userdata of their lower-cased
// class; errors as their text. Nesting over kMaxDepth fails "invalid value: nested too deep";
// a copy larger than the state's memory cap (shared tables count at each use) fails
// "invalid value: too large".
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "luaApi/base/state.h"
#include "platform/value/value.h"

namespace tavmira::luaApi::base {

namespace pv = platform::value;
using pv::Value;

inline constexpr int kMaxDepth = 100;

// A host function as scripts see it: hasError when its results end in an error (every stub
// function), which the script receives as a text or nil.
struct HostFunc {
  std::shared_ptr<const pv::Callable> fn;
  bool hasError = true;
};
using FuncTable = std::vector<std::pair<std::string, HostFunc>>;

struct Converted {
  Value v;
  const pv::TypeDesc* type = nullptr;  // null for nil
};
struct ConvFail {
  std::string text;
  bool argError = false;  // raised as the argument error of argument 1 ("Unsupport type:...")
};

// Stack room for conversions; may raise (call it before C++ objects exist).
void EnsureConvStack(lua_State* L);

// Lua2GoValue: never raises. A nil gives a Value of kind Null and no type.
std::expected<Converted, ConvFail> Lua2GoValue(lua_State* L, int idx);
// ParseLValue: the value converted to the first wanted type (integers truncated to its
// width, float64 to float32) and accepted when its type is one of wanted, or the first
// wanted type is an interface.
std::expected<Converted, ConvFail> ParseLValue(lua_State* L, int idx,
                                               std::span<const pv::TypeDesc* const> wanted);

// Pushes v; may raise.
void go2LuaValue(lua_State* L, const Value& v);
// Pushes count values; returns count.
int PushLValue(lua_State* L, std::span<const Value> values, int count);
// Pushes the host function as a Lua function; may raise.
void GetCallFunc(lua_State* L, const HostFunc& f);
// RegisterUserData: the class of the record type, once per state; may raise.
void RegisterUserData(lua_State* L, const pv::RecordDesc* desc);

// ParseStruct: the function fields of a record value (and of the records it holds) under
// their lower-cased names; a later name replaces an earlier one.
void ParseStruct(const Value& v, FuncTable& out);

// The parameter type of an error (CheckDisconnet): no script value converts to it.
const pv::TypeDesc* ErrorType();
// Go-style type name ("int64", "[]string", "map[string]string").
std::string TypeName(const pv::TypeDesc* t);
// The class name: the record type's name lower-cased.
const std::string& lowerTypeName(const pv::RecordDesc* desc);
// The record as JSON, or a source-like text when it has none.
std::string tipsString(const Value& v);
// " Usage: .new(string,interface) or .new()"
std::string tipsUsage(const pv::RecordDesc* desc);
// The type description of a record type.
const pv::TypeDesc* RecordType(const pv::RecordDesc* desc);
std::string ToLower(std::string s);

}  // namespace tavmira::luaApi::base
