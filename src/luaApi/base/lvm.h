// Running scripts: once in a fresh state with its last value handed back, and in the pool
// of numbered states that live across scripts.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "luaApi/base/module.h"

namespace tavmira::luaApi::base {

// The value on top of the stack (the script's last value), converted; nil gives a null Value.
// The stack is cut back to base. A value that does not convert is an error.
Result<Value> TakeResult(lua_State* L, int base);

// Runs preload (when given; its failure is returned without running the script), then text
// as source (chunk "=script") or, with isFile, the file it names; the results stay on the
// stack above base.
Status exec(lua_State* L, const std::string& text, bool isFile, const PreloadFunc& preload,
            int& base);
// A fresh state for one script; its last value.
Result<Value> DoScriptOnceWithReturn(const std::string& script, const PreloadFunc& preload,
                                     const Limits& limits = {});

// Up to 16 numbered states that keep their globals between scripts; a state in which a script
// failed is replaced at the next use of its number. One script at a time per number.
class VMManage {
 public:
  static constexpr int kMax = 16;
  explicit VMManage(Limits limits = {}) : limits_(limits) {}
  Status DoScriptInLuaVM(int n, const std::string& script, const PreloadFunc& preload);
  Status DoFileInLuaVM(int n, const std::string& path, const PreloadFunc& preload);
  // Closes and forgets the state of n, marked or not.
  void RemoveLVM(int n);

 private:
  Status Run(int n, const std::string& text, bool isFile, const PreloadFunc& preload);
  Result<lua_State*> getLVM(int n);
  Result<lua_State*> creatIfNotExist(int n);
  void markLVM(int n);
  void removeLVM(int n, bool force);

  Limits limits_;
  std::mutex wlk_;                        // guards vms_ and state_
  std::map<int, LuaState> vms_;           // live states by number
  std::map<int, int> state_;              // 0 usable, 1 marked after a failure
  std::array<std::mutex, kMax + 1> run_;  // held by the script running on a number
};

std::unique_ptr<VMManage> NewVMManager();
// The pool made when the package starts.
VMManage& DefaultVMManager();

}  // namespace tavmira::luaApi::base
