// Contexts of the HTML template escaper: the states, delimiters and URL, JavaScript and
// attribute parts of a point in a template, their joins, and the content types of attributes.
#include "platform/tmpl/escape_internal.h"

namespace tavmira::platform::tmpl::detail::esc {

// ---------------------------------------------------------------- contexts

const char* StName(St s) {
  // Indexed by the value of the enum, so the order here must match the order of St. A new state
  // needs its name at the same place. The same holds for the tables below.
  static const char* n[] = {
      "stateText",       "stateTag",       "stateAttrName", "stateAfterName",   "stateBeforeValue",
      "stateHTMLCmt",    "stateRCDATA",    "stateAttr",     "stateURL",         "stateSrcset",
      "stateJS",         "stateJSDqStr",   "stateJSSqStr",  "stateJSBqStr",     "stateJSRegexp",
      "stateJSBlockCmt", "stateJSLineCmt", "stateCSS",      "stateCSSDqStr",    "stateCSSSqStr",
      "stateCSSDqURL",   "stateCSSSqURL",  "stateCSSURL",   "stateCSSBlockCmt", "stateCSSLineCmt",
      "stateError",      "stateDead"};
  return n[int(s)];
}
const char* DelimName(Delim d) {
  static const char* n[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                            "delimSpaceOrTagEnd"};
  return n[int(d)];
}
const char* UrlPartName(UrlPart u) {
  static const char* n[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                            "urlPartUnknown"};
  return n[int(u)];
}
const char* JsCtxName(JsCtx j) {
  static const char* n[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
  return n[int(j)];
}
const char* AttrName(Attr a) {
  static const char* n[] = {"attrNone",  "attrScript", "attrScriptType",
                            "attrStyle", "attrURL",    "attrSrcset"};
  return n[int(a)];
}
const char* ElemName(Elem e) {
  static const char* n[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea",
                            "elementTitle"};
  return n[int(e)];
}

// An error is itself a context, so it travels through the walk like any other result and Join
// passes it on. n may be null; line then serves as the position in the message, and 0 leaves the
// position out.
Ctx ErrCtx(std::string msg, const Node* n, int line) {
  Ctx c;
  c.state = St::Error;
  c.err = std::move(msg);
  c.errNode = n;
  c.errLine = line;
  return c;
}

// EscapeText drops text in these states when there is no delimiter, so a new kind of comment has
// to be added here as well.
bool IsComment(St s) {
  return s == St::HTMLCmt || s == St::JSBlockCmt || s == St::JSLineCmt || s == St::CSSBlockCmt ||
         s == St::CSSLineCmt;
}
// The attribute values with a language of their own, such as URL, JS, CSS and Srcset, are not
// counted here, although they too lie within a tag.
bool IsInTag(St s) {
  return s == St::Tag || s == St::AttrName || s == St::AfterName || s == St::BeforeValue ||
         s == St::Attr;
}

// The state in which the value of an attribute begins. Attributes without special content, and
// Attr::ScriptType, start as plain Attr.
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

// Moves a context over the point where text alone left the next step open, as an action placed
// there settles it. The other states come back unchanged, and so does a context that was already
// nudged.
Ctx Nudge(Ctx c) {
  switch (c.state) {
    case St::Tag:
      // In <p {{.X}} the action writes an attribute name.
      c.state = St::AttrName;
      break;
    case St::BeforeValue:
      // In <a href={{.X}} the value starts without a quote, so it ends at a space or at the end of
      // the tag. attr has to be read before it is cleared.
      c.state = AttrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = Attr::None;
      break;
    case St::AfterName:
      // In <input checked {{.X}} the previous attribute has no value, and the action begins a new
      // name.
      c.state = St::AttrName;
      c.attr = Attr::None;
      break;
    default:
      break;
  }
  return c;
}

// Finds one context that stands for the ends of two branches, or an error if there is none. Errors
// win over everything, then a dead branch gives way to the other. Differences are tolerated only
// in urlPart, in jsCtx, or where nudging removes them.
Ctx Join(const Ctx& a, const Ctx& b, const Node* node, const std::string& nodeName) {
  if (a.state == St::Error) return a;
  if (b.state == St::Error) return b;
  if (a.state == St::Dead) return b;
  if (b.state == St::Dead) return a;
  if (a.Eq(b)) return a;
  Ctx c = a;
  c.urlPart = b.urlPart;
  if (c.Eq(b)) {
    // The branches differ only in the part of the URL, for instance before the query in one and
    // inside it in the other. Unknown lets static text go on, but EscapeAction refuses an action
    // there.
    c.urlPart = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.jsCtx = b.jsCtx;
  if (c.Eq(b)) {
    // Whether a slash means a division or a regular expression now depends on the branch taken, so
    // neither reading is assumed.
    c.jsCtx = JsCtx::Unknown;
    return c;
  }
  Ctx na = Nudge(a), nb = Nudge(b);
  // Lets <p {{if .A}}{{.B}}{{end}} join: one branch ends in AttrName, the other in Tag, and
  // nudging turns Tag into AttrName. The recursion goes one level deep, because a second nudge
  // changes nothing and this test then fails.
  if (!(na.Eq(a) && nb.Eq(b))) {
    Ctx e = Join(na, nb, node, nodeName);
    if (e.state != St::Error) return e;
  }
  // Doubled braces are literal in fmt, so nodeName "if" prints as {{if}}.
  return ErrCtx(fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName,
                            a.String(), b.String()),
                node);
}

// ---------------------------------------------------------------- content types of attributes

CT AttrType(std::string name) {
  // The name is looked up as given and the table is in lower case, so the caller must pass it
  // lowered. A data- prefix is dropped, which makes data-href count as href, a URL.
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (size_t c = name.find(':'); c != std::string::npos) {
    // A namespace declaration such as xmlns:svg has a URL as its value. For other prefixes the
    // part after the colon decides: xlink:href is looked up as href.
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
  // The table goes before the guesses below, so an exact entry overrides them: srclang is Plain
  // although it contains "src", and srcset keeps its own type.
  if (auto it = m.find(name); it != m.end()) return it->second;
  // Event handlers are recognised by their prefix, so onclick and any name like it hold script
  // without being listed.
  if (name.starts_with("on")) return CT::JS;
  // An unlisted name that looks like an address is treated as one, so data-imgurl gets URL
  // escaping. Guessing URL too often merely escapes more strictly than Plain.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return CT::URL;
  return CT::Plain;
}

// Tells whether the type of a script element names content to be escaped as JavaScript; JSON types
// and "module" count too. Parameters, case and outer whitespace are ignored: " Text/JavaScript ;
// charset=utf-8" is cut at the semicolon, lowered and trimmed to "text/javascript", which is
// found.
bool IsJSType(std::string_view mime) {
  if (size_t i = mime.find(';'); i != std::string_view::npos) mime = mime.substr(0, i);
  std::string m(mime);
  // The cast is needed because tolower is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (auto& c : m) c = char(std::tolower((unsigned char)c));
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t' || m.back() == '\n' ||
                        m.back() == '\r' || m.back() == '\f'))
    m.pop_back();
  size_t b = 0;
  // Stops at the end of the string, so a type of nothing but whitespace becomes empty and is not
  // found in the set.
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

}  // namespace tavmira::platform::tmpl::detail::esc
