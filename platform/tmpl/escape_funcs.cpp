// The escaping functions that the HTML template escaper adds to actions (HTML, attribute, CSS,
// JavaScript, URL and srcset escapers and filters), and the calls to them by index.
#include "platform/tmpl/escape_internal.h"

namespace tavmira::platform::tmpl::detail {
namespace esc {

// ---------------------------------------------------------------- the escaping functions

const char* kEscaperNames[] = {"_html_template_attrescaper",     "_html_template_commentescaper",
                               "_html_template_cssescaper",      "_html_template_cssvaluefilter",
                               "_html_template_htmlnamefilter",  "_html_template_htmlescaper",
                               "_html_template_jsregexpescaper", "_html_template_jsstrescaper",
                               "_html_template_jsvalescaper",    "_html_template_nospaceescaper",
                               "_html_template_rcdataescaper",   "_html_template_srcsetescaper",
                               "_html_template_urlescaper",      "_html_template_urlfilter",
                               "_html_template_urlnormalizer",   "_eval_args_"};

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

// Joins an action's arguments into one string and gives its type. The type survives only for a
// single typed argument: with two or more the result is Plain and gets the full escaping, even if
// one of them was typed.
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
    // The table is indexed by code point, so the range test must come first: U+00E9 is 233 and
    // would read past 128 entries. A null entry means the rune is kept.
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
// With norm, '&' has no entry, so references already in HTML text are not escaped twice: "&lt;"
// stays, where the full table gives "&amp;lt;". With nospace, the characters that could end or
// split an unquoted attribute value are replaced too.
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

// Walks the HTML with the template's own transitions and keeps text and RCDATA content, dropping
// tags, comments and script or style bodies: "a<b>c</b>" gives "ac".
std::string StripTags(std::string_view html) {
  std::string b;
  Ctx c;
  size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      Ctx cs = c;
      // Element content is stepped through as RCDATA, which just looks for the end tag and does
      // not parse scripts or styles. c keeps the real state, so the test below can still tell text
      // to keep from a body to drop.
      if (c.element != Elem::None && !IsInTag(c.state)) cs.state = St::RCDATA;
      auto [d, nread] = Transition(cs, html.substr(i));
      size_t i1 = i + nread;
      if (c.state == St::Text || c.state == St::RCDATA) {
        size_t j = i1;
        // On leaving Text the step has run past the '<' that opened a tag or comment, so the cut
        // goes back to it: for "a<b>" nread is 3, the '<' is at 1, and "a" is kept.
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
        // With norm these characters keep their role in the URL; without it they are encoded so
        // the value stays inside one component: "a/b?c" gives "a%2fb%3fc".
        if (norm) continue;
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        continue;
      case '%':
        // An escape that is already complete is kept: "%20" stays, while the '%' of "%2" becomes
        // "%25".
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
  // written is i + 1 after a replacement, so 0 means nothing changed; b has received the text in
  // both cases.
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

// Filters one srcset candidate, s[left, right): a URL, then descriptors such as "2x" made of
// letters and digits. A good one is appended with its spacing kept and its URL normalized;
// otherwise the whole candidate is replaced by "#ZgotmplZ".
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
  // The spaces stop the value from joining a neighbouring word: 5 after "return" would read as
  // "return5". Quoted strings and objects start and end with punctuation and need none.
  if (IsJSIdentPart(first) || IsJSIdentPart(last)) return " " + b + " ";
  return b;
}

}  // namespace esc

using namespace esc;

const char* EscaperName(int index) {
  return index >= 0 && index < ECount ? kEscaperNames[index] : "";
}

std::string CallEscaper(int index, std::span<const Value> args) {
  switch (index) {
    case EAttr: {
      auto [s, t] = Stringify(args);
      // Markup has no meaning in an attribute value, so the tags of typed HTML are removed, while
      // its references are kept by the norm table.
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
        // A hex escape in CSS reads on over hex digits and takes in one following space, so a
        // space closes it: a newline before "b" gives "\a b", not "\ab". At the end of the value
        // the next character is unknown, so the space is added there too.
        if (std::string_view(it->second) != "\\\\" &&
            (i == s.size() || IsHex(s[i]) || IsHTMLSpace(s[i])))
          b += ' ';
      }
      return b;
    }
    case ECSSValue: {
      auto [s, t] = Stringify(args);
      if (t == CT::CSS) return s;
      // Decoding comes first so the checks see what CSS would see: "\28" is judged as '(' and
      // refused. The decoded text is also what is returned.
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
      // A name whose values need escaping of their own is refused, since a name filled in at run
      // time comes too late to choose the escaper for its value.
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
      // An empty pattern between the slashes would leave "//", which starts a line comment; "(?:)"
      // is a regexp that matches the empty string.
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
      // Unlike in an attribute, tags are kept but shown as text, so a "</textarea>" in the value
      // cannot close the element.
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
        // With norm ProcessURLOnto leaves commas alone, but in a srcset a comma can start the next
        // candidate, so they are encoded here and the typed URL remains one candidate.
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
      // Candidates are filtered one by one, so a bad one does not spoil its neighbours: "a.png 1x,
      // data:x 2x" gives "a.png 1x,#ZgotmplZ". The last has no comma after it, hence the call
      // behind the loop.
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
      // Unlike Stringify, this keeps nulls and prints them as "<no value>".
      for (const auto& a : args) vs.push_back(a.IsNull() ? Value("<no value>") : a);
      return Sprint(vs);
    }
  }
  return "";
}
}  // namespace tavmira::platform::tmpl::detail
