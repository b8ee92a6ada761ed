// The Go-style formatter used for every message of the system.
//
//   std::string s = pub::Sprintf("user[%s] count:%d hex:%#x", id, 3, 255);
//   pub::Error e = pub::Errorf("url[%s] error!", url);        // a new plain error
//   pub::ErrPtr f = ErrArgsCount->Format(2);                   // "3:error args count:2"
//
// Semantics are Go's fmt.Sprintf: verbs %v %+v %#v %T %t %d %b %o %O %x %X %c %q %U %e %E
// %f %F %g %G %s %%, flags "+-# 0", width, precision, '*' and explicit argument indexes
// ("%[2]d"). Wrong kinds, missing and extra arguments give Go's texts ("%!d(string=x)",
// "%!s(MISSING)", "%!(EXTRA int=1)"). Byte strings print under %v as "[1 2 3]", under %s/%x
// as their bytes; null as "<nil>"; maps under %v as "map[k:v]" with sorted keys; records as
// "{a b}" ("{A:a B:b}" under %+v); times as Go's Time.String().
//
// %p prints raw pointers (passed as their address) as 0x and lower-case hexadecimal digits.
// Arguments: anything ToValue converts (numbers, std::string, Bytes, Time, vectors, maps,
// described records), a Value, text (const char*, std::string_view) and errors (Error, ErrPtr:
// printed as their text, a nil one as "<nil>"). Go type names in error texts follow the
// Value kinds: "int", "uint", "float64", "string", "[]uint8", "bool", "time.Time".
// Go's unicode.IsPrint, used by %q, is approximated for characters beyond Latin-1.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/value/record.h"
#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/quote.h"

namespace tavmira::pub {

namespace fmtdetail {
template <class T>
platform::value::Value ArgValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  using platform::value::Value;
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Value();
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v ? Value(std::string(v)) : Value();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<U, Error>) {
    return v ? Value(v.Error_()) : Value();
  } else if constexpr (std::is_same_v<U, ErrPtr> || std::is_same_v<U, std::shared_ptr<Err>>) {
    return v ? Value(v->Error()) : Value();
  } else if constexpr (std::is_same_v<U, Err>) {
    return Value(v.Error());
  } else if constexpr (std::is_enum_v<U>) {
    return Value(int64_t(v));
  } else if constexpr (std::is_pointer_v<U>) {
    // an address, for %p ("0xc000012345"); the pointee is not looked at
    return Value(uint64_t(reinterpret_cast<uintptr_t>(v)));
  } else {
    return platform::value::ToValue(v);
  }
}
}  // namespace fmtdetail

// Formats with already converted arguments.
std::string SprintfValues(std::string_view format, std::span<const platform::value::Value> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfValues(format, {});
  } else {
    const std::array<platform::value::Value, sizeof...(Args)> vals{fmtdetail::ArgValue(args)...};
    return SprintfValues(format, vals);
  }
}

// A value in its "%v" form (Go's fmt.Sprint of one value).
std::string FormatValue(const platform::value::Value& v);

// The type text of %T: Go's name for the kind ("string", "[]uint8", "map[string]interface {}",
// a record's described name...).
std::string TypeString(const platform::value::Value& v);

// Go's strconv.Quote: a double-quoted text with non-printable bytes and runes escaped.
using strconv::Quote;

// A new plain error with the formatted text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::New(Sprintf(format, args...));
}

template <class... Args>
std::shared_ptr<const Err> Err::Format(const Args&... args) const {
  return NewErr(Code, Sprintf(Msg, args...));
}

}  // namespace tavmira::pub
