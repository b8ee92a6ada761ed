// The box lookup of state.h, which needs the Lua header.
#pragma once

#include <lua.hpp>

namespace tavmira::luaApi::base {

template <class T>
T* BoxAt(lua_State* L, int idx) {
  void* raw = lua_touserdata(L, idx);
  if (!raw) return nullptr;
  auto* head = static_cast<detail::BoxHead*>(raw);
  if (!head->destroy) return nullptr;
  return reinterpret_cast<T*>(static_cast<char*>(raw) + detail::BoxOffset<T>());
}

}  // namespace tavmira::luaApi::base
