// Typed records described once, converted to and from the dynamic Value.
//
// A record type is described by a specialisation of Describe<T>:
//
//   struct LoginReply { std::string Sid; std::string UserId; };
//   template <> struct tavmira::platform::value::Describe<LoginReply> {
//     static constexpr const char* name = "LoginReply";
//     static constexpr auto fields = std::make_tuple(
//         Field("Sid", &LoginReply::Sid).Json("sid"),
//         Field("UserId", &LoginReply::UserId).Json("userId"));
//   };
//
// TypeOf<T>() gives its TypeDesc (built once), ToValue/FromValue convert.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

#include "platform/value/value.h"

namespace tavmira::platform::value {

// Left without a definition on purpose: for a type with no specialisation, naming
// Describe<T>::fields is ill-formed, and IsDescribed relies on exactly that to answer false.
template <class T>
struct Describe;  // specialised per record type

// Letter-case-insensitive comparison of texts (simple Unicode folding), as JSON member matching.
bool EqualFold(std::string_view a, std::string_view b);

// One field as a record description declares it: its name, its member, and the names it
// goes by in JSON and on the wire (Field(...).Json(...).Wire(...)).
template <class C, class M>
struct FieldDecl {
  // Also the key that Find looks up and the key a record's field gets when it is read into a
  // std::map.
  const char* name;
  // ToValue reads the member through this pointer (v.*ptr) and FromValue writes it (out.*ptr), so
  // neither needs any code per record type.
  M C::*ptr;
  const char* json = "";
  bool omitempty = false;
  // When left empty, FieldDesc::WireName derives the name by lowering the first letter of the
  // declared one.
  const char* wire = "";
  // Works on a copy and returns it, so calls can be chained inside a constexpr tuple: Field("Sid",
  // p).Json("sid").Wire("s") builds three values, each keeping what the previous one set.
  constexpr FieldDecl Json(const char* j, bool omit = false) const {
    FieldDecl f = *this;
    f.json = j;
    f.omitempty = omit;
    return f;
  }
  constexpr FieldDecl Wire(const char* w) const {
    FieldDecl f = *this;
    f.wire = w;
    return f;
  }
};
// Deduces the record type and the member type from the member pointer, so a description never
// spells them out.
template <class C, class M>
constexpr FieldDecl<C, M> Field(const char* name, M C::*ptr) {
  return FieldDecl<C, M>{name, ptr};
}

// The void_t specialisation below is chosen only when Describe<T>::fields is well-formed. The
// Describe specialisation must therefore be visible before the first use of T in TypeOf, ToValue
// or FromValue, since a trait is instantiated once and keeps its answer.
template <class T, class = void>
struct IsDescribed : std::false_type {};
template <class T>
struct IsDescribed<T, std::void_t<decltype(Describe<T>::fields)>> : std::true_type {};

// These traits match the standard template itself, whatever its arguments. A std::unordered_map or
// std::unique_ptr matches none of them and ends in the static_assert of the conversion that meets
// it.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Declared early because BuildRecordDesc asks for the types of a record's fields, while TypeOf in
// turn calls BuildRecordDesc.
template <class T>
const TypeDesc* TypeOf();

namespace detail {
// Takes kinds up to TypeKind::Time only; the composite kinds need an element, key or record and
// are made with Intern.
const TypeDesc* Basic(TypeKind k);
const TypeDesc* Intern(TypeDesc d);  // keeps the description alive for the process
Error TypeMismatch(const char* want, const Value& got);

// Held while a record description is filled; recursive so that a type reaching itself
// through its fields (a list of references to its own kind) finds its description.
std::recursive_mutex& DescMutex();

// One description object per T, handed out empty at first. TypeOf and BuildRecordDesc both take
// the pointer from here, so a record type has one address, which FromValue and the comparison of
// values use to tell whether two records share a description.
template <class T>
RecordDesc* RecordShell() {
  static RecordDesc* d = new RecordDesc{};  // lives for the process: records are described once
  return d;
}

// Fills the shell of T once. The first caller takes the mutex, marks the work as started,
// registers the description and appends the fields in declaration order; other threads wait on the
// mutex until that is finished. For a type that refers to itself, the nested call on the same
// thread gets the still incomplete description, which is enough because only its address is
// stored.
template <class T>
const RecordDesc* BuildRecordDesc() {
  RecordDesc* d = RecordShell<T>();
  // Two flags are needed. "started" stops re-entry on the filling thread, where the recursive
  // mutex would let it through; "done" is set only after the last field, so the lock-free early
  // return cannot hand out a half-filled description.
  static std::atomic<bool> done{false};
  static bool started = false;  // guarded by DescMutex()
  if (done.load(std::memory_order_acquire)) return d;
  std::lock_guard lk(DescMutex());
  if (started) return d;  // filled already, or being filled further up this thread's stack
  started = true;
  d->name = Describe<T>::name;
  RegisterRecord(d);  // before the fields, so recursive types find it
  // Appends in the order of Describe<T>::fields. ToValue pushes field values in the same order, so
  // position i in the description and position i in a Record mean the same field.
  std::apply(
      [&](const auto&... f) {
        (d->fields.push_back(
             FieldDesc{f.name, TypeOf<std::remove_cvref_t<decltype(std::declval<T>().*(f.ptr))>>(),
                       f.json, f.omitempty, f.wire}),
         ...);
      },
      Describe<T>::fields);
  // The release store pairs with the acquire load above: a thread that reads true also sees every
  // field written before it.
  done.store(true, std::memory_order_release);
  return d;
}
}  // namespace detail

// Picks a description at compile time. The order of the branches matters: Bytes is tested before
// the vector branch, so byte strings get their own kind instead of a Slice of Uint8. Each
// composite branch keeps its result in a function-local static, so a given type yields the same
// pointer on each call.
template <class T>
const TypeDesc* TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>)
    return detail::Basic(TypeKind::Any);
  else if constexpr (std::is_same_v<U, bool>)
    return detail::Basic(TypeKind::Bool);
  else if constexpr (std::is_same_v<U, int8_t>)
    return detail::Basic(TypeKind::Int8);
  else if constexpr (std::is_same_v<U, int16_t>)
    return detail::Basic(TypeKind::Int16);
  else if constexpr (std::is_same_v<U, int32_t>)
    return detail::Basic(TypeKind::Int32);
  else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>)
    return detail::Basic(TypeKind::Int64);
  else if constexpr (std::is_same_v<U, uint8_t>)
    return detail::Basic(TypeKind::Uint8);
  else if constexpr (std::is_same_v<U, uint16_t>)
    return detail::Basic(TypeKind::Uint16);
  else if constexpr (std::is_same_v<U, uint32_t>)
    return detail::Basic(TypeKind::Uint32);
  else if constexpr (std::is_same_v<U, uint64_t> || std::is_same_v<U, unsigned long long>)
    return detail::Basic(TypeKind::Uint64);
  else if constexpr (std::is_same_v<U, float>)
    return detail::Basic(TypeKind::Float32);
  else if constexpr (std::is_same_v<U, double>)
    return detail::Basic(TypeKind::Float64);
  else if constexpr (std::is_same_v<U, std::string>)
    return detail::Basic(TypeKind::String);
  else if constexpr (std::is_same_v<U, Bytes>)
    return detail::Basic(TypeKind::Bytes);
  else if constexpr (std::is_same_v<U, Time>)
    return detail::Basic(TypeKind::Time);
  else if constexpr (IsVector<U>::value) {
    // Intern does not look for equal descriptions; this static is what keeps one per element type.
    static const TypeDesc* t =
        detail::Intern(TypeDesc{TypeKind::Slice, TypeOf<typename U::value_type>()});
    return t;
  } else if constexpr (IsStdArray<U>::value) {
    static const TypeDesc* t = detail::Intern(TypeDesc{
        TypeKind::Array, TypeOf<typename U::value_type>(), nullptr, nullptr, std::tuple_size_v<U>});
    return t;
  } else if constexpr (IsStdMap<U>::value) {
    // The mapped type goes into the element slot and the key type into the slot after it, the
    // reverse of std::map's own parameter order.
    static const TypeDesc* t = detail::Intern(
        TypeDesc{TypeKind::Map, TypeOf<typename U::mapped_type>(), TypeOf<typename U::key_type>()});
    return t;
  } else if constexpr (IsOptional<U>::value) {
    static const TypeDesc* t =
        detail::Intern(TypeDesc{TypeKind::Pointer, TypeOf<typename U::value_type>()});
    return t;
  } else if constexpr (IsSharedPtr<U>::value) {
    static const TypeDesc* t =
        detail::Intern(TypeDesc{TypeKind::Pointer, TypeOf<typename U::element_type>()});
    return t;
  } else if constexpr (IsDescribed<U>::value) {
    // the description first, its fields after: fields may lead back to this type
    static const TypeDesc* t = detail::Intern(TypeDesc{
        TypeKind::Record, nullptr, nullptr, detail::RecordShell<U>(), 0, Describe<U>::name});
    // Kept outside the initialiser of t: a field leading back to U calls TypeOf<U> again, and by
    // then t is already set, so initialisation is not re-entered. Once the description is done
    // this costs one atomic load.
    detail::BuildRecordDesc<U>();
    return t;
  } else {
    // The condition depends on U, so it is evaluated only for a type that reaches this branch and
    // not when the template is merely parsed.
    static_assert(sizeof(U) == 0, "type has no description");
  }
}

