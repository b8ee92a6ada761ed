// The WebDAV handler over a temporary host directory, served by the node's HTTP server on
// loopback, checked by independent clients: litmus, curl (as the Windows redirector) and
// rclone; plus a large streamed round trip measured in resident memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http/http.h"
#include "platform/webdav/webdav.h"
#include "tests/common/helpers.h"

namespace wd = tavmira::platform::webdav;
namespace http = tavmira::platform::http;
namespace fs = std::filesystem;

namespace {

// Also true for a directory that may be searched, since X_OK means that there.
bool HaveTool(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Looks in three fixed directories, in this order, and not in PATH. An empty result means not
// found, which the tests turn into a skip.
std::string Which(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (HaveTool(std::string(dir) + name)) return std::string(dir) + name;
  }
  return "";
}

// Runs a shell command with a time limit; returns exit status and output (stdout+stderr).
std::pair<int, std::string> Shell(const std::string& cmd, int seconds = 60) {
  // The command sits between single quotes, so it must not hold one itself; double quotes and
  // backslashes reach the inner sh, which is why header arguments below use double quotes. At the
  // limit timeout sends TERM, then KILL five seconds later.
  std::string full = "timeout -k 5 " + std::to_string(seconds) + " sh -c '" + cmd + "' 2>&1";
  auto r = tavmira::tests::RunCommand(full);
  return {r.status, std::move(r.output)};
}

// Each test gets its own server, port and temporary directory. The server runs on threads of the
// test process, so a test can check the disk behind root_ directly, and its memory counts as the
// test's own.
class DavServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be writable and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/webdav-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_);
    // A sibling of the served root: the target for the tests that try to climb out of it.
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    auto hfs = wd::NewHostFS(root_.string());
    ASSERT_TRUE(hfs) << hfs.error().String();
    // Must agree with the path at the end of url_; the hrefs in listings carry it too, as in
    // /r/a.txt.
    handler_.Prefix = "/r/";
    handler_.FS = *hfs;
    handler_.Locks = wd::NewMemLS();
    handler_.Logger = [this](const wd::Request& r, const wd::Error& e) {
      std::lock_guard g(mu_);
      if (!e.ok()) errors_.push_back(r.Method + " " + r.Target + ": " + e.String());
    };
    http::ServerOptions opts;
    opts.IdleTimeout = std::chrono::seconds(20);
    server_ = std::make_unique<http::Server>(
        [this](wd::ResponseWriter& w, http::Request& q) { handler_.ServeHTTP(q, w); }, opts);
    // Port 0 lets the kernel pick a free port, which url_ then reads back from the listener.
    auto l = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().String();
    listener_ = *l;
    serving_ = std::jthread([this] { (void)server_->Serve(listener_); });
    url_ = "http://127.0.0.1:" + std::to_string(listener_->Port()) + "/r/";
  }

  // The order matters: closing the listener is what lets Serve return, so the join must come after
  // it, and the server may go only once its thread has ended. The guards cover a SetUp that
  // stopped early, because gtest runs TearDown even then.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(base_, ec);
  }

  fs::path base_, root_;
  wd::Handler handler_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Listener> listener_;
  std::jthread serving_;
  std::string url_;
  std::mutex mu_;  // guards errors_
  std::vector<std::string> errors_;
};

struct LitmusResult {
  std::string Name;
  std::string Verdict;  // "pass", "FAIL", "SKIPPED" (a warning counts as a pass)
  std::string Text;     // the whole line
};

