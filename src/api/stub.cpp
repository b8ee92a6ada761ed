// The web API stub generated from stub_list.h: the record of function fields, its
// description, and the dynamic calls by name.
#include "api/stub.h"

#include <map>
#include <mutex>

namespace tavmira::api {

namespace {

using pv::Callable;
using pv::List;

// ---- one function field <-> a Callable ----

template <class R, class... A>
std::shared_ptr<Callable> ToCallable(const char* name, bool variadic,
                                     const std::function<R(A...)>& f) {
  std::function<R(A...)> g = f;
  if (!g) {
    std::string msg = std::string(name) + " is not available on this stub";
    g = [msg](A...) -> R { return pub::FailText(msg); };
  }
  auto c = pv::MakeCallable<R, A...>(name, std::move(g));
  if (variadic) {
    // The trailing arguments arrive one by one and are gathered into the last parameter.
    constexpr size_t n = sizeof...(A);
    c->variadic = true;
    // With n parameters, the first n - 1 arguments pass unchanged and the rest become one list.
    // For Del, n is 2: ("s", "a", "b") turns into ("s", ["a", "b"]). With fewer than n arguments
    // there is nothing to gather, and the typed callable gets them as they are. A list passed as
    // the last argument is not unpacked; it becomes one element.
    c->fn = [inner = std::move(c->fn)](std::span<const Value> args) {
      if (args.size() < n) return inner(args);
      std::vector<Value> packed(args.begin(), args.begin() + (n - 1));
      packed.emplace_back(List(args.begin() + (n - 1), args.end()));
      return inner(packed);
    };
  }
  return c;
}

template <class R, class... A>
std::function<R(A...)> FromCallable(std::shared_ptr<const Callable> c, bool variadic) {
  // A null callable gives an empty std::function, which is how setting a field to null clears it.
  if (!c) return nullptr;
  return [c = std::move(c), variadic](A... a) -> R {
    std::vector<Value> args;
    args.reserve(sizeof...(A));
    (args.push_back(pv::ToValue(a)), ...);
    // The reverse of the gathering in ToCallable: the typed list is spread again, so Del("s",
    // {"a", "b"}) calls c with three arguments. An empty list adds none, leaving just "s".
    if (variadic && !args.empty()) {
      Value last = std::move(args.back());
      args.pop_back();
      if (last.kind() == pv::Kind::List)
        for (const auto& e : last.AsList()) args.push_back(e);
    }
    auto r = c->Call(args);
    if (!r) return pub::Fail(r.error());
    if constexpr (std::is_same_v<R, Status>) {
      return {};
    } else {
      // Only the first result is read. When the callable succeeds with no results, the caller gets
      // a value-initialised one: 0, false, an empty text or a null pointer.
      typename R::value_type out{};
      if (!r->empty())
        if (auto s = pv::FromValue((*r)[0], out); !s) return pub::Fail(s.error());
      return out;
    }
  };
}

template <class R, class... A>
void SetFromCallable(std::function<R(A...)>& f, std::shared_ptr<const Callable> c, bool variadic) {
  f = FromCallable<R, A...>(std::move(c), variadic);
}

// All function fields share this one description, so a record description does not tell their
// signatures; those are in the params and results of StubEntry.
const pv::TypeDesc* FuncType() {
  static const pv::TypeDesc* t =
      new pv::TypeDesc{pv::TypeKind::Func, nullptr, nullptr, nullptr, 0, "func"};
  return t;
}

// ---- group descriptions ----

template <class G>
const pv::RecordDesc* DescOf();

// Adds one field per member in walk order. ValueBuilder follows the same walk, so field i of a
// record value always matches field i of its description.
struct DescBuilder {
  pv::RecordDesc* d;
  template <class G, class Acc>
  void Group(const char* name, G&, Acc) {
    using T = std::remove_cvref_t<G>;
    static const pv::TypeDesc* t =
        new pv::TypeDesc{pv::TypeKind::Record, nullptr, nullptr, DescOf<T>(), 0, T::kName};
    d->fields.push_back(pv::FieldDesc{name, t});
  }
  template <class Fn, class Acc>
  void Func(int, const char* name, bool, Fn&, Acc) {
    d->fields.push_back(pv::FieldDesc{name, FuncType()});
  }
};

template <class G>
const pv::RecordDesc* DescOf() {
  static const pv::RecordDesc* desc = [] {
    auto* d = new pv::RecordDesc{};  // lives for the process, like record descriptions
    d->name = G::kName;
    // Walk needs an instance, but only names and types are taken from it, so it may die when the
    // lambda returns.
    G dummy;
    G::Walk(dummy, DescBuilder{d});
    return d;
  }();
  return desc;
}

// ---- group <-> record Value ----

template <class G>
Value ToValueT(const G& g);
template <class G>
Status FromValueT(const Value& v, G& out);

struct ValueBuilder {
  pv::Record* r;
  template <class G, class Acc>
  void Group(const char*, const G& g, Acc) {
    r->fields.push_back(ToValueT(g));
  }
  template <class Fn, class Acc>
  void Func(int, const char* name, bool va, const Fn& f, Acc) {
    // An unset field also becomes a callable, one that fails when called. After a trip through
    // GroupToValue and GroupFromValue, the field therefore counts as set.
    r->fields.push_back(Value(ToCallable(name, va, f)));
  }
};

template <class G>
Value ToValueT(const G& g) {
  auto r = std::make_shared<pv::Record>();
  r->desc = DescOf<G>();
  r->fields.reserve(r->desc->fields.size());
  G::Walk(g, ValueBuilder{r.get()});
  return Value(std::move(r));
}

struct ValueReader {
  const Value* in;  // a record or a map
  size_t i = 0;
  Status st;

