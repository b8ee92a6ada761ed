// Number and text conversions with Go's strconv output, shared by the formatter and the JSON
// writer (both must print floats and quoted texts exactly as Go does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pub/quote.h"

namespace tavmira::pub::strconv {

// Go's strconv.FormatFloat: fmt is one of 'e' 'E' 'f' 'F' 'g' 'G' ('x' 'X' 'b' give C's hex
// form); prec -1 asks for the fewest digits that read back to the same value at bitSize
// (32 or 64). Infinities and NaN read "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v, char fmt, int prec, int bitSize);

}  // namespace tavmira::pub::strconv
