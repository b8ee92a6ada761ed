// Times in the text forms Go gives them: RFC 3339 with nanoseconds (JSON) and Time.String()
// (the formatter's %v).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::pub::timefmt {

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, min, sec;
  int weekday;  // 0 Sunday
};

// The wall clock of t in its own zone offset.
Civil ToCivil(const platform::value::Time& t);
// Unix seconds of a UTC wall clock.
int64_t FromCivil(int64_t year, int month, int day, int hour, int min, int sec);

// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, "Z" for offset 0.
std::string RFC3339Nano(const platform::value::Time& t);
// "2006-01-02 15:04:05.999999999 -0700 MST" (the zone name, or "UTC", or the offset).
std::string GoString(const platform::value::Time& t);
// Parses RFC 3339 with an optional fraction of any length; the zone keeps the offset.
Result<platform::value::Time> ParseRFC3339(std::string_view s);

}  // namespace tavmira::pub::timefmt
