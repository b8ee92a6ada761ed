// WebApi: the node's web API as one facade. Every operation checks its caller, forwards to
// one service of the server and hands back the service's results and error unchanged.
// Operations whose service has not been built answer code 5 "To be continued".
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/stub.h"
#include "frame/ops/objects.h"
#include "platform/value/record.h"
#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::frame {

using platform::value::Value;
using pub::Result;
using pub::Status;

class Server;

// The token record of variable "ppt": only ID is filled, nothing is signed.
struct PPT {
  std::string ID;
  uint8_t Type = 0;
  platform::value::Time Validity;
  std::string Sign;
};

// Calls of the two stub fields that exist only on the wire fail with this.
inline const pub::Error ErrNotInProcess = pub::NewPlain("not offered in process");

class WebApi {
 public:
  explicit WebApi(Server& s) : s(s) {}

  // The operations published on the wire (149), each named as remote callers call it.
  std::vector<std::shared_ptr<platform::value::Callable>> Functions() const;
  // Runs the operation of that wire name (exact name).
  Result<std::vector<Value>> Call(std::string_view name, std::span<const Value> args) const;

  // The owner check: the session's user is the node's system owner.
  bool isOwner(const std::string& sid) const;

  Status Exit(const std::string& sid) const;
  Status Restart(const std::string& sid) const;
  Status Test(const std::string& sid, const std::string& text) const;
  Status UpdateData(const std::string& sid, const std::string& data) const;

  Server& s;
  ObjectLink objects;  // the object center of the pass, for the object operations
};

// The text of variable "ppt": the session user's PPT in the binary record encoding, as
// URL-safe base64; the empty text (and no error) when the session has no user.
Result<std::string> getppt(Server& s, const std::string& sid);

// The wire names in publication order, as api/stub_list.h publishes the stub's fields and the
// operations of the wire alone.
const std::vector<std::string>& WireNames();

// The data commands of database objects and their transactions' Begin, Commit and Rollback:
// they wait for nothing but their object's lock and the store's write queue, so the web API
// runs them on the I/O thread that read them.
bool RunsInline(std::string_view wireName);

// Fills a stub whose every field calls the facade (the in-process form of the web API).
void FillLocalStub(api::WebApiStub& stub, std::shared_ptr<const WebApi> api);

}  // namespace tavmira::frame

template <>
struct tavmira::platform::value::Describe<tavmira::frame::PPT> {
  static constexpr const char* name = "PPT";
  static constexpr auto fields = std::make_tuple(
      Field("ID", &tavmira::frame::PPT::ID), Field("Type", &tavmira::frame::PPT::Type),
      Field("Validity", &tavmira::frame::PPT::Validity), Field("Sign", &tavmira::frame::PPT::Sign));
};
