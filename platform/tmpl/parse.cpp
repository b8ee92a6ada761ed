// The template lexer and parser: actions, pipelines, control structures and definitions
// turned into trees, with Go's error texts.
#include "platform/tmpl/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tavmira::platform::tmpl::detail {

// ---------------------------------------------------------------- UTF-8 and quoting

char32_t DecodeRune(std::string_view s, size_t i, int& width) {
  auto d = pub::utf8::DecodeRune(s, i);
  width = int(d.size);
  return d.rune;
}

// Printable in Go's sense, for the runes that templates meet; the rest is escaped.
static bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    int w;
    char32_t r = DecodeRune(s, i, w);
    if (r == 0xFFFD && w == 1) {
      out += fmt::format("\\x{:02x}", (unsigned char)s[i]);
      i++;
      continue;
    }
    i += w;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", unsigned(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", unsigned(r));
    } else {
      out += fmt::format("\\U{:08x}", unsigned(r));
    }
  }
  out += '"';
  return out;
}

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape or character of a quoted literal starting at s[i]; appends it to out.
static bool UnquoteChar(std::string_view s, size_t& i, char quote, std::string& out) {
  if (s[i] != '\\') {
    int w;
    DecodeRune(s, i, w);
    out.append(s.substr(i, w));
    i += w;
    return true;
  }
  if (++i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      uint32_t v = 0;
      for (int k = 0; k < n; k++) {
        int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + h;
      }
      i += n;
      if (c == 'x') {
        out += char(v);
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        if (i + 2 > s.size()) return false;
        int v = c - '0';
        for (int k = 0; k < 2; k++) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out += char(v);
        return true;
      }
      return false;
  }
}

bool Unquote(std::string_view q, std::string& out) {
  out.clear();
  if (q.size() < 2 || q.front() != q.back()) return false;
  char quote = q.front();
  std::string_view body = q.substr(1, q.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body)
      if (c != '\r') out += c;
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  size_t i = 0;
  int count = 0;
  while (i < body.size()) {
    if (body[i] == quote || (quote == '"' && body[i] == '\n')) return false;
    if (!UnquoteChar(body, i, quote, out)) return false;
    count++;
  }
  if (quote == '\'' && count != 1) return false;
  return true;
}

// ---------------------------------------------------------------- nodes

NodePtr Node::Clone() const {
  auto n = std::make_unique<Node>(type);
  n->pos = pos;
  n->line = line;
  n->col = col;
  n->text = text;
  n->quoted = quoted;
  n->idents = idents;
  for (const auto& k : kids) n->kids.push_back(k->Clone());
  for (const auto& k : decl) n->decl.push_back(k->Clone());
  n->isAssign = isAssign;
  if (pipe) n->pipe = pipe->Clone();
  if (list) n->list = list->Clone();
  if (elseList) n->elseList = elseList->Clone();
  if (sub) n->sub = sub->Clone();
  n->boolean = boolean;
  n->isInt = isInt;
  n->isUint = isUint;
  n->isFloat = isFloat;
  n->i64 = i64;
  n->u64 = u64;
  n->f64 = f64;
  n->escaper = escaper;
  return n;
}

