// Transitions of the HTML template escaper: how the context moves over template text through
// tags, attributes, scripts, styles, comments and URLs.
#include "platform/tmpl/escape_internal.h"

namespace tavmira::platform::tmpl::detail::esc {

// ---------------------------------------------------------------- transitions over text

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

// A tag name starts with a letter and may go on with digits, so "h1" is read whole. Returning i
// itself means there is no name there. Elements whose content is not parsed as HTML get their own
// Elem; the others are None.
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

// Looks for the next '<' that really opens something. A '<' followed by no name, as in "a < b", is
// text and the search goes on behind it; one at the very end of s also stays text.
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
      // After an end tag comes ordinary text, so "</script>" must not lead TTag into script
      // content as "<script>" does.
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
        // These characters make the name an error. The position is npos then, so callers must test
        // the message before using it.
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
  // White space and '>' were dealt with above, so an empty name here means the text is at a '='.
  if (i == j)
    return {ErrCtx(fmt::format("expected space, attr name, or end of tag, but got {}",
                               Quote(s.substr(i)))),
            s.size()};
  std::string name = Lower(s.substr(i, j - i));
  Attr attr = Attr::None;
  // The type attribute of a script matters later: ContextAfterText reads its value to decide
  // whether the content is JavaScript.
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
  // If s ends right after the name, the name may go on in the next text, so the state stays
  // AttrName and TAttrName reads the rest.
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
  // No '=' means an attribute without a value, so the text goes back to TTag. In "<br/>" the "/"
  // is read as such a name, then '>' closes the tag. i may be 0 here; the change of state is what
  // moves the caller on.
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
  // An opening quote is consumed, but the first character of an unquoted value is left to be read
  // as part of it.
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
  // res counts the bytes cut from the front of s, so the result is an offset in the original text:
  // for "title" in "x</b></title>" the first pass cuts 3, the second finds "</" at 2, and 5 is
  // returned. tag must be lower case.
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
    // A "</script" within a string, regexp or comment of the script is not taken as its end; the
    // literal or comment goes on.
    if (c.element == Elem::Script && (IsInScriptLiteral(c.state) || IsComment(c.state)))
      return {c, s.size()};
    static const char* tags[] = {"", "script", "style", "textarea", "title"};
    size_t i = IndexTagEnd(s, tags[int(c.element)]);
    // i is where "</" starts, so the end tag itself is left for TText to read in the fresh
    // context.
    if (i != Bytes::npos) return {Ctx{}, i};
  }
  return {c, s.size()};
}

std::pair<Ctx, size_t> TAttr(Ctx c, Bytes s) { return {c, s.size()}; }

std::pair<Ctx, size_t> TURL(Ctx c, Bytes s) {
  // Once a '?' or '#' has been seen the part stays QueryOrFrag. White space alone does not begin a
  // URL, so None remains.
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

// Decides from the last token of s whether a '/' after it divides or opens a regexp; blank text
// leaves the earlier answer.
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
      // An even run is made of "++" or "--", taken as a postfix on a value, as in "x++ / 2"; an
      // odd one leaves a binary or unary sign, after which an operand must follow.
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
      // Keywords such as return expect an expression next, unlike other words. After ')' or ']'
      // the word is empty, so it is not found and '/' divides.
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
      // Comments leave jsCtx as it was, so the code after one is judged by what stood before it.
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
        // Skips the escaped character so it cannot close the literal. A backslash at the end of s
        // is an error because Ctx has no way to carry half an escape into the next text.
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
        // Within brackets a '/' does not end a regexp, as in /[/]/. inCharset is not part of Ctx
        // either, hence the error below if the brackets are still open when s ends. A closed
        // literal is a value, so a '/' after it divides.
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
  // The line break is not consumed, as it belongs to the code after the comment; the new state
  // ensures progress.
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
      // Six digits can exceed the last code point. The last digit is then given back as text:
      // "\110000" becomes U+11000 followed by '0'.
      if (r > 0x10FFFF) r /= 16, j--;
      AppendRune(b, r);
      s = s.substr(j);
      // One white space after a hex escape belongs to it, and CR LF counts as one: "\41 b" decodes
      // to "Ab".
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
    // The keyword must be a whole word, so "myurl" does not count as "url". kw must be lower case.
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
        // A '(' matters only after url. White space and a quote after it are consumed here, so
        // that TCSSStr starts at the URL and knows from the state what ends it.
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
      // TURL looks for '?' and '#' in decoded text, so "\3f" counts as '?'. Its count refers to
      // the decoded copy, so the size of s is returned instead.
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
        // The cap keeps a long run of digits from overflowing; 0x110000 is just past the last code
        // point, so it becomes U+FFFD below.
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
    // The whole run of letters and digits must match, so "&amp" works without ';' but "&ampx"
    // stays as written.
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
    // The text is cut at the end tag of a special element so that its script or style is not
    // parsed beyond it. With 0 the end tag comes next, and the plain context takes over.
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
    // HTML treats these characters in an unquoted value as parse errors, so the template is
    // refused rather than guessing where the value ends.
    size_t j = IndexAny(s.substr(0, i), "\"'<=`");
    if (j != Bytes::npos)
      return {ErrCtx(fmt::format("{} in unquoted attr: {}", Quote(s.substr(j, 1)),
                                 Quote(s.substr(0, i)))),
              s.size()};
  }
  if (i == s.size()) {
    // The value goes on past this text. References are decoded first so that the transitions see
    // what a browser hands to the script, style or URL parser: "&quot;" must open a string.
    // Positions in the copy do not fit s, so its whole size is returned.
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
  // A script whose type is not JavaScript has its content treated as plain HTML text, which
  // dropping the element achieves in TTag.
  if (c.state == St::Attr && c.element == Elem::Script && c.attr == Attr::ScriptType &&
      !IsJSType(s.substr(0, i)))
    element = Elem::None;
  if (c.delim != Delim::SpaceOrTagEnd) i++;
  // Leaving the value discards the rest of the context; what it held has no bearing on the next
  // attribute.
  Ctx d;
  d.state = St::Tag;
  d.element = element;
  return {d, i};
}

}  // namespace tavmira::platform::tmpl::detail::esc
