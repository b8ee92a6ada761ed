// The contextual escaper of HTML templates: it follows the HTML, CSS, JavaScript and URL
// context through the text of each template and adds an escaping function to every action.
#pragma once

#include <span>
#include <string>

#include "platform/tmpl/node.h"
#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::platform::tmpl::detail {

// Rewrites trees (copies) so that executing name and what it calls escapes every action.
// Templates called in other contexts become copies under derived names.
pub::Status EscapeTemplate(TreeMap& trees, const std::string& name);

// The escaping function with the index set in an Identifier node.
std::string CallEscaper(int index, std::span<const value::Value> args);
const char* EscaperName(int index);

}  // namespace tavmira::platform::tmpl::detail
