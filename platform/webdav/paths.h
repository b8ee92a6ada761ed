// URL paths and the If header: the pieces of request parsing that decide which names the
// file system sees, kept apart so that they can be tested alone.
#pragma once

#include <strings.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pub/err.h"
#include "pub/slashpath.h"
#include "pub/webtext.h"

namespace tavmira::platform::webdav {

// Equal texts, ASCII case aside (header values and tokens).
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Decodes %XX escapes; a malformed escape or a decoded NUL byte is an error.
pub::Result<std::string> PercentDecode(std::string_view s);
// Escapes every byte but the unreserved ones, "/" and a few safe sub-delimiters.
inline std::string PercentEncodePath(std::string_view s) {
  return pub::PercentEncoded(s, pub::kPathBytes);
}
// The same, appended to out.
inline void AppendPercentEncoded(std::string& out, std::string_view s) {
  pub::AppendPercentEncoded(out, s, pub::kPathBytes);
}
// A slash path with a leading slash, no empty, "." or ".." parts and no trailing slash
// ("/" for the top); ".." above the top stays at the top.
using pub::CleanPath;
// The parent of a clean path ("/" for "/").
std::string ParentPath(std::string_view p);
// The last part of a clean path ("" for "/").
std::string BasePath(std::string_view p);
// True when name is below dir (not equal), both clean.
bool IsBelow(std::string_view name, std::string_view dir);

// The name under prefix of a request target or URL ("http://host/p/x", "/p/x?q"):
// decoded, cleaned, prefix removed. None when the URL names another host (host given and
// different), lies outside prefix, or is malformed.
std::optional<std::string> NameOfURL(std::string_view url, std::string_view prefix,
                                     std::string_view host);

// One condition of an If header list.
struct IfCondition {
  bool Not = false;
  std::string Token;  // a state token (Coded-URL without the angle brackets), or
  std::string ETag;   // an entity tag as sent (quotes included)
};

struct IfList {
  std::string Resource;  // the tag (a URL) of a tagged list; empty for an untagged one
  std::vector<IfCondition> Conditions;
};

// Parses the If header (RFC 4918 10.4); an error for malformed text.
pub::Result<std::vector<IfList>> ParseIf(std::string_view s);

}  // namespace tavmira::platform::webdav
