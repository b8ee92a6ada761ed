// The small texts of the web every layer writes: content types by extension, HTTP status
// texts, percent-encoding with a named set of kept bytes, and HTML and XML escaping.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tavmira::pub {

// ---- content types ----

// The content type by the extension of name (after its last dot, ASCII case aside); "" when
// unknown.
inline std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (const auto& [e, t] : kTypes) {
    if (e.size() != ext.size()) continue;
    size_t i = 0;
    while (i < e.size() && e[i] == lower(ext[i])) i++;
    if (i == e.size()) return t;
  }
  return {};
}

// ---- status texts ----

// The reason phrase of an HTTP status; "" for one not listed.
inline std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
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
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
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
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return {};
  }
}

// ---- percent-encoding ----

// The bytes a percent-encoding keeps as they are: ASCII letters and digits and the listed
// punctuation.
struct KeptBytes {
  std::array<bool, 256> keep{};
  constexpr explicit KeptBytes(std::string_view punct) {
    for (int c = 0; c < 256; c++)
      keep[size_t(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    for (char c : punct) keep[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(unsigned char c) const { return keep[c]; }
};

// A slash path in a URL: the unreserved bytes, "/" and the sub-delimiters but "&" and "'".
inline constexpr KeptBytes kPathBytes{"-._~/:@!$()*+,;="};
// One path segment of a link: the unreserved bytes, the sub-delimiters, ":" and "@".
inline constexpr KeptBytes kSegmentBytes{"-._~!$&'()*+,;=:@"};
// An extended header parameter's value (filename*=UTF-8''...): the attribute characters.
inline constexpr KeptBytes kAttrCharBytes{"!#$&+-.^_`|~"};

// s appended to out with every byte that kept does not hold as %XX (upper-case hex).
inline void AppendPercentEncoded(std::string& out, std::string_view s, const KeptBytes& kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (kept(c)) {
      out += char(c);
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
    }
  }
}

inline std::string PercentEncoded(std::string_view s, const KeptBytes& kept) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, kept);
  return out;
}

// ---- escaping ----

// What each byte becomes in an escaped text; an empty entry keeps the byte.
struct Entities {
  std::array<std::string_view, 256> rep{};
  constexpr Entities(std::initializer_list<std::pair<char, std::string_view>> list) {
    for (const auto& [c, r] : list) rep[static_cast<unsigned char>(c)] = r;
  }
};

// Text and attribute values of XML: &, <, >, " as entities and a carriage return as "&#13;"
// (so that a parser's line-end handling keeps it).
inline constexpr Entities kXmlEntities{
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\r', "&#13;"}};
// HTML text as Go's html/template escapes it: both quotes as numeric references, &, <, > as
// entities, and a NUL byte as U+FFFD.
inline constexpr Entities kHtmlEntities{{'"', "&#34;"}, {'\'', "&#39;"}, {'&', "&amp;"},
                                        {'<', "&lt;"},  {'>', "&gt;"},   {'\0', "\xEF\xBF\xBD"}};

inline void AppendEscaped(std::string& out, std::string_view s, const Entities& e) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); i++) {
    std::string_view r = e.rep[static_cast<unsigned char>(s[i])];
    if (r.empty()) continue;
    out.append(s.substr(from, i - from)).append(r);
    from = i + 1;
  }
  out.append(s.substr(from));
}

inline std::string Escaped(std::string_view s, const Entities& e) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, e);
  return out;
}

inline void AppendXmlEscaped(std::string& out, std::string_view s) {
  AppendEscaped(out, s, kXmlEntities);
}
inline std::string XmlEscape(std::string_view s) { return Escaped(s, kXmlEntities); }
inline std::string HtmlEscape(std::string_view s) { return Escaped(s, kHtmlEntities); }

}  // namespace tavmira::pub
