// "/entry": the entry pages of installed applications. The request becomes the page's
// parameter map (query, then headers, then the node's request-context values), the caller is
// logged in from it, and the page is rendered whole before anything is sent, so that a page
// failing midway answers its error alone. The render is bounded (see app::RenderBounds) and
// stops when the visitor's connection goes.
#include <cctype>
#include <set>

#include "api/runner.h"
#include "app/apps.h"
#include "frame/ops/scripts.h"
#include "frame/ops/server.h"
#include "frame/routes/pages.h"
#include "platform/http/http.h"

namespace tavmira::frame {

namespace {

namespace pv = platform::value;
namespace http = platform::http;

std::string EntryLower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Headers that carry the visitor's credentials: a page never sees them.
bool CredentialHeader(const std::string& lower) {
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

void SendError(http::ResponseWriter& w, const pub::Error& e) {
  w.Header().Set("Type", "error");
  w.WriteHeader(200);
  (void)w.Write(e.String());
}

}  // namespace

// Query parameters under their lower-case names with their first values; of names that
// differ only in case, the one already in lower case wins.
void readValues2Map(const std::vector<std::pair<std::string, std::string>>& query,
                    api::TextMap& m) {
  std::set<std::string> seen;
  for (const auto& [k, v] : query) {
    if (!seen.insert(k).second) continue;  // a later value of the same name
    std::string lk = EntryLower(k);
    if (lk == k)
      m[lk] = v;
    else
      m.emplace(lk, v);
  }
}

// Request headers under their lower-case names with their first values, replacing what the
// query gave; credential headers stay out.
void readHeader2Map(const http::Headers& h, api::TextMap& m) {
  std::set<std::string> seen;
  for (const auto& [k, v] : h.All()) {
    std::string lk = EntryLower(k);
    if (CredentialHeader(lk) || !seen.insert(lk).second) continue;
    m[lk] = v;
  }
}

// "Find" and every function of the local stub under its own name. The functions act with
// whatever session the page passes them: pages act for their visitor.
app::EntryFuncs GetFuncs4Entry(Server& s) {
  app::EntryFuncs out;
  auto find = std::make_shared<pv::Callable>();
  find->name = "Find";
  find->params = {pv::TypeOf<std::string>(), pv::TypeOf<std::string>()};
  find->results = {pv::TypeOf<int64_t>()};
  find->fn = [](std::span<const pv::Value> a) -> Result<std::vector<pv::Value>> {
    std::string x, y;
    if (a.size() > 0) (void)pv::FromValue(a[0], x);
    if (a.size() > 1) (void)pv::FromValue(a[1], y);
    size_t k = x.find(y);
    return std::vector<pv::Value>{pv::Value(k == std::string::npos ? int64_t(-1) : int64_t(k))};
  };
  out["Find"] = find;
  (void)api::WalkObjectFuncs("", api::StubToValue(s.GetLocalStub()),
                             [&out](const std::string& name, const pv::Value& fn) -> Status {
                               if (name.empty() || fn.kind() != pv::Kind::Callable) return {};
                               out[name] = std::get<std::shared_ptr<pv::Callable>>(fn.storage());
                               return {};
                             });
  return out;
}

void actionEntry(Server& s, http::ResponseWriter& w, http::Request& r) {
  w.Header().Add("Access-Control-Allow-Origin", "*");
  // The query can carry a password, a token or a session id: the path only.
  Log().Info("actionEntry %s", r.Path);
  api::TextMap p;
  readValues2Map(r.Query(), p);
  readHeader2Map(r.Header, p);
  readVarFromContex(s, p, r);
  if (auto sid = preLogin(s, p); !sid) return SendError(w, sid.error());
  Log().Debug("Apps.Entry");
  auto* apps = s.InstalledApps();
  if (!apps) return SendError(w, pub::ErrToBeContinued);
  std::string body;
  if (auto st = apps->Entry([&body](std::string_view b) { body.append(b); }, p, GetFuncs4Entry(s),
                            r.ClientGone);
      !st)
    return SendError(w, st.error());
  w.Header().Set("Content-Type", http::Sniff(body));  // of the plain bytes
  WriteZippedReply(w, r, std::move(body));
}

Status RegisterEntryRoute(http::ServeMux& mux, Server& s) {
  return mux.Handle("/entry",
                    [&s](http::ResponseWriter& w, http::Request& r) { actionEntry(s, w, r); });
}

}  // namespace tavmira::frame
