// The binary record encoding that travels between nodes (the wire format of Go's encoding/gob):
// a stream of counted messages, type descriptions before the first value of each type, values
// field by field with delta-coded field numbers and compact integers.
//
// Values are the dynamic platform::value::Value, written and read against a TypeDesc:
//   - with a TypeDesc (TypeOf<T>() or the typed overloads) records keep their field order and
//     integer widths, and decoding matches fields by exact name, skips unknown ones and refuses
//     values that do not fit;
//   - without one (nullptr or an Any type), the writer infers the type from the value (Int ->
//     "int", Uint -> "uint", Float -> "float64", List -> "[]interface {}", Map with text keys ->
//     "map[string]interface {}", other maps -> "map[interface {}]interface {}", records by their
//     description), and the reader builds the value from the wire types alone: lists, maps, and
//     records as Maps from field name to value holding the fields that were sent.
// Values of any type (interfaces) carry a registered name. Registered names decode to their
// registered type; a name this process has not registered still decodes, from the wire type,
// as above (records of unknown types become Maps). Writing needs the name to be registered.
//
// Zero fields are left out of records as Go leaves them out. A std::map field always exists, so
// it is written even when empty; hold it in std::optional to leave it out as Go leaves out a nil
// map. A Time field is left out only when it is Time::Zero() (a default Time is 1970, not zero).
//
// Self-encoded types: Time (15 bytes, as Go's Time.MarshalBinary; the wire name "Time") and
// BigInt below (as Go's big.Int GobEncode; the wire name "Int").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/value/record.h"
#include "pub/err.h"

namespace tavmira::pub {

// An integer of any size: its sign and its magnitude in big-endian order. The dynamic form is a
// Record of this type's description ("big.Int": Neg, Abs). A BigInt field is always written,
// even when zero (as Go writes a non-nil *big.Int); hold it by std::optional for a field that
// may refer to no number, which is left out.
struct BigInt {
  bool Neg = false;
  platform::value::Bytes Abs;
};

}  // namespace tavmira::pub

template <>
struct tavmira::platform::value::Describe<tavmira::pub::BigInt> {
  static constexpr const char* name = "big.Int";
  static constexpr auto fields = std::make_tuple(Field("Neg", &tavmira::pub::BigInt::Neg),
                                                 Field("Abs", &tavmira::pub::BigInt::Abs));
};

namespace tavmira::pub {

// A message count at or above this is refused by writers and readers.
inline constexpr uint64_t kGobMaxMessage = uint64_t(1) << 33;
// Gob2Obj and GobDecoder refuse larger inputs before reading them (they come from other nodes);
// one read also builds at most 4Mi list and map elements.
inline constexpr size_t kGobMaxInput = size_t(16) << 20;

inline const Error ErrGobDataNil = NewPlain("data = nil");
// The stream ended cleanly before the next value.
inline const Error ErrGobEOF = NewPlain("EOF");

template <class T>
concept GobTyped = !std::is_same_v<std::remove_cvref_t<T>, platform::value::Value> &&
                   !std::is_pointer_v<std::decay_t<T>>;

// Registers the name under which values of type t travel as values of any type. Go's basic
// kinds and lists of them ("int", "[]string", ...) and the container kinds the session store
// uses ("[]interface {}", "map[string]interface {}", "map[int]interface {}",
// "map[interface {}]interface {}", "map[string]string", "map[int]string", "map[int]int",
// "map[int]int64") are registered from the start. Registering a name or a type a second time
// under another type or name stops the program.
void GobRegister(const std::string& name, const platform::value::TypeDesc* t);
template <class T>
void GobRegister(const std::string& name) {
  GobRegister(name, platform::value::TypeOf<T>());
}
// The type registered under the name, or nullptr.
const platform::value::TypeDesc* GobRegistered(std::string_view name);

// Go's spelling of a type ("[]string", "map[string]interface {}", record names as declared).
std::string GobTypeName(const platform::value::TypeDesc* t);

// Numbers of the types that are not predefined, from 65 upward in the order first met, and
// the names their descriptions carry, both as Go gives them (so that a fresh table writes the
// bytes a fresh Go process writes). One table serves the process.
class GobTypeIds {
 public:
  GobTypeIds() = default;
  GobTypeIds(const GobTypeIds&) = delete;
  GobTypeIds& operator=(const GobTypeIds&) = delete;
  static GobTypeIds& Process();

