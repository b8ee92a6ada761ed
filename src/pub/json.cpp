// The JSON writer with Go's byte forms, and standard base64.
#include "pub/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pub/format.h"
#include "pub/json_internal.h"
#include "pub/strconv.h"
#include "pub/timefmt.h"
#include "pub/utf8.h"

namespace tavmira::pub {

// The value types, the nesting bound and the type names.
using namespace jsonimpl;

// Spells the type recursively from the outside in: a slice of pointers to uint8 becomes
// "[]*uint8". A null descriptor counts as untyped, so missing element or key types need no check
// by the caller. A record prefers its description's name and falls back to the type's own.
std::string jsonimpl::GoTypeName(const TypeDesc* t) {
  if (!t) return "interface {}";
  switch (t->kind) {
    case TypeKind::Any:
      return "interface {}";
    case TypeKind::Time:
      return "time.Time";
    case TypeKind::Bytes:
      return "[]uint8";
    case TypeKind::Slice:
      return "[]" + GoTypeName(t->elem);
    case TypeKind::Array:
      return "[" + std::to_string(t->len) + "]" + GoTypeName(t->elem);
    case TypeKind::Map:
      return "map[" + GoTypeName(t->key) + "]" + GoTypeName(t->elem);
    case TypeKind::Pointer:
      return "*" + GoTypeName(t->elem);
    case TypeKind::Func:
      return "func()";
    case TypeKind::Record:
      return t->record ? t->record->name : t->name;
    default:
      return t->name;
  }
}

namespace {

// Strips all pointer layers, so **T gives T. A null type stays null, and a pointer without an
// element type gives null too.
const TypeDesc* Deref(const TypeDesc* t) {
  while (t && t->kind == TypeKind::Pointer) t = t->elem;
  return t;
}

// ---- writer ----

const char kHex[] = "0123456789abcdef";

// Works in runs: start marks the first byte not yet written, and bytes that need no escape are
// appended in one piece once an escape or the end is reached. A branch that writes an escape must
// first flush up to i and then move start past the input it consumed, or bytes would be lost or
// doubled.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += char(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    auto d = utf8::DecodeRune(s, i);
    // The size tells a broken byte from a genuine U+FFFD in the text, which decodes with size 3
    // and is copied as it is. Only the one bad byte is skipped, and decoding resumes right after
    // it.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendFloat(std::string& out, double f, int bits) {
  double abs = std::fabs(f);
  char fmt = 'f';
  if (abs != 0) {
    // As in Go, 1e20 is written out in full and 1e21 becomes 1e+21. For 32 bits the bounds are
    // compared as floats, since the float nearest to 1e-6 differs from the double and a value at
    // the bound could fall on the wrong side. Zero is kept out, or it would count as below 1e-6.
    if ((bits == 64 && (abs < 1e-6 || abs >= 1e21)) ||
        (bits == 32 && (float(abs) < 1e-6f || float(abs) >= 1e21f)))
      fmt = 'e';
  }
  std::string b = strconv::FormatFloat(f, fmt, -1, bits);
  if (fmt == 'e') {
    // clean up e-09 to e-9
    size_t n = b.size();
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      b.pop_back();
    }
  }
  out += b;
}

// Decides what omitempty drops. The static type goes first: an untyped, pointer or callable field
// is empty only when null, so a zero behind a pointer is still written, and records and times are
// kept even when all their parts are zero. For other types the value itself decides.
bool IsEmpty(const Value& v, const TypeDesc* t) {
  TypeKind k = t ? t->kind : TypeKind::Any;
  switch (k) {
    case TypeKind::Any:
    case TypeKind::Pointer:
    case TypeKind::Func:
      return v.IsNull();
    case TypeKind::Record:
    case TypeKind::Time:
      return false;
    default:
      break;
  }
  switch (v.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !v.AsBool();
    case Kind::Int:
      return v.AsInt() == 0;
    case Kind::Uint:
      return v.AsUint() == 0;
    case Kind::Float:
      return v.AsFloat() == 0;
    case Kind::Text:
      return v.AsText().empty();
    case Kind::Bytes:
      return v.AsBytes().empty();
    case Kind::List:
      return v.AsList().empty();
    case Kind::Map:
      return v.AsMap().empty();
    default:
      return false;
  }
}

