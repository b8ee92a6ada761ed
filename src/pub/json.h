// The JSON layer of the system: a writer that matches Go's encoding/json byte for byte, and a
// reader over nlohmann-json with Go's decoding rules.
//
// Writing:
//   Result<std::string> j = pub::ToJson(reply);            // any type ToValue converts
//   Result<std::string> k = pub::MarshalJson(value);       // a dynamic Value
//   std::string q = pub::JsonQuote("a<b");                 // "\"a\u003cb\""
// Compact output; map keys sorted (text keys, integer keys as their decimal text); record
// members in declaration order under FieldDesc::JsonName(), "-" left out, omitempty honoured;
// <, >, &, U+2028, U+2029 escaped as \u003c...; invalid UTF-8 written as \ufffd; byte strings
// as standard base64, null when nil; floats as Go writes them (1e+21, 1e-7, 0.1, 3); times as
// RFC 3339 with up to nine fractional digits. NaN and infinities are refused with Go's text
// ("json: unsupported value: NaN"), callables with "json: unsupported type: func()".
// The static type (TypeOf<T>() for ToJson, the field types inside records) decides what the
// Value alone cannot: float32 digits and which fields omitempty drops.
//
// Reading:
//   Result<Value> v = pub::ParseJson(text);                // untyped, like Go's interface{}
//   LoginReply r; Status s = pub::FromJson(text, r);        // typed, through Describe<T>
// Untyped: objects become Maps with text keys (a repeated key keeps its last value), arrays
// Lists, numbers doubles. Numbers: ParseOptions::numbers chooses
//   NumberMode::Float  - every number a double (Go's default),
//   NumberMode::Exact  - integers that fit stay Int/Uint, other numbers doubles,
//   NumberMode::Text   - every number kept as Text holding its literal (Go's UseNumber), which is
//                        how a big integer is read without losing digits.
// Typed: members match fields by JsonName, exact first, then without regard to letter case
// ("-" fields are never read, unknown members are ignored); integer fields read the literal
// exactly (no double in between) and refuse fractions and out-of-range numbers; byte strings
// decode from base64; times from RFC 3339; null leaves non-nullable fields unchanged; a
// member of the wrong kind gives Go's "json: cannot unmarshal string into Go struct field
// T.a of type int". Value (untyped) fields follow ParseOptions::numbers (Text keeps integers'
// digits; other numbers are written back in their shortest form).
// Invalid UTF-8 and lone \u surrogates read as U+FFFD, as in Go. Nesting deeper than 1000
// levels is refused both ways ("exceeded max depth" when reading). Syntax errors use Go's texts
// ("unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", ...).
#pragma once

#include <string>
#include <string_view>

#include "platform/value/record.h"
#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::pub {

// ---- writing ----

// Appends the JSON text of v (type may be null: then v's own kinds decide).
Status AppendJson(std::string& out, const platform::value::Value& v,
                  const platform::value::TypeDesc* type = nullptr);
Result<std::string> MarshalJson(const platform::value::Value& v,
                                const platform::value::TypeDesc* type = nullptr);

template <class T>
Result<std::string> ToJson(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, platform::value::Value>) {
    return MarshalJson(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> &&
                       !std::is_same_v<U, std::nullptr_t>) {
    return MarshalJson(platform::value::Value(std::string(std::string_view(v))));
  } else {
    return MarshalJson(platform::value::ToValue(v), platform::value::TypeOf<U>());
  }
}

// A text as a JSON string with Go's escaping.
std::string JsonQuote(std::string_view s);

// Go's base64.StdEncoding (with "=" padding).
std::string Base64Std(std::string_view raw);
Result<platform::value::Bytes> Base64StdDecode(std::string_view text);

// ---- reading ----

enum class NumberMode { Float, Exact, Text };

struct ParseOptions {
  NumberMode numbers = NumberMode::Float;
  // Read the first value only and ignore what follows it (Go's json.Decoder); otherwise
  // anything but white space after the value is an error (Go's json.Unmarshal).
  bool allowTrailing = false;
};

Result<platform::value::Value> ParseJson(std::string_view text, const ParseOptions& opt = {});

// Parses and shapes the result for the static type: numbers of integer fields exact, byte
// strings and times decoded, record members renamed to their fields, kinds checked. The
// result is what FromValue of that type expects.
Result<platform::value::Value> ParseJsonAs(std::string_view text,
                                           const platform::value::TypeDesc* type,
                                           const ParseOptions& opt = {});

// Whether a JSON null changes a value of this type (Go: interfaces, pointers, maps, slices).
bool JsonNullSets(const platform::value::TypeDesc* type);

template <class T>
Status FromJson(std::string_view text, T& out, const ParseOptions& opt = {}) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, platform::value::Value>) {
    auto v = ParseJson(text, opt);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return {};
  } else {
    auto v = ParseJsonAs(text, platform::value::TypeOf<U>(), opt);
    if (!v) return Fail(v.error());
    if (v->IsNull() && !JsonNullSets(platform::value::TypeOf<U>())) return {};
    return platform::value::FromValue(*v, out);
  }
}

}  // namespace tavmira::pub
