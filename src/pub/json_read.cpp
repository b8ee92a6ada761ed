// The JSON reader over nlohmann-json with Go's decoding rules and error texts, and the
// shaping of parsed values for a static type.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "pub/format.h"
#include "pub/json.h"
#include "pub/json_internal.h"
#include "pub/strconv.h"
#include "pub/timefmt.h"
#include "pub/utf8.h"

namespace tavmira::pub {

// The value types, the nesting bound and the type names.
using namespace jsonimpl;

namespace {

// ---- reader ----

class Builder {
 public:
  // Receives the parser's events one by one and grows the value tree from them; a callback returns
  // false to stop the parse. A refusal of the builder's own is left in err, one found by the
  // parser in the members that parse_error fills, and ParseJson looks at err first.
  explicit Builder(NumberMode mode) : mode_(mode) {}

  Value root;
  std::string err;  // set when the builder itself stopped the parse

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  // nlohmann reports integers with a minus sign here and the others to number_unsigned. Float mode
  // rounds beyond 2^53, so -9007199254740993 turns into -9007199254740992, which the other two
  // modes avoid.
  bool number_integer(int64_t v) {
    switch (mode_) {
      case NumberMode::Float:
        return Put(Value(double(v)));
      case NumberMode::Exact:
        return Put(Value(v));
      case NumberMode::Text:
        return Put(Value(std::to_string(v)));
    }
    return false;
  }
  bool number_unsigned(uint64_t v) {
    switch (mode_) {
      case NumberMode::Float:
        return Put(Value(double(v)));
      case NumberMode::Exact:
        // Brings an integer that fits a signed 64-bit number to Int, so ShapeInt needs to accept
        // that kind only. 9223372036854775807 becomes Int, the next one up stays Uint.
        return Put(v <= uint64_t(std::numeric_limits<int64_t>::max()) ? Value(int64_t(v))
                                                                      : Value(v));
      case NumberMode::Text:
        return Put(Value(std::to_string(v)));
    }
    return false;
  }
  // Gets fractions, exponents and integers too long for 64 bits, for which nlohmann falls back to
  // a double. Text mode stores the literal instead of v, so 1.50 stays "1.50" and a 30-digit
  // integer keeps its digits.
  bool number_float(double v, const std::string& literal) {
    if (mode_ == NumberMode::Text) return Put(Value(literal));
    if (std::isinf(v)) {
      // Go refuses a number that overflows a float64
      err = "json: cannot unmarshal number " + literal + " into Go value of type float64";
      return false;
    }
    return Put(Value(v));
  }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) {
    // Counts the containers already open: the 1000th still opens, the 1001st ends the parse.
    if (stack_.size() >= kMaxJsonDepth) {
      err = "exceeded max depth";
      return false;
    }
    stack_.emplace_back(Map{});
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  // The finished object leaves both stacks before Put runs, because Put attaches to whatever is
  // then on top: the parent container and, if that is an object, the parent's pending key.
  // Repeated keys are settled here, once all members are known.
  bool end_object() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    Dedupe(v.AsMap());
    return Put(std::move(v));
  }
  bool start_array(size_t) {
    if (stack_.size() >= kMaxJsonDepth) {
      err = "exceeded max depth";
      return false;
    }
    stack_.emplace_back(List{});
    // An array has no keys, but the empty entry keeps keys_ level with stack_, so that end_array
    // can pop both and find the enclosing object's key on top again.
    keys_.emplace_back();
    return true;
  }
  bool end_array() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Put(std::move(v));
  }
  bool parse_error(size_t position, const std::string& last_token,
                   const nlohmann::json::exception& ex) {
    error_pos_ = position;
    last_token_ = last_token;
    what_ = ex.what();
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  size_t error_pos() const { return error_pos_; }
  const std::string& what() const { return what_; }
  const std::string& last_token() const { return last_token_; }

 private:
  NumberMode mode_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  bool failed_ = false;
  size_t error_pos_ = 0;
  std::string last_token_, what_;

  // Places a finished value: with no container open it is the root, otherwise the innermost list
  // takes it as an element or the innermost map under the key last announced. That key is moved
  // out; key() assigns a new one before the next member.
  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind() == Kind::List)
      top.AsList().push_back(std::move(v));
    else
      top.AsMap().emplace_back(Value(std::move(keys_.back())), std::move(v));
    return true;
  }

  // A repeated key keeps its last value, at the place of its first appearance.
  static void Dedupe(Map& m) {
    if (m.size() < 2) return;
    // The first pass only looks for a repeat, with views into m instead of copied keys, and an
    // object without one stays untouched.
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(m.size());
    bool dup = false;
    for (size_t i = 0; i < m.size(); i++) {
      auto [it, fresh] = first.emplace(m[i].first.AsText(), i);
      if (!fresh) dup = true;
    }
    if (!dup) return;
    Map out;
    // Owns its keys, as the entries of m are moved away during the loop. {"a":1,"b":2,"a":3} puts
    // a at place 0 and b at place 1, then overwrites place 0, which leaves a:3, b:2.
    std::unordered_map<std::string, size_t> at;
    for (auto& kv : m) {
      auto it = at.find(kv.first.AsText());
      if (it != at.end()) {
        out[it->second].second = std::move(kv.second);
      } else {
        at.emplace(kv.first.AsText(), out.size());
        out.push_back(std::move(kv));
      }
    }
    m = std::move(out);
  }
};

