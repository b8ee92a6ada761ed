// The dynamic value's operations (kinds, comparison, conversion) and the registries of
// record and type descriptions.
#include "platform/value/value.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/value/record.h"

namespace tavmira::platform::value {

// Indexed by the numeric value of the kind, so the names must stay in the order of the Kind
// enumerators, and a new kind needs its name at the same position.
std::string_view KindName(Kind k) {
  static constexpr std::string_view names[] = {"null",  "bool", "int",    "uint",
                                               "float", "text", "bytes",  "time",
                                               "list",  "map",  "record", "callable"};
  return names[size_t(k)];
}

// 0001-01-01 00:00:00 UTC in Unix seconds.
static constexpr int64_t kZeroUnix = -62135596800LL;

// Zero is the start of year 1, not the Unix epoch: a Time with Unix 0 is not zero. Only the
// instant is compared; the other members do not count.
bool Time::IsZero() const { return Unix == kZeroUnix && Nsec == 0; }
Time Time::Zero() { return Time{kZeroUnix, 0, 0, ""}; }
// Splits one nanosecond count into whole seconds and a remainder: 1500000000 ns gives Unix 1 and
// Nsec 500000000.
Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t;
  t.Unix = ns / 1000000000;
  t.Nsec = int32_t(ns % 1000000000);
  return t;
}

// Reads as "value of kind text is not an integer", so want has to carry its own article where one
// is needed.
static Error KindError(const char* want, const Value& v) {
  return Error::New(std::string("value of kind ") + std::string(KindName(v.kind())) + " is not " +
                    want);
}

// 2^63, exact as a double.
static constexpr double kTwo63 = 9223372036854775808.0;

// Reads the value as a signed integer from a bool, a number or a decimal text; null and the
// remaining kinds fail.
Result<int64_t> Value::ToInt() const {
  switch (kind()) {
    case Kind::Bool:
      return AsBool() ? 1 : 0;
    case Kind::Int:
      return AsInt();
    case Kind::Uint:
      return int64_t(AsUint());
    case Kind::Float: {
      // Outside [-2^63, 2^63) the cast itself is undefined.
      double d = AsFloat();
      // The bounds are uneven because -2^63 fits an int64_t and 2^63 does not. The largest int64_t
      // has no exact double, so the test uses 2^63 with >=.
      if (std::isnan(d) || d < -kTwo63 || d >= kTwo63)
        return pub::Fail(KindError("an integer", *this));
      // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      return int64_t(d);
    }
    case Kind::Text: {
      const std::string& s = AsText();
      if (s.empty()) return pub::Fail(KindError("an integer", *this));
      size_t pos = 0;
      // stoll throws both for text without digits and for a number out of range; either way
      // control falls to the error below.
      try {
        long long x = std::stoll(s, &pos, 10);
        // stoll stops at the first character it cannot use, so the whole text must have been
        // consumed: "12abc" stops at 2 of 5 and is refused.
        if (pos == s.size()) return int64_t(x);
      } catch (...) {
      }
      return pub::FailText("text \"" + s + "\" is not an integer");
    }
    default:
      return pub::Fail(KindError("an integer", *this));
  }
}

Result<uint64_t> Value::ToUint() const {
  switch (kind()) {
    case Kind::Bool:
      return AsBool() ? 1u : 0u;
    case Kind::Int:
      // Wraps modulo 2^64, so -1 becomes 18446744073709551615.
      return uint64_t(AsInt());
    case Kind::Uint:
      return AsUint();
    case Kind::Float: {
      // Negative values wrap as their int64 does; past either bound the cast is undefined.
      double d = AsFloat();
      if (std::isnan(d) || d < -kTwo63 || d >= 2 * kTwo63)
        return pub::Fail(KindError("an integer", *this));
      // A negative double goes through int64_t because casting it straight to unsigned is
      // undefined: -1.5 becomes -1, then 18446744073709551615.
      return d < 0 ? uint64_t(int64_t(d)) : uint64_t(d);
    }
    case Kind::Text: {
      const std::string& s = AsText();
      // stoull accepts a leading minus and returns the wrapped value, so "-1" has to be refused
      // before the call.
      if (s.empty() || s[0] == '-')
        return pub::FailText("text \"" + s + "\" is not an unsigned integer");
      size_t pos = 0;
      try {
        unsigned long long x = std::stoull(s, &pos, 10);
        if (pos == s.size()) return uint64_t(x);
      } catch (...) {
      }
      return pub::FailText("text \"" + s + "\" is not an unsigned integer");
    }
    default:
      return pub::Fail(KindError("an integer", *this));
  }
}