// Goes through TypeOf rather than RecordShell so that the fields are filled before a caller reads
// them. Meant for described types, the only ones for which TypeOf sets a record.
template <class T>
const RecordDesc* RecordOf() {
  return TypeOf<T>()->record;
}

// ---- typed -> Value ----
template <class T>
Value ToValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  // A Value passes through unchanged, which lets a record hold a field of dynamic type.
  if constexpr (std::is_same_v<U, Value>)
    return v;
  else if constexpr (std::is_same_v<U, bool>)
    return Value(v);
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
    return Value(int64_t(v));
  else if constexpr (std::is_integral_v<U>)
    return Value(uint64_t(v));
  else if constexpr (std::is_floating_point_v<U>)
    return Value(double(v));
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, Bytes> ||
                     std::is_same_v<U, Time>)
    return Value(v);
  else if constexpr (IsVector<U>::value || IsStdArray<U>::value) {
    // Elements convert recursively, so a vector of described records becomes a list of Record
    // values.
    List l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(ToValue(e));
    return Value(std::move(l));
  } else if constexpr (IsStdMap<U>::value) {
    // Entries come out in the key order of the std::map.
    Map m;
    for (const auto& [k, e] : v) m.emplace_back(ToValue(k), ToValue(e));
    return Value(std::move(m));
  } else if constexpr (IsOptional<U>::value || IsSharedPtr<U>::value) {
    // An empty optional or pointer becomes null, and a filled one becomes its content with no
    // wrapper. FromValue reverses this by reading null as empty.
    return v ? ToValue(*v) : Value();
  } else if constexpr (IsDescribed<U>::value) {
    // The description is fetched before the fields are pushed, and the values follow its field
    // order, so r->fields[i] belongs to r->desc->fields[i].
    auto r = std::make_shared<Record>();
    r->desc = RecordOf<U>();
    std::apply([&](const auto&... f) { (r->fields.push_back(ToValue(v.*(f.ptr))), ...); },
               Describe<U>::fields);
    return Value(std::move(r));
  } else {
    static_assert(sizeof(U) == 0, "type has no description");
  }
}

