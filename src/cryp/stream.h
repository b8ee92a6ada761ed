// Key streams: successive values in one JSON stream (each value and a line feed) or in one
// binary record stream, behind one Encoder/Decoder pair so that keys, certificates and their
// records write themselves into either.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/gob.h"
#include "pub/iface.h"

namespace tavmira::cryp {

using platform::value::Bytes;
using platform::value::Value;
using pub::Error;
using pub::Result;
using pub::Status;

// The end of a stream's input, reported by every decoder here (compared by identity).
inline const Error& ErrEOF = pub::ErrEOF;

// A value that writes itself into either kind of stream.
class Encodable {
 public:
  virtual ~Encodable() = default;
  virtual Status AppendJson(std::string& out) const = 0;
  virtual Status EncodeGob(pub::GobEncoder& enc) const = 0;
};

// A value that reads itself from either kind of stream. DecodeJson gets the value parsed by
// ParseTagged (below).
class Decodable {
 public:
  virtual ~Decodable() = default;
  virtual Status DecodeJson(const Value& tagged) = 0;
  virtual Status DecodeGob(pub::GobDecoder& dec) = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Status Encode(const Encodable& v) = 0;
};
class Decoder {
 public:
  virtual ~Decoder() = default;
  // ErrEOF when no value is left.
  virtual Status Decode(Decodable& v) = 0;
};
using SKEncoder = Encoder;
using SKDecoder = Decoder;

// A text as a stream value.
struct StreamString final : Encodable, Decodable {
  std::string s;
  StreamString() = default;
  explicit StreamString(std::string v) : s(std::move(v)) {}
  Status AppendJson(std::string& out) const override;
  Status EncodeGob(pub::GobEncoder& enc) const override;
  Status DecodeJson(const Value& tagged) override;
  Status DecodeGob(pub::GobDecoder& dec) override;
};

class JsonEncoder final : public Encoder {
 public:
  Status Encode(const Encodable& v) override;
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads successive JSON values from text that must outlive the decoder.
class JsonDecoder final : public Decoder {
 public:
  explicit JsonDecoder(std::string_view text) : text_(text) {}
  Status Decode(Decodable& v) override;
  // The raw text of the next value (ErrEOF when none is left).
  Result<std::string_view> Next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

class GobStreamEncoder final : public Encoder {
 public:
  Status Encode(const Encodable& v) override { return v.EncodeGob(enc_); }
  Bytes Take() { return enc_.Take(); }

 private:
  pub::GobEncoder enc_;
};

class GobStreamDecoder final : public Decoder {
 public:
  explicit GobStreamDecoder(Bytes in) : in_(std::move(in)), dec_(std::span(in_)) {}
  Status Decode(Decodable& v) override;

 private:
  Bytes in_;
  pub::GobDecoder dec_;
};

// ---- JSON reading with exact number texts ----
//
// ParseTagged parses one JSON value keeping every number's literal: in the result each text
// (member names included) is a string prefixed with 's', and each number its literal prefixed
// with 'n'. Big integers so keep all their digits, and strings and numbers stay apart.
Result<Value> ParseTagged(std::string_view text);
bool IsJsonString(const Value& v);
bool IsJsonNumber(const Value& v);
// The text of a tagged string or number, without its tag.
std::string_view Untag(const Value& v);
// Go's member matching: the field whose name equals key exactly, else the first that equals
// it without regard to letter case; -1 when none.
int MatchMember(std::string_view key, std::span<const std::string_view> names);
// Go's texts of type errors.
Error FieldTypeError(const Value& got, std::string_view record, std::string_view field,
                     std::string_view type);
Error ValueTypeError(const Value& got, std::string_view type);
// Decodes a tagged base64 string (null -> empty) into out.
Status JsonBytes(const Value& v, Bytes& out, std::string_view record, std::string_view field);
// Appends base64 of b as a JSON string, or null when empty.
void AppendJsonBytes(std::string& out, const Bytes& b);

// ---- base64url with padding (RFC 4648 section 5) ----
std::string Base64Url(std::span<const uint8_t> raw);
Result<Bytes> Base64UrlDecode(std::string_view text);

}  // namespace tavmira::cryp
