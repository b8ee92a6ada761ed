#include "platform/tmpl/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/tmpl/parse.h"
#include "platform/tmpl/print.h"
#include "platform/tmpl/tmpl.h"

namespace tavmira::platform::tmpl::detail {

using value::Value;

namespace {

// ---------------------------------------------------------------- contexts

enum class St : uint8_t {
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  RCDATA,
  Attr,
  URL,
  Srcset,
  JS,
  JSDqStr,
  JSSqStr,
  JSBqStr,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Error,
  Dead,
};
const char* StName(St s) {
  static const char* n[] = {
      "stateText",       "stateTag",       "stateAttrName", "stateAfterName",   "stateBeforeValue",
      "stateHTMLCmt",    "stateRCDATA",    "stateAttr",     "stateURL",         "stateSrcset",
      "stateJS",         "stateJSDqStr",   "stateJSSqStr",  "stateJSBqStr",     "stateJSRegexp",
      "stateJSBlockCmt", "stateJSLineCmt", "stateCSS",      "stateCSSDqStr",    "stateCSSSqStr",
      "stateCSSDqURL",   "stateCSSSqURL",  "stateCSSURL",   "stateCSSBlockCmt", "stateCSSLineCmt",
      "stateError",      "stateDead"};
  return n[int(s)];
}
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
const char* DelimName(Delim d) {
  static const char* n[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                            "delimSpaceOrTagEnd"};
  return n[int(d)];
}
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
const char* UrlPartName(UrlPart u) {
  static const char* n[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                            "urlPartUnknown"};
  return n[int(u)];
}
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
const char* JsCtxName(JsCtx j) {
  static const char* n[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  return n[int(j)];
}
enum class Attr : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
const char* AttrName(Attr a) {
  static const char* n[] = {"attrNone",  "attrScript", "attrScriptType",
                            "attrStyle", "attrURL",    "attrSrcset"};
  return n[int(a)];
}
enum class Elem : uint8_t { None, Script, Style, Textarea, Title };
const char* ElemName(Elem e) {
  static const char* n[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea",
                            "elementTitle"};
  return n[int(e)];
}

struct Ctx {
  St state = St::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  Attr attr = Attr::None;
  Elem element = Elem::None;
  // For state Error: the description, and the node it concerns (may be null).
  std::string err;
  const Node* errNode = nullptr;
  int errLine = 0;
  const Node* at = nullptr;  // the break or continue node a saved context came from

  bool Eq(const Ctx& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element && err == o.err;
  }
  std::string String() const {
    return fmt::format("{{{} {} {} {} {} {} {}}}", StName(state), DelimName(delim),
                       UrlPartName(urlPart), JsCtxName(jsCtx), AttrName(attr), ElemName(element),
                       state == St::Error ? err : std::string("<nil>"));
  }
  std::string Mangle(const std::string& name) const {
    if (state == St::Text) return name;
    std::string s = name + "$htmltemplate_" + StName(state);
    if (delim != Delim::None) s += std::string("_") + DelimName(delim);
    if (urlPart != UrlPart::None) s += std::string("_") + UrlPartName(urlPart);
    if (jsCtx != JsCtx::Regexp) s += std::string("_") + JsCtxName(jsCtx);
    if (attr != Attr::None) s += std::string("_") + AttrName(attr);
    if (element != Elem::None) s += std::string("_") + ElemName(element);
    return s;
  }
};

Ctx ErrCtx(std::string msg, const Node* n = nullptr, int line = 0) {
  Ctx c;
  c.state = St::Error;
  c.err = std::move(msg);
  c.errNode = n;
  c.errLine = line;
  return c;
}

bool IsComment(St s) {
  return s == St::HTMLCmt || s == St::JSBlockCmt || s == St::JSLineCmt || s == St::CSSBlockCmt ||
         s == St::CSSLineCmt;
}
bool IsInTag(St s) {
  return s == St::Tag || s == St::AttrName || s == St::AfterName || s == St::BeforeValue ||
         s == St::Attr;
}

St AttrStartState(Attr a) {
  switch (a) {
    case Attr::Script:
      return St::JS;
    case Attr::Style:
      return St::CSS;
    case Attr::URL:
      return St::URL;
    case Attr::Srcset:
      return St::Srcset;
    default:
      return St::Attr;
  }
}

Ctx Nudge(Ctx c) {
  switch (c.state) {
    case St::Tag:
      c.state = St::AttrName;
      break;
    case St::BeforeValue:
      c.state = AttrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = Attr::None;
      break;
    case St::AfterName:
      c.state = St::AttrName;
      c.attr = Attr::None;
      break;
    default:
      break;
  }
  return c;
}

Ctx Join(const Ctx& a, const Ctx& b, const Node* node, const std::string& nodeName) {
  if (a.state == St::Error) return a;
  if (b.state == St::Error) return b;
  if (a.state == St::Dead) return b;
  if (b.state == St::Dead) return a;
  if (a.Eq(b)) return a;
  Ctx c = a;
  c.urlPart = b.urlPart;
  if (c.Eq(b)) {
    c.urlPart = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.jsCtx = b.jsCtx;
  if (c.Eq(b)) {
    c.jsCtx = JsCtx::Unknown;
    return c;
  }
  Ctx na = Nudge(a), nb = Nudge(b);
  if (!(na.Eq(a) && nb.Eq(b))) {
    Ctx e = Join(na, nb, node, nodeName);
    if (e.state != St::Error) return e;
  }
  return ErrCtx(fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName,
                            a.String(), b.String()),
                node);
}

// ---------------------------------------------------------------- content types of attributes

enum class CT : uint8_t { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };

CT AttrType(std::string name) {
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (size_t c = name.find(':'); c != std::string::npos) {
    if (name.substr(0, c) == "xmlns") return CT::URL;
    name = name.substr(c + 1);
  }
  static const std::map<std::string, CT, std::less<>> m = {
      {"accept", CT::Plain},       {"accept-charset", CT::Unsafe},
      {"action", CT::URL},         {"alt", CT::Plain},
      {"archive", CT::URL},        {"async", CT::Unsafe},
      {"autocomplete", CT::Plain}, {"autofocus", CT::Plain},
      {"autoplay", CT::Plain},     {"background", CT::URL},
      {"border", CT::Plain},       {"checked", CT::Plain},
      {"cite", CT::URL},           {"challenge", CT::Unsafe},
      {"charset", CT::Unsafe},     {"class", CT::Plain},
      {"classid", CT::URL},        {"codebase", CT::URL},
      {"cols", CT::Plain},         {"colspan", CT::Plain},
      {"content", CT::Unsafe},     {"contenteditable", CT::Plain},
      {"contextmenu", CT::Plain},  {"controls", CT::Plain},
      {"coords", CT::Plain},       {"crossorigin", CT::Unsafe},
      {"data", CT::URL},           {"datetime", CT::Plain},
      {"default", CT::Plain},      {"defer", CT::Unsafe},
      {"dir", CT::Plain},          {"dirname", CT::Plain},
      {"disabled", CT::Plain},     {"draggable", CT::Plain},
      {"dropzone", CT::Plain},     {"enctype", CT::Unsafe},
      {"for", CT::Plain},          {"form", CT::Unsafe},
      {"formaction", CT::URL},     {"formenctype", CT::Unsafe},
      {"formmethod", CT::Unsafe},  {"formnovalidate", CT::Unsafe},
      {"formtarget", CT::Plain},   {"headers", CT::Plain},
      {"height", CT::Plain},       {"hidden", CT::Plain},
      {"high", CT::Plain},         {"href", CT::URL},
      {"hreflang", CT::Plain},     {"http-equiv", CT::Unsafe},
      {"icon", CT::URL},           {"id", CT::Plain},
      {"ismap", CT::Plain},        {"keytype", CT::Unsafe},
      {"kind", CT::Plain},         {"label", CT::Plain},
      {"lang", CT::Plain},         {"language", CT::Unsafe},
      {"list", CT::Plain},         {"longdesc", CT::URL},
      {"loop", CT::Plain},         {"low", CT::Plain},
      {"manifest", CT::URL},       {"max", CT::Plain},
      {"maxlength", CT::Plain},    {"media", CT::Plain},
      {"mediagroup", CT::Plain},   {"method", CT::Unsafe},
      {"min", CT::Plain},          {"multiple", CT::Plain},
      {"name", CT::Plain},         {"novalidate", CT::Unsafe},
      {"open", CT::Plain},         {"optimum", CT::Plain},
      {"pattern", CT::Unsafe},     {"placeholder", CT::Plain},
      {"poster", CT::URL},         {"profile", CT::URL},
      {"preload", CT::Plain},      {"pubdate", CT::Plain},
      {"radiogroup", CT::Plain},   {"readonly", CT::Plain},
      {"rel", CT::Unsafe},         {"required", CT::Plain},
      {"reversed", CT::Plain},     {"rows", CT::Plain},
      {"rowspan", CT::Plain},      {"sandbox", CT::Unsafe},
      {"spellcheck", CT::Plain},   {"scope", CT::Plain},
      {"scoped", CT::Plain},       {"seamless", CT::Plain},
      {"selected", CT::Plain},     {"shape", CT::Plain},
      {"size", CT::Plain},         {"sizes", CT::Plain},
      {"span", CT::Plain},         {"src", CT::URL},
      {"srcdoc", CT::HTML},        {"srclang", CT::Plain},
      {"srcset", CT::Srcset},      {"start", CT::Plain},
      {"step", CT::Plain},         {"style", CT::CSS},
      {"tabindex", CT::Plain},     {"target", CT::Plain},
      {"title", CT::Plain},        {"type", CT::Unsafe},
      {"usemap", CT::URL},         {"value", CT::Unsafe},
      {"width", CT::Plain},        {"wrap", CT::Plain},
      {"xmlns", CT::URL},
  };
  if (auto it = m.find(name); it != m.end()) return it->second;
  if (name.starts_with("on")) return CT::JS;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return CT::URL;
  return CT::Plain;
}

bool IsJSType(std::string_view mime) {
  if (size_t i = mime.find(';'); i != std::string_view::npos) mime = mime.substr(0, i);
  std::string m(mime);
  for (auto& c : m) c = char(std::tolower((unsigned char)c));
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t' || m.back() == '\n' ||
                        m.back() == '\r' || m.back() == '\f'))
    m.pop_back();
  size_t b = 0;
  while (b < m.size() &&
         (m[b] == ' ' || m[b] == '\t' || m[b] == '\n' || m[b] == '\r' || m[b] == '\f'))
    b++;
  m = m.substr(b);
  static const std::set<std::string, std::less<>> js = {"application/ecmascript",
                                                        "application/javascript",
                                                        "application/json",
                                                        "application/ld+json",
                                                        "application/x-ecmascript",
                                                        "application/x-javascript",
                                                        "module",
                                                        "text/ecmascript",
                                                        "text/javascript",
                                                        "text/javascript1.0",
                                                        "text/javascript1.1",
                                                        "text/javascript1.2",
                                                        "text/javascript1.3",
                                                        "text/javascript1.4",
                                                        "text/javascript1.5",
                                                        "text/jscript",
                                                        "text/livescript",
                                                        "text/x-ecmascript",
                                                        "text/x-javascript"};
  return js.count(m) > 0;
}

// ---------------------------------------------------------------- transitions over text

using Bytes = std::string_view;

bool IsSpaceB(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
size_t EatWhiteSpace(Bytes s, size_t i) {
  while (i < s.size() && IsSpaceB(s[i])) i++;
  return i;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower((unsigned char)c));
  return o;
}

// Index of the first byte of s in set, or npos.
size_t IndexAny(Bytes s, std::string_view set) { return s.find_first_of(set); }

std::pair<size_t, Elem> EatTagName(Bytes s, size_t i) {
  size_t j = i;
  while (j < s.size()) {
    char x = s[j];
    if (!((x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9' && i != j)))
      break;
    j++;
  }
  if (i == j) return {i, Elem::None};
  std::string n = Lower(s.substr(i, j - i));
  Elem e = Elem::None;
  if (n == "script")
    e = Elem::Script;
  else if (n == "style")
    e = Elem::Style;
  else if (n == "textarea")
    e = Elem::Textarea;
  else if (n == "title")
    e = Elem::Title;
  return {j, e};
}

std::pair<Ctx, size_t> TText(Ctx c, Bytes s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == Bytes::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Ctx d;
      d.state = St::HTMLCmt;
      return {d, i + 4};
    }
    i++;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      i++;
    }
    auto [j, e] = EatTagName(s, i);
    if (j != i) {
      if (end) e = Elem::None;
      Ctx d;
      d.state = St::Tag;
      d.element = e;
      return {d, j};
    }
    k = j;
  }
}

std::pair<size_t, std::string> EatAttrName(Bytes s, size_t i) {
  for (size_t j = i; j < s.size(); j++) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return {j, ""};
      case '\'':
      case '"':
      case '<': {
        std::string q = Quote(s.substr(0, 32));
        return {Bytes::npos, fmt::format("{} in attribute name: {}", Quote(s.substr(j, 1)), q)};
      }
      default:
        break;
    }
  }
  return {s.size(), ""};
}

