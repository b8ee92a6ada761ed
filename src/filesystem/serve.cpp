// File contents over HTTP: content types, attachment names, byte ranges and gzip.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "filesystem/filesystem.h"
#include "platform/gzip/gzip.h"

namespace tavmira::filesystem {

namespace http = platform::http;

namespace {

// ServeContent compares with >=, so a file of exactly 1400 bytes can go out compressed and one of
// 1399 goes out as it is.
constexpr uint64_t kGzipMinSize = 1400;
// Counts the non-empty items of a Range header; with a 17th, ParseRange ignores the header and the
// whole file is served.
constexpr size_t kMaxRanges = 16;
constexpr size_t kChunk = 64 * 1024;

// The text must stay the same for the same time: ServeContent sends it as Last-Modified and later
// compares If-Range with it letter by letter. Zero gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(int64_t unix) {
  time_t t = time_t(unix);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes digits only: a sign, a blank, trailing text ("12x") or a number above 64 bits is refused.
// After a refusal v may still have been overwritten.
bool ParseU64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Copies n bytes (all when n is none) from f to w.
void Copy(http::ResponseWriter& w, pub::File& f, std::optional<uint64_t> n) {
  std::vector<uint8_t> buf(kChunk);
  // Without a count the largest number stands in, so only the end of the file, an error or a
  // failed write stops the loop.
  uint64_t left = n.value_or(UINT64_MAX);
  while (left > 0) {
    // Asking for no more than is left keeps a range from running past its last byte: 70000 bytes
    // are read as at most 65536 and then the rest.
    size_t want = size_t(std::min<uint64_t>(left, buf.size()));
    auto r = f.Read(std::span<uint8_t>(buf.data(), want));
    // A read may bring bytes together with an error, so they are written before the error ends the
    // loop.
    if (r.n > 0) {
      if (!w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n))) return;
      left -= r.n;
    }
    if (r.err || r.n == 0) return;
  }
}

// Compresses while reading, so the file is never held in memory whole; a failed write makes the
// callback return false.
void CopyGzip(http::ResponseWriter& w, pub::File& f) {
  platform::gzip::Writer z([&w](std::string_view b) { return bool(w.Write(b)); });
  std::vector<uint8_t> in(kChunk);
  for (bool end = false; z.Ok() && !end;) {
    auto r = f.Read(in);
    // The last read may still carry bytes, so its piece goes to Finish with the end of the stream;
    // at n 0 that piece is empty.
    end = r.err || r.n == 0;
    std::string_view piece(reinterpret_cast<const char*>(in.data()), r.n);
    if (end)
      z.Finish(piece);
    else
      z.Write(piece);
  }
}

}  // namespace