// Picks the numbered result lines out of the output of one suite; banners, summaries and lines
// with another verdict are dropped.
std::vector<LitmusResult> ParseLitmus(const std::string& out) {
  std::vector<LitmusResult> res;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // " 3. put_get............. pass", the name written once more after a carriage return
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    // The number must stand at the start of the line: in " 3. put_get" the dot is at index 2. The
    // limit of 5 rejects prose with a full stop further along.
    auto dot = line.find(". ");
    if (dot == std::string::npos || dot > 5) continue;
    std::string rest = line.substr(dot + 2);
    // The name ends at the first double dot. For "put_get............. pass" dots is 7, and the
    // search for the first character that is neither dot nor space lands on "pass".
    auto dots = rest.find("..");
    if (dots == std::string::npos) continue;
    auto end = rest.find_first_not_of(". ", dots);
    if (end == std::string::npos) continue;
    std::string verdict = rest.substr(end);
    // rfind with position 0 is a starts-with test, needed because a reason may follow the verdict.
    // That reason stays in Text, where NeedsPropertyStore looks for it.
    if (verdict.rfind("pass", 0) == 0 || verdict.rfind("WARNING", 0) == 0)
      verdict = "pass";
    else if (verdict.rfind("FAIL", 0) == 0)
      verdict = "FAIL";
    else if (verdict.rfind("SKIPPED", 0) == 0)
      verdict = "SKIPPED";
    else
      continue;
    res.push_back({rest.substr(0, dots), verdict, line});
  }
  return res;
}

// The failures a dead-property store would avoid: this server refuses every PROPPATCH
// property with 403 (no store), so each test that sets a property fails at that PROPPATCH
// (props: propset, propmanyns; locks: owner_modify, whose last step is a PROPPATCH), and
// the props test that reads back such a property finds no value. The tests after a failed
// propset are skipped by litmus itself.
bool NeedsPropertyStore(const std::string& suite, const LitmusResult& r) {
  // Judged by the message and not by the test name, so it excuses a refused PROPPATCH in any
  // suite.
  if (r.Text.find("PROPPATCH") != std::string::npos && r.Text.find("403") != std::string::npos)
    return true;
  return suite == "props" && r.Name == "propget" &&
         r.Text.find("No value given for property") != std::string::npos;
}

TEST_F(DavServer, Litmus) {
  const std::string dir = "/usr/libexec/litmus";
  if (!HaveTool(dir + "/basic")) GTEST_SKIP() << "litmus is not installed (apt-get install litmus)";
  // WEBDAV_LITMUS_DIR keeps litmus's debug logs there for a look after the run.
  const char* keep = std::getenv("WEBDAV_LITMUS_DIR");
  // Under base_ the logs vanish with TearDown; a directory named by the variable survives.
  fs::path work = keep ? fs::path(keep) : base_ / "litmus";
  fs::create_directories(work);
  for (std::string suite : {"basic", "copymove", "props", "locks", "http"}) {
    auto [rc, out] = Shell("cd " + work.string() + " && " + dir + "/" + suite +
                               " --htdocs /usr/share/litmus/htdocs " + url_,
                           120);
    // The suites share one working directory and each writes debug.log anew, so the log is copied
    // under the suite's name before the next one starts.
    if (keep) {
      fs::copy_file(work / "debug.log", work / (suite + ".log"),
                    fs::copy_options::overwrite_existing);
    }
    auto results = ParseLitmus(out);
    // Without this a suite that failed to start, or whose output could not be parsed, would yield
    // no FAIL lines and so pass. The exit status is not consulted.
    EXPECT_GT(results.size(), 3u) << suite << ":\n" << out;
    for (const auto& r : results) {
      if (r.Verdict != "FAIL" || NeedsPropertyStore(suite, r)) continue;
      ADD_FAILURE() << suite << ": " << r.Text;
    }
  }
}

// Goes into the shell command unquoted, so it must not contain spaces.
const char* kMiniRedir = "Microsoft-WebDAV-MiniRedir/10.0.19041";