St ElementContentState(Elem e) {
  switch (e) {
    case Elem::Script:
      return St::JS;
    case Elem::Style:
      return St::CSS;
    case Elem::Textarea:
    case Elem::Title:
      return St::RCDATA;
    default:
      return St::Text;
  }
}

std::pair<Ctx, size_t> TTag(Ctx c, Bytes s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Ctx d;
    d.state = ElementContentState(c.element);
    d.element = c.element;
    return {d, i + 1};
  }
  auto [j, err] = EatAttrName(s, i);
  if (!err.empty()) return {ErrCtx(err), s.size()};
  if (i == j)
    return {ErrCtx(fmt::format("expected space, attr name, or end of tag, but got {}",
                               Quote(s.substr(i)))),
            s.size()};
  std::string name = Lower(s.substr(i, j - i));
  Attr attr = Attr::None;
  if (c.element == Elem::Script && name == "type") {
    attr = Attr::ScriptType;
  } else {
    switch (AttrType(name)) {
      case CT::URL:
        attr = Attr::URL;
        break;
      case CT::CSS:
        attr = Attr::Style;
        break;
      case CT::JS:
        attr = Attr::Script;
        break;
      case CT::Srcset:
        attr = Attr::Srcset;
        break;
      default:
        break;
    }
  }
  Ctx d;
  d.state = j == s.size() ? St::AttrName : St::AfterName;
  d.element = c.element;
  d.attr = attr;
  return {d, j};
}

