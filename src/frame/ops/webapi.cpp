// The facade's operation table, its checks and the local stub over it.
#include "frame/ops/webapi.h"

#include <functional>
#include <unordered_map>

#include "frame/ops/apps.h"
#include "frame/ops/identity.h"
#include "frame/ops/ops.h"
#include "frame/ops/scripts.h"
#include "frame/ops/server.h"
#include "platform/value/record.h"
#include "pub/format.h"
#include "pub/gob.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

// A missing argument reads as empty text and a failed conversion is not reported, so calling Exit
// with no arguments reaches isOwner with an empty session id and is refused there.
std::string TextArg(std::span<const Value> args, size_t i) {
  std::string out;
  if (i < args.size()) (void)pv::FromValue(args[i], out);
  return out;
}

// Bytes are measured in place; another kind is converted to text first and that text is measured.
// An index past the end counts as 0.
size_t BytesArgLen(std::span<const Value> args, size_t i) {
  if (i >= args.size()) return 0;
  if (args[i].kind() == pv::Kind::Bytes) return args[i].AsBytes().size();
  std::string s;
  (void)pv::FromValue(args[i], s);
  return s.size();
}

// Adapts a plain Status to the table's result type: success becomes an empty result list, and a
// failure keeps its error.
Result<std::vector<Value>> Done(Status st) {
  if (!st) return pub::Fail(st.error());
  return std::vector<Value>{};
}

// Holds a signature only, no code: Functions() binds each entry to Call by its name.
struct WireFunc {
  std::string name;
  std::vector<const pv::TypeDesc*> params;
  std::vector<const pv::TypeDesc*> results;
  bool variadic = false;
};

// The wire name of a stub field: its own, another, or empty when it is not published.
std::string_view WireNameOf(std::string_view field) {
// The second list argument is turned into a string, so leaving it empty yields "", which callers
// take as not published. A field absent from the list falls through and keeps its own name.
#define TAVMIRA_WIRE_NAME(Name, WireName) \
  if (field == #Name) return #WireName;
  TAVMIRA_API_WIRE_NAMES(TAVMIRA_WIRE_NAME)
#undef TAVMIRA_WIRE_NAME
  return field;
}

// An operation of the wire alone, typed as a stub field would be.
template <class R, class... A>
WireFunc WireOnly(const char* name, bool variadic) {
  // The empty function only lets the parameter and result descriptors be derived from the types;
  // it is never called here.
  auto proto = pv::MakeCallable<R, A...>(name, std::function<R(A...)>());
  return {name, proto->params, proto->results, variadic};
}

// Built once at the first call and never freed, so references stay valid during shutdown. Stub
// fields come first, then the operations of the wire alone, and WireNames() and Functions() both
// keep that order.
const std::vector<WireFunc>& WireFuncs() {
  static const auto* v = [] {
    auto* out = new std::vector<WireFunc>;
    for (const auto& e : api::StubEntries())
      if (auto name = WireNameOf(e.name); !name.empty())
        out->push_back({std::string(name), e.params, e.results, e.variadic});
    using namespace api;
// P is a parenthesised type list, which lets its commas pass through the macro as one argument.
#define TAVMIRA_WIRE_ONLY(Name, R, va, P) \
  out->push_back(WireOnly<R, TAVMIRA_UNPAREN P>(#Name, bool(va)));
    TAVMIRA_API_WIRE_ONLY(TAVMIRA_WIRE_ONLY)
#undef TAVMIRA_WIRE_ONLY
    return out;
  }();
  return *v;
}

}  // namespace

const std::vector<std::string>& WireNames() {
  static const auto* v = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& f : WireFuncs()) out->push_back(f.name);
    return out;
  }();
  return *v;
}

// The keys are wire names and must match exactly, since Call looks them up unchanged. Each entry
// unpacks its arguments by position, with the session id at 0.
void AddSystemOps(OpTable& t) {
  t["Exit"] = [](const WebApi& w, std::span<const Value> a) { return Done(w.Exit(TextArg(a, 0))); };
  t["Restart"] = [](const WebApi& w, std::span<const Value> a) {
    return Done(w.Restart(TextArg(a, 0)));
  };
  t["Test"] = [](const WebApi& w, std::span<const Value> a) {
    return Done(w.Test(TextArg(a, 0), TextArg(a, 1)));
  };
  t["UpdateData"] = [](const WebApi&, std::span<const Value> a) {
    Log().Debug("UpateData len=%d", BytesArgLen(a, 1));
    return Done({});
  };
}

