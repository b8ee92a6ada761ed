// WebApiStub: the node's whole web API as one record of function fields in named groups,
// generated from the lists of stub_list.h. Besides the typed record this gives its dynamic
// form (a record Value of Callables, for RPC, Lua and templates), a table of its fields by
// name and slot, and the walk in slot order.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/stub_list.h"
#include "api/types.h"

namespace tavmira::api {

using pv::Value;

#define TAVMIRA_UNPAREN(...) __VA_ARGS__
#define TAVMIRA_STUB_MEMBER_G(Name) ::tavmira::api::Name Name;
#define TAVMIRA_STUB_MEMBER_F(slot, Name, R, va, P) std::function<R(TAVMIRA_UNPAREN P)> Name;
// The walk hands the visitor each member with an accessor that reaches it from its group.
#define TAVMIRA_STUB_WALK_G(Name) \
  v.Group(                        \
      #Name, self.Name, [](auto& s) -> auto& { return s.Name; });
#define TAVMIRA_STUB_WALK_F(slot, Name, R, va, P) \
  v.Func(                                         \
      slot, #Name, bool(va), self.Name, [](auto& s) -> auto& { return s.Name; });

#define TAVMIRA_STUB_BODY(Group)                                                          \
  TAVMIRA_API_##Group(TAVMIRA_STUB_MEMBER_G,                                              \
                      TAVMIRA_STUB_MEMBER_F) static constexpr const char* kName = #Group; \
  template <class Self, class V>                                                          \
  static void Walk(Self& self, V&& v) {                                                   \
    TAVMIRA_API_##Group(TAVMIRA_STUB_WALK_G, TAVMIRA_STUB_WALK_F)                         \
  }

#define TAVMIRA_STUB_DEFINE(Group) \
  struct Group {                   \
    TAVMIRA_STUB_BODY(Group)       \
  };
TAVMIRA_API_GROUPS(TAVMIRA_STUB_DEFINE)
#undef TAVMIRA_STUB_DEFINE

// An instance may leave a field unset; an unset field is not to be called.
// Its one operation, GetVarObj, is in api/remote.h with the remote handles.
struct WebApiStub {
  TAVMIRA_STUB_BODY(WebApiStub)
};

// The number of function fields.
inline constexpr int kStubFuncs = 145;

// One function field of the stub.
struct StubEntry {
  int slot = 0;
  std::string name;               // field name, also the remote method name
  std::vector<std::string> path;  // enclosing groups, outermost first
  bool variadic = false;          // the last parameter takes the trailing arguments
  std::vector<const pv::TypeDesc*> params;
  std::vector<const pv::TypeDesc*> results;  // before the error
  // The field as a callable that holds a copy of the function; it fails when the field is unset.
  std::function<std::shared_ptr<pv::Callable>(const WebApiStub&)> get;
  // Makes the field call c (null clears it).
  std::function<void(WebApiStub&, std::shared_ptr<const pv::Callable>)> set;
  std::function<bool(const WebApiStub&)> isset;
  // Calls the field with dynamic arguments (trailing arguments of a variadic field one by one).
  std::function<Result<std::vector<Value>>(const WebApiStub&, std::span<const Value>)> invoke;
};

// Every field, in slot order.
const std::vector<StubEntry>& StubEntries();
// The field of a method name, matched without regard to letter case; null when none.
const StubEntry* FindStubEntry(std::string_view name);
// Calls a field by its method name.
Result<std::vector<Value>> InvokeByName(const WebApiStub& stub, std::string_view name,
                                        std::span<const Value> args);

// How a filled stub reaches its implementation: the field's entry and the dynamic arguments.
using StubCaller =
    std::function<Result<std::vector<Value>>(const StubEntry&, std::span<const Value>)>;
// Sets every field of the stub to hand its calls to caller.
void FillStub(WebApiStub& stub, StubCaller caller);

// Dynamic form: a record whose fields are Callables and, for groups, records of the group's
// description. The callables hold copies of the functions.
#define TAVMIRA_STUB_CONV(Group)                     \
  Value GroupToValue(const Group& g);                \
  Status GroupFromValue(const Value& v, Group& out); \
  const pv::RecordDesc* GroupDesc(const Group*);
TAVMIRA_API_GROUPS(TAVMIRA_STUB_CONV)
TAVMIRA_STUB_CONV(WebApiStub)
#undef TAVMIRA_STUB_CONV

inline Value StubToValue(const WebApiStub& s) { return GroupToValue(s); }
inline Status StubFromValue(const Value& v, WebApiStub& out) { return GroupFromValue(v, out); }
inline const pv::RecordDesc* StubDesc() {
  return GroupDesc(static_cast<const WebApiStub*>(nullptr));
}

// ---- methods of records, for the function walk of the script runners ----

using MethodList = std::vector<std::pair<std::string, std::shared_ptr<pv::Callable>>>;
// The methods of a record value, bound to it, in name order.
using MethodsOf = std::function<MethodList(const Value& self)>;
// Registers the methods of a record description (start-up only).
void RegisterMethods(const pv::RecordDesc* desc, MethodsOf methods);
// The methods of a value's record type, bound to it; empty for other values.
MethodList MethodsFor(const Value& self);

namespace detail {
MethodList FileInfoMethods(const Value& self);
// GetVarObj(sid, name, args...): GetGobVar of the stub value, decoded.
MethodList StubMethods(const Value& self);
}  // namespace detail

}  // namespace tavmira::api