std::pair<Ctx, size_t> TAttrName(Ctx c, Bytes s) {
  auto [i, err] = EatAttrName(s, 0);
  if (!err.empty()) return {ErrCtx(err), s.size()};
  if (i != s.size()) c.state = St::AfterName;
  return {c, i};
}

std::pair<Ctx, size_t> TAfterName(Ctx c, Bytes s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    c.state = St::Tag;
    return {c, i};
  }
  c.state = St::BeforeValue;
  return {c, i + 1};
}

std::pair<Ctx, size_t> TBeforeValue(Ctx c, Bytes s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim d = Delim::SpaceOrTagEnd;
  if (s[i] == '\'')
    d = Delim::SingleQuote, i++;
  else if (s[i] == '"')
    d = Delim::DoubleQuote, i++;
  c.state = AttrStartState(c.attr);
  c.delim = d;
  return {c, i};
}

std::pair<Ctx, size_t> THTMLCmt(Ctx c, Bytes s) {
  size_t i = s.find("-->");
  if (i != Bytes::npos) return {Ctx{}, i + 3};
  return {c, s.size()};
}

// Index of "</tag" followed by a separator, case-insensitively, or npos.
size_t IndexTagEnd(Bytes s, std::string_view tag) {
  size_t res = 0;
  while (!s.empty()) {
    size_t i = s.find("</");
    if (i == Bytes::npos) return Bytes::npos;
    s = s.substr(i + 2);
    if (tag.size() <= s.size() && Lower(s.substr(0, tag.size())) == tag) {
      s = s.substr(tag.size());
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos)
        return res + i;
      res += tag.size();
    }
    res += i + 2;
  }
  return Bytes::npos;
}

bool IsInScriptLiteral(St s) {
  return s == St::JSDqStr || s == St::JSSqStr || s == St::JSBqStr || s == St::JSRegexp;
}

std::pair<Ctx, size_t> TSpecialTagEnd(Ctx c, Bytes s) {
  if (c.element != Elem::None) {
    if (c.element == Elem::Script && (IsInScriptLiteral(c.state) || IsComment(c.state)))
      return {c, s.size()};
    static const char* tags[] = {"", "script", "style", "textarea", "title"};
    size_t i = IndexTagEnd(s, tags[int(c.element)]);
    if (i != Bytes::npos) return {Ctx{}, i};
  }
  return {c, s.size()};
}

std::pair<Ctx, size_t> TAttr(Ctx c, Bytes s) { return {c, s.size()}; }

std::pair<Ctx, size_t> TURL(Ctx c, Bytes s) {
  if (IndexAny(s, "#?") != Bytes::npos)
    c.urlPart = UrlPart::QueryOrFrag;
  else if (s.size() != EatWhiteSpace(s, 0) && c.urlPart == UrlPart::None)
    c.urlPart = UrlPart::PreQuery;
  return {c, s.size()};
}

bool IsJSIdentPart(char32_t r) {
  return r == '$' || r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
         (r >= '0' && r <= '9');
}