// Gives the name twice: as quoted ASCII, and percent-encoded in full for clients that read
// filename*. Control characters are dropped from the quoted form, so a line break in a name cannot
// end the header.
std::string ContentDisposition(std::string_view name) {
  std::string ascii;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = (unsigned char)name[i];
    if (c >= 0x80) {
      // One stand-in per character: continuation bytes add nothing.
      if ((c & 0xC0) != 0x80) ascii += '_';
    } else if (c >= 0x20 && c != 0x7f) {
      if (c == '"' || c == '\\') ascii += '\\';
      ascii += char(c);
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
         pub::PercentEncoded(name, pub::kAttrCharBytes);
}

// Returns offset and length, not offset and end. None with bad unset means the whole file is to be
// sent; none with bad set means a 416 answer.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view header, uint64_t size,
                                                        bool* bad) {
  *bad = false;
  header = Trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<std::string_view> specs;
  size_t i = 0;
  // The <= lets an empty list take one turn, where i equals the size and substr still gives an
  // empty view; empty items are skipped, so "0-1," counts as one range.
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    auto s = Trim(header.substr(i, j - i));
    if (!s.empty()) specs.push_back(s);
    if (specs.size() > kMaxRanges) return std::nullopt;
    i = j + 1;
  }
  if (specs.empty()) {
    *bad = true;
    return std::nullopt;
  }
  std::optional<std::pair<uint64_t, uint64_t>> first;
  for (auto s : specs) {
    auto dash = s.find('-');
    if (dash == std::string_view::npos) {
      *bad = true;
      return std::nullopt;
    }
    auto a = Trim(s.substr(0, dash)), b = Trim(s.substr(dash + 1));
    uint64_t start = 0, len = 0;
    if (a.empty()) {
      uint64_t n;
      if (!ParseU64(b, n) || n == 0 || size == 0) {
        *bad = true;
        return std::nullopt;
      }
      // "-500" asks for the last 500 bytes; of a file of 200 it gives offset 0 and length 200.
      n = std::min(n, size);
      start = size - n;
      len = n;
    } else {
      uint64_t e;
      // An empty file fails here for each start, so size - 1 below cannot wrap around.
      if (!ParseU64(a, start) || start >= size) {
        *bad = true;
        return std::nullopt;
      }
      if (b.empty()) {
        e = size - 1;
      } else if (!ParseU64(b, e) || e < start) {
        *bad = true;
        return std::nullopt;
      }
      // An end past the file is cut to the last byte: "100-999" of 500 bytes gives e 499 and
      // length 400.
      e = std::min(e, size - 1);
      len = e - start + 1;
    }
    if (!first) first = std::pair{start, len};
  }
  // Several ranges are answered with the whole file.
  if (specs.size() > 1) return std::nullopt;
  return first;
}

void ServeContent(http::ResponseWriter& w, const http::Request& r, pub::File& f,
                  std::string_view name, uint64_t size, const platform::value::Time& mtime,
                  bool compress) {
  auto type = TypeByExtension(name);
  w.Header().Set("Content-Type", type.empty() ? "application/octet-stream" : std::string(type));
  w.Header().Set("Last-Modified", HttpDate(mtime.Unix));
  w.Header().Set("Accept-Ranges", "bytes");
  if (compress) w.Header().Set("Vary", "Accept-Encoding");
  bool head = r.Method == "HEAD";
  // A resumed download names the version it holds (by the date sent as Last-Modified; no
  // entity tag is sent): any other gets the whole file, never new bytes after its old ones.
  auto ifRange = r.Header.Get("If-Range");
  bool rangeFits = !ifRange || Trim(*ifRange) == HttpDate(mtime.Unix);
  if (auto rh = r.Header.Get("Range"); rh && rangeFits) {
    bool bad = false;
    auto range = ParseRange(*rh, size, &bad);
    if (bad) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      return http::Error(w, "416 Range Not Satisfiable", 416);
    }
    if (range) {
      // Seeking comes before the 206 status is written, so a failure can still be answered with
      // 500.
      if (auto s = f.Seek(int64_t(range->first), 0); !s) return http::Error(w, "seek failed", 500);
      // The end sent is inclusive: offset 100 and length 400 of 500 bytes read "bytes
      // 100-499/500".
      w.Header().Set("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->first + range->second - 1) + "/" +
                                          std::to_string(size));
      w.Header().Set("Content-Length", std::to_string(range->second));
      w.WriteHeader(206);
      if (!head) Copy(w, f, range->second);
      return;
    }
  }
  if (auto s = f.Seek(0, 0); !s) return http::Error(w, "seek failed", 500);
  auto accept = r.Header.Get("Accept-Encoding");
  // Ranges have returned above, so they count bytes of the plain file and are never compressed. A
  // type unknown to TypeByExtension also goes out plain.
  bool gz = compress && !type.empty() && size >= kGzipMinSize && accept &&
            platform::gzip::AcceptsGzip(*accept, platform::gzip::AcceptRule::kFirstItem);
  // The compressed length is not known before the body is made, so only the plain answer carries
  // Content-Length.
  if (gz)
    w.Header().Set("Content-Encoding", "gzip");
  else
    w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (head) return;
  if (gz) return CopyGzip(w, f);
  // The count holds the body to the announced length even if the file has grown since size was
  // taken.
  Copy(w, f, size);
}

}  // namespace tavmira::filesystem
