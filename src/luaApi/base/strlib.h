// The string functions that loop in C where no hook sees them: find, match, gmatch and gsub
// on a matcher of ours with Lua 5.1 pattern semantics and a step budget charged to the
// script's deadline, and a rep bounded by the memory cap.
#pragma once

struct lua_State;

namespace tavmira::luaApi::base {

// Sets find, match, gmatch, gsub and rep in the table at index t.
void OpenSafeStrings(lua_State* L, int t);

}  // namespace tavmira::luaApi::base