JsCtx NextJSCtx(Bytes s, JsCtx preceding) {
  // trim trailing white space, U+2028 and U+2029 included
  for (;;) {
    if (!s.empty() && IsSpaceB(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    if (s.size() >= 3 && s.substr(s.size() - 3) == "\xE2\x80\xA8") {
      s.remove_suffix(3);
      continue;
    }
    if (s.size() >= 3 && s.substr(s.size() - 3) == "\xE2\x80\xA9") {
      s.remove_suffix(3);
      continue;
    }
    break;
  }
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) start--;
      if ((n - start) & 1) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && IsJSIdentPart((unsigned char)s[j - 1])) j--;
      static const std::set<std::string, std::less<>> kw = {
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      if (kw.count(s.substr(j))) return JsCtx::Regexp;
    }
  }
  return JsCtx::DivOp;
}

std::pair<Ctx, size_t> TJS(Ctx c, Bytes s) {
  size_t i = IndexAny(s, "\"`'/");
  if (i == Bytes::npos) {
    c.jsCtx = NextJSCtx(s, c.jsCtx);
    return {c, s.size()};
  }
  c.jsCtx = NextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      c.state = St::JSDqStr, c.jsCtx = JsCtx::Regexp;
      break;
    case '\'':
      c.state = St::JSSqStr, c.jsCtx = JsCtx::Regexp;
      break;
    case '`':
      c.state = St::JSBqStr, c.jsCtx = JsCtx::Regexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = St::JSLineCmt;
        i++;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = St::JSBlockCmt;
        i++;
      } else if (c.jsCtx == JsCtx::Regexp) {
        c.state = St::JSRegexp;
      } else if (c.jsCtx == JsCtx::DivOp) {
        c.jsCtx = JsCtx::Regexp;
      } else {
        return {
            ErrCtx(fmt::format("'/' could start a division or regexp: {}", Quote(s.substr(i, 32)))),
            s.size()};
      }
      break;
  }
  return {c, i + 1};
}

std::pair<Ctx, size_t> TJSDelimited(Ctx c, Bytes s) {
  std::string_view specials = "\\\"";
  if (c.state == St::JSSqStr)
    specials = "\\'";
  else if (c.state == St::JSBqStr)
    specials = "`\\";
  else if (c.state == St::JSRegexp)
    specials = "\\/[]";
  size_t k = 0;
  bool inCharset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == Bytes::npos) break;
    switch (s[i]) {
      case '\\':
        i++;
        if (i == s.size())
          return {ErrCtx(fmt::format("unfinished escape sequence in JS string: {}", Quote(s))),
                  s.size()};
        break;
      case '[':
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      default:
        if (!inCharset) {
          c.state = St::JS;
          c.jsCtx = JsCtx::DivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  if (inCharset)
    return {ErrCtx(fmt::format("unfinished JS regexp charset: {}", Quote(s))), s.size()};
  return {c, s.size()};
}

std::pair<Ctx, size_t> TBlockCmt(Ctx c, Bytes s) {
  size_t i = s.find("*/");
  if (i == Bytes::npos) return {c, s.size()};
  c.state = c.state == St::JSBlockCmt ? St::JS : St::CSS;
  return {c, i + 2};
}

std::pair<Ctx, size_t> TLineCmt(Ctx c, Bytes s) {
  size_t i = Bytes::npos;
  St end;
  if (c.state == St::JSLineCmt) {
    end = St::JS;
    for (size_t k = 0; k < s.size(); k++) {
      if (s[k] == '\n' || s[k] == '\r' ||
          (s.substr(k).starts_with("\xE2\x80\xA8") || s.substr(k).starts_with("\xE2\x80\xA9"))) {
        i = k;
        break;
      }
    }
  } else {
    end = St::CSS;
    i = IndexAny(s, "\n\f\r");
  }
  if (i == Bytes::npos) return {c, s.size()};
  c.state = end;
  return {c, i};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsCSSNmchar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string DecodeCSS(Bytes s) {
  if (s.find('\\') == Bytes::npos) return std::string(s);
  std::string b;
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == Bytes::npos) i = s.size();
    b += s.substr(0, i);
    s = s.substr(i);
    if (s.size() < 2) break;
    if (IsHex(s[1])) {
      size_t j = 2;
      while (j < s.size() && j < 7 && IsHex(s[j])) j++;
      uint32_t r = 0;
      for (size_t k = 1; k < j; k++)
        r = r * 16 + uint32_t(std::stoi(std::string(1, s[k]), nullptr, 16));
      if (r > 0x10FFFF) r /= 16, j--;
      AppendRune(b, r);
      s = s.substr(j);
      if (s.starts_with("\r\n"))
        s = s.substr(2);
      else if (!s.empty() && IsSpaceB(s[0]))
        s = s.substr(1);
    } else {
      int w;
      DecodeRune(s, 1, w);
      b += s.substr(1, w);
      s = s.substr(1 + w);
    }
  }
  return b;
}

bool EndsWithCSSKeyword(Bytes b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i != 0) {
    // the rune before the keyword
    size_t k = i - 1;
    while (k > 0 && ((unsigned char)b[k] & 0xC0) == 0x80) k--;
    int w;
    char32_t r = DecodeRune(b, k, w);
    if (IsCSSNmchar(r)) return false;
  }
  return Lower(b.substr(i)) == kw;
}

