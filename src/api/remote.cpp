// Handles on other nodes: the Hprose WebSocket client, the stub whose fields call the node,
// logins and the sessions they return.
#include "api/remote.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <map>

#include "platform/hprose/hprose.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/iface.h"
#include "pub/stdout.h"
#include "pub/tools.h"

namespace tavmira::api {

namespace hp = platform::hprose;

// Goes by the error's text, so a cause wrapped in a longer message still counts. An empty error is
// no disconnect.
bool IsDisconnect(const Error& e) {
  if (!e) return false;
  std::string t = e.String();
  return t.find(hp::kConnectionReset) != std::string::npos ||
         t.find("The Client is already closed") != std::string::npos;
}

std::string NormalizeStubAddress(std::string_view in) {
  std::string a(in);
  bool http = a.size() > 3 && a.compare(0, 4, "http") == 0;
  bool ws = a.size() > 1 && a.compare(0, 2, "ws") == 0;
  if (!http && !ws) a = "http://" + a;
  // only the scheme: "http" elsewhere in the host or path stays
  if (a.compare(0, 4, "http") == 0) a = "ws" + a.substr(4);
  if (a.empty() || a.back() != '/') a.push_back('/');
  return a + "ws/";
}

// May be called twice: the reset pointer makes the second call do nothing. WebApiStub stays, but
// its calls fail once no owner of the client is left.
void WebApiHandler::Close() {
  if (client) {
    client->Close();
    client.reset();
  }
}

// Keeps the handle's parts in step: when the link is gone, client, stub and session id are dropped
// together, so a later InitSidByPPT stops at its stub check. Uid and Addr remain. Other errors
// leave the handle untouched and return false.
bool WebApiHandler::CheckDisconnet(const Error& e) {
  if (!api::IsDisconnect(e)) return false;
  Close();
  WebApiStub.reset();
  Sid.clear();
  return true;
}

Status WebApiHandler::InitSidByPPT(const std::string& token) {
  if (!WebApiStub) return pub::FailText("WebApiHandler is disconnected");
  auto r = WebApiStub->AuthStub.Login(token, "", {"byppt"});
  if (!r) {
    CheckDisconnet(r.error());
    return pub::Fail(r.error());
  }
  if (!*r) return pub::FailText("Login gave no reply");
  Sid = (*r)->Sid;
  Uid = (*r)->Uid;
  return {};
}

void WebApiHandler::PrintReceived(const Bytes& b) {
  // what the peer sent is not echoed, only its size
  pub::Stdout("GetVarObj received " + std::to_string(b.size()) + " bytes\n");
}

namespace detail {
// Gives a stub value GetVarObj, which passes its arguments to the stub's GetGobVar and decodes the
// returned bytes into a Value. The method is looked up at each call, so a stub without it gives an
// error then, not when this list is built.
MethodList StubMethods(const Value& self) {
  auto c = std::make_shared<pv::Callable>();
  c->name = "GetVarObj";
  c->params = {pv::TypeOf<std::string>(), pv::TypeOf<std::string>(), pv::TypeOf<Texts>()};
  c->results = {pv::TypeOf<Value>()};
  c->variadic = true;
  c->fn = [self](std::span<const Value> args) -> Result<std::vector<Value>> {
    Value gob = self.Get("VarActStub").Get("GetGobVar");
    if (gob.kind() != pv::Kind::Callable) return pub::FailText("GetGobVar is not available");
    auto b = gob.AsCallable().Call(args);
    if (!b) return pub::Fail(b.error());
    pv::Bytes raw;
    if (!b->empty())
      if (auto s = pv::FromValue((*b)[0], raw); !s) return pub::Fail(s.error());
    WebApiHandler::PrintReceived(raw);
    Value out;
    if (auto s = pub::Gob2Obj(raw, out); !s) return pub::Fail(s.error());
    return std::vector<Value>{out};
  };
  return {{"GetVarObj", c}};
}
}  // namespace detail

// Builds the client and a stub whose calls end in the lambda below. Both are returned because the
// stub holds the client only weakly; a caller has to keep the client for as long as it uses the
// stub.
Result<std::pair<RpcClient, std::shared_ptr<WebApiStub>>> GetStub(const std::string& addr) {
  if (addr.empty()) return pub::FailText("url length is zero");
  if (addr == "localstub") return pub::FailText("no support");
  std::string url = NormalizeStubAddress(addr);
  if (auto u = boost::urls::parse_uri(url); !u) return pub::FailText(u.error().message());
  auto c = hp::Client::New(url);
  if (!c) return pub::Fail(c.error());
  auto stub = std::make_shared<api::WebApiStub>();
  RpcClient client = *c;
  std::weak_ptr<hp::Client> weak = client;
  FillStub(*stub,
           [weak](const StubEntry& e, std::span<const Value> args) -> Result<std::vector<Value>> {
             auto cl = weak.lock();
             if (!cl) return pub::Fail(hp::ErrClientClosed);
             auto r = cl->Invoke(e.name, args);
             if (!r) return pub::Fail(r.error());
             if (e.results.empty()) return std::vector<Value>{};
             return std::vector<Value>{std::move(*r)};
           });
  return std::pair{client, stub};
}

// Makes no login, so no session id is obtained, and Addr is not filled in either;
// GetApiHandlerWithFunc does set Addr.
Result<HandlerPtr> InitStubHandlerByUrl(const std::string& addr) {
  if (addr == "localstub") return pub::FailText("不再支持");
  auto s = GetStub(addr);
  if (!s) return pub::Fail(s.error());
  auto h = std::make_shared<WebApiHandler>();
  h->client = s->first;
  h->WebApiStub = s->second;
  return h;
}

// init sees a handle with client, stub and Addr in place, so it can already make calls. If it
// fails, the handle is dropped and only the error returns.
Result<HandlerPtr> GetApiHandlerWithFunc(const std::string& addr,
                                         const std::function<Status(WebApiHandler&)>& init) {
  auto s = GetStub(addr);
  if (!s) return pub::Fail(s.error());
  auto h = std::make_shared<WebApiHandler>();
  h->client = s->first;
  h->WebApiStub = s->second;
  h->Addr = addr;
  if (init)
    if (auto st = init(*h); !st) return pub::Fail(st.error());
  return h;
}

// Takes the first piece that yields a handle: for "a,b" it tries "a", moves start to 2 and tries
// "b". The piece is returned too, as the handle's Addr is not set on this path. If no piece works,
// the error names the last one and its reason.
Result<std::pair<HandlerPtr, std::string>> InitStubHandlerByIps(const std::string& addrs) {
  Error last = pub::Error::New("url length is zero");
  std::string piece;
  size_t start = 0;
  while (true) {
    size_t comma = addrs.find(',', start);
    piece = addrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto h = InitStubHandlerByUrl(piece);
    if (h) return std::pair{*h, piece};
    last = h.error();
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pub::Fail(pub::Errorf("%s (%s)", last, piece));
}

namespace {
// NLogin, then the node's id; the client is closed on any failure.
Status NodeLogin(RpcClient& client, const WebApiStub& stub, const std::string& token,
                 std::string& sid, std::string& uid) {
  // Closes here because the client may have come from the caller and not be in a handle yet, as in
  // GetNodeApiHandlerByClientAndStub.
  auto fail = [&](Error e) {
    if (client) client->Close();
    return Status(pub::Fail(std::move(e)));
  };
  auto r = stub.NetStub.NodeStub.NLogin(token);
  if (!r) return fail(r.error());
  if (!*r) return fail(pub::Error::New("NLogin gave no reply"));
  sid = (*r)->Sid;
  auto v = stub.VarActStub.GetVar(sid, "hostid", {});
  if (!v) return fail(v.error());
  std::string id = v->kind() == pv::Kind::Text ? v->AsText() : std::string();
  // Needs exactly 27 characters, all from kIDAlphabet. The id comes from the other node, so it is
  // checked before uid is written; a reply that is not text has become an empty string and fails
  // here.
  bool ok = id.size() == 27;
  for (char c : id) ok = ok && pub::kIDAlphabet.find(c) != std::string_view::npos;
  if (!ok) return fail(pub::Errorf("node id %q is not an identifier", id.substr(0, 64)));
  uid = id;
  return {};
}
}  // namespace

Result<HandlerPtr> GetNodeStubByPPT(const std::string& addr, const std::string& token) {
  auto h = GetApiHandlerWithFunc(addr, nullptr);
  if (!h) return pub::Fail(h.error());
  HandlerPtr handle = *h;
  if (auto s = NodeLogin(handle->client, *handle->WebApiStub, token, handle->Sid, handle->Uid); !s)
    return pub::Fail(s.error());
  return handle;
}

// Serves a client and stub that already exist, so there is no address to set. The client moves
// into the handle only after the login, since NodeLogin needs it to close the link on failure.
// Without a stub the client is not touched.
Result<HandlerPtr> GetNodeApiHandlerByClientAndStub(RpcClient client,
                                                    std::shared_ptr<WebApiStub> stub,
                                                    const std::string& token) {
  if (!stub) return pub::FailText("no stub");
  auto h = std::make_shared<WebApiHandler>();
  if (auto s = NodeLogin(client, *stub, token, h->Sid, h->Uid); !s) return pub::Fail(s.error());
  h->client = std::move(client);
  h->WebApiStub = std::move(stub);
  return h;
}

Result<HandlerPtr> GetWebApiHandlerByPPT(const std::string& addr, const std::string& token) {
  auto h = InitStubHandlerByUrl(addr);
  if (!h) return pub::Fail(h.error());
  if (auto s = (*h)->InitSidByPPT(token); !s) return pub::Fail(s.error());
  return *h;
}

// addr is both input and output: when empty it is replaced by the local URL, and the caller sees
// the address used. A token file, if named, wins over the reader, which is then not called.
Result<HandlerPtr> CmdGetStub(
    std::string& addr, const std::string& tokenFile,
    const std::function<Result<std::string>(const std::string&)>& reader) {
  if (addr.empty()) addr = pub::ReadTavmiraLocalUrl();
  std::string token;
  if (!tokenFile.empty()) {
    bool missing = false;
    auto t = pub::ReadWholeFile(tokenFile, missing);
    if (!t) return pub::Fail(t.error());
    if (missing) return pub::Fail(pub::Errorf("open %s: no such file or directory", tokenFile));
    token = std::move(*t);
  } else {
    if (!reader) return pub::FailText("no token reader");
    auto t = reader("hostkey.cfg");
    if (!t) return pub::Fail(t.error());
    token = std::move(*t);
  }
  return GetWebApiHandlerByPPT(addr, token);
}

// Takes the file's id first and sends nothing if the node already has it. done is called only
// after an upload made here, and before the remote session is closed.
Status UploadFile(const MFileStub& files, const std::string& sid, const std::string& path,
                  const std::function<Status(const std::string& fid)>& done) {
  pub::Stdout("Upload File " + path + "\n");
  auto mac = pub::GetFileMacID(path);
  if (!mac) return pub::Fail(mac.error());
  pub::Stdout("mac = " + *mac + "\n");
  auto exist = files.MFIsExist(sid, *mac);
  if (!exist) return pub::Fail(exist.error());
  if (*exist) {
    pub::Stdout("file exist \n");
    return {};
  }
  auto local = pub::OsFile::Open(path, O_RDONLY, 0);
  if (!local) return pub::Fail(local.error());
  auto fsid = files.MFOpenTempFile(sid);
  if (!fsid) return pub::Fail(fsid.error());
  // every way out from here ends the remote file session (the local file closes with it)
  struct CloseRemote {
    const MFileStub& f;
    const std::string& id;
    ~CloseRemote() { (void)f.MFClose(id); }
  } closer{files, *fsid};

  auto st = (*local)->Stat();
  if (!st) return pub::Fail(st.error());
  int64_t size = st->Size;
  pub::Stdout("UploadFile fszie=" + std::to_string(size) + "\r\n");
  // At most 65536 bytes per step: a file of 150000 bytes goes in pieces of 65536, 65536 and 18928
  // if each read fills the buffer. An empty file gives an empty buffer and skips the loop.
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(std::max<int64_t>(size, 0), 65536)));
  for (int64_t off = 0; off < size;) {
    auto rd = (*local)->Read(buf);
    // The loop runs only while bytes are still owed, so a read of nothing means an error or a file
    // shortened since Stat; going on would not advance off.
    if (rd.n == 0) {
      Error e = rd.err ? rd.err : pub::Errorf("%s: file ended at %d of %d bytes", path, off, size);
      pub::Stdout(e.String() + "\n");
      return pub::Fail(e);
    }
    auto n = files.MFSetData(*fsid, Bytes(buf.begin(), buf.begin() + rd.n), off);
    if (!n) return pub::Fail(n.error());
    if (*n != int64_t(rd.n))
      return pub::Fail(pub::Errorf("MFSetData wrote %d of %d bytes at %d", *n, int64_t(rd.n), off));
    off += int64_t(rd.n);
  }
  pub::Stdout("uploadfile ok\n");
  auto fid = files.MFTemp2MacFile(*fsid, "");
  if (!fid) return pub::Fail(fid.error());
  pub::Stdout("mac=[" + *mac + "], fid=[" + *fid + "]\n");
  if (*fid != *mac)
    return pub::Fail(pub::Errorf("uploaded file id %q differs from the content id %s",
                                 fid->substr(0, 64), *mac));
  pub::FlushStdout();
  return done ? done(*fid) : Status{};
}

