// Cleaning of slash-separated paths, shared by the file layers and the program's own paths:
// empty and "." parts dropped, ".." taking away the part before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavmira::pub {

// The parts of p without empty and "." parts, each ".." removing the part before it (at the
// top it removes nothing). *dotdot, when given, tells whether p held a ".." part at all.
inline std::vector<std::string_view> PathParts(std::string_view p, bool* dotdot = nullptr) {
  std::vector<std::string_view> parts;
  if (dotdot) *dotdot = false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (dotdot) *dotdot = true;
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

// The parts joined by slashes, with a slash before the first too when lead is set.
inline std::string JoinPathParts(const std::vector<std::string_view>& parts, bool lead) {
  size_t len = parts.size();
  for (auto part : parts) len += part.size();
  std::string out;
  out.reserve(len);
  for (auto part : parts) {
    if (lead || !out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// A slash path with a leading slash, no empty, "." or ".." parts and no trailing slash ("/"
// for the top); ".." above the top stays at the top.
inline std::string CleanPath(std::string_view p) {
  auto parts = PathParts(p);
  if (parts.empty()) return "/";
  return JoinPathParts(parts, true);
}

}  // namespace tavmira::pub