static std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string Node::String() const {
  switch (type) {
    case NodeType::List: {
      std::string s;
      for (const auto& k : kids) s += k->String();
      return s;
    }
    case NodeType::Text:
      return text;
    case NodeType::Action:
      return "{{" + pipe->String() + "}}";
    case NodeType::Pipe: {
      std::string s;
      if (!decl.empty()) {
        for (size_t i = 0; i < decl.size(); i++) {
          if (i) s += ", ";
          s += decl[i]->String();
        }
        s += isAssign ? " = " : " := ";
      }
      for (size_t i = 0; i < kids.size(); i++) {
        if (i) s += " | ";
        s += kids[i]->String();
      }
      return s;
    }
    case NodeType::Command: {
      std::string s;
      for (size_t i = 0; i < kids.size(); i++) {
        if (i) s += ' ';
        if (kids[i]->type == NodeType::Pipe)
          s += "(" + kids[i]->String() + ")";
        else
          s += kids[i]->String();
      }
      return s;
    }
    case NodeType::Identifier:
      return text;
    case NodeType::Variable:
      return Join(idents, ".");
    case NodeType::Dot:
      return ".";
    case NodeType::Nil:
      return "nil";
    case NodeType::Field:
      return "." + Join(idents, ".");
    case NodeType::Chain: {
      std::string s = sub->type == NodeType::Pipe ? "(" + sub->String() + ")" : sub->String();
      for (const auto& f : idents) s += "." + f;
      return s;
    }
    case NodeType::Bool:
      return boolean ? "true" : "false";
    case NodeType::Number:
      return text;
    case NodeType::String:
      return quoted;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      std::string name = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
      std::string s = "{{" + name + " " + pipe->String() + "}}" + list->String();
      if (elseList) s += "{{else}}" + elseList->String();
      return s + "{{end}}";
    }
    case NodeType::Template:
      if (!pipe) return "{{template " + Quote(text) + "}}";
      return "{{template " + Quote(text) + " " + pipe->String() + "}}";
    case NodeType::Break:
      return "{{break}}";
    case NodeType::Continue:
      return "{{continue}}";
    case NodeType::End:
      return "{{end}}";
    case NodeType::Else:
      return "{{else}}";
  }
  return "";
}

