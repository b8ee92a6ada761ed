// The bench of the WebDAV tests on the node: a real file-system manager over a temporary
// directory (fake object center, rights by table), and the front end over a fake bus.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "dav/dav.h"
#include "mimei/mmfs/fixture_test.h"
#include "tests/common/expect.h"
#include "tests/common/helpers.h"

namespace tavmira::dav::fixture {

namespace fs = std::filesystem;
namespace mmfs = mimei::mmfs;
using mmfs::fixture::FakeCenter;
using mmfs::fixture::ReadFile;

// Rights by user, the same on every object.
class TableObjects final : public Objects {
 public:
  explicit TableObjects(mmfs::MMFSMangaer* m) : m_(m) {}
  Result<mmfs::MMFSMangaer*> MMFS() override { return m_; }
  // A user missing from the table gets 0, no rights, rather than an error; the object id is
  // ignored.
  Result<uint8_t> ReadMiMeiRight(const std::string& uid, const std::string&) override {
    auto it = rights.find(uid);
    return it == rights.end() ? uint8_t(0) : it->second;
  }
  // Bit masks: writer's 0x06 joins the 0x04 that reader holds and the 0x02 that wonly holds, so
  // each bit can be tested alone.
  std::map<std::string, uint8_t> rights{{"writer", 0x06}, {"reader", 0x04}, {"wonly", 0x02}};

 private:
  // Not owned: the manager must outlive this object.
  mmfs::MMFSMangaer* m_;
};

// Sets the same "uid" key that Dav::ServeHTTP fills after a login, so a test can call the adapter
// directly as a given user.
inline webdav::Context As(const std::string& uid) {
  webdav::Context c;
  c.Set("uid", platform::value::Value(uid));
  return c;
}

// Member order matters: each initializer uses members declared above it, and destruction runs in
// reverse, so the manager goes before the center it points to.
struct DavFixture : ::testing::Test {
  tests::TempDir dir{"dav"};
  FakeCenter center{dir.Path()};
  std::unique_ptr<mmfs::MMFSMangaer> mgr = std::make_unique<mmfs::MMFSMangaer>(&center);
  TableObjects objects{mgr.get()};
  std::shared_ptr<MMFSAdapter> fs = std::make_shared<MMFSAdapter>(objects);
  std::string root = dir.File("webdav");

  void SetUp() override {
    ASSERT_OK(mgr->InitDav(root));
    fs::create_directories(root + "/docs");
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test reads it.
    std::ofstream(root + "/docs/a.txt") << "hello";
  }
  std::string Host(const std::string& rel) { return root + "/" + rel; }
  static std::string Write(webdav::File& f, std::string_view s) {
    auto w = f.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    return w.err ? w.err.String() : "";
  }
};

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  // The first status wins; 0 means none has been sent yet.
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Status Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
  http::Headers h;
  int status = 0;
  std::string body;
  // The marker tells a missing header from one that is present but empty.
  std::string Get(std::string_view k) const {
    auto v = h.Get(k);
    return v ? std::string(*v) : std::string("<none>");
  }
};

class StringBody final : public webdav::Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Returns 0 once the text is used up. With "hello" and a 4-byte buffer the reads give 4, 1, then
  // 0; at_ never passes the size, so the subtraction cannot wrap.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

class FakeBus final : public Bus {
 public:
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    auto it = sessions.find(sid);
    if (it == sessions.end()) return pub::Fail(pub::ErrSidNotSafe);
    return it->second;
  }
  // Only a successful login raises made and opens a session, so an unchanged count shows that a
  // login was reused. The uid is the login name, which is also the key of the rights table.
  Result<api::LoginReply> Login(const std::string& name, const std::string& pw,
                                const std::vector<std::string>& modes) override {
    EXPECT_EQ(modes, std::vector<std::string>{"byname"});
    auto it = users.find(name);
    if (it == users.end() || it->second != pw) return pub::FailText("bad password");
    std::string sid = "s" + std::to_string(++made);
    sessions[sid] = name;
    return api::LoginReply{sid, name};
  }
  // The password itself stands for its stored record.
  Result<std::string> LoginStamp(const std::string& name) override {
    // Changing or erasing an entry in users changes the stamp, "pw1\nwriter" becoming "\n" on
    // removal, while old sessions still resolve. The stamp alone therefore ends a reused login.
    auto it = users.find(name);
    return it == users.end() ? std::string("\n") : it->second + "\n" + name;
  }
  std::map<std::string, std::string> users{{"writer", "pw1"}, {"reader", "pw2"}};
  std::map<std::string, std::string> sessions;
  int made = 0;
};

inline const std::string kWin = "Microsoft-WebDAV-MiniRedir/10.0.19041";

inline std::string Basic(const std::string& user, const std::string& pw) {
  std::string in = user + ":" + pw;
  // The encoded length counts the closing NUL: "writer:pw1" is 10 bytes and needs 17, cut to 16
  // below.
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return "Basic " + out;
}

struct FrontFixture : DavFixture {
  FakeBus bus;
  std::unique_ptr<Dav> dav = std::make_unique<Dav>("/r/", fs, &bus);

  // The default peer is loopback because checkAuth refuses Basic logins from internet addresses.
  Recorder Do(const std::string& method, const std::string& path,
              std::vector<std::pair<std::string, std::string>> headers, std::string body = {},
              std::string remote = "127.0.0.1:40000") {
    http::Request r;
    r.Method = method;
    r.Target = path;
    r.Path = path;
    r.RemoteAddr = remote;
    for (auto& [k, v] : headers) r.Header.Add(k, v);
    StringBody b(body);
    // Lives on the stack until ServeHTTP has returned; an empty body sets neither reader nor
    // Content-Length.
    if (!body.empty()) {
      r.Header.Set("Content-Length", std::to_string(body.size()));
      r.BodyReader = &b;
    }
    Recorder w;
    dav->ServeHTTP(w, r);
    return w;
  }
};

}  // namespace tavmira::dav::fixture
