// The rewriting pass of the HTML template escaper: it walks each tree in context, adds the
// escaping function of every action, and copies templates called in other contexts.
#include "platform/tmpl/escape_internal.h"

namespace tavmira::platform::tmpl::detail {

using namespace esc;

// ---------------------------------------------------------------- the escaper

namespace {

// Linear search of kEscaperNames; the result is the number that execution uses to pick the
// function. A name not in the table gives -1.
int EscIndex(const std::string& name) {
  for (int i = 0; i < ECount; i++)
    if (name == kEscaperNames[i]) return i;
  return -1;
}

// Escapers that do the same as the predefined html and urlquery.
std::string NormalizeEsc(const std::string& n) {
  // Maps equivalent escapers to one key, so EnsurePipelineContains can compare by meaning:
  // _html_template_attrescaper and html both give "html". The result serves for comparison and is
  // not written into a tree.
  if (n == "_html_template_attrescaper" || n == "_html_template_htmlescaper" ||
      n == "_html_template_rcdataescaper")
    return "html";
  if (n == "_html_template_urlescaper" || n == "_html_template_urlnormalizer") return "urlquery";
  return n;
}
bool IsPredefined(const std::string& n) { return n == "html" || n == "urlquery"; }

// Builds a command of one identifier without arguments. The position is taken from at, so an error
// in the added call points to the original pipeline.
NodePtr NewIdentCmd(const std::string& name, const Node* at) {
  auto cmd = std::make_unique<Node>(NodeType::Command);
  cmd->pos = at->pos;
  cmd->line = at->line;
  cmd->col = at->col;
  auto id = std::make_unique<Node>(NodeType::Identifier);
  id->pos = at->pos;
  id->line = at->line;
  id->col = at->col;
  id->text = name;
  id->escaper = EscIndex(name);
  cmd->kids.push_back(std::move(id));
  return cmd;
}

// Appends the escapers s to the pipeline, in order, without repeating one it already has. If the
// author ended the pipeline with html or urlquery, that escaper takes the place of its equivalent
// in s. With s = jsvalescaper, attrescaper, the pipeline .X | html becomes .X | jsvalescaper |
// html, so the HTML step still runs last. s is a copy because its entries are overwritten here.
void EnsurePipelineContains(Node* p, std::vector<std::string> s) {
  if (!p) return;
  size_t pipelineLen = p->kids.size();
  if (pipelineLen > 0) {
    Node* last = p->kids[pipelineLen - 1].get();
    // Relies on every command having at least one child.
    Node* id = last->kids[0].get();
    if (id->type == NodeType::Identifier && IsPredefined(id->text)) {
      // Copied first, since id->text may be overwritten just below.
      std::string esc = id->text;
      if (p->kids.size() == 1 && last->kids.size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}}
        id->text = "_eval_args_";
        id->escaper = EEvalArgs;
        p->kids.push_back(NewIdentCmd(esc, p));
        pipelineLen++;
      }
      bool dup = false;
      for (auto& e : s)
        if (NormalizeEsc(esc) == NormalizeEsc(e)) {
          e = esc;
          dup = true;
        }
      // The predefined escaper now comes in through s, so the last command is left out of the
      // copy. Otherwise it would run before the other escapers in s.
      if (dup) pipelineLen--;
    }
  }
  std::set<std::string> inserted;
  std::vector<NodePtr> cmds;
  for (size_t i = 0; i < pipelineLen; i++) {
    Node* id = p->kids[i]->kids[0].get();
    if (id->type == NodeType::Identifier) inserted.insert(NormalizeEsc(id->text));
    cmds.push_back(std::move(p->kids[i]));
  }
  // Skipping what is already present means that a pipeline rewritten once gains nothing from a
  // second rewrite.
  for (const auto& name : s)
    if (!inserted.count(NormalizeEsc(name))) cmds.push_back(NewIdentCmd(name, p));
  p->kids = std::move(cmds);
}

// The contexts at each break and continue of one range loop. They leave the body early, so
// JoinRange must merge them with the context at the body's end.
struct RangeCtx {
  RangeCtx* outer = nullptr;
  std::vector<Ctx> breaks, continues;
};

