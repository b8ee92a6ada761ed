// The template lexer: text and actions cut into tokens, with trim markers, comments and Go's
// error texts.
#include <fmt/format.h>

#include "platform/tmpl/parse.h"
#include "platform/tmpl/parse_internal.h"

namespace tavmira::platform::tmpl::detail {

// An error message shows a keyword as <end>, while other values are quoted. Quoting is whole up to
// ten bytes; the eleven-byte word identifiers becomes "identifier"... with the dots outside the
// quotes.
std::string TokenString(const Token& t) {
  if (t.typ == Item::EOF_) return "EOF";
  if (t.typ == Item::Error) return t.val;
  // This relies on the order of the Item enum: the keyword items must stay after Item::Keyword.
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

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 name stays in one piece without being
// decoded.
bool IsAlnumByte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80;
}

// Formats a rune for messages: # becomes U+0023 '#', and an unprintable rune shows just its
// number.
std::string RuneU(char32_t r) {
  std::string s = fmt::format("U+{:04X}", unsigned(r));
  if (IsPrintRune(r)) {
    s += " '";
    AppendRune(s, r);
    s += "'";
  }
  return s;
}

// The bytes from start_ up to pos_ are the pending token, and startLine_ is the line it began on.
// inAction_ selects which of TextState and Inside reads next; both go on until done_ is set.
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
    // The tokens are moved out, so a Lexer serves for one run. They own their text and do not
    // depend on the input staying alive.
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
  // Drops the pending bytes without a token. It must follow anything consumed silently, or those
  // bytes would end up in the next token.
  void Skip() {
    start_ = pos_;
    startLine_ = line_;
  }
  // Moving forward goes through here so that line_ stays in step with pos_; it stops at the end of
  // the input.
  void Advance(size_t n) {
    for (size_t k = 0; k < n && pos_ < in_.size(); k++)
      if (in_[pos_++] == '\n') line_++;
  }
  // An error ends the lexing: the message travels as a token, followed by the EOF_ token the
  // parser needs at the end of its list.
  void Error(std::string msg) {
    out_.push_back(Token{Item::Error, int(start_), std::move(msg), startLine_});
    out_.push_back(Token{Item::EOF_, int(pos_), "", line_});
    done_ = true;
  }
  // The cast keeps bytes from 0x80 up positive, so that -1 can stand for the end of input.
  int Peek() const { return pos_ < in_.size() ? (unsigned char)in_[pos_] : -1; }
  bool AtRightDelim(bool& trim) const {
    std::string_view r = in_.substr(pos_);
    // The trim marker needs white space before its dash, so in "x -}}" it trims, but in "3-}}" the
    // dash is lexed as an ordinary part of the action.
    if (r.size() >= 4 && IsSpace(r[0]) && r[1] == '-' && r[2] == '}' && r[3] == '}') {
      trim = true;
      return true;
    }
    trim = false;
    return r.starts_with("}}");
  }
  // Tells whether a name may end here. Since = is not in the list, $x:=1 is accepted but $x=1 is a
  // bad character; a dot is, so .a.b becomes the two fields .a and .b.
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
    // White space must follow the dash, which keeps {{-3}} a negative number rather than a trim
    // marker.
    bool trim = x + 3 < in_.size() && in_[x + 2] == '-' && IsSpace(in_[x + 3]);
    Advance(x - pos_);
    // Only the token's text gets shorter; pos_ has already passed the trimmed white space, so its
    // newlines are counted.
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
      // A comment must fill its whole action; only the closing delimiter, with or without a trim
      // marker, may follow it. No token is produced and the lexer stays in text.
      if (!AtRightDelim(rtrim)) return Error("comment ends before closing delimiter");
      Advance(rtrim ? 4 : 2);
      if (rtrim)
        while (pos_ < in_.size() && IsSpace(in_[pos_])) Advance(1);
      Skip();
      return;
    }
    Advance(2);
    // The token is emitted before the trim marker is consumed, so its text is {{ in both forms.
    Emit(Item::LeftDelim);
    Advance(after);
    Skip();
    paren_ = 0;
    inAction_ = true;
  }

  void Inside() {
    bool trim;
    // This test comes before the white space and sign cases, which would otherwise take the space
    // and dash of a trim marker.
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
        // Gives back the last space, so that the next call sees the whole trim marker. Advance had
        // counted it if it was a newline, hence the correction of line_.
        pos_--;
        if (in_[pos_] == '\n') line_--;
        if (n == 1) return;
      }
      // A run of white space makes one token. The parser needs it to tell .a .b, two arguments,
      // from .a.b, one operand.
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
        // A raw string may span lines; Advance counts them, while the token keeps the line it
        // started on.
        Advance(e + 1 - pos_);
        return Emit(Item::RawString);
      }
      case '$':
        Advance(1);
        return FieldOrVariable(Item::Variable);
      case '.':
        // A digit after the dot makes it a number such as .5 instead of a field.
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
      // Other printable ASCII, such as the comma between range variables, is passed on for the
      // parser to accept or refuse.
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
      // The byte after a backslash is skipped so that an escaped quote does not end the literal.
      // Whether the escape is valid is left to Unquote in the parser.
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
    // The caller has consumed the $ or dot. Standing alone, $ is still a variable, while a lone
    // dot becomes Item::Dot.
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
    // Whole words are compared, so iffy is an identifier although it begins with if.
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

  // Finds the extent of a number; its value is worked out in NewNumber. In 0x1p-2 the prefix
  // selects the hex digits, the run takes 1, and the exponent takes p-2.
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
    // The size of the digit set tells the base: 11 characters is decimal and 23 is hex, so these
    // lengths must change along with the sets.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    // The suffix is taken here so that the parser can refuse complex numbers with its own message.
    Accept("i");
    if (pos_ < in_.size() && IsAlnumByte(in_[pos_])) {
      // Takes in the offending byte so that the message shows it: 3x is reported as "3x".
      Advance(1);
      return Error("bad number syntax: " + Quote(in_.substr(start_, pos_ - start_)));
    }
    Emit(Item::Number);
  }
};

}  // namespace

// The result ends with an EOF_ token, also after an error, so it is not empty even for empty
// input.
std::vector<Token> Lex(std::string_view in) { return Lexer(in).Run(); }

}  // namespace tavmira::platform::tmpl::detail
