// The profiling routes as the router serves them: callers by their address.
#include "frame/routes/pprof.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavmira::frame {
namespace {

namespace http = platform::http;

// Keeps the reply in memory. The first status wins, and a body written without one implies 200.
struct Recorder : http::ResponseWriter {
  http::Headers h;
  int status = 0;
  std::string body;
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  pub::Status Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
};

TEST(ProfileRoutes, AnswerOnlyCallersOnThisMachine) {
  http::ServeMux mux;
  ASSERT_TRUE(RegisterProfileRoutes(mux));
  struct Case {
    const char* remote;
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"192.0.2.1:4000", "/debug/pprof/cmdline", 404, "404 page not found\n"},
      {"10.0.0.1:1", "/debug/pprof/", 404, "404 page not found\n"},
      {"[fd00::2]:80", "/debug/pprof/symbol", 404, "404 page not found\n"},
      {"127.0.0.1:5", "/debug/pprof/symbol", 200, "num_symbols: 1\n"},
      {"[::1]:5", "/debug/pprof/symbol", 200, "num_symbols: 1\n"},
      {"127.0.0.1:5", "/debug/pprof/heap", 404, "Unknown profile\n"},
  };
  // The first three rows are callers from elsewhere, private addresses included, and get the plain
  // "not found" text. The heap row also ends in 404, but its different text shows that the caller
  // passed the address check and only the profile name was unknown.
  for (const auto& c : cases) {
    http::Request r;
    r.Method = "GET";
    r.Target = c.path;
    r.Path = c.path;
    r.RemoteAddr = c.remote;
    Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.remote << c.path;
    EXPECT_EQ(w.body, c.body) << c.remote << c.path;
  }
}

TEST(ProfileRoutes, SymbolNamesTheAddressesAsked) {
  http::ServeMux mux;
  ASSERT_TRUE(RegisterProfileRoutes(mux));
  // One byte past the start is asked for below, so the lookup must map an inner address back to
  // its function, while the reply repeats the address as it was asked.
  auto pc = reinterpret_cast<uintptr_t>(&RegisterProfileRoutes);
  http::Request r;
  r.Method = "GET";
  r.Path = r.Target = "/debug/pprof/symbol";
  // The handler splits the query at '+'. 0x1 finds no symbol and "nonsense" does not parse, so
  // neither adds a line to the reply.
  r.RawQuery = fmt::format("{:#x}+0x1+nonsense", pc + 1);
  r.RemoteAddr = "127.0.0.1:9";
  Recorder w;
  mux.ServeHTTP(w, r);
  // The address inside a function of the program, one outside every object, and a word
  // that is no number.
  EXPECT_EQ(w.body, fmt::format("num_symbols: 1\n{:#x} tavmira::frame::RegisterProfileRoutes("
                                "tavmira::platform::http::ServeMux&)\n",
                                pc + 1))
      << w.body;
}

}  // namespace
}  // namespace tavmira::frame
