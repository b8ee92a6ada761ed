// gzip compression of whole buffers and of streams fed in pieces, and the reading of
// Accept-Encoding that decides whether a reply may use it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct z_stream_s;

namespace tavmira::platform::gzip {

// The gzip form of data (zlib's default level, window and strategy) made in one pass; nullopt
// when zlib fails, and callers then send data as it is.
std::optional<std::string> Compress(std::string_view data);

// Compresses a stream fed in pieces with the same settings as Compress. Each piece deflate
// gives out (64 KiB at most) goes to the sink at once; output is flushed only by Finish.
class Writer {
 public:
  // Takes a piece of compressed output, never empty; false stops the stream.
  using Sink = std::function<bool(std::string_view)>;

  explicit Writer(Sink sink);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False once zlib has failed, at the start or later, or the sink has refused a piece; the
  // stream then ends where it stands.
  bool Ok() const { return ok_; }
  // Compresses data; false when the stream has failed or is finished.
  bool Write(std::string_view data);
  // Compresses the last data and ends the stream.
  bool Finish(std::string_view last = {});

 private:
  bool Deflate(std::string_view data, int flush);

  Sink sink_;
  std::unique_ptr<z_stream_s> z_;
  std::string out_;
  bool ok_ = false;
  bool finished_ = false;
};

// Two readings of Accept-Encoding are in use; each caller keeps its own.
enum class AcceptRule {
  // Codings in any case, spaces and tabs around items, codings and weights; the weight is the
  // first "q=" among the parameters, and a gzip or "*" item refused by it leaves the later
  // items to decide (the web API's replies).
  kAnyItem,
  // Codings in lower case only, spaces (no tabs) only before an item, after its coding and
  // before its weight; the weight must be the first parameter, and the first gzip or "*" item
  // decides, an empty weight refusing (files and pages).
  kFirstItem,
};

// Whether an Accept-Encoding value admits gzip: some gzip or "*" item whose weight is not
// zero (a weight of only '0' and '.' is zero), as the rule reads it.
bool AcceptsGzip(std::string_view acceptEncoding, AcceptRule rule);

}  // namespace tavmira::platform::gzip