// Walks the trees with a context passed from node to node and records the wanted changes in the
// edit maps, without touching the trees. A template body is walked by a nested Escaper whose
// results are merged if its outcome is accepted, so a failed attempt leaves no edits. Commit
// applies everything at the end and must run after the whole walk has succeeded.
struct Escaper {
  TreeMap* ns;
  // Output context by mangled name. EscapeTree returns an entry found here without walking the
  // body, which also stops recursion.
  std::map<std::string, Ctx> output;
  // Copies of templates for other contexts, kept here until Commit adds them to ns. The edit maps
  // may point to nodes inside these trees.
  std::map<std::string, std::shared_ptr<Tree>> derived;
  // Mangled names of the templates called so far; EscapeTemplateBody uses it to detect recursion.
  std::set<std::string> called;
  std::map<Node*, std::vector<std::string>> actionEdits;
  std::map<Node*, std::string> templateEdits;
  std::map<Node*, std::string> textEdits;
  // The innermost loop, or null outside a range. It points to a local of EscapeBranch, which has
  // to reset it before returning.
  RangeCtx* rangeCtx = nullptr;
  int depth = 0;

  explicit Escaper(TreeMap* n) : ns(n) {}

  // Original trees come first, then the copies not yet committed; null if neither has the name.
  Tree* Lookup(const std::string& name) {
    if (auto it = ns->find(name); it != ns->end()) return it->second.get();
    if (auto it = derived.find(name); it != derived.end()) return it->second.get();
    return nullptr;
  }

  Ctx Escape(Ctx c, Node* n) {
    switch (n->type) {
      case NodeType::Action:
        return EscapeAction(c, n);
      case NodeType::Break:
      case NodeType::Continue: {
        // The node is kept with the context so that JoinRange can name the break or continue that
        // does not fit.
        c.at = n;
        if (rangeCtx)
          (n->type == NodeType::Break ? rangeCtx->breaks : rangeCtx->continues).push_back(c);
        Ctx d;
        // Dead means that control does not get past this point. Join then takes the context of the
        // other branch.
        d.state = St::Dead;
        return d;
      }
      case NodeType::If:
        return EscapeBranch(c, n, "if");
      case NodeType::List:
        return EscapeList(c, n);
      case NodeType::Range:
        return EscapeBranch(c, n, "range");
      case NodeType::Template:
        return EscapeTemplateNode(c, n);
      case NodeType::Text:
        return EscapeText(c, n);
      case NodeType::With:
        return EscapeBranch(c, n, "with");
      default:
        return ErrCtx("escaper: no such node " + n->String(), n);
    }
  }

  Ctx EscapeList(Ctx c, Node* n) {
    if (!n) return c;
    for (auto& k : n->kids) {
      c = Escape(c, k.get());
      // What follows a break or continue in the same list cannot run, so it is not walked.
      if (c.state == St::Dead) break;
    }
    return c;
  }