// Integers beyond 2^53 may be rounded, as a double has 53 significant bits.
Result<double> Value::ToFloat() const {
  switch (kind()) {
    case Kind::Bool:
      return AsBool() ? 1.0 : 0.0;
    case Kind::Int:
      return double(AsInt());
    case Kind::Uint:
      return double(AsUint());
    case Kind::Float:
      return AsFloat();
    case Kind::Text: {
      const std::string& s = AsText();
      size_t pos = 0;
      // An empty text needs no test of its own, because stod throws on it.
      try {
        double x = std::stod(s, &pos);
        if (pos == s.size()) return x;
      } catch (...) {
      }
      return pub::FailText("text \"" + s + "\" is not a number");
    }
    default:
      return pub::Fail(KindError("a number", *this));
  }
}

// Only text and byte strings convert into each other, byte for byte and without checking the
// encoding; numbers are not formatted.
Result<std::string> Value::ToText() const {
  if (kind() == Kind::Text) return AsText();
  if (kind() == Kind::Bytes) return std::string(AsBytes().begin(), AsBytes().end());
  return pub::Fail(KindError("a text", *this));
}

Result<Bytes> Value::ToBytes() const {
  if (kind() == Kind::Bytes) return AsBytes();
  if (kind() == Kind::Text) return Bytes(AsText().begin(), AsText().end());
  return pub::Fail(KindError("a byte string", *this));
}

// Matches the key exactly, letter case included, and returns the first hit. A missing key, a
// stored null and a value that is neither map nor record all give null.
Value Value::Get(std::string_view key) const {
  if (kind() == Kind::Map) {
    for (const auto& [k, v] : AsMap())
      if (k.kind() == Kind::Text && k.AsText() == key) return v;
  } else if (kind() == Kind::Record) {
    const Record& r = AsRecord();
    int i = r.desc->Find(key);
    if (i >= 0) return r.fields[i];
  }
  return Value();
}

// Copies lists, maps and records through all their levels, so changing the clone's containers does
// not reach the source. Other kinds are returned as a plain copy of the Value.
Value Value::Clone() const {
  switch (kind()) {
    case Kind::List: {
      List l;
      for (const auto& e : AsList()) l.push_back(e.Clone());
      return Value(std::move(l));
    }
    case Kind::Map: {
      Map m;
      for (const auto& [k, e] : AsMap()) m.emplace_back(k.Clone(), e.Clone());
      return Value(std::move(m));
    }
    case Kind::Record: {
      auto r = std::make_shared<Record>();
      // The description is shared, not copied: equality compares its address, so a clone still
      // equals its source type.
      r->desc = AsRecord().desc;
      for (const auto& e : AsRecord().fields) r->fields.push_back(e.Clone());
      return Value(std::move(r));
    }
    default:
      return *this;
  }
}

// Numbers of different kinds compare by value, so Int 5 equals Uint 5 and Float 5.0; otherwise
// different kinds are never equal.
bool operator==(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber() && a.kind() != b.kind()) {
    // Compared as doubles, so a large integer is rounded first: Int 9007199254740993 equals Float
    // 9007199254740992.0.
    if (a.kind() == Kind::Float || b.kind() == Kind::Float) return *a.ToFloat() == *b.ToFloat();
    // int vs uint
    const Value& i = a.kind() == Kind::Int ? a : b;
    const Value& u = a.kind() == Kind::Int ? b : a;
    // The sign is tested first, since -1 cast to unsigned would equal 18446744073709551615.
    return i.AsInt() >= 0 && uint64_t(i.AsInt()) == u.AsUint();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Kind::Int:
      return a.AsInt() == b.AsInt();
    case Kind::Uint:
      return a.AsUint() == b.AsUint();
    case Kind::Float:
      return a.AsFloat() == b.AsFloat();
    case Kind::Text:
      return a.AsText() == b.AsText();
    case Kind::Bytes:
      return a.AsBytes() == b.AsBytes();
    case Kind::Time:
      return a.AsTime() == b.AsTime();
    case Kind::List:
      return a.AsList() == b.AsList();
    case Kind::Map:
      return a.AsMap() == b.AsMap();
    case Kind::Record:
      // Records of different descriptions differ even when their field values agree.
      return a.AsRecord().desc == b.AsRecord().desc && a.AsRecord().fields == b.AsRecord().fields;
    case Kind::Callable:
      // Callables are equal only when they are the same object.
      return &a.AsCallable() == &b.AsCallable();
  }
  return false;
}

