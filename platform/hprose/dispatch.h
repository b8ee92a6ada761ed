// Inside the Hprose package only: the table of published methods as sessions see it, and a
// request read once on its I/O thread, so that the session can tell whether its calls may run
// right there (every method Inline) or go to the call workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hprose/hprose.h"

namespace tavmira::platform::hprose::detail {

struct Method {
  std::shared_ptr<Callable> f;
  bool inline_ok = false;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// By lower-case name. Never changed once published: Add publishes a new table.
using MethodTable = std::unordered_map<std::string, Method, NameHash, std::equal_to<>>;

// The table a call reads: no lock, only a shared counter, once this thread has seen the
// table since the last addition. Valid for the life of the service.
const MethodTable& TableOf(const Service& svc);

// A request decoded and its methods found, ready to run.
struct Prepared {
  std::optional<std::string> reply;  // set when nothing is to run (an error, the function list)
  std::vector<Call> calls;
  std::vector<const Method*> methods;  // per call; null when none is published by that name
  bool inline_ok = true;               // every call may run on the I/O thread
  bool ready = false;                  // made by Prepare
};

// Requests past this size are read on the call workers, not on the I/O thread.
inline constexpr size_t kMaxInlineRequest = 64u << 10;

// Reads request as Service::Handle does.
Prepared Prepare(const Service& svc, std::string_view request);
// The reply bytes of a prepared request, each call seeing ctx as its CurrentCall.
std::string Run(const Service& svc, Prepared& p, const CallContext* ctx);
// Run, with the reply appended to out (a WebSocket reply starts with its request id).
void RunInto(const Service& svc, Prepared& p, const CallContext* ctx, std::string& out);

// Whether an HTTP request may be answered on the I/O thread. A POST's body is read into pre
// unless it is past kMaxInlineRequest; HandleHttp(req, ctx, &pre) uses it when ready.
bool HttpRunsInline(const Service& svc, const HttpRequest& req, Prepared& pre);

struct ServiceAccess {
  static const MethodTable& Table(const Service& svc);
  static HttpReply HandleHttp(const Service& svc, const HttpRequest& req, const CallContext* ctx,
                              Prepared* pre) {
    return svc.HandleHttp(req, ctx, pre);
  }
};

}  // namespace tavmira::platform::hprose::detail
