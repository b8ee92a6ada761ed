// The WebDAV methods of RFC 4918 over the file-system interface, with conditional and
// range requests of RFC 7232/7233 for GET and HEAD.
#include <fmt/format.h>
#include <strings.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/webdav/paths.h"
#include "platform/webdav/webdav.h"
#include "platform/webdav/xml.h"

namespace tavmira::platform::webdav {

namespace {

constexpr size_t kChunk = 64 * 1024;
// PUT and GET bodies move in blocks this large: few calls per MiB, while 1 MiB writes went
// several times slower into the page cache (larger folios to find).
constexpr size_t kBlock = 256 << 10;
// A PROPFIND reply leaves in pieces of about this size rather than one write per member.
constexpr size_t kXmlBlock = 64 * 1024;
constexpr size_t kMaxXmlBody = 1 << 20;
constexpr int kMaxWalkDepth = 64;  // bounds PROPFIND/COPY at depth infinity (link loops)
constexpr std::chrono::seconds kMaxTimeout{7 * 24 * 3600};
constexpr std::chrono::seconds kDefaultTimeout{3600};

// A status to send (0: the method has already answered) and the error behind it.
struct Reply {
  int Status = 0;
  Error Err;
};

Reply Done() { return {}; }
Reply Code(int s, Error e = {}) { return {s, std::move(e)}; }

std::string_view StatusText(int s) {
  switch (s) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

int StatusOf(const Error& e) {
  if (e.Is(ErrLocked)) return 423;
  if (webdav::IsNotExist(e)) return 404;
  if (IsPermission(e)) return 403;
  if (IsExist(e)) return 405;
  return 500;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The UTC fields of a Unix time of the years 0 to 9999, as gmtime gives them but without
// its lock and the time-zone work; a PROPFIND names two dates per member.
struct UtcTime {
  int year;
  unsigned month, day, weekday, hour, minute, second;
};
std::optional<UtcTime> UtcOf(int64_t unix) {
  namespace ch = std::chrono;
  if (unix < -62167219200 || unix >= 253402300800) return std::nullopt;  // 0000 .. 9999
  int64_t days = unix / 86400, secs = unix % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  ch::sys_days sd{ch::days{days}};
  ch::year_month_day ymd{sd};
  return UtcTime{int(ymd.year()),       unsigned(ymd.month()),
                 unsigned(ymd.day()),   ch::weekday{sd}.c_encoding(),
                 unsigned(secs / 3600), unsigned(secs / 60 % 60),
                 unsigned(secs % 60)};
}

void PutDigits(std::string& out, unsigned v, int width) {
  char d[8];
  for (int i = width - 1; i >= 0; i--, v /= 10) d[i] = char('0' + v % 10);
  out.append(d, size_t(width));
}

// "%H:%M:%S" of u.
template <class U>
void PutClock(std::string& out, const U& u) {
  PutDigits(out, u.hour, 2);
  out += ':';
  PutDigits(out, u.minute, 2);
  out += ':';
  PutDigits(out, u.second, 2);
}

std::string StrfUtc(int64_t unix, const char* format) {
  time_t t = time_t(unix);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// "%a, %d %b %Y %H:%M:%S GMT"
std::string HttpDate(int64_t unix) {
  auto u = UtcOf(unix);
  if (!u) return StrfUtc(unix, "%a, %d %b %Y %H:%M:%S GMT");
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out;
  out.reserve(29);
  out.append(kDays[u->weekday]).append(", ");
  PutDigits(out, u->day, 2);
  out.append(" ").append(kMonths[u->month - 1]).append(" ");
  PutDigits(out, unsigned(u->year), 4);
  out += ' ';
  PutClock(out, *u);
  out.append(" GMT");
  return out;
}

// "%Y-%m-%dT%H:%M:%SZ"
std::string Rfc3339(int64_t unix) {
  auto u = UtcOf(unix);
  if (!u) return StrfUtc(unix, "%Y-%m-%dT%H:%M:%SZ");
  std::string out;
  out.reserve(20);
  PutDigits(out, unsigned(u->year), 4);
  out += '-';
  PutDigits(out, u->month, 2);
  out += '-';
  PutDigits(out, u->day, 2);
  out += 'T';
  PutClock(out, *u);
  out += 'Z';
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view s) {
  std::string text(Trim(s));
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return int64_t(timegm(&tm));
}

std::string ETagOf(const FileInfo& fi) {
  int64_t ns = fi.ModTime.Unix * 1000000000 + fi.ModTime.Nsec;
  return fmt::format("\"{:x}{:x}\"", uint64_t(ns), uint64_t(fi.Size));
}

std::string ContentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".wasm", "application/wasm"},
      {".csv", "text/csv; charset=utf-8"},
  };
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, t] : kTypes) {
      if (SameText(e, ext)) return std::string(t);
    }
  }
  return "application/octet-stream";
}

const Error ErrBodyTooLarge = pub::NewPlain("request body too large");

