// What the public template header declares: trusted contents, the escaping functions behind
// the builtins html, js and urlquery, and the Template handle over a set of templates.
#include "platform/tmpl/tmpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/tmpl/escape.h"
#include "platform/tmpl/exec.h"
#include "platform/tmpl/node.h"
#include "platform/tmpl/parse.h"
#include "platform/value/record.h"
#include "pub/webtext.h"

namespace tavmira::platform::tmpl {

using value::Kind;

// ---------------------------------------------------------------- trusted contents

namespace {
// Builds marked content values as records, escapes text for HTML, JavaScript and queries, and runs
// templates through handles that share one mutex-guarded Set. Parse merges new trees into the Set
// and drops what earlier executions derived from the old ones. ExecuteTemplate takes its
// functions, depth limit and a shared pointer to the trees under the lock, then runs without it,
// so executions can overlap. In HTML mode an entry point's first execution rewrites cloned trees
// with their escapers; later ones reuse that result or the recorded error.
const value::RecordDesc* ContentDesc(Content c) {
  static const value::RecordDesc* descs[8] = {};
  static std::once_flag once;
  // Concurrent first callers wait here until the table is filled. The pointers stay fixed
  // afterwards, which lets ContentOf compare them.
  std::call_once(once, [] {
    // Indexed by the number of the Content enumerator, so the order must follow the enum:
    // Content::HTML is 2 and reads "template.HTML". Slot 0 stays null because Plain has no record.
    static const char* names[8] = {"",
                                   "template.CSS",
                                   "template.HTML",
                                   "template.HTMLAttr",
                                   "template.JS",
                                   "template.JSStr",
                                   "template.URL",
                                   "template.Srcset"};
    for (int i = 1; i < 8; i++) {
      auto* d = new value::RecordDesc{};  // lives for the process, like every description
      d->name = names[i];
      d->fields.push_back(value::FieldDesc{"Text", value::TypeOf<std::string>()});
      descs[i] = d;
    }
  });
  return descs[int(c)];
}
}  // namespace

// The text goes in field 0, where ContentOf looks for it; Plain yields an ordinary text value with
// no record around it.
Value Trusted(Content kind, std::string text) {
  if (kind == Content::Plain) return Value(std::move(text));
  auto r = std::make_shared<value::Record>();
  r->desc = ContentDesc(kind);
  r->fields.push_back(Value(std::move(text)));
  return Value(std::move(r));
}

// Recognises a record by the address of its description, so another record type that merely shares
// the name stays Plain. The pointer stored in *text leads into the record's own field and must not
// outlive that record; for Plain, *text is left untouched.
Content ContentOf(const Value& v, const std::string** text) {
  if (v.kind() != Kind::Record) return Content::Plain;
  const auto& r = v.AsRecord();
  for (int i = 1; i < 8; i++) {
    if (r.desc == ContentDesc(Content(i))) {
      if (r.fields.empty() || r.fields[0].kind() != Kind::Text) return Content::Plain;
      if (text) *text = &r.fields[0].AsText();
      return Content(i);
    }
  }
  return Content::Plain;
}

// ---------------------------------------------------------------- escaping builtins

std::string HTMLEscapeString(std::string_view s) { return pub::HtmlEscape(s); }

// The caller handles ASCII itself, so this is asked about code points from 0x80 up. Every range it
// rejects lies at or below 0xFFFF, which is why four hex digits suffice for the escape.
static bool JSPrintable(char32_t r) {
  if (r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  return true;
}

std::string JSEscapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      switch (c) {
        case '\\':
          out += "\\\\";
          continue;
        case '\'':
          out += "\\'";
          continue;
        case '"':
          out += "\\\"";
          continue;
        case '<':
          out += "\\u003C";
          continue;
        case '>':
          out += "\\u003E";
          continue;
        case '&':
          out += "\\u0026";
          continue;
        case '=':
          out += "\\u003D";
          continue;
      }
      if (c < ' ')
        out += fmt::format("\\u{:04X}", unsigned(c));
      else
        out += char(c);
      continue;
    }
    int w;
    char32_t r = detail::DecodeRune(s, i, w);
    if (r == 0xFFFD || JSPrintable(r))
      out.append(s.substr(i, w));
    else
      out += fmt::format("\\u{:04X}", unsigned(r));
    i += w;
  }
  return out;
}

// Escapes byte by byte, so a multi-byte character gives several groups: U+00E9 becomes %C3%A9.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // The unsigned type matters: a negative char would widen to eight hex digits instead of two.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", unsigned(c));
    }
  }
  return out;
}

