// Tests of the WebDAV handler over the in-memory file system: methods, properties, locks,
// copies and moves, and their status codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/webdav/webdav.h"

namespace tavmira::platform::webdav {
namespace {

namespace fs = std::filesystem;

// A body handed out a few bytes at a time, as a network would.
class PieceBody : public Body {
 public:
  // Takes its own copy of the text, so the caller's string need not outlive the body.
  explicit PieceBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The smallest of the buffer, the rest of the text and 3 decides the piece: "0123456789" comes
    // out as 3, 3, 3 and 1 bytes, and further reads return 0, which marks the end. A reader that
    // takes one Read for the whole body would store only "012".
    size_t n = std::min({buf.size(), s_.size() - pos_, size_t(3)});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  // Grows by what was copied and so stays at or below s_.size(); the subtraction in Read cannot
  // wrap.
  size_t pos_ = 0;
};

// Keeps a reply in memory for the checks. A status of 0 means that neither a status nor a body has
// been sent yet.
struct Recorder : ResponseWriter {
  Headers h;
  int status = 0;
  std::string body;
  Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    // The first status sticks, as on a real connection where the status line has already left; a
    // later call cannot hide it from a test.
    if (status == 0) status = s;
  }
  Status Write(std::string_view d) override {
    // Body bytes without a status before them count as 200.
    if (status == 0) status = 200;
    body.append(d);
    return {};
  }
};

// Refuses every Mkdir as the rights check of an adapter would.
class NoMkdir : public FileSystem {
 public:
  // Shares ownership of the wrapped file system, so a test can wrap h_.FS and put the wrapper in
  // its place. Calls other than Mkdir go straight through.
  explicit NoMkdir(std::shared_ptr<FileSystem> in) : in_(std::move(in)) {}
  Status Mkdir(const Context&, std::string_view, uint32_t) override {
    // The code and text come back in two places: the client sees 403, and the logger gets
    // "1101:Permission denied".
    return pub::Fail(pub::Error(pub::NewErr(1101, "Permission denied")));
  }
  Result<std::unique_ptr<File>> OpenFile(const Context& c, std::string_view n, int f,
                                         uint32_t p) override {
    return in_->OpenFile(c, n, f, p);
  }
  Status RemoveAll(const Context& c, std::string_view n) override { return in_->RemoveAll(c, n); }
  Status Rename(const Context& c, std::string_view a, std::string_view b) override {
    return in_->Rename(c, a, b);
  }
  Result<FileInfo> Stat(const Context& c, std::string_view n) override { return in_->Stat(c, n); }

 private:
  std::shared_ptr<FileSystem> in_;
};

// A disk that fills up: every file made after the first few is refused.
class FillingUp : public FileSystem {
 public:
  // room is the number of creating opens that still succeed.
  FillingUp(std::shared_ptr<FileSystem> in, int room) : in_(std::move(in)), room_(room) {}
  Status Mkdir(const Context& c, std::string_view n, uint32_t p) override {
    return in_->Mkdir(c, n, p);
  }
  Result<std::unique_ptr<File>> OpenFile(const Context& c, std::string_view n, int f,
                                         uint32_t p) override {
    // The flag is tested first, so opens for reading use up no room. With room 2 the first two
    // creating opens find 2 and 1 and pass, the third finds 0 and fails with ErrNoSpace. An open
    // with OpenCreate counts even when the file is already there.
    if ((f & OpenCreate) && room_-- <= 0) return pub::Fail(PathError("open", n, ErrNoSpace));
    return in_->OpenFile(c, n, f, p);
  }
  // Still works once the disk is full, which the removal of a half-made copy depends on.
  Status RemoveAll(const Context& c, std::string_view n) override { return in_->RemoveAll(c, n); }
  Status Rename(const Context& c, std::string_view a, std::string_view b) override {
    return in_->Rename(c, a, b);
  }
  Result<FileInfo> Stat(const Context& c, std::string_view n) override { return in_->Stat(c, n); }

