// Wiring of WebDAV, "/mf/" and the host disk into the server: the object center as the
// adapter's objects, the server as the front end's bus, the facade's disk operations.
#include "frame/dav.h"

#include "dav/dav.h"
#include "filesystem/filesystem.h"
#include "frame/identity.h"
#include "frame/opargs.h"
#include "frame/server.h"
#include "frame/vars.h"
#include "frame/webapi.h"
#include "mimei/mimei.h"
#include "platform/value/record.h"
#include "tnet/addr.h"
#include "user/login.h"

namespace tavmira::frame {

namespace pv = platform::value;
namespace http = platform::http;

// Null before the local API is made and while no center is set. The pointer is read atomically and
// only borrowed, so callers check it and fetch it anew for each use instead of keeping it.
mimei::MiMeiCenter* TavmiraServer::ObjectCenter() const {
  return localApi_ ? localApi_->objects.center.load() : nullptr;
}

namespace {

const pub::Error ErrNoCenter = pub::NewPlain("the object center is not running");

// Looks the center up on every call, so an adapter built before the center is set works once it
// is, and answers ErrNoCenter until then.
class CenterObjects final : public dav::Objects {
 public:
  explicit CenterObjects(TavmiraServer& s) : s_(s) {}
  Result<mimei::mmfs::MMFSMangaer*> MMFS() override {
    auto* c = s_.ObjectCenter();
    if (!c) return pub::Fail(ErrNoCenter);
    return &c->MMFS();
  }
  Result<uint8_t> ReadMiMeiRight(const std::string& uid, const std::string& mid) override {
    auto* c = s_.ObjectCenter();
    if (!c) return pub::Fail(ErrNoCenter);
    return c->ReadMiMeiRight(uid, mid);
  }

 private:
  TavmiraServer& s_;
};

class ServerBus final : public dav::Bus {
 public:
  explicit ServerBus(TavmiraServer& s) : s_(s) {}
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return s_.GetUidFromSession(sid);
  }
  Result<api::LoginReply> Login(const std::string& name, const std::string& password,
                                const std::vector<std::string>& modes) override {
    // The qualification is needed: a plain Login would find this member and not the function of
    // the namespace.
    return frame::Login(s_, name, password, modes);
  }
  Result<std::string> LoginStamp(const std::string& name) override {
    return user::LoginRows(name, s_.GetSysDataer());
  }

 private:
  TavmiraServer& s_;
};

// What the handlers of a pass share.
struct DavState {
  // The members are built in the order of their declaration: objects and bus come first because
  // adapter refers to objects, and front takes both adapter and the address of bus.
  explicit DavState(TavmiraServer& s)
      : objects(s),
        bus(s),
        adapter(std::make_shared<dav::MMFSAdapter>(objects)),
        front("/r/", adapter, &bus, Options()),
        disk(s.WorkPath()) {}
  static dav::Options Options() {
    dav::Options o;
    // The IPv6 loopback is ruled out before tnet is asked, so a client on the same host counts as
    // local.
    o.isInternetAddr = [](std::string_view ip) { return ip != "::1" && tnet::isInternetAddr(ip); };
    return o;
  }
  CenterObjects objects;
  ServerBus bus;
  std::shared_ptr<dav::MMFSAdapter> adapter;
  dav::Dav front;
  filesystem::FileSystem disk;
};

// Runs body for a system-owner session only; the session id is not passed on.
OpHandler Owner(
    std::function<Result<std::vector<Value>>(const filesystem::FileSystem&, Args&)> body) {
  // The body is copied into the handler, which lives on in the table after Owner has returned.
  // Argument 0 is the session id, so the bodies read their own arguments from 1.
  return [body](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string sid = a.S(0);
    if (a.err) return pub::Fail(a.err);
    // Checked before the disk object is made or the body runs, so a refused session touches no
    // file.
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    // Made for each call and so follows the current work path, while the one in DavState keeps the
    // path of its creation.
    filesystem::FileSystem disk(w.s.WorkPath());
    auto r = body(disk, a);
    // The body may meet a bad argument only after the first check; that error then replaces
    // whatever the body returned.
    if (a.err) return pub::Fail(a.err);
    return r;
  };
}

}  // namespace

PageHandlers DavPages(TavmiraServer& s) {
  // Each of the three handlers holds a share of this state, which lives until the last of them is
  // gone. The server is held by reference only and must outlive them.
  auto st = std::make_shared<DavState>(s);
  PageHandlers h;
  h.dav = [st](http::ResponseWriter& w, http::Request& r) { st->front.ServeHTTP(w, r); };
  h.mfile = [st, &s](http::ResponseWriter& w, http::Request& r) {
    // Turns the session id of an opened object into its user through the center of the moment, and
    // fails with ErrNoCenter when there is none.
    dav::ActionGetMFile(w, r, *st->adapter, [&s](const std::string& mmsid) -> Result<std::string> {
      auto* c = s.ObjectCenter();
      if (!c) return pub::Fail(ErrNoCenter);
      return c->getUidFromMMSID(mmsid);
    });
  };
  h.dfile = [st](http::ResponseWriter& w, http::Request& r) { st->disk.ActionGetDFile(w, r); };
  return h;
}

// Each operation is wrapped in Owner, so one added here without it would be open to sessions that
// do not belong to the system owner.
void AddDiskOps(OpTable& t) {
  t["GetDiskName"] = Owner([](auto& d, Args&) -> Result<std::vector<Value>> {
    auto r = d.GetDiskName();
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{pv::ToValue(*r)};
  });
  t["ReadDFileDir"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    // The empty list is only a placeholder: Owner sees a.err and answers with that error.
    if (a.err) return std::vector<Value>{};
    auto r = d.ReadDFileDir(path);
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{pv::ToValue(*r)};
  });
  t["SetDFileData"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    auto off = a.I(2);
    auto data = a.Get<pv::Bytes>(3);
    // One check covers the three reads above, so nothing is written unless path, offset and data
    // are all good.
    if (a.err) return std::vector<Value>{};
    auto r = d.SetDFileData(path, off, data);
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{Value(*r)};
  });
  t["GetDFileData"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    auto off = a.I(2);
    auto count = a.Get<uint64_t>(3);
    if (a.err) return std::vector<Value>{};
    auto r = d.GetDFileData(path, off, count);
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{Value(pv::Bytes(std::move(*r)))};
  });
  t["DeleteDFile"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    if (a.err) return std::vector<Value>{};
    return EmptyReply(d.DeleteDFile(path));
  });
  t["MkDiskDir"] = Owner([](auto& d, Args& a) -> Result<std::vector<Value>> {
    std::string path = a.S(1);
    if (a.err) return std::vector<Value>{};
    return EmptyReply(d.MkDiskDir(path));
  });
}

}  // namespace tavmira::frame