// Borrows the escapes of strconv::Quote and swaps its double quotes for single ones. The two quote
// characters are handled first since they change roles: inside single quotes ' needs the backslash
// and " does not.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = strconv::Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Go's texts for the syntax errors nlohmann reports (its messages name the context; the
// offending token is the one that ends at the reported position).
Error SyntaxError(std::string_view text, const Builder& b) {
  // The position counts in the text the parser was given, so text must be that same text, after
  // all of ParseJson's rewriting. The tests below look for fixed phrases in nlohmann's message and
  // depend on its wording.
  const std::string& what = b.what();
  auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
  // nlohmann also counts the read that meets the end of the input, so its position can lie one
  // past the text. After the clamp text[end - 1] is the last byte of the bad token.
  size_t end = std::min(b.error_pos(), text.size());
  // the start of the token that ends at end
  auto tokenStart = [&]() -> size_t {
    // Go names a token's first byte while nlohmann stops after its last, so this walks back over
    // digits or letters: in [1 23] end is 5 and the result is 3, the byte 2. It needs end above
    // zero. A string token needs no walk, as it ends in the same quote it begins with.
    size_t i = end - 1;
    auto numeric = [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    auto alpha = [](char c) { return c >= 'a' && c <= 'z'; };
    if (numeric(text[i]))
      while (i > 0 && numeric(text[i - 1])) i--;
    else if (alpha(text[i]))
      while (i > 0 && alpha(text[i - 1])) i--;
    return i;
  };
  if (has("number overflow")) {
    size_t st = end > 0 ? tokenStart() : 0;
    return Error::New("json: cannot unmarshal number " + std::string(text.substr(st, end - st)) +
                      " into Go value of type float64");
  }
  // This phrase also contains "end of input", so the flag keeps text after a complete value apart
  // from input that stops too early.
  bool trailing = has("; expected end of input");
  if (has("invalid literal") && end > 0) {
    size_t st = end - 1;  // the letters of the literal end at or just before the bad byte
    while (st > 0 && text[st - 1] >= 'a' && text[st - 1] <= 'z') st--;
    std::string_view tok = text.substr(st, end - st);
    // For trux the fourth byte x differs from the e of true, which gives: invalid character 'x' in
    // literal true (expecting 'e'). A word that starts like none of the three falls through to the
    // later tests.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (tok.empty() || tok[0] != lit[0]) continue;
      for (size_t i = 1; i < lit.size(); i++) {
        // Go reads past the end of the input as a blank here
        char c = i < tok.size() ? tok[i] : (st + i < text.size() ? text[st + i] : ' ');
        if (c != lit[i])
          return Error::New("invalid character " + QuoteChar(c) + " in literal " +
                            std::string(lit) + " (expecting " + QuoteChar(lit[i]) + ")");
      }
    }
  }
  // With end at 0 there is no byte to name, so this return must stay ahead of the text[end - 1]
  // accesses below.
  if (!trailing && (has("end of input") || has("missing closing quote") ||
                    b.error_pos() > text.size() || end == 0))
    return Error::New("unexpected end of JSON input");
  if (has("invalid string")) {
    std::string ch = QuoteChar(text[end - 1]);
    if (has("must be followed by 4 hex digits"))
      return Error::New("invalid character " + ch + " in \\u hexadecimal character escape");
    if (has("after backslash"))
      return Error::New("invalid character " + ch + " in string escape code");
    return Error::New("invalid character " + ch + " in string literal");
  }
  if (has("invalid number"))
    return Error::New("invalid character " + QuoteChar(text[end - 1]) + " in numeric literal");
  size_t st = tokenStart();
  // "01": the value is the 0, the 1 is what follows it
  if (trailing && text[st] == '0' && st + 1 < end && text[st + 1] >= '0' && text[st + 1] <= '9')
    st++;
  std::string ch = QuoteChar(text[st]);
  if (trailing) return Error::New("invalid character " + ch + " after top-level value");
  // The longer phrases must be tested first: "parsing object" is also part of "parsing object key"
  // and "parsing object separator".
  if (has("parsing object key"))
    return Error::New("invalid character " + ch + " looking for beginning of object key string");
  if (has("parsing object separator"))
    return Error::New("invalid character " + ch + " after object key");
  if (has("parsing object"))
    return Error::New("invalid character " + ch + " after object key:value pair");
  if (has("parsing array")) return Error::New("invalid character " + ch + " after array element");
  return Error::New("invalid character " + ch + " looking for beginning of value");
}

}  // namespace

