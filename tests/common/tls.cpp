// Certificates by the openssl command line, socat as the TLS terminator, the trust store's
// environment variable.
#include "tests/common/tls.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <vector>

namespace tavmira::tests {

TestCerts::TestCerts() {
  std::string d = dir.Path();
  auto sh = [&](const std::string& cmd) {
    // Runs inside the directory, so the bare file names in the commands end up there.
    auto r = RunCommand("cd '" + d + "' && " + cmd + " 2>&1");
    log += cmd + "\n" + r.output;
    return r.ok();
  };
  auto issue = [&](const std::string& name, const std::string& san) {
    // The names go in through an extension file at signing, since openssl x509 -req does not by
    // default copy extensions from the request.
    std::ofstream(dir.File(name + ".ext")) << "subjectAltName=" << san << "\n";
    return sh("openssl req -new -newkey rsa:2048 -nodes -keyout " + name +
              ".key -subj '/CN=" + name + "' -out " + name + ".csr") &&
           sh("openssl x509 -req -in " + name +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name +
              ".ext -out " + name + ".pem");
  };
  // The CA comes first because issue signs with it. The chain stops at the first failure, leaving
  // ok false and the failed command last in log. The rogue certificate carries the right names, so
  // a client can refuse it just for its issuer.
  ok = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=test CA' "
          "-days 2 -out ca.pem") &&
       issue("good", "DNS:localhost,IP:127.0.0.1") && issue("other", "DNS:other.test") &&
       sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -subj '/CN=localhost' "
          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2 -out rogue.pem");
}

TlsTerminator::TlsTerminator(const TestCerts& c, const std::string& name, uint16_t to) {
  // With fork socat serves more than one connection; verify=0 asks no certificate of the client.
  p = std::make_unique<Process>(
      FindTool("socat"),
      std::vector<std::string>{"OPENSSL-LISTEN:" + std::to_string(port) +
                                   ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + c.Pem(name) +
                                   ",key=" + c.dir.File(name + ".key"),
                               "TCP:127.0.0.1:" + std::to_string(to)});
  ready = WaitListening(port, std::chrono::seconds(5));
}

TlsTerminator::~TlsTerminator() { p->Stop(std::chrono::seconds(1)); }

ScopedEnv::ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
  if (const char* v = ::getenv(name.c_str())) {
    // Tells a variable set to an empty string from one not set, which the destructor must remove.
    had = true;
    old = v;
  }
  Set(value);
}

// Leaves old alone, so the destructor still restores the value from before construction.
void ScopedEnv::Set(const std::string& value) const { ::setenv(name.c_str(), value.c_str(), 1); }

ScopedEnv::~ScopedEnv() {
  if (had)
    ::setenv(name.c_str(), old.c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::string TlsToolsMissing() {
  if (FindTool("openssl").empty()) return "openssl is not installed";
  if (FindTool("socat").empty()) return "socat is not installed";
  return {};
}

}  // namespace tavmira::tests