namespace detail {

// Everything a set of templates shares.
struct Set {
  explicit Set(Mode m) : mode(m) {}
  // Const, so mode() can read it without taking mu.
  const Mode mode;
  std::mutex mu;  // guards every member below
  FuncMap funcs;
  TreeMap trees;                                 // as parsed
  // Replaced as a whole and not altered once stored here, because executions go on reading it
  // after they release mu. Text mode keeps a plain copy of trees in it.
  std::shared_ptr<TreeMap> escaped;              // HTML: the rewritten copies, made on demand
  std::set<std::string, std::less<>> escapedOK;  // HTML: entry points escaped into `escaped`
  // Keyed by entry point, so a repeated execution returns the same error without escaping again.
  std::map<std::string, pub::Error, std::less<>> escapeErr;
  int maxDepth = 1000;
};

namespace {

// The names the executor's builtins answer to (exec.cpp); the parser must know them.
const char* kBuiltins[] = {"and",   "call",   "eq",      "ge",    "gt",      "html", "index",
                           "js",    "le",     "len",     "lt",    "ne",      "not",  "or",
                           "print", "printf", "println", "slice", "urlquery"};

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------- Template

Template Template::New(std::string name) {
  return Template(std::make_shared<detail::Set>(Mode::Text), std::move(name));
}
Template Template::NewHTML(std::string name) {
  return Template(std::make_shared<detail::Set>(Mode::HTML), std::move(name));
}
Mode Template::mode() const { return set_->mode; }

Template& Template::Funcs(const FuncMap& funcs) {
  std::lock_guard lock(set_->mu);
  for (const auto& [k, v] : funcs) set_->funcs[k] = v;
  return *this;
}

pub::Status Template::Parse(std::string_view src) {
  std::lock_guard lock(set_->mu);
  // The parser asks this about function names, so an unknown one fails in Parse. It runs with mu
  // already held and must not lock it again.
  auto has = [&](std::string_view n) {
    if (set_->funcs.count(n)) return true;
    for (const char* b : detail::kBuiltins)
      if (n == b) return true;
    return false;
  };
  // Merging starts after this succeeds, so a source that fails to parse leaves the set as it was.
  auto r = detail::ParseText(name_, src, has);
  if (!r) return pub::Fail(r.error());
  for (auto& [n, t] : *r) {
    auto it = set_->trees.find(n);
    // An empty definition does not replace one with content.
    if (it != set_->trees.end() && detail::IsEmptyTree(t->root.get()) && it->second->root) continue;
    set_->trees[n] = t;
  }
  // All three derive from the old trees; kept, they would make later executions run replaced
  // definitions or repeat an outdated error.
  set_->escaped.reset();
  set_->escapedOK.clear();
  set_->escapeErr.clear();
  return {};
}

Template Template::Named(std::string name) const { return Template(set_, std::move(name)); }

bool Template::Defined(std::string_view name) const {
  std::lock_guard lock(set_->mu);
  return set_->trees.count(name) > 0;
}

std::vector<std::string> Template::DefinedTemplates() const {
  std::lock_guard lock(set_->mu);
  std::vector<std::string> out;
  for (const auto& [n, t] : set_->trees) out.push_back(n);
  return out;
}

void Template::SetMaxDepth(int depth) {
  std::lock_guard lock(set_->mu);
  // Zero and negative depths become 1.
  set_->maxDepth = std::max(depth, 1);
}

pub::Status Template::Execute(std::string& out, const Value& data) const {
  return ExecuteTemplate(out, name_, data, Bounds{});
}

pub::Status Template::ExecuteTemplate(std::string& out, std::string_view name,
                                      const Value& data) const {
  return ExecuteTemplate(out, name, data, Bounds{});
}

pub::Status Template::Execute(std::string& out, const Value& data, const Bounds& bounds) const {
  return ExecuteTemplate(out, name_, data, bounds);
}

pub::Status Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                                      const Bounds& bounds) const {
  std::shared_ptr<detail::TreeMap> trees;
  FuncMap funcs;
  int maxDepth;
  {
    std::lock_guard lock(set_->mu);
    // Copied so that calls made during the execution need no lock.
    funcs = set_->funcs;
    maxDepth = set_->maxDepth;
    auto it = set_->trees.find(name);
    bool html = set_->mode == Mode::HTML;
    if (it == set_->trees.end()) {
      if (html)
        return pub::FailText(fmt::format("html/template: {} is undefined", detail::Quote(name)));
      if (name == name_)
        return pub::FailText(fmt::format("template: {}: {} is an incomplete or empty template",
                                         detail::Quote(name), detail::Quote(name)));
      return pub::FailText(fmt::format("template: no template {} associated with template {}",
                                       detail::Quote(name), detail::Quote(name_)));
    }
    if (html) {
      if (auto e = set_->escapeErr.find(name); e != set_->escapeErr.end())
        return pub::Fail(e->second);
      if (!set_->escapedOK.count(name)) {
        auto work = std::make_shared<detail::TreeMap>();
        // Starts from the trees already rewritten for other entry points, so their results carry
        // over into the new map. Cloning keeps the rewriting away from trees that a running
        // execution may be reading.
        const detail::TreeMap& base = set_->escaped ? *set_->escaped : set_->trees;
        for (const auto& [n, t] : base) (*work)[n] = t->Clone();
        auto st = detail::EscapeTemplate(*work, std::string(name));
        if (!st) {
          // The half-rewritten work map is dropped and escaped keeps its earlier value, so entry
          // points that succeeded before still run.
          set_->escapeErr[std::string(name)] = st.error();
          return st;
        }
        set_->escaped = work;
        set_->escapedOK.insert(std::string(name));
      }
      trees = set_->escaped;
    } else {
      if (!set_->escaped) {
        // One copy serves every text execution until the next Parse resets it.
        set_->escaped = std::make_shared<detail::TreeMap>(set_->trees);
      }
      trees = set_->escaped;
    }
  }
  // The local shared pointer keeps the trees alive here, even if the Set has moved on to another
  // map.
  return detail::ExecuteTree(*trees, funcs, maxDepth, out, name, data, bounds);
}

}  // namespace tavmira::platform::tmpl
