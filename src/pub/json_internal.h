// What the JSON writer and reader share: the value types they name, the nesting bound and
// Go's names of types.
#pragma once

#include <cstddef>
#include <string>

#include "platform/value/value.h"

namespace tavmira::pub::jsonimpl {

using platform::value::Bytes;
using platform::value::FieldDesc;
using platform::value::Kind;
using platform::value::List;
using platform::value::Map;
using platform::value::Record;
using platform::value::RecordDesc;
using platform::value::TypeDesc;
using platform::value::TypeKind;
using platform::value::Value;

// Nesting beyond this is refused on both sides: it guards the stack against hostile input
// and, when writing, against values that refer to themselves. (Go allows 10000 levels when
// reading; no JSON of this system comes near either bound.)
inline constexpr size_t kMaxJsonDepth = 1000;

// The type's name as Go's messages give it ("[]uint8", "map[string]interface {}").
std::string GoTypeName(const TypeDesc* t);

}  // namespace tavmira::pub::jsonimpl
