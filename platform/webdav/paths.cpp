// URL paths of requests: percent coding, the clean name under a prefix, parents and
// base names, and the parsing of the If header.
#include "platform/webdav/paths.h"

#include <strings.h>

namespace tavmira::platform::webdav {

namespace {

// Returns -1 for a character that is no hex digit, because 0 is itself a valid digit;
// PercentDecode tests for a negative value. 'C' gives 67 - 65 + 10 = 12.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Moves i in place and may leave it at s.size(), so callers check the bound before they read s[i].
void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

}  // namespace

pub::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%41" at i = 0 the test 2 >= 3 passes on, for "%4" 2 >=
      // 2 fails.
      if (i + 2 >= s.size()) return pub::FailText("bad escape");
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return pub::FailText("bad escape");
      c = char(h * 16 + l);
      i += 2;
    }
    // Tested after decoding, so a raw NUL is refused as well as one written "%00".
    if (c == '\0') return pub::FailText("NUL in path");
    out += c;
  }
  return out;
}

std::string ParentPath(std::string_view p) {
  auto k = p.rfind('/');
  if (k == std::string_view::npos || k == 0) return "/";
  return std::string(p.substr(0, k));
}

std::string BasePath(std::string_view p) {
  auto k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

bool IsBelow(std::string_view name, std::string_view dir) {
  if (name == dir) return false;
  if (dir == "/") return true;
  // The slash test keeps "/ab" from counting as below "/a"; the size test comes first so that
  // name[dir.size()] exists.
  return name.size() > dir.size() && name.substr(0, dir.size()) == dir && name[dir.size()] == '/';
}

std::optional<std::string> NameOfURL(std::string_view url, std::string_view prefix,
                                     std::string_view host) {
  std::string_view path = url;
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos &&
      url.substr(0, scheme).find('/') == std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    if (!host.empty() && !SameText(authority, host)) return std::nullopt;
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The query is cut off before decoding, so an encoded "%3F" remains part of the name.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = PercentDecode(path);
  if (!decoded) return std::nullopt;
  // Cleaning follows decoding, so that "%2e%2e" and "%2F" act as dots and slashes before the
  // prefix is compared.
  std::string clean = CleanPath(*decoded);
  std::string p = CleanPath(prefix);
  if (p == "/") return clean;
  if (clean == p) return std::string("/");
  if (!IsBelow(clean, p)) return std::nullopt;
  // p has no trailing slash here, so the rest keeps its leading one: "/r/a/b" under "/r" gives
  // "/a/b".
  return clean.substr(p.size());
}

pub::Result<std::vector<IfList>> ParseIf(std::string_view s) {
  std::vector<IfList> lists;
  size_t i = 0;
  // A header is either all tagged or all untagged. Once an untagged list is seen, a later tag is
  // an error.
  bool tagged = false, untagged = false;
  std::string resource;
  auto bad = [] { return pub::FailText("malformed If header"); };
  while (true) {
    SkipSpace(s, i);
    if (i >= s.size()) break;
    if (s[i] == '<') {
      auto e = s.find('>', i);
      if (e == std::string_view::npos) return bad();
      resource = std::string(s.substr(i + 1, e - i - 1));
      if (resource.empty() || untagged) return bad();
      tagged = true;
      i = e + 1;
      SkipSpace(s, i);
      if (i >= s.size() || s[i] != '(') return bad();
      // The tag stays in resource, so each list up to the next tag gets it, not just the first.
      continue;
    }
    if (s[i] != '(') return bad();
    if (!tagged) untagged = true;
    ++i;
    IfList list;
    list.Resource = resource;
    while (true) {
      SkipSpace(s, i);
      if (i >= s.size()) return bad();
      if (s[i] == ')') {
        ++i;
        break;
      }
      IfCondition c;
      if (s.substr(i, 3) == "Not" || s.substr(i, 3) == "not") {
        c.Not = true;
        i += 3;
        SkipSpace(s, i);
        if (i >= s.size()) return bad();
      }
      if (s[i] == '<') {
        auto e = s.find('>', i);
        if (e == std::string_view::npos) return bad();
        c.Token = std::string(s.substr(i + 1, e - i - 1));
        i = e + 1;
      } else if (s[i] == '[') {
        auto e = s.find(']', i);
        if (e == std::string_view::npos) return bad();
        c.ETag = std::string(s.substr(i + 1, e - i - 1));
        if (c.ETag.empty()) return bad();
        i = e + 1;
      } else {
        return bad();
      }
      list.Conditions.push_back(std::move(c));
    }
    // An empty list "()" is malformed, so a parsed list has at least one condition.
    if (list.Conditions.empty()) return bad();
    lists.push_back(std::move(list));
  }
  if (lists.empty()) return bad();
  return lists;
}

}  // namespace tavmira::platform::webdav
