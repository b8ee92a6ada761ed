// Key streams in JSON and in the binary record encoding, and the JSON reading that keeps
// numbers' literals apart from strings, with Go's type errors.
#include "cryp/stream.h"

#include "platform/value/record.h"
#include "pub/format.h"
#include "pub/json.h"

namespace tavmira::cryp {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of a JSON number literal at the start of s, or 0 when it is not one.
size_t NumberLen(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i - st;
  };
  if (i < s.size() && s[i] == '-') i++;
  if (i >= s.size()) return 0;
  if (s[i] == '0') {
    i++;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return 0;
  }
  return i;
}

bool NumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string KindWord(const Value& v) {
  switch (v.kind()) {
    case platform::value::Kind::Null:
      return "null";
    case platform::value::Kind::Bool:
      return "bool";
    case platform::value::Kind::List:
      return "array";
    case platform::value::Kind::Map:
      return "object";
    default:
      return IsJsonNumber(v) ? "number" : "string";
  }
}

}  // namespace

Result<Value> ParseTagged(std::string_view text) {
  // Rewrites numbers as tagged strings and tags every string; the plain parser does the rest.
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      out += "\"s";
      i++;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) out += text[i++];
        out += text[i++];
      }
      if (i < text.size()) out += text[i++];
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && NumberChar(text[end])) end++;
      std::string_view tok = text.substr(i, end - i);
      size_t n = NumberLen(tok);
      if (n != tok.size()) {
        char bad = n < tok.size() ? tok[n] : tok.back();
        return pub::FailText(pub::Sprintf("invalid character %q in numeric literal", int(bad)));
      }
      out += "\"n";
      out += tok;
      out += '"';
      i = end;
    } else {
      out += c;
      i++;
    }
  }
  return pub::ParseJson(out);
}

bool IsJsonString(const Value& v) {
  return v.kind() == platform::value::Kind::Text && !v.AsText().empty() && v.AsText()[0] == 's';
}
bool IsJsonNumber(const Value& v) {
  return v.kind() == platform::value::Kind::Text && !v.AsText().empty() && v.AsText()[0] == 'n';
}
std::string_view Untag(const Value& v) {
  if (v.kind() != platform::value::Kind::Text || v.AsText().empty()) return {};
  return std::string_view(v.AsText()).substr(1);
}

int MatchMember(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); i++)
    if (names[i] == key) return int(i);
  for (size_t i = 0; i < names.size(); i++)
    if (platform::value::EqualFold(names[i], key)) return int(i);
  return -1;
}

Error FieldTypeError(const Value& got, std::string_view record, std::string_view field,
                     std::string_view type) {
  return pub::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                     KindWord(got), record, field, type);
}
Error ValueTypeError(const Value& got, std::string_view type) {
  return pub::Errorf("json: cannot unmarshal %s into Go value of type %s", KindWord(got), type);
}

Status JsonBytes(const Value& v, Bytes& out, std::string_view record, std::string_view field) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!IsJsonString(v)) return pub::Fail(FieldTypeError(v, record, field, "[]uint8"));
  auto b = pub::Base64StdDecode(Untag(v));
  if (!b) return pub::Fail(b.error());
  out = std::move(*b);
  return {};
}

void AppendJsonBytes(std::string& out, const Bytes& b) {
  if (b.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += pub::Base64Std(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  out += '"';
}

// ---- StreamString ----

Status StreamString::AppendJson(std::string& out) const {
  out += pub::JsonQuote(s);
  return {};
}
Status StreamString::EncodeGob(pub::GobEncoder& enc) const { return enc.Encode(s); }
Status StreamString::DecodeJson(const Value& tagged) {
  if (tagged.IsNull()) return {};
  if (!IsJsonString(tagged)) return pub::Fail(ValueTypeError(tagged, "string"));
  s = std::string(Untag(tagged));
  return {};
}
Status StreamString::DecodeGob(pub::GobDecoder& dec) {
  std::string v;
  auto st = dec.Decode(v);
  if (!st) return st;
  s = std::move(v);
  return {};
}

// ---- JSON streams ----

Status JsonEncoder::Encode(const Encodable& v) {
  std::string one;
  if (auto st = v.AppendJson(one); !st) return st;
  out_ += one;
  out_ += '\n';
  return {};
}

Result<std::string_view> JsonDecoder::Next() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) pos_++;
  if (pos_ >= text_.size()) return pub::Fail(ErrEOF);
  size_t st = pos_, i = pos_;
  char c = text_[i];
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (; i < text_.size(); i++) {
      char x = text_[i];
      if (x == '"') {
        for (i++; i < text_.size() && text_[i] != '"'; i++)
          if (text_[i] == '\\') i++;
        if (i >= text_.size()) break;
      } else if (x == '{' || x == '[') {
        depth++;
      } else if (x == '}' || x == ']') {
        if (--depth == 0) {
          i++;
          break;
        }
      }
    }
    if (depth != 0) return pub::FailText("unexpected EOF");
  } else if (c == '"') {
    for (i++; i < text_.size() && text_[i] != '"'; i++)
      if (text_[i] == '\\') i++;
    if (i >= text_.size()) return pub::FailText("unexpected EOF");
    i++;
  } else {
    while (i < text_.size() && !IsSpace(text_[i]) && text_[i] != '{' && text_[i] != '[' &&
           text_[i] != '"' && text_[i] != ',' && text_[i] != '}' && text_[i] != ']')
      i++;
    if (i == st) i++;
  }
  pos_ = i;
  return text_.substr(st, i - st);
}

Status JsonDecoder::Decode(Decodable& v) {
  auto raw = Next();
  if (!raw) return pub::Fail(raw.error());
  auto tagged = ParseTagged(*raw);
  if (!tagged) return pub::Fail(tagged.error());
  return v.DecodeJson(*tagged);
}

Status GobStreamDecoder::Decode(Decodable& v) {
  if (dec_.AtEnd()) return pub::Fail(ErrEOF);
  auto st = v.DecodeGob(dec_);
  if (!st && st.error().Is(pub::ErrGobEOF)) return pub::Fail(ErrEOF);
  return st;
}

// ---- base64url ----

std::string Base64Url(std::span<const uint8_t> raw) {
  std::string s =
      pub::Base64Std(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<Bytes> Base64UrlDecode(std::string_view text) {
  std::string s(text);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+' || s[i] == '/')
      return pub::FailText("illegal base64 data at input byte " + std::to_string(i));
    if (s[i] == '-') s[i] = '+';
    if (s[i] == '_') s[i] = '/';
  }
  return pub::Base64StdDecode(s);
}

}  // namespace tavmira::cryp