// Writes a value by recursion straight into the caller's string. The Value's kind picks the JSON
// form and the static type only refines it; containers hand the element's or field's type down
// with a depth one higher. The first failure is passed up through all levels at once.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Status Write(const Value& v, const TypeDesc* t, size_t depth) {
    if (depth > kMaxJsonDepth)
      return FailText("json: unsupported value: encountered a cycle via " + GoTypeName(t));
    t = Deref(t);
    // From here on a null t means that nothing is known statically, whether it came in as null or
    // as an untyped field.
    if (t && t->kind == TypeKind::Any) t = nullptr;
    switch (v.kind()) {
      case Kind::Null:
        out_ += "null";
        return {};
      case Kind::Bool:
        out_ += v.AsBool() ? "true" : "false";
        return {};
      case Kind::Int:
        out_ += std::to_string(v.AsInt());
        return {};
      case Kind::Uint:
        out_ += std::to_string(v.AsUint());
        return {};
      case Kind::Float: {
        // Without the Float32 type the digits of the widened double would appear: 0.1f would read
        // 0.10000000149011612 instead of 0.1.
        int bits = t && t->kind == TypeKind::Float32 ? 32 : 64;
        double f = v.AsFloat();
        if (std::isnan(f) || std::isinf(f))
          return FailText("json: unsupported value: " + strconv::FormatFloat(f, 'g', -1, bits));
        AppendFloat(out_, f, bits);
        return {};
      }
      case Kind::Text:
        AppendQuoted(out_, v.AsText());
        return {};
      case Kind::Bytes: {
        const Bytes& b = v.AsBytes();
        out_ += '"';
        out_ += Base64Std(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        out_ += '"';
        return {};
      }
      case Kind::Time: {
        const auto& tm = v.AsTime();
        timefmt::Civil c = timefmt::ToCivil(tm);
        if (c.year < 0 || c.year > 9999)
          return FailText(
              "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
              "outside of range [0,9999]");
        out_ += '"';
        out_ += timefmt::RFC3339Nano(tm);
        out_ += '"';
        return {};
      }
      case Kind::List: {
        const TypeDesc* et =
            t && (t->kind == TypeKind::Slice || t->kind == TypeKind::Array) ? t->elem : nullptr;
        out_ += '[';
        bool first = true;
        for (const auto& e : v.AsList()) {
          if (!first) out_ += ',';
          first = false;
          if (auto s = Write(e, et, depth + 1); !s) return s;
        }
        out_ += ']';
        return {};
      }
      case Kind::Map:
        return WriteMap(v, t, depth);
      case Kind::Record:
        return WriteRecord(v.AsRecord(), depth);
      case Kind::Callable:
        return FailText("json: unsupported type: func()");
    }
    return {};
  }

 private:
  std::string& out_;

  // Turns all keys into text before sorting, because the order goes by the text's bytes and not by
  // number: the keys 9 and 10 come out as "10", "9". Values are not copied; kv points into the
  // map, which must stay unchanged meanwhile.
  Status WriteMap(const Value& v, const TypeDesc* t, size_t depth) {
    const Map& m = v.AsMap();
    const TypeDesc* et = t && t->kind == TypeKind::Map ? t->elem : nullptr;
    std::vector<std::pair<std::string, const Value*>> kv;
    kv.reserve(m.size());
    for (const auto& [k, e] : m) {
      switch (k.kind()) {
        case Kind::Text:
          kv.emplace_back(k.AsText(), &e);
          break;
        case Kind::Int:
          kv.emplace_back(std::to_string(k.AsInt()), &e);
          break;
        case Kind::Uint:
          kv.emplace_back(std::to_string(k.AsUint()), &e);
          break;
        case Kind::Bytes:
          kv.emplace_back(std::string(k.AsBytes().begin(), k.AsBytes().end()), &e);
          break;
        default:
          return FailText("json: unsupported type: map[" +
                          std::string(k.kind() == Kind::Float  ? "float64"
                                      : k.kind() == Kind::Bool ? "bool"
                                                               : "interface {}") +
                          "]" + GoTypeName(et));
      }
    }
    // Keys of different kinds can share a text, such as the integer 1 and the text "1". Both are
    // written, and the stable sort keeps them in the map's order.
    std::stable_sort(kv.begin(), kv.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (size_t i = 0; i < kv.size(); i++) {
      if (i > 0) out_ += ',';
      AppendQuoted(out_, kv[i].first);
      out_ += ':';
      if (auto s = Write(*kv[i].second, et, depth + 1); !s) return s;
    }
    out_ += '}';
    return {};
  }

  // Pairs values with field descriptions by position. A value without a description has no JSON
  // name and is passed over, so a record without any description is written as {}.
  Status WriteRecord(const Record& r, size_t depth) {
    out_ += '{';
    bool first = true;
    for (size_t i = 0; i < r.fields.size(); i++) {
      const FieldDesc* fd = r.desc && i < r.desc->fields.size() ? &r.desc->fields[i] : nullptr;
      if (!fd || fd->json == "-") continue;
      // IsEmpty gets the type with its pointers, because a pointer field is judged by null alone.
      // Deref only finds out whether the chain ends in a known type.
      if (fd->omitempty && IsEmpty(r.fields[i], Deref(fd->type) ? fd->type : nullptr)) continue;
      if (!first) out_ += ',';
      first = false;
      AppendQuoted(out_, fd->JsonName());
      out_ += ':';
      if (auto s = Write(r.fields[i], fd->type, depth + 1); !s) return s;
    }
    out_ += '}';
    return {};
  }
};

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Does not roll back: after a failure out still holds the part written before the error.
// MarshalJson works on a string of its own and returns either the full text or the error.
Status AppendJson(std::string& out, const Value& v, const TypeDesc* type) {
  Writer w(out);
  return w.Write(v, type, 0);
}

