// Static pages, the root dispatcher and the routes whose services come later.
//
// A static path is resolved beneath its folder before anything is opened: parts "..", a NUL
// and links whose target lies outside the folder give 404, so no request reads a file the
// folder does not hold.
#include "frame/routes/pages.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "dav/dav.h"
#include "filesystem/filesystem.h"
#include "frame/ops/vars.h"
#include "platform/gzip/gzip.h"
#include "platform/tmpl/tmpl.h"
#include "pub/webtext.h"
#include "tnet/tnet.h"

namespace tavmira::frame {

namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

// Listing names hold no NUL byte, the one byte this escaper treats apart.
constexpr auto HtmlEscape = platform::tmpl::HTMLEscapeString;
using filesystem::PathEscape;

std::string HttpDate(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {};
  struct tm tm;
  gmtime_r(&st.st_mtime, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void NotFound(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

// The canonical form of p when it lies inside root (itself canonical), else none.
std::optional<fs::path> Inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  auto [r, q] = std::mismatch(root.begin(), root.end(), c.begin(), c.end());
  if (r != root.end()) return std::nullopt;
  return c;
}

}  // namespace

namespace {

// Smaller files are not worth compressing.
constexpr uintmax_t kGzipMinSize = 1400;

// Writes the stream compressed as gzip, chunk by chunk.
void WriteGzip(http::ResponseWriter& w, std::ifstream& in) {
  platform::gzip::Writer z([&w](std::string_view b) { return bool(w.Write(b)); });
  std::vector<char> buf(64 * 1024);
  for (bool end = false; z.Ok() && !end;) {
    in.read(buf.data(), std::streamsize(buf.size()));
    auto n = in.gcount();
    end = n <= 0 || !in;
    std::string_view piece(buf.data(), size_t(n > 0 ? n : 0));
    if (end)
      z.Finish(piece);
    else
      z.Write(piece);
  }
}

void ServeFile(http::ResponseWriter& w, http::Request& r, const fs::path& file, bool compress) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!in || ec) return NotFound(w);
  auto type = pub::TypeByExtension(file.filename().string());
  if (!type.empty()) w.Header().Set("Content-Type", std::string(type));
  if (auto d = HttpDate(file); !d.empty()) w.Header().Set("Last-Modified", d);
  // The type must be known before compressing: the server would sniff compressed bytes.
  auto accept = r.Header.Get("Accept-Encoding");
  bool gz = compress && !type.empty() && size >= kGzipMinSize && accept &&
            platform::gzip::AcceptsGzip(*accept, platform::gzip::AcceptRule::kFirstItem);
  if (compress) w.Header().Set("Vary", "Accept-Encoding");
  if (gz)
    w.Header().Set("Content-Encoding", "gzip");
  else
    w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.Method == "HEAD") return;
  if (gz) return WriteGzip(w, in);
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    auto n = in.gcount();
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), size_t(n)))) return;
  }
}

// A host file named by the query "path", as an attachment named by its last element (only
// '/' separates); a missing path gets a short text with status 200.
void ServeHostFile(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.QueryValue("path");
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::path(path), ec)) {
    w.WriteHeader(200);
    (void)w.Write("\u627e\u4e0d\u5230\u5bf9\u5e94\u7684\u8d44\u6e90");
    return;
  }
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto at = name.rfind('/'); at != std::string_view::npos) name.remove_prefix(at + 1);
  if (!name.empty() && name != "\uff0f")
    w.Header().Set("Content-Disposition", "attachment; filename=" + std::string(name));
  ServeFile(w, r, fs::path(path), true);
}

