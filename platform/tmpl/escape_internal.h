// The parts of the HTML template escaper that its files share: the context of a point in a
// template, the content types, the escaper indexes, and the functions over them.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "platform/tmpl/escape.h"
#include "platform/tmpl/parse.h"
#include "platform/tmpl/print.h"
#include "platform/tmpl/tmpl.h"

namespace tavmira::platform::tmpl::detail::esc {

using value::Value;

// Where in the document a piece of text ends. Transition picks a function by this state, except
// that Error and Dead fall to its default, which swallows the text and keeps the context.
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
// None means the point is not inside an attribute value. SpaceOrTagEnd is an unquoted value, ended
// by white space or '>'.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// Tells what a '/' would mean next in JavaScript: the start of a regexp or a division. With
// Unknown, TJS reports an error on a '/' that does not open a comment.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Attr : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
// The numeric values index the tag names in TSpecialTagEnd, so a new element must be added in both
// places and in the same order.
enum class Elem : uint8_t { None, Script, Style, Textarea, Title };
enum class CT : uint8_t { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };
// The order must match kEscaperNames, which EscaperName indexes by these values; ECount stays
// last, as it bounds that lookup.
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
using Bytes = std::string_view;

// Declared ahead because the functions below name Ctx in their signatures, while its own inline
// methods call StName and others that must be declared before them.
struct Ctx;

// The escapers' names, by Esc index; the value a filter puts in place of unsafe content.
extern const char* kEscaperNames[];
extern const char* kFailsafe;

const char* StName(St s);
const char* DelimName(Delim d);
const char* UrlPartName(UrlPart u);
const char* JsCtxName(JsCtx j);
const char* AttrName(Attr a);
const char* ElemName(Elem e);
Ctx ErrCtx(std::string msg, const Node* n = nullptr, int line = 0);
bool IsComment(St s);
bool IsInTag(St s);
St AttrStartState(Attr a);
Ctx Nudge(Ctx c);
Ctx Join(const Ctx& a, const Ctx& b, const Node* node, const std::string& nodeName);
CT AttrType(std::string name);
bool IsJSType(std::string_view mime);
bool IsSpaceB(char c);
size_t EatWhiteSpace(Bytes s, size_t i);
std::string Lower(std::string_view s);
size_t IndexAny(Bytes s, std::string_view set);
std::pair<size_t, Elem> EatTagName(Bytes s, size_t i);
// The T functions share one contract: given the context and the text still to read, they return
// the context reached and the number of bytes consumed. They may stop early, so the caller goes on
// with the rest in the new context.
std::pair<Ctx, size_t> TText(Ctx c, Bytes s);
std::pair<size_t, std::string> EatAttrName(Bytes s, size_t i);
St ElementContentState(Elem e);
std::pair<Ctx, size_t> TTag(Ctx c, Bytes s);
std::pair<Ctx, size_t> TAttrName(Ctx c, Bytes s);
std::pair<Ctx, size_t> TAfterName(Ctx c, Bytes s);
std::pair<Ctx, size_t> TBeforeValue(Ctx c, Bytes s);
std::pair<Ctx, size_t> THTMLCmt(Ctx c, Bytes s);
size_t IndexTagEnd(Bytes s, std::string_view tag);
bool IsInScriptLiteral(St s);
std::pair<Ctx, size_t> TSpecialTagEnd(Ctx c, Bytes s);
std::pair<Ctx, size_t> TAttr(Ctx c, Bytes s);
std::pair<Ctx, size_t> TURL(Ctx c, Bytes s);
bool IsJSIdentPart(char32_t r);
JsCtx NextJSCtx(Bytes s, JsCtx preceding);
std::pair<Ctx, size_t> TJS(Ctx c, Bytes s);
std::pair<Ctx, size_t> TJSDelimited(Ctx c, Bytes s);
std::pair<Ctx, size_t> TBlockCmt(Ctx c, Bytes s);
std::pair<Ctx, size_t> TLineCmt(Ctx c, Bytes s);
bool IsHex(char c);
bool IsCSSNmchar(char32_t r);
std::string DecodeCSS(Bytes s);
bool EndsWithCSSKeyword(Bytes b, std::string_view kw);
std::pair<Ctx, size_t> TCSS(Ctx c, Bytes s);
std::pair<Ctx, size_t> TCSSStr(Ctx c, Bytes s);
std::pair<Ctx, size_t> Transition(Ctx c, Bytes s);
std::string UnescapeHTML(Bytes s);
std::pair<Ctx, size_t> ContextAfterText(Ctx c, Bytes s);
CT ToCT(Content c);
std::pair<std::string, CT> Stringify(std::span<const Value> args);
std::string HTMLReplace(std::string_view s, const char* const* table, size_t tableLen,
                        bool badRunes);
std::string StripTags(std::string_view html);
std::string TableReplace(std::string_view s, const std::map<char32_t, const char*>& table);
const std::map<char32_t, const char*>& JSStrTable(bool norm);
const std::map<char32_t, const char*>& JSRegexpTable();
bool IsSafeURL(std::string_view s);
bool ProcessURLOnto(std::string_view s, bool norm, std::string& b);
std::string URLProcessor(bool norm, std::span<const Value> args);
bool IsHTMLSpace(char c);
void FilterSrcsetElement(std::string_view s, size_t left, size_t right, std::string& b);
std::string JSValEscaper(std::span<const Value> args);

// A default Ctx is plain text outside any tag, which is why the transitions return Ctx{} when an
// HTML comment or a special element ends.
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

  // Compares what decides escaping, plus the error text; errNode, errLine and at only say where a
  // context came from and are left out.
  bool Eq(const Ctx& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element && err == o.err;
  }
  std::string String() const {
    return fmt::format("{{{} {} {} {} {} {} {}}}", StName(state), DelimName(delim),
                       UrlPartName(urlPart), JsCtxName(jsCtx), AttrName(attr), ElemName(element),
                       state == St::Error ? err : std::string("<nil>"));
  }
  // Derives a template name that tells non-text contexts apart, adding just the parts that differ
  // from their defaults. In state Text the name is returned unchanged.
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

}  // namespace tavmira::platform::tmpl::detail::esc
