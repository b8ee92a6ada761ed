// TLS peers for tests: certificates made by the openssl command line, socat terminating TLS
// in front of a plain loopback port, and OpenSSL's trust store pointed at one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/common/helpers.h"

namespace tavmira::tests {

// A CA ("ca"), certificates it signs for localhost and 127.0.0.1 ("good") and for another
// name only ("other"), and a self-signed one for localhost and 127.0.0.1 ("rogue"). Each
// name has NAME.pem and NAME.key in dir.
struct TestCerts {
  TempDir dir{"tlscerts"};
  bool ok = false;
  std::string log;  // the commands and what they said
  TestCerts();
  std::string Pem(const std::string& name) const { return dir.File(name + ".pem"); }
};

// socat on a free loopback port: TLS with the named certificate, each connection relayed to
// 127.0.0.1:to. Stopped by its id when dropped.
struct TlsTerminator {
  uint16_t port = FreePort();
  std::unique_ptr<Process> p;
  bool ready = false;
  TlsTerminator(const TestCerts& c, const std::string& name, uint16_t to);
  ~TlsTerminator();
};

// Sets an environment variable while it lives (SSL_CERT_FILE for OpenSSL's default store).
struct ScopedEnv {
  std::string name, old;
  bool had = false;
  ScopedEnv(std::string name, const std::string& value);
  void Set(const std::string& value) const;
  ~ScopedEnv();
};

// Empty when openssl and socat are there, else what is missing.
std::string TlsToolsMissing();

}  // namespace tavmira::tests