// ---- shaping parsed values for a static type ----

bool JsonNullSets(const TypeDesc* t) {
  // A missing type counts as untyped and accepts null. False covers scalars, times, records and
  // arrays, for which FromJson and ShapeRecord skip a null.
  if (!t) return true;
  switch (t->kind) {
    case TypeKind::Any:
    case TypeKind::Pointer:
    case TypeKind::Map:
    case TypeKind::Slice:
    case TypeKind::Bytes:
      return true;
    default:
      return false;
  }
}

namespace {

bool NullSets(const TypeDesc* t) { return JsonNullSets(t); }

// Turns a tree parsed with exact numbers into the one a static type asks for, building a new tree
// and leaving the input alone. Shape descends along value and type together, while struct_ and
// fields_ record where it stands for Mismatch to name. The first error ends the whole run.
class Shaper {
 public:
  explicit Shaper(NumberMode untyped) : untyped_(untyped) {}

  // Shapes v for t. A null for a type that null does not change comes back as null too; the
  // record shaper drops such members.
  Result<Value> Shape(const Value& v, const TypeDesc* t) {
    if (!t || t->kind == TypeKind::Any) return Untyped(v);
    if (v.IsNull()) return Value();
    switch (t->kind) {
      case TypeKind::Bool:
        if (v.kind() != Kind::Bool) return Mismatch(v, t);
        return v;
      case TypeKind::Int:
      case TypeKind::Int8:
      case TypeKind::Int16:
      case TypeKind::Int32:
      case TypeKind::Int64:
        return ShapeInt(v, t);
      case TypeKind::Uint:
      case TypeKind::Uint8:
      case TypeKind::Uint16:
      case TypeKind::Uint32:
      case TypeKind::Uint64:
        return ShapeUint(v, t);
      case TypeKind::Float32:
      case TypeKind::Float64: {
        if (!v.IsNumber()) return Mismatch(v, t);
        double d = *v.ToFloat();
        // A number beyond the float range, 1e39 for instance, is refused; a mere loss of digits is
        // accepted.
        if (t->kind == TypeKind::Float32 && std::fabs(d) > std::numeric_limits<float>::max())
          return Mismatch(v, t);
        return Value(d);
      }
      case TypeKind::String:
        if (v.kind() != Kind::Text) return Mismatch(v, t);
        return v;
      case TypeKind::Bytes: {
        if (v.kind() == Kind::Text) {
          auto b = Base64StdDecode(v.AsText());
          if (!b) return Fail(b.error());
          return Value(std::move(*b));
        }
        // An array of numbers is taken for bytes too. Each element goes through the uint8 range
        // check, so [1,255] passes and [256] fails.
        if (v.kind() == Kind::List) {
          Bytes out;
          static const TypeDesc u8{TypeKind::Uint8, nullptr, nullptr, nullptr, 0, "uint8"};
          for (const auto& e : v.AsList()) {
            auto x = ShapeUint(e, &u8);
            if (!x) return x;
            out.push_back(uint8_t(x->IsNull() ? 0 : x->AsUint()));
          }
          return Value(std::move(out));
        }
        return Mismatch(v, t);
      }
      case TypeKind::Time: {
        if (v.kind() != Kind::Text) return Mismatch(v, t);
        auto tm = timefmt::ParseRFC3339(v.AsText());
        if (!tm) return Fail(tm.error());
        return Value(std::move(*tm));
      }
      case TypeKind::Slice:
      case TypeKind::Array: {
        if (v.kind() != Kind::List) return Mismatch(v, t);
        List out;
        out.reserve(v.AsList().size());
        for (const auto& e : v.AsList()) {
          auto x = Shape(e, t->elem);
          if (!x) return x;
          out.push_back(std::move(*x));
        }
        return Value(std::move(out));
      }
      case TypeKind::Map: {
        if (v.kind() != Kind::Map) return Mismatch(v, t);
        Map out;
        for (const auto& [k, e] : v.AsMap()) {
          auto key = ShapeKey(k.AsText(), t->key);
          if (!key) return key;
          auto x = Shape(e, t->elem);
          if (!x) return x;
          out.emplace_back(std::move(*key), std::move(*x));
        }
        return Value(std::move(out));
      }
      case TypeKind::Pointer:
        return Shape(v, t->elem);
      case TypeKind::Record:
        return ShapeRecord(v, t);
      case TypeKind::Func:
        return Mismatch(v, t);
      default:
        return Untyped(v);
    }
  }