  Value Member(const char* name) {
    // Counts every member, even after a failure, to keep the index in step with the walk. A record
    // of the group's own description is thus read by position; any other record, or a map, is
    // searched by name without regard to case.
    size_t at = i++;
    if (in->kind() == pv::Kind::Record) {
      const pv::Record& r = in->AsRecord();
      if (at < r.fields.size() && r.desc->fields[at].name == name) return r.fields[at];
      int k = r.desc->FindFold(name);
      return k < 0 ? Value() : r.fields[k];
    }
    for (const auto& [k, e] : in->AsMap())
      if (k.kind() == pv::Kind::Text && pv::EqualFold(k.AsText(), name)) return e;
    return Value();
  }
  template <class G, class Acc>
  void Group(const char* name, G& g, Acc) {
    Value m = Member(name);
    // The first failure is kept and later members are left alone. Members read before it have
    // already been changed in the output.
    if (st) st = FromValueT(m, g);
  }
  template <class Fn, class Acc>
  void Func(int, const char* name, bool va, Fn& f, Acc) {
    Value m = Member(name);
    if (!st) return;
    // A name that is not found also reads as null, so a map that gives only some functions clears
    // the others.
    if (m.IsNull()) {
      f = nullptr;
    } else if (m.kind() == pv::Kind::Callable) {
      SetFromCallable(f, std::get<std::shared_ptr<Callable>>(m.storage()), va);
    } else {
      st = pub::FailText(std::string("stub field ") + name + " is not a function");
    }
  }
};

template <class G>
Status FromValueT(const Value& v, G& out) {
  if (v.IsNull()) {
    out = G{};
    return {};
  }
  if (v.kind() != pv::Kind::Record && v.kind() != pv::Kind::Map)
    return pub::FailText(std::string(G::kName) + ": not a record of functions");
  // Passed to Walk as a named object because its index and status must survive the walk; the
  // status is the answer.
  ValueReader rd{&v};
  G::Walk(out, rd);
  return rd.st;
}

// ---- the entry table ----

template <class Get>
struct TableBuilder {
  std::vector<StubEntry>* out;
  std::vector<std::string> path;
  Get get;  // WebApiStub& -> the group being walked (const-preserving)

