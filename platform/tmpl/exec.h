// The executor of parsed templates, as the Template handle calls it.
#pragma once

#include <string>
#include <string_view>

#include "platform/tmpl/node.h"
#include "platform/tmpl/tmpl.h"
#include "pub/err.h"

namespace tavmira::platform::tmpl::detail {

// Executes the template name of trees (it must be there) with data as its dot, appending to
// out. Template calls nest at most maxDepth deep; bounds end it early.
pub::Status ExecuteTree(const TreeMap& trees, const FuncMap& funcs, int maxDepth, std::string& out,
                        std::string_view name, const Value& data, const Bounds& bounds = {});

}  // namespace tavmira::platform::tmpl::detail