// Reads the whole body up to limit; an error for a larger one or a failed read.
Result<std::string> ReadBody(Request& req, size_t limit) {
  std::string out;
  if (!req.BodyReader) return out;
  char buf[8192];
  while (true) {
    auto n = req.BodyReader->Read(buf);
    if (!n) return pub::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return pub::Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

// Reads a pub file as a stream that gives 0 at its end; an error that came with bytes is
// reported by the next call.
class FileReader {
 public:
  explicit FileReader(File& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) {
    if (!pending_.ok()) return pub::Fail(pending_);
    if (ended_ || buf.empty()) return size_t(0);
    for (int tries = 0; tries < 100; ++tries) {
      auto r = f_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (r.err.Is(pub::ErrEOF))
        ended_ = true;
      else if (!r.err.ok())
        pending_ = r.err;
      if (r.n > 0 || ended_) return r.n;
      if (!pending_.ok()) return pub::Fail(pending_);
    }
    return pub::FailText("read: no progress");
  }

 private:
  File& f_;
  Error pending_;
  bool ended_ = false;
};

Status WriteAll(File& f, std::string_view data) {
  auto r =
      f.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!r.err.ok()) return pub::Fail(r.err);
  if (r.n != data.size()) return pub::FailText("short write");
  return {};
}

// The next entries of a directory; an empty list at its end.
Result<std::vector<FileInfo>> NextEntries(File& d) {
  auto list = d.Readdir(256);
  if (!list) {
    if (list.error().Is(pub::ErrEOF)) return std::vector<FileInfo>();
    return pub::Fail(list.error());
  }
  return list;
}

// Copies from src to dst until src ends.
Status CopyStream(File& src, File& dst) {
  std::vector<char> buf(kChunk);
  FileReader in(src);
  while (true) {
    auto n = in.Read(buf);
    if (!n) return pub::Fail(n.error());
    if (*n == 0) return {};
    if (auto st = WriteAll(dst, std::string_view(buf.data(), *n)); !st) return st;
  }
}

// Collects small writes and passes them on in blocks of about kXmlBlock bytes.
class BlockWriter {
 public:
  explicit BlockWriter(ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view data) {
    buf_.append(data);
    if (buf_.size() >= kXmlBlock) return Flush();
    return {};
  }
  Status Flush() {
    if (buf_.empty()) return {};
    auto st = w_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  ResponseWriter& w_;
  std::string buf_;
};

struct PropName {
  std::string Space, Local;
};

std::string PropElement(const PropName& p, std::string_view inner = {}) {
  if (p.Space == "DAV:") {
    if (inner.empty()) return fmt::format("<D:{}/>", p.Local);
    return fmt::format("<D:{0}>{1}</D:{0}>", p.Local, inner);
  }
  std::string open = p.Space.empty()
                         ? fmt::format("<{} xmlns=\"\"", p.Local)
                         : fmt::format("<X:{} xmlns:X=\"{}\"", p.Local, XmlEscape(p.Space));
  if (inner.empty()) return open + "/>";
  return open + ">" + std::string(inner) +
         (p.Space.empty() ? fmt::format("</{}>", p.Local) : fmt::format("</X:{}>", p.Local));
}

const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

const std::vector<std::string_view>& LiveNames() {
  static const std::vector<std::string_view> names = {
      "resourcetype",   "displayname", "getcontentlength", "getlastmodified", "creationdate",
      "getcontenttype", "getetag",     "supportedlock",    "lockdiscovery"};
  return names;
}

class Session {
 public:
  Session(const Handler& h, Request& req, ResponseWriter& w)
      : h_(h), req_(req), w_(w), now_(Clock::now()), user_(req.Ctx.Text("uid")) {
    std::string_view t = req.Target;
    path_ = t.substr(0, t.find('?'));
    prefix_ = CleanPath(h.Prefix);
    if (prefix_ == "/") prefix_.clear();
  }

  Reply Serve() {
    // A fragment is never part of a request target; dropping it would act on another name.
    if (path_.find('#') != std::string::npos) return Code(400, Error::New("fragment in target"));
    if (path_ == "*" && req_.Method == "OPTIONS") path_ = prefix_ + "/";
    auto decoded = PercentDecode(path_);
    if (!decoded) return Code(400, decoded.error());
    auto name = NameOfURL(path_, h_.Prefix, "");
    if (!name) return Code(404, ErrNotExist);
    name_ = *name;
    const std::string& m = req_.Method;
    if (m == "OPTIONS") return Options();
    if (m == "GET" || m == "HEAD") return GetHead(m == "HEAD");
    if (m == "PUT") return Put();
    if (m == "DELETE") return Delete();
    if (m == "MKCOL") return Mkcol();
    if (m == "COPY" || m == "MOVE") return CopyMove(m == "MOVE");
    if (m == "PROPFIND") return Propfind();
    if (m == "PROPPATCH") return Proppatch();
    if (m == "LOCK") return Lock();
    if (m == "UNLOCK") return Unlock();
    w_.Header().Set("Allow", std::string(kAllowAll));
    return Code(405, Error::New("method not allowed: " + m));
  }

 private:
  static constexpr std::string_view kAllowAll =
      "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

  std::optional<std::string_view> Hdr(std::string_view n) const { return req_.Header.Get(n); }

  std::string Href(std::string_view name, bool dir) const {
    std::string h =
        PercentEncodePath(prefix_ + (name == "/" ? std::string("/") : std::string(name)));
    if (dir && h.back() != '/') h += '/';
    return XmlEscape(h);
  }

  Result<FileInfo> Stat(std::string_view name) { return h_.FS->Stat(req_.Ctx, name); }

  // The parent of name must be an existing collection, else 409.
  Reply NeedParent(std::string_view name) {
    auto p = Stat(ParentPath(name));
    if (!p)
      return webdav::IsNotExist(p.error()) ? Code(409, p.error())
                                           : Code(StatusOf(p.error()), p.error());
    if (!p->IsDir()) return Code(409, ErrNotExist);
    return {};
  }

  void WriteXml(int status, std::string_view body) {
    w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w_.Header().Set("Content-Length", std::to_string(body.size()));
    w_.WriteHeader(status);
    (void)w_.Write(body);
  }

  // ---- If header and locks ----

  // Evaluates the If header against the named resources and confirms that the locks on the
  // targets are held. 0 when the request may go on.
  Reply CheckLocks(std::vector<LockTarget> targets) {
    std::vector<std::string> tokens;
    if (auto ifh = Hdr("If")) {
      auto lists = ParseIf(*ifh);
      if (!lists) return Code(400, lists.error());
      // Every list is evaluated against the resource it names (the request's for an
      // untagged one); a tag naming another server leaves its list out. Every state token
      // in the header counts as submitted.
      bool applicable = false, passed = false;
      for (const IfList& l : *lists) {
        for (const auto& c : l.Conditions) {
          if (!c.Token.empty()) tokens.push_back(c.Token);
        }
        std::string res = name_;
        if (!l.Resource.empty()) {
          auto n = NameOfURL(l.Resource, h_.Prefix, Hdr("Host").value_or(""));
          if (!n) continue;
          res = *n;
        }
        applicable = true;
        if (!passed && ListHolds(l, res)) passed = true;
      }
      if (applicable && !passed) return Code(412, ErrConfirmationFailed);
    }
    auto st = h_.Locks->Confirm(now_, user_, targets, tokens);
    if (!st) return Code(423, st.error());
    return {};
  }

  bool ListHolds(const IfList& l, const std::string& res) {
    std::optional<std::string> etag;
    bool etagRead = false;
    for (const auto& c : l.Conditions) {
      bool v;
      if (!c.Token.empty()) {
        v = h_.Locks->Covers(now_, c.Token, res);
      } else {
        if (!etagRead) {
          etagRead = true;
          auto fi = Stat(res);
          if (fi) etag = ETagOf(*fi);
        }
        std::string_view want = c.ETag;
        if (want.substr(0, 2) == "W/") want.remove_prefix(2);
        v = etag && *etag == want;
      }
      if (v == c.Not) return false;
    }
    return true;
  }

  // ---- OPTIONS ----

  Reply Options() {
    std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
    if (auto fi = Stat(name_)) {
      allow = fi->IsDir() ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                          : "OPTIONS, LOCK, GET, HEAD, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, "
                            "PROPFIND, PUT";
    }
    w_.Header().Set("Allow", allow);
    w_.Header().Set("DAV", "1, 2");
    w_.Header().Set("MS-Author-Via", "DAV");
    w_.Header().Set("Content-Length", "0");
    w_.WriteHeader(200);
    return Done();
  }

  // ---- GET, HEAD ----

  static bool EtagListHas(std::string_view list, std::string_view etag, bool weak) {
    size_t i = 0;
    while (i < list.size()) {
      auto j = list.find(',', i);
      std::string_view t =
          Trim(list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      i = j == std::string_view::npos ? list.size() : j + 1;
      if (t == "*") return true;
      if (weak && t.substr(0, 2) == "W/") t.remove_prefix(2);
      if (t == etag) return true;
    }
    return false;
  }

  // 0, 304 or 412 for the conditional headers of RFC 7232.
  int Preconditions(const std::optional<FileInfo>& fi, bool read) {
    std::string etag = fi ? ETagOf(*fi) : "";
    if (auto im = Hdr("If-Match")) {
      if (!fi || (Trim(*im) != "*" && !EtagListHas(*im, etag, false))) return 412;
    } else if (auto ius = Hdr("If-Unmodified-Since"); ius && fi) {
      auto d = ParseHttpDate(*ius);
      if (d && fi->ModTime.Unix > *d) return 412;
    }
    if (auto inm = Hdr("If-None-Match")) {
      if (fi && (Trim(*inm) == "*" || EtagListHas(*inm, etag, true))) return read ? 304 : 412;
    } else if (auto ims = Hdr("If-Modified-Since"); ims && fi && read) {
      auto d = ParseHttpDate(*ims);
      if (d && fi->ModTime.Unix <= *d) return 304;
    }
    return 0;
  }

  // A single byte range of size bytes: [start, end). None for no (or an ignored) range;
  // start > end marks an unsatisfiable one.
  std::optional<std::pair<int64_t, int64_t>> RangeOf(const FileInfo& fi) {
    auto r = Hdr("Range");
    if (!r) return std::nullopt;
    if (auto ir = Hdr("If-Range")) {
      std::string_view v = Trim(*ir);
      if (!v.empty() && v[0] == '"') {
        if (v != ETagOf(fi)) return std::nullopt;
      } else {
        auto d = ParseHttpDate(v);
        if (!d || *d != fi.ModTime.Unix) return std::nullopt;
      }
    }
    std::string_view s = Trim(*r);
    if (s.substr(0, 6) != "bytes=") return std::nullopt;
    s.remove_prefix(6);
    if (s.find(',') != std::string_view::npos) return std::nullopt;  // several: send all
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view t) -> std::optional<int64_t> {
      t = Trim(t);
      if (t.empty() || t.size() > 18) return std::nullopt;
      int64_t v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    int64_t size = fi.Size;
    std::string_view a = Trim(s.substr(0, dash)), b = Trim(s.substr(dash + 1));
    if (a.empty()) {
      auto n = num(b);
      if (!n) return std::nullopt;
      if (*n == 0) return std::pair<int64_t, int64_t>{1, 0};
      return std::pair<int64_t, int64_t>{std::max<int64_t>(0, size - *n), size};
    }
    auto first = num(a);
    if (!first) return std::nullopt;
    int64_t last = size - 1;
    if (!b.empty()) {
      auto l = num(b);
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, size - 1);
    }
    if (*first >= size) return std::pair<int64_t, int64_t>{1, 0};
    return std::pair<int64_t, int64_t>{*first, last + 1};
  }

  Reply GetHead(bool head) {
    auto fi = Stat(name_);
    if (!fi) return Code(StatusOf(fi.error()), fi.error());
    if (fi->IsDir()) {
      w_.Header().Set("Allow", "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND");
      return Code(405, Error::New("GET of a collection"));
    }
    auto f = h_.FS->OpenFile(req_.Ctx, name_, OpenReadOnly, 0);
    if (!f) return Code(StatusOf(f.error()), f.error());
    auto& hd = w_.Header();
    hd.Set("ETag", ETagOf(*fi));
    hd.Set("Last-Modified", HttpDate(fi->ModTime.Unix));
    if (int pc = Preconditions(*fi, true); pc != 0) {
      if (pc == 304) {
        w_.WriteHeader(304);
        return Done();
      }
      return Code(pc, ErrConfirmationFailed);
    }
    hd.Set("Content-Type", ContentTypeOf(name_));
    hd.Set("Accept-Ranges", "bytes");
    int64_t start = 0, end = fi->Size;
    int status = 200;
    if (auto r = RangeOf(*fi)) {
      if (r->first > r->second) {
        hd.Set("Content-Range", fmt::format("bytes */{}", fi->Size));
        hd.Del("Content-Type");
        return Code(416, Error::New("range not satisfiable"));
      }
      start = r->first;
      end = r->second;
      status = 206;
      hd.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, end - 1, fi->Size));
    }
    hd.Set("Content-Length", std::to_string(end - start));
    w_.WriteHeader(status);
    if (head) return Done();
    if (start > 0) {
      auto s = (*f)->Seek(start, 0);
      if (!s) return Code(0, s.error());
    }
    auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
    FileReader in(**f);
    int64_t left = end - start;
    while (left > 0) {
      auto n = in.Read(std::span<char>(buf.get(), size_t(std::min<int64_t>(left, kBlock))));
      if (!n) return Code(0, n.error());
      if (*n == 0) return Code(0, Error::New("file shorter than its size"));
      auto w = w_.Write(std::string_view(buf.get(), *n));
      if (!w) return Code(0, w.error());
      left -= int64_t(*n);
    }
    return Done();
  }

  // ---- PUT ----

  Reply Put() {
    if (Hdr("Content-Range")) return Code(400, Error::New("partial PUT is not supported"));
    if (auto r = CheckLocks({{name_, false}}); r.Status) return r;
    std::optional<FileInfo> old;
    if (auto fi = Stat(name_)) {
      if (fi->IsDir()) return Code(405, Error::New("PUT to a collection"));
      old = *fi;
    } else if (!webdav::IsNotExist(fi.error())) {
      return Code(StatusOf(fi.error()), fi.error());
    }
    if (int pc = Preconditions(old, false); pc != 0) return Code(412, ErrConfirmationFailed);
    if (!old) {
      if (auto r = NeedParent(name_); r.Status) return r;
    }
    auto f = h_.FS->OpenFile(req_.Ctx, name_, OpenReadWrite | OpenCreate | OpenTrunc, 0666);
    if (!f) {
      int s = StatusOf(f.error());
      return Code(s == 404 ? 409 : s, f.error());
    }
    if (req_.BodyReader) {
      // Each block is filled before it is written: the body comes in socket-sized pieces.
      auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
      for (bool end = false; !end;) {
        size_t have = 0;
        Error failed;
        while (have < kBlock) {
          auto n = req_.BodyReader->Read(std::span<char>(buf.get() + have, kBlock - have));
          if (!n) {
            failed = n.error();
            break;
          }
          if (*n == 0) {
            end = true;
            break;
          }
          have += *n;
        }
        if (have > 0) {
          auto w = WriteAll(**f, std::string_view(buf.get(), have));
          if (!w) return Code(IsPermission(w.error()) ? 403 : 507, w.error());
        }
        if (!failed.ok()) return Code(400, failed);
      }
    }
    auto fi = (*f)->Stat();
    if (auto c = (*f)->Close(); !c) return Code(500, c.error());
    if (fi) w_.Header().Set("ETag", ETagOf(*fi));
    w_.Header().Set("Content-Length", "0");
    w_.WriteHeader(old ? 204 : 201);
    return Done();
  }

  // ---- DELETE ----

  Reply Delete() {
    if (auto d = Hdr("Depth"); d && !SameText(Trim(*d), "infinity"))
      return Code(400, Error::New("DELETE needs depth infinity"));
    if (auto r = CheckLocks({{name_, true}}); r.Status) return r;
    auto fi = Stat(name_);
    if (!fi) return Code(StatusOf(fi.error()), fi.error());
    if (auto st = h_.FS->RemoveAll(req_.Ctx, name_); !st)
      return Code(StatusOf(st.error()), st.error());
    h_.Locks->Forget(name_);
    w_.WriteHeader(204);
    return Done();
  }

  // ---- MKCOL ----

  Reply Mkcol() {
    if (auto r = CheckLocks({{name_, false}}); r.Status) return r;
    if (req_.BodyReader) {
      char b[1];
      auto n = req_.BodyReader->Read(b);
      if (!n) return Code(400, n.error());
      if (*n > 0) return Code(415, Error::New("MKCOL with a body"));
    }
    if (auto fi = Stat(name_)) return Code(405, PathError("mkcol", name_, ErrExist));
    if (auto r = NeedParent(name_); r.Status) return r;
    if (auto st = h_.FS->Mkdir(req_.Ctx, name_, 0777); !st) {
      int s = StatusOf(st.error());
      return Code(s == 404 ? 409 : s, st.error());
    }
    w_.Header().Set("Content-Length", "0");
    w_.WriteHeader(201);
    return Done();
  }

  // ---- COPY, MOVE ----

  Status CopyTree(const std::string& src, const std::string& dst, const FileInfo& fi, bool deep,
                  int level) {
    if (level > kMaxWalkDepth) return pub::FailText("tree too deep");
    if (fi.IsDir()) {
      uint32_t perm = fi.Mode & 0777;
      if (auto st = h_.FS->Mkdir(req_.Ctx, dst, perm ? perm : 0777); !st) return st;
      if (!deep) return {};
      auto d = h_.FS->OpenFile(req_.Ctx, src, OpenReadOnly, 0);
      if (!d) return pub::Fail(d.error());
      while (true) {
        auto list = NextEntries(**d);
        if (!list) return pub::Fail(list.error());
        if (list->empty()) break;
        for (const auto& c : *list) {
          std::string s = src == "/" ? "/" + c.Name : src + "/" + c.Name;
          if (auto st = CopyTree(s, dst + "/" + c.Name, c, true, level + 1); !st) return st;
        }
      }
      return {};
    }
    auto in = h_.FS->OpenFile(req_.Ctx, src, OpenReadOnly, 0);
    if (!in) return pub::Fail(in.error());
    auto out = h_.FS->OpenFile(req_.Ctx, dst, OpenWriteOnly | OpenCreate | OpenTrunc,
                               (fi.Mode & 0777) ? (fi.Mode & 0777) : 0666);
    if (!out) return pub::Fail(out.error());
    if (auto st = CopyStream(**in, **out); !st) return st;
    return (*out)->Close();
  }

  Reply CopyMove(bool move) {
    auto dh = Hdr("Destination");
    if (!dh) return Code(400, Error::New("no Destination"));
    auto dst = NameOfURL(Trim(*dh), h_.Prefix, Hdr("Host").value_or(""));
    if (!dst) return Code(502, Error::New("Destination outside this server"));
    if (*dst == name_) return Code(403, Error::New("source and destination are the same"));
    bool overwrite = true;
    if (auto o = Hdr("Overwrite")) {
      std::string_view v = Trim(*o);
      if (v == "F" || v == "f")
        overwrite = false;
      else if (v != "T" && v != "t")
        return Code(400, Error::New("bad Overwrite"));
    }
    bool deep = true;
    if (auto d = Hdr("Depth")) {
      std::string_view v = Trim(*d);
      if (v == "0" && !move)
        deep = false;
      else if (!SameText(v, "infinity"))
        return Code(400, Error::New("bad Depth"));
    }
    std::vector<LockTarget> targets;
    if (move) targets.push_back({name_, true});
    targets.push_back({*dst, true});
    if (auto r = CheckLocks(targets); r.Status) return r;
    auto fi = Stat(name_);
    if (!fi) return Code(StatusOf(fi.error()), fi.error());
    if (fi->IsDir() && IsBelow(*dst, name_))
      return Code(403, Error::New("destination inside source"));
    if (auto r = NeedParent(*dst); r.Status) return r;
    bool existed = false;
    if (auto dfi = Stat(*dst)) {
      if (!overwrite) return Code(412, PathError(move ? "move" : "copy", *dst, ErrExist));
      if (auto st = h_.FS->RemoveAll(req_.Ctx, *dst); !st)
        return Code(StatusOf(st.error()), st.error());
      existed = true;
    }
    if (move) {
      if (auto st = h_.FS->Rename(req_.Ctx, name_, *dst); !st)
        return Code(StatusOf(st.error()), st.error());
      h_.Locks->Forget(name_);
    } else if (auto st = CopyTree(name_, *dst, *fi, deep, 0); !st) {
      int s = StatusOf(st.error());
      return Code(s == 404 ? 409 : s, st.error());
    }
    w_.Header().Set("Content-Length", "0");
    w_.WriteHeader(existed ? 204 : 201);
    return Done();
  }

  // ---- properties ----

  std::string ActiveLockXml(const ActiveLock& l) {
    std::string timeout = "Infinite";
    if (l.Expiry) {
      auto left = std::chrono::ceil<std::chrono::seconds>(*l.Expiry - now_).count();
      timeout = fmt::format("Second-{}", std::max<int64_t>(left, 0));
    }
    return fmt::format(
        "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>{}</D:lockscope>"
        "<D:depth>{}</D:depth>{}<D:timeout>{}</D:timeout>"
        "<D:locktoken><D:href>{}</D:href></D:locktoken>"
        "<D:lockroot><D:href>{}</D:href></D:lockroot></D:activelock>",
        l.Details.Shared ? "<D:shared/>" : "<D:exclusive/>", l.Details.ZeroDepth ? "0" : "infinity",
        l.Details.OwnerXML, timeout, XmlEscape(l.Token), Href(l.Details.Root, false));
  }

  // The value of a live property, or none when the resource has no such property.
  std::optional<std::string> LiveProp(std::string_view local, const std::string& name,
                                      const FileInfo& fi) {
    if (local == "resourcetype") return fi.IsDir() ? "<D:collection/>" : "";
    if (local == "displayname") return XmlEscape(BasePath(name));
    if (local == "getlastmodified") return HttpDate(fi.ModTime.Unix);
    if (local == "creationdate") return Rfc3339(fi.ModTime.Unix);
    if (local == "supportedlock")
      return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
             "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope>"
             "<D:locktype><D:write/></D:locktype></D:lockentry>";
    if (local == "lockdiscovery") {
      std::string s;
      for (const auto& l : h_.Locks->Discover(now_, name)) s += ActiveLockXml(l);
      return s;
    }
    if (fi.IsDir()) return std::nullopt;
    if (local == "getcontentlength") return std::to_string(fi.Size);
    if (local == "getcontenttype") return XmlEscape(ContentTypeOf(name));
    if (local == "getetag") return XmlEscape(ETagOf(fi));
    return std::nullopt;
  }

  enum class Want { All, Names, Some };

  std::string ResponseXml(const std::string& name, const FileInfo& fi, Want want,
                          const std::vector<PropName>& props) {
    std::string ok, missing;
    if (want == Want::Some) {
      for (const auto& p : props) {
        std::optional<std::string> v;
        if (p.Space == "DAV:") v = LiveProp(p.Local, name, fi);
        if (v)
          ok += PropElement(p, *v);
        else
          missing += PropElement(p);
      }
    } else {
      for (auto local : LiveNames()) {
        PropName p{"DAV:", std::string(local)};
        auto v = LiveProp(local, name, fi);
        if (!v) continue;
        ok += want == Want::Names ? PropElement(p) : PropElement(p, *v);
      }
    }
    std::string out = "<D:response><D:href>" + Href(name, fi.IsDir()) + "</D:href>";
    if (!ok.empty())
      out += "<D:propstat><D:prop>" + ok +
             "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    if (!missing.empty())
      out += "<D:propstat><D:prop>" + missing +
             "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
    return out + "</D:response>";
  }

  Status Walk(BlockWriter& out, const std::string& name, const FileInfo& fi, int depth, Want want,
              const std::vector<PropName>& props, int level) {
    if (auto st = out.Write(ResponseXml(name, fi, want, props)); !st) return st;
    if (!fi.IsDir() || depth == 0 || level >= kMaxWalkDepth) return {};
    auto d = h_.FS->OpenFile(req_.Ctx, name, OpenReadOnly, 0);
    if (!d) return {};  // listed without members
    while (true) {
      auto list = NextEntries(**d);
      if (!list || list->empty()) return {};
      for (const auto& c : *list) {
        std::string child = name == "/" ? "/" + c.Name : name + "/" + c.Name;
        if (auto st = Walk(out, child, c, depth < 0 ? -1 : depth - 1, want, props, level + 1); !st)
          return st;
      }
    }
  }

  Reply Propfind() {
    auto fi = Stat(name_);
    if (!fi) return Code(StatusOf(fi.error()), fi.error());
    int depth = -1;
    if (auto d = Hdr("Depth")) {
      std::string_view v = Trim(*d);
      if (v == "0")
        depth = 0;
      else if (v == "1")
        depth = 1;
      else if (!SameText(v, "infinity"))
        return Code(400, Error::New("bad Depth"));
    }
    auto body = ReadBody(req_, kMaxXmlBody);
    if (!body) return Code(body.error().Is(ErrBodyTooLarge) ? 413 : 400, body.error());
    Want want = Want::All;
    std::vector<PropName> props;
    if (!Trim(*body).empty()) {
      auto doc = ParseXml(*body);
      if (!doc) return Code(400, doc.error());
      if (!doc->Is("DAV:", "propfind")) return Code(400, Error::New("no DAV:propfind"));
      auto kids = doc->Elements();
      if (kids.empty()) return Code(400, Error::New("empty DAV:propfind"));
      if (kids[0]->Is("DAV:", "propname")) {
        want = Want::Names;
      } else if (kids[0]->Is("DAV:", "prop")) {
        want = Want::Some;
        for (const XmlNode* p : kids[0]->Elements()) props.push_back({p->Space, p->Local});
      } else if (!kids[0]->Is("DAV:", "allprop")) {
        return Code(400, Error::New("bad DAV:propfind"));
      }
    }
    w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w_.WriteHeader(207);
    BlockWriter out(w_);
    if (auto st = out.Write(std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">"); !st)
      return Code(0, st.error());
    if (auto st = Walk(out, name_, *fi, depth, want, props, 0); !st) return Code(0, st.error());
    if (auto st = out.Write("</D:multistatus>\n"); !st) return Code(0, st.error());
    if (auto st = out.Flush(); !st) return Code(0, st.error());
    return Done();
  }

  // Every property set or removed is refused: no dead-property store, and the live ones
  // are protected.
  Reply Proppatch() {
    if (auto r = CheckLocks({{name_, false}}); r.Status) return r;
    auto fi = Stat(name_);
    if (!fi) return Code(StatusOf(fi.error()), fi.error());
    auto body = ReadBody(req_, kMaxXmlBody);
    if (!body) return Code(body.error().Is(ErrBodyTooLarge) ? 413 : 400, body.error());
    auto doc = ParseXml(*body);
    if (!doc) return Code(400, doc.error());
    if (!doc->Is("DAV:", "propertyupdate")) return Code(400, Error::New("no DAV:propertyupdate"));
    std::string refused;
    for (const XmlNode* op : doc->Elements()) {
      if (!op->Is("DAV:", "set") && !op->Is("DAV:", "remove")) continue;
      for (const XmlNode* prop : op->Elements()) {
        if (!prop->Is("DAV:", "prop")) continue;
        for (const XmlNode* p : prop->Elements()) refused += PropElement({p->Space, p->Local});
      }
    }
    if (refused.empty()) return Code(400, Error::New("PROPPATCH without properties"));
    WriteXml(207, std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
                      Href(name_, fi->IsDir()) + "</D:href><D:propstat><D:prop>" + refused +
                      "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status>"
                      "<D:responsedescription>properties are not stored here"
                      "</D:responsedescription></D:propstat></D:response></D:multistatus>\n");
    return Done();
  }

  // ---- LOCK, UNLOCK ----

  std::chrono::seconds Timeout() {
    auto t = Hdr("Timeout");
    if (!t) return kDefaultTimeout;
    std::string_view s = *t;
    while (!s.empty()) {
      auto j = s.find(',');
      std::string_view v = Trim(s.substr(0, j));
      s = j == std::string_view::npos ? std::string_view() : s.substr(j + 1);
      if (SameText(v, "Infinite")) return InfiniteTimeout;
      if (v.size() > 7 && SameText(v.substr(0, 7), "Second-")) {
        int64_t n = 0;
        bool ok = true;
        for (char c : v.substr(7)) {
          if (c < '0' || c > '9')
            ok = false;
          else if (n < kMaxTimeout.count())
            n = n * 10 + (c - '0');
        }
        if (ok && n > 0) return std::min(std::chrono::seconds(n), kMaxTimeout);
      }
    }
    return kDefaultTimeout;
  }

  void WriteLockReply(int status, const ActiveLock& l) {
    w_.Header().Set("Lock-Token", "<" + l.Token + ">");
    WriteXml(status, std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                         ActiveLockXml(l) + "</D:lockdiscovery></D:prop>\n");
  }

  Reply Lock() {
    auto duration = Timeout();
    auto body = ReadBody(req_, kMaxXmlBody);
    if (!body) return Code(body.error().Is(ErrBodyTooLarge) ? 413 : 400, body.error());
    if (Trim(*body).empty()) {  // a refresh
      auto ifh = Hdr("If");
      if (!ifh) return Code(400, Error::New("LOCK refresh without If"));
      auto lists = ParseIf(*ifh);
      if (!lists) return Code(400, lists.error());
      for (const auto& l : *lists) {
        for (const auto& c : l.Conditions) {
          if (c.Token.empty() || c.Not || !h_.Locks->Covers(now_, c.Token, name_)) continue;
          auto al = h_.Locks->Refresh(now_, user_, c.Token, duration);
          if (!al) continue;
          w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
          std::string xml = std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                            ActiveLockXml(*al) + "</D:lockdiscovery></D:prop>\n";
          WriteXml(200, xml);
          return Done();
        }
      }
      return Code(412, ErrNoSuchLock);
    }
    auto doc = ParseXml(*body);
    if (!doc) return Code(400, doc.error());
    if (!doc->Is("DAV:", "lockinfo")) return Code(400, Error::New("no DAV:lockinfo"));
    LockDetails d;
    d.Root = name_;
    d.Duration = duration;
    d.User = user_;
    const XmlNode* scope = doc->Child("DAV:", "lockscope");
    const XmlNode* type = doc->Child("DAV:", "locktype");
    if (!scope || !type || !type->Child("DAV:", "write"))
      return Code(400, Error::New("bad lockinfo"));
    if (scope->Child("DAV:", "shared"))
      d.Shared = true;
    else if (!scope->Child("DAV:", "exclusive"))
      return Code(400, Error::New("bad lockscope"));
    if (const XmlNode* owner = doc->Child("DAV:", "owner")) d.OwnerXML = SerializeXml(*owner);
    if (auto dh = Hdr("Depth")) {
      std::string_view v = Trim(*dh);
      if (v == "0")
        d.ZeroDepth = true;
      else if (!SameText(v, "infinity"))
        return Code(400, Error::New("bad Depth"));
    }
    if (Hdr("If")) {
      // As a precondition only: a new lock needs no token.
      auto lists = ParseIf(*Hdr("If"));
      if (!lists) return Code(400, lists.error());
      bool passed = false;
      for (const auto& l : *lists) passed = passed || ListHolds(l, name_);
      if (!passed) return Code(412, ErrConfirmationFailed);
    }
    auto token = h_.Locks->Create(now_, d);
    if (!token) return Code(423, token.error());
    bool created = false;
    if (auto fi = Stat(name_); !fi) {
      Reply r;
      if (!webdav::IsNotExist(fi.error()))
        r = Code(StatusOf(fi.error()), fi.error());
      else
        r = NeedParent(name_);
      if (!r.Status) {
        auto f = h_.FS->OpenFile(req_.Ctx, name_, OpenWriteOnly | OpenCreate, 0666);
        if (f) {
          (void)(*f)->Close();
          created = true;
        } else {
          int s = StatusOf(f.error());
          r = Code(s == 404 ? 409 : s, f.error());
        }
      }
      if (r.Status) {
        (void)h_.Locks->Unlock(now_, user_, *token, name_);
        return r;
      }
    }
    ActiveLock al{*token, d, std::nullopt};
    if (duration != InfiniteTimeout) al.Expiry = now_ + duration;
    WriteLockReply(created ? 201 : 200, al);
    return Done();
  }

  Reply Unlock() {
    auto t = Hdr("Lock-Token");
    if (!t) return Code(400, Error::New("no Lock-Token"));
    std::string_view v = Trim(*t);
    if (v.size() < 3 || v.front() != '<' || v.back() != '>')
      return Code(400, Error::New("bad Lock-Token"));
    v = v.substr(1, v.size() - 2);
    auto st = h_.Locks->Unlock(now_, user_, v, name_);
    if (!st) return Code(409, st.error());
    w_.WriteHeader(204);
    return Done();
  }

  const Handler& h_;
  Request& req_;
  ResponseWriter& w_;
  Clock::time_point now_;
  std::string user_;
  std::string path_;    // the target's path, still encoded
  std::string prefix_;  // cleaned, without a trailing slash ("" for none)
  std::string name_;
};

}  // namespace

void Handler::ServeHTTP(Request& req, ResponseWriter& w) const {
  Reply r;
  if (!FS || !Locks) {
    r = Code(500, Error::New("webdav: no file system or lock system"));
  } else {
    r = Session(*this, req, w).Serve();
  }
  if (r.Status != 0) {
    std::string body = fmt::format("{} {}\n", r.Status, StatusText(r.Status));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(r.Status);
    if (req.Method != "HEAD") (void)w.Write(body);
  }
  if (Logger) Logger(req, r.Err);
}

}  // namespace tavmira::platform::webdav