 private:
  NumberMode untyped_;
  std::string struct_;               // innermost record being filled
  std::vector<std::string> fields_;  // JSON names from the outermost record

  // Converts untyped parts from the exact parse to the caller's mode, at every depth: 7 becomes
  // the double 7 in Float mode and "7" in Text mode, and stays Int in Exact mode.
  Value Untyped(const Value& v) {
    switch (v.kind()) {
      case Kind::Int:
        if (untyped_ == NumberMode::Float) return Value(double(v.AsInt()));
        if (untyped_ == NumberMode::Text) return Value(std::to_string(v.AsInt()));
        return v;
      case Kind::Uint:
        if (untyped_ == NumberMode::Float) return Value(double(v.AsUint()));
        if (untyped_ == NumberMode::Text) return Value(std::to_string(v.AsUint()));
        return v;
      case Kind::Float:
        if (untyped_ == NumberMode::Text)
          return Value(strconv::FormatFloat(v.AsFloat(), 'g', -1, 64));
        return v;
      case Kind::List: {
        List out;
        for (const auto& e : v.AsList()) out.push_back(Untyped(e));
        return Value(std::move(out));
      }
      case Kind::Map: {
        Map out;
        for (const auto& [k, e] : v.AsMap()) out.emplace_back(k, Untyped(e));
        return Value(std::move(out));
      }
      default:
        return v;
    }
  }