std::pair<Ctx, size_t> TCSS(Ctx c, Bytes s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == Bytes::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        Bytes p = s.substr(0, i);
        while (!p.empty() && IsSpaceB(p.back())) p.remove_suffix(1);
        if (EndsWithCSSKeyword(p, "url")) {
          size_t j = i + 1;
          while (j < s.size() && IsSpaceB(s[j])) j++;
          if (j != s.size() && s[j] == '"')
            c.state = St::CSSDqURL, j++;
          else if (j != s.size() && s[j] == '\'')
            c.state = St::CSSSqURL, j++;
          else
            c.state = St::CSSURL;
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = St::CSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = St::CSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = St::CSSDqStr;
        return {c, i + 1};
      case '\'':
        c.state = St::CSSSqStr;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

std::pair<Ctx, size_t> TCSSStr(Ctx c, Bytes s) {
  std::string_view endAndEsc;
  switch (c.state) {
    case St::CSSDqStr:
    case St::CSSDqURL:
      endAndEsc = "\\\"";
      break;
    case St::CSSSqStr:
    case St::CSSSqURL:
      endAndEsc = "\\'";
      break;
    default:
      endAndEsc = std::string_view("\\\t\n\f\r )", 7);
      break;
  }
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == Bytes::npos) {
      std::string d = DecodeCSS(s.substr(k));
      auto [c2, n] = TURL(c, d);
      (void)n;
      return {c2, s.size()};
    }
    if (s[i] == '\\') {
      i++;
      if (i == s.size())
        return {ErrCtx(fmt::format("unfinished escape sequence in CSS string: {}", Quote(s))),
                s.size()};
    } else {
      c.state = St::CSS;
      return {c, i + 1};
    }
    std::string d = DecodeCSS(s.substr(0, i + 1));
    c = TURL(c, d).first;
    k = i + 1;
  }
}

std::pair<Ctx, size_t> Transition(Ctx c, Bytes s) {
  switch (c.state) {
    case St::Text:
      return TText(c, s);
    case St::Tag:
      return TTag(c, s);
    case St::AttrName:
      return TAttrName(c, s);
    case St::AfterName:
      return TAfterName(c, s);
    case St::BeforeValue:
      return TBeforeValue(c, s);
    case St::HTMLCmt:
      return THTMLCmt(c, s);
    case St::RCDATA:
      return TSpecialTagEnd(c, s);
    case St::Attr:
      return TAttr(c, s);
    case St::URL:
      return TURL(c, s);
    case St::Srcset:
      return TURL(c, s);
    case St::JS:
      return TJS(c, s);
    case St::JSDqStr:
    case St::JSSqStr:
    case St::JSBqStr:
    case St::JSRegexp:
      return TJSDelimited(c, s);
    case St::JSBlockCmt:
      return TBlockCmt(c, s);
    case St::JSLineCmt:
      return TLineCmt(c, s);
    case St::CSS:
      return TCSS(c, s);
    case St::CSSDqStr:
    case St::CSSSqStr:
    case St::CSSDqURL:
    case St::CSSSqURL:
    case St::CSSURL:
      return TCSSStr(c, s);
    case St::CSSBlockCmt:
      return TBlockCmt(c, s);
    case St::CSSLineCmt:
      return TLineCmt(c, s);
    default:
      return {c, s.size()};
  }
}

