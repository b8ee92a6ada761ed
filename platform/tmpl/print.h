// Go-style printing of dynamic values, as the template language prints them: fmt's %v
// forms ("[a b]", "map[k:v]", "<nil>"), Sprint/Sprintln spacing, printf through pub, and the
// JSON form that JavaScript contexts receive.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace tavmira::platform::tmpl::detail {

using value::Value;

// fmt.Sprint: operands printed with %v, a space between two operands when neither is text.
std::string Sprint(std::span<const Value> args);
// fmt.Sprintln: spaces between all operands and a line feed at the end.
std::string Sprintln(std::span<const Value> args);
// fmt.Sprintf over dynamic arguments, through pub's formatter.
std::string Sprintf(std::string_view format, std::span<const Value> args);
// The %v form of one value.
void PrintValue(std::string& out, const Value& v);
// Go's name of the type of the value ("int", "string", "map[string]interface {}").
std::string TypeName(const Value& v);
// Go's encoding/json form; false (with a message) for values JSON cannot hold.
bool MarshalJSON(const Value& v, std::string& out, std::string& err);
// Map entries in the order Go's printer and range visit them (keys sorted).
std::vector<const std::pair<Value, Value>*> SortedEntries(const value::Map& m);
// True when the value prints as a text (texts and trusted contents).
bool IsTextLike(const Value& v);

}  // namespace tavmira::platform::tmpl::detail