  // Go names a number's literal only where a number met a numeric type it did not fit.
  static std::string Describe(const Value& v, bool literal) {
    switch (v.kind()) {
      case Kind::Bool:
        return "bool";
      case Kind::Text:
        return "string";
      case Kind::List:
        return "array";
      case Kind::Map:
        return "object";
      case Kind::Int:
        return literal ? "number " + std::to_string(v.AsInt()) : "number";
      case Kind::Uint:
        return literal ? "number " + std::to_string(v.AsUint()) : "number";
      case Kind::Float:
        return literal ? "number " + strconv::FormatFloat(v.AsFloat(), 'g', -1, 64) : "number";
      default:
        return "null";
    }
  }

  std::unexpected<Error> Mismatch(const Value& v, const TypeDesc* t) {
    std::string where;
    // struct_ names the innermost record, while the path starts at the outermost field: a wrong b
    // in record U, itself field a of T, reads "Go struct field U.a.b".
    if (!struct_.empty() || !fields_.empty()) {
      std::string path;
      for (const auto& f : fields_) path += (path.empty() ? "" : ".") + f;
      where = "Go struct field " + struct_ + "." + path;
    } else {
      where = "Go value";
    }
    // Relies on the number kinds lying side by side in TypeKind, from Int to Float64.
    bool numeric = t->kind >= TypeKind::Int && t->kind <= TypeKind::Float64;
    return FailText("json: cannot unmarshal " + Describe(v, numeric && v.IsNumber()) + " into " +
                    where + " of type " + GoTypeName(t));
  }

  Result<Value> ShapeInt(const Value& v, const TypeDesc* t) {
    // Literals with a fraction or an exponent were parsed as Float, so 1.0 is refused as well, and
    // a Uint here is already above the signed range.
    if (v.kind() != Kind::Int) return Mismatch(v, t);
    int64_t x = v.AsInt();
    int bits = t->kind == TypeKind::Int8    ? 8
               : t->kind == TypeKind::Int16 ? 16
               : t->kind == TypeKind::Int32 ? 32
                                            : 64;
    // For 8 bits the range is -128 to 127. Testing bits < 64 first keeps the shifts within
    // int64_t; at 64 bits x fits by its own type.
    if (bits < 64 && (x < -(int64_t(1) << (bits - 1)) || x >= (int64_t(1) << (bits - 1))))
      return Mismatch(v, t);
    return v;
  }

  Result<Value> ShapeUint(const Value& v, const TypeDesc* t) {
    uint64_t x;
    // Numbers up to the signed maximum arrive as Int and larger ones as Uint; both leave here as
    // Uint.
    if (v.kind() == Kind::Uint)
      x = v.AsUint();
    else if (v.kind() == Kind::Int && v.AsInt() >= 0)
      x = uint64_t(v.AsInt());
    else
      return Mismatch(v, t);
    int bits = t->kind == TypeKind::Uint8    ? 8
               : t->kind == TypeKind::Uint16 ? 16
               : t->kind == TypeKind::Uint32 ? 32
                                             : 64;
    // For 8 bits 255 passes and 256 does not. A shift by 64 would be undefined, hence the guard.
    if (bits < 64 && x >= (uint64_t(1) << bits)) return Mismatch(v, t);
    return Value(x);
  }

