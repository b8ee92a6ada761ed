// The gzip library against zlib's own inflate: whole buffers, streams fed in pieces, a sink
// that refuses, and both readings of Accept-Encoding.
#include "platform/gzip/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace tavmira::platform::gzip {
namespace {

// The plain bytes of exactly one gzip member, by zlib's inflate; nullopt for anything else.
std::optional<std::string> Inflate(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// Text that compresses well followed by random bytes that do not, so that the compressed
// form spans several 64 KiB output pieces.
std::string Sample() {
  std::string s;
  for (int i = 0; s.size() < 200000; i++) s += "<p>line " + std::to_string(i) + "</p>\n";
  std::mt19937 rng(7);
  for (int i = 0; i < 300000; i++) s += char(rng());
  return s;
}

struct Streamed {
  std::string bytes;
  std::vector<size_t> pieces;
};

// data through a Writer in pieces of the given sizes, in turn; the rest goes with Finish.
Streamed Stream(std::string_view data, std::vector<size_t> sizes) {
  Streamed s;
  Writer w([&s](std::string_view b) {
    s.bytes += b;
    s.pieces.push_back(b.size());
    return true;
  });
  for (size_t i = 0; data.size() > 0 && !sizes.empty(); i++) {
    size_t n = std::min(sizes[i % sizes.size()], data.size());
    EXPECT_TRUE(w.Write(data.substr(0, n)));
    data.remove_prefix(n);
  }
  EXPECT_TRUE(w.Finish(data));
  return s;
}

TEST(Gzip, CompressAndStreamRoundTripThroughInflate) {
  std::string big = Sample();
  for (std::string_view in : {std::string_view(), std::string_view("a"), std::string_view(big)}) {
    SCOPED_TRACE(in.size());
    auto one = Compress(in);
    ASSERT_TRUE(one);
    ASSERT_GE(one->size(), 18u);
    // Deflated, no name or time, a middle level, from Unix: the header replies have had.
    EXPECT_EQ(one->substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    EXPECT_EQ(Inflate(*one), in);
    // However the input is cut, the same settings give the same bytes.
    for (auto sizes : std::vector<std::vector<size_t>>{{}, {1}, {1, 7, 300, 4096}, {65536}}) {
      auto s = Stream(in, sizes);
      EXPECT_EQ(s.bytes, *one);
      EXPECT_EQ(Inflate(s.bytes), in);
      for (size_t n : s.pieces) {
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, 64u * 1024);
      }
    }
  }
}

TEST(Gzip, ARefusingSinkStopsTheStream) {
  std::string big = Sample();
  int calls = 0;
  Writer w([&calls](std::string_view) { return ++calls < 2; });
  bool ok = true;
  for (size_t i = 0; ok && i < big.size(); i += 4096) ok = w.Write(big.substr(i, 4096));
  if (ok) ok = w.Finish();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(w.Ok());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(w.Write("more"));
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(calls, 2);
}

TEST(Gzip, NothingFollowsFinish) {
  int calls = 0;
  Writer w([&calls](std::string_view) { return ++calls > 0; });
  EXPECT_TRUE(w.Finish("x"));
  int after = calls;
  EXPECT_FALSE(w.Write("y"));
  EXPECT_FALSE(w.Finish("y"));
  EXPECT_EQ(calls, after);
}

TEST(Gzip, AcceptEncoding) {
  struct Case {
    const char* header;
    bool anyItem, firstItem;
  };
  const Case cases[] = {
      {"gzip", true, true},
      {"gzip;q=0", false, false},
      {"gzip;q=0.000", false, false},
      {"gzip;q=0.5", true, true},
      {"gzip;q=1", true, true},
      {"deflate, gzip;q=0.5", true, true},
      {"deflate;q=0, gzip", true, true},
      {"deflate, br", false, false},
      {"x-gzip, gzipped", false, false},
      {"*", true, true},
      {"*;q=0", false, false},
      {"identity", false, false},
      {"", false, false},
      {"  ", false, false},
      {",gzip,", true, true},
      {" gzip ; q=0", false, false},
      {"gzip;q=0;x=1", true, true},  // the weight runs to the end of the item
      // Where the readings part.
      {"GZIP", true, false},
      {"gzip;Q=0", false, true},
      {"\tgzip", true, false},
      {"gzip;q=0 ", false, true},
      {"gzip;q=", true, false},
      {"gzip;level=1;q=0", false, true},
      {"gzip;q=0, *", true, false},
      {"*;q=0, gzip", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.header, AcceptRule::kAnyItem), c.anyItem) << '"' << c.header << '"';
    EXPECT_EQ(AcceptsGzip(c.header, AcceptRule::kFirstItem), c.firstItem) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace tavmira::platform::gzip
