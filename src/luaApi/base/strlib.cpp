// Pattern matching with Lua 5.1's semantics (classes, sets, captures, %b, %f, anchors, the
// quirks of gsub's replacement text) whose every step is counted: past the script's deadline
// the match stops with "script timeout", and recursion deeper than kMaxMatchDepth fails. Written
// without C++ objects that own anything, since errors leave these functions by longjmp.
#include "luaApi/base/strlib.h"

#include <cstdint>
#include <cstring>
#include <lua.hpp>

#include "luaApi/base/state.h"

namespace tavmira::luaApi::base {

namespace {

// Implements the pattern functions and rep as C functions for Lua. FindAux, GmatchAux and StrGsub
// each put a MatchState on the C stack, point it at the subject, and call Match from successive
// start positions with level and depth set back to zero. Match and MatchBody call each other
// through the helpers for captures and repetitions, each helper trying the rest of the pattern and
// undoing its own change when that fails. A match comes back as a pointer one past its end, or
// null; malformed patterns raise a Lua error instead. After a success the captures left in the
// MatchState are what PushCaptures and PushOneCapture read.
constexpr int kMaxCaptures = 32;
// Each level costs C stack for Match, MatchBody and usually a helper, so this bounds the stack a
// pattern can use.
constexpr int kMaxMatchDepth = 2000;
// The two markers are negative so that no real capture length can equal them.
constexpr int kCapUnfinished = -1;
constexpr int kCapPosition = -2;
constexpr char kEsc = '%';
const char kSpecials[] = "^$*+?.([%-";

struct MatchState {
  const char* src_init;
  const char* src_end;
  lua_State* L;
  int level;
  int depth;
  // Steps since the last charge. Unlike level and depth it is not cleared between start positions,
  // so many short failed tries still add up.
  size_t steps;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

// char may be signed: byte 0xE9 would become a negative table index or compare below 'a' in a
// range without this.
constexpr unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// Charges the deadline once per 256 steps rather than on each one. luaL_error does not return, so
// callers need no check after a timeout.
void Step(MatchState* ms) {
  if (++ms->steps >= 256) {
    size_t n = ms->steps;
    ms->steps = 0;
    if (ChargeSteps(ms->L, n)) luaL_error(ms->L, "script timeout");
  }
}

// Turns the digit of %1 to %9 into an index: '1' gives 0. %0 gives -1 and fails, as does a capture
// still open, such as the one in "(a%1)".
int CheckCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
    return luaL_error(ms->L, "invalid capture index");
  return l;
}

// Finds the innermost open capture by searching down from the newest. Position captures carry
// their own marker and are passed over, so in "(a()b)" the last parenthesis closes capture 0.
int CaptureToClose(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->capture[level].len == kCapUnfinished) return level;
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position after one pattern item, where a repetition mark may stand. For "[^]a]+"
// that is the '+'.
const char* ClassEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      // The test comes after the body, so a ']' placed first in the set is a member and does not
      // close it.
      do {
        if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing ']')");
        // An escape takes the next byte with it, so "%]" does not end the set.
        if (*(p++) == kEsc && *p != '\0') p++;
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

// The classes of every byte as the C locale has them (the process never sets another), looked
// up in a table: the <cctype> functions are calls of their own in C++, one per byte tried.
enum : uint16_t {
  kAlpha = 1 << 0,
  kCntrl = 1 << 1,
  kDigit = 1 << 2,
  kLower = 1 << 3,
  kPunct = 1 << 4,
  kSpace = 1 << 5,
  kUpper = 1 << 6,
  kAlnum = 1 << 7,
  kXdigit = 1 << 8,
  kZero = 1 << 9,
};

struct ClassTables {
  uint16_t bits[256] = {};    // the classes each byte is in
  uint16_t letter[256] = {};  // the class a pattern letter names (either case); 0: none
};

// Runs at compile time. 'A', for example, gets kAlpha, kUpper, kAlnum and kXdigit, 1 + 64 + 128 +
// 256 = 449.
constexpr ClassTables MakeClassTables() {
  ClassTables t;
  for (int c = 0; c < 256; c++) {
    uint16_t b = 0;
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
    if (lower || upper) b |= kAlpha;
    if (c < 32 || c == 127) b |= kCntrl;
    if (digit) b |= kDigit;
    if (lower) b |= kLower;
    if (upper) b |= kUpper;
    if (c == ' ' || (c >= '\t' && c <= '\r')) b |= kSpace;
    if (lower || upper || digit) b |= kAlnum;
    if (c > 32 && c < 127 && !(lower || upper || digit)) b |= kPunct;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) b |= kXdigit;
    if (c == 0) b |= kZero;
    t.bits[c] = b;
  }
  const struct {
    char l;
    uint16_t cls;
  } names[] = {{'a', kAlpha}, {'c', kCntrl}, {'d', kDigit}, {'l', kLower},  {'p', kPunct},
               {'s', kSpace}, {'u', kUpper}, {'w', kAlnum}, {'x', kXdigit}, {'z', kZero}};
  for (const auto& n : names) {
    t.letter[uc(n.l)] = n.cls;
    t.letter[uc(char(n.l - 'a' + 'A'))] = n.cls;
  }
  return t;
}

constexpr ClassTables kClasses = MakeClassTables();

// A class letter in lower case takes the bytes of its class, in upper case the others.
inline int MatchClass(int c, int cl) {
  // Both arguments index tables of 256 entries, so callers pass them through uc.
  uint16_t cls = kClasses.letter[cl];
  // Not a class letter: the escaped byte stands for itself, as in "%." or "%%".
  if (cls == 0) return cl == c;
  bool in = (kClasses.bits[c] & cls) != 0;
  // For '5', "%d" gives true == true and matches, while "%D" gives false == true and does not.
  return (cl >= 'a') == in;
}

inline bool IsDigit(int c) { return (kClasses.bits[c] & kDigit) != 0; }

// p is at the '[' and ec at the closing ']'. sig is the answer for a member, so a leading '^'
// turns both that and the final result around.
int MatchBracketClass(int c, const char* p, const char* ec) {
  int sig = 1;
  if (*(p + 1) == '^') {
    sig = 0;
    p++;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (MatchClass(c, uc(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uc(*(p - 2)) <= c && c <= uc(*p)) return sig;
    } else if (uc(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

// ep is what ClassEnd returned for p, which puts the ']' of a set at ep - 1. The caller has
// checked that a subject byte is there to test.
int SingleMatch(int c, const char* p, const char* ep) {
  switch (*p) {
    case '.':
      return 1;
    case kEsc:
      return MatchClass(c, uc(*(p + 1)));
    case '[':
      return MatchBracketClass(c, p, ep - 1);
    default:
      return uc(*p) == c;
  }
}

const char* Match(MatchState* ms, const char* s, const char* p);

// For "%b()" on "(a(b)c)d" the count goes 1, 2, 1, 0 and the result points at 'd'. The closing
// byte is tested first, so with two equal delimiters the second one closes.
const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
  if (*p == 0 || *(p + 1) == 0) luaL_error(ms->L, "unbalanced pattern");
  if (s >= ms->src_end || *s != *p) return nullptr;
  int b = *p, e = *(p + 1), cont = 1;
  while (++s < ms->src_end) {
    Step(ms);
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// Takes as many repetitions as it can, then gives them back one by one until the rest matches.
// "a*ab" on "aaab" takes three, fails at 'b', and succeeds with two.
const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  while (s + i < ms->src_end && SingleMatch(uc(*(s + i)), p, ep)) {
    Step(ms);
    i++;
  }
  while (i >= 0) {
    const char* res = Match(ms, s + i, ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

// Tries the rest first and takes one more byte only when that fails. Match counts a step on each
// round, so the loop needs no Step of its own.
const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* res = Match(ms, s, ep + 1);
    if (res) return res;
    if (s < ms->src_end && SingleMatch(uc(*s), p, ep))
      s++;
    else
      return nullptr;
  }
}

const char* StartCapture(MatchState* ms, const char* s, const char* p, int what) {
  int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = Match(ms, s, p);
  // Captures opened further on have already taken back their own levels, so one decrement restores
  // the state for the caller's next alternative.
  if (!res) ms->level--;
  return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
  int l = CaptureToClose(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = Match(ms, s, p);
  // Opens the capture again, since an earlier repetition may retry with another length and reach
  // this parenthesis anew.
  if (!res) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  size_t len = size_t(ms->capture[l].len);
  // A position capture's marker becomes a huge size_t here, so the length test fails before memcmp
  // could use it.
  if (size_t(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0)
    return s + len;
  return nullptr;
}

// Matches items in a loop by jumping to init, and calls Match only where it may have to come back
// for another alternative. Long runs of plain items therefore use no recursion depth.
const char* MatchBody(MatchState* ms, const char* s, const char* p) {
init:
  Step(ms);
  switch (*p) {
    case '(':
      if (*(p + 1) == ')') return StartCapture(ms, s, p + 2, kCapPosition);
      return StartCapture(ms, s, p + 1, kCapUnfinished);
    case ')':
      return EndCapture(ms, s, p + 1);
    case kEsc:
      switch (*(p + 1)) {
        case 'b':
          s = MatchBalance(ms, s, p + 2);
          if (s) {
            p += 4;
            goto init;
          }
          return nullptr;
        case 'f': {
          p += 2;
          if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
          const char* ep = ClassEnd(ms, p);
          char previous = (s == ms->src_init) ? '\0' : *(s - 1);
          // at the end of the subject Lua sees its terminating zero
          char current = (s < ms->src_end) ? *s : '\0';
          // "%f[%a]" on " cat" holds at the 'c': the space before is outside the set and 'c' is
          // inside. Nothing of the subject is consumed.
          if (MatchBracketClass(uc(previous), p, ep - 1) ||
              !MatchBracketClass(uc(current), p, ep - 1))
            return nullptr;
          p = ep;
          goto init;
        }
        default:
          if (IsDigit(uc(*(p + 1)))) {
            s = MatchCapture(ms, s, uc(*(p + 1)));
            if (!s) return nullptr;
            p += 2;
            goto init;
          }
          goto dflt;
      }
    // The pattern ends at its first zero byte; zero bytes in a subject are matched with %z.
    case '\0':
      return s;
    case '$':
      // '$' anchors only as the last byte of the pattern; in "a$b" it is an ordinary character.
      if (*(p + 1) == '\0') return (s == ms->src_end) ? s : nullptr;
      goto dflt;
    default:
    dflt : {
      const char* ep = ClassEnd(ms, p);
      int m = s < ms->src_end && SingleMatch(uc(*s), p, ep);
      switch (*ep) {
        case '?': {
          const char* res;
          // The try with the item needs a return point and recurses. Going on without it is the
          // last alternative, so it jumps instead.
          if (m && (res = Match(ms, s + 1, ep + 1)) != nullptr) return res;
          p = ep + 1;
          goto init;
        }
        case '*':
          return MaxExpand(ms, s, p, ep);
        case '+':
          // The first repetition is already matched by m, so the rest is expanded as for '*' from
          // the next byte.
          return m ? MaxExpand(ms, s + 1, p, ep) : nullptr;
        case '-':
          return MinExpand(ms, s, p, ep);
        default:
          if (!m) return nullptr;
          s++;
          p = ep;
          goto init;
      }
    }
  }
}

const char* Match(MatchState* ms, const char* s, const char* p) {
  if (++ms->depth > kMaxMatchDepth) luaL_error(ms->L, "pattern too complex");
  const char* r = MatchBody(ms, s, p);
  ms->depth--;
  return r;
}

void InitState(MatchState* ms, lua_State* L, const char* s, size_t ls) {
  ms->L = L;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->level = 0;
  ms->depth = 0;
  ms->steps = 0;
}

// Without captures, index 0 means the whole match from s to e. Position captures become one-based
// integers, so "()" at the start of the subject gives 1.
void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    if (i == 0)
      lua_pushlstring(ms->L, s, size_t(e - s));
    else
      luaL_error(ms->L, "invalid capture index");
  } else {
    ptrdiff_t l = ms->capture[i].len;
    if (l == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
    if (l == kCapPosition)
      lua_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
    else
      lua_pushlstring(ms->L, ms->capture[i].init, size_t(l));
  }
}

int PushCaptures(MatchState* ms, const char* s, const char* e) {
  // find passes a null s because it returns the positions itself; then a pattern without captures
  // adds no value.
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) PushOneCapture(ms, i, s, e);
  return nlevels;
}

ptrdiff_t PosRelat(ptrdiff_t pos, size_t len) {
  if (pos < 0) pos += ptrdiff_t(len) + 1;
  // With length 5, -1 gives 5, while -9 gives -3 and is clamped to 0.
  return pos >= 0 ? pos : 0;
}

const char* MemFind(const char* s1, size_t l1, const char* s2, size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  l2--;
  // l1 now counts the possible start positions: 5 bytes searched for 3 leave 3. memchr finds the
  // first byte and memcmp checks the other l2.
  l1 = l1 - l2;
  while (l1 > 0) {
    const char* init = static_cast<const char*>(std::memchr(s1, *s2, l1));
    if (!init) return nullptr;
    init++;
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= size_t(init - s1);
    s1 = init;
  }
  return nullptr;
}

int FindAux(lua_State* L, int find) {
  size_t l1, l2;
  const char* s = luaL_checklstring(L, 1, &l1);
  const char* p = luaL_checklstring(L, 2, &l2);
  ptrdiff_t init = PosRelat(luaL_optinteger(L, 3, 1), l1) - 1;
  if (init < 0)
    init = 0;
  else if (size_t(init) > l1)
    init = ptrdiff_t(l1);
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    const char* s2 = MemFind(s + init, l1 - size_t(init), p, l2);
    if (s2) {
      // For "ll" in "hello" the offset is 2, giving the one-based inclusive positions 3 and 4.
      lua_pushinteger(L, s2 - s + 1);
      lua_pushinteger(L, ptrdiff_t(s2 - s + l2));
      return 2;
    }
  } else {
    MatchState ms;
    int anchor = (*p == '^') ? (p++, 1) : 0;
    const char* s1 = s + init;
    InitState(&ms, L, s, l1);
    do {
      ms.level = 0;
      ms.depth = 0;
      const char* res = Match(&ms, s1, p);
      if (res) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);
          lua_pushinteger(L, res - s);
          return PushCaptures(&ms, nullptr, nullptr) + 2;
        }
        return PushCaptures(&ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int StrFind(lua_State* L) { return FindAux(L, 1); }
int StrMatch(lua_State* L) { return FindAux(L, 0); }

int GmatchAux(lua_State* L) {
  MatchState ms;
  size_t ls;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  InitState(&ms, L, s, ls);
  // The offset may be one past the end after an empty match there; the loop then does not run and
  // the iteration ends.
  for (const char* src = s + size_t(lua_tointeger(L, lua_upvalueindex(3))); src <= ms.src_end;
       src++) {
    ms.level = 0;
    ms.depth = 0;
    const char* e = Match(&ms, src, p);
    if (e) {
      lua_Integer newstart = e - s;
      if (e == src) newstart++;  // an empty match moves on by one
      lua_pushinteger(L, newstart);
      lua_replace(L, lua_upvalueindex(3));
      return PushCaptures(&ms, src, e);
    }
  }
  return 0;
}

// The closure's upvalues are subject, pattern and next offset, which also keeps both strings alive
// between calls. '^' is not stripped here, so it matches a literal caret.
int StrGmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchAux, 3);
  return 1;
}

void AddS(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  size_t l;
  const char* news = lua_tolstring(ms->L, 3, &l);
  for (size_t i = 0; i < l; i++) {
    if (news[i] != kEsc) {
      luaL_addchar(b, news[i]);
    } else {
      i++;  // the escape; past the end this reads the terminating zero, as Lua 5.1 does
      if (!IsDigit(uc(news[i]))) {
        luaL_addchar(b, news[i]);
      } else if (news[i] == '0') {
        luaL_addlstring(b, s, size_t(e - s));
      } else {
        // With no captures, "%1" has index 0 and yields the whole match.
        PushOneCapture(ms, news[i] - '1', s, e);
        luaL_addvalue(b);
      }
    }
  }
}

// Argument 3 is read by absolute index, since the buffer may keep pieces on the stack. A function
// gets all captures, a table is indexed with the first; nil or false keeps the matched text.
void AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      AddS(ms, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = PushCaptures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      PushOneCapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      break;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    lua_pushlstring(L, s, size_t(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int StrGsub(lua_State* L) {
  size_t srcl;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checkstring(L, 2);
  int tr = lua_type(L, 3);
  // The default allows a match at each byte and one at the end: "abc" with "x*" has 4.
  int max_s = luaL_optint(L, 4, int(srcl) + 1);
  int anchor = (*p == '^') ? (p++, 1) : 0;
  luaL_argcheck(L,
                tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE,
                3, "string/function/table expected");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  MatchState ms;
  InitState(&ms, L, src, srcl);
  int n = 0;
  while (n < max_s) {
    ms.level = 0;
    ms.depth = 0;
    const char* e = Match(&ms, src, p);
    if (e) {
      n++;
      AddValue(&ms, &b, src, e);
    }
    // An empty match copies one byte to move on. "abc" with "%w*" and "x" gives "xx": the word,
    // then the empty match at the end.
    if (e && e > src)
      src = e;
    else if (src < ms.src_end)
      luaL_addchar(&b, *src++);
    else
      break;
    if (anchor) break;
  }
  luaL_addlstring(&b, src, size_t(ms.src_end - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

// rep refuses what the memory cap could never hold, and is done at once for empty results.
int StrRep(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  lua_Number n = luaL_checknumber(L, 2);
  // Written as a negation so that NaN also gives the empty string.
  if (l == 0 || !(n >= 1)) {
    lua_pushliteral(L, "");
    return 1;
  }
  // Compared as floating point, where the product cannot wrap around; an infinite n is refused
  // here, before the conversion to size_t.
  if (n * lua_Number(l) > lua_Number(MemoryCap(L)))
    return luaL_error(L, "string.rep: result too large");
  size_t count = size_t(n);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < count; i++) {
    luaL_addlstring(&b, s, l);
    if ((i & 1023) == 1023 && ChargeSteps(L, 1024)) return luaL_error(L, "script timeout");
  }
  luaL_pushresult(&b);
  return 1;
}

}  // namespace

// t must be an absolute index: after the push, -1 would name the function and not the table.
void OpenSafeStrings(lua_State* L, int t) {
  const luaL_Reg fns[] = {{"find", StrFind}, {"match", StrMatch}, {"gmatch", StrGmatch},
                          {"gsub", StrGsub}, {"rep", StrRep},     {nullptr, nullptr}};
  for (const luaL_Reg* r = fns; r->name; r++) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, t, r->name);
  }
}

}  // namespace tavmira::luaApi::base