 private:
  std::shared_ptr<FileSystem> in_;
  int room_;
};

// Gives each test a fresh host directory, a handler over it with an empty lock store, and a log of
// what the handler reports. Do sends one request through the handler and returns the recorded
// reply; the tests then compare that reply with the files under root_.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char tmpl[] = "/tmp/webdav-handler-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The space here and the euro sign in the file name below make hrefs differ from the names on
    // disk, so a missing encoding or decoding step fails a test. The file holds 6 bytes, a size
    // that several tests check.
    fs::create_directories(root_ / "dir" / "sub dir");
    std::ofstream(root_ / "dir" / "f €.txt") << "abcxyz";
    // Requests carry the prefix while the file system and the lock store do not: "/r/dir/t0" in a
    // request is "/dir/t0" for Discover.
    h_.Prefix = "/r/";
    h_.FS = *NewHostFS(root_.string());
    h_.Locks = NewMemLS();
    // Requests that succeed are logged too, with an error whose ok() is true. Tests that count
    // entries therefore clear log_ just before the request they look at.
    h_.Logger = [this](const Request& r, const Error& e) { log_.emplace_back(r.Method, e); };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs one request to its end and returns what was sent. The request, its body and the recorder
  // are locals, which works because the reply is complete when ServeHTTP returns.
  Recorder Do(std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> hdr = {}, std::string body = "",
              std::string user = "alice") {
    Request req;
    req.Method = std::move(method);
    req.Target = std::move(target);
    for (auto& [k, v] : hdr) req.Header.Add(k, v);
    req.Header.Add("Host", "h");
    PieceBody b(body);
    if (!body.empty()) req.BodyReader = &b;
    // Locks and their limits are tied to this user, so passing another name to Do plays a second
    // client.
    req.Ctx.Set("uid", user);
    Recorder w;
    h_.ServeHTTP(req, w);
    return w;
  }

  // The lockinfo body for a write lock, exclusive unless shared is set. The owner element is the
  // same for all users in these tests; whose lock it is follows from "uid".
  std::string LockBody(bool shared = false) {
    return std::string("<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>") +
           (shared ? "<D:shared/>" : "<D:exclusive/>") +
           "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";
  }

  fs::path root_;
  Handler h_;
  std::vector<std::pair<std::string, Error>> log_;
};