void ServeListing(http::ResponseWriter& w, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string n = it->path().filename().string();
    std::error_code e2;
    if (it->is_directory(e2)) n += "/";
    names.push_back(std::move(n));
  }
  if (ec) return http::Error(w, "Error reading directory", 500);
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names)
    body += "<a href=\"" +
            HtmlEscape(PathEscape(n.ends_with('/') ? n.substr(0, n.size() - 1) : n) +
                       (n.ends_with('/') ? "/" : "")) +
            "\">" + HtmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void ServeStatic(const std::string& dir, const std::string& prefix, bool compress,
                 http::ResponseWriter& w, http::Request& r) {
  w.Header().Add("Access-Control-Allow-Origin", "*");
  std::string_view path = r.Path;
  if (!path.starts_with(prefix)) return NotFound(w);
  std::string rel(path.substr(prefix.size()));  // without a leading "/"
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.find('\0') != std::string::npos) return NotFound(w);
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (rel.compare(i, j - i, "..") == 0) return NotFound(w);
    i = j + 1;
  }
  std::error_code ec;
  fs::path root = fs::canonical(fs::absolute(dir, ec), ec);
  if (ec) return NotFound(w);
  auto target = Inside(root, root / rel);
  if (!target) return NotFound(w);
  bool slash = path.ends_with('/');
  std::string base = fs::path(std::string(path)).filename().string();
  if (path.ends_with("/index.html")) return http::Redirect(w, r, "./", 301);
  if (fs::is_directory(*target, ec)) {
    if (!slash) return http::Redirect(w, r, PathEscape(base) + "/", 301);
    if (auto index = Inside(root, *target / "index.html"); index && fs::is_regular_file(*index, ec))
      return ServeFile(w, r, *index, compress);
    return ServeListing(w, *target);
  }
  if (!fs::is_regular_file(*target, ec)) return NotFound(w);
  if (slash)
    return http::Redirect(w, r, "../" + PathEscape(fs::path(rel).filename().string()), 301);
  ServeFile(w, r, *target, compress);
}

// WebDAV and object-file downloads are services of their own that are not built yet.
void NotOffered(http::ResponseWriter& w, std::string_view what) {
  http::Error(w, std::string(what) + " is not offered by this node yet", 501);
}

}  // namespace

http::Handler CrossDomainFileHandler(std::string dir, std::string prefix, bool compress) {
  return
      [dir = std::move(dir), prefix = std::move(prefix), compress](
          http::ResponseWriter& w, http::Request& r) { ServeStatic(dir, prefix, compress, w, r); };
}

pub::Status InitPageRoutes(tnet::Net& net, SysSessionCheck isSysSession, PageHandlers h) {
  auto& mux = net.GetServeMux();
  if (auto st = mux.Handle("/html/", CrossDomainFileHandler("html", "/html/", true)); !st)
    return st;
  // The Windows WebDAV redirector asks for any path; everything else goes to the domain
  // registry, which answers registered domains and gives the rest to "root".
  tnet::Net* n = &net;
  if (auto st = mux.Handle("/",
                           [n, dav = h.dav](http::ResponseWriter& w, http::Request& r) {
                             auto ua = r.Header.Get("User-Agent");
                             if (dav::IsExplorer(ua ? *ua : std::string_view()))
                               return dav ? dav(w, r) : NotOffered(w, "WebDAV");
                             n->WebFuncRoot(w, r);
                           });
      !st)
    return st;
  net.SetHandler("root", CrossDomainFileHandler("html", "/", false));
  // Host files go to the system owner only; the proof travels in a header, never in a URL.
  if (auto st =
          mux.Handle("/dfile",
                     [isSysSession, dfile = h.dfile](http::ResponseWriter& w, http::Request& r) {
                       auto sid = r.Header.Get("sid");
                       if (!sid || !isSysSession || !isSysSession(std::string(*sid)))
                         return http::Error(w, pub::Error(ErrNotAdmin).String(), 403);
                       if (dfile) return dfile(w, r);
                       ServeHostFile(w, r);
                     });
      !st)
    return st;
  if (auto st = mux.Handle(
          "/r/",
          h.dav ? h.dav : [](http::ResponseWriter& w, http::Request&) { NotOffered(w, "WebDAV"); });
      !st)
    return st;
  return mux.Handle(
      "/mf/", h.mfile ? h.mfile : [](http::ResponseWriter& w, http::Request&) {
        NotOffered(w, "Object file download");
      });
}

// Replies smaller than this go as they are: compressing them saves too little.
constexpr size_t kZippedReplyMin = 1400;

void WriteZippedReply(http::ResponseWriter& w, http::Request& r, std::string body) {
  w.Header().Set("Vary", "Accept-Encoding");
  auto accept = r.Header.Get("Accept-Encoding");
  // Too large to fit zlib or failing in it, a reply goes uncompressed.
  if (body.size() >= kZippedReplyMin && accept &&
      platform::gzip::AcceptsGzip(*accept, platform::gzip::AcceptRule::kFirstItem)) {
    if (auto z = platform::gzip::Compress(body)) {
      w.Header().Set("Content-Encoding", "gzip");
      body = std::move(*z);
    }
  }
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(body);
}

}  // namespace tavmira::frame