  Result<Value> ShapeKey(const std::string& k, const TypeDesc* kt) {
    if (!kt) return Value(k);
    switch (kt->kind) {
      case TypeKind::Int:
      case TypeKind::Int8:
      case TypeKind::Int16:
      case TypeKind::Int32:
      case TypeKind::Int64:
      case TypeKind::Uint:
      case TypeKind::Uint8:
      case TypeKind::Uint16:
      case TypeKind::Uint32:
      case TypeKind::Uint64: {
        // JSON keys are text, so an integer key is read by running the parser over it: "12" gives
        // Int 12, while "1.5" and "x" are refused before the range check.
        auto parsed = ParseJson(k, {NumberMode::Exact, false});
        if (!parsed || !(parsed->kind() == Kind::Int || parsed->kind() == Kind::Uint))
          return FailText("json: cannot unmarshal number " + k + " into Go value of type " +
                          GoTypeName(kt));
        return kt->kind <= TypeKind::Int64 ? ShapeInt(*parsed, kt) : ShapeUint(*parsed, kt);
      }
      default:
        return Value(k);
    }
  }

  Result<Value> ShapeRecord(const Value& v, const TypeDesc* t) {
    const RecordDesc* desc = t->record;
    if (v.kind() != Kind::Map || !desc) return Mismatch(v, t);
    // Put back on both ways out, so that errors in later fields of the enclosing record name that
    // record again.
    std::string saved = struct_;
    struct_ = desc->name;
    Map out;
    std::vector<bool> seen(desc->fields.size(), false);
    for (const auto& [k, e] : v.AsMap()) {
      const std::string& key = k.AsText();
      int at = -1;
      // Two rounds, so that an exact match anywhere wins over one that differs only in case: with
      // fields a and A, the member A reaches the second field.
      for (size_t i = 0; i < desc->fields.size() && at < 0; i++)
        if (desc->fields[i].json != "-" && desc->fields[i].JsonName() == key) at = int(i);
      for (size_t i = 0; i < desc->fields.size() && at < 0; i++)
        if (desc->fields[i].json != "-" &&
            platform::value::EqualFold(desc->fields[i].JsonName(), key))
          at = int(i);
      if (at < 0) continue;  // unknown members are ignored
      const FieldDesc& fd = desc->fields[at];
      // Skipping the member also means that an earlier one for the same field keeps its value:
      // {"a":1,"A":null} leaves 1 for an int field a.
      if (e.IsNull() && !NullSets(fd.type)) continue;
      fields_.push_back(fd.JsonName());
      auto x = Shape(e, fd.type);
      fields_.pop_back();
      if (!x) {
        struct_ = saved;
        return x;
      }
      // the key is the field's own name, which FromValue matches first
      if (seen[at]) {
        // Two spellings of one name can reach the same field; the later value replaces the
        // earlier.
        for (auto& kv : out)
          if (kv.first.AsText() == fd.name) kv.second = std::move(*x);
      } else {
        seen[at] = true;
        out.emplace_back(Value(fd.name), std::move(*x));
      }
    }
    struct_ = saved;
    // FromValue looks fields up in map order; keep the description's order
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      return desc->Find(a.first.AsText()) < desc->Find(b.first.AsText());
    });
    return Value(std::move(out));
  }
};

// Go reads a \u escape of a lone UTF-16 surrogate as U+FFFD, where nlohmann refuses the
// text; rewrite such escapes before parsing. Returns false when there are none.
bool FixSurrogates(std::string_view text, std::string& out) {
  auto hex4 = [&](size_t at, unsigned& v) {
    if (at + 4 > text.size()) return false;
    v = 0;
    for (size_t k = at; k < at + 4; k++) {
      char c = text[k];
      unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                          : 16u;
      if (d == 16) return false;
      v = v * 16 + d;
    }
    return true;
  };
  bool changed = false, in = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in) {
      in = c == '"';
      continue;
    }
    if (c == '"') {
      in = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      i++;  // skip the escaped character
      continue;
    }
    unsigned v;
    // Broken hex digits are left in place for the parser to report.
    if (!hex4(i + 2, v)) continue;
    bool lone = false;
    if (v >= 0xD800 && v <= 0xDBFF) {
      unsigned w;
      bool pair = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                  hex4(i + 8, w) && w >= 0xDC00 && w <= 0xDFFF;
      if (pair) {
        i += 11;
        continue;
      }
      lone = true;
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      out.append(text.substr(copied, i - copied));
      out += "\\ufffd";
      copied = i + 6;
      changed = true;
    }
    i += 5;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

}  // namespace

