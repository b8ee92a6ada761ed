// Identifiers: 27 URL-safe base64 characters holding the first 20 bytes of a SHA-256 digest
// and a 2-bit version (the low two bits of the first character's alphabet index).
//
//   std::string id = pub::CreateID(data, 0);
//   auto mac = pub::GetFileMacID(path);            // content identifier of a file
//   std::string rnd = pub::CreateRandomID("task"); // unguessable
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/iface.h"
#include "pub/store.h"

namespace tavmira::pub {

inline constexpr std::string_view kIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The identifier of data under version ver (0-3; above 3 is fatal: "invalid btVer").
std::string CreateID(std::string_view data, uint8_t ver);
inline std::string CreateID(const platform::value::Bytes& data, uint8_t ver) {
  return CreateID(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ver);
}
// The version of an identifier, or 255 when text is not one.
uint8_t GetVerByID(std::string_view id);

// Content identifiers (version 0).
std::string BtArray2MacID(std::string_view data);
inline std::string BtArray2MacID(const platform::value::Bytes& data) { return CreateID(data, 0); }
// Reads r to its end in reads of up to 1024 bytes.
Result<std::string> GetStreamMacID(Reader& r);
Result<std::string> GetFileMacID(const std::string& path);

// CreateID of the stored encoding (Obj2Json) of a value, version 0.
template <class T>
Result<std::string> Obj2Key(const T& v) {
  auto b = Obj2Json(v);
  if (!b) return Fail(b.error());
  return CreateID(*b, 0);
}

// CreateID (version 0) of the prefix, a random non-negative 63-bit number and the time of
// day to the nanosecond. The number comes from the system's cryptographic source (libsodium);
// when that cannot be had the program stops rather than use a guessable one.
std::string CreateRandomID(std::string_view prefix);

// A random non-negative 63-bit number from the cryptographic source.
int64_t SecureRandom63();

// Resource-identifier prefixes ("qdb:", "qfile:", "file:" are known from the start).
// A known prefix under another name is fatal.
void RegisterIDPrefix(std::string_view prefix, std::string_view name);
// Cuts id after its first colon when that part is a registered prefix: (prefix, rest);
// otherwise ("", id). The status is always success.
Result<std::tuple<std::string, std::string>> SplitResID(std::string_view id);

}  // namespace tavmira::pub
