// Content sniffing by the MIME Sniffing standard (WHATWG): the signature table for unknown
// types, in its order, over at most the first 512 bytes.
#include <array>
#include <string_view>

#include "mimei/mimei.h"

namespace tavmira::mimei {

namespace {
constexpr size_t kSniffLen = 512;

bool IsWS(uint8_t b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// Bytes that never appear in text.
bool IsBinary(uint8_t b) {
  // The gaps are deliberate: tab, line feed, form feed, carriage return and 0x1b pass as text, and
  // so do bytes from 0x80 up, which UTF-8 needs.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

using Data = std::span<const uint8_t>;

// Returns d.size() when all bytes are white space; subspan accepts that and gives an empty view.
size_t FirstNonWS(Data d) {
  size_t i = 0;
  while (i < d.size() && IsWS(d[i])) ++i;
  return i;
}

// An HTML tag: case-insensitive for letters, after white space, then a space or ">".
bool HtmlSig(Data d, std::string_view tag) {
  d = d.subspan(FirstNonWS(d));
  // The extra byte is the terminator, so "<B" needs at least three bytes after the white space.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t want = uint8_t(tag[i]), got = d[i];
    // Clearing bit 0x20 folds lower case to upper: 'h' 0x68 becomes 0x48 'H'. Only letters in the
    // tag are folded, so '<', '!' and '1' must match exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xdf;
    if (got != want) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<BODY>" fails "<B" because 'O'
  // follows.
  uint8_t tt = d[tag.size()];
  return tt == ' ' || tt == '>';
}

// The mask is applied to the input only, so the pattern must hold 0 wherever the mask does, and
// the mask must be at least as long as the pattern.
bool Masked(Data d, std::string_view pat, std::string_view mask, bool skipWS = false) {
  if (skipWS) d = d.subspan(FirstNonWS(d));
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((d[i] & uint8_t(mask[i])) != uint8_t(pat[i])) return false;
  return true;
}

// A prefix test. Patterns containing a zero byte need the sv suffix, since a plain literal would
// end at the first zero.
bool Exact(Data d, std::string_view pat) {
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if (d[i] != uint8_t(pat[i])) return false;
  return true;
}

uint32_t BE32(Data d) {
  // The caller must supply four bytes. Widening before the shift keeps the top byte out of signed
  // int; 00 00 00 18 gives 24.
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool Mp4(Data d) {
  // Twelve bytes cover the size, "ftyp" and the first brand, so the fixed reads below stay inside
  // the data.
  if (d.size() < 12) return false;
  uint32_t box = BE32(d);
  // The whole box must lie within the sniffed bytes, which also keeps each brand offset below in
  // range.
  if (d.size() < box || box % 4 != 0) return false;
  if (!Exact(d.subspan(4), "ftyp")) return false;
  // Brands are four bytes apart: a box of 24 is checked at 8, 16 and 20. Three letters are
  // compared, so "mp41" and "mp42" both match.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (Exact(d.subspan(st), "mp4")) return true;
  }
  return false;
}

using namespace std::string_view_literals;
}  // namespace

// The first match wins, so the order of the tests is part of the result. Some type is always
// returned; empty input matches no signature and ends as UTF-8 text.
std::string DetectContentType(std::span<const uint8_t> data) {
  Data d = data.subspan(0, std::min(data.size(), kSniffLen));
  static constexpr std::array kHtml = {"<!DOCTYPE HTML"sv,
                                       "<HTML"sv,
                                       "<HEAD"sv,
                                       "<SCRIPT"sv,
                                       "<IFRAME"sv,
                                       "<H1"sv,
                                       "<DIV"sv,
                                       "<FONT"sv,
                                       "<TABLE"sv,
                                       "<A"sv,
                                       "<STYLE"sv,
                                       "<TITLE"sv,
                                       "<B"sv,
                                       "<BODY"sv,
                                       "<BR"sv,
                                       "<P"sv,
                                       "<!--"sv};
  for (auto tag : kHtml)
    if (HtmlSig(d, tag)) return "text/html; charset=utf-8";
  // The full mask makes this case-sensitive, unlike the HTML tags; Masked is used here for its
  // skipping of white space.
  if (Masked(d, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (Exact(d, "%PDF-")) return "application/pdf";
  if (Exact(d, "%!PS-Adobe-")) return "application/postscript";
  // Only the two mark bytes are compared, but the zero-masked ones still require four bytes of
  // input.
  if (Masked(d, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (Masked(d, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (Masked(d, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv)) return "text/plain; charset=utf-8";
  if (Exact(d, "\x00\x00\x01\x00"sv) || Exact(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Exact(d, "BM")) return "image/bmp";
  if (Exact(d, "GIF87a") || Exact(d, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold a chunk length that differs from file to file, so they are masked out.
  const auto riff = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // This pattern has 14 bytes, two more than riff covers, so it brings its own mask.
  if (Masked(d, "RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (Exact(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (Exact(d, "\xFF\xD8\xFF")) return "image/jpeg";
  // The literal is split because a hex escape takes in every hex digit after it, and the 'A' would
  // become part of \x00. The AVI pattern is split for the same reason.
  if (Masked(d,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv,
             riff))
    return "audio/aiff";
  if (Exact(d, "ID3")) return "audio/mpeg";
  if (Exact(d, "OggS\x00"sv)) return "application/ogg";
  if (Exact(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Masked(d,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             riff))
    return "video/avi";
  if (Masked(d, "RIFF\x00\x00\x00\x00WAVE"sv, riff)) return "audio/wave";
  if (Mp4(d)) return "video/mp4";
  if (Exact(d, "\x1A\x45\xDF\xA3")) return "video/webm";
  // This mark sits at offset 34 instead of the start, hence the length check of 36.
  if (d.size() >= 36 && d[34] == 'L' && d[35] == 'P') return "application/vnd.ms-fontobject";
  if (Exact(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (Exact(d, "OTTO")) return "font/otf";
  if (Exact(d, "ttcf")) return "font/collection";
  if (Exact(d, "wOFF")) return "font/woff";
  if (Exact(d, "wOF2")) return "font/woff2";
  if (Exact(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (Exact(d, "PK\x03\x04")) return "application/zip";
  if (Exact(d, "Rar!\x1A\x07\x00"sv) || Exact(d, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (Exact(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  // No signature matched: a single binary byte among the sniffed ones decides against text.
  for (size_t i = FirstNonWS(d); i < d.size(); ++i)
    if (IsBinary(d[i])) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tavmira::mimei