// Decodes HTML character references, for the text of attribute values.
std::string UnescapeHTML(Bytes s) {
  if (s.find('&') == Bytes::npos) return std::string(s);
  static const std::map<std::string, std::string, std::less<>> named = {
      {"amp", "&"},         {"lt", "<"},  {"gt", ">"}, {"quot", "\""}, {"apos", "'"},
      {"nbsp", "\xC2\xA0"}, {"AMP", "&"}, {"LT", "<"}, {"GT", ">"},    {"QUOT", "\""}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      j++;
      bool hex = j < s.size() && (s[j] | 0x20) == 'x';
      if (hex) j++;
      size_t st = j;
      uint32_t v = 0;
      while (j < s.size() && (hex ? IsHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
        v = std::min<uint32_t>(
            v * (hex ? 16 : 10) + uint32_t(std::stoi(std::string(1, s[j]), nullptr, 16)), 0x110000);
        j++;
      }
      if (j == st) {
        out += s[i++];
        continue;
      }
      if (j < s.size() && s[j] == ';') j++;
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
      AppendRune(out, v);
      i = j;
      continue;
    }
    size_t st = j;
    while (j < s.size() && std::isalnum((unsigned char)s[j])) j++;
    auto it = named.find(s.substr(st, j - st));
    if (it != named.end()) {
      out += it->second;
      if (j < s.size() && s[j] == ';') j++;
      i = j;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::pair<Ctx, size_t> ContextAfterText(Ctx c, Bytes s) {
  if (c.delim == Delim::None) {
    auto [c1, i] = TSpecialTagEnd(c, s);
    if (i == 0) return {c1, 0};
    return Transition(c, s.substr(0, i));
  }
  std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                          : c.delim == Delim::SingleQuote ? "'"
                                                          : " \t\n\f\r>";
  size_t i = IndexAny(s, ends);
  if (i == Bytes::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    size_t j = IndexAny(s.substr(0, i), "\"'<=`");
    if (j != Bytes::npos)
      return {ErrCtx(fmt::format("{} in unquoted attr: {}", Quote(s.substr(j, 1)),
                                 Quote(s.substr(0, i)))),
              s.size()};
  }
  if (i == s.size()) {
    std::string u = UnescapeHTML(s);
    Bytes ub = u;
    while (!ub.empty()) {
      auto [c1, i1] = Transition(c, ub);
      c = c1;
      ub = ub.substr(i1);
      if (c.state == St::Error) break;
    }
    return {c, s.size()};
  }
  Elem element = c.element;
  if (c.state == St::Attr && c.element == Elem::Script && c.attr == Attr::ScriptType &&
      !IsJSType(s.substr(0, i)))
    element = Elem::None;
  if (c.delim != Delim::SpaceOrTagEnd) i++;
  Ctx d;
  d.state = St::Tag;
  d.element = element;
  return {d, i};
}

// ---------------------------------------------------------------- the escaping functions

const char* kEscaperNames[] = {"_html_template_attrescaper",     "_html_template_commentescaper",
                               "_html_template_cssescaper",      "_html_template_cssvaluefilter",
                               "_html_template_htmlnamefilter",  "_html_template_htmlescaper",
                               "_html_template_jsregexpescaper", "_html_template_jsstrescaper",
                               "_html_template_jsvalescaper",    "_html_template_nospaceescaper",
                               "_html_template_rcdataescaper",   "_html_template_srcsetescaper",
                               "_html_template_urlescaper",      "_html_template_urlfilter",
                               "_html_template_urlnormalizer",   "_eval_args_"};
enum Esc {
  EAttr,
  EComment,
  ECSS,
  ECSSValue,
  EHTMLName,
  EHTML,
  EJSRegexp,
  EJSStr,
  EJSVal,
  ENospace,
  ERCDATA,
  ESrcset,
  EURLEsc,
  EURLFilter,
  EURLNorm,
  EEvalArgs,
  ECount
};

const char* kFailsafe = "ZgotmplZ";

CT ToCT(Content c) {
  switch (c) {
    case Content::CSS:
      return CT::CSS;
    case Content::HTML:
      return CT::HTML;
    case Content::HTMLAttr:
      return CT::HTMLAttr;
    case Content::JS:
      return CT::JS;
    case Content::JSStr:
      return CT::JSStr;
    case Content::URL:
      return CT::URL;
    case Content::Srcset:
      return CT::Srcset;
    default:
      return CT::Plain;
  }
}

std::pair<std::string, CT> Stringify(std::span<const Value> args) {
  if (args.size() == 1) {
    const std::string* t = nullptr;
    Content k = ContentOf(args[0], &t);
    if (k != Content::Plain) return {*t, ToCT(k)};
    if (args[0].kind() == value::Kind::Text) return {args[0].AsText(), CT::Plain};
  }
  std::vector<Value> kept;
  for (const auto& a : args)
    if (!a.IsNull()) kept.push_back(a);
  return {Sprint(kept), CT::Plain};
}

// Replaces runes from a table; others pass (with the noncharacters of unquoted values escaped
// when badRunes is false).
std::string HTMLReplace(std::string_view s, const char* const* table, size_t tableLen,
                        bool badRunes) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int w;
    char32_t r = DecodeRune(s, i, w);
    if (r < tableLen) {
      if (table[r])
        out += table[r];
      else
        out.append(s.substr(i, w));
    } else if (!badRunes && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
      out += fmt::format("&#x{:x};", unsigned(r));
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

struct Table {
  const char* t[128] = {};
};
Table MakeHTMLTable(bool norm, bool nospace) {
  Table t;
  t.t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  t.t['"'] = "&#34;";
  if (!norm) t.t['&'] = "&amp;";
  t.t['\''] = "&#39;";
  t.t['+'] = "&#43;";
  t.t['<'] = "&lt;";
  t.t['>'] = "&gt;";
  if (nospace) {
    t.t['\t'] = "&#9;";
    t.t['\n'] = "&#10;";
    t.t['\v'] = "&#11;";
    t.t['\f'] = "&#12;";
    t.t['\r'] = "&#13;";
    t.t[' '] = "&#32;";
    t.t['='] = "&#61;";
    t.t['`'] = "&#96;";
  }
  return t;
}
const Table kHTML = MakeHTMLTable(false, false);
const Table kHTMLNorm = MakeHTMLTable(true, false);
const Table kNospace = MakeHTMLTable(false, true);
const Table kNospaceNorm = MakeHTMLTable(true, true);

std::string StripTags(std::string_view html) {
  std::string b;
  Ctx c;
  size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      Ctx cs = c;
      if (c.element != Elem::None && !IsInTag(c.state)) cs.state = St::RCDATA;
      auto [d, nread] = Transition(cs, html.substr(i));
      size_t i1 = i + nread;
      if (c.state == St::Text || c.state == St::RCDATA) {
        size_t j = i1;
        if (d.state != c.state) {
          for (size_t j1 = j; j1-- > i;)
            if (html[j1] == '<') {
              j = j1;
              break;
            }
        }
        b += html.substr(i, j - i);
      } else {
        allText = false;
      }
      if (d.state == St::Error) return b;
      c = d;
      i = i1;
      continue;
    }
    std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                            : c.delim == Delim::SingleQuote ? "'"
                                                            : " \t\n\f\r>";
    size_t k = html.find_first_of(ends, i);
    if (k == std::string_view::npos) break;
    if (c.delim != Delim::SpaceOrTagEnd) k++;
    Ctx d;
    d.state = St::Tag;
    d.element = c.element;
    c = d;
    i = k;
  }
  if (allText) return std::string(html);
  if (c.state == St::Text || c.state == St::RCDATA) b += html.substr(i);
  return b;
}

std::string TableReplace(std::string_view s, const std::map<char32_t, const char*>& table) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    int w;
    char32_t r = DecodeRune(s, i, w);
    auto it = table.find(r);
    if (it != table.end())
      out += it->second;
    else
      out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

const std::map<char32_t, const char*>& JSStrTable(bool norm) {
  static const std::map<char32_t, const char*> full = {
      {0, "\\u0000"},     {'\t', "\\t"},     {'\n', "\\n"},    {'\v', "\\u000b"},
      {'\f', "\\f"},      {'\r', "\\r"},     {'"', "\\u0022"}, {'`', "\\u0060"},
      {'&', "\\u0026"},   {'\'', "\\u0027"}, {'+', "\\u002b"}, {'/', "\\/"},
      {'<', "\\u003c"},   {'>', "\\u003e"},  {'\\', "\\\\"},   {0x2028, "\\u2028"},
      {0x2029, "\\u2029"}};
  static const std::map<char32_t, const char*> normed = [] {
    auto m = full;
    m.erase('\\');
    return m;
  }();
  return norm ? normed : full;
}

const std::map<char32_t, const char*>& JSRegexpTable() {
  static const std::map<char32_t, const char*> t = {
      {0, "\\u0000"}, {'\t', "\\t"},    {'\n', "\\n"},    {'\v', "\\u000b"},   {'\f', "\\f"},
      {'\r', "\\r"},  {'"', "\\u0022"}, {'$', "\\$"},     {'&', "\\u0026"},    {'\'', "\\u0027"},
      {'(', "\\("},   {')', "\\)"},     {'*', "\\*"},     {'+', "\\u002b"},    {'-', "\\-"},
      {'.', "\\."},   {'/', "\\/"},     {'<', "\\u003c"}, {'>', "\\u003e"},    {'?', "\\?"},
      {'[', "\\["},   {'\\', "\\\\"},   {']', "\\]"},     {'^', "\\^"},        {'{', "\\{"},
      {'|', "\\|"},   {'}', "\\}"},     {'`', "\\u0060"}, {0x2028, "\\u2028"}, {0x2029, "\\u2029"}};
  return t;
}

bool IsSafeURL(std::string_view s) {
  size_t c = s.find(':');
  if (c != std::string_view::npos && s.substr(0, c).find('/') == std::string_view::npos) {
    std::string p = Lower(s.substr(0, c));
    if (p != "http" && p != "https" && p != "mailto") return false;
  }
  return true;
}

// Percent-encodes what a URL part may not hold; true when anything changed.
bool ProcessURLOnto(std::string_view s, bool norm, std::string& b) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (norm) continue;
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        continue;
      case '%':
        if (norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) continue;
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    }
    b += s.substr(written, i - written);
    b += fmt::format("%{:02x}", unsigned(c));
    written = i + 1;
  }
  b += s.substr(written);
  return written != 0;
}