// ---- Value -> typed ----
// Accepts what a bridge may hand over: numbers of any kind for numeric fields, texts for byte
// strings and back, maps with field names (any letter case) for records, null for zero.
template <class T>
Status FromValue(const Value& in, T& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    out = in;
    return {};
  } else if constexpr (std::is_same_v<U, bool>) {
    if (in.IsNull()) {
      out = false;
      return {};
    }
    // Stricter than the numeric branches: the number 1 or the text "true" is refused here, while a
    // numeric field does accept a bool as 0 or 1.
    if (in.kind() != Kind::Bool) return pub::Fail(detail::TypeMismatch("bool", in));
    out = in.AsBool();
    return {};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    if (in.IsNull()) {
      out = 0;
      return {};
    }
    // ToInt does the cross-kind work: the text "42" and the float 42.0 both arrive as 42, and its
    // error is passed on unchanged.
    auto r = in.ToInt();
    if (!r) return pub::Fail(r.error());
    out = U(*r);
    return {};
  } else if constexpr (std::is_integral_v<U>) {
    if (in.IsNull()) {
      out = 0;
      return {};
    }
    auto r = in.ToUint();
    if (!r) return pub::Fail(r.error());
    out = U(*r);
    return {};
  } else if constexpr (std::is_floating_point_v<U>) {
    if (in.IsNull()) {
      out = 0;
      return {};
    }
    auto r = in.ToFloat();
    if (!r) return pub::Fail(r.error());
    out = U(*r);
    return {};
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (in.IsNull()) {
      out.clear();
      return {};
    }
    auto r = in.ToText();
    if (!r) return pub::Fail(r.error());
    out = std::move(*r);
    return {};
  } else if constexpr (std::is_same_v<U, Bytes>) {
    if (in.IsNull()) {
      out.clear();
      return {};
    }
    auto r = in.ToBytes();
    if (!r) return pub::Fail(r.error());
    out = std::move(*r);
    return {};
  } else if constexpr (std::is_same_v<U, Time>) {
    if (in.IsNull()) {
      out = Time::Zero();
      return {};
    }
    // No conversion from text or numbers: only a value of kind Time is taken.
    if (in.kind() != Kind::Time) return pub::Fail(detail::TypeMismatch("time", in));
    out = in.AsTime();
    return {};
  } else if constexpr (IsVector<U>::value) {
    // Cleared before anything is checked. If an element fails to convert, out keeps the elements
    // that came before it.
    out.clear();
    if (in.IsNull()) return {};
    if constexpr (std::is_same_v<typename U::value_type, uint8_t>) {
      // handled by the Bytes branch above
    } else {
      if (in.kind() != Kind::List) return pub::Fail(detail::TypeMismatch("list", in));
      for (const auto& e : in.AsList()) {
        typename U::value_type x{};
        if (auto s = FromValue(e, x); !s) return s;
        out.push_back(std::move(x));
      }
    }
    return {};
  } else if constexpr (IsStdArray<U>::value) {
    // Reset first because the input may be shorter than the array. For an array of 3, a list of 2
    // leaves the last element at its default, and a list of 5 has its last two ignored; neither is
    // an error.
    out = U{};
    if (in.IsNull()) return {};
    if (in.kind() == Kind::Bytes && std::is_same_v<typename U::value_type, uint8_t>) {
      const auto& b = in.AsBytes();
      for (size_t i = 0; i < out.size() && i < b.size(); i++) out[i] = b[i];
      return {};
    }
    if (in.kind() != Kind::List) return pub::Fail(detail::TypeMismatch("array", in));
    const auto& l = in.AsList();
    for (size_t i = 0; i < out.size() && i < l.size(); i++)
      if (auto s = FromValue(l[i], out[i]); !s) return s;
    return {};
  } else if constexpr (IsStdMap<U>::value) {
    out.clear();
    if (in.IsNull()) return {};
    // A record spreads into map entries keyed by the declared field names, not the JSON ones. The
    // key type must itself accept a text.
    if (in.kind() == Kind::Record) {
      const auto& r = in.AsRecord();
      for (size_t i = 0; i < r.fields.size(); i++) {
        typename U::key_type k{};
        typename U::mapped_type x{};
        if (auto s = FromValue(Value(r.desc->fields[i].name), k); !s) return s;
        if (auto s = FromValue(r.fields[i], x); !s) return s;
        // With repeated keys emplace keeps the first entry, while the map branch below assigns and
        // so keeps the last.
        out.emplace(std::move(k), std::move(x));
      }
      return {};
    }
    if (in.kind() != Kind::Map) return pub::Fail(detail::TypeMismatch("map", in));
    for (const auto& [kv, ev] : in.AsMap()) {
      typename U::key_type k{};
      typename U::mapped_type x{};
      if (auto s = FromValue(kv, k); !s) return s;
      if (auto s = FromValue(ev, x); !s) return s;
      out[std::move(k)] = std::move(x);
    }
    return {};
  } else if constexpr (IsOptional<U>::value) {
    if (in.IsNull()) {
      out.reset();
      return {};
    }
    // Converted into a local first, so out is unchanged when the conversion fails.
    typename U::value_type x{};
    if (auto s = FromValue(in, x); !s) return s;
    out = std::move(x);
    return {};
  } else if constexpr (IsSharedPtr<U>::value) {
    if (in.IsNull()) {
      out.reset();
      return {};
    }
    // A new object is made instead of writing through the old pointer, so other holders of the old
    // object do not see it change, and a failure leaves out as it was.
    auto x = std::make_shared<typename U::element_type>();
    if (auto s = FromValue(in, *x); !s) return s;
    out = std::move(x);
    return {};
  } else if constexpr (IsDescribed<U>::value) {
    // Null leaves the members as they are, unlike the scalar branches, which reset. List elements,
    // optionals and callable arguments are value-initialised before they get here.
    if (in.IsNull()) return {};
    const RecordDesc* desc = RecordOf<U>();
    Status st;
    if (in.kind() == Kind::Record) {
      const Record& r = in.AsRecord();
      size_t i = 0;
      // Visits the fields in declaration order. After the first failure st stays failed, the
      // lambda is no longer called, and the fields already written keep their new values.
      std::apply(
          [&](const auto&... f) {
            ((st = st ? [&]() -> Status {
               // same description: by position; another: by name
               int at = r.desc == desc ? int(i) : r.desc->FindFold(desc->fields[i].name);
               // Must advance before the early return below, or a field absent from the source
               // would shift the lookup of those after it.
               i++;
               // A field the source does not have is no error; the member keeps its value.
               if (at < 0 || size_t(at) >= r.fields.size()) return {};
               return FromValue(r.fields[at], out.*(f.ptr));
             }()
              : st),
             ...);
          },
          Describe<U>::fields);
      return st;
    }
    if (in.kind() != Kind::Map) return pub::Fail(detail::TypeMismatch(desc->name.c_str(), in));
    const Map& m = in.AsMap();
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((st = st ? [&]() -> Status {
             // i moves in step with the expansion over f, so fd describes the member behind f.ptr.
             const FieldDesc& fd = desc->fields[i++];
             // Each field scans the map from the start and takes the first key that fits, so a
             // later duplicate is ignored, as are keys matching no field. For LoginReply the key
             // "SID" fills Sid, because it folds to the JSON name "sid".
             for (const auto& [k, e] : m) {
               if (k.kind() != Kind::Text) continue;
               if (EqualFold(k.AsText(), fd.JsonName()) || EqualFold(k.AsText(), fd.name))
                 return FromValue(e, out.*(f.ptr));
             }
             return {};
           }()
            : st),
           ...);
        },
        Describe<U>::fields);
    return st;
  } else {
    static_assert(sizeof(U) == 0, "type has no description");
  }
}

