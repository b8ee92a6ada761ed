// The script runners' registry by file type, the modules offered to scripts, and the walk
// that turns a module into named functions.
#include "api/runner.h"

#include <cctype>
#include <mutex>

#include "pub/format.h"

namespace tavmira::api {

namespace {

// Filled during start-up only, read afterwards.
std::map<std::string, FuncCreateRunner>& RunnerCreators() {
  // Created on first use and never freed, so registration works from the static initialisers of
  // other files in whatever order they run, and no destructor removes the map at exit.
  static auto* m = new std::map<std::string, FuncCreateRunner>();
  return *m;
}

// guards the JSON library loader, set at start-up and read by every script run
std::mutex json_loader_mu;
// Hold json_loader_mu for as long as the returned reference is used.
Value& JsonLoaderSlot() {
  static auto* v = new Value();
  return *v;
}

template <class T>
Value EmptyRecord() {
  return Value(pv::NewRecord(pv::RecordOf<T>()));
}

}  // namespace

void RegisterFuncCreateRunner(const std::string& tp, FuncCreateRunner f) {
  // Checked first because the assignment below would silently replace the earlier factory.
  if (RunnerCreators().count(tp))
    pub::Fatal(pub::Sprintf("RegisterFuncCreateRunner name[%s] already exists", tp));
  RunnerCreators()[tp] = std::move(f);
}

Result<std::shared_ptr<Runner>> CreateRunnerByStub(const WebApiStub& stub, const std::string& tp,
                                                   const std::string& source,
                                                   const ModuleMap& base) {
  auto it = RunnerCreators().find(tp);
  if (it == RunnerCreators().end())
    return pub::Fail(pub::Errorf("CreateRunner: tp[%s] does not exist", tp));
  // The getter outlives this call inside the runner: it keeps its own copies.
  auto stubCopy = std::make_shared<WebApiStub>(stub);
  // The base modules are asked first, so an entry named "dns" there hides the stub's own group,
  // and a null entry is returned as it is. Other names are built anew at each request from the
  // copied stub, so later changes to the caller's stub do not show.
  FuncGetLibInfo getter = [stubCopy, base](const std::string& name) {
    auto b = base.find(name);
    if (b != base.end()) return b->second;
    return GetLibInfo(*stubCopy, name);
  };
  return it->second(source, getter);
}

std::shared_ptr<ModuleInfo> GetLibInfo(const WebApiStub& stub, std::string_view name) {
  auto m = std::make_shared<ModuleInfo>();
  m->Name = std::string(name);
  if (name == "all") {
    m->Handle = GroupToValue(stub);
    m->DataType = {EmptyRecord<FileInfo>(),       EmptyRecord<FindResult>(),
                   EmptyRecord<NodeLoginReply>(), EmptyRecord<FVPair>(),
                   EmptyRecord<ScorePair>(),      EmptyRecord<TaskSetting>(),
                   EmptyRecord<LoginReply>(),     EmptyRecord<WebUser>()};
  } else if (name == "qdb") {
    m->Handle = GroupToValue(stub.MiMeiStub.MDbStub);
    m->DataType = {EmptyRecord<FVPair>(), EmptyRecord<ScorePair>()};
  } else if (name == "var") {
    m->Handle = GroupToValue(stub.VarActStub);
  } else if (name == "dns") {
    m->Handle = GroupToValue(stub.NetStub.DNSStub);
  } else if (name == "auth") {
    m->Handle = GroupToValue(stub.AuthStub);
  } else if (name == "node") {
    m->Handle = GroupToValue(stub.NetStub.NodeStub);
    m->DataType = {EmptyRecord<NodeLoginReply>()};
  } else if (name == "task") {
    m->Handle = GroupToValue(stub.TaskStub);
    m->DataType = {EmptyRecord<TaskSetting>()};
  } else if (name == "mimei") {
    m->Handle = GroupToValue(stub.MiMeiStub);
    m->DataType = {EmptyRecord<FileInfo>(), EmptyRecord<FindResult>()};
  } else if (name == "oldauth") {
    m->Handle = GroupToValue(stub.SystemStub.OldAuthStub);
    m->DataType = {EmptyRecord<LoginReply>()};
  } else {
    // An unknown name is no error here; the getter passes the null on, and the runner has to
    // handle it.
    return nullptr;
  }
  return m;
}

// Recursive and flattening: a record's own name is dropped, so function F inside field B is handed
// over as "F", not "B.F". The name argument matters only when v is itself callable.
Status WalkObjectFuncs(const std::string& name, const Value& v, const WalkCallback& cb) {
  switch (v.kind()) {
    case pv::Kind::Callable:
      return cb(name, v);
    case pv::Kind::Record: {
      const pv::Record& r = v.AsRecord();
      // Stops at the shorter of the values and the descriptor's fields, so neither is read past
      // its end.
      for (size_t i = 0; i < r.fields.size() && i < r.desc->fields.size(); i++) {
        const std::string& fname = r.desc->fields[i].name;
        // The cast is needed because islower is undefined for negative char values. Only
        // lower-case letters are skipped; a name such as "_x" passes.
        if (fname.empty() || std::islower(static_cast<unsigned char>(fname[0]))) continue;
        if (auto s = WalkObjectFuncs(fname, r.fields[i], cb); !s) return s;
      }
      // Methods are not filtered by case, unlike fields, and follow the functions of nested
      // records.
      for (const auto& [mname, fn] : MethodsFor(v))
        if (auto s = cb(mname, Value(fn)); !s) return s;
      return {};
    }
    default:
      // Values of other kinds hold no functions and count as success, so plain data fields do not
      // end the walk.
      return {};
  }
}

Status Modules2FuncMap(const std::vector<std::shared_ptr<ModuleInfo>>& modules, FuncMap& out) {
  for (const auto& m : modules) {
    if (!m) return pub::FailText("Modules2FuncMap: module is nil");
    // The empty name reaches the callback only if the handle is itself a callable; record fields
    // bring their own names.
    auto s = WalkObjectFuncs("", m->Handle, [&out](const std::string& name, const Value& fn) {
      std::string lower = name;
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      // Names are compared in lower case, so "GetVar" and "getvar" collide. Entries that were in
      // out before the call count too, as it is not cleared first.
      if (out.count(lower)) return Status(pub::Fail(pub::Errorf("method %s is ", lower)));
      out[lower] = fn;
      return Status{};
    });
    if (!s) return s;
  }
  return {};
}

void SetJsonLibLoader(Value loader) {
  std::lock_guard lk(json_loader_mu);
  JsonLoaderSlot() = std::move(loader);
}

// Returned by value, so the copy is made while the lock is held; a reference would be read after
// its release.
Value JsonLibLoader() {
  std::lock_guard lk(json_loader_mu);
  return JsonLoaderSlot();
}

}  // namespace tavmira::api
