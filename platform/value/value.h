// The one dynamic value of the system, and the descriptions of records and types that every
// codec (JSON, Hprose, the binary record encoding, templates, Lua) reads.
//
// Lists, maps, records and callables are held by shared reference, as dynamic values are in
// the protocols we speak: copying a Value copies the reference. Use Clone() for a deep copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pub/err.h"

namespace tavmira::platform::value {

using tavmira::pub::Error;
using tavmira::pub::Result;
using tavmira::pub::Status;

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,
  Uint,
  Float,
  Text,
  Bytes,
  Time,
  List,
  Map,
  Record,
  Callable,
};
std::string_view KindName(Kind k);

using Bytes = std::vector<uint8_t>;

// A point in time: seconds and nanoseconds since the Unix epoch (UTC), and the zone it is
// shown in (offset east of UTC in seconds; an empty name with offset 0 is UTC).
struct Time {
  int64_t Unix = 0;
  int32_t Nsec = 0;
  int32_t Offset = 0;
  std::string Zone;

  bool IsZero() const;  // the zero time is 0001-01-01 00:00:00 UTC
  static Time Zero();
  static Time Now();
  friend bool operator==(const Time& a, const Time& b) {
    return a.Unix == b.Unix && a.Nsec == b.Nsec;
  }
};

class Value;
struct RecordDesc;
struct TypeDesc;
struct Record;
struct Callable;
using List = std::vector<Value>;
// A map keeps its entries in insertion order; writers that need sorted keys sort them.
using Map = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
                               Time, std::shared_ptr<List>, std::shared_ptr<Map>,
                               std::shared_ptr<Record>, std::shared_ptr<Callable>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned i) : v_(uint64_t(i)) {}
  Value(unsigned long i) : v_(uint64_t(i)) {}
  Value(unsigned long long i) : v_(uint64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(double(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Time t) : v_(std::move(t)) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  Value(std::shared_ptr<List> l) : v_(std::move(l)) {}
  Value(std::shared_ptr<Map> m) : v_(std::move(m)) {}
  Value(std::shared_ptr<Record> r) : v_(std::move(r)) {}
  Value(std::shared_ptr<Callable> c) : v_(std::move(c)) {}

  static Value FromBytes(std::string_view raw) { return Value(Bytes(raw.begin(), raw.end())); }

  Kind kind() const { return Kind(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsNumber() const {
    return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Float;
  }

  // Direct access; the kind must match.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  Bytes& AsBytes() { return std::get<Bytes>(v_); }
  const Time& AsTime() const { return std::get<Time>(v_); }
  List& AsList() const { return *std::get<std::shared_ptr<List>>(v_); }
  Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  Record& AsRecord() const { return *std::get<std::shared_ptr<Record>>(v_); }
  const std::shared_ptr<Record>& RecordPtr() const { return std::get<std::shared_ptr<Record>>(v_); }
  Callable& AsCallable() const { return *std::get<std::shared_ptr<Callable>>(v_); }

  // Lenient conversions used by bridges: numbers of any kind, booleans, numeric texts.
  Result<int64_t> ToInt() const;
  Result<uint64_t> ToUint() const;
  Result<double> ToFloat() const;
  // Text of a text or byte string; an error for other kinds.
  Result<std::string> ToText() const;
  // Bytes of a byte string or text.
  Result<Bytes> ToBytes() const;

  // Map lookup by text key (maps with text keys, and records by field name); null if absent.
  Value Get(std::string_view key) const;

  // Deep copy of lists, maps and records.
  Value Clone() const;

  // Structural equality (callables by identity, floats by value, int/uint by value).
  friend bool operator==(const Value& a, const Value& b);

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// ---- Type and record descriptions ----

// The static type of a field or parameter, in the terms the wire formats need.
enum class TypeKind : uint8_t {
  Any,  // a dynamic value (an interface)
  Bool,
  Int,  // signed integers of any width
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,  // a byte string
  Time,
  Slice,
  Array,
  Map,
  Record,
  Pointer,  // optional: null or one elem
  Func,
};

struct TypeDesc {
  TypeKind kind = TypeKind::Any;
  const TypeDesc* elem = nullptr;  // Slice, Array, Map (value), Pointer
  const TypeDesc* key = nullptr;   // Map
  const RecordDesc* record = nullptr;
  size_t len = 0;    // Array
  std::string name;  // the type's name where it has one ("int64", "LoginReply", ...)
};

struct FieldDesc {
  std::string name;  // the field's own name, as declared ("UserId")
  const TypeDesc* type = nullptr;
  std::string json;        // JSON key; empty means the name; "-" means never in JSON
  bool omitempty = false;  // JSON: left out when empty
  std::string wire;        // Hprose member; empty means the name, first letter lower-cased

  const std::string& JsonName() const { return json.empty() ? name : json; }
  std::string WireName() const;
};

struct RecordDesc {
  std::string name;  // the type name, also the Hprose class name
  std::vector<FieldDesc> fields;

  // Index of a field by exact name, or -1.
  int Find(std::string_view name) const;
  // Index of a field whose name or JSON key matches without regard to letter case, or -1.
  int FindFold(std::string_view name) const;
};

// A record value: one value per field of its description, in description order.
struct Record {
  const RecordDesc* desc = nullptr;
  std::vector<Value> fields;

  const Value& Field(std::string_view name) const;
  Value& Field(std::string_view name);
};
// A record of the description with every field at its zero value.
std::shared_ptr<Record> NewRecord(const RecordDesc* desc);

// The zero value of a type (0, "", empty list, zero time, null for Any/Pointer/Map...).
Value ZeroOf(const TypeDesc* t);

// A callable with typed parameters invoked with dynamic arguments. Results exclude the error,
// which travels as the Result's error.
struct Callable {
  std::string name;
  std::vector<const TypeDesc*> params;
  std::vector<const TypeDesc*> results;
  bool variadic = false;  // the last parameter is a slice that takes the remaining arguments
  std::function<Result<std::vector<Value>>(std::span<const Value>)> fn;

  Result<std::vector<Value>> Call(std::span<const Value> args) const { return fn(args); }
};

// Registry of record descriptions by type name, for decoders that see names on the wire.
void RegisterRecord(const RecordDesc* desc);
const RecordDesc* FindRecord(std::string_view name);

}  // namespace tavmira::platform::value