TEST_F(DavServer, CurlAsWindowsRedirector) {
  if (Which("curl").empty()) GTEST_SKIP() << "curl is not installed";
  // With -s no progress meter is printed, which Shell would otherwise mix into the output compared
  // below.
  std::string c = std::string("curl -s -A ") + kMiniRedir + " ";
  // The body goes to /dev/null, so the output is the status code alone, for example "201".
  auto status = [&](const std::string& args) {
    return Shell(c + "-o /dev/null -w %{http_code} " + args).second;
  };
  // OPTIONS announces class 2 and the Microsoft authoring header.
  auto [rc, hdr] = Shell(c + "-i -X OPTIONS " + url_);
  EXPECT_NE(hdr.find("DAV: 1, 2"), std::string::npos) << hdr;
  EXPECT_NE(hdr.find("MS-Author-Via: DAV"), std::string::npos) << hdr;

  std::ofstream(base_ / "up.txt") << "hello from windows";
  // The first PUT creates the file (201), the second replaces it (204).
  EXPECT_EQ(status("-T " + (base_ / "up.txt").string() + " " + url_ + "a.txt"), "201");
  EXPECT_EQ(status("-T " + (base_ / "up.txt").string() + " " + url_ + "a.txt"), "204");
  EXPECT_EQ(Shell(c + url_ + "a.txt").second, "hello from windows");
  // MKCOL on an existing name is 405, and under a missing parent 409.
  EXPECT_EQ(status("-X MKCOL " + url_ + "dir"), "201");
  EXPECT_EQ(status("-X MKCOL " + url_ + "dir"), "405");
  EXPECT_EQ(status("-X MKCOL " + url_ + "no/such"), "409");
  auto [rc2, list] = Shell(c + "-X PROPFIND -H \"Depth: 1\" " + url_);
  EXPECT_NE(list.find("<D:href>/r/a.txt</D:href>"), std::string::npos) << list;
  EXPECT_NE(list.find("<D:href>/r/dir/</D:href>"), std::string::npos) << list;
  // From here on the file lives at dir/b.txt, and a.txt must answer 404.
  EXPECT_EQ(status("-X MOVE -H \"Destination: " + url_ + "dir/b.txt\" " + url_ + "a.txt"), "201");
  // Ranges are inclusive and count from 0: in "hello from windows" bytes 6 to 9 are "from".
  EXPECT_EQ(status("-r 6-9 " + url_ + "dir/b.txt"), "206");
  EXPECT_EQ(Shell(c + "-r 6-9 " + url_ + "dir/b.txt").second, "from");
  EXPECT_EQ(status(url_ + "a.txt"), "404");
  EXPECT_EQ(status("-X DELETE " + url_ + "dir"), "204");
  // The collection goes together with b.txt inside it.
  EXPECT_FALSE(fs::exists(root_ / "dir"));

  // Nothing outside the root is reachable: dot segments, encoded ones, encoded slashes, links.
  fs::create_symlink(base_ / "outside", root_ / "out");
  fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "s.txt");
  for (std::string path :
       {"../outside/secret.txt", "%2e%2e/outside/secret.txt", "..%2foutside%2fsecret.txt",
        "%2e%2e%2f%2e%2e%2foutside/secret.txt", "out/secret.txt", "s.txt"}) {
    // By default curl resolves dot segments itself; --path-as-is sends them unchanged so that the
    // server has to deal with them.
    auto [rc3, body] = Shell(c + "--path-as-is " + url_ + path);
    // The paths contain "secret" as well, so an error body that echoed the path would also fail
    // here.
    EXPECT_EQ(body.find("secret"), std::string::npos) << path << ": " << body;
  }
  // Writing and deleting through the link are refused too, and the disk checks show that the
  // target directory was left alone.
  EXPECT_EQ(status("-T " + (base_ / "up.txt").string() + " " + url_ + "out/new.txt"), "409");
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new.txt"));
  EXPECT_EQ(status("-X DELETE " + url_ + "out/secret.txt"), "404");
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret.txt"));
}