  // The number of t met as a top-level value, numbering it and its parts' types when new.
  int64_t Id(const platform::value::TypeDesc* t);

 private:
  friend struct GobWriter;
  struct Entry {
    int64_t id = 0;
    std::string name;
  };
  int64_t BuildLocked(const platform::value::TypeDesc* t, const std::string& name);
  Entry Lookup(const platform::value::TypeDesc* t);
  // Go numbers a pointer to a self-encoded type once more when first describing it.
  int64_t PointerId(const platform::value::TypeDesc* base);
  std::mutex mu_;  // guards ids_ and next_
  std::unordered_map<std::string, Entry> ids_;
  int64_t next_ = 65;
};

// Writes values one after another into one stream. Safe to share: values are serialised.
class GobEncoder {
 public:
  explicit GobEncoder(GobTypeIds* ids = nullptr);

  // Appends v (of type t, or of its inferred type when t is nullptr) with the descriptions it
  // still needs. On an error nothing of this value is kept.
  Status Encode(const platform::value::Value& v, const platform::value::TypeDesc* t = nullptr);
  template <GobTyped T>
  Status Encode(const T& v) {
    return Encode(platform::value::ToValue(v), platform::value::TypeOf<T>());
  }

  platform::value::Bytes Data() const;
  platform::value::Bytes Take();

 private:
  friend struct GobWriter;
  GobTypeIds* ids_;
  mutable std::mutex mu_;  // guards out_ and sent_
  platform::value::Bytes out_;
  std::unordered_set<std::string> sent_;  // types described on this stream
};

struct GobReader;

// Reads values one after another from one stream held in memory (not copied: the bytes must
// outlive the decoder).
class GobDecoder {
 public:
  explicit GobDecoder(std::span<const uint8_t> in, size_t max_input = kGobMaxInput);
  explicit GobDecoder(const platform::value::Bytes&& in, size_t max_input = kGobMaxInput) = delete;
  ~GobDecoder();
  GobDecoder(const GobDecoder&) = delete;
  GobDecoder& operator=(const GobDecoder&) = delete;

  // Reads the next value into out, as type t (nullptr: the dynamic value the wire describes).
  // Record fields the stream lacks keep out's contents. ErrGobEOF at the clean end of the
  // stream; after any other error the decoder stays failed.
  Status Decode(platform::value::Value& out, const platform::value::TypeDesc* t = nullptr);
  template <GobTyped T>
  Status Decode(T& out) {
    platform::value::Value v = platform::value::ToValue(out);
    if (auto st = Decode(v, platform::value::TypeOf<T>()); !st) return st;
    return platform::value::FromValue(v, out);
  }
  bool AtEnd() const;

 private:
  std::unique_ptr<GobReader> r_;
};

// A new stream holding exactly v: the descriptions it needs, then its value message. A null
// value gives ErrGobDataNil.
Result<platform::value::Bytes> Obj2Gob(const platform::value::Value& v,
                                       const platform::value::TypeDesc* t = nullptr);
template <GobTyped T>
Result<platform::value::Bytes> Obj2Gob(const T& v) {
  return Obj2Gob(platform::value::ToValue(v), platform::value::TypeOf<T>());
}

// Reads the first value of the stream in data into out (see GobDecoder::Decode).
Status Gob2Obj(std::span<const uint8_t> data, platform::value::Value& out,
               const platform::value::TypeDesc* t = nullptr);
template <GobTyped T>
Status Gob2Obj(std::span<const uint8_t> data, T& out) {
  GobDecoder d(data);
  return d.Decode(out);
}

// Obj2Gob in URL-safe base64 with its trailing "=".
Result<std::string> Obj2Txt(const platform::value::Value& v,
                            const platform::value::TypeDesc* t = nullptr);
template <GobTyped T>
Result<std::string> Obj2Txt(const T& v) {
  return Obj2Txt(platform::value::ToValue(v), platform::value::TypeOf<T>());
}

}  // namespace tavmira::pub
