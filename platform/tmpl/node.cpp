// Parse tree nodes: deep copies, the template text a node prints as, and the test for an
// empty template body.
#include "platform/tmpl/node.h"

#include "platform/tmpl/parse.h"

namespace tavmira::platform::tmpl::detail {

// Copies the whole subtree, so changing the copy leaves the original alone. A field added to Node
// must be added here too, or copies lose it.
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
  // These children may be null and stay null in the copy, whereas the entries of kids and decl
  // must not be null.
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

// Rebuilds template text from the tree, recursing into children; the parser uses it in messages
// too. Comments and trim markers are gone, as the lexer does not pass them on.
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
        // A pipeline used as an argument came from parentheses, which the tree does not store, so
        // they are put back.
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
      // The first name of a variable already includes its $, so $x and a give $x.a; field names
      // are stored without dots and need one in front.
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
      // The literal as written keeps a raw string in its backquotes.
      return quoted;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      std::string name = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
      std::string s = "{{" + name + " " + pipe->String() + "}}" + list->String();
      // An else-if is stored as an if inside elseList, so it prints as {{else}}{{if
      // b}}y{{end}}{{end}}.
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

// Null, white space and lists of these count as empty; an action does not, whatever it would
// print. The parser's Add relies on this to let a real body win over a blank one.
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

}  // namespace tavmira::platform::tmpl::detail
