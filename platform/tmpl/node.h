// Parse trees of the template language, shared by the parser, the executor and the HTML
// escaper. One node type with a tag keeps copying (the escaper rewrites copies) simple.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavmira::platform::tmpl::detail {

enum class NodeType : uint8_t {
  List,
  Text,
  Action,
  Pipe,
  Command,
  Identifier,
  Variable,
  Dot,
  Nil,
  Field,
  Chain,
  Bool,
  Number,
  String,
  If,
  Range,
  With,
  Template,
  Break,
  Continue,
  // Markers returned by the parser only, never stored in a tree.
  End,
  Else,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
  NodeType type;
  int pos = 0;   // byte offset in the parsed text
  int line = 0;  // line of the token, 1-based
  int col = 0;   // byte column of pos within its line, 0-based

  std::string text;                 // Text, Identifier, Number (its source), String (value)
  std::string quoted;               // String: as written
  std::vector<std::string> idents;  // Field, Variable, Chain: the names
  std::vector<NodePtr> kids;        // List: items; Pipe: commands; Command: arguments
  std::vector<NodePtr> decl;        // Pipe: declared variables (Variable nodes)
  bool isAssign = false;            // Pipe: "=" rather than ":="
  NodePtr pipe;                     // Action, If, Range, With, Template (may be null)
  NodePtr list, elseList;           // If, Range, With
  NodePtr sub;                      // Chain: the operand
  bool boolean = false;             // Bool
  bool isInt = false, isUint = false, isFloat = false;  // Number
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  int escaper = -1;  // Identifier: index of an escaping function, set by the escaper

  explicit Node(NodeType t) : type(t) {}
  NodePtr Clone() const;
  std::string String() const;
};

// One named template: its body and the name of the text it was parsed from.
struct Tree {
  std::string name;
  std::string parseName;
  NodePtr root;  // a List
  std::shared_ptr<Tree> Clone() const {
    auto t = std::make_shared<Tree>();
    t->name = name;
    t->parseName = parseName;
    t->root = root ? root->Clone() : nullptr;
    return t;
  }
};
using TreeMap = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

bool IsEmptyTree(const Node* n);

}  // namespace tavmira::platform::tmpl::detail
