// Identifiers: made from digests of data, streams and files, their version bits, and
// random identifiers with a prefix.
#include "pub/id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <unordered_map>

#include "pub/format.h"
#include "pub/timefmt.h"

namespace tavmira::pub {

namespace {

// Turns data into 27-character identifiers by one route: bytes are hashed with SHA-256, whole in
// CreateID or piece by piece in GetStreamMacID, and the digest is packed here. Files take the
// stream path and random identifiers go through CreateID, so equal bytes under one version give
// equal identifiers. Apart from this, a process-wide table of prefixes is filled by
// RegisterIDPrefix and read by SplitResID, which knows a prefix only once it is registered.
std::string FromDigest(const unsigned char* digest, uint8_t ver) {
  // 4 << 6 is 256, which uint8_t would cut to 0, so version 4 would pass for version 0.
  if (ver > 3) Fatal("invalid btVer");
  unsigned char b[21];
  std::memcpy(b, digest, 20);
  b[20] = uint8_t(ver << 6);
  // URL-safe base64 of 21 bytes: 28 characters, the last encoding six zero bits
  char e[28];
  for (int g = 0; g < 7; g++) {
    uint32_t n = uint32_t(b[3 * g]) << 16 | uint32_t(b[3 * g + 1]) << 8 | b[3 * g + 2];
    e[4 * g] = kIDAlphabet[n >> 18];
    e[4 * g + 1] = kIDAlphabet[(n >> 12) & 63];
    e[4 * g + 2] = kIDAlphabet[(n >> 6) & 63];
    e[4 * g + 3] = kIDAlphabet[n & 63];
  }
  // Character 26 holds the low four bits of digest byte 19, then the version, and the swap brings
  // it to the front: for "abc" those bits are 3, so version 1 gives 3 * 4 + 1 = 13, an N.
  std::swap(e[0], e[26]);
  return std::string(e, 27);
}

}  // namespace

std::string CreateID(std::string_view data, uint8_t ver) {
  if (ver > 3) Fatal("invalid btVer");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return FromDigest(d, ver);
}

uint8_t GetVerByID(std::string_view id) {
  if (id.size() != 27) return 255;
  size_t at = kIDAlphabet.find(id[0]);
  if (at == std::string_view::npos) return 255;
  // N is at index 13, and 13 & 3 is version 1; the other 26 characters are not checked.
  return uint8_t(at & 3);
}

std::string BtArray2MacID(std::string_view data) { return CreateID(data, 0); }

Result<std::string> GetStreamMacID(Reader& r) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return FailText("GetStreamMacID: SHA-256 is not available");
  uint8_t buf[1024];
  for (;;) {
    IoResult res = r.Read(buf);
    if (res.n > sizeof buf) return FailText("GetStreamMacID: reader returned too many bytes");
    // Bytes are hashed before the error is looked at, since a reader may hand over its last piece
    // together with EOF.
    if (res.n > 0) EVP_DigestUpdate(ctx.get(), buf, res.n);
    if (res.err) {
      if (res.err.Is(ErrEOF)) break;
      return Fail(res.err);
    }
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1 || len != SHA256_DIGEST_LENGTH)
    return FailText("GetStreamMacID: SHA-256 failed");
  return FromDigest(d, 0);
}

Result<std::string> GetFileMacID(const std::string& path) {
  auto f = OsFile::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  return GetStreamMacID(**f);
}

int64_t SecureRandom63() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is
  // failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) Fatal("CreateRandomID: no cryptographic random source (sodium_init failed)");
  uint64_t x;
  randombytes_buf(&x, sizeof x);
  return int64_t(x >> 1);
}

std::string CreateRandomID(std::string_view prefix) {
  platform::value::Time now = platform::value::Time::Now();
  std::string text =
      std::string(prefix) + std::to_string(SecureRandom63()) + timefmt::GoString(now);
  return CreateID(text, 0);
}

namespace {
// Filled by start-up steps before any task runs, read without a lock afterwards.
std::unordered_map<std::string, std::string>& Prefixes() {
  static auto* m = new std::unordered_map<std::string, std::string>{
      {"qdb:", "qdb"}, {"qfile:", "qfile"}, {"file:", "file"}};
  return *m;
}
}  // namespace

// SplitResID looks up text that ends at the first colon, so a prefix must have its only colon at
// its end to be matched.
void RegisterIDPrefix(std::string_view prefix, std::string_view name) {
  auto& m = Prefixes();
  auto it = m.find(std::string(prefix));
  if (it != m.end()) {
    if (it->second == name) return;
    Fatal(Sprintf("RegisterIDPrefix:Id prefix[%s] name[%s] already exists", prefix, it->second));
  }
  m.emplace(std::string(prefix), std::string(name));
}

Result<std::tuple<std::string, std::string>> SplitResID(std::string_view id) {
  size_t colon = id.find(':');
  if (colon != std::string_view::npos) {
    std::string prefix(id.substr(0, colon + 1));
    if (Prefixes().count(prefix))
      return std::tuple<std::string, std::string>{prefix, std::string(id.substr(colon + 1))};
  }
  return std::tuple<std::string, std::string>{"", std::string(id)};
}

}  // namespace tavmira::pub