std::string URLProcessor(bool norm, std::span<const Value> args) {
  auto [s, t] = Stringify(args);
  if (t == CT::URL) norm = true;
  std::string b;
  if (ProcessURLOnto(s, norm, b)) return b;
  return s;
}

bool IsHTMLSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void FilterSrcsetElement(std::string_view s, size_t left, size_t right, std::string& b) {
  size_t start = left;
  while (start < right && IsHTMLSpace(s[start])) start++;
  size_t end = right;
  for (size_t i = start; i < right; i++)
    if (IsHTMLSpace(s[i])) {
      end = i;
      break;
    }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool ok = true;
    for (size_t i = end; i < right; i++)
      if (!IsHTMLSpace(s[i]) && !std::isalnum((unsigned char)s[i])) {
        ok = false;
        break;
      }
    if (ok) {
      b += s.substr(left, start - left);
      ProcessURLOnto(url, true, b);
      b += s.substr(end, right - end);
      return;
    }
  }
  b += "#";
  b += kFailsafe;
}

std::string JSValEscaper(std::span<const Value> args) {
  Value a;
  if (args.size() == 1) {
    const std::string* t = nullptr;
    Content k = ContentOf(args[0], &t);
    if (k == Content::JS) return *t;
    if (k == Content::JSStr) return "\"" + *t + "\"";
    a = args[0];
  } else {
    a = Value(Sprint(args));
  }
  std::string b, err;
  if (!MarshalJSON(a, b, err)) {
    std::string e = err;
    for (size_t p = 0; (p = e.find("*/", p)) != std::string::npos;) e.replace(p, 2, "* /");
    return " /* " + e + " */null ";
  }
  if (b.empty()) return " null ";
  int w;
  char32_t first = DecodeRune(b, 0, w);
  size_t k = b.size() - 1;
  while (k > 0 && ((unsigned char)b[k] & 0xC0) == 0x80) k--;
  char32_t last = DecodeRune(b, k, w);
  if (IsJSIdentPart(first) || IsJSIdentPart(last)) return " " + b + " ";
  return b;
}

}  // namespace

const char* EscaperName(int index) {
  return index >= 0 && index < ECount ? kEscaperNames[index] : "";
}