// ---- callables from typed functions ----
namespace detail {
// Turns a function's return type into the result types and values of a Callable. Only Status and
// Result<T> are specialised, so a function returning anything else does not compile in
// MakeCallable.
template <class R>
struct ResultTraits;
// Success carries no values, so the result list is empty.
template <>
struct ResultTraits<Status> {
  static std::vector<const TypeDesc*> Types() { return {}; }
  static Result<std::vector<Value>> Wrap(Status s) {
    if (!s) return pub::Fail(s.error());
    return std::vector<Value>{};
  }
};
// A tuple is spread over several results: Result<std::tuple<std::string, bool>> reports the types
// String and Bool, and Wrap returns two values. Any other T gives one.
template <class T>
struct ResultTraits<Result<T>> {
  static std::vector<const TypeDesc*> Types() {
    if constexpr (IsTuple<T>::value)
      return TupleTypes<T>(std::make_index_sequence<std::tuple_size_v<T>>());
    else
      return {TypeOf<T>()};
  }
  template <class X>
  struct IsTuple : std::false_type {};
  template <class... X>
  struct IsTuple<std::tuple<X...>> : std::true_type {};
  template <class Tup, size_t... I>
  static std::vector<const TypeDesc*> TupleTypes(std::index_sequence<I...>) {
    return {TypeOf<std::tuple_element_t<I, Tup>>()...};
  }
  static Result<std::vector<Value>> Wrap(Result<T> r) {
    if (!r) return pub::Fail(r.error());
    if constexpr (IsTuple<T>::value) {
      std::vector<Value> out;
      // Pushed in tuple order, matching the order of Types().
      std::apply([&](const auto&... x) { (out.push_back(ToValue(x)), ...); }, *r);
      return out;
    } else {
      return std::vector<Value>{ToValue(*r)};
    }
  }
};
Error ArgCount(const std::string& name, size_t want, size_t got);
}  // namespace detail