// Without an explicit wire name only the first letter is lowered, and only if it is ASCII:
// "UserId" becomes "userId" and "URL" becomes "uRL".
std::string FieldDesc::WireName() const {
  if (!wire.empty()) return wire;
  std::string w = name;
  if (!w.empty() && w[0] >= 'A' && w[0] <= 'Z') w[0] = char(w[0] - 'A' + 'a');
  return w;
}

// Exact match on the declared name; the JSON name is not considered. Returns -1 when there is
// none.
int RecordDesc::Find(std::string_view n) const {
  for (size_t i = 0; i < fields.size(); i++)
    if (fields[i].name == n) return int(i);
  return -1;
}

// The exact pass runs over all fields before the folded one. With fields "ID" and "Id", looking up
// "Id" finds the second, where a single folded pass would stop at the first.
int RecordDesc::FindFold(std::string_view n) const {
  for (size_t i = 0; i < fields.size(); i++)
    if (fields[i].JsonName() == n || fields[i].name == n) return int(i);
  for (size_t i = 0; i < fields.size(); i++)
    if (EqualFold(fields[i].JsonName(), n) || EqualFold(fields[i].name, n)) return int(i);
  return -1;
}

// One shared null, so that the const Field can return a reference even when the field is missing.
static const Value& NullValue() {
  static const Value v;
  return v;
}

const Value& Record::Field(std::string_view name) const {
  int i = desc ? desc->Find(name) : -1;
  return i < 0 ? NullValue() : fields[i];
}
Value& Record::Field(std::string_view name) {
  int i = desc ? desc->Find(name) : -1;
  if (i < 0) {
    // A write to an unknown field lands here and is dropped. Each miss on the same thread returns
    // this same object, so such a reference should not be kept.
    static thread_local Value scratch;
    // Clears what an earlier miss may have written, so the caller always starts from null.
    scratch = Value();
    return scratch;
  }
  return fields[i];
}

// desc must not be null. One value is pushed per field, so positions match the description from
// the start.
std::shared_ptr<Record> NewRecord(const RecordDesc* desc) {
  auto r = std::make_shared<Record>();
  r->desc = desc;
  for (const auto& f : desc->fields) r->fields.push_back(ZeroOf(f.type));
  return r;
}

// The zero value follows the declared type, and integer widths collapse to int64_t or uint64_t as
// in ToValue. Pointers and slices give null, which also ends the recursion for a record type that
// refers to itself.
Value ZeroOf(const TypeDesc* t) {
  if (!t) return Value();
  switch (t->kind) {
    case TypeKind::Any:
    case TypeKind::Pointer:
    case TypeKind::Map:
    case TypeKind::Func:
      return Value();
    case TypeKind::Bool:
      return Value(false);
    case TypeKind::Int:
    case TypeKind::Int8:
    case TypeKind::Int16:
    case TypeKind::Int32:
    case TypeKind::Int64:
      return Value(int64_t(0));
    case TypeKind::Uint:
    case TypeKind::Uint8:
    case TypeKind::Uint16:
    case TypeKind::Uint32:
    case TypeKind::Uint64:
      return Value(uint64_t(0));
    case TypeKind::Float32:
    case TypeKind::Float64:
      return Value(0.0);
    case TypeKind::String:
      return Value(std::string());
    case TypeKind::Bytes:
      return Value();  // a nil byte string
    case TypeKind::Time:
      return Value(Time::Zero());
    case TypeKind::Slice:
      return Value();  // a nil slice
    case TypeKind::Array: {
      List l;
      // An array of length 3 over Int32 becomes a list of three zeros, each element built
      // separately.
      for (size_t i = 0; i < t->len; i++) l.push_back(ZeroOf(t->elem));
      return Value(std::move(l));
    }
    case TypeKind::Record:
      return Value(NewRecord(t->record));
  }
  return Value();
}

