// gzip compression over zlib, whole and streamed, and the Accept-Encoding readings.
#include "platform/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tavmira::platform::gzip {

namespace {

// zlib's defaults with the gzip wrapper: the bytes every reply has been sent with.
int Init(z_stream& z) {
  return deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}

// Output pieces of the stream; it sets the sizes of the writes a reply is sent in.
constexpr size_t kOutChunk = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AcceptsAnyItem(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = Trim(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding = Lower(Trim(item.substr(0, semi)));
    if (coding != "gzip" && coding != "*") continue;
    if (semi != std::string_view::npos) {
      std::string params = Lower(item.substr(semi + 1));
      size_t q = params.find("q=");
      if (q != std::string::npos) {
        std::string_view qv = Trim(std::string_view(params).substr(q + 2));
        if (!qv.empty() && qv.find_first_not_of("0.") == std::string_view::npos) continue;
      }
    }
    return true;
  }
  return false;
}

bool AcceptsFirstItem(std::string_view accept) {
  size_t i = 0;
  while (i < accept.size()) {
    size_t j = accept.find(',', i);
    if (j == std::string_view::npos) j = accept.size();
    std::string_view item = accept.substr(i, j - i);
    i = j + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding != "gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view q = item.substr(semi + 1);
    while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
    if (!q.starts_with("q=")) return true;
    q.remove_prefix(2);
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::optional<std::string> Compress(std::string_view data) {
  // One call takes at most 4 GiB; a longer body goes uncompressed.
  if (data.size() > UINT_MAX) return std::nullopt;
  z_stream z{};
  if (Init(z) != Z_OK) return std::nullopt;
  // deflateBound is enough for a single Z_FINISH call to end the stream.
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

Writer::Writer(Sink sink)
    : sink_(std::move(sink)), z_(std::make_unique<z_stream>()), out_(kOutChunk, '\0') {
  ok_ = Init(*z_) == Z_OK;
}

// deflateEnd leaves alone a stream that never started.
Writer::~Writer() { deflateEnd(z_.get()); }

bool Writer::Write(std::string_view data) { return Deflate(data, Z_NO_FLUSH); }

bool Writer::Finish(std::string_view last) {
  bool ok = Deflate(last, Z_FINISH);
  finished_ = true;
  return ok;
}

bool Writer::Deflate(std::string_view data, int flush) {
  if (!ok_ || finished_) return false;
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  do {
    size_t take = std::min<size_t>(data.size(), UINT_MAX);
    data.remove_prefix(take);
    z_->avail_in = uInt(take);
    int f = data.empty() ? flush : Z_NO_FLUSH;
    // Until deflate leaves room in the output, it has more to give.
    do {
      z_->next_out = reinterpret_cast<Bytef*>(out_.data());
      z_->avail_out = uInt(out_.size());
      if (deflate(z_.get(), f) == Z_STREAM_ERROR) ok_ = false;
      size_t have = out_.size() - z_->avail_out;
      if (ok_ && have && !sink_(std::string_view(out_.data(), have))) ok_ = false;
    } while (ok_ && z_->avail_out == 0);
  } while (ok_ && !data.empty());
  return ok_;
}

bool AcceptsGzip(std::string_view acceptEncoding, AcceptRule rule) {
  return rule == AcceptRule::kAnyItem ? AcceptsAnyItem(acceptEncoding)
                                      : AcceptsFirstItem(acceptEncoding);
}

}  // namespace tavmira::platform::gzip
