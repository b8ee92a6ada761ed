// The stored value encoding (every value written through the web API), JSON files and list
// conversions.
//
//   Result<Bytes> b = pub::Obj2Json(value);   // "(" + raw bytes for a byte string, else JSON
//   Status s = pub::Json2JsObj2(b, target);    // back into a typed target
//   Status w = pub::SaveObj("state.json", rec);// temp file + fsync + rename
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/value/record.h"
#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/iface.h"
#include "pub/json.h"
#include "pub/logsink.h"

namespace tavmira::pub {

using platform::value::Bytes;

// Failure reply of SerializeToArray.
struct Response {
  int64_t Code = 0;
  platform::value::Value Msg;
};

}  // namespace tavmira::pub

template <>
struct tavmira::platform::value::Describe<tavmira::pub::Response> {
  static constexpr const char* name = "Response";
  static constexpr auto fields =
      std::make_tuple(Field("Code", &tavmira::pub::Response::Code).Json("code"),
                      Field("Msg", &tavmira::pub::Response::Msg).Json("msg"));
};

namespace tavmira::pub {

// The plain error of Json2JsObj2 for a raw byte string aimed at another type.
inline const Error ErrTypeError = NewPlain("type error");

namespace storedetail {
inline std::string_view View(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
template <class T>
std::string TypeName() {
  const auto* t = platform::value::TypeOf<T>();
  return t->record ? t->record->name : t->name;
}
}  // namespace storedetail

// The stored form of a value: a byte string as "(" followed by its bytes, anything else as
// its compact JSON text (null for no value).
Result<Bytes> Obj2Json(const platform::value::Value& v);
template <class T>
Result<Bytes> Obj2Json(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Bytes>) {
    Bytes out;
    out.reserve(v.size() + 1);
    out.push_back('(');
    out.insert(out.end(), v.begin(), v.end());
    return out;
  } else if constexpr (std::is_same_v<U, std::shared_ptr<Bytes>>) {
    if (!v) return storedetail::ToBytes("null");
    return Obj2Json(*v);
  } else {
    auto j = ToJson(v);
    if (!j) return Fail(j.error());
    return storedetail::ToBytes(*j);
  }
}

// Reads a stored value into target. Empty bytes leave it untouched. "(" bytes need a byte
// string target (else "type error", logged). Other bytes are one JSON value; a decoding
// error is logged and returned.
template <class T>
Status Json2JsObj2(std::string_view b, T& target) {
  using U = std::remove_cvref_t<T>;
  if (b.empty()) return {};
  if (b[0] == '(') {
    if constexpr (std::is_same_v<U, Bytes>) {
      target.assign(b.begin() + 1, b.end());
      return {};
    } else {
      LogError("type error tp=%v", storedetail::TypeName<U>());
      return Fail(ErrTypeError);
    }
  }
  if (auto s = FromJson(b, target); !s) {
    LogError("Json2JsObj2 t=%s", b);
    return s;
  }
  return {};
}
template <class T>
Status Json2JsObj2(const Bytes& b, T& target) {
  return Json2JsObj2(storedetail::View(b), target);
}

// A stored value as an untyped value: none for empty bytes, the byte string after "(",
// otherwise the JSON value (numbers as doubles).
Result<platform::value::Value> Json2JsObj(std::string_view b);
inline Result<platform::value::Value> Json2JsObj(const Bytes& b) {
  return Json2JsObj(storedetail::View(b));
}

// The length of a stored text: the characters of a JSON string (escapes decoded), the bytes
// of a raw byte string, 0 for fewer than two bytes; ErrValue for anything else.
Result<int64_t> StrLenInJsonByte(std::string_view b);
inline Result<int64_t> StrLenInJsonByte(const Bytes& b) {
  return StrLenInJsonByte(storedetail::View(b));
}

// The JSON text of v, or of Response{-1, the refusal's text}; never fails.
Bytes SerializeToArray(const platform::value::Value& v);
// The JSON text of Response{-1, text of e}.
Bytes SerializeRefusal(const Error& e);
template <class T>
Bytes SerializeToArray(const T& v) {
  auto j = ToJson(v);
  if (j) return storedetail::ToBytes(*j);
  return SerializeRefusal(j.error());
}

// ---- JSON files ----

// Reads the whole file (a missing or empty file leaves target untouched and is no error)
// and decodes its first JSON value into target; text after it is ignored.
Result<std::string> ReadWholeFile(const std::string& path, bool& missing);
template <class T>
Status ReadObj(const std::string& path, T& target) {
  bool missing = false;
  auto text = ReadWholeFile(path, missing);
  if (!text) return Fail(text.error());
  if (missing || text->empty()) return {};
  return FromJson(*text, target, ParseOptions{NumberMode::Float, true});
}

// Decodes the first JSON value of the bytes into target (empty bytes: ErrEOF).
template <class T>
Status ReadObjFromByteArray(std::string_view b, T& target) {
  bool blank = true;
  for (char c : b)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
  if (blank) return Fail(ErrEOF);
  return FromJson(b, target, ParseOptions{NumberMode::Float, true});
}
template <class T>
Status ReadObjFromByteArray(const Bytes& b, T& target) {
  return ReadObjFromByteArray(storedetail::View(b), target);
}

// Replaces the file at path by data: written to a temporary file beside it, synced, then
// renamed over it, so a crash leaves the old or the new content, never a torn one. The file
// gets mode less the umask; a private mode (no group or other bits, as for keys) is set
// exactly. Any failed or short write, sync, close or rename is returned.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0666);

// Writes the value's compact JSON text and a line feed to path (through WriteFileAtomic).
template <class T>
Status SaveObj(const std::string& path, const T& v) {
  auto j = ToJson(v);
  if (!j) return Fail(j.error());
  j->push_back('\n');
  return WriteFileAtomic(path, *j);
}

// ---- lists ----

std::vector<Bytes> StringArray2ByteArray(const std::vector<std::string>& list);
std::vector<std::string> ByteArray2StringArray(const std::vector<Bytes>& list);
// Each value's JSON text (byte strings as base64 JSON strings); the first refusal ends it.
Result<std::vector<Bytes>> ObjectArray2ByteArray(const std::vector<platform::value::Value>& list);
bool FindStringInArray(std::string_view s, const std::vector<std::string>& list);
// Removes the first element equal to s in place (later elements move forward); returns list.
std::vector<std::string>& RemoveStringFromArray(std::string_view s, std::vector<std::string>& list);

}  // namespace tavmira::pub