namespace {
// guards the record registry; filled at start-up and by the first use of a described type
std::mutex registry_mu;
// Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
// Callers hold registry_mu.
std::unordered_map<std::string, const RecordDesc*>& Registry() {
  static auto* m = new std::unordered_map<std::string, const RecordDesc*>();
  return *m;
}
}  // namespace

// Stores the pointer only, so desc must live as long as the process. If the name is already taken,
// emplace keeps the earlier description.
void RegisterRecord(const RecordDesc* desc) {
  std::lock_guard lk(registry_mu);
  Registry().emplace(desc->name, desc);
}

// Returns null for an unknown name.
const RecordDesc* FindRecord(std::string_view name) {
  std::lock_guard lk(registry_mu);
  auto it = Registry().find(std::string(name));
  return it == Registry().end() ? nullptr : it->second;
}

namespace detail {
const TypeDesc* Basic(TypeKind k) {
  static const auto* table = [] {
    static const char* names[] = {"interface", "bool",    "int",    "int8",    "int16",  "int32",
                                  "int64",     "uint",    "uint8",  "uint16",  "uint32", "uint64",
                                  "float32",   "float64", "string", "[]uint8", "Time"};
    auto* t = new std::vector<TypeDesc>();
    // Entry i describes TypeKind(i), so the names above must follow the enumerators up to Time.
    // The vector is complete before any address is handed out, so no later growth can move its
    // entries.
    for (size_t i = 0; i <= size_t(TypeKind::Time); i++)
      t->push_back(TypeDesc{TypeKind(i), nullptr, nullptr, nullptr, 0, names[i]});
    return t;
  }();
  return &(*table)[size_t(k)];
}

// Makes a new object on each call, even for equal descriptions; the caller keeps the pointer to
// have just one.
const TypeDesc* Intern(TypeDesc d) { return new TypeDesc(std::move(d)); }

std::recursive_mutex& DescMutex() {
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

Error TypeMismatch(const char* want, const Value& got) { return KindError(want, got); }

Error ArgCount(const std::string& name, size_t want, size_t got) {
  return Error::New(name + ": takes " + std::to_string(want) + " arguments, got " +
                    std::to_string(got));
}
}  // namespace detail

// Simple folding over ASCII and the Latin-1/Greek/Cyrillic ranges of UTF-8 is enough for
// field names; other characters compare exactly.
static uint32_t DecodeRune(std::string_view s, size_t& i) {
  // Needs i < s.size(). Each path moves i forward by at least one byte, which is what lets
  // EqualFold's loop end.
  unsigned char c = s[i];
  if (c < 0x80) {
    i++;
    return c;
  }
  // The lead byte gives the sequence length; a continuation byte standing alone falls to 1 and is
  // treated as malformed.
  int n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  if (i + n > s.size() || n == 1) {
    i++;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte, then adds six per following byte. For C3 89 the mask
  // is 1F, leaving 3, and 3 << 6 | 9 is C9.
  uint32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; k++) r = (r << 6) | (s[i + k] & 0x3F);
  i += n;
  return r;
}
static uint32_t FoldRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // D7 is the multiplication sign, which sits among the capitals but has no lower case; adding 32
  // would turn it into the division sign.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x391 && r <= 0x3A9) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r == 0x212A) return 'k';  // Kelvin sign folds to k
  if (r == 0x17F) return 's';   // long s folds to s
  return r;
}

// Compares character by character, not by byte length, because equal texts may differ in size: the
// Kelvin sign takes three bytes and "k" takes one.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (FoldRune(DecodeRune(a, i)) != FoldRune(DecodeRune(b, j))) return false;
  // Both must be used up, so "ab" does not equal "abc", while two empty texts are equal.
  return i == a.size() && j == b.size();
}

}  // namespace tavmira::platform::value