// A callable over a typed function Result<R>(A...) or Status(A...). Missing trailing
// arguments take their zero values; extra ones are refused.
template <class R, class... A>
std::shared_ptr<Callable> MakeCallable(std::string name, std::function<R(A...)> f) {
  auto c = std::make_shared<Callable>();
  c->name = name;
  c->params = {TypeOf<std::remove_cvref_t<A>>()...};
  c->results = detail::ResultTraits<R>::Types();
  c->fn = [f = std::move(f), name](std::span<const Value> args) -> Result<std::vector<Value>> {
    // Checked before any conversion, so a call with too many arguments never reaches f.
    if (args.size() > sizeof...(A))
      return pub::Fail(detail::ArgCount(name, sizeof...(A), args.size()));
    // Holds arguments by value with references and const removed. The tuple value-initialises its
    // elements, which gives omitted arguments their zero values.
    std::tuple<std::remove_cvref_t<A>...> typed;
    Status st;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((st = st ? (I < args.size() ? FromValue(args[I], std::get<I>(typed)) : Status{}) : st), ...);
    }
    (std::index_sequence_for<A...>());
    if (!st) return pub::Fail(st.error());
    // Reached only when each conversion succeeded; the arguments are moved into the call.
    return detail::ResultTraits<R>::Wrap(std::apply(f, std::move(typed)));
  };
  return c;
}

}  // namespace tavmira::platform::value
