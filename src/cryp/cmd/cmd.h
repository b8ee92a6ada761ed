// The key tool tree "tssl": keys, certificates and signed tokens in local files, and the
// commands that reach a running node (service requests, scripts, the variable shell).
// Every command prints its progress and its failures to standard output and returns.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cryp/cert.h"

namespace CLI {
class App;
}

namespace tavmira::api {
struct WebApiHandler;
}

namespace tavmira::cryp::cmd {

// Adds "tssl" and its commands under root.
void AddTsslTree(CLI::App& root);

// ---- printing ----

// Writes text to standard output at once (a prompt must show before the tool reads).
void Out(std::string_view text);
// The items separated by one blank, then a line feed.
void Println(std::initializer_list<std::string_view> items);
// A text map in its default form: "map[k:v k2:v2]", keys ascending.
std::string FormatMap(const std::map<std::string, std::string>& m);

// ---- messages and tokens ----

// The entries of a "k=v,k2=v2" message: the text after a second "=" of an item is dropped,
// an item without "=" gives nothing. Prints each item, and "k v" after each entry.
InfoMap ParseMessage(std::string_view text);

// The trust list of the token check: the one certificate the command loaded.
class CertPool final : public CertGeter {
 public:
  void Init() { pool.clear(); }
  CertPtr GetCert(const std::string& id) const override;
  void SetCert(const std::string& id, CertPtr cert) { pool[id] = std::move(cert); }

 private:
  std::map<std::string, CertPtr> pool;
};

// Signs a token for the message's entries, valid for hours, printing its progress (never the
// private key). "Cert has not PrivateKey!" for a certificate without one.
Result<std::string> signPPTByCert(const Cert& cert, int64_t hours, const std::string& message);

// ---- the shell ----

// The shell's connection and its database mode.
struct ShellState {
  api::WebApiHandler* handle = nullptr;
  bool systemDb = false;
};

// Handles one line of the shell; true when the shell ends.
bool doCmd(ShellState& st, std::string line);
// A system key name completed with its prefix byte 0x06; other texts unchanged.
std::string initSystemPrefix(const std::string& text);

}  // namespace tavmira::cryp::cmd
