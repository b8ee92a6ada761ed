// Interpreter states in a sandbox: the libraries a script may use, a memory cap in our own
// allocator, a deadline checked by a count hook, and protected calls for host code.
//
// Lua 5.1 raises errors with longjmp, which skips C++ destructors. Host code therefore never
// holds an object with a destructor across a Lua call that may raise: C++ work runs in a scope
// of its own (its objects live in a Box that the collector owns, or in plain buffers), and the
// raising calls come after it. Host code outside a running script reaches Lua only through
// Protected, so that an allocation failure under the cap is an error and not an abort.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "pub/err.h"

struct lua_State;

namespace tavmira::luaApi::base {

using pub::Error;
using pub::Result;
using pub::Status;

struct Limits {
  size_t memory = size_t(64) << 20;           // bytes the state may hold
  std::chrono::milliseconds timeout{30'000};  // per run, coroutines included
};

// Owns one state; closing frees everything the state holds.
class LuaState {
 public:
  LuaState() = default;
  explicit LuaState(lua_State* l) : l_(l) {}
  LuaState(LuaState&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  LuaState& operator=(LuaState&& o) noexcept {
    if (this != &o) {
      Reset();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ~LuaState() { Reset(); }
  void Reset();
  lua_State* get() const { return l_; }
  explicit operator bool() const { return l_ != nullptr; }

 private:
  lua_State* l_ = nullptr;
};

// A new state with the sandboxed libraries: base without dofile, loadfile and newproxy
// (load and loadstring refuse precompiled chunks), string without dump (find, match, gmatch
// and gsub by our matcher), table, math, coroutine, os with time, clock, date and difftime,
// and a require that reaches package.preload and the opened libraries only.
Result<LuaState> NewState(const Limits& limits = {});

// Starts the deadline of a run now; clears an earlier timeout.
void StartRun(lua_State* L);
// Stops every run under way in every state of the process (the server's stop): their hooks
// raise "script cancelled" from their next check on. Runs started later are not touched.
void CancelRuns();
// The count of CancelRuns calls so far; work that is no script (a render) takes it at its
// start and stops once it has moved.
uint64_t RunGeneration();
// Changes the limits of a state (the next StartRun counts the new timeout).
void SetLimits(lua_State* L, const Limits& limits);
// True once the running script passed its deadline.
bool TimedOut(lua_State* L);
// Charges matcher steps to the deadline; true when the script is to stop.
bool ChargeSteps(lua_State* L, size_t steps);
// The state's memory cap.
size_t MemoryCap(lua_State* L);

// Runs fn(L) in protected mode. fn must keep no object with a destructor across a Lua call
// (see the top of this file). The error text of a raised error is returned.
Status ProtectedCall(lua_State* L, void (*fn)(lua_State*, void*), void* ud);
template <class F>
Status Protected(lua_State* L, F&& f) {
  return ProtectedCall(
      L, [](lua_State* s, void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(s); }, &f);
}

// luaL_loadbuffer for source text only: precompiled bytes, which the loader would take on
// trust without verifying them, fail with "precompiled chunks are not allowed" on the stack.
int LoadSource(lua_State* L, std::string_view text, const char* chunkname);

// Loads text as a chunk under name and calls it in protected mode with the traceback handler,
// leaving all its results on the stack above base (the stack height before the call). The
// error text with its traceback on failure.
Status LoadAndCall(lua_State* L, const std::string& text, const char* chunkname, int& base);
// Calls the function on top of the stack with no arguments, as LoadAndCall.
Status CallTop(lua_State* L, int& base);

// Moves the top value into the state's one result slot (no allocation), pushes it back, and
// empties it.
void StashTop(lua_State* L);
void PushStash(lua_State* L);
void ClearStash(lua_State* L);

// ---- boxes: C++ objects owned by the collector ----

namespace detail {
struct BoxHead {
  void (*destroy)(void*) = nullptr;  // null once destroyed
};
template <class T>
constexpr size_t BoxOffset() {
  return (sizeof(BoxHead) + alignof(T) - 1) / alignof(T) * alignof(T);
}
// The __gc of boxes and of the userdata of record classes.
int BoxGc(lua_State* L);
// Pushes a new userdata of size bytes whose collection runs head->destroy; may raise.
void* NewRawBox(lua_State* L, size_t size);
}  // namespace detail

// Pushes a userdata holding a default-made T, destroyed by the collector. May raise (call it
// with no C++ objects alive). Null when T's constructor threw.
template <class T>
T* NewBox(lua_State* L) {
  constexpr size_t off = detail::BoxOffset<T>();
  void* raw = detail::NewRawBox(L, off + sizeof(T));
  auto* head = static_cast<detail::BoxHead*>(raw);
  T* obj = nullptr;
  try {
    obj = new (static_cast<char*>(raw) + off) T();
  } catch (...) {
    return nullptr;
  }
  head->destroy = [](void* p) {
    reinterpret_cast<T*>(static_cast<char*>(p) + detail::BoxOffset<T>())->~T();
  };
  return obj;
}
template <class T>
T* BoxAt(lua_State* L, int idx);

// Copies text into a fixed buffer (for messages raised after a C++ scope).
struct MsgBuf {
  char text[1024] = {};
  bool set = false;
  void Set(std::string_view s);
};

}  // namespace tavmira::luaApi::base

#include "luaApi/base/state_inl.h"  // BoxAt, over lua.h
