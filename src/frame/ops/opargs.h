// What the facade's operations share: reading a call's arguments, the user of a login session
// and the shapes of their replies.
#pragma once

#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/stub.h"
#include "platform/value/record.h"
#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/format.h"

namespace tavmira::frame {

class WebApi;

// The parameter types each operation is published with, as a tuple per name.
namespace sig {
using namespace api;
#define TAVMIRA_SIG_G(Name)
#define TAVMIRA_SIG_F(slot, Name, R, va, P) using Name = std::tuple<TAVMIRA_UNPAREN P>;
#define TAVMIRA_SIG_W(Name, R, va, P) using Name = std::tuple<TAVMIRA_UNPAREN P>;
#define TAVMIRA_SIG_GROUP(Group) TAVMIRA_API_##Group(TAVMIRA_SIG_G, TAVMIRA_SIG_F)
TAVMIRA_API_GROUPS(TAVMIRA_SIG_GROUP)
TAVMIRA_API_WIRE_ONLY(TAVMIRA_SIG_W)
#undef TAVMIRA_SIG_GROUP
#undef TAVMIRA_SIG_W
#undef TAVMIRA_SIG_F
#undef TAVMIRA_SIG_G
}  // namespace sig

// The call's arguments; the first conversion failure is kept and fails the call before the
// operation runs, so a malformed argument never reaches a service as a default.
struct Args {
  std::span<const platform::value::Value> a;
  pub::Error err;

  template <class T>
  T Get(size_t i) {
    T out{};
    if (i < a.size() && !err)
      if (auto s = platform::value::FromValue(a[i], out); !s)
        err = pub::Errorf("argument %d: %s", int(i + 1), s.error().String());
    return out;
  }
  std::string S(size_t i) { return Get<std::string>(i); }
  int64_t I(size_t i) { return Get<int64_t>(i); }
  int32_t I32(size_t i) { return Get<int32_t>(i); }
  std::vector<std::string> L(size_t i) { return Get<std::vector<std::string>>(i); }
  platform::value::Value V(size_t i) { return i < a.size() ? a[i] : platform::value::Value(); }
  // The trailing list from place i on.
  template <class T>
  std::vector<T> Rest(size_t i) {
    return Get<std::vector<T>>(i);
  }
  // Every argument as its operation declares it (a sig:: tuple), read in place order.
  template <class Tuple>
  Tuple Typed() {
    Tuple out;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(out) = Get<std::tuple_element_t<I, Tuple>>(I)), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>());
    return out;
  }
};

// The user of a login session: through the object link's own lookup when it has one (tests),
// else the server's session check.
pub::Result<std::string> UidOf(const WebApi& w, const std::string& sid);

// A reply of one text, or the error.
inline pub::Result<std::vector<platform::value::Value>> TextReply(
    const pub::Result<std::string>& r) {
  if (!r) return pub::Fail(r.error());
  return std::vector<platform::value::Value>{platform::value::Value(*r)};
}

// An empty reply, or the error.
inline pub::Result<std::vector<platform::value::Value>> EmptyReply(const pub::Status& st) {
  if (!st) return pub::Fail(st.error());
  return std::vector<platform::value::Value>{};
}

}  // namespace tavmira::frame
