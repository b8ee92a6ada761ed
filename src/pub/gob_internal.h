// The parts of the binary record encoding that its type, writing and reading files share:
// predefined type numbers and bounds, the type registry, and helpers over descriptions.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "pub/gob.h"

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

namespace gobdetail {

// Predefined type numbers.
enum : int64_t {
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
constexpr size_t kMaxNameLen = 1024;
// Elements of lists and maps one read may build: each input byte could otherwise become a
// whole Value, some fifty times its size.
constexpr size_t kMaxElements = size_t(1) << 22;

enum class Self { None, Time, BigInt };

struct Registry {
  std::mutex mu;  // guards by_name and by_key
  std::unordered_map<std::string, const TypeDesc*> by_name;
  std::unordered_map<std::string, std::string> by_key;
};

// Defined in gob_types.cpp: descriptions, Go's names of types, the registry.
Error GobErr(std::string msg);
const TypeDesc* AnyType();
const TypeDesc* Base(const TypeDesc* t);
const TypeDesc* Elem(const TypeDesc* t);
const TypeDesc* KeyOf(const TypeDesc* t);
Self SelfKind(const TypeDesc* t);
bool IsBytesType(const TypeDesc* t);
bool IsSignedKind(TypeKind k);
bool IsUnsignedKind(TypeKind k);
bool IsFloatKind(TypeKind k);
bool IsExported(const std::string& name);
std::vector<size_t> SentFields(const RecordDesc* rd);
void AppendGoName(std::string& s, const TypeDesc* t, bool key, int depth = 0);
std::string GoName(const TypeDesc* t);
std::string TypeKey(const TypeDesc* t);
int64_t PredefinedId(const TypeDesc* t);
const TypeDesc* Interned(TypeDesc d);
const TypeDesc* SliceOf(const TypeDesc* e);
const TypeDesc* MapOf(const TypeDesc* k, const TypeDesc* e);
const TypeDesc* AnyList();
const TypeDesc* TextAnyMap();
const TypeDesc* AnyAnyMap();
void RegisterLocked(Registry& r, const std::string& name, const TypeDesc* t, bool by_type);
Registry& Reg();
std::optional<std::string> NameOf(const TypeDesc* t);
const TypeDesc* RecordType(const RecordDesc* rd);
const TypeDesc* FuncType();
const TypeDesc* Infer(const Value& v);
// Defined in gob_write.cpp: integers, self-encoded forms, the values a writer is given.
void AppendUint(Bytes& b, uint64_t x);
void AppendInt(Bytes& b, int64_t i);
void AppendFloat(Bytes& b, double d);
void AppendRaw(Bytes& b, const void* p, size_t n);
void AppendText(Bytes& b, std::string_view s);
void PutBE(Bytes& b, uint64_t x, int n);
Result<Bytes> TimeForm(const Time& t);
Result<Time> ParseTimeForm(std::span<const uint8_t> d);
Result<BigInt> BigIntOf(const Value& v);
Bytes BigIntForm(const BigInt& b);
Result<BigInt> ParseBigIntForm(std::span<const uint8_t> d);
Result<Bytes> SelfForm(Self s, const Value& v);
Error Mismatch(const Value& v, const TypeDesc* t);
Result<int64_t> SignedOf(const Value& v, const TypeDesc* t);
Result<uint64_t> UnsignedOf(const Value& v, const TypeDesc* t);
Result<double> FloatOf(const Value& v, const TypeDesc* t);
Result<std::string_view> RawOf(const Value& v, const TypeDesc* t);
Value FieldOf(const Value& v, const RecordDesc* rd, size_t i);
bool IsZeroField(const Value& v, const TypeDesc* t);
// Defined in gob_types.cpp with the numbering of types.
std::string OwnName(const TypeDesc* t);
bool IsPointerToSelf(const TypeDesc* t);
std::string FieldName(const TypeDesc* t);
Status CheckEncodable(const TypeDesc* t, std::unordered_set<const TypeDesc*>& seen, int depth);

}  // namespace gobdetail
}  // namespace tavmira::pub
