// expat wrapped into an element tree; see xml.h for the limits.
#include "platform/webdav/xml.h"

#include <expat.h>

#include <memory>

namespace tavmira::platform::webdav {

namespace {

// Turns expat's callbacks into a tree of XmlNode values and writes such a tree back as text.
// ParseXml hands one ParseState to the callbacks as user data; OnStart and OnEnd keep its stack on
// the open elements, and OnText fills the innermost one. A refusal goes through Stop, and ParseXml
// returns that message ahead of expat's own. Serialize walks a tree recursively and writes
// namespaces out afresh, so the prefixes of the source text are not kept.
constexpr char kSep = '\x01';

// Expat joins the namespace URI and the local name with kSep, a character XML 1.0 does not allow
// in a document, so the first one found is the boundary: "DAV:\x01prop" gives {"DAV:", "prop"}. A
// name in no namespace arrives without it.
std::pair<std::string, std::string> SplitName(const XML_Char* name) {
  std::string_view n(name);
  auto p = n.find(kSep);
  if (p == std::string_view::npos) return {std::string(), std::string(n)};
  return {std::string(n.substr(0, p)), std::string(n.substr(p + 1))};
}

struct ParseState {
  XML_Parser parser = nullptr;
  XmlLimits limits;
  XmlNode root;  // a holder: the document element is its only child
  // Points into the Children vectors, with root at the bottom. Only the innermost open element's
  // Children grows, and no element of that vector is on the stack then, so a reallocation leaves
  // these pointers valid.
  std::vector<XmlNode*> stack;
  size_t nodes = 0;
  std::string error;

  void Stop(std::string why) {
    // The first reason is kept, since expat may still deliver a callback after the stop. XML_FALSE
    // makes the stop final instead of a pause.
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void OnStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<ParseState*>(ud);
  if (!st->error.empty()) return;
  // The holder counts too: the document element is checked at stack size 1, so a MaxDepth of 64
  // lets 63 elements nest.
  if (st->stack.size() >= st->limits.MaxDepth) return st->Stop("xml: too deep");
  if (++st->nodes > st->limits.MaxNodes) return st->Stop("xml: too many nodes");
  XmlNode* parent = st->stack.back();
  if (parent == &st->root && !st->root.Children.empty()) return st->Stop("xml: two roots");
  XmlNode n;
  auto [space, local] = SplitName(name);
  n.Space = std::move(space);
  n.Local = std::move(local);
  for (int i = 0; attrs[i] && attrs[i + 1]; i += 2)
    n.Attrs.emplace_back(SplitName(attrs[i]), attrs[i + 1]);
  // The address is taken only after the move, because n itself dies with this call.
  parent->Children.push_back(std::move(n));
  st->stack.push_back(&parent->Children.back());
}

void OnEnd(void* ud, const XML_Char*) {
  auto* st = static_cast<ParseState*>(ud);
  // The holder is never popped, so OnStart can rely on back().
  if (st->stack.size() > 1) st->stack.pop_back();
}

void OnText(void* ud, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(ud);
  if (!st->error.empty() || st->stack.size() < 2) return;
  XmlNode* cur = st->stack.back();
  // Expat may hand over one run of text in pieces, such as "red ", "&" and " blue". Joining them
  // gives one text node, counted once against MaxNodes.
  if (!cur->Children.empty() && cur->Children.back().IsText) {
    cur->Children.back().Text.append(s, size_t(len));
    return;
  }
  if (++st->nodes > st->limits.MaxNodes) return st->Stop("xml: too many nodes");
  XmlNode t;
  t.IsText = true;
  t.Text.assign(s, size_t(len));
  cur->Children.push_back(std::move(t));
}

void OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ParseState*>(ud)->Stop("xml: document type declarations are not accepted");
}

void OnEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
              const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<ParseState*>(ud)->Stop("xml: entity declarations are not accepted");
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

void AppendText(const XmlNode& n, std::string& out) {
  if (n.IsText) {
    out += n.Text;
    return;
  }
  for (const auto& c : n.Children) AppendText(c, out);
}

void Serialize(const XmlNode& n, std::string& out) {
  if (n.IsText) {
    out += XmlEscape(n.Text);
    return;
  }
  out += '<';
  out += n.Local;
  // Declared even when empty: xmlns="" keeps a child without a namespace from inheriting its
  // parent's.
  out += " xmlns=\"";
  out += XmlEscape(n.Space);
  out += '"';
  int k = 0;
  for (const auto& [name, val] : n.Attrs) {
    out += ' ';
    // A default namespace does not cover attributes, so each one with a namespace gets its own
    // prefix: xmlns:a0="urn:x" a0:k="v". Numbering restarts per element, where the inner
    // declaration hides an outer a0.
    if (!name.first.empty()) {
      std::string pfx = "a" + std::to_string(k++);
      out += "xmlns:" + pfx + "=\"" + XmlEscape(name.first) + "\" " + pfx + ":";
    }
    out += name.second + "=\"" + XmlEscape(val) + "\"";
  }
  if (n.Children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& c : n.Children) Serialize(c, out);
  out += "</" + n.Local + ">";
}

}  // namespace

const XmlNode* XmlNode::Child(std::string_view space, std::string_view local) const {
  for (const auto& c : Children) {
    if (c.Is(space, local)) return &c;
  }
  return nullptr;
}

std::vector<const XmlNode*> XmlNode::Elements() const {
  std::vector<const XmlNode*> out;
  for (const auto& c : Children) {
    if (!c.IsText) out.push_back(&c);
  }
  return out;
}

std::string XmlNode::AllText() const {
  std::string out;
  AppendText(*this, out);
  return out;
}

pub::Result<XmlNode> ParseXml(std::string_view doc, const XmlLimits& limits) {
  std::unique_ptr<XML_ParserStruct, ParserFree> p(XML_ParserCreateNS(nullptr, kSep));
  if (!p) return pub::FailText("xml: out of memory");
  ParseState st;
  st.parser = p.get();
  st.limits = limits;
  // Must precede XML_Parse, as OnStart reads stack.back() for the document element too.
  st.stack.push_back(&st.root);
  XML_SetUserData(p.get(), &st);
  XML_SetElementHandler(p.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.get(), OnText);
  XML_SetStartDoctypeDeclHandler(p.get(), OnDoctype);
  XML_SetEntityDeclHandler(p.get(), OnEntity);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
  if (doc.size() > size_t(INT32_MAX)) return pub::FailText("xml: document too large");
  if (XML_Parse(p.get(), doc.data(), int(doc.size()), XML_TRUE) != XML_STATUS_OK) {
    // After Stop, expat itself reports only an aborted parse, so the recorded reason goes first.
    if (!st.error.empty()) return pub::FailText(st.error);
    return pub::FailText(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p.get())) +
                         " at line " + std::to_string(XML_GetCurrentLineNumber(p.get())));
  }
  if (!st.error.empty()) return pub::FailText(st.error);
  if (st.root.Children.empty()) return pub::FailText("xml: no document element");
  return std::move(st.root.Children.front());
}

std::string SerializeXml(const XmlNode& n) {
  std::string out;
  Serialize(n, out);
  return out;
}

}  // namespace tavmira::platform::webdav
