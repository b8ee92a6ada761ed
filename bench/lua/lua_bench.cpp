// Script speed in our sandboxed runner beside Debian's lua5.1 interpreter on the same script.
// The peer's start-up, timed on an empty script, is subtracted from its times. Prints
//   CASE OURS_S PEER_S RATIO
// where RATIO = PEER_S / OURS_S (1 means as fast as the plain interpreter; the sandbox's hook
// and counted matcher cost the difference).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "luaApi/luaApi.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  const char* script;
};

const Case kCases[] = {
    {"loop", R"lua(local s = 0
for i = 1, 3000000 do s = s + (i % 7) * 3 - i / 5 end
local t = {}
for i = 1, 300000 do t[i] = i * 2 end
local u = 0
for k = 1, 5 do for i = 1, #t do u = u + t[i] end end
return s + u)lua"},
    {"strings", R"lua(local parts = {}
for i = 1, 200000 do parts[#parts + 1] = string.format("%d:%s;", i, "x" .. i) end
local s = table.concat(parts)
local c = ""
for i = 1, 20000 do c = c .. "ab" if #c > 4000 then c = "" end end
return #s + #c)lua"},
    {"patterns", R"lua(local text = string.rep("alpha beta=12 gamma, delta=345; ", 3000)
local n = 0
for k = 1, 10 do
  local r, m = text:gsub("(%w+)=(%d+)", "%2=%1")
  n = n + m
  local i = 1
  while true do local a, b = text:find("%a+,", i) if not a then break end n = n + 1 i = b + 1 end
end
return n)lua"},
};

double Peer(const std::string& script) {
  char path[] = "/tmp/luabenchXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  {
    std::ofstream f(path);
    f << "local function f() " << script << " end f()";
  }
  auto start = Clock::now();
  int rc = std::system((std::string("lua5.1 ") + path + " >/dev/null 2>&1").c_str());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::remove(path);
  return rc == 0 ? secs : -1;
}

double Ours(const std::string& script) {
  auto start = Clock::now();
  auto r = tavmira::luaApi::createLuaObjByModuleGetter(script, nullptr);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Error_().c_str());
    return -1;
  }
  auto v = (*r)->Run({});
  if (!v) std::fprintf(stderr, "%s\n", v.error().Error_().c_str());
  (*r)->Close();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  double startup = 1e9;
  for (int i = 0; i < 5; i++) {
    double s = Peer("");
    if (s < 0) {
      std::fprintf(stderr, "lua5.1 is not installed (scripts/setup installs it)\n");
      return 1;
    }
    startup = std::min(startup, s);
  }
  std::printf("CASE OURS_S PEER_S RATIO\n");
  for (const auto& c : kCases) {
    double ours = 1e9, peer = 1e9;
    for (int i = 0; i < 3; i++) {
      ours = std::min(ours, Ours(c.script));
      peer = std::min(peer, Peer(c.script) - startup);
    }
    std::printf("%s %.3f %.3f %.2f\n", c.name, ours, peer, peer / ours);
  }
  return 0;
}