// A name without a table entry, published or not, gives ErrToBeContinued, so Functions() can list
// an operation that has no entry yet.
Result<std::vector<Value>> WebApi::Call(std::string_view name, std::span<const Value> args) const {
  const auto& ops = AllOps();
  if (auto it = ops.find(std::string(name)); it != ops.end()) return it->second(*this, args);
  return pub::Fail(pub::ErrToBeContinued);
}

std::vector<std::shared_ptr<pv::Callable>> WebApi::Functions() const {
  std::vector<std::shared_ptr<pv::Callable>> out;
  for (const auto& f : WireFuncs()) {
    auto c = std::make_shared<pv::Callable>();
    c->name = f.name;
    c->params = f.params;
    c->results = f.results;
    c->variadic = f.variadic;
    // Captures the bare this pointer, so the WebApi must outlive every callable handed out.
    c->fn = [this, name = f.name](std::span<const Value> args) { return Call(name, args); };
    out.push_back(std::move(c));
  }
  return out;
}

bool WebApi::isOwner(const std::string& sid) const {
  auto uid = s.GetUidFromSession(sid);
  std::string id = uid ? *uid : std::string();
  // The empty id is ruled out before the comparison; otherwise an unknown session would match a
  // node whose system id is still empty.
  return !id.empty() && id == s.GetSystemID();
}

// A stop asked through the web API keeps the server waiting for a restart or an exit code;
// the server's refusal ("Tavnir OS is not running") is passed back.
Status WebApi::Exit(const std::string& sid) const {
  if (!isOwner(sid)) return pub::Fail(ErrNotAdmin);
  return s.StopServer();
}

Status WebApi::Restart(const std::string& sid) const {
  if (!isOwner(sid)) return pub::Fail(ErrNotAdmin);
  // Checked after the owner, so a caller who is not the owner gets ErrNotAdmin whatever state the
  // server is in.
  if (s.GetServerState().GetState() != StateRunning)
    return pub::FailText("Tavnir OS is not running");
  return s.Restart();
}

Status WebApi::Test(const std::string& sid, const std::string& text) const {
  (void)sid;
  (void)text;
  Log().Debug("test begin");
  return {};
}

Status WebApi::UpdateData(const std::string& sid, const std::string& data) const {
  (void)sid;
  Log().Debug("UpateData len=%d", data.size());
  return {};
}

Result<std::string> getppt(Server& s, const std::string& sid) {
  auto u = s.getOwnerFromSession(sid);
  // A failed lookup and a null owner both end here, so the lookup's own error is not passed on.
  if (!u || !*u) return std::string();
  PPT p;
  p.ID = (*u)->ID();
  return pub::Obj2Txt(p);
}

// The stub's handler holds the shared pointer, which keeps the facade alive as long as the handler
// exists.
void FillLocalStub(api::WebApiStub& stub, std::shared_ptr<const WebApi> w) {
  api::FillStub(
      stub,
      [w](const api::StubEntry& e, std::span<const Value> args) -> Result<std::vector<Value>> {
        // A field kept off the wire is not served in process either.
        std::string_view name = WireNameOf(e.name);
        if (name.empty()) return pub::Fail(ErrNotInProcess);
        // LocalOps is keyed by the stub field's name, not the wire name, and its entries receive
        // the arguments before any packing.
        if (auto it = LocalOps().find(e.name); it != LocalOps().end()) return it->second(*w, args);
        // A trailing list comes one by one from the stub and as one list from the wire.
        if (e.variadic && !e.params.empty() && args.size() >= e.params.size() - 1) {
          // With 3 parameters and 5 arguments, the first 2 are copied and the last 3 become one
          // list. With just 2 arguments the list is empty; with fewer, the call goes on unpacked.
          std::vector<Value> packed(args.begin(), args.begin() + long(e.params.size() - 1));
          packed.emplace_back(pv::List(args.begin() + long(e.params.size() - 1), args.end()));
          return w->Call(name, packed);
        }
        return w->Call(name, args);
      });
}

}  // namespace tavmira::frame