namespace {
// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// libcurl takes a return value other than the number of bytes offered as a failed write and ends
// the transfer. That is how a body above 67108864 bytes is refused; one of exactly that size still
// passes.
size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  constexpr size_t kMax = 64 << 20;  // a variable is small; refuse a flood
  if (body->size() + size * n > kMax) return 0;
  body->append(p, size * n);
  return size * n;
}
}  // namespace

Result<std::string> HttpGetVarBody(const std::string& hostIn, const std::string& name,
                                   const Texts& args) {
  std::string host = hostIn;
  if (!(host.size() >= 4 && host.compare(0, 4, "http") == 0)) host = "http://" + host;
  auto parsed = boost::urls::parse_uri_reference(host);
  if (!parsed) return pub::FailText(parsed.error().message());
  boost::urls::url u(*parsed);
  // The map sorts the names, so the query has a fixed order: name "ver" with arguments "a b" and
  // "c" gives "arg0=a+b&arg1=c&name=ver". Parameters already in the host are kept, except that
  // name and the argN set here replace theirs.
  std::map<std::string, std::vector<std::string>> q;
  for (auto p : u.params()) q[std::string(p.key)].push_back(std::string(p.value));
  q["name"] = {name};
  for (size_t i = 0; i < args.size(); i++) q[pub::Sprintf("arg%d", int64_t(i))] = {args[i]};
  std::string query;
  for (const auto& [k, vs] : q)
    for (const auto& v : vs)
      query += (query.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  u.set_encoded_path("/getvar");
  u.set_encoded_query(query);
  std::string url(u.buffer());

  CURL* c = curl_easy_init();
  if (!c) return pub::FailText("curl_easy_init failed");
  std::string body;
  char why[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, why);
  // "https" is verified (curl's default) against the store the node's other TLS clients use:
  // OpenSSL's default, or what SSL_CERT_FILE and SSL_CERT_DIR name.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
  // a transfer that stalls for 60 seconds ends (the read and write time-out)
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // Cleaned up before the result is looked at, so both ways out free it; why and url are locals
  // and stay readable for the message.
  curl_easy_cleanup(c);
  if (rc != CURLE_OK)
    return pub::Fail(pub::Errorf("Get %q: %s", url, why[0] ? why : curl_easy_strerror(rc)));
  return body;
}

Result<std::string> HttpGetHostID(const std::string& host) {
  std::string id;
  if (auto s = HttpGetVar(id, host, "", "hostid"); !s) return pub::Fail(s.error());
  return id;
}

// Logs in, then runs the source against the node's stub with a json module at hand. The handle
// stays in h until Run returns, which matters because the stub does not keep its client alive.
Result<Value> RunScript(const std::string& source, const std::string& tp, const std::string& addr,
                        const std::string& token, const std::optional<TextMap>& params) {
  auto h = GetWebApiHandlerByPPT(addr, token);
  if (!h) {
    pub::Stdout(h.error().String() + "\n");
    return pub::Fail(h.error());
  }
  auto json = std::make_shared<ModuleInfo>();
  json->Name = "json";
  json->Handle = JsonLibLoader();
  ModuleMap base{{"json", json}};
  auto runner = CreateRunnerByStub(*(*h)->WebApiStub, tp, source, base);
  if (!runner) return pub::Fail(runner.error());
  TextMap p = params ? *params : TextMap{};
  // Written after the caller's parameters are copied, so a "sid" among them is replaced by the one
  // from this login.
  p["sid"] = (*h)->Sid;
  return (*runner)->Run(p);
}

}  // namespace tavmira::api
