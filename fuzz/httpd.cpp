// The web server's request parsing and router: the input is sent as it is, as one client's
// stream of requests, to a server on a loopback port with a small router (exact paths,
// subtrees, a host's pattern, a handler reading the body, a parked reply, a take-over), and
// the client then half-closes. The server must answer and close, or close, within a bound:
// a client left waiting with neither is a fault, reported by abort().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fuzz/fuzz.h"
#include "platform/http/beast.h"
#include "platform/http/http.h"

namespace ph = tavmira::platform::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Served {
  std::unique_ptr<ph::Server> srv;
  std::shared_ptr<ph::Listener> l;
  ph::ServeMux mux;
  std::thread task;
};

Served& Server() {
  static Served* s = [] {
    auto* s = new Served();  // lives for the process, serving every input
    auto text = [](std::string t) {
      return [t](ph::ResponseWriter& w, ph::Request&) { (void)w.Write(t); };
    };
    (void)s->mux.Handle("/", text("root"));
    (void)s->mux.Handle("/getvar", text("ver"));
    (void)s->mux.Handle("/r/", [](ph::ResponseWriter& w, ph::Request& r) {
      auto b = ph::ReadAll(r.BodyReader, 1 << 16);
      if (!b) return ph::Error(w, b.error().Error_(), 413);
      (void)w.Write(r.Method + " " + r.Path + " " + r.QueryValue("q") + " " +
                    std::to_string(b->size()));
    });
    (void)s->mux.Handle("example.com/h/", text("host"));
    (void)s->mux.Handle("/park", [](ph::ResponseWriter& w, ph::Request& r) {
      auto d = ph::Defer(r);
      if (!d) return ph::Error(w, "no park", 500);
      std::thread([d] { d->Finish(200, {}, "parked"); }).detach();
    });
    (void)s->mux.Handle("/take", [](ph::ResponseWriter& w, ph::Request& r) {
      auto c = ph::TakeOver(r);
      if (!c) return ph::Error(w, "no take-over", 500);
      boost::beast::error_code ig;
      c->stream.socket().close(ig);
    });
    ph::ServerOptions o;
    o.ReadHeaderTimeout = std::chrono::seconds(2);
    o.IdleTimeout = std::chrono::seconds(2);
    o.MaxHeaderBytes = 8192;
    o.Workers = 4;
    s->srv = std::make_unique<ph::Server>(
        [s](ph::ResponseWriter& w, ph::Request& r) { s->mux.ServeHTTP(w, r); }, o);
    auto l = ph::Listener::Listen("127.0.0.1", 0);
    if (!l) std::abort();
    s->l = *l;
    s->task = std::thread([s] { (void)s->srv->Serve(s->l); });
    s->task.detach();
    return s;
  }();
  return *s;
}

}  // namespace

TAVMIRA_FUZZ_TARGET(httpd) {
  auto& s = Server();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.l->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto t0 = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  auto connected = Clock::now();
  // The whole input, then the end of the client's side; the server is read meanwhile so that
  // its replies never fill the socket.
  size_t sent = 0;
  bool halfClosed = false;
  char buf[16384];
  auto deadline = Clock::now() + std::chrono::seconds(6);
  for (;;) {
    if (sent == in.size() && !halfClosed) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
      deadline = Clock::now() + std::chrono::seconds(5);
    }
    struct pollfd p {
      fd, short(POLLIN | (sent < in.size() ? POLLOUT : 0)), 0
    };
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      std::fprintf(
          stderr, "httpd: no answer and no close %lld ms after the input (connect %lld ms)\n",
          (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected)
              .count(),
          (long long)std::chrono::duration_cast<std::chrono::milliseconds>(connected - t0).count());
      std::abort();
    }
    if (::poll(&p, 1, int(left)) <= 0) continue;
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;  // closed, or reset
    }
    if (p.revents & POLLOUT && sent < in.size()) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed first
      sent += size_t(n);
    } else if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN)) {
      break;
    }
  }
  ::close(fd);
}
