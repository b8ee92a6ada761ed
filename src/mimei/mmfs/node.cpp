// Tree nodes: their stored text, its reading, the MacID and the size bound of stored trees.
#include <algorithm>

#include "mimei/mmfs/mmfs.h"
#include "pub/id.h"
#include "pub/json.h"
#include "pub/slashpath.h"
#include "pub/timefmt.h"

namespace tavmira::mimei::mmfs {

namespace {

// Writes a tree of nodes as nested JSON strings, reads such text back, derives the MacIDs of nodes
// and computes the length of the stored text without building it. FileData holds a node's payload
// and MTreeNode the fields around it; each marshals by calling the other, so the sons of a
// directory end up as strings inside its own payload string. MarshalText, UnmarshalText,
// ReadPayload and NodeTextSize describe one layout and have to change together. AppendSon and
// RemoveSubByName leave the MacID as it was; verifyNode derives it again, from the leaves up when
// asked to go deep.
const std::string kNotExist = "file does not exist";
const std::string kExist = "file already exists";

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Bytes that a JSON string may hold as they are (ASCII without controls, '"', '\\', '<', '>',
// '&').
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c)
      plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

// The length of a valid UTF-8 sequence at s[i] (2..4), or 0.
size_t Utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
  uint8_t c = uint8_t(s[i]);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (uint32_t(c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(uint8_t(s[i + 1]) & 0x3F) << 6) |
         (uint8_t(s[i + 2]) & 0x3F);
    // Three bytes for a value below 0x800 are an overlong form, and D800..DFFF are surrogate
    // halves; neither is valid UTF-8.
    if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (uint32_t(c & 0x07) << 18) | (uint32_t(uint8_t(s[i + 1]) & 0x3F) << 12) |
         (uint32_t(uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

namespace {

// Bytes an escape adds to an ASCII byte.
struct ExtraTable {
  uint8_t extra[128] = {};
  constexpr ExtraTable() {
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    extra[int('\n')] = extra[int('\r')] = extra[int('\t')] = 1;
    extra[int('"')] = extra[int('\\')] = 1;
    extra[int('<')] = extra[int('>')] = extra[int('&')] = 5;
  }
};
constexpr ExtraTable kExtra;
const char kHex[] = "0123456789abcdef";

// Any text: UTF-8 checked byte by byte.
void AppendQuotedSlow(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n && kPlain.plain[uint8_t(s[i])]) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      out += '\\';
      switch (c) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Utf8Len(s, i, cp);
    if (len == 0) {
      // One replacement for each bad byte, so FF FF gives two. Moving on by a single byte lets a
      // valid sequence right behind it still be found.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

}  // namespace

// ASCII texts (every level above the first) are sized first and written in one pass.
void AppendQuoted(std::string& out, std::string_view s) {
  size_t extra = 0;
  for (unsigned char c : s) {
    if (c >= 0x80) return AppendQuotedSlow(out, s);
    extra += kExtra.extra[c];
  }
  size_t base = out.size();
  // The size has to be exact: the loop below writes through p without a bounds check and nothing
  // trims the string afterwards. kExtra and the switch must therefore agree.
  out.resize(base + s.size() + extra + 2);
  char* p = out.data() + base;
  *p++ = '"';
  for (unsigned char c : s) {
    if (!kExtra.extra[c]) {
      *p++ = char(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
    }
  }
  *p++ = '"';
}

namespace {

// A reader of whitespace-separated JSON values.
struct Reader {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  Error bad(const char* what) {
    return Error::New(std::string("bad tree text: ") + what + " at " + std::to_string(i));
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static void utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  bool u4(uint32_t& c) {
    if (i + 4 > s.size()) return false;
    c = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s[i + k]);
      if (h < 0) return false;
      c = c * 16 + uint32_t(h);
    }
    i += 4;
    return true;
  }
  // Removes one layer of escaping and leaves i behind the closing quote. Node texts are strings
  // within strings, so callers put a new Reader on the result. Bytes from 0x80 up are copied
  // without a UTF-8 check.
  Result<std::string> str() {
    ws();
    if (i >= s.size() || s[i] != '"') return pub::Fail(bad("string expected"));
    ++i;
    std::string out;
    while (true) {
      size_t start = i;
      while (i < s.size() && s[i] != '"' && s[i] != '\\' && uint8_t(s[i]) >= 0x20) ++i;
      out.append(s.substr(start, i - start));
      if (i >= s.size()) return pub::Fail(bad("unterminated string"));
      char c = s[i++];
      if (c == '"') break;
      if (c != '\\') return pub::Fail(bad("control character in string"));
      if (i >= s.size()) return pub::Fail(bad("unterminated string"));
      char e = s[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t c1;
          if (!u4(c1)) return pub::Fail(bad("bad \\u escape"));
          if (c1 >= 0xD800 && c1 < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            size_t save = i;
            i += 2;
            uint32_t c2;
            if (u4(c2) && c2 >= 0xDC00 && c2 < 0xE000) {
              // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              utf8(out, 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00));
              break;
            }
            // The second escape was no low half, so it is read again on its own and only the first
            // one is replaced.
            i = save;
          }
          utf8(out, (c1 >= 0xD800 && c1 < 0xE000) ? 0xFFFD : c1);
          break;
        }
        default:
          return pub::Fail(bad("bad escape"));
      }
    }
    return out;
  }
  // Digits are collected unsigned, so that the whole int64 range fits before the sign is applied.
  // allowNeg false is the form for Fmode: no minus sign and at most UINT32_MAX.
  Result<int64_t> integer(bool allowNeg) {
    ws();
    bool neg = false;
    if (i < s.size() && s[i] == '-' && allowNeg) {
      neg = true;
      ++i;
    }
    size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      uint64_t d = uint64_t(s[i] - '0');
      // Tested before multiplying: v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10.
      if (v > (UINT64_MAX - d) / 10) return pub::Fail(bad("number out of range"));
      v = v * 10 + d;
      ++i;
    }
    if (i == start) return pub::Fail(bad("number expected"));
    if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
      return pub::Fail(bad("integer expected"));
    if (!allowNeg) {
      if (v > UINT32_MAX) return pub::Fail(bad("mode out of range"));
      return int64_t(v);
    }
    // The negative side reaches one further: 9223372036854775808 is accepted only behind a minus
    // sign.
    if (neg ? v > uint64_t(INT64_MAX) + 1 : v > uint64_t(INT64_MAX))
      return pub::Fail(bad("number out of range"));
    return neg ? int64_t(0 - v) : int64_t(v);
  }
  // Consumes w if it comes next. On a mismatch only white space has been skipped, so the caller
  // can try another literal.
  bool lit(std::string_view w) {
    ws();
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  bool end() {
    ws();
    return i == s.size();
  }
};

// A content id as stored in a node: empty, or 27 characters of the id alphabet with version 0.
bool SafeFileID(const std::string& id) {
  if (id.empty()) return true;
  if (id.size() != 27) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return pub::GetVerByID(id) == 0;
}

// Text length and its count of '"' and '\' (which double at each escaping) and of raw line
// feeds (which become "\n").
struct TextSize {
  int64_t len = 0, q = 0, lf = 0;
};
// Sizes saturate here, as nesting multiplies them. The largest sum formed in Quoted, three capped
// values plus 2, stays below 2^62 and so fits int64_t.
constexpr int64_t kCap = int64_t(1) << 60;
int64_t Sat(int64_t v) { return v > kCap ? kCap : v; }
// Each quote, backslash and line feed gains one byte, and two outer quotes are added. Afterwards
// an old quote or backslash stands as two such bytes, and a line feed as one backslash and an n.
// Example: len 10, q 2, lf 1 become len 15, q 7, lf 0.
TextSize Quoted(const TextSize& t) {  // one more JSON string around a text already escaped once
  return {Sat(t.len + t.q + t.lf + 2), Sat(2 * t.q + t.lf + 2), 0};
}
// Raw text is really quoted here, because control bytes, '<' or bad UTF-8 grow by amounts that
// Quoted does not know.
TextSize OfQuote(std::string_view raw) {
  std::string q;
  AppendQuoted(q, raw);
  TextSize t;
  t.len = int64_t(q.size());
  for (char c : q)
    if (c == '"' || c == '\\') ++t.q;
  return t;
}
void Add(TextSize& a, const TextSize& b) {
  a.len = Sat(a.len + b.len);
  a.q = Sat(a.q + b.q);
  a.lf = Sat(a.lf + b.lf);
}
void AddRaw(TextSize& a, int64_t n, int64_t lf = 0) {
  a.len = Sat(a.len + n);
  a.lf = Sat(a.lf + lf);
}

// Follows both MarshalText methods term by term without building the nested text, whose escapes
// multiply with depth: one quote in a son's text takes two bytes in the directory's payload and
// four in the directory's own text.
TextSize NodeTextSize(const MTreeNode& n) {
  TextSize p;  // payload text
  AddRaw(p, int64_t(std::to_string(int(n.data.type)).size()) + 1, 1);
  switch (n.data.type) {
    case MFile:
    case MMFSID:
      Add(p, OfQuote(n.data.id));
      break;
    case Dir: {
      AddRaw(p, 2);
      if (n.data.sons.size() > 1) AddRaw(p, int64_t(n.data.sons.size()) - 1);
      for (auto& s : n.data.sons) Add(p, Quoted(NodeTextSize(*s)));
      break;
    }
    default:
      AddRaw(p, 4);
  }
  AddRaw(p, 1, 1);
  TextSize t = Quoted(p);
  Add(t, OfQuote(n.MacID));
  Add(t, OfQuote(n.Fname));
  Add(t, OfQuote(pub::timefmt::RFC3339Nano(n.FmodTime)));
  // Two bare numbers, and six line feeds, one behind each field.
  AddRaw(t, int64_t(std::to_string(n.Fsize).size() + std::to_string(n.Fmode).size()) + 6, 6);
  return t;
}

}  // namespace

Error NotExistErr(std::string_view op, std::string_view path) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + kNotExist);
}
Error ExistErr(std::string_view op, std::string_view path) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + kExist);
}
// Matches by the end of the message, so an error that kept its text but lost its type is still
// recognised.
bool IsNotExistErr(const Error& e) {
  return e && (EndsWith(e.String(), kNotExist) || pub::IsNotExist(e));
}
bool IsExistErr(const Error& e) { return e && EndsWith(e.String(), kExist); }

std::string NodeTypeName(uint8_t t) {
  switch (t) {
    case None:
      return "None";
    case MFile:
      return "MFile";
    case Dir:
      return "Dir";
    case MMFS:
      return "MMFS";
    case MMFSID:
      return "MMFSID";
    case OSFS:
      return "OSFS";
    case OSFSID:
      return "OSFSID";
  }
  return "";
}

const std::vector<NodePtr>& FileData::Sons() const {
  static const std::vector<NodePtr> empty;
  return type == Dir ? sons : empty;
}

// Keeps names unique among the sons, as findSub and RemoveSubByName stop at the first match. son
// must not be null.
Status FileData::AppendSon(NodePtr son) {
  if (type != Dir) return pub::Fail(Error::New("append to a node of type " + NodeTypeName(type)));
  for (auto& s : sons)
    if (s->Fname == son->Fname) return pub::Fail(ErrAlreadyExists);
  sons.push_back(std::move(son));
  return {};
}

std::string FileData::MarshalText() const {
  std::string out = std::to_string(int(type)) + "\n";
  switch (type) {
    case MFile:
    case MMFSID:
      AppendQuoted(out, id);
      break;
    case Dir:
      out += '[';
      for (size_t k = 0; k < sons.size(); ++k) {
        if (k) out += ',';
        AppendQuoted(out, sons[k]->MarshalText());
      }
      out += ']';
      break;
    default:
      out += "null";
  }
  out += '\n';
  return out;
}

FileStat MTreeNode::Stat() const {
  FileStat st;
  st.Name = Fname;
  st.Size = Fsize;
  st.Mode = IsDir() ? (Fmode | FileStat::ModeDir) : Fmode;  // listings see directories
  st.ModTime = FmodTime;
  return st;
}

// A name already set is kept and the argument ignored. The MacID comes last, because it covers the
// fields set before it.
void MTreeNode::initMTreeNode(std::string_view name, const Time& t, uint32_t mode, NodeType type) {
  if (Fname.empty()) Fname = std::string(name);
  FmodTime = t;
  Fmode = mode;
  data = FileData{};
  data.type = type;
  resetMacIDByDataID("");
}

// The id covers name, size, mode, time in whole seconds and dataID, so a change of time within the
// same second does not alter it. Call it after changing any of these.
std::string MTreeNode::resetMacIDByDataID(std::string_view dataID) {
  std::string text = Fname + "\n" + std::to_string(Fsize) + "\n" + std::to_string(Fmode) + "\n" +
                     std::to_string(FmodTime.Unix) + "\n";
  text.append(dataID);
  MacID = pub::CreateID(text, 0);
  return MacID;
}

NodePtr MTreeNode::findSub(std::string_view name) const {
  if (data.type != Dir) return nullptr;
  for (auto& s : data.sons)
    if (s->Fname == name) return s;
  return nullptr;
}

// Returns the parent and the node. When a part is missing, the node is null and the parent is the
// last node reached, whichever part it was: a\b without b gives {a, null}. The empty path gives
// {null, self}, and a closing backslash makes no difference.
std::pair<NodePtr, NodePtr> MTreeNode::FindNodeByPath(std::string_view path, const NodePtr& self) {
  if (!path.empty() && path[0] == '\\') path.remove_prefix(1);
  NodePtr parent, cur = self;
  while (!path.empty()) {
    size_t at = path.find('\\');
    std::string_view first = path.substr(0, at);
    NodePtr son = cur->findSub(first);
    if (!son || at == std::string_view::npos) return {cur, son};
    parent = cur;
    cur = son;
    path = path.substr(at + 1);
  }
  return {parent, cur};
}

void MTreeNode::RemoveSubByName(std::string_view name) {
  auto& v = data.sons;
  auto it = std::find_if(v.begin(), v.end(), [&](const NodePtr& s) { return s->Fname == name; });
  if (it != v.end()) v.erase(it);
}

// Adds to counts without clearing it. An id used by two files counts twice; files with an empty id
// and MMFSID nodes are not counted.
void MTreeNode::countFileRef(std::map<std::string, int64_t>& counts) const {
  if (data.type == MFile && data.id.size() == 27) ++counts[data.id];
  for (auto& s : data.Sons()) s->countFileRef(counts);
}

// Derives MacIDs anew and compares nothing. With deep the sons go first, since the directory's id
// is built from theirs; without it their MacIDs are taken as they are and must be current. A
// failure leaves this node's id unchanged, but sons already done keep their new ones.
Status MTreeNode::verifyNode(bool deep) {
  switch (data.type) {
    case Dir: {
      // Two sons give 2, then each MacID with a line feed behind it, so number and order of the
      // sons both count.
      std::string d = std::to_string(data.sons.size());
      for (auto& s : data.sons) {
        if (deep)
          if (auto st = s->verifyNode(true); !st) return st;
        d += s->MacID;
        d += '\n';
      }
      resetMacIDByDataID(d);
      return {};
    }
    case MFile:
    case MMFSID:
      resetMacIDByDataID(data.id);
      return {};
    default:
      return pub::Fail(
          Error::New("verify a node of type " + NodeTypeName(data.type) + " [" + Fname + "]"));
  }
}

// Quoting the payload as one string lets it hold quotes and line feeds of its own without ending
// the field.
std::string MTreeNode::MarshalText() const {
  std::string out;
  AppendQuoted(out, data.MarshalText());
  out += '\n';
  AppendQuoted(out, MacID);
  out += '\n';
  AppendQuoted(out, Fname);
  out += '\n';
  out += std::to_string(Fsize);
  out += '\n';
  out += std::to_string(Fmode);
  out += '\n';
  AppendQuoted(out, pub::timefmt::RFC3339Nano(FmodTime));
  out += '\n';
  return out;
}

namespace {
// d is assigned only once the whole text is accepted. The recursion through UnmarshalText stays
// shallow, since each level makes the inner quotes about four times as long: n bytes hold about
// log4(n) levels.
Status ReadPayload(std::string_view text, FileData& d) {
  Reader r{text};
  auto t = r.integer(true);
  if (!t) return pub::Fail(t.error());
  FileData out;
  switch (*t) {
    case None:
      if (!r.lit("null")) return pub::Fail(r.bad("null expected"));
      break;
    case MFile:
    case MMFSID: {
      auto id = r.str();
      if (!id) return pub::Fail(id.error());
      if (*t == MFile && !SafeFileID(*id))
        return pub::Fail(Error::New("bad tree text: file id [" + *id + "]"));
      out.type = NodeType(*t);
      out.id = std::move(*id);
      break;
    }
    case Dir: {
      out.type = Dir;
      // null is read as a directory without sons, although MarshalText writes [] for one.
      if (r.lit("null")) break;
      if (!r.lit("[")) return pub::Fail(r.bad("array expected"));
      if (!r.lit("]")) {
        while (true) {
          auto s = r.str();
          if (!s) return pub::Fail(s.error());
          auto son = std::make_shared<MTreeNode>();
          if (auto st = son->UnmarshalText(*s); !st) return st;
          out.sons.push_back(std::move(son));
          if (r.lit(",")) continue;
          if (r.lit("]")) break;
          return pub::Fail(r.bad("',' or ']' expected"));
        }
      }
      break;
    }
    default:
      return pub::Fail(Error::New("bad tree text: node type " + std::to_string(*t)));
  }
  if (!r.end()) return pub::Fail(r.bad("trailing text"));
  d = std::move(out);
  return {};
}
}  // namespace

// The fields are parsed into locals and assigned at the end, so a failure leaves the node as it
// was. The stored MacID is taken over, not derived again.
Status MTreeNode::UnmarshalText(std::string_view text) {
  Reader r{text};
  auto payload = r.str();
  if (!payload) return pub::Fail(payload.error());
  auto mac = r.str();
  if (!mac) return pub::Fail(mac.error());
  auto name = r.str();
  if (!name) return pub::Fail(name.error());
  auto size = r.integer(true);
  if (!size) return pub::Fail(size.error());
  auto mode = r.integer(false);
  if (!mode) return pub::Fail(mode.error());
  auto ts = r.str();
  if (!ts) return pub::Fail(ts.error());
  if (!r.end()) return pub::Fail(r.bad("trailing text"));
  auto t = pub::timefmt::ParseRFC3339(*ts);
  if (!t) return pub::Fail(t.error());
  FileData d;
  if (auto st = ReadPayload(*payload, d); !st) return st;
  data = std::move(d);
  MacID = std::move(*mac);
  Fname = std::move(*name);
  Fsize = *size;
  Fmode = uint32_t(*mode);
  FmodTime = *t;
  return {};
}

NodePtr NewNode(std::string_view name, NodeType type, const Time& t) {
  auto n = std::make_shared<MTreeNode>();
  n->initMTreeNode(name, t, 0777, type);
  return n;
}

std::string StoredTreeText(const MTreeNode& root) {
  std::string out;
  AppendQuoted(out, root.MarshalText());
  out += '\n';
  return out;
}

// Gives the length of StoredTreeText; the 1 is its closing line feed. A result of kCap means that
// much or more.
int64_t StoredTreeSize(const MTreeNode& root) { return Sat(Quoted(NodeTextSize(root)).len + 1); }

// Parses into a separate node first, so root keeps its address and, on failure, its old content.
Status ReadStoredTree(std::string_view text, MTreeNode& root) {
  Reader r{text};
  auto s = r.str();
  if (!s) return pub::Fail(s.error());
  MTreeNode n;
  if (auto st = n.UnmarshalText(*s); !st) return st;
  root.data = std::move(n.data);
  root.MacID = std::move(n.MacID);
  root.Fname = std::move(n.Fname);
  root.Fsize = n.Fsize;
  root.Fmode = n.Fmode;
  root.FmodTime = n.FmodTime;
  return {};
}

// Cuts at the first backslash only: a\b\c gives a and b\c. A leading backslash gives an empty
// first part.
std::pair<std::string, std::string> splitPath(std::string_view p) {
  size_t at = p.find('\\');
  if (at == std::string_view::npos) return {std::string(p), ""};
  return {std::string(p.substr(0, at)), std::string(p.substr(at + 1))};
}

std::string SlashClean(std::string_view p) {
  // A leading backslash makes the path relative; any other is taken from the top.
  if (!p.empty() && p[0] == '\\') return pub::CleanSlashPath(p);
  return pub::CleanPath(p);
}

}  // namespace tavmira::mimei::mmfs
