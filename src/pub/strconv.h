// Number and text conversions with Go's strconv output, shared by the formatter and the JSON
// writer (both must print floats and quoted texts exactly as Go does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmira::pub::strconv {

// Go's strconv.FormatFloat: fmt is one of 'e' 'E' 'f' 'F' 'g' 'G' ('x' 'X' 'b' give C's hex
// form); prec -1 asks for the fewest digits that read back to the same value at bitSize
// (32 or 64). Infinities and NaN read "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v, char fmt, int prec, int bitSize);

// Go's strconv.Quote / QuoteToASCII / QuoteRune / QuoteRuneToASCII / CanBackquote.
std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
bool CanBackquote(std::string_view s);

// Go's unicode.IsPrint for ASCII and Latin-1; an approximation beyond (format controls,
// separators, private use and non-characters are not printable).
bool IsPrint(char32_t r);

}  // namespace tavmira::pub::strconv