  Ctx EscapeAction(Ctx c, Node* n) {
    // A pipeline that declares a variable prints nothing, so it needs no escaper and leaves the
    // context as it was.
    if (!n->pipe->decl.empty()) return c;
    c = Nudge(c);
    const auto& cmds = n->pipe->kids;
    for (size_t pos = 0; pos < cmds.size(); pos++) {
      const Node* id = cmds[pos]->kids[0].get();
      if (id->type != NodeType::Identifier || !IsPredefined(id->text)) continue;
      // A predefined escaper is accepted only as the last command, since later commands could undo
      // its work. In an unquoted attribute html is refused even there, because that place needs
      // the escaper for unquoted values.
      if (pos + 1 < cmds.size() ||
          (c.state == St::Attr && c.delim == Delim::SpaceOrTagEnd && id->text == "html"))
        return ErrCtx(fmt::format("predefined escaper {} disallowed in template", Quote(id->text)),
                      n);
    }
    std::vector<std::string> s;
    switch (c.state) {
      case St::Error:
        return c;
      case St::URL:
      case St::CSSDqStr:
      case St::CSSSqStr:
      case St::CSSDqURL:
      case St::CSSSqURL:
      case St::CSSURL:
        // With nothing of the URL before the action, its value may choose the scheme, so a filter
        // runs first. A double-quoted URL attribute then gets urlfilter, urlnormalizer and
        // attrescaper, in that order.
        switch (c.urlPart) {
          case UrlPart::None:
            s.push_back("_html_template_urlfilter");
            [[fallthrough]];
          case UrlPart::PreQuery:
            if (c.state == St::CSSDqStr || c.state == St::CSSSqStr)
              s.push_back("_html_template_cssescaper");
            else
              s.push_back("_html_template_urlnormalizer");
            break;
          case UrlPart::QueryOrFrag:
            s.push_back("_html_template_urlescaper");
            break;
          case UrlPart::Unknown:
            return ErrCtx(n->String() + " appears in an ambiguous context within a URL", n);
        }
        break;
      case St::JS:
        s.push_back("_html_template_jsvalescaper");
        // After a value, a slash in the following script text is a division, not the start of a
        // regular expression.
        c.jsCtx = JsCtx::DivOp;
        break;
      case St::JSDqStr:
      case St::JSSqStr:
        s.push_back("_html_template_jsstrescaper");
        break;
      case St::JSBqStr:
        return ErrCtx(fmt::format("{} appears in a JS template literal", n->String()), n);
      case St::JSRegexp:
        s.push_back("_html_template_jsregexpescaper");
        break;
      case St::CSS:
        s.push_back("_html_template_cssvaluefilter");
        break;
      case St::Text:
        s.push_back("_html_template_htmlescaper");
        break;
      case St::RCDATA:
        s.push_back("_html_template_rcdataescaper");
        break;
      case St::Attr:
        break;
      case St::AttrName:
      case St::Tag:
        c.state = St::AttrName;
        s.push_back("_html_template_htmlnamefilter");
        break;
      case St::Srcset:
        s.push_back("_html_template_srcsetescaper");
        break;
      default:
        if (IsComment(c.state))
          s.push_back("_html_template_commentescaper");
        else
          return ErrCtx(std::string("unexpected state ") + StName(c.state), n);
    }
    // The escaper for the surrounding attribute goes last, because the browser decodes the
    // attribute value before it reads the URL, script or style inside.
    switch (c.delim) {
      case Delim::None:
        break;
      case Delim::SpaceOrTagEnd:
        s.push_back("_html_template_nospaceescaper");
        break;
      default:
        s.push_back("_html_template_attrescaper");
    }
    actionEdits[n] = s;
    return c;
  }

  // Joins the end of the loop body with every break and continue, and stops at the first that does
  // not fit. The error is moved to that statement.
  static Ctx JoinRange(Ctx c0, RangeCtx* rc) {
    for (const auto& c : rc->breaks) {
      c0 = Join(c0, c, c.at, "range");
      if (c0.state == St::Error) {
        c0.err = "at range loop break: " + c0.err;
        c0.errNode = c.at;
        return c0;
      }
    }
    for (const auto& c : rc->continues) {
      c0 = Join(c0, c, c.at, "range");
      if (c0.state == St::Error) {
        c0.err = "at range loop continue: " + c0.err;
        c0.errNode = c.at;
        return c0;
      }
    }
    return c0;
  }

  // Walks both branches from the same context c and requires that their ends can be joined. A
  // missing else yields c itself, so {{if}} without else must end in a context that joins with the
  // one it started in.
  Ctx EscapeBranch(Ctx c, Node* n, const std::string& nodeName) {
    if (++depth > 1000) return ErrCtx("template nests too deeply", n);
    struct Dec {
      int& d;
      ~Dec() { d--; }
    } dec{depth};
    RangeCtx rc1, rc2;
    if (nodeName == "range") {
      rc1.outer = rangeCtx;
      rangeCtx = &rc1;
    }
    Ctx c0 = EscapeList(c, n->list.get());
    if (nodeName == "range") {
      if (c0.state != St::Error) c0 = JoinRange(c0, rangeCtx);
      rangeCtx = rc1.outer;
      if (c0.state == St::Error) return c0;
      rc2.outer = rangeCtx;
      rangeCtx = &rc2;
      // A loop body can run again from where it ended, so it is walked a second time from c0. The
      // null filter discards the edits of this pass, and those of the first stand. Its breaks and
      // continues still reach rc2 through the shared rangeCtx.
      auto [c1, ok] = EscapeListConditionally(c0, n->list.get(), nullptr);
      (void)ok;
      c0 = Join(c0, c1, n, nodeName);
      if (c0.state == St::Error) {
        rangeCtx = rc2.outer;
        c0.err = "on range loop re-entry: " + c0.err;
        return c0;
      }
      c0 = JoinRange(c0, rangeCtx);
      rangeCtx = rc2.outer;
      if (c0.state == St::Error) return c0;
    }
    Ctx c1 = EscapeList(c, n->elseList.get());
    return Join(c0, c1, n, nodeName);
  }

