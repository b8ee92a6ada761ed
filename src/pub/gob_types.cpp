// The binary record encoding's type side: Go's names of types, the registry of interface
// names, and the numbering of types a stream sends.
#include "pub/gob_internal.h"

namespace tavmira::pub {

using namespace gobdetail;

namespace gobdetail {

Error GobErr(std::string msg) { return Error::New("gob: " + msg); }

// ---- types ----

const TypeDesc* AnyType() { return pv::detail::Basic(TypeKind::Any); }

const TypeDesc* Base(const TypeDesc* t) {
  while (t && t->kind == TypeKind::Pointer) t = t->elem;
  return t ? t : AnyType();
}
const TypeDesc* Elem(const TypeDesc* t) { return t->elem ? t->elem : AnyType(); }
const TypeDesc* KeyOf(const TypeDesc* t) { return t->key ? t->key : AnyType(); }

Self SelfKind(const TypeDesc* t) {
  if (t->kind == TypeKind::Time) return Self::Time;
  if (t->kind == TypeKind::Record && t->record == pv::RecordOf<BigInt>()) return Self::BigInt;
  return Self::None;
}
bool IsBytesType(const TypeDesc* t) {
  return t->kind == TypeKind::Bytes ||
         (t->kind == TypeKind::Slice && t->elem && t->elem->kind == TypeKind::Uint8);
}
bool IsSignedKind(TypeKind k) { return k >= TypeKind::Int && k <= TypeKind::Int64; }
bool IsUnsignedKind(TypeKind k) { return k >= TypeKind::Uint && k <= TypeKind::Uint64; }
bool IsFloatKind(TypeKind k) { return k == TypeKind::Float32 || k == TypeKind::Float64; }

bool IsExported(const std::string& name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

// The record's fields that travel: exported, and not functions.
std::vector<size_t> SentFields(const RecordDesc* rd) {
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
void AppendGoName(std::string& s, const TypeDesc* t, bool key, int depth) {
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
      if (key) s += fmt::format("#{}", static_cast<const void*>(t->record));
      return;
  }
}
std::string GoName(const TypeDesc* t) {
  std::string s;
  AppendGoName(s, t, false);
  return s;
}
std::string TypeKey(const TypeDesc* t) {
  std::string s;
  AppendGoName(s, t, true);
  return s;
}
int64_t PredefinedId(const TypeDesc* t) {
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

const TypeDesc* Interned(TypeDesc d) { return pv::detail::Intern(std::move(d)); }
const TypeDesc* SliceOf(const TypeDesc* e) { return Interned(TypeDesc{TypeKind::Slice, e}); }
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

void RegisterLocked(Registry& r, const std::string& name, const TypeDesc* t, bool by_type) {
  t = Base(t);
  std::string key = TypeKey(t);
  if (auto it = r.by_name.find(name); it != r.by_name.end() && TypeKey(it->second) != key)
    Fatal(fmt::format("gob: registering duplicate types for \"{}\": {} != {}", name,
                      GoName(it->second), GoName(t)));
  if (by_type) {
    if (auto it = r.by_key.find(key); it != r.by_key.end() && it->second != name)
      Fatal(fmt::format("gob: registering duplicate names for {}: \"{}\" != \"{}\"", GoName(t),
                        it->second, name));
    r.by_key.emplace(key, name);
  }
  r.by_name.emplace(name, t);
}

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
      for (const auto& [k, e] : v.AsMap())
        if (k.kind() != Kind::Text) return AnyAnyMap();
      return TextAnyMap();
    case Kind::Record:
      return v.AsRecord().desc ? RecordType(v.AsRecord().desc) : nullptr;
    case Kind::Callable:
      return FuncType();
  }
  return nullptr;
}

}  // namespace gobdetail

// ---- registry and numbering ----

void GobRegister(const std::string& name, const TypeDesc* t) {
  if (name.empty()) Fatal("gob: attempt to register empty name");
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  RegisterLocked(r, name, t, true);
}

const TypeDesc* GobRegistered(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.by_name.find(std::string(name));
  return it == r.by_name.end() ? nullptr : it->second;
}

std::string GobTypeName(const TypeDesc* t) { return GoName(t); }

GobTypeIds& GobTypeIds::Process() {
  static auto* ids = new GobTypeIds();  // the process's numbering, never torn down
  return *ids;
}

namespace gobdetail {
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
}  // namespace gobdetail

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
  if (auto it = ids_.find(key); it != ids_.end()) return it->second.id;
  if (SelfKind(t) != Self::None) return (ids_[key] = Entry{next_++, name}).id;
  auto settle = [&](const TypeDesc* part, int64_t id) {
    // a part still being built (a recursive type) takes its number here
    if (id == 0) ids_[TypeKey(Base(part))].id = next_++;
  };
  switch (t->kind) {
    case TypeKind::Record: {
      int64_t id = next_++;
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
      ids_[key] = Entry{0, name};
      if (t->kind == TypeKind::Map) BuildLocked(KeyOf(t), "");
      const TypeDesc* e = Elem(t);
      int64_t eid = BuildLocked(
          e, t->kind == TypeKind::Slice && e->kind != TypeKind::Pointer ? OwnName(e) : "");
      Entry& self = ids_[key];
      if (self.id == 0) self.id = next_++;
      int64_t id = self.id;
      if (t->kind == TypeKind::Slice) settle(e, eid);
      return id;
    }
    default:
      return 0;
  }
}

}  // namespace tavmira::pub