Result<std::string> MarshalJson(const Value& v, const TypeDesc* type) {
  std::string out;
  if (auto s = AppendJson(out, v, type); !s) return Fail(s.error());
  return out;
}

std::string Base64Std(std::string_view raw) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t n =
        uint32_t(uint8_t(raw[i])) << 16 | uint32_t(uint8_t(raw[i + 1])) << 8 | uint8_t(raw[i + 2]);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  size_t rest = raw.size() - i;
  // The missing bytes count as zero bits. One left-over byte gives two characters and two signs,
  // two give three and one: M (0x4D) splits into 19 and 16 and becomes TQ==, Ma becomes TWE=.
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(raw[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(raw[i + 1])) << 8;
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += rest == 2 ? tbl[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> Base64StdDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t at) {
    return FailText("illegal base64 data at input byte " + std::to_string(at));
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;
  size_t i = 0;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;  // Go skips line breaks
    if (c == '=') break;
    int x = val(c);
    if (x < 0) return bad(i);
    acc = acc << 6 | uint32_t(x);
    if (++n == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      n = 0;
    }
  }
  if (i < text.size()) {
    // padding: exactly what the last group lacks, then nothing but line breaks
    int want = n == 2 ? 2 : n == 3 ? 1 : 0;
    if (want == 0) return bad(i);
    size_t start = i;
    int got = 0;
    for (; i < text.size(); i++) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      // A character after complete padding is reported where it stands, one inside unfinished
      // padding at the first sign.
      if (c != '=' || got == want) return bad(got == want ? i : start);
      got++;
    }
    if (got != want) return bad(text.size());
  } else if (n == 1 || n == 2 || n == 3) {
    return bad(text.size());
  }
  // Two characters hold 12 bits and yield one byte, three hold 18 and yield two; the 4 or 2 bits
  // left over are dropped without a check. For TQ== acc is 19 << 6 | 16 = 1232, and 1232 >> 4 is
  // 77, the letter M.
  if (n == 2) {
    out.push_back(uint8_t(acc >> 4));
  } else if (n == 3) {
    out.push_back(uint8_t(acc >> 10));
    out.push_back(uint8_t(acc >> 2));
  } else if (n == 1) {
    return bad(text.size());
  }
  return out;
}

}  // namespace tavmira::pub