std::string CallEscaper(int index, std::span<const Value> args) {
  switch (index) {
    case EAttr: {
      auto [s, t] = Stringify(args);
      if (t == CT::HTML) return HTMLReplace(StripTags(s), kHTMLNorm.t, 128, true);
      return HTMLReplace(s, kHTML.t, 128, true);
    }
    case EComment:
      return "";
    case ECSS: {
      auto [s, t] = Stringify(args);
      static const std::map<char32_t, const char*> table = {
          {0, "\\0"},    {'\t', "\\9"},  {'\n', "\\a"},  {'\f', "\\c"}, {'\r', "\\d"},
          {'"', "\\22"}, {'&', "\\26"},  {'\'', "\\27"}, {'(', "\\28"}, {')', "\\29"},
          {'+', "\\2b"}, {'/', "\\2f"},  {':', "\\3a"},  {';', "\\3b"}, {'<', "\\3c"},
          {'>', "\\3e"}, {'\\', "\\\\"}, {'{', "\\7b"},  {'}', "\\7d"}};
      std::string b;
      for (size_t i = 0; i < s.size();) {
        int w;
        char32_t r = DecodeRune(s, i, w);
        auto it = table.find(r);
        if (it == table.end()) {
          b.append(s.substr(i, w));
          i += w;
          continue;
        }
        b += it->second;
        i += w;
        if (std::string_view(it->second) != "\\\\" &&
            (i == s.size() || IsHex(s[i]) || IsHTMLSpace(s[i])))
          b += ' ';
      }
      return b;
    }
    case ECSSValue: {
      auto [s, t] = Stringify(args);
      if (t == CT::CSS) return s;
      std::string b = DecodeCSS(s), id;
      for (size_t i = 0; i < b.size(); i++) {
        unsigned char c = b[i];
        switch (c) {
          case 0:
          case '"':
          case '\'':
          case '(':
          case ')':
          case '/':
          case ';':
          case '@':
          case '[':
          case '\\':
          case ']':
          case '`':
          case '{':
          case '}':
          case '<':
          case '>':
            return kFailsafe;
          case '-':
            if (i != 0 && b[i - 1] == '-') return kFailsafe;
            [[fallthrough]];
          default:
            if (c < 0x80 && IsCSSNmchar(c)) id += char(std::tolower(c));
        }
      }
      if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos)
        return kFailsafe;
      return b;
    }
    case EHTMLName: {
      auto [s, t] = Stringify(args);
      if (t == CT::HTMLAttr) return s;
      if (s.empty()) return kFailsafe;
      s = Lower(s);
      if (AttrType(s) != CT::Plain) return kFailsafe;
      for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return kFailsafe;
      return s;
    }
    case EHTML: {
      auto [s, t] = Stringify(args);
      if (t == CT::HTML) return s;
      return HTMLReplace(s, kHTML.t, 128, true);
    }
    case EJSRegexp: {
      auto [s, t] = Stringify(args);
      s = TableReplace(s, JSRegexpTable());
      if (s.empty()) return "(?:)";
      return s;
    }
    case EJSStr: {
      auto [s, t] = Stringify(args);
      return TableReplace(s, JSStrTable(t == CT::JSStr));
    }
    case EJSVal:
      return JSValEscaper(args);
    case ENospace: {
      auto [s, t] = Stringify(args);
      if (t == CT::HTML) return HTMLReplace(StripTags(s), kNospaceNorm.t, 128, false);
      return HTMLReplace(s, kNospace.t, 128, false);
    }
    case ERCDATA: {
      auto [s, t] = Stringify(args);
      if (t == CT::HTML) return HTMLReplace(s, kHTMLNorm.t, 128, true);
      return HTMLReplace(s, kHTML.t, 128, true);
    }
    case ESrcset: {
      auto [s, t] = Stringify(args);
      if (t == CT::Srcset) return s;
      if (t == CT::URL) {
        std::string b;
        if (ProcessURLOnto(s, true, b)) s = b;
        std::string o;
        for (char c : s) {
          if (c == ',')
            o += "%2c";
          else
            o += c;
        }
        return o;
      }
      std::string b;
      size_t written = 0;
      for (size_t i = 0; i < s.size(); i++)
        if (s[i] == ',') {
          FilterSrcsetElement(s, written, i, b);
          b += ",";
          written = i + 1;
        }
      FilterSrcsetElement(s, written, s.size(), b);
      return b;
    }
    case EURLEsc:
      return URLProcessor(false, args);
    case EURLFilter: {
      auto [s, t] = Stringify(args);
      if (t == CT::URL) return s;
      if (!IsSafeURL(s)) return std::string("#") + kFailsafe;
      return s;
    }
    case EURLNorm:
      return URLProcessor(true, args);
    case EEvalArgs: {
      if (args.size() == 1 && args[0].kind() == value::Kind::Text) return args[0].AsText();
      std::vector<Value> vs;
      for (const auto& a : args) vs.push_back(a.IsNull() ? Value("<no value>") : a);
      return Sprint(vs);
    }
  }
  return "";
}

// ---------------------------------------------------------------- the escaper

namespace {

int EscIndex(const std::string& name) {
  for (int i = 0; i < ECount; i++)
    if (name == kEscaperNames[i]) return i;
  return -1;
}

// Escapers that do the same as the predefined html and urlquery.
std::string NormalizeEsc(const std::string& n) {
  if (n == "_html_template_attrescaper" || n == "_html_template_htmlescaper" ||
      n == "_html_template_rcdataescaper")
    return "html";
  if (n == "_html_template_urlescaper" || n == "_html_template_urlnormalizer") return "urlquery";
  return n;
}
bool IsPredefined(const std::string& n) { return n == "html" || n == "urlquery"; }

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

void EnsurePipelineContains(Node* p, std::vector<std::string> s) {
  if (!p) return;
  size_t pipelineLen = p->kids.size();
  if (pipelineLen > 0) {
    Node* last = p->kids[pipelineLen - 1].get();
    Node* id = last->kids[0].get();
    if (id->type == NodeType::Identifier && IsPredefined(id->text)) {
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
  for (const auto& name : s)
    if (!inserted.count(NormalizeEsc(name))) cmds.push_back(NewIdentCmd(name, p));
  p->kids = std::move(cmds);
}

struct RangeCtx {
  RangeCtx* outer = nullptr;
  std::vector<Ctx> breaks, continues;
};

struct Escaper {
  TreeMap* ns;
  std::map<std::string, Ctx> output;
  std::map<std::string, std::shared_ptr<Tree>> derived;
  std::set<std::string> called;
  std::map<Node*, std::vector<std::string>> actionEdits;
  std::map<Node*, std::string> templateEdits;
  std::map<Node*, std::string> textEdits;
  RangeCtx* rangeCtx = nullptr;
  int depth = 0;

  explicit Escaper(TreeMap* n) : ns(n) {}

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
        c.at = n;
        if (rangeCtx)
          (n->type == NodeType::Break ? rangeCtx->breaks : rangeCtx->continues).push_back(c);
        Ctx d;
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
      if (c.state == St::Dead) break;
    }
    return c;
  }

  Ctx EscapeAction(Ctx c, Node* n) {
    if (!n->pipe->decl.empty()) return c;
    c = Nudge(c);
    const auto& cmds = n->pipe->kids;
    for (size_t pos = 0; pos < cmds.size(); pos++) {
      const Node* id = cmds[pos]->kids[0].get();
      if (id->type != NodeType::Identifier || !IsPredefined(id->text)) continue;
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
      if (c1.state == St::Error) return false;
      if (!e1.called.count(name)) return true;
      return c.Eq(c1);
    };
    output[name] = c;
    return EscapeListConditionally(c, t->root.get(), filter);
  }

  Ctx EscapeText(Ctx c, Node* n) {
    std::string_view s = n->text;
    size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, s.substr(i));
      size_t i1 = i + nread;
      if (c.state == St::Text || c.state == St::RCDATA) {
        size_t end = i1;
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
      if (i == i1 && c.state == c1.state)
        return ErrCtx(fmt::format("infinite loop from {} to {}", c.String(), c1.String()), n);
      c = c1;
      i = i1;
    }
    if (written != 0 && c.state != St::Error) {
      if (!IsComment(c.state) || c.delim != Delim::None) b += s.substr(written);
      textEdits[n] = b;
    }
    return c;
  }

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
