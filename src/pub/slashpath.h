// Cleaning of slash-separated paths, shared by the file layers and the program's own paths:
// empty and "." parts dropped, ".." taking away the part before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavmira::pub {

// The parts of p without empty and "." parts, each ".." removing the part before it (at the
// top it removes nothing, or with keepAbove it stays: a relative path that climbs). *dotdot,
// when given, tells whether p held a ".." part at all.
inline std::vector<std::string_view> PathParts(std::string_view p, bool* dotdot = nullptr,
                                               bool keepAbove = false) {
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
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (keepAbove)
        parts.push_back(part);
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

// Go's path.Clean: rooted when p begins with a slash, else relative with its leading ".."
// parts kept; "." for a relative path that comes to nothing.
inline std::string CleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  auto parts = PathParts(p, nullptr, !rooted);
  if (parts.empty()) return rooted ? "/" : ".";
  return JoinPathParts(parts, rooted);
}

// CleanPath that keeps a trailing slash of p (Go's net/http cleanPath, for a router's
// subtrees).
inline std::string CleanPathKeepingSlash(std::string_view p) {
  std::string out = CleanPath(p);
  if (!p.empty() && p.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace tavmira::pub
