// Once-only runs and the pool of numbered states.
#include "luaApi/base/lvm.h"

#include <fstream>
#include <lua.hpp>
#include <sstream>

#include "luaApi/base/logger.h"
#include "pub/format.h"

namespace tavmira::luaApi::base {

// Runs script text or files, either in a state made for one script or in a pool of states keyed by
// number. Both ways meet in exec, which starts the time limit, runs the preload and leaves the
// results above base. The one-off path converts the last result for its caller, while the pool
// drops results and keeps the globals. A pooled run holds its number's lock in run_ throughout and
// takes wlk_ only briefly inside it, so different numbers can run side by side.
Result<Value> TakeResult(lua_State* L, int base) {
  if (lua_gettop(L) <= base) return Value();
  // The value waits in the registry because the protected call below has a stack of its own and
  // cannot reach this one.
  StashTop(L);
  lua_settop(L, base);
  struct Out {
    std::expected<Converted, ConvFail> r = Converted{};
  } out;
  auto s = Protected(L, [&out](lua_State* s) {
    EnsureConvStack(s);  // may raise: no C++ object is alive yet
    PushStash(s);
    out.r = Lua2GoValue(s, -1);
  });
  ClearStash(L);
  if (!s) return pub::Fail(s.error());
  if (!out.r) return pub::FailText(out.r.error().text);
  return std::move(out.r->v);
}

Status exec(lua_State* L, const std::string& text, bool isFile, const PreloadFunc& preload,
            int& base) {
  base = lua_gettop(L);
  // Clears the last run's kill mark and sets the deadline before the preload, so preload and
  // script share one time limit.
  StartRun(L);
  if (preload)
    if (auto s = preload(L); !s) return s;
  if (!isFile) return LoadAndCall(L, text, "=script", base);
  std::ifstream in(text, std::ios::binary);
  if (!in) return pub::FailText(pub::Sprintf("cannot open %s", text));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string chunk = "@" + text;
  return LoadAndCall(L, ss.str(), chunk.c_str(), base);
}

Result<Value> DoScriptOnceWithReturn(const std::string& script, const PreloadFunc& preload,
                                     const Limits& limits) {
  auto st = NewState(limits);
  if (!st) return pub::Fail(st.error());
  int base = 0;
  if (auto s = exec(st->get(), script, false, preload, base); !s) return pub::Fail(s.error());
  return TakeResult(st->get(), base);
}

Result<lua_State*> VMManage::creatIfNotExist(int n) {
  if (n < 1 || n > kMax) return pub::FailText(pub::Sprintf("LVM id must be 1~%d", kMax));
  std::lock_guard lk(wlk_);
  auto it = vms_.find(n);
  if (it != vms_.end()) return it->second.get();
  if (int(vms_.size()) > kMax)
    return pub::FailText(pub::Sprintf("Too many virtual machines. limited=%d", kMax));
  auto st = NewState(limits_);
  if (!st) return pub::Fail(st.error());
  lua_State* L = st->get();
  vms_[n] = std::move(*st);
  state_[n] = 0;
  LogPrintf("[cron] create lvm_%d,%p", {Value(n), Value(uint64_t(uintptr_t(L)))});
  return L;
}

void VMManage::markLVM(int n) {
  if (n < 1 || n > kMax) return;
  std::lock_guard lk(wlk_);
  if (vms_.count(n)) state_[n] = 1;
}

void VMManage::removeLVM(int n, bool force) {
  std::lock_guard lk(wlk_);
  auto it = vms_.find(n);
  if (it == vms_.end() || !(force || state_[n] == 1)) return;
  LogPrintf("[cron] remove lvm_%d,%p", {Value(n), Value(uint64_t(uintptr_t(it->second.get())))});
  vms_.erase(it);
  state_.erase(n);
}

// The caller must hold run_[n], since wlk_ is let go between the two calls.
Result<lua_State*> VMManage::getLVM(int n) {
  removeLVM(n, false);
  return creatIfNotExist(n);
}

void VMManage::RemoveLVM(int n) {
  if (n < 1 || n > kMax) return;
  // Waits for a script still running on n, whose state must not be closed under it.
  std::lock_guard run(run_[size_t(n)]);
  removeLVM(n, true);
}

Status VMManage::Run(int n, const std::string& text, bool isFile, const PreloadFunc& preload) {
  // Checked before run_ is indexed: it has 17 slots for the numbers 1 to 16, and slot 0 stays
  // idle.
  if (n < 1 || n > kMax) return pub::FailText(pub::Sprintf("LVM id must be 1~%d", kMax));
  std::lock_guard run(run_[size_t(n)]);  // a state runs one script at a time
  auto L = getLVM(n);
  if (!L) return pub::Fail(L.error());
  Value p{uint64_t(uintptr_t(*L))};
  if (isFile)
    LogPrintf("[cron] dofile in lvm_%d(p=%p),%s", {Value(n), p, Value(text)});
  else
    LogPrintf("[cron] doscript in lvm_%d,%p", {Value(n), p});
  int base = 0;
  auto s = exec(*L, text, isFile, preload, base);
  lua_settop(*L, base);
  if (!s) {
    if (isFile)
      LogPrintf("[cron] dofile in lvm_%d,%p,%s. err:%v",
                {Value(n), p, Value(text), Value(s.error().Error_())});
    else
      LogPrintf("[cron] doscript in lvm_%d,%p. err:%v", {Value(n), p, Value(s.error().Error_())});
    // The state is only marked here and replaced at the next run. A file that cannot be opened
    // marks it too, so the globals kept under n are then lost.
    markLVM(n);
  }
  return s;
}

Status VMManage::DoScriptInLuaVM(int n, const std::string& script, const PreloadFunc& preload) {
  return Run(n, script, false, preload);
}

Status VMManage::DoFileInLuaVM(int n, const std::string& path, const PreloadFunc& preload) {
  return Run(n, path, true, preload);
}

std::unique_ptr<VMManage> NewVMManager() { return std::make_unique<VMManage>(); }

VMManage& DefaultVMManager() {
  static VMManage* m = NewVMManager().release();
  return *m;
}

}  // namespace tavmira::luaApi::base