bool IsEmptyTree(const Node* n) {
  if (!n) return true;
  switch (n->type) {
    case NodeType::List:
      for (const auto& k : n->kids)
        if (!IsEmptyTree(k.get())) return false;
      return true;
    case NodeType::Text:
      for (char c : n->text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- lexer

namespace {

enum class Item : uint8_t {
  Error,
  Bool,
  Char,
  CharConstant,
  Assign,
  Declare,
  EOF_,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  Keyword,  // keywords follow
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  TemplateKw,
  With,
};

struct Token {
  Item typ;
  int pos;
  std::string val;
  int line;
};

std::string TokenString(const Token& t) {
  if (t.typ == Item::EOF_) return "EOF";
  if (t.typ == Item::Error) return t.val;
  if (t.typ > Item::Keyword) return "<" + t.val + ">";
  if (t.val.size() > 10) {
    // Go's %.10q: at most ten runes, quoted.
    size_t i = 0;
    for (int n = 0; n < 10 && i < t.val.size(); n++) {
      int w;
      DecodeRune(t.val, i, w);
      i += w;
    }
    return Quote(t.val.substr(0, i)) + "...";
  }
  return Quote(t.val);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnumByte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80;
}

std::string RuneU(char32_t r) {
  std::string s = fmt::format("U+{:04X}", unsigned(r));
  if (IsPrintRune(r)) {
    s += " '";
    AppendRune(s, r);
    s += "'";
  }
  return s;
}

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> Run() {
    while (!done_) {
      if (inAction_)
        Inside();
      else
        TextState();
    }
    return std::move(out_);
  }

 private:
  std::string_view in_;
  size_t pos_ = 0, start_ = 0;
  int line_ = 1, startLine_ = 1;
  bool inAction_ = false, done_ = false;
  int paren_ = 0;
  std::vector<Token> out_;

  void Emit(Item t) {
    out_.push_back(
        Token{t, int(start_), std::string(in_.substr(start_, pos_ - start_)), startLine_});
    Skip();
  }
  void Skip() {
    start_ = pos_;
    startLine_ = line_;
  }
  void Advance(size_t n) {
    for (size_t k = 0; k < n && pos_ < in_.size(); k++)
      if (in_[pos_++] == '\n') line_++;
  }
  void Error(std::string msg) {
    out_.push_back(Token{Item::Error, int(start_), std::move(msg), startLine_});
    out_.push_back(Token{Item::EOF_, int(pos_), "", line_});
    done_ = true;
  }
  int Peek() const { return pos_ < in_.size() ? (unsigned char)in_[pos_] : -1; }
  bool AtRightDelim(bool& trim) const {
    std::string_view r = in_.substr(pos_);
    if (r.size() >= 4 && IsSpace(r[0]) && r[1] == '-' && r[2] == '}' && r[3] == '}') {
      trim = true;
      return true;
    }
    trim = false;
    return r.starts_with("}}");
  }
  bool AtTerminator() const {
    int r = Peek();
    if (r < 0) return true;
    if (IsSpace(char(r))) return true;
    switch (r) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
    }
    return in_.substr(pos_).starts_with("}}");
  }

  void TextState() {
    size_t x = in_.find("{{", pos_);
    if (x == std::string_view::npos) {
      Advance(in_.size() - pos_);
      if (pos_ > start_) Emit(Item::Text);
      out_.push_back(Token{Item::EOF_, int(pos_), "", line_});
      done_ = true;
      return;
    }
    bool trim = x + 3 < in_.size() && in_[x + 2] == '-' && IsSpace(in_[x + 3]);
    Advance(x - pos_);
    size_t end = pos_;
    if (trim)
      while (end > start_ && IsSpace(in_[end - 1])) end--;
    if (end > start_)
      out_.push_back(Token{Item::Text, int(start_), std::string(in_.substr(start_, end - start_)),
                           startLine_});
    Skip();
    // The left delimiter, and perhaps a comment.
    size_t after = trim ? 2 : 0;
    if (in_.substr(pos_ + 2 + after).starts_with("/*")) {
      Advance(2 + after);
      Skip();
      size_t e = in_.find("*/", pos_ + 2);
      if (e == std::string_view::npos) return Error("unclosed comment");
      Advance(e + 2 - pos_);
      bool rtrim;
      if (!AtRightDelim(rtrim)) return Error("comment ends before closing delimiter");
      Advance(rtrim ? 4 : 2);
      if (rtrim)
        while (pos_ < in_.size() && IsSpace(in_[pos_])) Advance(1);
      Skip();
      return;
    }
    Advance(2);
    Emit(Item::LeftDelim);
    Advance(after);
    Skip();
    paren_ = 0;
    inAction_ = true;
  }

  void Inside() {
    bool trim;
    if (AtRightDelim(trim)) {
      if (paren_ != 0) return Error("unclosed left paren");
      if (trim) {
        Advance(2);
        Skip();
      }
      Advance(2);
      Emit(Item::RightDelim);
      if (trim)
        while (pos_ < in_.size() && IsSpace(in_[pos_])) Advance(1);
      Skip();
      inAction_ = false;
      return;
    }
    int r = Peek();
    if (r < 0) return Error("unclosed action");
    if (IsSpace(char(r))) {
      size_t n = 0;
      while (pos_ < in_.size() && IsSpace(in_[pos_])) {
        Advance(1);
        n++;
      }
      // A space that belongs to " -}}" is not a token of its own.
      std::string_view rest = in_.substr(pos_ - 1);
      if (rest.size() >= 4 && rest[1] == '-' && rest.substr(2).starts_with("}}")) {
        pos_--;
        if (in_[pos_] == '\n') line_--;
        if (n == 1) return;
      }
      Emit(Item::Space);
      return;
    }
    switch (r) {
      case '=':
        Advance(1);
        return Emit(Item::Assign);
      case ':':
        Advance(1);
        if (Peek() != '=') return Error("expected :=");
        Advance(1);
        return Emit(Item::Declare);
      case '|':
        Advance(1);
        return Emit(Item::Pipe);
      case '"':
        return Quoted('"', Item::String, "unterminated quoted string");
      case '\'':
        return Quoted('\'', Item::CharConstant, "unterminated character constant");
      case '`': {
        size_t e = in_.find('`', pos_ + 1);
        if (e == std::string_view::npos) return Error("unterminated raw quoted string");
        Advance(e + 1 - pos_);
        return Emit(Item::RawString);
      }
      case '$':
        Advance(1);
        return FieldOrVariable(Item::Variable);
      case '.':
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') return Number();
        Advance(1);
        return FieldOrVariable(Item::Field);
      case '(':
        Advance(1);
        paren_++;
        return Emit(Item::LeftParen);
      case ')':
        Advance(1);
        paren_--;
        if (paren_ < 0) return Error("unexpected right paren");
        return Emit(Item::RightParen);
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) return Number();
    if (IsAlnumByte(r)) return Identifier();
    if (r < 0x80 && r >= 0x20 && r != 0x7F) {
      Advance(1);
      return Emit(Item::Char);
    }
    int w;
    char32_t rr = DecodeRune(in_, pos_, w);
    return Error("unrecognized character in action: " + RuneU(rr));
  }

  void Quoted(char q, Item typ, const char* unterminated) {
    Advance(1);
    for (;;) {
      int c = Peek();
      if (c < 0 || c == '\n') return Error(unterminated);
      Advance(1);
      if (c == '\\') {
        int d = Peek();
        if (d < 0 || d == '\n') return Error(unterminated);
        Advance(1);
      } else if (c == q) {
        break;
      }
    }
    Emit(typ);
  }

  void AlnumRun() {
    while (pos_ < in_.size() && IsAlnumByte(in_[pos_])) Advance(1);
  }

  void BadChar() {
    int w = 1;
    char32_t rr = pos_ < in_.size() ? DecodeRune(in_, pos_, w) : 0;
    Error("bad character " + RuneU(rr));
  }

  void FieldOrVariable(Item typ) {
    if (AtTerminator()) return Emit(typ == Item::Variable ? Item::Variable : Item::Dot);
    AlnumRun();
    if (!AtTerminator()) return BadChar();
    Emit(typ);
  }

  void Identifier() {
    AlnumRun();
    if (!AtTerminator()) return BadChar();
    std::string_view w = in_.substr(start_, pos_ - start_);
    static const std::pair<std::string_view, Item> kw[] = {
        {"block", Item::Block},
        {"break", Item::Break},
        {"continue", Item::Continue},
        {"define", Item::Define},
        {"else", Item::Else},
        {"end", Item::End},
        {"if", Item::If},
        {"nil", Item::Nil},
        {"range", Item::Range},
        {"template", Item::TemplateKw},
        {"with", Item::With},
    };
    for (const auto& [k, t] : kw)
      if (w == k) return Emit(t);
    if (w == "true" || w == "false") return Emit(Item::Bool);
    Emit(Item::Identifier);
  }

  bool Accept(std::string_view set) {
    if (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) {
      Advance(1);
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view set) {
    while (Accept(set)) {
    }
  }

  void Number() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX"))
        digits = "0123456789abcdefABCDEF_";
      else if (Accept("oO"))
        digits = "01234567_";
      else if (Accept("bB"))
        digits = "01_";
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (pos_ < in_.size() && IsAlnumByte(in_[pos_])) {
      Advance(1);
      return Error("bad number syntax: " + Quote(in_.substr(start_, pos_ - start_)));
    }
    Emit(Item::Number);
  }
};

// ---------------------------------------------------------------- parser

struct ParseError {
  std::string msg;
};

// Integers as Go writes them: optional sign, 0x/0o/0b prefixes, leading-0 octal, underscores.
bool ParseGoUint(std::string_view s, uint64_t& out) {
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1] | 0x20;
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return base == 8;  // "0"
  uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = HexVal(c);
    if (d < 0 || d >= base) return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
    any = true;
  }
  out = v;
  return any;
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text,
         const std::function<bool(std::string_view)>& hasFunc, TreeMap& set)
      : name_(name), text_(text), hasFunc_(hasFunc), set_(set) {}

  void Run() {
    toks_ = Lexer(text_).Run();
    auto tree = std::make_shared<Tree>();
    tree->name = std::string(name_);
    tree->parseName = std::string(name_);
    vars_ = {"$"};
    tree->root = NewNode(NodeType::List, Peek().pos);
    while (Peek().typ != Item::EOF_) {
      if (Peek().typ == Item::Error) Unexpected(Next(), "input");
      if (Peek().typ == Item::LeftDelim) {
        size_t save = at_;
        Next();
        if (NextNonSpace().typ == Item::Define) {
          Definition();
          continue;
        }
        at_ = save;
      }
      NodePtr n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) Fail("unexpected " + n->String());
      tree->root->kids.push_back(std::move(n));
    }
    Add(std::move(tree));
  }

 private:
  std::string_view name_, text_;
  const std::function<bool(std::string_view)>& hasFunc_;
  TreeMap& set_;
  std::vector<Token> toks_;
  size_t at_ = 0;
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int depth_ = 0;
  int actionLine_ = 0;
  int lastLine_ = 1;
  std::vector<size_t> lineStarts_;

  static constexpr int kMaxDepth = 1000;  // nesting of blocks and parentheses

  [[noreturn]] void Fail(const std::string& msg) {
    throw ParseError{fmt::format("template: {}:{}: {}", name_, lastLine_, msg)};
  }

  const Token& Peek() { return toks_[std::min(at_, toks_.size() - 1)]; }
  const Token& Next() {
    const Token& t = Peek();
    lastLine_ = t.line;
    at_++;
    return t;
  }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.typ != Item::Space) return t;
    }
  }
  const Token& PeekNonSpace() {
    while (Peek().typ == Item::Space) at_++;
    return Peek();
  }
  void Backup() {
    if (at_ > 0) at_--;
  }

  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    lastLine_ = t.line;
    if (t.typ == Item::Error) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != t.line) {
        extra = fmt::format(" in action started at {}:{}", name_, actionLine_);
        if (t.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Fail(t.val + extra);
    }
    Fail(fmt::format("unexpected {} in {}", TokenString(t), context));
  }
  const Token& Expect(Item want, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.typ != want) Unexpected(t, context);
    return t;
  }

  NodePtr NewNode(NodeType t, int pos) {
    auto n = std::make_unique<Node>(t);
    n->pos = pos;
    size_t p = std::min<size_t>(pos, text_.size());
    if (lineStarts_.empty()) {
      lineStarts_.push_back(0);
      for (size_t i = 0; i < text_.size(); i++)
        if (text_[i] == '\n') lineStarts_.push_back(i + 1);
    }
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), p) - 1;
    n->line = 1 + int(it - lineStarts_.begin());
    n->col = int(p - *it);
    return n;
  }

  void Add(std::shared_ptr<Tree> t) {
    auto it = set_.find(t->name);
    if (it == set_.end() || IsEmptyTree(it->second->root.get())) {
      set_[t->name] = std::move(t);
      return;
    }
    if (!IsEmptyTree(t->root.get()))
      Fail(fmt::format("template: multiple definition of template {}", Quote(t->name)));
  }

  std::string TemplateName(const Token& t, std::string_view context) {
    if (t.typ != Item::String && t.typ != Item::RawString) Unexpected(t, context);
    std::string s;
    if (!Unquote(t.val, s)) Fail("invalid syntax");
    return s;
  }

  // {{define "name"}} ... {{end}}; the "define" has been read.
  void Definition() {
    const char* context = "define clause";
    const Token& t = NextNonSpace();
    std::string n = TemplateName(t, context);
    Expect(Item::RightDelim, context);
    auto saveVars = std::move(vars_);
    vars_ = {"$"};
    auto tree = std::make_shared<Tree>();
    tree->name = n;
    tree->parseName = std::string(name_);
    auto [list, end] = ItemList();
    if (end->type != NodeType::End)
      Fail(fmt::format("unexpected {} in {}", end->String(), context));
    tree->root = std::move(list);
    vars_ = std::move(saveVars);
    Add(std::move(tree));
  }

  std::pair<NodePtr, NodePtr> ItemList() {
    NodePtr list = NewNode(NodeType::List, PeekNonSpace().pos);
    while (PeekNonSpace().typ != Item::EOF_) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else)
        return {std::move(list), std::move(n)};
      list->kids.push_back(std::move(n));
    }
    Fail("unexpected EOF");
  }

  NodePtr TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Item::Text: {
        NodePtr n = NewNode(NodeType::Text, t.pos);
        n->text = t.val;
        return n;
      }
      case Item::LeftDelim: {
        actionLine_ = t.line;
        NodePtr n = Action();
        actionLine_ = 0;
        return n;
      }
      default:
        Unexpected(t, "input");
    }
  }

  NodePtr Action() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Item::Block:
        return BlockControl();
      case Item::Break:
      case Item::Continue: {
        bool isBreak = t.typ == Item::Break;
        int pos = t.pos;
        const Token& r = NextNonSpace();
        if (r.typ != Item::RightDelim) Unexpected(r, isBreak ? "{{break}}" : "{{continue}}");
        if (rangeDepth_ == 0)
          Fail(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        return NewNode(isBreak ? NodeType::Break : NodeType::Continue, pos);
      }
      case Item::Else: {
        const Token& p = PeekNonSpace();
        if (p.typ == Item::If) return NewNode(NodeType::Else, p.pos);
        return NewNode(NodeType::Else, Expect(Item::RightDelim, "else").pos);
      }
      case Item::End:
        return NewNode(NodeType::End, Expect(Item::RightDelim, "end").pos);
      case Item::If:
        return Control(NodeType::If, true, "if");
      case Item::Range:
        return Control(NodeType::Range, false, "range");
      case Item::With:
        return Control(NodeType::With, false, "with");
      case Item::TemplateKw:
        return TemplateControl();
      default:
        break;
    }
    Backup();
    const Token& p = Peek();
    NodePtr a = NewNode(NodeType::Action, p.pos);
    a->pipe = Pipeline("command", Item::RightDelim);
    return a;
  }

  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* pp) : p(pp) {
      if (++p->depth_ > kMaxDepth) p->Fail("max nesting depth exceeded");
    }
    ~DepthGuard() { p->depth_--; }
  };

  NodePtr Control(NodeType type, bool allowElseIf, std::string_view context) {
    DepthGuard g(this);
    size_t mark = vars_.size();
    NodePtr pipe = Pipeline(context, Item::RightDelim);
    NodePtr n = NewNode(type, pipe->pos);
    if (type == NodeType::Range) rangeDepth_++;
    auto [list, next] = ItemList();
    if (type == NodeType::Range) rangeDepth_--;
    NodePtr elseList;
    if (next->type == NodeType::Else) {
      if (allowElseIf && Peek().typ == Item::If) {
        Next();
        elseList = NewNode(NodeType::List, next->pos);
        elseList->kids.push_back(Control(NodeType::If, true, "if"));
      } else {
        auto [el, end] = ItemList();
        if (end->type != NodeType::End) Fail("expected end; found " + end->String());
        elseList = std::move(el);
      }
    }
    vars_.resize(mark);
    n->pipe = std::move(pipe);
    n->list = std::move(list);
    n->elseList = std::move(elseList);
    return n;
  }

  // The name and the optional pipeline of a template or block clause, as a template node.
  NodePtr TemplateHead(const char* context) {
    const Token& t = NextNonSpace();
    int pos = t.pos;
    std::string name = TemplateName(t, context);
    NodePtr n = NewNode(NodeType::Template, pos);
    n->text = name;
    if (NextNonSpace().typ != Item::RightDelim) {
      Backup();
      n->pipe = Pipeline(context, Item::RightDelim);
    }
    return n;
  }

  NodePtr TemplateControl() { return TemplateHead("template clause"); }

  NodePtr BlockControl() {
    DepthGuard g(this);
    const char* context = "block clause";
    NodePtr n = TemplateHead(context);
    std::string name = n->text;
    auto saveVars = std::move(vars_);
    vars_ = {"$"};
    int saveRange = rangeDepth_;
    rangeDepth_ = 0;
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->parseName = std::string(name_);
    auto [list, end] = ItemList();
    if (end->type != NodeType::End)
      Fail(fmt::format("unexpected {} in {}", end->String(), context));
    tree->root = std::move(list);
    vars_ = std::move(saveVars);
    rangeDepth_ = saveRange;
    Add(std::move(tree));
    return n;
  }

  NodePtr NewVariable(int pos, const std::string& val) {
    NodePtr v = NewNode(NodeType::Variable, pos);
    size_t s = 0;
    for (;;) {
      size_t d = val.find('.', s);
      v->idents.push_back(val.substr(s, d == std::string::npos ? std::string::npos : d - s));
      if (d == std::string::npos) break;
      s = d + 1;
    }
    return v;
  }

  NodePtr Pipeline(std::string_view context, Item end) {
    DepthGuard g(this);
    const Token& first = PeekNonSpace();
    NodePtr pipe = NewNode(NodeType::Pipe, first.pos);
    for (;;) {  // declarations
      const Token& v = PeekNonSpace();
      if (v.typ != Item::Variable) break;
      size_t vAt = at_;
      Next();
      const Token& after = Peek();
      const Token& next = PeekNonSpace();
      if (next.typ == Item::Assign || next.typ == Item::Declare) {
        pipe->isAssign = next.typ == Item::Assign;
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
      } else if (next.typ == Item::Char && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
        if (context == "range" && pipe->decl.size() < 2) {
          Item p = PeekNonSpace().typ;
          if (p == Item::Variable || p == Item::RightDelim || p == Item::RightParen) continue;
          Fail("range can only initialize variables");
        }
        Fail(fmt::format("too many declarations in {}", context));
      } else {
        (void)after;
        at_ = vAt;
      }
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.typ == end) {
        if (pipe->kids.empty()) Fail(fmt::format("missing value for {}", context));
        for (size_t i = 1; i < pipe->kids.size(); i++) {
          NodeType k = pipe->kids[i]->kids[0]->type;
          if (k == NodeType::Bool || k == NodeType::Dot || k == NodeType::Nil ||
              k == NodeType::Number || k == NodeType::String)
            Fail(fmt::format("non executable command in pipeline stage {}", i + 1));
        }
        return pipe;
      }
      switch (t.typ) {
        case Item::Bool:
        case Item::CharConstant:
        case Item::Dot:
        case Item::Field:
        case Item::Identifier:
        case Item::Number:
        case Item::Nil:
        case Item::RawString:
        case Item::String:
        case Item::Variable:
        case Item::LeftParen:
          Backup();
          pipe->kids.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  NodePtr Command() {
    NodePtr cmd = NewNode(NodeType::Command, PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      NodePtr op = Operand();
      if (op) cmd->kids.push_back(std::move(op));
      const Token& t = Next();
      if (t.typ == Item::Space) continue;
      if (t.typ == Item::RightDelim || t.typ == Item::RightParen)
        Backup();
      else if (t.typ != Item::Pipe)
        Unexpected(t, "operand");
      break;
    }
    if (cmd->kids.empty()) Fail("empty command");
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    if (Peek().typ == Item::Field) {
      NodePtr chain = NewNode(NodeType::Chain, Peek().pos);
      while (Peek().typ == Item::Field) {
        std::string f = Next().val.substr(1);
        chain->idents.push_back(f);
      }
      switch (node->type) {
        case NodeType::Field:
        case NodeType::Variable: {
          for (auto& f : chain->idents) node->idents.push_back(f);
          node->pos = chain->pos;
          node->line = chain->line;
          node->col = chain->col;
          return node;
        }
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot:
          Fail(fmt::format("unexpected . after term {}", Quote(node->String())));
        default:
          chain->sub = std::move(node);
          return chain;
      }
    }
    return node;
  }

  NodePtr Term() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Item::Identifier: {
        if (!hasFunc_(t.val)) Fail(fmt::format("function {} not defined", Quote(t.val)));
        NodePtr n = NewNode(NodeType::Identifier, t.pos);
        n->text = t.val;
        return n;
      }
      case Item::Dot:
        return NewNode(NodeType::Dot, t.pos);
      case Item::Nil:
        return NewNode(NodeType::Nil, t.pos);
      case Item::Variable: {
        NodePtr v = NewVariable(t.pos, t.val);
        for (const auto& name : vars_)
          if (name == v->idents[0]) return v;
        Fail(fmt::format("undefined variable {}", Quote(v->idents[0])));
      }
      case Item::Field: {
        NodePtr f = NewNode(NodeType::Field, t.pos);
        std::string_view s = std::string_view(t.val).substr(1);
        size_t st = 0;
        for (;;) {
          size_t d = s.find('.', st);
          f->idents.emplace_back(
              s.substr(st, d == std::string_view::npos ? std::string_view::npos : d - st));
          if (d == std::string_view::npos) break;
          st = d + 1;
        }
        return f;
      }
      case Item::Bool: {
        NodePtr b = NewNode(NodeType::Bool, t.pos);
        b->boolean = t.val == "true";
        return b;
      }
      case Item::CharConstant:
      case Item::Number:
        return NewNumber(t);
      case Item::LeftParen: {
        int pos = t.pos;
        NodePtr p = Pipeline("parenthesized pipeline", Item::RightParen);
        (void)pos;
        return p;
      }
      case Item::String:
      case Item::RawString: {
        NodePtr s = NewNode(NodeType::String, t.pos);
        s->quoted = t.val;
        if (!Unquote(t.val, s->text)) Fail("invalid syntax");
        return s;
      }
      default:
        Backup();
        return nullptr;
    }
  }

  NodePtr NewNumber(const Token& t) {
    NodePtr n = NewNode(NodeType::Number, t.pos);
    n->text = t.val;
    const std::string& s = t.val;
    if (t.typ == Item::CharConstant) {
      std::string v;
      if (!Unquote(s, v)) Fail("invalid syntax");
      int w;
      char32_t r = DecodeRune(v, 0, w);
      if (v.size() == 1) r = (unsigned char)v[0];
      n->i64 = r;
      n->u64 = r;
      n->f64 = r;
      n->isInt = n->isUint = n->isFloat = true;
      return n;
    }
    if (!s.empty() && s.back() == 'i')
      Fail(fmt::format("complex numbers are not supported: {}", Quote(s)));
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    uint64_t u = 0;
    if (ParseGoUint(body, u)) {
      if (!neg) {
        n->isUint = true;
        n->u64 = u;
        if (u <= uint64_t(INT64_MAX)) n->isInt = true, n->i64 = int64_t(u);
      } else if (u <= uint64_t(INT64_MAX) + 1) {
        n->isInt = true;
        n->i64 = u == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(u);
        if (u == 0) n->isUint = true;
      }
    }
    if (n->isInt) {
      n->isFloat = true;
      n->f64 = double(n->i64);
    } else if (n->isUint) {
      n->isFloat = true;
      n->f64 = double(n->u64);
    } else {
      std::string clean;
      for (char c : s)
        if (c != '_') clean += c;
      bool hex =
          clean.size() > 2 && (clean[clean[0] == '-' || clean[0] == '+' ? 2 : 1] | 0x20) == 'x';
      char* end = nullptr;
      errno = 0;
      double f = std::strtod(clean.c_str(), &end);
      bool ok = end && *end == '\0' && !clean.empty() && errno != ERANGE;
      if (ok && !hex && clean.find_first_of(".eE") == std::string::npos) ok = false;
      if (ok && hex && clean.find_first_of("pP") == std::string::npos) ok = false;
      if (ok) {
        if (s.find_first_of(".eEpP") == std::string::npos)
          Fail(fmt::format("integer overflow: {}", Quote(s)));
        n->isFloat = true;
        n->f64 = f;
        if (std::fabs(f) < 9.2e18 && double(int64_t(f)) == f) n->isInt = true, n->i64 = int64_t(f);
        if (f >= 0 && f < 1.8e19 && double(uint64_t(f)) == f)
          n->isUint = true, n->u64 = uint64_t(f);
      } else if (s.find_first_of(".eEpP") == std::string::npos && !s.empty() &&
                 std::all_of(body.begin(), body.end(),
                             [](char c) { return (c >= '0' && c <= '9') || c == '_'; })) {
        Fail(fmt::format("integer overflow: {}", Quote(s)));
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat)
      Fail(fmt::format("illegal number syntax: {}", Quote(s)));
    return n;
  }
};

}  // namespace

pub::Result<TreeMap> ParseText(std::string_view name, std::string_view text,
                               const std::function<bool(std::string_view)>& hasFunc) {
  TreeMap set;
  try {
    Parser p(name, text, hasFunc, set);
    p.Run();
  } catch (const ParseError& e) {
    return pub::FailText(e.msg);
  } catch (const std::exception& e) {
    return pub::FailText(fmt::format("template: {}: {}", name, e.what()));
  }
  return set;
}

}  // namespace tavmira::platform::tmpl::detail
