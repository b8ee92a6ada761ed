// The template parser: tokens turned into trees of actions, pipelines, control structures and
// definitions, with Go's error texts.
#include "platform/tmpl/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/tmpl/parse_internal.h"

namespace tavmira::platform::tmpl::detail {

namespace {

// Thrown by Fail to leave the recursive descent from any depth, and turned into a status by
// ParseText.
struct ParseError {
  std::string msg;
};

// Integers as Go writes them: optional sign, 0x/0o/0b prefixes, leading-0 octal, underscores.
bool ParseGoUint(std::string_view s, uint64_t& out) {
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X and 0x are treated alike. Without a prefix
    // letter a leading zero means octal: 010 is 8.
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
    // Tests before multiplying, as the product could wrap. In base 10 with v at
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, but for 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
    any = true;
  }
  out = v;
  // Underscores alone are not a number: 0x_ fails here.
  return any;
}

// A recursive descent over the token list. ItemList reads bodies through TextOrAction and Action,
// and Pipeline reads expressions through Command, Operand and Term, which returns to Pipeline for
// parentheses. The text, the function test and the tree map are held by reference and must outlive
// the parser.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text,
         const std::function<bool(std::string_view)>& hasFunc, TreeMap& set)
      : name_(name), text_(text), hasFunc_(hasFunc), set_(set) {}

  // Reads the top level of a text. Definitions go into the set as they are met, and what remains
  // becomes the tree with the text's own name.
  void Run() {
    toks_ = Lex(text_);
    auto tree = std::make_shared<Tree>();
    tree->name = std::string(name_);
    tree->parseName = std::string(name_);
    vars_ = {"$"};
    tree->root = NewNode(NodeType::List, Peek().pos);
    while (Peek().typ != Item::EOF_) {
      if (Peek().typ == Item::Error) Unexpected(Next(), "input");
      if (Peek().typ == Item::LeftDelim) {
        // Seeing a define takes two tokens of lookahead, so the position is restored when it is
        // something else. As the test is made only here, a define inside another body is refused
        // as an unexpected token.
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
    // The root is added last. If the text also defined its own name and has nothing but white
    // space outside, Add keeps the definition.
    Add(std::move(tree));
  }

 private:
  std::string_view name_, text_;
  const std::function<bool(std::string_view)>& hasFunc_;
  TreeMap& set_;
  std::vector<Token> toks_;
  size_t at_ = 0;
  // The variables in scope, innermost last, spelled with their $.
  std::vector<std::string> vars_;
  // Counts the range bodies around the current position; break and continue need at least one.
  int rangeDepth_ = 0;
  int depth_ = 0;
  // The line of the action being read, or 0 outside of one.
  int actionLine_ = 0;
  int lastLine_ = 1;
  // Offsets where lines begin, filled by the first NewNode.
  std::vector<size_t> lineStarts_;

  static constexpr int kMaxDepth = 1000;  // nesting of blocks and parentheses

  [[noreturn]] void Fail(const std::string& msg) {
    throw ParseError{fmt::format("template: {}:{}: {}", name_, lastLine_, msg)};
  }

  // Past the end the last token, EOF_, is returned again and again, so lookahead needs no bounds
  // checks. This needs toks_ to be non-empty, which Lex ensures.
  const Token& Peek() { return toks_[std::min(at_, toks_.size() - 1)]; }
  // The reference stays valid after at_ moves on, since toks_ is not changed once Run has filled
  // it. Many callers keep such a reference while reading further.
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
  // Steps back one token. After NextNonSpace that is the token it returned, not the space before
  // it.
  void Backup() {
    if (at_ > 0) at_--;
  }

  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    lastLine_ = t.line;
    if (t.typ == Item::Error) {
      std::string extra;
      // The start of the action is added only if it is on another line than the error.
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
    // The EOF_ token lies at the end of the text, and the clamp keeps any offset within it.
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

  // A name may be defined again as long as one of the bodies is empty: an empty old tree is
  // replaced and an empty new one is dropped. Two bodies with content are an error.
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
    // The name must be a literal, in double quotes or backquotes; a variable or pipeline cannot
    // choose the template.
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
    // The body is a template of its own, so it starts with just $ and does not see variables
    // declared around it.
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

  // Reads items up to an end or else and hands that marker back as the second value, because the
  // caller decides which of them is allowed. Running out of input is an error, as a body needs its
  // end.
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
        // The if is left unread for Control to find. PeekNonSpace has skipped the space before it,
        // so a plain Peek there is enough.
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
    // The token belongs to the pipeline, which must read it again from the start.
    Backup();
    const Token& p = Peek();
    NodePtr a = NewNode(NodeType::Action, p.pos);
    a->pipe = Pipeline("command", Item::RightDelim);
    return a;
  }

  // Counts nesting for as long as it is in scope, which bounds the parser's own recursion. If the
  // constructor throws, the destructor does not run and depth_ stays raised, but the throw ends
  // the parse anyway.
  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* pp) : p(pp) {
      if (++p->depth_ > kMaxDepth) p->Fail("max nesting depth exceeded");
    }
    ~DepthGuard() { p->depth_--; }
  };

  NodePtr Control(NodeType type, bool allowElseIf, std::string_view context) {
    DepthGuard g(this);
    // Marks the scope: variables declared in the pipeline or in the branches are cut off again at
    // the end.
    size_t mark = vars_.size();
    NodePtr pipe = Pipeline(context, Item::RightDelim);
    NodePtr n = NewNode(type, pipe->pos);
    // Raised for the body but not for the else branch, where a break belongs to a range further
    // out.
    if (type == NodeType::Range) rangeDepth_++;
    auto [list, next] = ItemList();
    if (type == NodeType::Range) rangeDepth_--;
    NodePtr elseList;
    if (next->type == NodeType::Else) {
      if (allowElseIf && Peek().typ == Item::If) {
        Next();
        elseList = NewNode(NodeType::List, next->pos);
        // For {{if a}}x{{else if b}}y{{end}} the inner call reads the single end, so none is
        // expected here. Each further else-if nests one call deeper and so counts towards
        // kMaxDepth.
        elseList->kids.push_back(Control(NodeType::If, true, "if"));
      } else {
        auto [el, end] = ItemList();
        // A second else lands here, since ItemList stops at it as well.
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
    // With no pipeline the closing delimiter has now been consumed and pipe stays null. Otherwise
    // the token is put back, and Pipeline reads through the delimiter.
    if (NextNonSpace().typ != Item::RightDelim) {
      Backup();
      n->pipe = Pipeline(context, Item::RightDelim);
    }
    return n;
  }

  NodePtr TemplateControl() { return TemplateHead("template clause"); }

  // Combines a definition with a call: the body is added to the set as its own tree, and the
  // template node returned takes its place in the surrounding list.
  NodePtr BlockControl() {
    DepthGuard g(this);
    const char* context = "block clause";
    NodePtr n = TemplateHead(context);
    std::string name = n->text;
    // This comes after TemplateHead, whose pipeline may still use the surrounding variables; the
    // body may not.
    auto saveVars = std::move(vars_);
    vars_ = {"$"};
    int saveRange = rangeDepth_;
    // A break in the body cannot leave a range around the block, because the body is a separate
    // template.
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

  // Splits at dots, so $x.a would give the names $x and a. The first keeps its $, which is the
  // form Term looks up in vars_.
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

  // Reads optional declarations, then commands up to and including the end token. The context is
  // used in messages, but the value "range" also has a meaning below, so the callers' strings
  // matter.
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
        // Only range takes two variables. In $i, $e := .List the comma after $i leads back to the
        // loop for $e, whose := then ends the declarations.
        if (context == "range" && pipe->decl.size() < 2) {
          Item p = PeekNonSpace().typ;
          if (p == Item::Variable || p == Item::RightDelim || p == Item::RightParen) continue;
          Fail("range can only initialize variables");
        }
        Fail(fmt::format("too many declarations in {}", context));
      } else {
        (void)after;
        // It was a plain operand, so reading returns to the variable. This also restores the space
        // after it, which Command needs as a separator.
        at_ = vAt;
      }
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.typ == end) {
        if (pipe->kids.empty()) Fail(fmt::format("missing value for {}", context));
        for (size_t i = 1; i < pipe->kids.size(); i++) {
          // Later stages receive the value of the stage before, which a constant or the dot cannot
          // take: {{1 | 2}} fails at stage 2. Each command has a first child, as Command refuses
          // to return an empty one.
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
      // The operand is null when just a space came before the closer or pipe, as in {{.a }}.
      if (op) cmd->kids.push_back(std::move(op));
      const Token& t = Next();
      // Arguments must be separated by space: f (.a) is a call with one argument, but f(.a) fails
      // at the parenthesis.
      if (t.typ == Item::Space) continue;
      // The closer is put back for Pipeline to see, while a pipe sign is consumed, since it merely
      // ends this command.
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
    // Peek does not skip spaces, so only fields directly attached to the term are joined to it.
    if (Peek().typ == Item::Field) {
      NodePtr chain = NewNode(NodeType::Chain, Peek().pos);
      while (Peek().typ == Item::Field) {
        std::string f = Next().val.substr(1);
        chain->idents.push_back(f);
      }
      switch (node->type) {
        case NodeType::Field:
        case NodeType::Variable: {
          // Fields extend a field or variable in place: .a followed by .b becomes one node with
          // the names a and b, positioned at .b.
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
          // For other terms, such as a parenthesized pipeline in (f .x).a, the operand is kept in
          // sub and the names are applied to it.
          chain->sub = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Reads one operand without trailing fields. Functions and variables must be known at this
  // point, so a misspelled name fails when parsing rather than when executing.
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
        // Null means that no operand starts here; the token is left for Command to judge.
        Backup();
        return nullptr;
    }
  }

  // Fills in each of the signed, unsigned and floating readings that suits the literal, so several
  // flags may be set at once: 7 gets all three, -7 no unsigned one and 1.5 just the float.
  NodePtr NewNumber(const Token& t) {
    NodePtr n = NewNode(NodeType::Number, t.pos);
    n->text = t.val;
    const std::string& s = t.val;
    if (t.typ == Item::CharConstant) {
      std::string v;
      if (!Unquote(s, v)) Fail("invalid syntax");
      int w;
      char32_t r = DecodeRune(v, 0, w);
      // A single byte stands for itself, which matters for one from 0x80 up, as that is not valid
      // UTF-8 alone.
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
        // The magnitude 2^63 does not fit in int64_t, so the lowest value cannot be made by
        // negation.
        n->i64 = u == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(u);
        // Negative zero is also a valid unsigned zero.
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
      // strtod stops at an underscore, so they are removed first.
      std::string clean;
      for (char c : s)
        if (c != '_') clean += c;
      bool hex =
          clean.size() > 2 && (clean[clean[0] == '-' || clean[0] == '+' ? 2 : 1] | 0x20) == 'x';
      char* end = nullptr;
      errno = 0;
      double f = std::strtod(clean.c_str(), &end);
      // The whole text must be consumed and the value be in range: 1e400 sets ERANGE and ends as
      // illegal syntax.
      bool ok = end && *end == '\0' && !clean.empty() && errno != ERANGE;
      // Without a point or exponent this was an integer that ParseGoUint refused. Taking it as a
      // float would silently round 18446744073709551616 instead of reporting the overflow.
      if (ok && !hex && clean.find_first_of(".eE") == std::string::npos) ok = false;
      // A hex float needs its binary exponent: 0x1p4 is 16, but 0x1.8 is refused.
      if (ok && hex && clean.find_first_of("pP") == std::string::npos) ok = false;
      if (ok) {
        if (s.find_first_of(".eEpP") == std::string::npos)
          Fail(fmt::format("integer overflow: {}", Quote(s)));
        n->isFloat = true;
        n->f64 = f;
        // A float with a whole value also serves as an integer: 1e3 becomes 1000. The bound is
        // tested first because converting a value outside the range of int64_t is undefined; the
        // unsigned case below does the same.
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

// Parses one text into a new set of trees. Duplicate names are therefore detected within this text
// alone, and on failure the trees collected so far are discarded and the caller gets the message.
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
