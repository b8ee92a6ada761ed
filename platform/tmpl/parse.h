// Lexing and parsing of template text into trees.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/tmpl/node.h"
#include "pub/err.h"
#include "pub/utf8.h"

namespace tavmira::platform::tmpl::detail {

// Parses text as the body of the template name. The result holds that template and every
// template that {{define}} or {{block}} names. hasFunc says whether a function name is known.
pub::Result<TreeMap> ParseText(std::string_view name, std::string_view text,
                               const std::function<bool(std::string_view)>& hasFunc);

// Go-style quoting of a text ("%q"), and its inverse for literals in templates.
std::string Quote(std::string_view s);
bool Unquote(std::string_view quoted, std::string& out);
// Decodes one UTF-8 sequence at s[i]; width is set to the bytes used (1 for invalid bytes,
// which decode as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, int& width);
using pub::utf8::AppendRune;  // invalid runes as U+FFFD

}  // namespace tavmira::platform::tmpl::detail