TEST_F(DavServer, Rclone) {
  std::string rclone = Which("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed (apt-get install rclone)";
  // The variables define a remote called "dav" without a config file, and HOME points into the
  // temporary directory to keep the user's own settings out. With a single try, a request that
  // fails once is not hidden by a retry.
  std::string env = "RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL=" + url_ +
                    " RCLONE_CONFIG_DAV_VENDOR=other HOME=" + base_.string() + " " + rclone +
                    " --config /dev/null --retries 1 --low-level-retries 1 ";
  // 300000 + 3 bytes, the 300003 expected after the round trip.
  std::ofstream(base_ / "local.bin") << std::string(300000, 'x') << "end";
  EXPECT_EQ(Shell(env + "mkdir dav:docs").first, 0);
  auto up = Shell(env + "copyto " + (base_ / "local.bin").string() + " dav:docs/remote.bin");
  EXPECT_EQ(up.first, 0) << up.second;
  auto ls = Shell(env + "lsf dav:docs");
  // An exact match: one entry and its newline. Shell merges stderr, so a stray notice from rclone
  // would fail this as well.
  EXPECT_EQ(ls.second, "remote.bin\n") << ls.second;
  auto mv = Shell(env + "moveto dav:docs/remote.bin dav:docs/moved.bin");
  EXPECT_EQ(mv.first, 0) << mv.second;
  auto down = Shell(env + "copyto dav:docs/moved.bin " + (base_ / "back.bin").string());
  EXPECT_EQ(down.first, 0) << down.second;
  EXPECT_EQ(fs::file_size(base_ / "back.bin"), 300003u);
  auto del = Shell(env + "deletefile dav:docs/moved.bin");
  EXPECT_EQ(del.first, 0) << del.second;
  EXPECT_EQ(Shell(env + "lsf dav:docs").second, "");
  EXPECT_FALSE(fs::exists(root_ / "docs" / "moved.bin"));
}

// ---- against lighttpd ----

// Debian's lighttpd with mod_webdav on a loopback port over its own directory, in the
// foreground, stopped with the test.
class Lighttpd {
 public:
  // A constructor cannot use ASSERT, so the outcome of the start is kept in ok_ and the test must
  // check it before using Url.
  explicit Lighttpd(const fs::path& dir) {
    root_ = dir / "lroot";
    fs::create_directories(root_);
    fs::create_directories(dir / "ltmp");
    port_ = tavmira::tests::FreePort();
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before the process starts.
    std::ofstream(dir / "lighttpd.conf")
        << "server.document-root = \"" << root_.string() << "\"\n"
        << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
        << "server.modules = (\"mod_webdav\")\n"
        << "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
        << "webdav.opts = (\"propfind-depth-infinity\" => \"enable\")\n"
        << "server.upload-dirs = (\"" << (dir / "ltmp").string() << "\")\n"
        << "server.errorlog = \"" << (dir / "lighttpd.log").string() << "\"\n";
    // -D keeps lighttpd in the foreground, so the process held here is the server itself and the
    // destructor's signal reaches it.
    proc_ = std::make_unique<tavmira::tests::Process>(
        "/usr/sbin/lighttpd",
        std::vector<std::string>{"-D", "-f", (dir / "lighttpd.conf").string()});
    ok_ = tavmira::tests::WaitListening(port_, std::chrono::seconds(10));
  }
  // Asks for a clean stop and waits up to five seconds. The object is local to the test body, so
  // this happens before TearDown deletes the directory lighttpd serves.
  ~Lighttpd() {
    if (proc_) {
      proc_->Kill(SIGTERM);
      proc_->Wait(std::chrono::seconds(5));
    }
  }
  bool ok() const { return ok_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
  uint16_t port_ = 0;
  std::unique_ptr<tavmira::tests::Process> proc_;
  bool ok_ = false;
};

// Counts matches that do not overlap. The searched text must not be empty: the position advances
// by its length, so the loop would never end.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The same curl requests to this server and to lighttpd give the same answers: failed
// preconditions on DELETE, MOVE and COPY are 412 and change nothing, and a tree of 70 nested
// collections is copied, moved and listed whole.
TEST_F(DavServer, AnswersAsLighttpdDoes) {
  if (Which("curl").empty()) GTEST_SKIP() << "curl is not installed";
  if (!HaveTool("/usr/sbin/lighttpd") || !fs::exists("/usr/lib/lighttpd/mod_webdav.so"))
    GTEST_SKIP() << "lighttpd with mod_webdav is not installed";
  Lighttpd peer(base_);
  ASSERT_TRUE(peer.ok()) << "lighttpd did not start";
  // One server under comparison; root is the host directory behind url, used to place files and
  // check results without HTTP.
  struct Side {
    std::string name, url;
    fs::path root;
  };
  const Side sides[] = {{"ours", url_, root_}, {"lighttpd", peer.Url(), peer.Root()}};
  // "deep" plus d1 to d69 makes 70 nested collections.
  std::string deep = "deep";
  for (int i = 1; i < 70; ++i) deep += "/d" + std::to_string(i);
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    auto status = [&](const std::string& args) {
      return Shell("curl -s -o /dev/null -w %{http_code} " + args).second;
    };
    std::ofstream(side.root / "a.txt") << "hello";
    auto [rc, prop] = Shell("curl -s -X PROPFIND -H \"Depth: 0\" " + side.url + "a.txt");
    // Searched without a namespace prefix, which the two servers may choose differently. Adding 8,
    // the length of "getetag>", moves to the value, which runs to the next '<'.
    auto e = prop.find("getetag>");
    ASSERT_NE(e, std::string::npos) << prop;
    e += 8;
    // The tag as the shell passes it inside double quotes (the XML may escape its quotes).
    std::string tag = prop.substr(e, prop.find('<', e) - e), etag;
    for (size_t q; (q = tag.find("&quot;")) != std::string::npos;) tag.replace(q, 6, "\"");
    // A tag "abc" becomes \"abc\", so its quotes survive the double-quoted header argument in the
    // shell.
    for (char c : tag) {
      if (c == '"') etag += '\\';
      etag += c;
    }
    const std::string dst = " -H \"Destination: " + side.url + "b.txt\" ";
    // Each condition is false for a.txt: a tag it does not have, a ban on the tag it does have,
    // and a date before it was written.
    for (const std::string& cond :
         std::vector<std::string>{"If-Match: \\\"bogus\\\"", "If-None-Match: " + etag,
                                  "If-Unmodified-Since: Mon, 01 Jan 1990 00:00:00 GMT"}) {
      SCOPED_TRACE(cond);
      std::string h = " -H \"" + cond + "\" ";
      EXPECT_EQ(status("-X DELETE" + h + side.url + "a.txt"), "412");
      EXPECT_EQ(status("-X MOVE" + h + dst + side.url + "a.txt"), "412");
      EXPECT_EQ(status("-X COPY" + h + dst + side.url + "a.txt"), "412");
      EXPECT_TRUE(fs::exists(side.root / "a.txt"));
      EXPECT_FALSE(fs::exists(side.root / "b.txt"));
    }
    // The matching tag now lets the same methods through. COPY comes first because it leaves a.txt
    // in place for the DELETE.
    EXPECT_EQ(status("-X COPY -H \"If-Match: " + etag + "\"" + dst + side.url + "a.txt"), "201");
    EXPECT_EQ(status("-X DELETE -H \"If-Match: " + etag + "\" " + side.url + "a.txt"), "204");

    fs::create_directories(side.root / deep);
    std::ofstream(side.root / deep / "f.txt") << "bottom";
    auto list = Shell("curl -s -X PROPFIND -H \"Depth: infinity\" " + side.url + "deep/").second;
    // Each entry has an opening and a closing tag that end in ":response>", hence the halving. 70
    // collections and f.txt make 71.
    EXPECT_EQ(Count(list, ":response>") / 2, 71u) << list.substr(0, 300);
    // lighttpd says 200 where this server says 201 (created): both succeed.
    const std::string made = side.name == "ours" ? "201" : "200";
    EXPECT_EQ(status("-X COPY -H \"Destination: " + side.url + "copy/\" " + side.url + "deep/"),
              made);
    // substr(4) cuts off "deep", leaving "/d1/d2..." to put under the new name. Finding f.txt at
    // the bottom shows that the full depth was copied.
    EXPECT_TRUE(fs::exists(side.root / ("copy" + deep.substr(4)) / "f.txt"));
    EXPECT_EQ(status("-X MOVE -H \"Destination: " + side.url + "moved/\" " + side.url + "copy/"),
              made);
    EXPECT_TRUE(fs::exists(side.root / ("moved" + deep.substr(4)) / "f.txt"));
    EXPECT_FALSE(fs::exists(side.root / "copy"));
  }
}

// ---- a large streamed round trip ----

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A deterministic stream that differs in every chunk: one random block, stamped with the
// chunk's number.
struct Bytes {
  std::vector<char> block;
  uint64_t n = 0;
  // The fixed seed gives the same block on every run. Sizes that are not a multiple of 8 keep
  // zeros in the last bytes.
  explicit Bytes(size_t size) : block(size) {
    std::mt19937_64 rng{42};
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
  }
  // Writes the chunk number every 4096 bytes, 256 times in a 1 MiB block, so a lost, repeated or
  // swapped chunk changes the hash. The pointer refers to the one shared block, and the next call
  // overwrites it.
  const char* Next() {
    ++n;
    for (size_t i = 0; i + 8 <= block.size(); i += 4096) std::memcpy(block.data() + i, &n, 8);
    return block.data();
  }
};

// A running SHA-256, so that neither direction has to keep the data in memory.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so call it once and add nothing afterwards. Each byte gives two digits,
  // high half first: 0x3f becomes "3f".
  std::string Hex() {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i)
      out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Returns a connected loopback socket that the caller must close, or -1.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // A stalled server makes send or recv fail after 30 seconds instead of hanging the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the peer into an error; otherwise SIGPIPE would end the test
// process.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

TEST_F(DavServer, LargePutGetStreams) {
  // 1 GiB in 1024 chunks of 1 MiB. The size must stay a multiple of the chunk, since the loop
  // sends whole chunks and Content-Length has to match.
  const uint64_t size = 1ull << 30;
  const size_t chunk = 1 << 20;
  std::vector<char> buf(chunk);
  long before = PeakRssKiB();

  int fd = Connect(listener_->Port());
  ASSERT_GE(fd, 0);
  std::string head =
      "PUT /r/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
      "\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
  Sha256 up;
  Bytes gen(chunk);
  for (uint64_t sent = 0; sent < size; sent += chunk) {
    const char* p = gen.Next();
    up.Add(p, chunk);
    ASSERT_TRUE(SendAll(fd, p, chunk));
  }
  std::string reply;
  char rb[1024];
  // The reply may arrive in pieces, so read until the blank line that ends the headers. A timeout
  // gives -1 and fails the assertion.
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = ::recv(fd, rb, sizeof rb, 0);
    ASSERT_GT(k, 0);
    reply.append(rb, size_t(k));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
  ::close(fd);
  ASSERT_EQ(fs::file_size(root_ / "big.bin"), size);

  fd = Connect(listener_->Port());
  ASSERT_GE(fd, 0);
  // With Connection: close the end of the stream marks the end of the body, and the loop below
  // relies on that to stop.
  head = "GET /r/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
  Sha256 down;
  std::string hdr;
  uint64_t got = 0;
  while (true) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    size_t off = 0;
    // Until the blank line is seen, whole reads go into hdr. The read that completes it may also
    // carry body bytes: with 200 header bytes and a first read of 1000, e is 196, bodyInHdr 800
    // and off 200. This also holds when the headers span several reads, because only the surplus
    // of the last one is body.
    if (hdr.find("\r\n\r\n") == std::string::npos) {
      hdr.append(buf.data(), size_t(k));
      auto e = hdr.find("\r\n\r\n");
      if (e == std::string::npos) continue;
      size_t bodyInHdr = hdr.size() - (e + 4);
      off = size_t(k) - bodyInHdr;
    }
    down.Add(buf.data() + off, size_t(k) - off);
    got += size_t(k) - off;
  }
  ::close(fd);
  EXPECT_EQ(hdr.rfind("HTTP/1.1 200", 0), 0u) << hdr.substr(0, 200);
  EXPECT_EQ(got, size);
  EXPECT_EQ(up.Hex(), down.Hex()) << "the file came back changed";
  long after = PeakRssKiB();
  // 64 MiB against a 1 GiB file: holding the body in memory on either side would break the limit.
  // The peak belongs to the whole process, so tests run earlier in it count too.
  EXPECT_LT(after, 64 * 1024) << "peak RSS " << after << " KiB";
  std::printf("peak RSS %ld KiB before, %ld KiB after\n", before, after);
  fs::remove(root_ / "big.bin");
}

}  // namespace