TEST_F(HandlerTest, PropfindListsEncodedHrefsUnderThePrefix) {
  auto r = Do("PROPFIND", "/r/dir", {{"Depth", "1"}});
  EXPECT_EQ(r.status, 207);
  // The collection itself is listed along with its members, and the href of a collection ends in a
  // slash even though the request had none.
  EXPECT_NE(r.body.find("<D:href>/r/dir/</D:href>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<D:href>/r/dir/sub%20dir/</D:href>"), std::string::npos) << r.body;
  // The euro sign is three bytes in UTF-8, E2 82 AC, and each is escaped by itself; the space
  // becomes %20.
  EXPECT_NE(r.body.find("<D:href>/r/dir/f%20%E2%82%AC.txt</D:href>"), std::string::npos);
  EXPECT_NE(r.body.find("<D:getcontentlength>6</D:getcontentlength>"), std::string::npos);
  // The display name is XML text and not a URL, so it keeps the space and the euro sign unescaped.
  EXPECT_NE(r.body.find("<D:displayname>f €.txt</D:displayname>"), std::string::npos);

  r = Do("PROPFIND", "/r/dir/f%20%E2%82%AC.txt", {{"Depth", "0"}},
         "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><Z:x xmlns:Z=\"urn:z\"/>"
         "</D:prop></D:propfind>");
  EXPECT_EQ(r.status, 207);
  // The inner find gives the end of the first response element; from there on no second one may
  // start.
  EXPECT_EQ(r.body.find("<D:response>", r.body.find("</D:response>")), std::string::npos)
      << "Depth 0 answers for one resource";
  EXPECT_NE(r.body.find("<D:getetag>&quot;"), std::string::npos) << r.body;
  // The reply binds the namespace to its own prefix X in place of the client's Z. Only the URI and
  // the local name identify a property.
  EXPECT_NE(r.body.find("<X:x xmlns:X=\"urn:z\"/></D:prop><D:status>HTTP/1.1 404"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(Do("PROPFIND", "/r/dir", {}, "<bad").status, 400);
  EXPECT_EQ(Do("PROPFIND", "/r/nothing").status, 404);
  EXPECT_EQ(Do("PROPFIND", "/elsewhere/dir").status, 404);
  // The body is 2 MiB of spaces. Trimmed, it would count as an empty body and ask for all
  // properties, so 413 shows that the size is checked while reading, before the content is looked
  // at.
  EXPECT_EQ(Do("PROPFIND", "/r/dir", {}, std::string(2 << 20, ' ')).status, 413);
}

// The response element of one member in a listing: from its href to its end.
std::string MemberXml(const std::string& body, const std::string& href) {
  // The closing tag is part of the search, so "/r/dir/" does not match the entry of
  // "/r/dir/sub%20dir/".
  auto at = body.find("<D:response><D:href>" + href + "</D:href>");
  if (at == std::string::npos) return "";
  // 13 is the length of "</D:response>", which keeps the end tag in the result.
  return body.substr(at, body.find("</D:response>", at) + 13 - at);
}

TEST_F(HandlerTest, ListingElementsPropertyByProperty) {
  const std::string dir = "/r/dir/sub%20dir/";
  const std::string ok = "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  const std::string missing = "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  // Pairs of what is asked and the propstats expected for a collection. The names leave out
  // length, type and ETag, which a collection lacks. A lone missing property yields just the 404
  // group, since the empty 200 group is cut off again. In a mix, the found ones come first and the
  // missing ones follow, both in the order asked. An empty lockdiscovery still counts as found.
  const std::pair<std::string, std::string> cases[] = {
      {"<D:propname/>",
       "<D:propstat><D:prop><D:resourcetype/><D:displayname/><D:getlastmodified/>"
       "<D:creationdate/><D:supportedlock/><D:lockdiscovery/>" +
           ok},
      {"<D:prop><D:getcontentlength/></D:prop>",
       "<D:propstat><D:prop><D:getcontentlength/>" + missing},
      {"<D:prop><D:resourcetype/><D:displayname/><Z:x xmlns:Z=\"urn:z\"/><D:getetag/></D:prop>",
       "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
       "<D:displayname>sub dir</D:displayname>" +
           ok + "<D:propstat><D:prop><X:x xmlns:X=\"urn:z\"/><D:getetag/>" + missing},
      {"<D:prop><D:lockdiscovery/></D:prop>", "<D:propstat><D:prop><D:lockdiscovery/>" + ok},
  };
  for (const auto& [asked, want] : cases) {
    SCOPED_TRACE(asked);
    auto r = Do("PROPFIND", "/r/dir", {{"Depth", "1"}},
                "<D:propfind xmlns:D=\"DAV:\">" + asked + "</D:propfind>");
    EXPECT_EQ(r.status, 207);
    // Compares the whole element, so an extra or empty propstat fails as well as a missing one.
    EXPECT_EQ(MemberXml(r.body, dir),
              "<D:response><D:href>" + dir + "</D:href>" + want + "</D:response>")
        << r.body;
  }
}

// A listing looks up each member's locks while any lock is held, and shows none once the
// last one is gone.
TEST_F(HandlerTest, ListingsShowTheLocksOfTheirMembers) {
  const std::string file = "/r/dir/f%20%E2%82%AC.txt", sub = "/r/dir/sub%20dir/";
  const std::string body =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>";
  auto list = [&] { return Do("PROPFIND", "/r/dir", {{"Depth", "1"}}, body).body; };
  auto locked = [](const std::string& member) {
    return member.find("<D:activelock>") != std::string::npos;
  };
  auto r = Do("LOCK", file, {{"Timeout", "Second-100"}}, LockBody());
  // The file exists already, hence 200; a lock that creates its file answers 201.
  ASSERT_EQ(r.status, 200);
  std::string tok(*r.h.Get("Lock-Token"));
  std::string l = list();
  EXPECT_TRUE(locked(MemberXml(l, file))) << l;
  // The lock sits on the file alone: neither its sibling nor the collection above it reports it.
  EXPECT_FALSE(locked(MemberXml(l, sub))) << l;
  EXPECT_FALSE(locked(MemberXml(l, "/r/dir/"))) << l;
  // A lock of the whole folder covers every member.
  r = Do("LOCK", "/r/dir/sub%20dir", {{"Depth", "infinity"}}, LockBody(true));
  ASSERT_EQ(r.status, 200);
  std::string tok2(*r.h.Get("Lock-Token"));
  l = Do("PROPFIND", "/r/dir/sub%20dir", {{"Depth", "1"}}, body).body;
  EXPECT_TRUE(locked(MemberXml(l, sub))) << l;
  EXPECT_EQ(Do("UNLOCK", file, {{"Lock-Token", tok}}).status, 204);
  EXPECT_EQ(Do("UNLOCK", "/r/dir/sub%20dir", {{"Lock-Token", tok2}}).status, 204);
  l = list();
  EXPECT_EQ(l.find("<D:activelock>"), std::string::npos) << l;
  // With no lock left, the listing skips the lookup, yet the property must still appear as an
  // empty element under 200 and not slip into the 404 group.
  EXPECT_NE(MemberXml(l, file).find("<D:lockdiscovery/>"), std::string::npos) << l;
}

TEST_F(HandlerTest, TargetsThatNameSomethingElseAreRefused) {
  // Cutting the target at the # would leave "/r/dir/" and delete the whole folder, so the request
  // is refused instead; the next check confirms that the folder is still there.
  EXPECT_EQ(Do("DELETE", "/r/dir/#frag").status, 400);
  EXPECT_TRUE(fs::exists(root_ / "dir"));
  EXPECT_EQ(Do("GET", "/r/dir/bad%zz").status, 400);
  // %00 decodes to a NUL byte, at which a C path call would stop reading the name.
  EXPECT_EQ(Do("GET", "/r/dir/%00").status, 400);
  // The asterisk is the one target here without a path; it asks about the server as a whole.
  EXPECT_EQ(Do("OPTIONS", "*").status, 200);
  EXPECT_EQ(Do("BREW", "/r/dir").status, 405);
}

TEST_F(HandlerTest, PutGetConditionsAndRanges) {
  auto r = Do("PUT", "/r/dir/new.txt", {}, "0123456789");
  EXPECT_EQ(r.status, 201);
  std::string etag(*r.h.Get("ETag"));
  // The same bytes again: 201 is for a name that was new, 204 for one that was replaced.
  EXPECT_EQ(Do("PUT", "/r/dir/new.txt", {}, "0123456789").status, 204);
  EXPECT_EQ(Do("PUT", "/r/none/new.txt", {}, "x").status, 409);
  EXPECT_EQ(Do("PUT", "/r/dir", {}, "x").status, 405);

  r = Do("GET", "/r/dir/new.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  // Read again because the file has been written a second time since the first tag was handed out.
  etag = std::string(*r.h.Get("ETag"));
  EXPECT_EQ(Do("GET", "/r/dir/new.txt", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Do("GET", "/r/dir/new.txt", {{"If-Match", "\"other\""}}).status, 412);
  EXPECT_EQ(Do("PUT", "/r/dir/new.txt", {{"If-None-Match", "*"}}, "x").status, 412);
  // Both ends of a range are inclusive, so 2-4 is three bytes. "-3" means the last three, and an
  // end past the file is cut to its size. A start at 10 in a 10-byte file has nothing to send and
  // gives 416. Several ranges at once, or a unit other than bytes, are ignored and the whole file
  // comes back with 200.
  struct Case {
    std::string range;
    int status;
    std::string body;
  } cases[] = {{"bytes=2-4", 206, "234"},       {"bytes=-3", 206, "789"},
               {"bytes=8-", 206, "89"},         {"bytes=5-100", 206, "56789"},
               {"bytes=10-", 416, ""},          {"bytes=0-1,3-4", 200, "0123456789"},
               {"lines=1-2", 200, "0123456789"}};
  for (const auto& c : cases) {
    r = Do("GET", "/r/dir/new.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
  r = Do("HEAD", "/r/dir/new.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // HEAD reports the length that GET would send, although its own body is empty.
  EXPECT_EQ(*r.h.Get("Content-Length"), "10");
  // An empty file has no byte to range over.
  std::ofstream(root_ / "dir" / "empty");
  for (std::string range : {"bytes=-5", "bytes=0-", "bytes=0-0"}) {
    r = Do("GET", "/r/dir/empty", {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    // The value after the slash is the size of the file, so the client learns why its range
    // failed.
    EXPECT_EQ(r.h.Get("Content-Range").value_or(""), "bytes */0") << range;
  }
}

// Dates in listings and heads read as gmtime and strftime give them, across leap days,
// centuries and times before 1970, and a time past the nanoseconds that 64 bits hold.
TEST_F(HandlerTest, DatesAsTheCLibraryFormatsThem) {
  // In order: the epoch, the second before it, the start of 1910, the first and last second of 29
  // February 2000, a day in 2023, the start of 2100, the last second of February 2100 (which has
  // 28 days), and the start of 2300. Signed 64-bit nanoseconds end at about 9223372036 seconds, in
  // 2262, so the last value overflows them.
  const int64_t times[] = {0,          -1,         -1893456000, 951782400,  951868799,
                           1700000000, 4102444800, 4107542399,  10413792000};
  fs::create_directories(root_ / "dated");
  for (size_t i = 0; i < std::size(times); i++) {
    std::string f = (root_ / "dated" / ("t" + std::to_string(i))).string();
    std::ofstream(f) << "x";
    // Access and modification time, both in whole seconds, as the formats compared below show no
    // fraction.
    struct timespec ts[2] = {{times[i], 0}, {times[i], 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0) << f;
  }
  auto list = Do("PROPFIND", "/r/dated/", {{"Depth", "1"}});
  ASSERT_EQ(list.status, 207);
  for (size_t i = 0; i < std::size(times); i++) {
    time_t t = time_t(times[i]);
    struct tm tm;
    // UTC, not local time, so the result does not depend on the time zone of the machine.
    gmtime_r(&t, &tm);
    char http[64], iso[64];
    strftime(http, sizeof http, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string name = "/r/dated/t" + std::to_string(i);
    size_t at = list.body.find("<D:href>" + name + "</D:href>");
    ASSERT_NE(at, std::string::npos) << name;
    std::string entry = list.body.substr(at, list.body.find("</D:response>", at) - at);
    EXPECT_NE(entry.find("<D:getlastmodified>" + std::string(http) + "</D:getlastmodified>"),
              std::string::npos)
        << times[i] << " " << entry;
    // The creation date is filled from the modification time, so one timestamp per file is enough
    // to check both properties.
    EXPECT_NE(entry.find("<D:creationdate>" + std::string(iso) + "</D:creationdate>"),
              std::string::npos)
        << times[i] << " " << entry;
    auto head = Do("HEAD", name);
    EXPECT_EQ(head.h.Get("Last-Modified").value_or(""), http) << times[i];
  }
}

// Counts the writes a reply is made of.
struct CountingRecorder : Recorder {
  int writes = 0;
  // Counts the call and leaves the status and body to Recorder, so the other checks work
  // unchanged.
  Status Write(std::string_view d) override {
    writes++;
    return Recorder::Write(d);
  }
};

// Bodies larger than the handler's blocks arrive whole in both directions, in any pieces;
// a listing of many members arrives whole in a few writes, not one per member.
TEST_F(HandlerTest, LargeBodiesAndListingsCrossBlocks) {
  // 2 MiB plus 4099 bytes, so the body does not end on a power-of-two block and the last piece is
  // a partial one.
  std::string big(2 * 1024 * 1024 + 4099, '\0');
  // Neighbouring positions get varying bytes, so that bytes lost or shifted by a few places show
  // in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char((i * 40503u) >> 7);
  struct OddBody : Body {
    const std::string& s;
    size_t at = 0;
    explicit OddBody(const std::string& str) : s(str) {}
    Result<size_t> Read(std::span<char> buf) override {
      // One byte more than 64 KiB at most, so the ends of the pieces drift against blocks of 64
      // KiB. The body only refers to the string, which has to outlive it.
      size_t n = std::min({buf.size(), s.size() - at, size_t(65537)});
      std::copy_n(s.data() + at, n, buf.data());
      at += n;
      return n;
    }
  } body(big);
  // Built by hand because Do hands out three bytes at a time, which would take about 700,000 reads
  // for this body.
  Request req;
  req.Method = "PUT";
  req.Target = "/r/dir/big.bin";
  req.BodyReader = &body;
  req.Ctx.Set("uid", std::string("alice"));
  Recorder put;
  h_.ServeHTTP(req, put);
  EXPECT_EQ(put.status, 201);
  auto got = Do("GET", "/r/dir/big.bin");
  EXPECT_EQ(got.status, 200);
  // A plain comparison, so a failure prints the size and not two megabytes of data.
  EXPECT_TRUE(got.body == big) << got.body.size();
  // Starts 6 bytes before the 1 MiB mark and ends a few bytes past the 2 MiB mark. Both ends are
  // inclusive, hence the + 1 in the expected length.
  auto part = Do("GET", "/r/dir/big.bin", {{"Range", "bytes=1048570-2097160"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(1048570, 2097160 - 1048570 + 1)) << part.body.size();

  fs::create_directories(root_ / "many");
  for (int i = 0; i < 1500; i++) std::ofstream(root_ / "many" / ("f" + std::to_string(i)));
  Request pf;
  pf.Method = "PROPFIND";
  pf.Target = "/r/many/";
  pf.Header.Add("Depth", "1");
  pf.Ctx.Set("uid", std::string("alice"));
  CountingRecorder list;
  h_.ServeHTTP(pf, list);
  EXPECT_EQ(list.status, 207);
  size_t hrefs = 0;
  // The f in the pattern leaves out the href of the folder itself, "/r/many/".
  for (size_t at = 0; (at = list.body.find("<D:href>/r/many/f", at)) != std::string::npos; at++)
    hrefs++;
  EXPECT_EQ(hrefs, 1500u);
  // The tail is shorter than a block and reaches the client only through the final flush.
  EXPECT_TRUE(list.body.ends_with("</D:multistatus>\n"));
  // A write happens once 64 KiB have gathered, plus one for the rest. A body of 700,000 bytes
  // holds 10 full blocks and needs at most 11 writes; the bound allows 12.
  EXPECT_LE(list.writes, int(list.body.size() / (64 * 1024)) + 2) << list.body.size();
}

TEST_F(HandlerTest, LocksBindToTheirUserAndTheLoggerSeesConflicts) {
  auto r = Do("LOCK", "/r/dir/f%20%E2%82%AC.txt", {{"Timeout", "Second-100"}}, LockBody());
  EXPECT_EQ(r.status, 200);
  std::string tok(*r.h.Get("Lock-Token"));
  ASSERT_GE(tok.size(), 3u);
  EXPECT_NE(r.body.find("<D:timeout>Second-100</D:timeout>"), std::string::npos) << r.body;
  log_.clear();
  // Being the lock's user is not enough: alice must also present the token.
  EXPECT_EQ(Do("PUT", "/r/dir/f%20%E2%82%AC.txt", {}, "x").status, 423);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].second.Is(ErrLocked));
  EXPECT_EQ(Do("PUT", "/r/dir/f%20%E2%82%AC.txt", {{"If", "(" + tok + ")"}}, "x", "bob").status,
            423)
      << "another user cannot use the token";
  // The lock is on a file inside, and deleting the folder would take that file away, so the folder
  // is refused too.
  EXPECT_EQ(Do("DELETE", "/r/dir").status, 423) << "a lock below a deleted collection";
  // A condition naming an unknown token is false, which gives 412; a request that names no token
  // for a locked file gets 423.
  EXPECT_EQ(
      Do("PUT", "/r/dir/f%20%E2%82%AC.txt", {{"If", "(<opaquelocktoken:bogus>)"}}, "x").status,
      412);
  EXPECT_EQ(Do("PUT", "/r/dir/f%20%E2%82%AC.txt", {{"If", "(" + tok + ")"}}, "x").status, 204);
  EXPECT_EQ(Do("LOCK", "/r/dir/f%20%E2%82%AC.txt", {}, LockBody(), "bob").status, 423);
  // A refresh, then the unlock.
  r = Do("LOCK", "/r/dir/f%20%E2%82%AC.txt", {{"If", "(" + tok + ")"}, {"Timeout", "Second-50"}});
  // A LOCK without a body refreshes the lock named in the If header and sets its new timeout.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Second-50"), std::string::npos);
  EXPECT_EQ(Do("UNLOCK", "/r/dir/f%20%E2%82%AC.txt", {{"Lock-Token", tok}}, "", "bob").status, 409);
  EXPECT_EQ(Do("UNLOCK", "/r/dir/f%20%E2%82%AC.txt", {{"Lock-Token", tok}}).status, 204);
  // The first unlock removed the lock, so its token now matches nothing.
  EXPECT_EQ(Do("UNLOCK", "/r/dir/f%20%E2%82%AC.txt", {{"Lock-Token", tok}}).status, 409);
  EXPECT_EQ(Do("PUT", "/r/dir/f%20%E2%82%AC.txt", {}, "x", "bob").status, 204);
}

TEST_F(HandlerTest, InfiniteLockTimeoutIsCapped) {
  // 604800 seconds are seven days, 7 * 24 * 3600.
  const std::string capped = "<D:timeout>Second-604800</D:timeout>";
  // The spelling in lower case counts as well, and in a list the first entry is used: "Infinite,
  // Second-100" gives the cap and not 100 seconds.
  const char* asked[] = {"Infinite", "infinite", "Infinite, Second-100", "Second-99999999"};
  int i = 0;
  for (const char* t : asked) {
    std::string name = "/r/dir/t" + std::to_string(i++);
    auto r = Do("LOCK", name, {{"Timeout", t}, {"Depth", "infinity"}}, LockBody(), "mallory");
    ASSERT_EQ(r.status, 201) << t;
    EXPECT_NE(r.body.find(capped), std::string::npos) << t << ": " << r.body;
    std::string tok(*r.h.Get("Lock-Token"));
    // The refresh must apply the cap again, or a lock could be stretched past it after its
    // creation.
    r = Do("LOCK", name, {{"If", "(" + tok + ")"}, {"Timeout", t}}, "", "mallory");
    ASSERT_EQ(r.status, 200) << t;
    EXPECT_NE(r.body.find(capped), std::string::npos) << "refresh " << t << ": " << r.body;
  }
  auto locks = h_.Locks->Discover(Clock::now(), "/dir/t0");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_TRUE(locks[0].Expiry) << "the lock ends";
}

TEST_F(HandlerTest, SharedLocksPerUserAreBounded) {
  const std::string f = "/r/dir/f%20%E2%82%AC.txt";
  // This is mallory's first lock, counted against the limit in the loop below.
  ASSERT_EQ(Do("LOCK", f, {{"Timeout", "Second-600"}}, LockBody(true), "mallory").status, 200);
  EXPECT_EQ(Do("LOCK", f, {}, LockBody(true), "bob").status, 200) << "other users still share";
  // The holder's locks on other names count towards the same bound.
  auto now = Clock::now();
  LockDetails d;
  d.Shared = true;
  d.User = "mallory";
  d.Duration = std::chrono::seconds(600);
  std::vector<std::string> held;
  // The names all differ, so the refusals come from the limit and not from conflicts between
  // locks.
  for (size_t i = 0; i < MaxLocksPerUser + 10; i++) {
    d.Root = "/many/" + std::to_string(i);
    if (auto t = h_.Locks->Create(now, d))
      held.push_back(*t);
    else
      EXPECT_TRUE(t.error().Is(ErrLocked));
  }
  // One less than the limit, because the lock taken over HTTP fills the first place.
  EXPECT_EQ(held.size(), MaxLocksPerUser - 1);
  EXPECT_EQ(Do("LOCK", "/r/dir/other", {}, LockBody(true), "mallory").status, 423);
  // 201 says that the file is new, so mallory's refused LOCK on the same name left none behind.
  EXPECT_EQ(Do("LOCK", "/r/dir/other", {}, LockBody(true), "bob").status, 201);
  // The first Create succeeded, so held[0] is the token of "/many/0"; token, user and name have to
  // belong together.
  ASSERT_TRUE(h_.Locks->Unlock(now, "mallory", held[0], "/many/0"));
  d.Root = "/many/again";
  EXPECT_TRUE(h_.Locks->Create(now, d)) << "an unlock frees room";
}

TEST_F(HandlerTest, LockOfAnUnmappedNameMakesAnEmptyFile) {
  auto r = Do("LOCK", "/r/dir/fresh", {{"Depth", "0"}}, LockBody(true));
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(fs::exists(root_ / "dir" / "fresh"));
  EXPECT_EQ(fs::file_size(root_ / "dir" / "fresh"), 0u);
  EXPECT_NE(r.body.find("<D:shared/>"), std::string::npos);
  EXPECT_EQ(Do("LOCK", "/r/none/fresh", {}, LockBody()).status, 409);
  // The parent is missing, so no file can be made; a lock left over from the attempt would block
  // the name until it expired.
  EXPECT_TRUE(h_.Locks->Discover(Clock::now(), "/none/fresh").empty()) << "the failed lock is gone";
}

TEST_F(HandlerTest, CopyMoveMkcolDeleteProppatch) {
  // The destination lies inside the source, so the copy would have itself among the things to
  // copy.
  EXPECT_EQ(Do("COPY", "/r/dir", {{"Destination", "http://h/r/dir/sub%20dir/c"}}).status, 403);
  EXPECT_EQ(Do("COPY", "/r/dir", {{"Destination", "http://evil/r/x"}}).status, 502);
  EXPECT_EQ(Do("COPY", "/r/dir", {{"Destination", "/r/copy"}}).status, 201);
  EXPECT_EQ(fs::file_size(root_ / "copy" / "f €.txt"), 6u);
  EXPECT_EQ(Do("COPY", "/r/dir", {{"Destination", "/r/copy"}, {"Overwrite", "F"}}).status, 412);
  // Replaces the existing folder, hence 204. The copy has the same content, so the steps below
  // still find what they need in /r/dir.
  EXPECT_EQ(Do("MOVE", "/r/copy", {{"Destination", "/r/dir"}}).status, 204);
  EXPECT_FALSE(fs::exists(root_ / "copy"));
  EXPECT_EQ(Do("MKCOL", "/r/dir/m").status, 201);
  EXPECT_EQ(Do("MKCOL", "/r/dir/m").status, 405);
  EXPECT_EQ(Do("MKCOL", "/r/dir/a/b").status, 409);
  // A body on MKCOL has no meaning here and is refused; it is not silently dropped.
  EXPECT_EQ(Do("MKCOL", "/r/dir/n", {}, "body").status, 415);

  auto r = Do("PROPPATCH", "/r/dir", {},
              "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><Z:a xmlns:Z=\"urn:z\">1</Z:a>"
              "</D:prop></D:set></D:propertyupdate>");
  EXPECT_EQ(r.status, 207);
  // The refusal repeats the name of the property without its value, so the 1 that was sent does
  // not appear.
  EXPECT_NE(r.body.find("<X:a xmlns:X=\"urn:z\"/></D:prop><D:status>HTTP/1.1 403 Forbidden"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(Do("DELETE", "/r/dir").status, 204);
  EXPECT_FALSE(fs::exists(root_ / "dir"));
  EXPECT_EQ(Do("DELETE", "/r/dir").status, 404);
}

// Overwriting a collection that holds the source would delete the source first.
TEST_F(HandlerTest, CopyOrMoveOntoAnAncestorKeepsTheSource) {
  struct Case {
    std::string method, src, dst;
  };
  // The destinations vary in form: with and without a final slash, as a full URL, and as the root
  // with or without the slash of the prefix. They have to be brought to one form before they are
  // compared with the source.
  const Case cases[] = {
      {"MOVE", "/r/dir/f%20%E2%82%AC.txt", "/r/dir"},
      {"COPY", "/r/dir/f%20%E2%82%AC.txt", "/r/dir"},
      {"MOVE", "/r/dir/sub%20dir", "http://h/r/dir/"},
      {"COPY", "/r/dir/sub%20dir", "/r/dir"},
      {"MOVE", "/r/dir", "/r/"},
      {"COPY", "/r/dir/sub%20dir", "/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.src + " to " + c.dst);
    // The cases share one tree, so a refusal that changed something would also disturb those after
    // it.
    EXPECT_EQ(Do(c.method, c.src, {{"Destination", c.dst}}).status, 403);
    EXPECT_EQ(fs::file_size(root_ / "dir" / "f €.txt"), 6u);
    EXPECT_TRUE(fs::is_directory(root_ / "dir" / "sub dir"));
  }
  // Without overwriting, the destination that exists is the answer.
  EXPECT_EQ(Do("MOVE", "/r/dir/sub%20dir", {{"Destination", "/r/dir"}, {"Overwrite", "F"}}).status,
            412);
  // A sibling whose name begins with the source's is no ancestor.
  fs::create_directories(root_ / "d");
  // "/d" is a prefix of "/dir/..." as text only; the comparison has to end at a slash. The folder
  // d is then replaced by the file, 204.
  EXPECT_EQ(Do("COPY", "/r/dir/f%20%E2%82%AC.txt", {{"Destination", "/r/d"}}).status, 204);
  EXPECT_EQ(fs::file_size(root_ / "d"), 6u);
  EXPECT_TRUE(fs::is_directory(root_ / "dir" / "sub dir"));
}

// A tree down to the walk's bound is copied and listed whole, with few descriptors. One level
// more: a COPY is refused before anything changes (the destination it would replace stays), and
// a PROPFIND at depth infinity answers the collection at the bound with 507 in place of its
// members.
TEST_F(HandlerTest, TreesAtAndPastTheWalkBound) {
  std::string rel = "t";
  fs::create_directory(root_ / rel);
  for (int i = 0; i < MaxTreeDepth; ++i) {  // collections at levels 0 .. MaxTreeDepth
    rel += "/d";
    fs::create_directory(root_ / rel);
  }
  std::ofstream(root_ / "dst") << "kept";
  // The walk holds a few dozen directories open, not one per level.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit few = was;
  // Only the soft limit goes down. The hard limit stays, so the process may raise it again.
  few.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  // The limit holds for the whole process, so it is put back on any way out of the test, a failed
  // ASSERT included.
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{was};
  EXPECT_EQ(Do("COPY", "/r/t", {{"Destination", "http://h/r/dst"}}).status, 507);
  EXPECT_EQ(fs::file_size(root_ / "dst"), 4u);
  auto cut = Do("PROPFIND", "/r/t", {{"Depth", "infinity"}});
  EXPECT_EQ(cut.status, 207);
  auto count = [](const std::string& body, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = body.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  // One answer per level from 0 to MaxTreeDepth; the last of them is the 507.
  EXPECT_EQ(count(cut.body, "<D:response>"), size_t(MaxTreeDepth) + 1);
  EXPECT_EQ(count(cut.body, "HTTP/1.1 507 Insufficient Storage"), 1u);
  EXPECT_NE(cut.body.find("<D:href>/r/" + rel + "/</D:href><D:status>HTTP/1.1 507"),
            std::string::npos);

  fs::remove(root_ / rel);
  // The file takes the place of the removed collection at the same level. Having no members to
  // descend into, it is within the bound, so the copy passes and the listing has no 507.
  std::ofstream(root_ / rel) << "bottom";  // the deepest collection is one level up now
  EXPECT_EQ(Do("COPY", "/r/t", {{"Destination", "http://h/r/dst"}}).status, 204);
  // substr(1) drops the leading t: "t/d/d" becomes "dst/d/d".
  EXPECT_EQ(fs::file_size(root_ / ("dst" + rel.substr(1))), 6u);
  auto whole = Do("PROPFIND", "/r/dst", {{"Depth", "infinity"}});
  EXPECT_EQ(count(whole.body, "<D:response>"), size_t(MaxTreeDepth) + 1);
  EXPECT_EQ(count(whole.body, " 507 "), 0u);
}

// A COPY that fails midway (here the disk fills up at the third file) answers 507 and takes
// back what it made; the source stays whole.
TEST_F(HandlerTest, CopyThatFailsMidwayLeavesNoHalfCopy) {
  for (int i = 0; i < 5; ++i) std::ofstream(root_ / "dir" / ("n" + std::to_string(i))) << i;
  // The argument is evaluated before the assignment, so the wrapper holds the former file system.
  // The folder has six files to copy, and the third creating open fails.
  h_.FS = std::make_shared<FillingUp>(h_.FS, 2);
  EXPECT_EQ(Do("COPY", "/r/dir", {{"Destination", "/r/copy"}}).status, 507);
  EXPECT_FALSE(fs::exists(root_ / "copy"));
  // The five new files, "f €.txt" and "sub dir" make seven entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dir"), {}), 7);
}

TEST_F(HandlerTest, FileSystemRefusalsReachTheLogger) {
  h_.FS = std::make_shared<NoMkdir>(h_.FS);
  log_.clear();
  EXPECT_EQ(Do("MKCOL", "/r/dir/m").status, 403);
  ASSERT_EQ(log_.size(), 1u);
  // String() joins the code and the text with a colon.
  EXPECT_EQ(log_[0].second.String(), "1101:Permission denied");
  auto r = Do("OPTIONS", "/r/");
  EXPECT_EQ(*r.h.Get("DAV"), "1, 2");
  EXPECT_EQ(*r.h.Get("MS-Author-Via"), "DAV");
  // The OPTIONS request succeeded and was logged all the same, with an error that is ok.
  EXPECT_TRUE(log_.back().second.ok());
}

}  // namespace
}  // namespace tavmira::platform::webdav
