#include "pub/err.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "pub/format.h"

namespace tavmira::pub {

void Fatal(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", int(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

bool Err::IsErrString(std::string_view text) const {
  return ReadErrorFromString(text)->Code == Code;
}

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

ErrPtr ReadErrorFromString(std::string_view text) {
  Err e;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) i++;
  size_t start = i;
  uint64_t code = 0;
  bool overflow = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    uint64_t d = uint64_t(text[i] - '0');
    if (code > (UINT64_MAX - d) / 10) overflow = true;
    code = code * 10 + d;
    i++;
  }
  if (i == start || overflow) return NewErr(0, "");  // no code: nothing assigned
  e.Code = code;
  if (i >= text.size() || text[i] != ':') return NewErr(e.Code, "");
  i++;
  while (i < text.size() && IsBlank(text[i])) i++;
  // a line break before the message ends the scan (Sscanf treats it as unexpected)
  size_t m = i;
  while (m < text.size() && !IsBlank(text[m]) && text[m] != '\n') m++;
  e.Msg = std::string(text.substr(i, m - i));
  return NewErr(e.Code, std::move(e.Msg));
}

namespace {
// Written only by package start-up steps, before any task runs; read by nothing else.
std::unordered_map<uint64_t, std::string>& Bases() {
  static auto* m = new std::unordered_map<uint64_t, std::string>{{0, "pub"}};
  return *m;
}
}  // namespace

void RegisterBaseErrorID(std::string_view pkgName, uint64_t base) {
  auto& m = Bases();
  auto it = m.find(base);
  if (it != m.end())
    Fatal(Sprintf("RegisterBaseErrorID pkgName[%s] code[%d], has pkg [%s]", pkgName, base,
                  it->second));
  m.emplace(base, std::string(pkgName));
}

}  // namespace tavmira::pub