  template <class G, class Acc>
  void Group(const char* name, G& g, Acc acc) {
    // Chains the accessors: the new one goes from the stub to the enclosing group, then to this
    // one. The auto& parameter lets the same chain serve a const stub for get and a mutable one
    // for set.
    auto sub = [ get = get, acc ](auto& s) -> auto& { return acc(get(s)); };
    TableBuilder<decltype(sub)> b{out, path, sub};
    b.path.push_back(name);
    std::remove_cvref_t<G>::Walk(g, b);
  }
  template <class Fn, class Acc>
  void Func(int slot, const char* name, bool va, Fn& f, Acc acc) {
    auto field = [ get = get, acc ](auto& s) -> auto& { return acc(get(s)); };
    StubEntry e;
    e.slot = slot;
    e.name = name;
    e.path = path;
    e.variadic = va;
    // Built from the dummy stub's unset field just to read the parameter and result types; it is
    // never called.
    auto proto = ToCallable(name, va, f);
    e.params = proto->params;
    e.results = proto->results;
    e.get = [field, name, va](const WebApiStub& s) { return ToCallable(name, va, field(s)); };
    e.set = [field, va](WebApiStub& s, std::shared_ptr<const Callable> c) {
      SetFromCallable(field(s), std::move(c), va);
    };
    e.isset = [field](const WebApiStub& s) { return bool(field(s)); };
    e.invoke = [field, name, va](const WebApiStub& s, std::span<const Value> args) {
      return ToCallable(name, va, field(s))->Call(args);
    };
    out->push_back(std::move(e));
  }
};

}  // namespace

#define TAVMIRA_STUB_CONV(Group)                                                   \
  Value GroupToValue(const Group& g) { return ToValueT(g); }                       \
  Status GroupFromValue(const Value& v, Group& out) { return FromValueT(v, out); } \
  const pv::RecordDesc* GroupDesc(const Group*) { return DescOf<Group>(); }
TAVMIRA_API_GROUPS(TAVMIRA_STUB_CONV)
TAVMIRA_STUB_CONV(WebApiStub)
#undef TAVMIRA_STUB_CONV

const std::vector<StubEntry>& StubEntries() {
  static const std::vector<StubEntry>* table = [] {
    auto* t = new std::vector<StubEntry>();
    auto root = [](auto& s) -> auto& { return s; };
    TableBuilder<decltype(root)> b{t, {}, root};
    WebApiStub dummy;
    WebApiStub::Walk(dummy, b);
    return t;
  }();
  return *table;
}

const StubEntry* FindStubEntry(std::string_view name) {
  static const auto* index = [] {
    auto* m = new std::map<std::string, const StubEntry*>();
    for (const auto& e : StubEntries()) {
      std::string k = e.name;
      for (auto& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
      // The index covers all groups at once, and emplace keeps the first entry of a name. A second
      // field whose name differs only in case could not be found by name. The pointers stay valid
      // because the table is never changed once built.
      m->emplace(k, &e);
    }
    return m;
  }();
  std::string k(name);
  for (auto& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = index->find(k);
  return it == index->end() ? nullptr : it->second;
}

Result<std::vector<Value>> InvokeByName(const WebApiStub& stub, std::string_view name,
                                        std::span<const Value> args) {
  const StubEntry* e = FindStubEntry(name);
  if (!e) return pub::FailText("Can't find this function " + std::string(name) + "().");
  return e->invoke(stub, args);
}

void FillStub(WebApiStub& stub, StubCaller caller) {
  for (const auto& e : StubEntries()) {
    auto c = std::make_shared<Callable>();
    c->name = e.name;
    c->params = e.params;
    c->results = e.results;
    c->variadic = e.variadic;
    // Arguments reach the caller already spread, one by one. The entry pointer may be kept because
    // the table lives for the process.
    c->fn = [caller, entry = &e](std::span<const Value> args) { return caller(*entry, args); };
    e.set(stub, std::move(c));
  }
}

// ---- methods ----

namespace {
// guards the method registry; written at start-up, read by function walks
std::mutex methods_mu;
// Call with methods_mu held, as the map it returns is not guarded otherwise.
std::map<const pv::RecordDesc*, MethodsOf>& Methods() {
  static auto* m = new std::map<const pv::RecordDesc*, MethodsOf>{
      {pv::RecordOf<FileInfo>(), detail::FileInfoMethods},
      {StubDesc(), detail::StubMethods},
  };
  return *m;
}
}  // namespace

void RegisterMethods(const pv::RecordDesc* desc, MethodsOf methods) {
  std::lock_guard lk(methods_mu);
  Methods()[desc] = std::move(methods);
}

MethodList MethodsFor(const Value& self) {
  if (self.kind() != pv::Kind::Record) return {};
  MethodsOf m;
  {
    // The function is copied under the lock and called after its release, so it may itself use the
    // registry without locking the mutex twice.
    std::lock_guard lk(methods_mu);
    auto it = Methods().find(self.AsRecord().desc);
    if (it == Methods().end()) return {};
    m = it->second;
  }
  return m(self);
}

}  // namespace tavmira::api
