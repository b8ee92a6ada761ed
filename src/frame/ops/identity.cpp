// The users package behind the server's Owners: the registry, the groups and their roles, the
// data rights and the credit manager of one pass, made in the order of the pass's start, and
// the built-in root of trust they and the certificate pool start from.
#include "frame/ops/identity.h"

#include "frame/ops/server.h"
#include "frame/ops/webapi.h"

namespace tavmira::frame {

// Self-signed Ed25519 root (subject "tavmira"); its private key was dropped once it had signed.
std::string_view RootCertText() {
  return R"({"Data":"CertPK=CQwABnNvZGl1bSn_gQMBAQ1Tb2RpdW1LZXlQYWlyAf-CAAECAQJTawEKAAECUGsBCgAAACX_ggIgB5jGrIEbY9jWZsIefkWGmwhK7bS0-2pEQwpZ1Wsyvp8A,CertPKID=V8MhQYpzJFVYG4CykYJWbDDDoXC,name=tavmira,","Signature":"BFScLtPAlPX00IAZEOjI9n0yC/2v/lTcnuL/WAK2HR065bImWbsl9RiA8jhYguW4gu8RVHtN79IK4iXJ8Q7aDQ==","SignerID":"V8MhQYpzJFVYG4CykYJWbDDDoXC","SignerInfo":null,"KeyType":"sodium","CertKey":{"Pk":"B5jGrIEbY9jWZsIefkWGmwhK7bS0+2pEQwpZ1Wsyvp8="}})";
}

namespace {

// A user of the registry as the server core sees it.
class RegistryUser final : public OwnerUser {
 public:
  explicit RegistryUser(user::UserPtr u) : u_(std::move(u)) {}
  std::string ID() const override { return u_->GetID(); }
  void AppendSession(const std::string& sid) override {
    u_->WithLock([&] { u_->AppendSession(sid); });
  }
  // Takes the user's own lock.
  void OnSessionDestory(const std::string& sid) override { u_->OnSessionDestory(sid); }

 private:
  user::UserPtr u_;
};

class UserOwners final : public Owners {
 public:
  Status initOwners(api::RedisDataer& db) override {
    auto o = user::Owners::NewOwners(db);
    if (!o) return pub::Fail(o.error());
    id_.owners = std::move(*o);
    auto [root, err] = cryp::ReadCertFromString(RootCertText());
    if (!err) id_.owners->SetRootCertID(root.GetCertID());
    return {};
  }
  Status InitMasterOwner(api::RedisDataer& db, cryp::CertPool& pool) override {
    auto id = id_.owners->InitMasterOwner(db, pool, ".");
    if (!id) return pub::Fail(id.error());
    return {};
  }
  Result<std::shared_ptr<OwnerUser>> GetOwner(const std::string& uid,
                                              api::RedisDataer& db) override {
    auto u = id_.owners->GetOwner(uid, &db);
    if (!u) return pub::Fail(u.error());
    if (!*u) return pub::Fail(user::ErrUserNotFound->Format(uid));
    return std::shared_ptr<OwnerUser>(std::make_shared<RegistryUser>(*u));
  }
  std::string GetSystemID() override {
    auto so = id_.Signer();
    return so ? so->GetID() : std::string();
  }
  Status InitUserGroups(api::RedisDataer& db) override { return id_.groups.InitUserGroups(db); }
  void initUserRights(api::RedisDataer& db) override { id_.groups.InitUserRights(*id_.owners, db); }
  Status InitDataRights(api::RedisDataer& db) override { return id_.rights.InitDataRights(db); }
  void InitCreditManger(api::RedisDataer& db) override {
    id_.credit = credit::NewCreditManger(&db, id_.Signer().get());
  }
  Identity* Ident() override { return &id_; }

 private:
  Identity id_;
};

}  // namespace

std::shared_ptr<Owners> NewUserOwners(Server&) { return std::make_shared<UserOwners>(); }

Identity* IdentOf(Server& s) {
  auto* o = s.GetOwners();
  Identity* id = o ? o->Ident() : nullptr;
  return id && id->owners ? id : nullptr;
}

Result<user::UserPtr> SessionUser(Server& s, const std::string& sid) {
  auto uid = s.GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  auto* id = IdentOf(s);
  if (!id) return pub::Fail(pub::ErrToBeContinued);
  auto u = id->owners->GetOwner(*uid, &s.GetSysDataer());
  if (!u) return pub::Fail(u.error());
  if (!*u) return pub::Fail(user::ErrUserNotFound->Format(*uid));
  return *u;
}

}  // namespace tavmira::frame
