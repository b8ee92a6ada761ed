// Trusted certificates: the pool of a pass, built from the hash "hTrustedCert" and the
// built-in root, and the saver that keeps the hash in step with the pool.
#include <memory>

#include "api/adapters.h"
#include "frame/server.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/format.h"

namespace tavmira::frame {

namespace {
constexpr std::string_view kTrustedCert = "hTrustedCert";
}  // namespace

Status TavmiraServer::initCerts() {
  std::vector<api::FVPair> entries;
  if (auto st = api::ObjHgetall(entries, *sysdb_, kTrustedCert); !st) {
    Log().Debug("initCerts Hgetall err=%v", st.error().String());
    return st;
  }
  certPool_ = cryp::NewCertPool(entries.size() + 1, this);
  auto [root, err] = cryp::ReadCertFromString(RootCertText());
  if (err) return pub::Fail(err);
  const std::string rootID = root.GetCertID();
  certPool_->SetCert(rootID, std::make_shared<const cryp::Cert>(std::move(root)));
  for (const auto& e : entries) {
    std::string text;
    if (e.Value.kind() == platform::value::Kind::Text) text = e.Value.AsText();
    auto [c, cerr] = cryp::ReadCertFromRecord(text);
    Error bad = cerr;
    // Only an entry stored under its own key id is trusted, and never one over the root.
    if (!bad && c.GetCertID() != e.Field)
      bad = Error::New(pub::Sprintf("cert id %s stored under %s", c.GetCertID(), e.Field));
    if (!bad && e.Field == rootID) continue;
    if (bad) {
      Println(bad.String());
      Log().Error("initCerts err=%s", bad.String());
      continue;
    }
    certPool_->SetCert(e.Field, std::make_shared<const cryp::Cert>(std::move(c)));
  }
  return {};
}

void TavmiraServer::SetCert(const std::string& id, cryp::CertPtr cert) {
  if (!sysdb_) return;
  if (!cert) {
    int64_t n = 0;
    if (auto st = api::ObjHdel(&n, *sysdb_, kTrustedCert, {id}); !st)
      Log().Error("SetCert del %s err=%s", id, st.error().String());
    return;
  }
  std::string text = static_cast<const cryp::SignInfo&>(*cert).String();
  if (text.empty()) {
    Log().Error("SetCert %s: the certificate cannot be written", id);
    return;
  }
  int64_t n = 0;
  if (auto st = api::ObjHset(&n, *sysdb_, kTrustedCert, id, text); !st)
    Log().Error("SetCert %s err=%s", id, st.error().String());
}

}  // namespace tavmira::frame