  using Filter = std::function<bool(Escaper&, const Ctx&)>;

  // Walks the list in a separate Escaper that starts with copies of output and derived. Its
  // results are merged only if filter accepts them; a null filter rejects. The context is returned
  // either way.
  std::pair<Ctx, bool> EscapeListConditionally(Ctx c, Node* n, const Filter& filter) {
    Escaper e1(ns);
    e1.rangeCtx = rangeCtx;
    e1.depth = depth;
    e1.output = output;
    e1.derived = derived;
    c = e1.EscapeList(c, n);
    bool ok = filter && filter(e1, c);
    if (ok) {
      for (auto& [k, v] : e1.output) output[k] = v;
      for (auto& [k, v] : e1.derived) derived[k] = v;
      // Merging called lets the caller's filter see indirect recursion, as when A calls B and B
      // calls A.
      for (auto& k : e1.called) called.insert(k);
      for (auto& [k, v] : e1.actionEdits) actionEdits[k] = v;
      for (auto& [k, v] : e1.templateEdits) templateEdits[k] = v;
      for (auto& [k, v] : e1.textEdits) textEdits[k] = v;
    }
    return {c, ok};
  }

  Ctx EscapeTemplateNode(Ctx c, Node* n) {
    auto [c1, name] = EscapeTree(c, n, n->text, n->line);
    if (name != n->text) templateEdits[n] = name;
    return c1;
  }

  // Returns the context after a call of name from context c, and the name the call must use. A
  // context that needs its own version gets a mangled name and a clone of the tree, so the edits
  // for one context do not affect another.
  std::pair<Ctx, std::string> EscapeTree(Ctx c, const Node* node, const std::string& name,
                                         int line) {
    std::string dname = c.Mangle(name);
    called.insert(dname);
    if (auto it = output.find(dname); it != output.end()) return {it->second, dname};
    if (++depth > 1000) {
      depth--;
      return {ErrCtx("template calls nest too deeply", node, line), dname};
    }
    struct Dec {
      int& d;
      ~Dec() { d--; }
    } dec{depth};
    Tree* t = Lookup(name);
    if (!t || !t->root) {
      if (t)
        return {
            ErrCtx(fmt::format("{} is an incomplete or empty template", Quote(name)), node, line),
            dname};
      return {ErrCtx(fmt::format("no such template {}", Quote(name)), node, line), dname};
    }
    if (dname != name) {
      Tree* dt = Lookup(dname);
      if (!dt) {
        auto nt = std::make_shared<Tree>();
        nt->name = dname;
        nt->parseName = t->parseName;
        nt->root = t->root->Clone();
        derived[dname] = nt;
        dt = nt.get();
      }
      t = dt;
    }
    return {ComputeOutCtx(c, t), dname};
  }

  // Tries the body with c as the assumed output context. If that is rejected, one more attempt
  // starts from the resulting context, and after that it is an error.
  Ctx ComputeOutCtx(Ctx c, Tree* t) {
    auto [c1, ok] = EscapeTemplateBody(c, t);
    if (!ok) {
      auto [c2, ok2] = EscapeTemplateBody(c1, t);
      if (ok2) c1 = c2, ok = true;
    }
    if (!ok && c1.state != St::Error)
      return ErrCtx("cannot compute output context for template " + t->name, t->root.get());
    return c1;
  }

  std::pair<Ctx, bool> EscapeTemplateBody(Ctx c, Tree* t) {
    std::string name = t->name;
    Filter filter = [&](Escaper& e1, const Ctx& c1) {
      // Without recursion the computed context needs no assumption and is accepted. With recursion
      // the calls used c as their result, so the body must really end in c.
      if (c1.state == St::Error) return false;
      if (!e1.called.count(name)) return true;
      return c.Eq(c1);
    };
    // Must be set before the walk: a recursive call then finds this entry in EscapeTree instead of
    // descending forever.
    output[name] = c;
    return EscapeListConditionally(c, t->root.get(), filter);
  }

