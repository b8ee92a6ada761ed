// Wiring of WebDAV, "/mf/" and the host disk into the server: the object center as the
// adapter's objects, the server as the front end's bus.
#include "frame/routes/dav.h"

#include "dav/dav.h"
#include "filesystem/filesystem.h"
#include "frame/ops/identity.h"
#include "frame/ops/server.h"
#include "mimei/mimei.h"
#include "tnet/addr.h"
#include "user/login.h"

namespace tavmira::frame {

namespace http = platform::http;

namespace {

// Returned by each lookup below that finds no object center, so a request then gets an error
// instead of a null dereference.
const pub::Error ErrNoCenter = pub::NewPlain("the object center is not running");

// Asks the server for its object center on each call and keeps no pointer to it, so a center that
// appears or goes between two requests is noticed.
class CenterObjects final : public dav::Objects {
 public:
  explicit CenterObjects(Server& s) : s_(s) {}
  Result<mimei::mmfs::MMFSMangaer*> MMFS() override {
    auto* c = s_.ObjectCenter();
    if (!c) return pub::Fail(ErrNoCenter);
    // The pointer leads into the center, so it must not be kept beyond that center's life.
    return &c->MMFS();
  }
  Result<uint8_t> ReadMiMeiRight(const std::string& uid, const std::string& mid) override {
    auto* c = s_.ObjectCenter();
    if (!c) return pub::Fail(ErrNoCenter);
    return c->ReadMiMeiRight(uid, mid);
  }

 private:
  Server& s_;
};

class ServerBus final : public dav::Bus {
 public:
  explicit ServerBus(Server& s) : s_(s) {}
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return s_.GetUidFromSession(sid);
  }
  Result<api::LoginReply> Login(const std::string& name, const std::string& password,
                                const std::vector<std::string>& modes) override {
    // The qualifier is needed: a bare Login would find this member and hide the free function.
    return frame::Login(s_, name, password, modes);
  }
  Result<std::string> LoginStamp(const std::string& name) override {
    return user::LoginRows(name, s_.GetSysDataer());
  }

 private:
  Server& s_;
};

// What the handlers of a pass share.
struct DavState {
  // Members are built in the order they are declared below, whatever the order here. objects and
  // bus must stay ahead of adapter and front, which are handed references or pointers to them.
  explicit DavState(Server& s)
      : objects(s),
        bus(s),
        adapter(std::make_shared<dav::MMFSAdapter>(objects)),
        front("/r/", adapter, &bus, Options()),
        disk(s.WorkPath()) {}
  static dav::Options Options() {
    dav::Options o;
    // "::1" is ruled out before tnet is asked, so a caller on IPv6 loopback never counts as an
    // internet address.
    o.isInternetAddr = [](std::string_view ip) { return ip != "::1" && tnet::isInternetAddr(ip); };
    return o;
  }
  CenterObjects objects;
  ServerBus bus;
  std::shared_ptr<dav::MMFSAdapter> adapter;
  dav::Dav front;
  filesystem::FileSystem disk;
};

}  // namespace

PageHandlers DavPages(Server& s) {
  // The three handlers share this state through the pointer they capture, and it is freed with the
  // last of them. The server is held by reference only and must outlive them.
  auto st = std::make_shared<DavState>(s);
  PageHandlers h;
  h.dav = [st](http::ResponseWriter& w, http::Request& r) { st->front.ServeHTTP(w, r); };
  h.mfile = [st, &s](http::ResponseWriter& w, http::Request& r) {
    // The callback finds the user behind an mmsid through the center, looked up again for each
    // request.
    dav::ActionGetMFile(w, r, *st->adapter, [&s](const std::string& mmsid) -> Result<std::string> {
      auto* c = s.ObjectCenter();
      if (!c) return pub::Fail(ErrNoCenter);
      return c->getUidFromMMSID(mmsid);
    });
  };
  h.dfile = [st](http::ResponseWriter& w, http::Request& r) { st->disk.ActionGetDFile(w, r); };
  return h;
}

}  // namespace tavmira::frame