namespace {
// Rewrites number literals that overflow a double as JSON strings of the same text; false when
// there are none.
bool QuoteHugeNumbers(std::string_view text, std::string& out) {
  bool changed = false, in_str = false;
  out.clear();
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_str) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_str = false;
      i++;
      continue;
    }
    if (c == '"') {
      in_str = true;
      out += c;
      i++;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      while (j < text.size() &&
             (std::isdigit((unsigned char)text[j]) || text[j] == '.' || text[j] == 'e' ||
              text[j] == 'E' || text[j] == '+' || text[j] == '-'))
        j++;
      std::string tok(text.substr(i, j - i));
      // Only the size matters: a 400-digit integer gives infinity and is quoted, while a 100-digit
      // one stays a number, whose literal number_float then keeps.
      double d = std::strtod(tok.c_str(), nullptr);
      if (std::isinf(d)) {
        out += '"';
        out += tok;
        out += '"';
        changed = true;
      } else {
        out += tok;
      }
      i = j;
      continue;
    }
    out += c;
    i++;
  }
  return changed;
}
}  // namespace

Result<Value> ParseJson(std::string_view text, const ParseOptions& opt) {
  // A plain string, the value stored most: with no escape, quote, control or non-ASCII byte
  // inside, its bytes are the value the parser would give.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string_view in = text.substr(1, text.size() - 2);
    if (std::all_of(in.begin(), in.end(), [](char c) {
          auto u = static_cast<uint8_t>(c);
          return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
        }))
      return Value(std::string(in));
  }
  // The strings fixed, unpaired and quoted own the bytes that text views after each rewrite, so
  // they are declared outside the if blocks and live until the parse and its error text are done.
  // UTF-8 is repaired because nlohmann refuses malformed bytes.
  std::string fixed;
  if (!utf8::Valid(text)) {
    fixed = utf8::ToValid(text);
    text = fixed;
  }
  std::string unpaired;
  if (text.find("\\u") != std::string_view::npos && FixSurrogates(text, unpaired)) text = unpaired;
  bool blank = std::all_of(text.begin(), text.end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return FailText("unexpected end of JSON input");
  // nlohmann refuses numbers beyond a double before any callback sees them; kept as text,
  // such numbers (RSA moduli, for one) travel as the strings they will become anyway.
  std::string quoted;
  if (opt.numbers == NumberMode::Text && QuoteHugeNumbers(text, quoted)) text = quoted;
  Builder b(opt.numbers);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json,
                                   !opt.allowTrailing);
  } catch (const std::exception& e) {
    return FailText(std::string("json: ") + e.what());
  }
  if (!ok) {
    // A callback that returns false ends the parse without a call to parse_error, so the builder's
    // own text is tested first.
    if (!b.err.empty()) return FailText(b.err);
    if (b.failed()) return Fail(SyntaxError(text, b));
    return FailText("unexpected end of JSON input");
  }
  return std::move(b.root);
}

Result<Value> ParseJsonAs(std::string_view text, const TypeDesc* type, const ParseOptions& opt) {
  ParseOptions exact = opt;
  // Exact whatever the caller asked, since a detour over double would damage large integers before
  // their field type is known. The caller's mode goes to the Shaper, for the untyped parts only.
  exact.numbers = NumberMode::Exact;
  auto v = ParseJson(text, exact);
  if (!v) return v;
  Shaper s(opt.numbers);
  // A null document skips shaping; FromJson asks JsonNullSets whether it changes the target.
  if (v->IsNull()) return Value();
  return s.Shape(*v, type);
}

}  // namespace tavmira::pub
