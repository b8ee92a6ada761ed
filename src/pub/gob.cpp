/*
 * Converts dynamic values to and from Go's gob stream format. Encoding settles the local type,
 * checks it, numbers it in a GobTypeIds table, and lets GobWriter emit the type descriptions the
 * stream has not carried yet, followed by the value, as length-prefixed messages. Decoding has
 * GobReader learn descriptions by number, match them to the local type and build or skip the
 * value. A locked registry ties names to the types of interface values. Encoder and decoder both
 * remember the types already described, so the messages of one stream belong to one decoder, in
 * order.
 */
#include "pub/gob.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

namespace tavmira::pub {

namespace pv = platform::value;
using pv::Kind;
using pv::List;
using pv::Map;
using pv::Record;
using pv::RecordDesc;
using pv::Time;
using pv::TypeDesc;
using pv::TypeKind;
using pv::Value;
using Bytes = pv::Bytes;

namespace {

// Predefined type numbers.
enum : int64_t {
  // These numbers go on the wire, so they cannot be changed. WireTypeName also uses them as
  // indexes into its table of names.
  kIdBool = 1,
  kIdInt = 2,
  kIdUint = 3,
  kIdFloat = 4,
  kIdBytes = 5,
  kIdString = 6,
  kIdComplex = 7,
  kIdInterface = 8,
};
// Descriptions may only define numbers from here on.
constexpr int64_t kFirstUserId = 64;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800LL;
// Bounds the recursion over nested values and types; real data nests a few levels.
constexpr int kMaxDepth = 256;
// Longest type name, in bytes, that DecodeInterface accepts in front of a value of any type.
constexpr size_t kMaxNameLen = 1024;
// Elements of lists and maps one read may build: each input byte could otherwise become a
// whole Value, some fifty times its size.
constexpr size_t kMaxElements = size_t(1) << 22;

Error GobErr(std::string msg) { return Error::New("gob: " + msg); }

// ---- types ----

const TypeDesc* AnyType() { return pv::detail::Basic(TypeKind::Any); }

// Strips all pointer levels, because gob sends what a pointer leads to and not the pointer. A null
// type, or a pointer without an element type, becomes the any type, so the result can be
// dereferenced without a check.
const TypeDesc* Base(const TypeDesc* t) {
  while (t && t->kind == TypeKind::Pointer) t = t->elem;
  return t ? t : AnyType();
}
// A part type left null in a description stands for a value of any type.
const TypeDesc* Elem(const TypeDesc* t) { return t->elem ? t->elem : AnyType(); }
const TypeDesc* KeyOf(const TypeDesc* t) { return t->key ? t->key : AnyType(); }

// Types that travel as one counted byte string in their own encoding, not by the rules of their
// kind.
enum class Self { None, Time, BigInt };
Self SelfKind(const TypeDesc* t) {
  if (t->kind == TypeKind::Time) return Self::Time;
  // The big integer is itself a described record and is recognised by the identity of that
  // description. Callers must test this before their general record handling, or its fields would
  // be sent one by one.
  if (t->kind == TypeKind::Record && t->record == pv::RecordOf<BigInt>()) return Self::BigInt;
  return Self::None;
}
// A byte string and a slice of uint8 are the same wire type. The element is tested without
// stripping pointers, so a slice of *uint8 remains an ordinary slice.
bool IsBytesType(const TypeDesc* t) {
  return t->kind == TypeKind::Bytes ||
         (t->kind == TypeKind::Slice && t->elem && t->elem->kind == TypeKind::Uint8);
}
// These range tests rely on TypeKind listing each integer family without a gap, from the plain
// kind to the 64-bit one.
bool IsSignedKind(TypeKind k) { return k >= TypeKind::Int && k <= TypeKind::Int64; }
bool IsUnsignedKind(TypeKind k) { return k >= TypeKind::Uint && k <= TypeKind::Uint64; }
bool IsFloatKind(TypeKind k) { return k == TypeKind::Float32 || k == TypeKind::Float64; }

// Go's rule for exported names, narrowed to ASCII: "Name" passes, "name" and "_x" do not.
bool IsExported(const std::string& name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

// The record's fields that travel: exported, and not functions.
std::vector<size_t> SentFields(const RecordDesc* rd) {
  // The result holds indexes into rd->fields, and the position in the result is the field number
  // on the wire. For fields A, b, C it is {0, 2}, so C is wire field 1. Numbering, descriptions
  // and values all use this list and must go on agreeing on it.
  std::vector<size_t> out;
  if (!rd) return out;
  for (size_t i = 0; i < rd->fields.size(); i++) {
    const auto& f = rd->fields[i];
    if (IsExported(f.name) && Base(f.type)->kind != TypeKind::Func) out.push_back(i);
  }
  return out;
}

// Go's spelling of a type; with key set, records also carry their description's identity so
// that two descriptions of the same name stay apart.
void AppendGoName(std::string& s, const TypeDesc* t, bool key, int depth = 0) {
  // Lists, maps, arrays and pointers are spelled out recursively, so a type that contains itself
  // through them alone would never end. Records end the recursion, being written by name.
  if (depth > kMaxDepth) {
    s += "...";
    return;
  }
  if (!t) {
    s += "interface {}";
    return;
  }
  switch (t->kind) {
    case TypeKind::Any:
      s += "interface {}";
      return;
    case TypeKind::Bool:
      s += "bool";
      return;
    case TypeKind::Int:
      s += "int";
      return;
    case TypeKind::Int8:
      s += "int8";
      return;
    case TypeKind::Int16:
      s += "int16";
      return;
    case TypeKind::Int32:
      s += "int32";
      return;
    case TypeKind::Int64:
      s += "int64";
      return;
    case TypeKind::Uint:
      s += "uint";
      return;
    case TypeKind::Uint8:
      s += "uint8";
      return;
    case TypeKind::Uint16:
      s += "uint16";
      return;
    case TypeKind::Uint32:
      s += "uint32";
      return;
    case TypeKind::Uint64:
      s += "uint64";
      return;
    case TypeKind::Float32:
      s += "float32";
      return;
    case TypeKind::Float64:
      s += "float64";
      return;
    case TypeKind::String:
      s += "string";
      return;
    case TypeKind::Bytes:
      s += "[]uint8";
      return;
    case TypeKind::Time:
      s += "time.Time";
      return;
    case TypeKind::Slice:
      s += "[]";
      AppendGoName(s, t->elem, key, depth + 1);
      return;
    case TypeKind::Array:
      s += fmt::format("[{}]", t->len);
      AppendGoName(s, t->elem, key, depth + 1);
      return;
    case TypeKind::Map:
      s += "map[";
      AppendGoName(s, t->key, key, depth + 1);
      s += "]";
      AppendGoName(s, t->elem, key, depth + 1);
      return;
    case TypeKind::Pointer:
      s += "*";
      AppendGoName(s, t->elem, key, depth + 1);
      return;
    case TypeKind::Func:
      s += "func()";
      return;
    case TypeKind::Record:
      if (SelfKind(t) == Self::BigInt) {
        s += "big.Int";
        return;
      }
      s += t->record ? t->record->name : std::string("struct {}");
      // The address tells apart two descriptions that share a name. It appears in lookup keys
      // within the process and is not written to a stream.
      if (key) s += fmt::format("#{}", static_cast<const void*>(t->record));
      return;
  }
}
std::string GoName(const TypeDesc* t) {
  std::string s;
  AppendGoName(s, t, false);
  return s;
}
// The identity of a type in the registry, the numbering table and the set of described types.
// Callers strip outer pointers first, but inner ones count: []T and []*T have different keys.
std::string TypeKey(const TypeDesc* t) {
  std::string s;
  AppendGoName(s, t, true);
  return s;
}
// Returns 0 for a type that needs a number and a description of its own. All widths of an integer
// family share one number, so int8 and int64 both give 2, and the width is checked on each value
// instead.
int64_t PredefinedId(const TypeDesc* t) {
  // This test comes before the switch because a slice of uint8 would otherwise fall through to 0
  // and be described as a list.
  if (IsBytesType(t)) return kIdBytes;
  switch (t->kind) {
    case TypeKind::Any:
      return kIdInterface;
    case TypeKind::Bool:
      return kIdBool;
    case TypeKind::String:
      return kIdString;
    default:
      break;
  }
  if (IsSignedKind(t->kind)) return kIdInt;
  if (IsUnsignedKind(t->kind)) return kIdUint;
  if (IsFloatKind(t->kind)) return kIdFloat;
  return 0;
}

// ---- interface names ----

struct Registry {
  std::mutex mu;  // guards by_name and by_key
  // Used for reading. Several names may lead to one type, as "uint64" and "uintptr" do.
  std::unordered_map<std::string, const TypeDesc*> by_name;
  // Used for writing: the key of a type leads to the single name it is sent under.
  std::unordered_map<std::string, std::string> by_key;
};

const TypeDesc* Interned(TypeDesc d) { return pv::detail::Intern(std::move(d)); }
const TypeDesc* SliceOf(const TypeDesc* e) { return Interned(TypeDesc{TypeKind::Slice, e}); }
// TypeDesc takes the element before the key, hence the swapped arguments.
const TypeDesc* MapOf(const TypeDesc* k, const TypeDesc* e) {
  return Interned(TypeDesc{TypeKind::Map, e, k});
}
const TypeDesc* AnyList() {
  static const TypeDesc* t = SliceOf(AnyType());
  return t;
}
const TypeDesc* TextAnyMap() {
  static const TypeDesc* t = MapOf(pv::detail::Basic(TypeKind::String), AnyType());
  return t;
}
const TypeDesc* AnyAnyMap() {
  static const TypeDesc* t = MapOf(AnyType(), AnyType());
  return t;
}

// The caller holds the registry's mutex, except while Reg fills a registry nobody else can see
// yet. Repeating a registration changes nothing, since emplace keeps the first entry. A name bound
// to a different type, or a type bound to a different name, ends in Fatal.
void RegisterLocked(Registry& r, const std::string& name, const TypeDesc* t, bool by_type) {
  t = Base(t);
  std::string key = TypeKey(t);
  if (auto it = r.by_name.find(name); it != r.by_name.end() && TypeKey(it->second) != key)
    Fatal(fmt::format("gob: registering duplicate types for \"{}\": {} != {}", name,
                      GoName(it->second), GoName(t)));
  // Without by_type the name is an alias for reading. "uintptr" needs this: its type already has
  // "uint64" as its written name, and a second one would count as a duplicate.
  if (by_type) {
    if (auto it = r.by_key.find(key); it != r.by_key.end() && it->second != name)
      Fatal(fmt::format("gob: registering duplicate names for {}: \"{}\" != \"{}\"", GoName(t),
                        it->second, name));
    r.by_key.emplace(key, name);
  }
  r.by_name.emplace(name, t);
}

// Built on the first call. The language runs a function-local static's initialiser once even when
// threads race, so the filling below needs no lock.
Registry& Reg() {
  static Registry* reg = [] {
    auto* r = new Registry();  // lives for the process, like the names it holds
    const TypeKind basics[] = {
        TypeKind::Bool,   TypeKind::Int,     TypeKind::Int8,    TypeKind::Int16,  TypeKind::Int32,
        TypeKind::Int64,  TypeKind::Uint,    TypeKind::Uint8,   TypeKind::Uint16, TypeKind::Uint32,
        TypeKind::Uint64, TypeKind::Float32, TypeKind::Float64, TypeKind::String};
    for (TypeKind k : basics) {
      const TypeDesc* t = pv::detail::Basic(k);
      RegisterLocked(*r, GoName(t), t, true);
      // A slice of uint8 has the same key as the byte string. Were it registered here, emplace
      // would keep it, and the name "[]uint8" would lead to a list type instead of the byte string
      // registered below.
      if (k == TypeKind::Uint8) continue;  // []uint8 is the byte string
      const TypeDesc* s = SliceOf(t);
      RegisterLocked(*r, GoName(s), s, true);
    }
    RegisterLocked(*r, "[]uint8", pv::detail::Basic(TypeKind::Bytes), true);
    // Go's uintptr travels as an unsigned integer; read it, never write under that name.
    RegisterLocked(*r, "uintptr", pv::detail::Basic(TypeKind::Uint64), false);
    RegisterLocked(*r, "[]uintptr", SliceOf(pv::detail::Basic(TypeKind::Uint64)), false);
    // The kinds the session store puts into values of any type.
    const TypeDesc* i = pv::detail::Basic(TypeKind::Int);
    const TypeDesc* s = pv::detail::Basic(TypeKind::String);
    for (const TypeDesc* t :
         {AnyList(), TextAnyMap(), MapOf(i, AnyType()), AnyAnyMap(), MapOf(s, s), MapOf(i, s),
          MapOf(i, i), MapOf(i, pv::detail::Basic(TypeKind::Int64))})
      RegisterLocked(*r, GoName(t), t, true);
    return r;
  }();
  return *reg;
}

// Returns a copy of the name, so the result outlives the lock. It takes the registry's mutex
// itself and must not be called with it held. The result is empty for a type nobody registered.
std::optional<std::string> NameOf(const TypeDesc* t) {
  std::string key = TypeKey(Base(t));
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.by_key.find(key);
  if (it == r.by_key.end()) return std::nullopt;
  return it->second;
}

// The type of a dynamic value, for values of any type and for writers given no type.
const TypeDesc* RecordType(const RecordDesc* rd) {
  // The big integer keeps its own type, so that it is sent in its own encoding. Other descriptions
  // get one record type each, created on first use and kept for the life of the process.
  if (rd == pv::RecordOf<BigInt>()) return pv::TypeOf<BigInt>();
  static std::mutex mu;  // guards types
  static auto* types = new std::unordered_map<const RecordDesc*, const TypeDesc*>();
  std::lock_guard lk(mu);
  auto [it, fresh] = types->emplace(rd, nullptr);
  if (fresh) it->second = Interned(TypeDesc{TypeKind::Record, nullptr, nullptr, rd, 0, rd->name});
  return it->second;
}
const TypeDesc* FuncType() {
  static const TypeDesc* t = Interned(TypeDesc{TypeKind::Func});
  return t;
}
// Picks the Go type for a value that comes without one. Widths are not known here, so integers
// become int or uint and lists become []interface {}. Null results mean a null value or a record
// without a description, and callers must check for them.
const TypeDesc* Infer(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return pv::detail::Basic(TypeKind::Bool);
    case Kind::Int:
      return pv::detail::Basic(TypeKind::Int);
    case Kind::Uint:
      return pv::detail::Basic(TypeKind::Uint);
    case Kind::Float:
      return pv::detail::Basic(TypeKind::Float64);
    case Kind::Text:
      return pv::detail::Basic(TypeKind::String);
    case Kind::Bytes:
      return pv::detail::Basic(TypeKind::Bytes);
    case Kind::Time:
      return pv::detail::Basic(TypeKind::Time);
    case Kind::List:
      return AnyList();
    case Kind::Map:
      // One key that is not text decides for the whole map: keys "a" and 1 give map[interface
      // {}]interface {}. An empty map counts as having text keys.
      for (const auto& [k, e] : v.AsMap())
        if (k.kind() != Kind::Text) return AnyAnyMap();
      return TextAnyMap();
    case Kind::Record:
      return v.AsRecord().desc ? RecordType(v.AsRecord().desc) : nullptr;
    case Kind::Callable:
      // A function gets a type so that the writer has something to name when it refuses the value.
      return FuncType();
  }
  return nullptr;
}

// ---- integers and basic values ----

void AppendUint(Bytes& b, uint64_t x) {
  // Values below 128 take one byte. Larger ones take a byte holding the negated byte count, then
  // the bytes without leading zeros, highest first: 300 is 0x12C, so it becomes FE 01 2C.
  if (x < 0x80) {
    b.push_back(uint8_t(x));
    return;
  }
  uint8_t tmp[8];
  int n = 0;
  while (x) {
    tmp[n++] = uint8_t(x);
    x >>= 8;
  }
  b.push_back(uint8_t(256 - n));
  while (n) b.push_back(tmp[--n]);
}
// The sign goes into the lowest bit, which keeps small negative numbers short: 3 becomes 6 and -3
// becomes 5. Negative numbers are complemented, not negated, so the smallest int64 does not
// overflow.
void AppendInt(Bytes& b, int64_t i) {
  uint64_t u = i < 0 ? (~uint64_t(i) << 1) | 1 : uint64_t(i) << 1;
  AppendUint(b, u);
}
// Reversing the bytes moves the usually zero end of the mantissa to the top, where AppendUint
// drops it. 1.0 is 0x3FF0000000000000, reversed 0xF03F, and takes three bytes: FE F0 3F.
void AppendFloat(Bytes& b, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  AppendUint(b, __builtin_bswap64(bits));
}
// Writes the byte count and then the bytes; ReadRaw is the counterpart.
void AppendRaw(Bytes& b, const void* p, size_t n) {
  AppendUint(b, n);
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
void AppendText(Bytes& b, std::string_view s) { AppendRaw(b, s.data(), s.size()); }

// Fixed width, highest byte first and no count in front. The time form depends on these exact
// widths.
void PutBE(Bytes& b, uint64_t x, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(x >> (8 * i)));
}

// ---- self-encoded forms ----

Result<Bytes> TimeForm(const Time& t) {
  // The form has 15 bytes: version 1, eight of seconds since year 1, four of nanoseconds and two
  // of zone offset in minutes. Whatever these cannot hold is refused, not rounded.
  if (t.Nsec < 0 || t.Nsec >= 1000000000)
    return FailText("Time.MarshalBinary: nanoseconds out of range");
  // Beyond this bound, adding kUnixToInternal below would overflow a signed integer.
  if (t.Unix > std::numeric_limits<int64_t>::max() - kUnixToInternal)
    return FailText("Time.MarshalBinary: time out of range");
  // -1 is reserved as the mark for UTC, which is why a true offset of minus one minute is refused
  // below. An offset of 7200 seconds is stored as 120.
  int16_t offset_min = -1;  // UTC
  // A zero offset with a zone name is not treated as UTC: it is written as 0 minutes.
  if (!(t.Zone.empty() && t.Offset == 0)) {
    if (t.Offset % 60 != 0)
      return FailText("Time.MarshalBinary: zone offset has fractional minute");
    int32_t m = t.Offset / 60;
    if (m < -32768 || m == -1 || m > 32767)
      return FailText("Time.MarshalBinary: unexpected zone offset");
    offset_min = int16_t(m);
  }
  Bytes b;
  b.reserve(15);
  b.push_back(1);
  PutBE(b, uint64_t(t.Unix + kUnixToInternal), 8);
  PutBE(b, uint32_t(t.Nsec), 4);
  PutBE(b, uint16_t(offset_min), 2);
  return b;
}

// Reads version 1 and also version 2, whose sixteenth byte adds seconds to the zone offset. The
// length is checked against the version first, so the fixed indexes below stay inside the data.
Result<Time> ParseTimeForm(std::span<const uint8_t> d) {
  if (d.empty()) return FailText("Time.UnmarshalBinary: no data");
  if (d[0] != 1 && d[0] != 2) return FailText("Time.UnmarshalBinary: unsupported version");
  if (d.size() != (d[0] == 1 ? 15u : 16u)) return FailText("Time.UnmarshalBinary: invalid length");
  uint64_t sec = 0;
  for (int i = 1; i <= 8; i++) sec = sec << 8 | d[i];
  uint32_t nsec = 0;
  for (int i = 9; i <= 12; i++) nsec = nsec << 8 | d[i];
  // The two bytes are joined unsigned and then reinterpreted as signed, so FF FF becomes -1.
  int16_t offset_min = int16_t(uint16_t(d[13]) << 8 | d[14]);
  if (nsec >= 1000000000) return FailText("Time.UnmarshalBinary: nanoseconds out of range");
  // Keeps the subtraction of kUnixToInternal below from overflowing.
  if (int64_t(sec) < std::numeric_limits<int64_t>::min() + kUnixToInternal)
    return FailText("Time.UnmarshalBinary: time out of range");
  Time t;
  t.Unix = int64_t(sec) - kUnixToInternal;
  t.Nsec = int32_t(nsec);
  // -1 alone means UTC and leaves the offset as it is in a new Time. In version 2, nonzero seconds
  // make it a real offset: -1 minute and -30 seconds give -90.
  if (offset_min != -1 || (d[0] == 2 && d[15] != 0)) {
    t.Offset = int32_t(offset_min) * 60;
    if (d[0] == 2) t.Offset += int8_t(d[15]);
  }
  return t;
}

// A null value counts as zero, and both integer kinds are accepted. Records and maps go through
// FromValue, so a map with the fields of a big integer works too.
Result<BigInt> BigIntOf(const Value& v) {
  BigInt b;
  switch (v.kind()) {
    case Kind::Null:
      return b;
    case Kind::Int:
    case Kind::Uint: {
      bool neg = v.kind() == Kind::Int && v.AsInt() < 0;
      // Negation in unsigned arithmetic gives the right magnitude even for the smallest int64,
      // whose negative does not fit in an int64.
      uint64_t mag = v.kind() == Kind::Uint ? v.AsUint()
                     : neg                  ? uint64_t(0) - uint64_t(v.AsInt())
                                            : uint64_t(v.AsInt());
      b.Neg = neg;
      // This stores eight bytes, leading zeros included; BigIntForm strips them when writing.
      PutBE(b.Abs, mag, 8);
      return b;
    }
    case Kind::Record:
    case Kind::Map:
      if (auto st = pv::FromValue(v, b); !st) return Fail(st.error());
      return b;
    default:
      return FailText(
          fmt::format("gob: value of kind {} is not a big integer", pv::KindName(v.kind())));
  }
}
// The first byte is version 1 shifted left by one, with the sign in the lowest bit: 2, or 3 for a
// negative number. The magnitude follows without leading zeros, so -5 becomes 03 05 and zero is
// the single byte 02, whatever its sign flag says.
Bytes BigIntForm(const BigInt& b) {
  size_t i = 0;
  while (i < b.Abs.size() && b.Abs[i] == 0) i++;
  Bytes out;
  out.push_back(b.Neg && i < b.Abs.size() ? 3 : 2);
  out.insert(out.end(), b.Abs.begin() + i, b.Abs.end());
  return out;
}
Result<BigInt> ParseBigIntForm(std::span<const uint8_t> d) {
  BigInt b;
  if (d.empty()) return b;  // Go writes a nil *big.Int so
  if (d[0] >> 1 != 1)
    return FailText(fmt::format("Int.GobDecode: encoding version {} not supported", d[0] >> 1));
  size_t i = 1;
  while (i < d.size() && d[i] == 0) i++;
  // Leading zeros are dropped and zero loses its sign, so each number has one form in memory
  // however it was sent.
  b.Abs.assign(d.begin() + i, d.end());
  b.Neg = (d[0] & 1) && !b.Abs.empty();
  return b;
}

// Call this with Time or BigInt: what is not Time is treated as a big integer. A null time is
// written as Time::Zero(), a null big integer as zero.
Result<Bytes> SelfForm(Self s, const Value& v) {
  if (s == Self::Time) {
    if (v.IsNull()) return TimeForm(Time::Zero());
    if (v.kind() != Kind::Time)
      return FailText(fmt::format("gob: value of kind {} is not a time", pv::KindName(v.kind())));
    return TimeForm(v.AsTime());
  }
  auto b = BigIntOf(v);
  if (!b) return Fail(b.error());
  return BigIntForm(*b);
}

// ---- reading values the writer is given ----

Error Mismatch(const Value& v, const TypeDesc* t) {
  return GobErr(
      fmt::format("cannot write a value of kind {} as {}", pv::KindName(v.kind()), GoName(t)));
}

// Null counts as zero, and an unsigned value is accepted while it fits in int64. Floats are
// refused even when they hold a whole number.
Result<int64_t> SignedOf(const Value& v, const TypeDesc* t) {
  int64_t x;
  if (v.IsNull()) return 0;
  if (v.kind() == Kind::Int)
    x = v.AsInt();
  else if (v.kind() == Kind::Uint && v.AsUint() <= uint64_t(std::numeric_limits<int64_t>::max()))
    x = int64_t(v.AsUint());
  else
    return Fail(Mismatch(v, t));
  int bits = t->kind == TypeKind::Int8    ? 8
             : t->kind == TypeKind::Int16 ? 16
             : t->kind == TypeKind::Int32 ? 32
                                          : 64;
  // For int8 the bounds are -128 and 128, the upper one excluded, so 127 passes and 128 fails. The
  // width test comes first because the limit for 64 bits does not fit in int64.
  if (bits < 64 && (x < -(int64_t(1) << (bits - 1)) || x >= (int64_t(1) << (bits - 1))))
    return Fail(GobErr(fmt::format("value {} out of range for {}", x, GoName(t))));
  return x;
}
// The unsigned twin of SignedOf: a signed value is accepted if it is not negative, and null counts
// as zero.
Result<uint64_t> UnsignedOf(const Value& v, const TypeDesc* t) {
  uint64_t x;
  if (v.IsNull()) return 0;
  if (v.kind() == Kind::Uint)
    x = v.AsUint();
  else if (v.kind() == Kind::Int && v.AsInt() >= 0)
    x = uint64_t(v.AsInt());
  else
    return Fail(Mismatch(v, t));
  int bits = t->kind == TypeKind::Uint8    ? 8
             : t->kind == TypeKind::Uint16 ? 16
             : t->kind == TypeKind::Uint32 ? 32
                                           : 64;
  // For uint8 the limit is 1 << 8, so 255 passes and 256 fails. Testing the width first avoids a
  // shift by 64, which is undefined.
  if (bits < 64 && x >= (uint64_t(1) << bits))
    return Fail(GobErr(fmt::format("value {} out of range for {}", x, GoName(t))));
  return x;
}
// Integers are accepted as well, but those beyond 2^53 may be rounded by the conversion.
Result<double> FloatOf(const Value& v, const TypeDesc* t) {
  double d;
  switch (v.kind()) {
    case Kind::Null:
      return 0.0;
    case Kind::Float:
      d = v.AsFloat();
      break;
    case Kind::Int:
      d = double(v.AsInt());
      break;
    case Kind::Uint:
      d = double(v.AsUint());
      break;
    default:
      return Fail(Mismatch(v, t));
  }
  if (t->kind == TypeKind::Float32) d = double(float(d));  // what a float32 holds
  return d;
}
// Text or byte string contents.
Result<std::string_view> RawOf(const Value& v, const TypeDesc* t) {
  // The view points into v, so v must outlive it. Text and byte strings stand in for each other
  // here; null gives an empty view.
  switch (v.kind()) {
    case Kind::Null:
      return std::string_view();
    case Kind::Text:
      return std::string_view(v.AsText());
    case Kind::Bytes:
      return std::string_view(reinterpret_cast<const char*>(v.AsBytes().data()),
                              v.AsBytes().size());
    default:
      return Fail(Mismatch(v, t));
  }
}

// Field i of a record described by rd, from a record value (of that description, or by name
// from another) or a map with text keys.
Value FieldOf(const Value& v, const RecordDesc* rd, size_t i) {
  // A missing field comes back as null, which the writer treats as zero. A record of the same
  // description is read by position, one of another description by field name.
  const std::string& name = rd->fields[i].name;
  if (v.kind() == Kind::Record) {
    const Record& r = v.AsRecord();
    if (r.desc == rd) return i < r.fields.size() ? r.fields[i] : Value();
    int at = r.desc ? r.desc->Find(name) : -1;
    return at >= 0 && size_t(at) < r.fields.size() ? r.fields[at] : Value();
  }
  if (v.kind() == Kind::Map) {
    // Two passes, so that an exact key wins over one that differs in case, whatever order the
    // entries have. With keys "name" and "Name", field Name takes the second.
    for (const auto& [k, e] : v.AsMap())
      if (k.kind() == Kind::Text && k.AsText() == name) return e;
    for (const auto& [k, e] : v.AsMap())
      if (k.kind() == Kind::Text && pv::EqualFold(k.AsText(), name)) return e;
  }
  return Value();
}

// Whether a record field holding v is left out.
bool IsZeroField(const Value& v, const TypeDesc* t) {
  // Record fields holding zero are not sent, and the reader leaves the local field as it was. This
  // applies to record fields alone: list elements, map entries and top-level values are written
  // even when zero.
  switch (t->kind) {
    case TypeKind::Pointer: {
      if (v.IsNull()) return true;
      const TypeDesc* e = Base(t);
      // A pointer that is set is sent when it leads to a record, array, time or big integer,
      // however empty. For other targets the target decides, so a pointer to 0 is left out like 0
      // itself.
      if (SelfKind(e) != Self::None || e->kind == TypeKind::Record || e->kind == TypeKind::Array)
        return false;
      return IsZeroField(v, e);
    }
    case TypeKind::Record:
    case TypeKind::Array:
      return false;  // always written (a big integer too, as Go does)
    case TypeKind::Time:
      if (v.IsNull()) return true;
      if (v.kind() != Kind::Time) return false;
      // A zero moment that carries a zone name or an offset is still sent, because dropping it
      // would lose the zone.
      return v.AsTime().IsZero() && v.AsTime().Offset == 0 && v.AsTime().Zone.empty();
    case TypeKind::Map:
      // An empty map that is not null is sent with a count of 0, whereas an empty list or text is
      // left out.
      return v.IsNull();
    case TypeKind::Any:
    case TypeKind::Func:
      return v.IsNull();
    case TypeKind::Slice:
      if (v.IsNull()) return true;
      if (v.kind() == Kind::List) return v.AsList().empty();
      if (v.kind() == Kind::Bytes) return v.AsBytes().empty();
      if (v.kind() == Kind::Text) return v.AsText().empty();
      return false;
    case TypeKind::String:
    case TypeKind::Bytes:
      if (v.IsNull()) return true;
      if (v.kind() == Kind::Text) return v.AsText().empty();
      if (v.kind() == Kind::Bytes) return v.AsBytes().empty();
      return false;
    case TypeKind::Bool:
      return v.IsNull() || (v.kind() == Kind::Bool && !v.AsBool());
    default:
      switch (v.kind()) {
        case Kind::Null:
          return true;
        case Kind::Int:
          return v.AsInt() == 0;
        case Kind::Uint:
          return v.AsUint() == 0;
        case Kind::Float:
          return v.AsFloat() == 0;  // -0 too
        default:
          return false;
      }
  }
}

// Whether every type reachable from t (values of any type aside) can be written.
Status CheckEncodable(const TypeDesc* t, std::unordered_set<const TypeDesc*>& seen, int depth) {
  // Runs before a value's bytes are produced, so an unsupported type is reported before any
  // output. Values of any type are not followed here; EncodeInterface checks each one's type when
  // it meets it.
  t = Base(t);
  // Each type is checked once. This also ends the walk for recursive types, where a record leads
  // back to itself.
  if (!seen.insert(t).second) return {};
  if (depth > kMaxDepth) return Fail(GobErr("type nested too deeply"));
  if (SelfKind(t) != Self::None || IsBytesType(t)) return {};
  switch (t->kind) {
    case TypeKind::Func:
      return Fail(GobErr(fmt::format("can't encode type {}", GoName(t))));
    case TypeKind::Slice:
    case TypeKind::Array:
      return CheckEncodable(Elem(t), seen, depth + 1);
    case TypeKind::Map:
      if (auto st = CheckEncodable(KeyOf(t), seen, depth + 1); !st) return st;
      return CheckEncodable(Elem(t), seen, depth + 1);
    case TypeKind::Record: {
      if (!t->record) return Fail(GobErr("record type without a description"));
      auto sent = SentFields(t->record);
      // A record whose fields are all unexported or functions is refused, while one declared with
      // no fields passes and is sent empty.
      if (!t->record->fields.empty() && sent.empty())
        return Fail(GobErr(fmt::format("type {} has no exported fields", t->record->name)));
      for (size_t i : sent)
        if (auto st = CheckEncodable(t->record->fields[i].type, seen, depth + 1); !st) return st;
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

// ---- registry and numbering ----

void GobRegister(const std::string& name, const TypeDesc* t) {
  // A type must be registered before a value of it can be written inside a value of any type. The
  // name is what the stream carries, so the reading side has to know the same one.
  if (name.empty()) Fatal("gob: attempt to register empty name");
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  RegisterLocked(r, name, t, true);
}

// Returns null for an unknown name. DecodeInterface then builds the value from the wire
// description instead of failing.
const TypeDesc* GobRegistered(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.by_name.find(std::string(name));
  return it == r.by_name.end() ? nullptr : it->second;
}

std::string GobTypeName(const TypeDesc* t) { return GoName(t); }

// Encoders created without a table share this one, so a type's number depends on which types the
// process met first. Readers learn the numbers from the stream and do not depend on them.
GobTypeIds& GobTypeIds::Process() {
  static auto* ids = new GobTypeIds();  // the process's numbering, never torn down
  return *ids;
}

namespace {
// The type's own name, as Go's reflect gives it: records, Time and Int have one; lists, maps,
// arrays and pointers do not.
std::string OwnName(const TypeDesc* t) {
  switch (SelfKind(t)) {
    case Self::Time:
      return "Time";
    case Self::BigInt:
      return "Int";
    case Self::None:
      break;
  }
  if (t->kind == TypeKind::Record && t->record) return t->record->name;
  return "";
}
// Such pointers are described without a name and under a number of their own, so the writer has to
// tell them from the plain type.
bool IsPointerToSelf(const TypeDesc* t) {
  return t->kind == TypeKind::Pointer && SelfKind(Base(t)) != Self::None;
}
// The name a type met as a top-level value (or inside a value of any type) is described by.
std::string TopName(const TypeDesc* t) { return IsPointerToSelf(t) ? "" : OwnName(Base(t)); }
// Met as a record field: its own name, else its spelling.
std::string FieldName(const TypeDesc* t) {
  std::string n = OwnName(Base(t));
  return n.empty() ? GoName(Base(t)) : n;
}
}  // namespace

// Numbers the type and those of its parts that are sent. Run it before writing descriptions, which
// look the numbers up. Id, Lookup and PointerId each take the mutex and must not call one another.
int64_t GobTypeIds::Id(const TypeDesc* t) {
  std::lock_guard lk(mu_);
  return BuildLocked(t, TopName(t ? t : AnyType()));
}

GobTypeIds::Entry GobTypeIds::Lookup(const TypeDesc* t) {
  std::lock_guard lk(mu_);
  const TypeDesc* b = Base(t);
  if (int64_t p = PredefinedId(b); p) return Entry{p, ""};
  auto it = ids_.find(TypeKey(b));
  if (it != ids_.end()) return it->second;
  return Entry{BuildLocked(b, ""), ""};  // not reached: types are numbered before use
}

// Gives the number that stands inside the description of a pointer to a self-encoded type. The
// leading "*" keeps its key apart from the others, which are built from types with their outer
// pointers stripped.
int64_t GobTypeIds::PointerId(const TypeDesc* base) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = ids_.emplace("*" + TypeKey(base), Entry{});
  if (fresh) it->second.id = next_++;
  return it->second.id;
}

// Numbers the way Go does: a record takes its number before its fields' types, lists, arrays
// and maps after their parts'. The name is the one the type is first met under.
int64_t GobTypeIds::BuildLocked(const TypeDesc* given, const std::string& name) {
  const TypeDesc* t = Base(given);
  if (int64_t p = PredefinedId(t); p) return p;
  std::string key = TypeKey(t);
  // For a list or map still under construction this returns 0, which settle below acts on.
  if (auto it = ids_.find(key); it != ids_.end()) return it->second.id;
  if (SelfKind(t) != Self::None) return (ids_[key] = Entry{next_++, name}).id;
  // Take S = []R where R has a field of type S. S is entered with 0, R takes n, and the field
  // finds S still at 0, so S takes n+1 here. When S itself is finished it keeps that number.
  auto settle = [&](const TypeDesc* part, int64_t id) {
    // a part still being built (a recursive type) takes its number here
    if (id == 0) ids_[TypeKey(Base(part))].id = next_++;
  };
  switch (t->kind) {
    case TypeKind::Record: {
      int64_t id = next_++;
      // Stored before the fields are visited, so a record that refers to itself finds its number
      // and the recursion ends.
      ids_[key] = Entry{id, name};
      for (size_t i : SentFields(t->record)) {
        const TypeDesc* f = t->record->fields[i].type;
        settle(f, BuildLocked(f, FieldName(f)));
      }
      return id;
    }
    case TypeKind::Slice:
    case TypeKind::Array:
    case TypeKind::Map: {
      // The entry with 0 marks the type as under construction and stops a recursive type from
      // being built again.
      ids_[key] = Entry{0, name};
      if (t->kind == TypeKind::Map) BuildLocked(KeyOf(t), "");
      const TypeDesc* e = Elem(t);
      // The name matters if the element type is met here for the first time. A slice passes on the
      // element's own name; pointer elements and the elements of arrays and maps get an empty one.
      int64_t eid = BuildLocked(
          e, t->kind == TypeKind::Slice && e->kind != TypeKind::Pointer ? OwnName(e) : "");
      Entry& self = ids_[key];
      // A mention of this type inside its own element may already have given it a number, which
      // must be kept.
      if (self.id == 0) self.id = next_++;
      int64_t id = self.id;
      if (t->kind == TypeKind::Slice) settle(e, eid);
      return id;
    }
    default:
      return 0;
  }
}

// ---- writing ----

struct GobWriter {
  // One writer serves a single Encode call. The numbering and the sent set belong to others and
  // are changed through these references, so both must outlive the writer.
  GobTypeIds& ids;
  std::unordered_set<std::string>& sent;
  std::vector<std::string> added;  // types described by this value, undone on failure
  std::vector<Bytes*> writers;     // where descriptions met inside values of any type go
  int depth = 0;

  // Closes b as one counted unit at the end of w and empties b for reuse. The limit is checked
  // first, so a refused message leaves w unchanged. The two must be different buffers.
  Status WriteMessage(Bytes& w, Bytes& b) {
    if (b.size() >= kGobMaxMessage) return Fail(GobErr("encoder: message too big"));
    AppendUint(w, b.size());
    w.insert(w.end(), b.begin(), b.end());
    b.clear();
    return {};
  }

  // Fields are announced by their distance from the previous one, starting from -1, and 0 ends the
  // record. The number is field 1: after a name its distance is 1, and without one it is 2.
  void AppendCommon(Bytes& b, const std::string& name, int64_t id) {
    AppendUint(b, 1);  // the common part is field 0 of every description
    if (!name.empty()) {
      AppendUint(b, 1);
      AppendText(b, name);
    }
    AppendUint(b, name.empty() ? 2 : 1);
    AppendInt(b, id);
    AppendUint(b, 0);
  }

  // The first byte selects the form by the same distances: 1 to 5 for array, slice, record, map
  // and self-encoded. RecvType reads them as fields 0 to 4, so the two must stay in step.
  void AppendDescription(Bytes& b, const TypeDesc* given, int64_t id) {
    const TypeDesc* t = Base(given);
    std::string name = ids.Lookup(t).name;
    if (SelfKind(t) != Self::None) {
      int64_t common = id;
      if (IsPointerToSelf(given)) {  // Go describes the pointer type itself
        common = ids.PointerId(t);
        name.clear();
      }
      AppendUint(b, 5);  // field 4: made for this encoding
      AppendCommon(b, name, common);
    } else {
      switch (t->kind) {
        case TypeKind::Array:
          AppendUint(b, 1);
          AppendCommon(b, name, id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(Elem(t)).id);
          // Zero is left out, as in any record, and the reader's default length of 0 fills it in.
          if (t->len) {
            AppendUint(b, 1);
            AppendInt(b, int64_t(t->len));
          }
          break;
        case TypeKind::Slice:
          AppendUint(b, 2);
          AppendCommon(b, name, id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(Elem(t)).id);
          break;
        case TypeKind::Record: {
          AppendUint(b, 3);
          AppendCommon(b, name, id);
          auto fields = SentFields(t->record);
          if (!fields.empty()) {
            AppendUint(b, 1);
            AppendUint(b, fields.size());
            // Each field is a small record of its own with name, type number and end mark. Its
            // place in this list is the field number that EncodeStruct counts with.
            for (size_t i : fields) {
              const auto& f = t->record->fields[i];
              AppendUint(b, 1);
              AppendText(b, f.name);
              AppendUint(b, 1);
              AppendInt(b, ids.Lookup(f.type).id);
              AppendUint(b, 0);
            }
          }
          break;
        }
        case TypeKind::Map:
          AppendUint(b, 4);
          AppendCommon(b, name, id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(KeyOf(t)).id);
          AppendUint(b, 1);
          AppendInt(b, ids.Lookup(Elem(t)).id);
          break;
        default:
          break;
      }
    }
    AppendUint(b, 0);  // end of the kind's description
    AppendUint(b, 0);  // end of the type description
  }

  // Describes t and then the types of its parts, each description closing the unit b into w.
  Status SendType(Bytes& w, Bytes& b, const TypeDesc* given, bool& described) {
    // On return, described tells whether a description was written; predefined types and types
    // already sent give false. The numbers must exist by now, because Lookup is used for t and its
    // parts.
    const TypeDesc* t = Base(given);
    described = false;
    if (SelfKind(t) == Self::None) {
      if (IsBytesType(t)) return {};
      if (t->kind != TypeKind::Slice && t->kind != TypeKind::Array && t->kind != TypeKind::Map &&
          t->kind != TypeKind::Record)
        return {};
    }
    std::string key = TypeKey(t);
    if (sent.contains(key)) return {};
    int64_t id = ids.Lookup(t).id;
    // A negative number announces a description, a positive one a value. Both start their unit, so
    // the reader can tell them apart at once.
    AppendInt(b, -id);
    // The type goes in as given, with its pointer, because a pointer to a time or big integer is
    // described differently.
    AppendDescription(b, given, id);
    if (auto st = WriteMessage(w, b); !st) return st;
    // Marked before the parts are visited; otherwise a record that contains itself would be
    // described without end.
    sent.insert(key);
    added.push_back(key);
    described = true;
    bool sub;
    if (SelfKind(t) != Self::None) return {};
    switch (t->kind) {
      case TypeKind::Record:
        // This loop also meets exported function fields, which SentFields leaves out. They do no
        // harm, since the kind test at the top returns for them.
        for (const auto& f : t->record->fields)
          if (IsExported(f.name))
            if (auto st = SendType(w, b, f.type, sub); !st) return st;
        return {};
      case TypeKind::Slice:
      case TypeKind::Array:
        return SendType(w, b, Elem(t), sub);
      case TypeKind::Map:
        if (auto st = SendType(w, b, KeyOf(t), sub); !st) return st;
        return SendType(w, b, Elem(t), sub);
      default:
        return {};
    }
  }

  Status SendTypeDescriptor(Bytes& w, Bytes& b, const TypeDesc* given) {
    std::string key = TypeKey(Base(given));
    if (sent.contains(key)) return {};
    bool described = false;
    if (auto st = SendType(w, b, given, described); !st) return st;
    // Types that need no description, such as int, are marked as well, so the next value of the
    // type returns at the first test.
    if (!described) {
      sent.insert(key);
      added.push_back(key);
    }
    return {};
  }

  // The destructor restores the depth on each way out, including the many early returns on errors.
  struct Deeper {
    int& d;
    explicit Deeper(int& x) : d(x) { d++; }
    ~Deeper() { d--; }
  };

  // A value as the top level writes it: a record by the record rule, anything else as a lone
  // field 0.
  Status EncodeTop(Bytes& b, const Value& v, const TypeDesc* t) {
    t = Base(t);
    if (t->kind == TypeKind::Record && SelfKind(t) == Self::None)
      return EncodeStruct(b, v, t->record);
    // This lone 0 is what DecodeTop and SkipTop expect before a value that is not a record. The
    // int 5 travels as 03 04 00 0A: three bytes, type 2, the 0, and 5 doubled.
    AppendUint(b, 0);
    return EncodeValue(b, v, t);
  }

  Status EncodeStruct(Bytes& b, const Value& v, const RecordDesc* rd) {
    Deeper g(depth);
    if (depth > kMaxDepth) return Fail(GobErr("value nested too deeply"));
    // Null is accepted and written as a record whose fields are all null. A map with text keys can
    // stand in for a record.
    if (!v.IsNull() && v.kind() != Kind::Record && v.kind() != Kind::Map)
      return Fail(GobErr(
          fmt::format("cannot write a value of kind {} as {}", pv::KindName(v.kind()), rd->name)));
    auto fields = SentFields(rd);
    int64_t last = -1;
    for (size_t j = 0; j < fields.size(); j++) {
      size_t i = fields[j];
      const TypeDesc* ft = rd->fields[i].type ? rd->fields[i].type : AnyType();
      Value fv = v.IsNull() ? Value() : FieldOf(v, rd, i);
      if (IsZeroField(fv, ft)) continue;
      // The distance is counted in sent fields, not in declared ones. If only fields 0 and 3 hold
      // something, the distances are 1 and 3.
      AppendUint(b, uint64_t(int64_t(j) - last));
      last = int64_t(j);
      if (auto st = EncodeValue(b, fv, ft); !st) return st;
    }
    AppendUint(b, 0);
    return {};
  }

  // A value of type t, written even when zero.
  Status EncodeValue(Bytes& b, const Value& v, const TypeDesc* t) {
    // The depth limit also stops a value that is nested without end through lists or maps.
    Deeper g(depth);
    if (depth > kMaxDepth) return Fail(GobErr("value nested too deeply"));
    // A null pointer has no form inside a list or map, so it is an error here. Record fields
    // holding one do not get this far, because IsZeroField drops them.
    if (t->kind == TypeKind::Pointer) {
      if (v.IsNull()) return Fail(GobErr("encodeArray: nil element"));
      return EncodeValue(b, v, Base(t));
    }
    // Comes before the switch, where a big integer would be taken for an ordinary record and a
    // time would match no case.
    if (Self s = SelfKind(t); s != Self::None) {
      auto form = SelfForm(s, v);
      if (!form) return Fail(form.error());
      AppendRaw(b, form->data(), form->size());
      return {};
    }
    if (IsBytesType(t)) {
      // Each element must fit in uint8: the list [1, 255] becomes two bytes, while 256 or -1 fails
      // the whole value.
      if (v.kind() == Kind::List) {  // a list of small numbers
        Bytes raw;
        const TypeDesc* u8 = pv::detail::Basic(TypeKind::Uint8);
        for (const auto& e : v.AsList()) {
          auto x = UnsignedOf(e, u8);
          if (!x) return Fail(x.error());
          raw.push_back(uint8_t(*x));
        }
        AppendRaw(b, raw.data(), raw.size());
        return {};
      }
      auto r = RawOf(v, t);
      if (!r) return Fail(r.error());
      AppendText(b, *r);
      return {};
    }
    switch (t->kind) {
      case TypeKind::Any:
        return EncodeInterface(b, v);
      case TypeKind::Bool:
        if (!v.IsNull() && v.kind() != Kind::Bool) return Fail(Mismatch(v, t));
        AppendUint(b, !v.IsNull() && v.AsBool() ? 1 : 0);
        return {};
      case TypeKind::String: {
        auto r = RawOf(v, t);
        if (!r) return Fail(r.error());
        AppendText(b, *r);
        return {};
      }
      case TypeKind::Float32:
      case TypeKind::Float64: {
        auto d = FloatOf(v, t);
        if (!d) return Fail(d.error());
        AppendFloat(b, *d);
        return {};
      }
      case TypeKind::Slice:
      case TypeKind::Array: {
        static const List empty;
        if (!v.IsNull() && v.kind() != Kind::List) return Fail(Mismatch(v, t));
        const List& l = v.IsNull() ? empty : v.AsList();
        const TypeDesc* et = Elem(t);
        // The wire length of an array must match its type. An empty or null list is filled up with
        // zero elements, so a null [3]int is written as count 3 and three zeros. Any other wrong
        // length is an error.
        if (t->kind == TypeKind::Array && l.size() != t->len) {
          if (!l.empty())
            return Fail(
                GobErr(fmt::format("array of {} elements written as {}", l.size(), GoName(t))));
          AppendUint(b, t->len);  // a null array: its zero elements
          Value zero = pv::ZeroOf(et);
          for (size_t i = 0; i < t->len; i++)
            if (auto st = EncodeValue(b, zero, et); !st) return st;
          return {};
        }
        AppendUint(b, l.size());
        for (const auto& e : l)
          if (auto st = EncodeValue(b, e, et); !st) return st;
        return {};
      }
      case TypeKind::Map: {
        if (v.IsNull()) {
          AppendUint(b, 0);
          return {};
        }
        if (v.kind() != Kind::Map) return Fail(Mismatch(v, t));
        // Entries go out in the order the map holds them, without sorting.
        AppendUint(b, v.AsMap().size());
        for (const auto& [k, e] : v.AsMap()) {
          if (auto st = EncodeValue(b, k, KeyOf(t)); !st) return st;
          if (auto st = EncodeValue(b, e, Elem(t)); !st) return st;
        }
        return {};
      }
      case TypeKind::Record:
        if (!t->record) return Fail(GobErr("record type without a description"));
        return EncodeStruct(b, v, t->record);
      case TypeKind::Func:
        return Fail(GobErr(fmt::format("can't encode type {}", GoName(t))));
      default:
        break;
    }
    if (IsSignedKind(t->kind)) {
      auto x = SignedOf(v, t);
      if (!x) return Fail(x.error());
      AppendInt(b, *x);
      return {};
    }
    if (IsUnsignedKind(t->kind)) {
      auto x = UnsignedOf(v, t);
      if (!x) return Fail(x.error());
      AppendUint(b, *x);
      return {};
    }
    return Fail(Mismatch(v, t));
  }

  // A value of any type: its registered name, the descriptions its type still needs (each
  // closing the unit under construction), its type number, then its counted encoding.
  Status EncodeInterface(Bytes& b, const Value& v) {
    // An empty name is the whole encoding of a null value; DecodeInterface stops there too.
    if (v.IsNull()) {
      AppendUint(b, 0);
      return {};
    }
    // The type is taken from the value, since a value of any type brings no declared one. An
    // integer therefore travels as int or uint at full width.
    const TypeDesc* it = Infer(v);
    if (!it) return Fail(GobErr("cannot write a record without a description"));
    auto name = NameOf(it);
    if (!name) return Fail(GobErr("type not registered for interface: " + GoName(it)));
    std::unordered_set<const TypeDesc*> seen;
    if (auto st = CheckEncodable(it, seen, 0); !st) return st;
    AppendText(b, *name);
    // Numbering comes before SendTypeDescriptor, which looks the numbers up.
    int64_t id = ids.Id(it);
    // If a description is needed, its number and body are appended to b after the name, and that
    // unit is closed into the enclosing buffer. The rest of the value then continues in the
    // emptied b.
    if (auto st = SendTypeDescriptor(*writers.back(), b, it); !st) return st;
    AppendInt(b, id);
    // While the inner value is built, b is the enclosing buffer for descriptions that nested
    // values of any type need.
    writers.push_back(&b);
    Bytes data;
    // The status is kept until after the pop, so the stack of buffers is restored on failure too.
    auto st = EncodeTop(data, v, it);
    writers.pop_back();
    if (!st) return st;
    // The inner value needs its own buffer because its byte count goes in front of it.
    return WriteMessage(b, data);
  }
};

// A null table selects the shared one of the process. A table passed in is not owned and must
// outlive the encoder.
GobEncoder::GobEncoder(GobTypeIds* ids) : ids_(ids ? ids : &GobTypeIds::Process()) {}

Status GobEncoder::Encode(const Value& v, const TypeDesc* t) {
  // Without a concrete type the value has to supply one, which null cannot do. With a concrete
  // type that is not a pointer, null is written as that type's zero.
  if (!t || Base(t)->kind == TypeKind::Any) {
    if (v.IsNull()) return Fail(GobErr("cannot encode nil value"));
    t = Infer(v);
    if (!t) return Fail(GobErr("cannot write a record without a description"));
  }
  if (v.IsNull() && t->kind == TypeKind::Pointer)
    return Fail(GobErr("cannot encode nil pointer of type " + GoName(t)));
  // The pointer form is kept because numbering and description treat pointers to self-encoded
  // types specially.
  const TypeDesc* given = t;
  t = Base(t);
  std::unordered_set<const TypeDesc*> seen;
  if (auto st = CheckEncodable(t, seen, 0); !st) return st;
  // Every number the descriptions will look up is assigned here, before anything is written.
  int64_t id = ids_->Id(given);

  std::lock_guard lk(mu_);
  size_t start = out_.size();
  GobWriter w{*ids_, sent_, {}, {&out_}};
  Bytes b;
  Status st = w.SendTypeDescriptor(out_, b, given);
  if (st) {
    AppendInt(b, id);
    st = w.EncodeTop(b, v, t);
  }
  if (st) st = w.WriteMessage(out_, b);
  // A failed value must leave no trace. Bytes are cut back to the start, and the types it
  // described are forgotten, since a later value would otherwise rely on descriptions no longer in
  // the stream. Numbers already assigned stay.
  if (!st) {
    out_.resize(start);
    for (const auto& k : w.added) sent_.erase(k);
  }
  return st;
}

// Hands out a copy and leaves the stream open: later values are appended and do not repeat
// descriptions already sent.
Bytes GobEncoder::Data() const {
  std::lock_guard lk(mu_);
  return out_;
}
Bytes GobEncoder::Take() {
  std::lock_guard lk(mu_);
  Bytes out = std::move(out_);
  // A vector that was moved from has an unspecified state, so it is emptied explicitly.
  out_.clear();
  sent_.clear();  // the taken bytes carried the descriptions; a new stream starts
  return out;
}

// ---- reading ----

namespace {
// One type as the sender described it. The part numbers may name types that have not arrived yet,
// because a record is described before its parts, so they are looked up when a value is decoded.
struct WireType {
  enum Form { Array, Slice, Struct, Map, SelfGob, SelfBinary, SelfText } form = Struct;
  std::string name;
  int64_t elem = 0;
  int64_t key = 0;
  int64_t len = 0;
  // In wire order: the index is the field number that the distances count.
  std::vector<std::pair<std::string, int64_t>> fields;
};

// Builds a text by which DecodeMap finds equal keys. The first letter keeps kinds apart, so the
// text "1" gives s1 and the number 1 gives u1, while signed and unsigned 1 share a form. An empty
// result means the kind is not compared; the empty text still gives "s".
std::string KeyText(const Value& k) {
  switch (k.kind()) {
    case Kind::Null:
      return "n";
    case Kind::Bool:
      return k.AsBool() ? "t" : "f";
    case Kind::Int:
      return k.AsInt() >= 0 ? fmt::format("u{}", k.AsInt()) : fmt::format("i{}", k.AsInt());
    case Kind::Uint:
      return fmt::format("u{}", k.AsUint());
    case Kind::Float:
      return fmt::format("d{}", k.AsFloat());
    case Kind::Text:
      return "s" + k.AsText();
    case Kind::Bytes:
      return "b" + std::string(k.AsBytes().begin(), k.AsBytes().end());
    case Kind::Time:
      return fmt::format("T{}.{}", k.AsTime().Unix, k.AsTime().Nsec);
    default:
      return {};
  }
}
}  // namespace

// Walks the input with pos, which may not pass end, the end of the current message. Methods return
// false once err is set, and callers pass that straight up. The input is a view, so its bytes must
// stay alive as long as the decoder is used.
struct GobReader {
  std::span<const uint8_t> in;
  size_t max_input;
  size_t pos = 0;  // next unread byte of the stream
  size_t end = 0;  // end of the current message
  Error err;       // the first failure; the reader stays failed
  int depth = 0;
  size_t budget = kMaxElements;  // elements this read may still build
  // Learnt descriptions stay for the whole stream. Decoding holds references to entries while
  // nested values add new ones, which unordered_map allows: growth does not move its elements.
  std::unordered_map<int64_t, WireType> types;
  // Per value read: what was found out about wire types against local ones.
  std::map<std::pair<int64_t, const TypeDesc*>, bool> compat;
  std::map<std::pair<int64_t, const RecordDesc*>, std::vector<int>> plans;

  // Returns false so that callers can report and leave in one statement. Later messages are
  // dropped, as the first one names the cause.
  bool Failed(std::string msg) {
    if (!err) err = GobErr(std::move(msg));
    return false;
  }

  struct Deeper {
    GobReader& r;
    explicit Deeper(GobReader& x) : r(x) { r.depth++; }
    ~Deeper() { r.depth--; }
    bool ok() const { return r.depth <= kMaxDepth || r.Failed("data nested too deeply"); }
  };

  // The inverse of AppendUint: FE announces two bytes, so FE 01 2C gives 300. More than eight
  // bytes cannot fit and are refused. A longer form than needed is accepted, so FF 05 reads as 5.
  bool ReadUint(uint64_t& x) {
    if (pos >= end) return Failed("unexpected EOF");
    uint8_t b = in[pos++];
    if (b < 0x80) {
      x = b;
      return true;
    }
    size_t n = 256 - b;
    if (n > 8) return Failed("invalid uint data length");
    if (end - pos < n) return Failed("unexpected EOF");
    x = 0;
    for (size_t i = 0; i < n; i++) x = x << 8 | in[pos++];
    return true;
  }
  bool ReadInt(int64_t& x) {
    uint64_t u;
    if (!ReadUint(u)) return false;
    // 6 gives 3; 5 has its lowest bit set, so the remaining 2 is complemented to -3.
    x = (u & 1) ? int64_t(~(u >> 1)) : int64_t(u >> 1);
    return true;
  }
  // A byte count: the bytes must lie in the current message.
  bool ReadLen(size_t& n, const char* what) {
    uint64_t u;
    if (!ReadUint(u)) return false;
    if (u > end - pos) return Failed(fmt::format("{} data too long for buffer: {}", what, u));
    n = size_t(u);
    return true;
  }
  // The span points into the input and is not a copy; callers copy what they keep.
  bool ReadRaw(std::span<const uint8_t>& out, const char* what) {
    size_t n;
    if (!ReadLen(n, what)) return false;
    out = in.subspan(pos, n);
    pos += n;
    return true;
  }
  // An element count: every element takes at least one byte of what is left of the stream.
  bool ReadCount(size_t& n, const char* what) {
    uint64_t u;
    if (!ReadUint(u)) return false;
    // Measured against the rest of the stream and not the current message, because descriptions
    // inside a list can split its encoding over several messages. The bound also limits what
    // DecodeList reserves.
    if (u > in.size() - pos) return Failed(fmt::format("{} too big: {} elements", what, u));
    n = size_t(u);
    return true;
  }

  bool NextMessage() {
    // The count lies beyond the old message, so end is first widened to the whole input to let
    // ReadUint reach it, then narrowed to the new message.
    end = in.size();
    uint64_t n;
    if (!ReadUint(n)) return false;
    if (n >= kGobMaxMessage) return Failed("message too big");
    if (n > in.size() - pos) return Failed("unexpected EOF");
    end = pos + size_t(n);
    return true;
  }

  const WireType* Find(int64_t id) {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }
  std::string WireTypeName(int64_t id) {
    static const char* names[] = {"",       "bool",   "int",     "uint",     "float",
                                  "[]byte", "string", "complex", "interface"};
    if (id > 0 && id <= kIdInterface) return names[id];
    const WireType* w = Find(id);
    return w ? w->name : fmt::format("type {}", id);
  }

  // Reads the fields of a fixed description, handing each field number to on_field.
  template <class F>
  bool ReadFixed(int64_t max_field, F&& on_field) {
    // Starting at -1 lets a distance of 1 reach field 0. With max_field 1 and field 0 just read, 1
    // is the largest distance accepted.
    int64_t f = -1;
    for (;;) {
      uint64_t delta;
      if (!ReadUint(delta)) return false;
      if (delta == 0) return true;
      if (delta > uint64_t(max_field - f)) return Failed("field number out of range");
      f += int64_t(delta);
      if (!on_field(f)) return false;
    }
  }
  bool ReadText(std::string& s) {
    std::span<const uint8_t> raw;
    if (!ReadRaw(raw, "string")) return false;
    s.assign(raw.begin(), raw.end());
    return true;
  }
  // The number inside the common part is read and dropped; the one announced in front of the
  // description is used.
  bool ReadCommon(WireType& w) {
    return ReadFixed(1, [&](int64_t f) {
      int64_t id;
      return f == 0 ? ReadText(w.name) : ReadInt(id);
    });
  }

  bool RecvType(int64_t id) {
    // Numbers below 64 belong to the predefined types, and a number can be described once per
    // stream. Redefining one would change types that decoding may be holding.
    if (id < kFirstUserId || types.contains(id)) return Failed("duplicate type received");
    WireType w;
    int forms = 0;
    bool ok = ReadFixed(6, [&](int64_t f) {
      // Counts the forms so that a description with none, or with two that would mix their parts
      // in w, is refused below.
      forms++;
      switch (f) {
        case 0:
          w.form = WireType::Array;
          return ReadFixed(2, [&](int64_t g) {
            return g == 0 ? ReadCommon(w) : g == 1 ? ReadInt(w.elem) : ReadInt(w.len);
          });
        case 1:
          w.form = WireType::Slice;
          return ReadFixed(1, [&](int64_t g) { return g == 0 ? ReadCommon(w) : ReadInt(w.elem); });
        case 2:
          w.form = WireType::Struct;
          return ReadFixed(1, [&](int64_t g) {
            if (g == 0) return ReadCommon(w);
            size_t n;
            if (!ReadCount(n, "field list")) return false;
            for (size_t i = 0; i < n; i++) {
              std::pair<std::string, int64_t> field;
              if (!ReadFixed(1, [&](int64_t h) {
                    return h == 0 ? ReadText(field.first) : ReadInt(field.second);
                  }))
                return false;
              if (field.first.empty())
                return Failed("empty name for remote field of type " + w.name);
              w.fields.push_back(std::move(field));
            }
            return true;
          });
        case 3:
          w.form = WireType::Map;
          return ReadFixed(2, [&](int64_t g) {
            return g == 0 ? ReadCommon(w) : g == 1 ? ReadInt(w.key) : ReadInt(w.elem);
          });
        default:
          w.form = f == 4 ? WireType::SelfGob : f == 5 ? WireType::SelfBinary : WireType::SelfText;
          return ReadFixed(0, [&](int64_t) { return ReadCommon(w); });
      }
    });
    if (!ok) return false;
    if (forms != 1) return Failed("invalid type description");
    if (w.form == WireType::Array && w.len < 0) return Failed("negative array length");
    types.emplace(id, std::move(w));
    return true;
  }

  // Reads descriptions up to the next type number of a value; -1 on failure.
  int64_t TypeSequence(bool in_interface) {
    for (;;) {
      if (pos == end && !NextMessage()) return -1;
      int64_t id;
      if (!ReadInt(id)) return -1;
      if (id >= 0) return id;
      // Negating this value would overflow, so it is refused before the call below. The comma
      // turns Failed's false into the -1 that this method returns.
      if (id == std::numeric_limits<int64_t>::min()) return Failed("invalid type number"), -1;
      if (!RecvType(-id)) return -1;
      // At the top level a description fills its message. Inside a value of any type, more of the
      // enclosing message may follow.
      if (pos < end) {
        if (!in_interface) return Failed("extra data in buffer"), -1;
        uint64_t skip;
        if (!ReadUint(skip)) return -1;  // the count of the piece that follows
      }
    }
  }

  bool IsDynamic(const TypeDesc* t) { return !t || Base(t)->kind == TypeKind::Any; }

  // Decides whether a wire type can be read into t. Integer widths are not compared, only
  // signedness; DecodeValue checks the range of each value. Text and byte strings are distinct
  // here, although the writer accepts either.
  bool Compatible(int64_t id, const TypeDesc* t) {
    if (IsDynamic(t)) return true;
    t = Base(t);
    // Entering true beforehand ends the recursion for types that contain themselves: the inner
    // question is answered with yes, and the other parts decide.
    auto [it, fresh] = compat.emplace(std::pair{id, t}, true);  // true while in progress
    if (!fresh) return it->second;
    bool ok = false;
    const WireType* w = Find(id);
    if (SelfKind(t) != Self::None) {
      ok = w && (w->form == WireType::SelfGob || w->form == WireType::SelfBinary);
    } else if (IsBytesType(t)) {
      ok = id == kIdBytes;
    } else if (t->kind == TypeKind::Bool) {
      ok = id == kIdBool;
    } else if (t->kind == TypeKind::String) {
      ok = id == kIdString;
    } else if (IsSignedKind(t->kind)) {
      ok = id == kIdInt;
    } else if (IsUnsignedKind(t->kind)) {
      ok = id == kIdUint;
    } else if (IsFloatKind(t->kind)) {
      ok = id == kIdFloat;
    } else if (w) {
      switch (t->kind) {
        case TypeKind::Slice:
          ok = w->form == WireType::Slice && Compatible(w->elem, Elem(t));
          break;
        case TypeKind::Array:
          ok = w->form == WireType::Array && uint64_t(w->len) == t->len &&
               Compatible(w->elem, Elem(t));
          break;
        case TypeKind::Map:
          ok = w->form == WireType::Map && Compatible(w->key, KeyOf(t)) &&
               Compatible(w->elem, Elem(t));
          break;
        case TypeKind::Record:
          // The fields are not compared here. Plan does that by name when such a record is
          // actually read.
          ok = w->form == WireType::Struct && t->record;
          break;
        default:
          break;
      }
    }
    compat[{id, t}] = ok;
    return ok;
  }

  // Which local field each wire field goes to (-1: skipped).
  const std::vector<int>* Plan(int64_t id, const WireType& w, const RecordDesc* rd) {
    // The returned pointer stays valid while nested records add plans of their own, because
    // std::map does not move its entries. DecodeStruct relies on that.
    auto key = std::pair{id, rd};
    if (auto it = plans.find(key); it != plans.end()) return &it->second;
    std::vector<int> plan(w.fields.size(), -1);
    size_t matched = 0;
    for (size_t f = 0; f < w.fields.size(); f++) {
      const auto& [name, fid] = w.fields[f];
      int at = rd->Find(name);
      // Wire fields unknown to the local record are skipped, which lets sender and receiver differ
      // in their fields. A field known on both sides with an unsuitable type is an error.
      if (at < 0 || !IsExported(name)) continue;
      const TypeDesc* ft = rd->fields[at].type ? rd->fields[at].type : AnyType();
      if (Base(ft)->kind == TypeKind::Func) continue;
      if (!Compatible(fid, ft))
        return Failed(fmt::format("wrong type ({}) for received field {}.{}", GoName(ft), w.name,
                                  name)),
               nullptr;
      plan[f] = at;
      matched++;
    }
    // Two records with no field in common are taken for a mix-up. A record without fields, on
    // either side, is let through.
    if (matched == 0 && !SentFields(rd).empty() && !w.fields.empty())
      return Failed("type mismatch: no fields matched compiling decoder for " + rd->name), nullptr;
    return &(plans[key] = std::move(plan));
  }

  // A value as the top level (or a value of any type) carries it.
  bool DecodeTop(int64_t id, const TypeDesc* t, Value& out) {
    // Records carry no leading 0, because their own field distances start at once; other types
    // have one, which is read and checked here.
    if (!Compatible(id, t))
      return Failed(fmt::format("decoding into local type {}, received remote type {}", GoName(t),
                                WireTypeName(id)));
    const WireType* w = Find(id);
    if (w && w->form == WireType::Struct) return DecodeStruct(id, *w, t, out);
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta != 0) return Failed("decode: corrupted data: non-zero delta for singleton");
    return DecodeValue(id, t, out);
  }

  bool DecodeStruct(int64_t id, const WireType& w, const TypeDesc* t, Value& out) {
    Deeper g(*this);
    if (!g.ok()) return false;
    // Without a local record the result is a map from field names to values. It holds the fields
    // that were sent, so those the sender left out as zero are missing.
    const RecordDesc* rd = IsDynamic(t) ? nullptr : Base(t)->record;
    const std::vector<int>* plan = nullptr;
    std::shared_ptr<Record> rec;
    Map fields;
    if (rd) {
      if (!(plan = Plan(id, w, rd))) return false;
      // Starting from a copy of the existing record keeps the old values of fields that were not
      // sent. Copying also leaves the original untouched if decoding fails halfway.
      if (out.kind() == Kind::Record && out.AsRecord().desc == rd)
        rec = std::make_shared<Record>(out.AsRecord());
      else
        rec = pv::NewRecord(rd);
      rec->fields.resize(rd->fields.size());
    }
    int64_t f = -1;
    for (;;) {
      uint64_t delta;
      if (!ReadUint(delta)) return false;
      if (delta == 0) break;
      // Limits f to the fields described: with three fields and field 0 just read, a distance of
      // at most 2 is accepted. This also keeps the index below in range.
      if (delta > w.fields.size() - size_t(f + 1)) return Failed("field number out of range");
      f += int64_t(delta);
      int64_t fid = w.fields[f].second;
      if (!rd) {
        Value v;
        if (!DecodeValue(fid, nullptr, v)) return false;
        fields.emplace_back(Value(w.fields[f].first), std::move(v));
      } else if (int at = (*plan)[f]; at < 0) {
        if (!Skip(fid)) return false;
      } else if (!DecodeValue(fid, rd->fields[at].type, rec->fields[at])) {
        return false;
      }
    }
    out = rd ? Value(std::move(rec)) : Value(std::move(fields));
    return true;
  }

  bool DecodeInterface(Value& out, bool skip) {
    std::span<const uint8_t> name;
    if (!ReadRaw(name, "interface name")) return false;
    if (name.empty()) {
      out = Value();
      return true;
    }
    if (name.size() > kMaxNameLen)
      return Failed(fmt::format("name too long ({} bytes)", name.size()));
    std::string_view n(reinterpret_cast<const char*>(name.data()), name.size());
    // An unknown name gives null here, and the value is then built from its wire description. When
    // skipping, no local type is needed.
    const TypeDesc* reg = skip ? nullptr : GobRegistered(n);
    // Learns the descriptions sent with the value, also when it is skipped, because later values
    // may refer to them.
    int64_t id = TypeSequence(true);
    if (id < 0) return false;
    uint64_t count;
    // The count is read to move past it. The value is walked even when skipped, so its length is
    // not needed.
    if (!ReadUint(count)) return false;
    if (skip) return SkipTop(id);
    // Decodes into a fresh value, so earlier contents of out are replaced and not merged.
    Value v;
    if (!DecodeTop(id, reg, v)) return false;
    out = std::move(v);
    return true;
  }

  // Used when no local type says what the bytes mean.
  bool DecodeSelf(int64_t id, const WireType* w, Value& out) {
    std::span<const uint8_t> raw;
    if (!ReadRaw(raw, "self-encoded value")) return false;
    if (w->form == WireType::SelfText) {
      out = Value(std::string(raw.begin(), raw.end()));
      return true;
    }
    (void)id;
    // Only the description's name tells what the bytes are; what does not parse stays bytes.
    if (w->name == "Time")
      if (auto t = ParseTimeForm(raw)) {
        out = Value(*t);
        return true;
      }
    if (w->name == "Int")
      if (auto b = ParseBigIntForm(raw)) {
        out = pv::ToValue(*b);
        return true;
      }
    out = Value(Bytes(raw.begin(), raw.end()));
    return true;
  }

  // Lists and maps draw on one allowance per Decode call, so nesting does not get round it: 1000
  // lists of 10 inside a list cost 11000. Skip does not draw on it, since it builds nothing.
  bool Spend(size_t n) {
    if (n > budget) return Failed(fmt::format("more than {} elements", kMaxElements));
    budget -= n;
    return true;
  }

  bool DecodeList(const WireType& w, const TypeDesc* et, Value& out) {
    size_t n;
    if (!ReadCount(n, "slice") || !Spend(n)) return false;
    // An array repeats its length with the value, and it must agree with the described one.
    if (w.form == WireType::Array && n != uint64_t(w.len))
      return Failed(fmt::format("array length mismatch: {} != {}", n, w.len));
    // The list is built anew, so old elements of out are dropped, unlike the entries of a map.
    List l;
    l.reserve(n);
    for (size_t i = 0; i < n; i++) {
      Value e = et ? pv::ZeroOf(et) : Value();
      if (!DecodeValue(w.elem, et, e)) return false;
      l.push_back(std::move(e));
    }
    out = Value(std::move(l));
    return true;
  }

  bool DecodeMap(const WireType& w, const TypeDesc* kt, const TypeDesc* et, Value& out) {
    size_t n;
    if (!ReadCount(n, "map") || !Spend(n)) return false;
    Map m;
    std::unordered_map<std::string, size_t> at;
    if (out.kind() == Kind::Map) {  // the sent entries join what is there
      m = out.AsMap();
      for (size_t i = 0; i < m.size(); i++)
        if (auto k = KeyText(m[i].first); !k.empty()) at.emplace(k, i);
    }
    for (size_t i = 0; i < n; i++) {
      Value k = kt ? pv::ZeroOf(kt) : Value();
      Value e = et ? pv::ZeroOf(et) : Value();
      if (!DecodeValue(w.key, kt, k) || !DecodeValue(w.elem, et, e)) return false;
      std::string kx = KeyText(k);
      if (!kx.empty()) {
        // The index offered is where a new entry will land. If the key is already there, its value
        // is replaced in place, so the last value sent wins and the entry keeps its position.
        auto [it, fresh] = at.emplace(kx, m.size());
        if (!fresh) {
          m[it->second].second = std::move(e);
          continue;
        }
      }
      m.emplace_back(std::move(k), std::move(e));
    }
    out = Value(std::move(m));
    return true;
  }

  // A value of wire type id into out, as local type t (nullptr: as the wire describes it).
  bool DecodeValue(int64_t id, const TypeDesc* t, Value& out) {
    Deeper g(*this);
    if (!g.ok()) return false;
    // From here on a null t means that no local type is wanted, and a set t has its pointers
    // stripped.
    if (IsDynamic(t)) t = nullptr;
    if (t) t = Base(t);
    if (id == kIdInterface) {
      if (t) return Failed("interface value for a typed field");
      return DecodeInterface(out, false);
    }
    const WireType* w = nullptr;
    if (id > kIdInterface && !(w = Find(id))) return Failed(fmt::format("unknown type id {}", id));
    // The cases below rely on this check: a set t is of the family the wire type belongs to, so
    // they need to look at its width alone.
    if (t && !Compatible(id, t))
      return Failed(fmt::format("type mismatch: {} for {}", WireTypeName(id), GoName(t)));
    uint64_t u;
    switch (id) {
      case kIdBool:
        if (!ReadUint(u)) return false;
        out = Value(u != 0);
        return true;
      case kIdInt: {
        int64_t x;
        if (!ReadInt(x)) return false;
        // Any sender's integer arrives at full width, so narrow local types are checked here: 200
        // fails for int8 but fits in int16.
        if (t && t->kind != TypeKind::Int && t->kind != TypeKind::Int64) {
          int bits = t->kind == TypeKind::Int8 ? 8 : t->kind == TypeKind::Int16 ? 16 : 32;
          if (x < -(int64_t(1) << (bits - 1)) || x >= (int64_t(1) << (bits - 1)))
            return Failed(fmt::format("value {} out of range for {}", x, GoName(t)));
        }
        out = Value(x);
        return true;
      }
      case kIdUint: {
        if (!ReadUint(u)) return false;
        if (t && t->kind != TypeKind::Uint && t->kind != TypeKind::Uint64) {
          int bits = t->kind == TypeKind::Uint8 ? 8 : t->kind == TypeKind::Uint16 ? 16 : 32;
          if (u >= (uint64_t(1) << bits))
            return Failed(fmt::format("value {} out of range for {}", u, GoName(t)));
        }
        out = Value(u);
        return true;
      }
      case kIdFloat: {
        if (!ReadUint(u)) return false;
        uint64_t bits = __builtin_bswap64(u);
        double d;
        std::memcpy(&d, &bits, 8);
        if (t && t->kind == TypeKind::Float32) {
          // Finite values beyond float's range are refused, while infinities and NaN pass through.
          if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
            return Failed(fmt::format("value {} out of range for float32", d));
          d = double(float(d));
        }
        out = Value(d);
        return true;
      }
      case kIdBytes:
      case kIdString: {
        std::span<const uint8_t> raw;
        if (!ReadRaw(raw, id == kIdBytes ? "[]byte" : "string")) return false;
        if (id == kIdBytes)
          out = Value(Bytes(raw.begin(), raw.end()));
        else
          out = Value(std::string(raw.begin(), raw.end()));
        return true;
      }
      // There is no local type for complex numbers, so this is reached without one. The result is
      // a list of real and imaginary part.
      case kIdComplex: {
        uint64_t re, im;
        if (!ReadUint(re) || !ReadUint(im)) return false;
        double parts[2];
        for (int i = 0; i < 2; i++) {
          uint64_t bits = __builtin_bswap64(i ? im : re);
          std::memcpy(&parts[i], &bits, 8);
        }
        out = Value(List{Value(parts[0]), Value(parts[1])});
        return true;
      }
      default:
        break;
    }
    if (!w) return Failed(fmt::format("unsupported type id {}", id));
    switch (w->form) {
      case WireType::Array:
      case WireType::Slice:
        return DecodeList(*w, t ? Elem(t) : nullptr, out);
      case WireType::Map:
        return DecodeMap(*w, t ? KeyOf(t) : nullptr, t ? Elem(t) : nullptr, out);
      case WireType::Struct:
        return DecodeStruct(id, *w, t, out);
      default:
        break;
    }
    // With a local type, Compatible has made sure that it is a time or a big integer. Bytes that
    // do not parse are an error here, whereas DecodeSelf keeps them as they are.
    if (!t) return DecodeSelf(id, w, out);
    std::span<const uint8_t> raw;
    if (!ReadRaw(raw, "self-encoded value")) return false;
    if (SelfKind(t) == Self::Time) {
      auto tm = ParseTimeForm(raw);
      if (!tm) return Failed(tm.error().String());
      out = Value(*tm);
    } else {
      auto b = ParseBigIntForm(raw);
      if (!b) return Failed(b.error().String());
      out = pv::ToValue(*b);
    }
    return true;
  }

  bool SkipTop(int64_t id) {
    const WireType* w = Find(id);
    if (w && w->form == WireType::Struct) return Skip(id);
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta != 0) return Failed("decode: corrupted data: non-zero delta for singleton");
    return Skip(id);
  }

  // Passes over a value of wire type id. Values of any type are walked, not jumped over, so
  // that descriptions inside them are still learnt.
  bool Skip(int64_t id) {
    // Recursive descriptions can nest as deeply when skipped as when decoded, so the same limit
    // applies.
    Deeper g(*this);
    if (!g.ok()) return false;
    uint64_t u;
    std::span<const uint8_t> raw;
    switch (id) {
      case kIdBool:
      case kIdInt:
      case kIdUint:
      case kIdFloat:
        return ReadUint(u);
      case kIdBytes:
      case kIdString:
        return ReadRaw(raw, "string");
      case kIdComplex:
        return ReadUint(u) && ReadUint(u);
      case kIdInterface: {
        Value ignored;
        return DecodeInterface(ignored, true);
      }
      default:
        break;
    }
    const WireType* w = Find(id);
    if (!w) return Failed(fmt::format("unknown type id {}", id));
    size_t n;
    switch (w->form) {
      case WireType::Array:
      case WireType::Slice:
        if (!ReadCount(n, "slice")) return false;
        // Checked as in DecodeList, so a malformed array fails whether or not its field is wanted.
        if (w->form == WireType::Array && n != uint64_t(w->len))
          return Failed("length mismatch in ignoreArray");
        for (size_t i = 0; i < n; i++)
          if (!Skip(w->elem)) return false;
        return true;
      case WireType::Map:
        if (!ReadCount(n, "map")) return false;
        for (size_t i = 0; i < n; i++)
          if (!Skip(w->key) || !Skip(w->elem)) return false;
        return true;
      case WireType::Struct: {
        int64_t f = -1;
        for (;;) {
          if (!ReadUint(u)) return false;
          if (u == 0) return true;
          if (u > w->fields.size() - size_t(f + 1)) return Failed("field number out of range");
          f += int64_t(u);
          if (!Skip(w->fields[f].second)) return false;
        }
      }
      default:
        return ReadRaw(raw, "self-encoded value");
    }
  }
};

GobDecoder::GobDecoder(std::span<const uint8_t> in, size_t max_input)
    : r_(std::make_unique<GobReader>()) {
  // The bytes are not copied; the caller keeps them alive while the decoder is used.
  r_->in = in;
  r_->max_input = max_input;
  // The error is stored, since a constructor cannot return one, and the first Decode reports it.
  if (in.size() > max_input)
    r_->err =
        GobErr(fmt::format("input of {} bytes is over the limit of {}", in.size(), max_input));
}
GobDecoder::~GobDecoder() = default;

// Takes the larger of the two positions because the next Decode drops what is left of the current
// message.
bool GobDecoder::AtEnd() const { return std::max(r_->pos, r_->end) >= r_->in.size(); }

Status GobDecoder::Decode(Value& out, const TypeDesc* t) {
  GobReader& r = *r_;
  // A failed stream stays failed: after an error the position is no longer known to be at the
  // start of a message.
  if (r.err) return Fail(r.err);
  // An answer found while a number was not yet described would otherwise outlive the description
  // that arrives later. The learnt types themselves are kept.
  r.compat.clear();
  r.plans.clear();
  r.depth = 0;
  r.budget = kMaxElements;
  r.pos = r.end;  // what a previous value left of its message is dropped
  // The normal end of a stream. It is not stored as a failure, so callers can tell it from damaged
  // data.
  if (r.pos == r.in.size()) return Fail(ErrGobEOF);
  int64_t id = r.TypeSequence(false);
  // Decoding works on a copy, so fields that were not sent keep their old values and out stays
  // unchanged on failure.
  Value v = out;
  if (id < 0 || !r.DecodeTop(id, t, v)) {
    if (!r.err) r.err = GobErr("unexpected EOF");
    return Fail(r.err);
  }
  out = std::move(v);
  return {};
}

// ---- the three wrappers ----

Result<Bytes> Obj2Gob(const Value& v, const TypeDesc* t) {
  // Checked first so that null gives this specific error, even when a type that could write null
  // as its zero is passed.
  if (v.IsNull()) return Fail(ErrGobDataNil);
  // A new encoder for each call makes the result a complete stream that includes all its
  // descriptions.
  GobEncoder enc;
  if (auto st = enc.Encode(v, t); !st) return Fail(st.error());
  return enc.Take();
}

// Reads the first value of the data and ignores what follows. What out already holds serves as
// defaults for fields that were not sent.
Status Gob2Obj(std::span<const uint8_t> data, Value& out, const TypeDesc* t) {
  GobDecoder d(data);
  return d.Decode(out, t);
}

// Gob bytes as base64 text with "-" and "_", padded with "=".
Result<std::string> Obj2Txt(const Value& v, const TypeDesc* t) {
  auto b = Obj2Gob(v, t);
  if (!b) return Fail(b.error());
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const Bytes& d = *b;
  std::string s;
  // Every started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  s.reserve((d.size() + 2) / 3 * 4);
  for (size_t i = 0; i < d.size(); i += 3) {
    // Three bytes are packed into 24 bits and cut into four groups of six. Missing bytes count as
    // zero bits and show as padding: a single byte 04 gives "BA==".
    uint32_t x = uint32_t(d[i]) << 16;
    if (i + 1 < d.size()) x |= uint32_t(d[i + 1]) << 8;
    if (i + 2 < d.size()) x |= d[i + 2];
    s += kAlphabet[x >> 18 & 63];
    s += kAlphabet[x >> 12 & 63];
    s += i + 1 < d.size() ? kAlphabet[x >> 6 & 63] : '=';
    s += i + 2 < d.size() ? kAlphabet[x & 63] : '=';
  }
  return s;
}

}  // namespace tavmira::pub
