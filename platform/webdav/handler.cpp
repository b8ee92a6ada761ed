// The WebDAV handler's entry: a request resolved to a name and handed to its method, the
// error reply, and the helpers the methods share (status codes, dates, entity tags, bodies).
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/webdav/handler_internal.h"
#include "pub/webtext.h"

namespace tavmira::platform::webdav {

namespace detail {

namespace {

// The UTC fields of a Unix time of the years 0 to 9999, as gmtime gives them but without
// its lock and the time-zone work; a PROPFIND names two dates per member.
struct UtcTime {
  int year;
  // month counts from 1 but weekday from 0 for Sunday, which is why AppendHttpDate subtracts one
  // only for the month when it indexes its tables.
  unsigned month, day, weekday, hour, minute, second;
};
std::optional<UtcTime> UtcOf(int64_t unix) {
  namespace ch = std::chrono;
  if (unix < -62167219200 || unix >= 253402300800) return std::nullopt;  // 0000 .. 9999
  int64_t days = unix / 86400, secs = unix % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative rest. For -1, days is 0
  // and secs -1; this makes them -1 and 86399, which is 1969-12-31 23:59:59.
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

// Writes exactly width digits, filled from the right: 7 with width 2 gives "07". Higher digits
// that do not fit are dropped, and width must not exceed the 8 bytes of d.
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

}  // namespace

// The first match decides, and an error that none of the tests knows becomes 500. The tests also
// look at the error's text, so causes wrapped by PathError still find their code.
int StatusOf(const Error& e) {
  if (e.Is(ErrLocked)) return 423;
  if (webdav::IsNotExist(e)) return 404;
  if (IsPermission(e)) return 403;
  if (IsExist(e)) return 405;
  if (IsNameTooLong(e)) return 400;
  if (IsNoSpace(e)) return 507;
  return 500;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void AppendHttpDate(std::string& out, int64_t unix) {
  auto u = UtcOf(unix);
  if (!u) {
    out += StrfUtc(unix, "%a, %d %b %Y %H:%M:%S GMT");
    return;
  }
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  out.append(kDays[u->weekday]).append(", ");
  PutDigits(out, u->day, 2);
  out.append(" ").append(kMonths[u->month - 1]).append(" ");
  PutDigits(out, unsigned(u->year), 4);
  out += ' ';
  PutClock(out, *u);
  out.append(" GMT");
}

std::string HttpDate(int64_t unix) {
  std::string out;
  // 29 is the length of a date such as "Sun, 06 Nov 1994 08:49:37 GMT", so the string is allocated
  // once.
  out.reserve(29);
  AppendHttpDate(out, unix);
  return out;
}

void AppendRfc3339(std::string& out, int64_t unix) {
  auto u = UtcOf(unix);
  if (!u) {
    out += StrfUtc(unix, "%Y-%m-%dT%H:%M:%SZ");
    return;
  }
  PutDigits(out, unsigned(u->year), 4);
  out += '-';
  PutDigits(out, u->month, 2);
  out += '-';
  PutDigits(out, u->day, 2);
  out += 'T';
  PutClock(out, *u);
  out += 'Z';
}

std::string Rfc3339(int64_t unix) {
  std::string out;
  out.reserve(20);
  AppendRfc3339(out, unix);
  return out;
}

// Accepts just the one format that HttpDate writes, apart from blanks around it; anything left
// over after GMT makes the result empty. timegm reads the fields as UTC, where mktime would apply
// the host's zone.
std::optional<int64_t> ParseHttpDate(std::string_view s) {
  std::string text(Trim(s));
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return int64_t(timegm(&tm));
}

void AppendETag(std::string& out, const FileInfo& fi, std::string_view quote) {
  // Modulo 2^64, as the tag always was: times past 2262 or before 1677 do not overflow.
  uint64_t ns = uint64_t(fi.ModTime.Unix) * 1000000000u + uint64_t(int64_t(fi.ModTime.Nsec));
  char buf[40];
  // Time and size follow each other as hexadecimal without a separator: 1 second and 16 bytes give
  // 3b9aca00 and 10, so 3b9aca0010. Two 64-bit numbers need at most 32 digits, so buf has room.
  char* p = std::to_chars(buf, buf + sizeof buf, ns, 16).ptr;
  p = std::to_chars(p, buf + sizeof buf, uint64_t(fi.Size), 16).ptr;
  out.append(quote).append(buf, p).append(quote);
}

std::string ETagOf(const FileInfo& fi) {
  std::string out;
  AppendETag(out, fi);
  return out;
}

std::string_view ContentTypeOf(std::string_view name) {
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
  // The dot must come after the last slash, or the directory in "a.d/file" would lend its ending
  // to a file that has none. Only the last ending counts, so "x.tar.gz" is looked up as ".gz".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, t] : kTypes) {
      if (SameText(e, ext)) return t;
    }
  }
  return "application/octet-stream";
}

Result<std::string> ReadBody(Request& req, size_t limit) {
  std::string out;
  if (!req.BodyReader) return out;
  char buf[8192];
  while (true) {
    auto n = req.BodyReader->Read(buf);
    if (!n) return pub::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past limit; a body of exactly limit bytes still
    // passes.
    if (out.size() + *n > limit) return pub::Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

// Turns the end of the directory into an empty list, so callers have one sign for "done" and see
// an error only for a real failure.
Result<std::vector<FileInfo>> NextEntries(File& d) {
  auto list = d.Readdir(256);
  if (!list) {
    if (list.error().Is(pub::ErrEOF)) return std::vector<FileInfo>();
    return pub::Fail(list.error());
  }
  return list;
}

bool HasLongName(std::string_view name) {
  while (!name.empty()) {
    auto slash = name.find('/');
    // In the last segment find gives npos, and min then takes the rest of the name. The limit
    // holds for each segment in bytes, not for the whole path.
    if (std::min(slash, name.size()) > MaxNameBytes) return true;
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return false;
}

// Visits name itself at level 0, then each member before that member's own contents, using a stack
// in place of recursion. With maxLevel 1 only direct members are seen. A failing visit ends the
// walk at once; a collection that cannot be opened or read ends it only if strict, and is
// otherwise passed over, though it has itself been visited.
Status WalkTree(FileSystem& fs, const Context& ctx, const std::string& name, const FileInfo& fi,
                int maxLevel, bool strict, const WalkVisit& visit) {
  if (auto st = visit(name, fi, 0); !st) return st;
  if (!fi.IsDir() || maxLevel <= 0) return {};
  // The upper levels stay open and are read a batch at a time; below them a collection is
  // read whole and closed at once, so that a deep walk holds few descriptors.
  constexpr size_t kOpenLevels = 32;
  struct Level {
    std::string name;
    std::unique_ptr<File> dir;  // none once read whole
    std::vector<FileInfo> batch;
    size_t next = 0;
  };
  std::vector<Level> open;
  auto enter = [&](const std::string& n) -> Status {
    auto d = fs.OpenFile(ctx, n, OpenReadOnly, 0);
    if (!d) return strict ? Status(pub::Fail(d.error())) : Status();
    Level l{n, std::move(*d), {}, 0};
    // The first 32 levels keep their descriptors. From the 33rd on, the members are collected here
    // and the directory is closed before it is pushed.
    if (open.size() >= kOpenLevels) {
      while (true) {
        auto list = NextEntries(*l.dir);
        if (!list && strict) return pub::Fail(list.error());
        if (!list || list->empty()) break;
        std::move(list->begin(), list->end(), std::back_inserter(l.batch));
      }
      l.dir.reset();
    }
    open.push_back(std::move(l));
    return {};
  };
  if (auto st = enter(name); !st) return st;
  std::string child;  // kept across members: its storage is reused
  while (!open.empty()) {
    Level& at = open.back();
    if (at.next == at.batch.size()) {
      // A level that was read whole has no directory left, so its used-up batch counts as the end
      // and the level is popped.
      auto list = at.dir ? NextEntries(*at.dir) : std::vector<FileInfo>();
      if (!list && strict) return pub::Fail(list.error());
      if (!list || list->empty()) {
        open.pop_back();
        continue;
      }
      at.batch = std::move(*list);
      at.next = 0;
    }
    // next moves on before a subdirectory is entered, so that the walk resumes with the following
    // member once that level is popped.
    const FileInfo& c = at.batch[at.next++];
    // The stack's depth is the member's level: with only the starting collection open, its members
    // are at level 1.
    const int level = int(open.size());
    // The root adds nothing here, since the slash appended next would otherwise turn "/" and "a"
    // into "//a".
    child.assign(at.name == "/" ? std::string_view() : std::string_view(at.name));
    child.append("/").append(c.Name);
    if (auto st = visit(child, c, level); !st) return st;
    if (c.IsDir() && level < maxLevel) {
      if (auto st = enter(child); !st) return st;  // at and c are no longer valid
    }
  }
  return {};
}

// The path is the target up to its query, still percent-encoded. A root prefix is stored as empty,
// so that prefix_ + "/a" does not start with two slashes. now_ is taken once, which gives the
// whole request a single time.
Session::Session(const Handler& h, Request& req, ResponseWriter& w)
    : h_(h), req_(req), w_(w), now_(Clock::now()), user_(req.Ctx.Text("uid")) {
  std::string_view t = req.Target;
  path_ = t.substr(0, t.find('?'));
  prefix_ = CleanPath(h.Prefix);
  if (prefix_ == "/") prefix_.clear();
}

Reply Session::Serve() {
  // A fragment is never part of a request target; dropping it would act on another name.
  if (path_.find('#') != std::string::npos) return Code(400, Error::New("fragment in target"));
  // "*" names the server and not a path, so it is answered as the root of the prefix; otherwise it
  // would have to pass the name lookup below.
  if (path_ == "*" && req_.Method == "OPTIONS") path_ = prefix_ + "/";
  // Only the success of the decoding matters here: a malformed escape gives 400, whereas a path
  // that NameOfURL cannot map gives 404. NameOfURL receives the path still encoded.
  auto decoded = PercentDecode(path_);
  if (!decoded) return Code(400, decoded.error());
  auto name = NameOfURL(path_, h_.Prefix, "");
  if (!name) return Code(404, ErrNotExist);
  name_ = *name;
  const std::string& m = req_.Method;
  // Refused before the file system sees it: no host holds such a name, and a file system
  // that would is not to make names the others cannot copy.
  if ((m == "PUT" || m == "MKCOL" || m == "LOCK") && HasLongName(name_))
    return Code(400, PathError(m, name_, ErrNameTooLong));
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
  // HTTP requires a 405 answer to list the allowed methods in Allow.
  w_.Header().Set("Allow", std::string(kAllowAll));
  return Code(405, Error::New("method not allowed: " + m));
}

std::string Session::Href(std::string_view name, bool dir) const {
  std::string h = PercentEncodePath(prefix_ + (name == "/" ? std::string("/") : std::string(name)));
  // A collection's address ends in a slash, but only one: "/docs" becomes "/docs/" and "/" stays.
  // The result is already escaped for XML, so callers must not escape it again.
  if (dir && h.back() != '/') h += '/';
  return XmlEscape(h);
}

// The parent of name must be an existing collection, else 409.
Reply Session::NeedParent(std::string_view name) {
  auto p = Stat(ParentPath(name));
  if (!p)
    return webdav::IsNotExist(p.error()) ? Code(409, p.error())
                                         : Code(StatusOf(p.error()), p.error());
  if (!p->IsDir()) return Code(409, ErrNotExist);
  return {};
}

// The fields must be set before WriteHeader sends them. The result of Write is dropped because the
// status is out by then and can no longer be changed.
void Session::WriteXml(int status, std::string_view body) {
  w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w_.Header().Set("Content-Length", std::to_string(body.size()));
  w_.WriteHeader(status);
  (void)w_.Write(body);
}

}  // namespace detail

void Handler::ServeHTTP(Request& req, ResponseWriter& w) const {
  using namespace detail;  // the session and its reply
  Reply r;
  // Checked for each request, so a handler without its parts answers 500 and no session ever runs
  // without them.
  if (!FS || !Locks) {
    r = Code(500, Error::New("webdav: no file system or lock system"));
  } else {
    r = Session(*this, req, w).Serve();
  }
  // A status of 0 means that the method has written its own response, and a second one must not
  // follow it. For other codes the body is built here, with the word "Status" where a code has no
  // text.
  if (r.Status != 0) {
    std::string_view text = pub::StatusText(r.Status);
    std::string body = fmt::format("{} {}\n", r.Status, text.empty() ? "Status" : text);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(r.Status);
    // An answer to HEAD carries the same header fields, including the length, but no body.
    if (req.Method != "HEAD") (void)w.Write(body);
  }
  // Runs last and for every request, successful ones included, so the logger must be ready for an
  // r.Err that holds no error.
  if (Logger) Logger(req, r.Err);
}

}  // namespace tavmira::platform::webdav
