// Handles on other nodes: a stub whose fields call the node over the Hprose WebSocket client,
// the client, and the session a login returned; the ways of making one, the recognition of a
// broken connection, variables in the binary record encoding, uploads of local files as
// content files, and the plain HTTP request for a variable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/runner.h"
#include "api/stub.h"
#include "pub/gob.h"
#include "pub/json.h"

namespace tavmira::platform::hprose {
class Client;
}

namespace tavmira::api {

using RpcClient = std::shared_ptr<platform::hprose::Client>;

// True when e names a broken connection ("connection reset by peer", "The Client is already
// closed").
bool IsDisconnect(const Error& e);

// ws:// (or wss://) address of the RPC endpoint "/ws/" for a node address.
std::string NormalizeStubAddress(std::string_view addr);

struct WebApiHandler {
  std::shared_ptr<api::WebApiStub> WebApiStub;  // null when disconnected
  RpcClient client;                             // null after Close
  std::string Sid;
  std::string Uid;
  std::string Addr;

  void Close();
  // For a disconnection: closes the client, drops the stub and the session; true.
  bool CheckDisconnet(const Error& e);
  bool CanUse() const { return WebApiStub && !Sid.empty(); }
  bool IsDisconnect() const { return !WebApiStub; }
  // Login(token, "", "byppt"); sets Sid and Uid.
  Status InitSidByPPT(const std::string& token);

  template <class T>
  Status GetVarObj(const std::string& name, T& out, const Texts& args = {}) const {
    if (!WebApiStub) return pub::FailText("WebApiHandler is disconnected");
    return GetVarObjOf(*WebApiStub, Sid, name, out, args, false);
  }

  // GetGobVar(sid, name, args...) decoded from the binary record encoding into out; print
  // shows the size of what arrived on standard output.
  template <class T>
  static Status GetVarObjOf(const api::WebApiStub& stub, const std::string& sid,
                            const std::string& name, T& out, const Texts& args, bool print) {
    if (!stub.VarActStub.GetGobVar) return pub::FailText("GetGobVar is not available");
    auto b = stub.VarActStub.GetGobVar(sid, name, args);
    if (!b) return pub::Fail(b.error());
    if (print) PrintReceived(*b);
    return pub::Gob2Obj(*b, out);
  }
  static void PrintReceived(const Bytes& b);
};
using HandlerPtr = std::shared_ptr<WebApiHandler>;

// GetVarObj of a stub with an explicit session.
template <class T>
Status GetVarObj(const WebApiStub& stub, const std::string& sid, const std::string& name, T& out,
                 const Texts& args = {}) {
  return WebApiHandler::GetVarObjOf(stub, sid, name, out, args, true);
}

// A client for the node address and a new stub whose fields call it. Nothing is contacted.
Result<std::pair<RpcClient, std::shared_ptr<WebApiStub>>> GetStub(const std::string& addr);
Result<HandlerPtr> InitStubHandlerByUrl(const std::string& addr);
Result<HandlerPtr> GetApiHandlerWithFunc(const std::string& addr,
                                         const std::function<Status(WebApiHandler&)>& init);
// The first of the comma-separated addresses that makes a handle, with that address.
Result<std::pair<HandlerPtr, std::string>> InitStubHandlerByIps(const std::string& addrs);
// NLogin by a node token, then the node's id ("hostid") as Uid; the client is closed on a
// failure. An id that is not a 27-character identifier is a failure.
Result<HandlerPtr> GetNodeStubByPPT(const std::string& addr, const std::string& token);
Result<HandlerPtr> GetNodeApiHandlerByClientAndStub(RpcClient client,
                                                    std::shared_ptr<WebApiStub> stub,
                                                    const std::string& token);
Result<HandlerPtr> GetWebApiHandlerByPPT(const std::string& addr, const std::string& token);
// For the command-line tools: the local node when addr is empty; the token from the file, or
// from reader("hostkey.cfg") when no file is named.
Result<HandlerPtr> CmdGetStub(std::string& addr, const std::string& tokenFile,
                              const std::function<Result<std::string>(const std::string&)>& reader);

// Uploads a local file as a content file of the node and hands its id to done.
Status UploadFile(const MFileStub& files, const std::string& sid, const std::string& path,
                  const std::function<Status(const std::string& fid)>& done);

// GET host/getvar?arg0=..&name=.. (sorted query); the JSON body.
Result<std::string> HttpGetVarBody(const std::string& host, const std::string& name,
                                   const Texts& args);
template <class T>
Status HttpGetVar(T& out, const std::string& host, const std::string& /*unused*/,
                  const std::string& name, const Texts& args = {}) {
  auto body = HttpGetVarBody(host, name, args);
  if (!body) return pub::Fail(body.error());
  return pub::FromJson(*body, out);
}
Result<std::string> HttpGetHostID(const std::string& host);

// Runs a script of file type tp once against the node at addr, logged in by token, with the
// scripting host's "json" library; the parameters (none: an empty map) get "sid" set to the
// session. A failed login is printed and returned. Neither runner nor handle is closed: the
// command-line tool ends after the run.
Result<Value> RunScript(const std::string& source, const std::string& tp, const std::string& addr,
                        const std::string& token, const std::optional<TextMap>& params);

}  // namespace tavmira::api