  // Advances the context through the text and builds an edited copy in b, escaping stray < and
  // removing comments. written is the end of the source already copied or dropped; i is the end of
  // what has been scanned.
  Ctx EscapeText(Ctx c, Node* n) {
    std::string_view s = n->text;
    size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, s.substr(i));
      size_t i1 = i + nread;
      if (c.state == St::Text || c.state == St::RCDATA) {
        size_t end = i1;
        // The state changed, so the last < begins the markup that changed it and must stay. In "a
        // < b<p" the first < becomes &lt; and the one before p is kept.
        if (c1.state != c.state) {
          for (size_t j = end; j-- > i;)
            if (s[j] == '<') {
              end = j;
              break;
            }
        }
        for (size_t j = i; j < end; j++) {
          if (s[j] == '<' && Lower(s.substr(j, 9)) != "<!doctype") {
            b += s.substr(written, j - written);
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::None) {
        if (c.state == St::JSBlockCmt) {
          std::string_view cm = s.substr(written, i1 - written);
          bool nl = cm.find_first_of("\n\r") != std::string_view::npos ||
                    cm.find("\xE2\x80\xA8") != std::string_view::npos ||
                    cm.find("\xE2\x80\xA9") != std::string_view::npos;
          b += nl ? '\n' : ' ';
        } else if (c.state == St::CSSBlockCmt) {
          b += ' ';
        }
        written = i1;
      }
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::None) {
        size_t cs = i1 - 2;
        if (c1.state == St::HTMLCmt) cs -= 2;
        b += s.substr(written, cs - written);
        written = i1;
      }
      if (c1.state == St::Error) return c1;
      // A step may consume nothing if it changes the state; with neither, the loop would not end.
      if (i == i1 && c.state == c1.state)
        return ErrCtx(fmt::format("infinite loop from {} to {}", c.String(), c1.String()), n);
      c = c1;
      i = i1;
    }
    // If written is still 0, nothing was replaced and the node needs no edit. A text that ends
    // inside a comment loses its tail.
    if (written != 0 && c.state != St::Error) {
      if (!IsComment(c.state) || c.delim != Delim::None) b += s.substr(written);
      textEdits[n] = b;
    }
    return c;
  }

  // Applies the recorded edits, then hands the copies to ns, which shares ownership before derived
  // is cleared.
  void Commit() {
    for (auto& [n, s] : actionEdits) EnsurePipelineContains(n->pipe.get(), s);
    for (auto& [n, name] : templateEdits) n->text = name;
    for (auto& [n, t] : textEdits) n->text = t;
    for (auto& [name, t] : derived) (*ns)[name] = t;
    actionEdits.clear();
    templateEdits.clear();
    textEdits.clear();
    derived.clear();
  }
};

std::string ErrorText(const Ctx& c, const std::string& name) {
  if (c.errNode) {
    // the node's own template is the one in whose text it was parsed
    return fmt::format("html/template:{}:{}:{}: {}", name, c.errNode->line, c.errNode->col, c.err);
  }
  if (c.errLine) return fmt::format("html/template:{}:{}: {}", name, c.errLine, c.err);
  return fmt::format("html/template:{}: {}", name, c.err);
}

}  // namespace

// Starts at the named template with a default context. Trees are changed only by Commit, so on any
// failure they stay as they were. A template that ends inside a tag, attribute or script is
// refused.
pub::Status EscapeTemplate(TreeMap& trees, const std::string& name) {
  Escaper e(&trees);
  auto [c, dname] = e.EscapeTree(Ctx{}, nullptr, name, 0);
  if (c.state == St::Error) {
    std::string parseName = name;
    if (auto it = trees.find(name); it != trees.end()) parseName = it->second->parseName;
    return pub::FailText(ErrorText(c, parseName));
  }
  if (c.state != St::Text)
    return pub::FailText(
        fmt::format("html/template:{}: ends in a non-text context: {}", name, c.String()));
  e.Commit();
  return {};
}

}  // namespace tavmira::platform::tmpl::detail
