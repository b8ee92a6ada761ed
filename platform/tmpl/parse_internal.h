// What the template lexer, the parser and the quoting code share: the tokens of the lexer
// and the character helpers both sides need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavmira::platform::tmpl::detail {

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

// The token as Go's parser names it in errors: EOF, <keyword>, or the quoted text.
std::string TokenString(const Token& t);
// The tokens of a template text; an error ends them with an Error token and EOF.
std::vector<Token> Lex(std::string_view in);

// Printable in Go's sense, for the runes that templates meet; the rest is escaped.
bool IsPrintRune(char32_t r);
// The value of a hexadecimal digit, or -1.
int HexVal(char c);

}  // namespace tavmira::platform::tmpl::detail
