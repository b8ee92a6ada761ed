// WebDAV requests: bodies and header fields through the parsers alone, then the whole request
// through the handler over a small fixed tree that refuses changes (so every input meets the
// same tree) and a fresh lock table. The input is "METHOD target" on the first line, header
// fields one a line ("Name: value"), an empty line, then the body.
#include "platform/webdav/webdav.h"

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"
#include "platform/webdav/paths.h"
#include "platform/webdav/xml.h"

namespace dav = tavmira::platform::webdav;
using tavmira::pub::Result;
using tavmira::pub::Status;

namespace {

Status Refused() { return tavmira::pub::Fail(dav::ErrPermission); }

// Passes reads to the wrapped file system, whose ownership it shares, and answers each changing
// call with a permission error.
class ReadOnlyFS : public dav::FileSystem {
 public:
  explicit ReadOnlyFS(std::shared_ptr<dav::FileSystem> in) : in_(std::move(in)) {}
  Status Mkdir(const dav::Context&, std::string_view, uint32_t) override { return Refused(); }
  Result<std::unique_ptr<dav::File>> OpenFile(const dav::Context& c, std::string_view n, int f,
                                              uint32_t p) override {
    // The low two bits hold the access mode. Create and truncate are refused separately because
    // they change the tree even when combined with read-only access.
    if ((f & 3) != dav::OpenReadOnly || (f & (dav::OpenCreate | dav::OpenTrunc)))
      return tavmira::pub::Fail(dav::ErrPermission);
    return in_->OpenFile(c, n, f, p);
  }
  Status RemoveAll(const dav::Context&, std::string_view) override { return Refused(); }
  Status Rename(const dav::Context&, std::string_view, std::string_view) override {
    return Refused();
  }
  Result<dav::FileInfo> Stat(const dav::Context& c, std::string_view n) override {
    return in_->Stat(c, n);
  }

 private:
  std::shared_ptr<dav::FileSystem> in_;
};

// Hands out the body piece by piece and then returns 0 for its end: five bytes read into a buffer
// of four give 4, 1, 0. It keeps a view, so the text must outlive it.
class StrBody : public dav::Body {
 public:
  explicit StrBody(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Drops status and body. The headers are stored because Header must return a reference that stays
// valid.
struct Sink : dav::ResponseWriter {
  dav::Headers h;
  dav::Headers& Header() override { return h; }
  void WriteHeader(int) override {}
  Status Write(std::string_view) override { return {}; }
};

std::shared_ptr<dav::FileSystem> Tree() {
  static const std::shared_ptr<dav::FileSystem> fs = [] {
    namespace sfs = std::filesystem;
    sfs::path root = sfs::path(tavmira::fuzz::ScratchDir()) / "dav";
    sfs::create_directories(root / "dir" / "sub");
    // Each stream is a temporary closed at the end of its statement, so the contents are written
    // out before the file system is opened.
    std::ofstream(root / "dir" / "a.txt") << "abc";
    std::ofstream(root / "b.txt") << "0123456789";
    return std::make_shared<ReadOnlyFS>(*dav::NewHostFS(root.string()));
  }();
  return fs;
}

// Takes one line off the front of in and returns it without its LF or CRLF: "GET /r/\r\nX" returns
// "GET /r/" and leaves "X". Without a newline the whole rest is taken. The result is a view into
// the same bytes.
std::string_view Line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

TAVMIRA_FUZZ_TARGET(webdav) {
  std::string_view rest = in;
  std::string_view first = Line(rest);
  dav::Request req;
  // Without a space the whole line is the method and the target is "/". Otherwise everything after
  // the first space is the target, further spaces included.
  size_t sp = first.find(' ');
  req.Method = std::string(first.substr(0, sp));
  req.Target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  // After 64 fields reading stops and whatever follows counts as body, even without an empty line.
  for (int n = 0; n < 64 && !rest.empty(); n++) {
    std::string_view l = Line(rest);
    if (l.empty()) break;
    // A line without a colon becomes a field named by the whole line, with an empty value.
    size_t colon = l.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.Header.Add(std::string(l.substr(0, colon)), std::string(value));
  }
  (void)dav::ParseXml(rest);
  if (auto v = req.Header.Get("If")) (void)dav::ParseIf(*v);
  (void)dav::PercentDecode(req.Target);
  (void)dav::NameOfURL(req.Target, "/r/", "");

  StrBody body(rest);
  // An empty body is passed as null, so the handler meets a request with no reader as well as one
  // with a reader. body must live until ServeHTTP returns.
  req.BodyReader = rest.empty() ? nullptr : &body;
  req.Ctx.Set("uid", tavmira::platform::value::Value("u1"));
  dav::Handler h;
  h.Prefix = "/r/";
  h.FS = Tree();
  h.Locks = dav::NewMemLS();
  Sink w;
  h.ServeHTTP(req, w);
}
