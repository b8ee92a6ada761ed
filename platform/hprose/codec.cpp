// Hprose 2.0 value encoding and the request and reply messages.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/hprose/hprose.h"
#include "platform/value/record.h"

namespace tavmira::platform::hprose {

using value::Kind;
using value::Record;
using value::RecordDesc;
using value::Time;

namespace {

// Length of the UTF-8 sequence starting at s[i] and its UTF-16 units, or 0 when it is not a
// valid sequence. Surrogates encoded in three bytes are taken as one unit each: JavaScript
// peers send lone surrogates that way.
struct Seq {
  size_t len = 0;
  size_t units = 0;
};
// s[i] must exist: the first byte is read without a bounds check, while cont checks the bounds of
// each later byte.
Seq NextSeq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) return {1, 1};
  // 0x80 to 0xBF are continuation bytes and cannot start a sequence; 0xC0 and 0xC1 could only
  // start overlong forms of ASCII.
  if (c < 0xC2) return {};
  if (c < 0xE0) return cont(1) ? Seq{2, 1} : Seq{};
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return {};
    if (c == 0xE0 && b(1) < 0xA0) return {};  // overlong
    return {3, 1};
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return {};
    if (c == 0xF0 && b(1) < 0x90) return {};   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return {};  // beyond U+10FFFF
    // Code points from U+10000 up take a surrogate pair in UTF-16, hence two units for one
    // character.
    return {4, 2};
  }
  return {};
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls at the end of the year. For
  // 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // The 153 formula gives the days before a month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down and keep doe
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Leap days are taken out before dividing by 365; the last term matters only on the final day of
  // a 400-year era, which would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
// m must be 1 to 12, since it indexes the table; ReadDate tests the month before it calls this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Rounds down where / truncates: -1 second gives day -1, which leaves WriteTime with 86399
// seconds, 23:59:59 on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

// Hprose counts text in UTF-16 units, not bytes or characters: a two-byte letter counts 1, a
// four-byte emoji 2. Empty text gives 0, invalid UTF-8 nullopt, and WriteText picks its form from
// these.
std::optional<size_t> Utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    Seq q = NextSeq(s, i);
    if (q.len == 0) return std::nullopt;
    i += q.len;
    units += q.units;
  }
  return units;
}

// ---- Writer ----

void Writer::Reset() {
  // Numbering starts again at 0, so the reading side has to reset at the same point of the
  // message. Text already in the output stays.
  few_texts_.clear();
  few_shared_.clear();
  texts_.clear();
  shared_.clear();
  classes_.clear();
  next_ref_ = 0;
}

Status Writer::Write(const Value& v) { return WriteAt(v, 0); }

Status Writer::WriteList(std::span<const Value> items) {
  // A list of its own, never seen before: it only takes the next reference number.
  next_ref_++;
  // The list is numbered before its items because Reader also enters a list in its table before
  // reading them.
  return WriteItems(items, 0);
}

namespace {

// The reference of key written before, or nullopt after giving it next: first in the short
// list few, and once that is full in the hash table map, where the few move first.
template <class Few, class Map, class Key>
std::optional<size_t> RefIn(Few& few, Map& map, const Key& key, size_t next, size_t most) {
  using Stored = typename Map::key_type;
  // An empty map means the short list is still in use. The caller has to advance next_ref_ itself
  // after a nullopt, or two values would share a number.
  if (map.empty()) {
    for (const auto& [k, ref] : few)
      if (k == key) return ref;
    if (few.size() < most) {
      few.emplace_back(Stored(key), next);
      return std::nullopt;
    }
    // The keys are moved out, so few must be cleared; from here on the map is not empty and is the
    // one searched until Reset.
    for (auto& [k, ref] : few) map.emplace(std::move(k), ref);
    few.clear();
  }
  // emplace leaves an existing entry alone, so a repeated key keeps the number of its first
  // writing.
  auto [it, fresh] = map.emplace(Stored(key), next);
  if (fresh) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<size_t> Writer::TextRef(std::string_view s) {
  return RefIn(few_texts_, texts_, s, next_ref_, kFewRefs);
}

// Looks p up without entering it, for records, whose number is not known until their class has
// been written.
std::optional<size_t> Writer::FindShared(const void* p) const {
  if (shared_.empty()) {
    for (const auto& [q, ref] : few_shared_)
      if (q == p) return ref;
    return std::nullopt;
  }
  auto it = shared_.find(p);
  if (it == shared_.end()) return std::nullopt;
  return it->second;
}

// Identity is the address, not the content: two equal lists at different addresses are both
// written in full.
std::optional<size_t> Writer::SharedRef(const void* p) {
  return RefIn(few_shared_, shared_, p, next_ref_, kFewRefs);
}

// True when a reference went out and nothing more is to be written; false when p has just taken
// the next number and the caller must write its body.
bool Writer::WriteRef(const void* p) {
  if (auto ref = SharedRef(p)) {
    out_ += fmt::format("r{};", *ref);
    return true;
  }
  next_ref_++;
  return false;
}

void Writer::WriteUtf8Counted(std::string_view s, size_t units) {
  // A zero count is left out, giving \"\" with no number before it; ReadInt takes missing digits
  // as 0. For byte strings units is the count of bytes.
  if (units > 0) out_ += std::to_string(units);
  out_ += '"';
  out_ += s;
  out_ += '"';
}

// Picks the shortest form. The empty and one-unit forms take no reference number, just as Reader
// does not enter them in its table. A first "hi" becomes s2"hi", and if it took number 0, the next
// one becomes r0;.
void Writer::WriteText(std::string_view s) {
  auto units = Utf16Length(s);
  if (!units) {
    // Not valid UTF-8: it can only travel as a byte string.
    out_ += 'b';
    WriteUtf8Counted(s, s.size());
    // The bytes take a number but are not entered in texts_, so a repeat is written in full again.
    next_ref_++;
    return;
  }
  if (*units == 0) {
    out_ += 'e';
    return;
  }
  // One unit, not one byte or character: a four-byte character has two units and goes on to the
  // 's' form.
  if (*units == 1) {
    out_ += 'u';
    out_ += s;
    return;
  }
  if (auto ref = TextRef(s)) {
    out_ += fmt::format("r{};", *ref);
    return;
  }
  next_ref_++;
  out_ += 's';
  WriteUtf8Counted(s, *units);
}

// Splits the time into whole days and a second of the day. Unix 0 gives D19700101Z; Unix 3661 with
// 5000000 ns gives D19700101T010101.005Z.
Status Writer::WriteTime(const Time& t) {
  int64_t days = FloorDiv(t.Unix, 86400);
  int64_t secs = t.Unix - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // The year has a fixed field of four digits, and ReadDate reads exactly four. Both range checks
  // come before the number is taken and anything is written.
  if (y < 0 || y > 9999) return pub::FailText(fmt::format("hprose: year {} cannot be written", y));
  int32_t ns = t.Nsec;
  if (ns < 0 || ns >= 1000000000) return pub::FailText("hprose: nanoseconds out of range");
  // A time takes a number although this writer never refers back to it: the reader counts it, and
  // skipping it would shift all later references.
  next_ref_++;
  out_ += fmt::format("D{:04}{:02}{:02}", y, m, d);
  if (secs != 0 || ns != 0) {
    out_ += fmt::format("T{:02}{:02}{:02}", secs / 3600, secs / 60 % 60, secs % 60);
    // The fraction has 3, 6 or 9 digits, the fewest that lose nothing: 5000000 ns gives .005 and
    // 250000 ns gives .000250.
    if (ns % 1000000 == 0 && ns != 0)
      out_ += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0 && ns != 0)
      out_ += fmt::format(".{:06}", ns / 1000);
    else if (ns != 0)
      out_ += fmt::format(".{:09}", ns);
  }
  // Always UTC: a local time would be read in the reader's own zone.
  out_ += 'Z';
  return {};
}

// Writes one value and recurses with depth + 1. On failure the part already appended stays in
// out_, so the encoding functions that pass an error on drop their whole string.
Status Writer::WriteAt(const Value& v, size_t depth) {
  if (depth > kMaxDepth) return pub::FailText("hprose: value nested too deeply");
  switch (v.kind()) {
    case Kind::Null:
      out_ += 'n';
      return {};
    case Kind::Bool:
      out_ += v.AsBool() ? 't' : 'f';
      return {};
    case Kind::Int: {
      int64_t i = v.AsInt();
      // One digit needs neither tag nor end mark: 7 is "7", 10 is "i10;", -1 is "i-1;" and
      // 3000000000 is "l3000000000;".
      if (i >= 0 && i <= 9)
        out_ += char('0' + i);
      else if (i >= INT32_MIN && i <= INT32_MAX)
        out_ += fmt::format("i{};", i);
      else
        out_ += fmt::format("l{};", i);
      return {};
    }
    case Kind::Uint: {
      // Signedness is not kept on the wire: Reader returns a signed integer for whatever fits
      // int64.
      uint64_t u = v.AsUint();
      if (u <= 9)
        out_ += char('0' + u);
      else if (u <= uint64_t(INT32_MAX))
        out_ += fmt::format("i{};", u);
      else
        out_ += fmt::format("l{};", u);
      return {};
    }
    case Kind::Float: {
      // NaN and the infinities need tags of their own because the 'd' form admits only digits,
      // signs, a point and an exponent. fmt's {} writes the shortest digits that read back as the
      // same double.
      double d = v.AsFloat();
      if (std::isnan(d))
        out_ += 'N';
      else if (std::isinf(d))
        out_ += d > 0 ? "I+" : "I-";
      else
        out_ += fmt::format("d{};", d);
      return {};
    }
    case Kind::Text:
      WriteText(v.AsText());
      return {};
    case Kind::Bytes: {
      const auto& b = v.AsBytes();
      // Bytes are numbered to stay in step with the reader, but never looked up for reuse.
      next_ref_++;
      out_ += 'b';
      WriteUtf8Counted(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                       b.size());
      return {};
    }
    case Kind::Time:
      return WriteTime(v.AsTime());
    case Kind::List: {
      const List& l = v.AsList();
      // Entered before the items are written, so a list met again inside itself becomes a
      // reference and the recursion ends.
      if (WriteRef(&l)) return {};
      return WriteItems(l, depth);
    }
    case Kind::Map: {
      const Map& m = v.AsMap();
      if (WriteRef(&m)) return {};
      out_ += 'm';
      if (!m.empty()) out_ += std::to_string(m.size());
      out_ += '{';
      // Keys and values alternate in the map's own order, and either may be a value of any kind
      // that can be written.
      for (const auto& [k, e] : m) {
        if (auto s = WriteAt(k, depth + 1); !s) return s;
        if (auto s = WriteAt(e, depth + 1); !s) return s;
      }
      out_ += '}';
      return {};
    }
    case Kind::Record: {
      const Record& r = v.AsRecord();
      // The class lists the member names and the object only the values in the same order, so the
      // two counts must agree.
      if (!r.desc || r.fields.size() != r.desc->fields.size())
        return pub::FailText("hprose: record without a matching description");
      // A record's number comes after its class's member names: it is only looked up here.
      if (auto ref = FindShared(&r)) {
        out_ += fmt::format("r{};", *ref);
        return {};
      }
      // A class goes out once between resets, just before its first object; later objects only
      // name its number.
      auto cls = classes_.find(r.desc);
      if (cls == classes_.end()) {
        const std::string& name = r.desc->name;
        // The class name takes no reference number, unlike the member names; ReadClass likewise
        // reads it outside the table.
        auto units = Utf16Length(name);
        if (!units) return pub::FailText("hprose: class name is not UTF-8");
        out_ += 'c';
        WriteUtf8Counted(name, *units);
        if (!r.desc->fields.empty()) out_ += std::to_string(r.desc->fields.size());
        out_ += '{';
        for (const auto& f : r.desc->fields) {
          // Member names are always full strings, so that they enter the reference table.
          std::string w = f.WireName();
          if (auto ref = TextRef(w)) {
            out_ += fmt::format("r{};", *ref);
            continue;
          }
          next_ref_++;
          auto wu = Utf16Length(w);
          if (!wu) return pub::FailText("hprose: member name is not UTF-8");
          out_ += 's';
          WriteUtf8Counted(w, *wu);
        }
        out_ += '}';
        // The size is taken before the insertion, so the first class gets number 0. A class enters
        // only when its definition is complete.
        cls = classes_.emplace(r.desc, classes_.size()).first;
      }
      // The lookup above has missed and only texts were written since, so this always assigns a
      // number. With two new member names numbered 0 and 1, the object is number 2.
      WriteRef(&r);
      out_ += fmt::format("o{}{{", cls->second);
      for (const auto& f : r.fields)
        if (auto s = WriteAt(f, depth + 1); !s) return s;
      out_ += '}';
      return {};
    }
    case Kind::Callable:
      return pub::FailText("hprose: a function cannot be sent");
  }
  return pub::FailText("hprose: unknown value kind");
}

// Writes the body only; the caller has already given the list its number. Two items 1 and 2 give
// a2{12}, and an empty list gives a{}.
Status Writer::WriteItems(std::span<const Value> items, size_t depth) {
  out_ += 'a';
  if (!items.empty()) out_ += std::to_string(items.size());
  out_ += '{';
  for (const auto& e : items)
    if (auto s = WriteAt(e, depth + 1); !s) return s;
  out_ += '}';
  return {};
}

// ---- Reader ----

Error Reader::Bad(std::string_view what) const {
  // The position is the one at the time of the call, which is why some callers step pos_ back
  // before they report.
  return Error::New(fmt::format("hprose: malformed data at byte {}: {}", pos_, what));
}

// The three tables share one index and must grow together. open marks a container still being
// filled. The returned reference holds only until the next push, which may move the table.
Value& Reader::pushRef(Value v, bool open) {
  // Room for a call's few strings at once, instead of a growth at each of the first ones.
  if (refs_.capacity() == 0) {
    refs_.reserve(8);
    open_.reserve(8);
    weights_.reserve(8);
  }
  // A container's weight is known at its end; a reference to a text copies the text.
  size_t weight = 1;
  // The same charge as ReadAt makes for the text itself: "abc" weighs 1 for the value and 3 for
  // its bytes.
  if (v.kind() == Kind::Text) weight += v.AsText().size();
  if (v.kind() == Kind::Bytes) weight += v.AsBytes().size();
  refs_.push_back(std::move(v));
  open_.push_back(open);
  weights_.push_back(weight);
  return refs_.back();
}

// Counts the size of the values as if every reference were written out. Data without references
// spends no more than its own length, so only references can pass the limit.
bool Reader::Spend(size_t n) {
  // Weights never pass the limit, so the sum cannot wrap.
  expanded_ += n;
  return expanded_ <= std::max(kDefaultMaxMessage, in_.size());
}

void Reader::Reset() {
  // The position and expanded_ go on, so the limit on expansion covers the whole message and not
  // each part.
  refs_.clear();
  open_.clear();
  weights_.clear();
  classes_.clear();
}

// On a mismatch nothing is consumed, and the error names the offending byte.
Status Reader::Expect(char c) {
  if (AtEnd() || in_[pos_] != c) return pub::Fail(Bad(fmt::format("expected '{}'", c)));
  pos_++;
  return {};
}

// Reads up to end and consumes it. No digits at all give 0, which a{} and s\"\" rely on.
Result<int64_t> Reader::ReadInt(char end) {
  bool neg = false;
  if (!AtEnd() && (in_[pos_] == '-' || in_[pos_] == '+')) neg = in_[pos_++] == '-';
  uint64_t n = 0;
  size_t digits = 0;
  while (!AtEnd() && in_[pos_] != end) {
    char c = in_[pos_];
    if (c < '0' || c > '9') return pub::Fail(Bad("expected a digit"));
    // Checked before multiplying, so n cannot overflow; the bound is 2^63, one above INT64_MAX, to
    // admit the smallest negative number. After 922337203685477580 the digit 8 passes and 9 is
    // refused.
    if (n > (uint64_t(INT64_MAX) + 1 - (c - '0')) / 10) return pub::Fail(Bad("integer too large"));
    n = n * 10 + uint64_t(c - '0');
    pos_++;
    digits++;
  }
  if (auto s = Expect(end); !s) return pub::Fail(s.error());
  // 2^63 itself is valid only with a minus sign.
  if (!neg && n > uint64_t(INT64_MAX)) return pub::Fail(Bad("integer too large"));
  // The negation is done unsigned, where it wraps by rule; negating 2^63 as a signed number would
  // overflow.
  return neg ? int64_t(0 - n) : int64_t(n);
}

Result<size_t> Reader::ReadCount(char end) {
  auto n = ReadInt(end);
  if (!n) return pub::Fail(n.error());
  if (*n < 0) return pub::Fail(Bad("negative count"));
  // Every counted item takes at least one byte: refuse counts the input cannot hold.
  if (uint64_t(*n) > in_.size() - pos_) return pub::Fail(Bad("count beyond the end of the data"));
  return size_t(*n);
}

// The length is in UTF-16 units, so the end is found only by walking the characters. A quote
// inside the text has no special meaning.
Result<std::string> Reader::ReadUtf8(size_t units) {
  size_t start = pos_;
  while (units > 0) {
    if (AtEnd()) return pub::Fail(Bad("text beyond the end of the data"));
    Seq q = NextSeq(in_, pos_);
    if (q.len == 0) return pub::Fail(Bad("invalid UTF-8"));
    // A length of 1 before a four-byte character would end between its two units.
    if (q.units > units) return pub::Fail(Bad("text length splits a character"));
    pos_ += q.len;
    units -= q.units;
  }
  return std::string(in_.substr(start, pos_ - start));
}

// The tag is already consumed. A bare 'T' value gets the date 1970-01-01, and a 'D' value without
// a time gets midnight.
Result<Value> Reader::ReadDate(char tag) {
  auto digits = [&](size_t n) -> Result<int> {
    if (in_.size() - pos_ < n) return pub::Fail(Bad("date beyond the end of the data"));
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      char c = in_[pos_ + i];
      if (c < '0' || c > '9') return pub::Fail(Bad("expected a digit in a date"));
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  };
  int64_t y = 1970;
  unsigned mo = 1, d = 1;
  int h = 0, mi = 0, s = 0;
  int32_t ns = 0;
  bool has_time = tag == 'T';
  if (tag == 'D') {
    // Each field is read only if the one before it succeeded and otherwise takes over its error,
    // so testing the last one covers all three.
    auto yy = digits(4), mm = yy ? digits(2) : yy, dd = mm ? digits(2) : mm;
    if (!dd) return pub::Fail(dd.error());
    y = *yy;
    mo = unsigned(*mm);
    d = unsigned(*dd);
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return pub::Fail(Bad("invalid date"));
    if (Peek() == 'T') {
      pos_++;
      has_time = true;
    }
  }
  if (has_time) {
    auto hh = digits(2), mm = hh ? digits(2) : hh, ss = mm ? digits(2) : mm;
    if (!ss) return pub::Fail(ss.error());
    h = *hh;
    mi = *mm;
    s = *ss;
    if (h > 23 || mi > 59 || s > 59) return pub::Fail(Bad("invalid time"));
    if (Peek() == '.') {
      pos_++;
      for (int part = 0; part < 3; part++) {
        auto f = digits(3);
        if (!f) return pub::Fail(f.error());
        ns = ns * 1000 + *f;
        // One to three groups of three digits are allowed, and missing groups count as zeros: .005
        // reads 5, then is multiplied by 1000 twice to give 5000000 ns.
        if (part < 2 && (Peek() < '0' || Peek() > '9')) {
          for (int k = part; k < 2; k++) ns *= 1000;
          break;
        }
      }
    }
  }
  // 'Z' ends a UTC time and ';' a local one.
  char zone = Peek();
  if (zone != 'Z' && zone != ';') return pub::Fail(Bad("expected 'Z' or ';' after a date"));
  pos_++;
  Time t;
  t.Nsec = ns;
  if (zone == 'Z') {
    t.Unix = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  } else {
    // A local time of the writer, taken as local here as well.
    std::tm tm{};
    tm.tm_year = int(y - 1900);
    tm.tm_mon = int(mo - 1);
    tm.tm_mday = int(d);
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime find out for itself whether summer time applies on that date.
    tm.tm_isdst = -1;
    t.Unix = int64_t(mktime(&tm));
    std::tm back{};
    time_t tt = time_t(t.Unix);
    // Converting back gives the offset in force at that very moment, which may differ between
    // summer and winter.
    if (localtime_r(&tt, &back)) {
      t.Offset = int32_t(back.tm_gmtoff);
      if (back.tm_zone && t.Offset != 0) t.Zone = back.tm_zone;
    }
  }
  return pushRef(Value(t), false);
}

// Reads a definition after its 'c'. The name is read raw and takes no reference number, while the
// members go through ReadText and do, in step with the writer.
Status Reader::ReadClass(size_t depth) {
  auto len = ReadCount('"');
  if (!len) return pub::Fail(len.error());
  auto name = ReadUtf8(*len);
  if (!name) return pub::Fail(name.error());
  if (auto s = Expect('"'); !s) return s;
  auto count = ReadCount('{');
  if (!count) return pub::Fail(count.error());
  Class c;
  c.name = std::move(*name);
  // With no record of this name the objects of the class become maps keyed by member name.
  c.record = value::FindRecord(c.name);
  for (size_t i = 0; i < *count; i++) {
    if (depth > kMaxDepth) return pub::Fail(Bad("nested too deeply"));
    auto m = ReadText();
    if (!m) return pub::Fail(m.error());
    int at = -1;
    if (c.record) {
      const auto& fs = c.record->fields;
      // An exact match must win over one that ignores case: with fields ID and id, the member id
      // has to find the second. A member without a field keeps -1.
      for (size_t k = 0; k < fs.size() && at < 0; k++)
        if (fs[k].WireName() == *m) at = int(k);
      for (size_t k = 0; k < fs.size() && at < 0; k++)
        if (value::EqualFold(fs[k].WireName(), *m)) at = int(k);
    }
    c.members.push_back(std::move(*m));
    c.fields.push_back(at);
  }
  if (auto s = Expect('}'); !s) return s;
  classes_.push_back(std::move(c));
  return {};
}

Result<Value> Reader::ReadObject(size_t depth) {
  auto idx = ReadInt('{');
  if (!idx) return pub::Fail(idx.error());
  if (*idx < 0 || size_t(*idx) >= classes_.size()) return pub::Fail(Bad("unknown class"));
  // A member's value may define classes and grow the table: hold the index, never a
  // reference into it, across ReadAt.
  const size_t ci = size_t(*idx);
  const size_t members = classes_[ci].members.size();
  // ReadAt has already spent 1 for this object by now, so the weight below adds it back; the list
  // and map cases start counting before that.
  const size_t first = expanded_;
  size_t ref = refs_.size();
  Value obj;
  std::shared_ptr<Record> rec;
  std::shared_ptr<Map> map;
  if (classes_[ci].record) {
    rec = value::NewRecord(classes_[ci].record);
    obj = Value(rec);
  } else {
    map = std::make_shared<Map>();
    map->reserve(members);
    obj = Value(map);
  }
  // Entered before its members are read, as the writer numbers it. obj shares the record or map
  // filled below, so the table entry sees the members too.
  pushRef(obj, true);
  for (size_t i = 0; i < members; i++) {
    auto v = ReadAt(depth + 1);
    if (!v) return v;
    const Class& c = classes_[ci];
    if (rec) {
      // The value of an unknown member must still be read to get past it, and is then dropped.
      if (c.fields[i] >= 0) rec->fields[size_t(c.fields[i])] = std::move(*v);
    } else {
      map->emplace_back(Value(c.members[i]), std::move(*v));
    }
  }
  if (auto s = Expect('}'); !s) return pub::Fail(s.error());
  // Only a complete object may be referred to; until here a reference to it is refused as cyclic.
  open_[ref] = false;
  weights_[ref] = expanded_ - first + 1;  // with the object itself
  return obj;
}

Result<std::string> Reader::ReadText() {
  size_t at = pos_;
  // At the greatest depth a string or a reference still passes, but a container with anything
  // inside fails at its first item.
  auto v = ReadAt(kMaxDepth);
  if (!v) return pub::Fail(v.error());
  if (v->kind() != Kind::Text) {
    // Steps back so that the error points at the start of the value, not past it.
    pos_ = at;
    return pub::Fail(Bad("expected a string"));
  }
  return v->AsText();
}

Result<Value> Reader::Read() { return ReadAt(0); }

// Consumes exactly one value. Each form that the writer numbers must be pushed here in the same
// order, or later references would name the wrong value.
Result<Value> Reader::ReadAt(size_t depth) {
  if (depth > kMaxDepth) return pub::Fail(Bad("nested too deeply"));
  if (AtEnd()) return pub::Fail(Bad("unexpected end of data"));
  // Taken before the value's own 1 is spent, so a container's weight includes itself: a2{12}
  // weighs 3.
  const size_t first = expanded_;
  if (!Spend(1)) return pub::Fail(Bad("references expand too far"));
  char tag = in_[pos_++];
  switch (tag) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Value(int64_t(tag - '0'));
    case 'i': {
      auto n = ReadInt(';');
      if (!n) return pub::Fail(n.error());
      return Value(*n);
    }
    case 'l': {
      size_t start = pos_;
      size_t end = in_.find(';', pos_);
      if (end == std::string_view::npos) return pub::Fail(Bad("unterminated long"));
      if (auto n = ReadInt(';'); n) return Value(*n);
      // ReadInt may have stopped anywhere in the number, so the text is examined again from its
      // start.
      pos_ = start;
      std::string digits(in_.substr(start, end - start));
      // Beyond int64: unsigned, else a float as other dynamic readers give.
      if (!digits.empty() && digits.size() <= 400 &&
          digits.find_first_not_of("0123456789", digits[0] == '-' || digits[0] == '+') ==
              std::string::npos &&
          digits.size() > size_t(digits[0] == '-' || digits[0] == '+')) {
        pos_ = end + 1;
        // strtoull reports overflow only through errno and does not clear it on success.
        errno = 0;
        // strtoull would accept a minus sign and wrap the result, so negative numbers go straight
        // to a double. 18446744073709551615 still fits unsigned; one more becomes a double.
        if (digits[0] != '-') {
          char* e = nullptr;
          unsigned long long u = strtoull(digits.c_str(), &e, 10);
          if (errno == 0 && *e == '\0') return Value(uint64_t(u));
        }
        return Value(strtod(digits.c_str(), nullptr));
      }
      return pub::Fail(Bad("invalid long"));
    }
    case 'd': {
      size_t end = in_.find(';', pos_);
      if (end == std::string_view::npos || end - pos_ > 400)
        return pub::Fail(Bad("unterminated double"));
      std::string text(in_.substr(pos_, end - pos_));
      // strtod alone would also accept leading spaces, hexadecimal, \"inf\" and \"nan\".
      if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return pub::Fail(Bad("invalid double"));
      char* e = nullptr;
      double d = strtod(text.c_str(), &e);
      // strtod stops at the first character it cannot use, so text such as 1-2 is refused here.
      if (*e != '\0') return pub::Fail(Bad("invalid double"));
      pos_ = end + 1;
      return Value(d);
    }
    case 'N':
      return Value(std::numeric_limits<double>::quiet_NaN());
    case 'I': {
      char sign = Peek();
      if (sign != '+' && sign != '-') return pub::Fail(Bad("expected the sign of an infinity"));
      pos_++;
      return Value(sign == '+' ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity());
    }
    case 'n':
      return Value();
    case 'e':
      return Value(std::string());
    case 't':
      return Value(true);
    case 'f':
      return Value(false);
    case 'u': {
      if (AtEnd()) return pub::Fail(Bad("unexpected end of data"));
      Seq q = NextSeq(in_, pos_);
      // A character of two units must come in the 's' form.
      if (q.len == 0 || q.units != 1) return pub::Fail(Bad("invalid character"));
      std::string s(in_.substr(pos_, q.len));
      pos_ += q.len;
      return Value(std::move(s));
    }
    case 's': {
      auto len = ReadCount('"');
      if (!len) return pub::Fail(len.error());
      auto s = ReadUtf8(*len);
      if (!s) return pub::Fail(s.error());
      if (auto st = Expect('"'); !st) return pub::Fail(st.error());
      if (!Spend(s->size())) return pub::Fail(Bad("references expand too far"));
      return pushRef(Value(std::move(*s)), false);
    }
    case 'b': {
      auto len = ReadCount('"');
      if (!len) return pub::Fail(len.error());
      // The extra byte is the closing quote. ReadCount has bounded the length, so the addition
      // cannot wrap.
      if (in_.size() - pos_ < *len + 1) return pub::Fail(Bad("bytes beyond the end of the data"));
      Value b = Value::FromBytes(in_.substr(pos_, *len));
      pos_ += *len;
      if (auto st = Expect('"'); !st) return pub::Fail(st.error());
      if (!Spend(*len)) return pub::Fail(Bad("references expand too far"));
      return pushRef(std::move(b), false);
    }
    case 'D':
    case 'T':
      return ReadDate(tag);
    case 'g': {
      // 36 characters and two braces make 38 bytes, with the closing brace at offset 37.
      if (in_.size() - pos_ < 38 || in_[pos_] != '{' || in_[pos_ + 37] != '}')
        return pub::Fail(Bad("invalid GUID"));
      std::string g(in_.substr(pos_ + 1, 36));
      for (size_t i = 0; i < g.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? g[i] != '-' : !isxdigit(uint8_t(g[i]))) return pub::Fail(Bad("invalid GUID"));
      }
      pos_ += 38;
      // A GUID is kept as plain text without its braces, and it takes a reference number.
      return pushRef(Value(std::move(g)), false);
    }
    case 'a': {
      auto n = ReadCount('{');
      if (!n) return pub::Fail(n.error());
      auto l = std::make_shared<List>();
      l->reserve(*n);
      size_t ref = refs_.size();
      // The table shares the list being filled. ref is an index because reading the items may grow
      // the table and move its entries.
      pushRef(Value(l), true);
      for (size_t i = 0; i < *n; i++) {
        auto v = ReadAt(depth + 1);
        if (!v) return v;
        l->push_back(std::move(*v));
      }
      if (auto st = Expect('}'); !st) return pub::Fail(st.error());
      open_[ref] = false;
      weights_[ref] = expanded_ - first;
      return Value(l);
    }
    case 'm': {
      auto n = ReadCount('{');
      if (!n) return pub::Fail(n.error());
      // A pair takes at least two bytes, so the bound is half that of ReadCount.
      if (*n > (in_.size() - pos_) / 2) return pub::Fail(Bad("count beyond the end of the data"));
      auto m = std::make_shared<Map>();
      m->reserve(*n);
      size_t ref = refs_.size();
      pushRef(Value(m), true);
      for (size_t i = 0; i < *n; i++) {
        auto k = ReadAt(depth + 1);
        if (!k) return k;
        auto v = ReadAt(depth + 1);
        if (!v) return v;
        // Pairs are appended as they come, with no search for an equal key.
        m->emplace_back(std::move(*k), std::move(*v));
      }
      if (auto st = Expect('}'); !st) return pub::Fail(st.error());
      open_[ref] = false;
      weights_[ref] = expanded_ - first;
      return Value(m);
    }
    case 'c': {
      if (auto st = ReadClass(depth); !st) return pub::Fail(st.error());
      // A definition is not a value itself: the caller gets the value that follows it.
      return ReadAt(depth);
    }
    case 'o':
      return ReadObject(depth);
    case 'r': {
      auto i = ReadInt(';');
      if (!i) return pub::Fail(i.error());
      if (*i < 0 || size_t(*i) >= refs_.size()) return pub::Fail(Bad("unknown reference"));
      // A container that holds itself would never be freed.
      if (open_[size_t(*i)]) return pub::Fail(Bad("cyclic reference"));
      // Shared containers are walked in full by whoever stores or copies the value.
      if (!Spend(weights_[size_t(*i)])) return pub::Fail(Bad("references expand too far"));
      // The Value shares its container with the first occurrence instead of copying it. A
      // reference to a list of weight 3 has spent 4: 1 for its tag and 3 for the list.
      return refs_[size_t(*i)];
    }
    default:
      break;
  }
  // Back to the tag itself, so that the error names its byte.
  pos_--;
  return pub::Fail(Bad(fmt::format("unexpected tag 0x{:02x}", uint8_t(tag))));
}

Result<std::string> Encode(const Value& v) {
  std::string out;
  Writer w(out);
  if (auto s = w.Write(v); !s) return pub::Fail(s.error());
  return out;
}

// data must hold exactly one value; bytes left over are an error.
Result<Value> Decode(std::string_view data) {
  Reader r(data);
  auto v = r.Read();
  if (!v) return v;
  if (!r.AtEnd()) return pub::Fail(r.Bad("trailing data"));
  return v;
}

// ---- messages ----

namespace {

// w must write into out, since the two are used in turn. The name and the argument list are
// numbered separately, each from 0, and DecodeRequest resets at the same two points.
Status AppendCall(Writer& w, std::string& out, std::string_view name, std::span<const Value> args,
                  bool byref) {
  out += 'C';
  w.Reset();
  w.WriteString(name);
  // The by-reference flag is recognised only after a list, so a call with byref and no arguments
  // still writes an empty one: a{}t.
  if (!args.empty() || byref) {
    w.Reset();
    if (auto s = w.WriteList(args); !s) return s;
    if (byref) out += 't';
  }
  return {};
}

}  // namespace

Result<std::string> EncodeRequest(std::span<const Call> calls) {
  std::string out;
  Writer w(out);
  // One writer serves all calls, but AppendCall resets it, so no call refers to values of another.
  // No calls at all give just z.
  for (const auto& c : calls)
    if (auto s = AppendCall(w, out, c.name, c.args, c.byref); !s) return pub::Fail(s.error());
  out += 'z';
  return out;
}

Result<std::string> EncodeCall(std::string_view name, std::span<const Value> args, bool byref) {
  std::string out;
  Writer w(out);
  if (auto s = AppendCall(w, out, name, args, byref); !s) return pub::Fail(s.error());
  out += 'z';
  return out;
}

Result<std::vector<Call>> DecodeRequest(std::string_view data) {
  std::vector<Call> calls;
  // Both forms mean a request without calls; in the loop below 'z' is accepted only after a first
  // call.
  if (data.empty() || data == "z") return calls;
  Reader r(data);
  for (;;) {
    char tag = r.Peek();
    if (tag == 'z' && !calls.empty()) {
      r.Skip();
      break;
    }
    if (tag != 'C') return pub::Fail(r.Bad("expected a call"));
    r.Skip();
    Call c;
    r.Reset();
    auto name = r.ReadText();
    if (!name) return pub::Fail(name.error());
    c.name = std::move(*name);
    if (r.Peek() == 'a') {
      r.Reset();
      auto args = r.Read();
      if (!args) return pub::Fail(args.error());
      // The items are moved out of a list that the reader's table still shares. That works because
      // the table is reset before anything else is read.
      c.args = std::move(args->AsList());
      if (r.Peek() == 't' || r.Peek() == 'f') {
        c.byref = r.Peek() == 't';
        r.Skip();
      }
    }
    calls.push_back(std::move(c));
  }
  if (!r.AtEnd()) return pub::Fail(r.Bad("data after the end of the request"));
  return calls;
}

// Reads one or more parts up to 'z': a result with optional arguments, an error text or a function
// list. Each part starts its references afresh.
Result<std::vector<Reply>> DecodeReply(std::string_view data) {
  std::vector<Reply> out;
  Reader r(data);
  for (;;) {
    char tag = r.Peek();
    if (tag == 'z' && !out.empty()) {
      r.Skip();
      break;
    }
    r.Skip();
    Reply rep;
    r.Reset();
    if (tag == 'R') {
      auto v = r.Read();
      if (!v) return pub::Fail(v.error());
      rep.result = std::move(*v);
      if (r.Peek() == 'A') {
        r.Skip();
        // The argument list is numbered from 0 and cannot refer to values in the result.
        r.Reset();
        auto a = r.Read();
        if (!a) return pub::Fail(a.error());
        if (a->kind() != Kind::List) return pub::Fail(r.Bad("expected the argument list"));
        rep.args = a->AsList();
      }
    } else if (tag == 'E') {
      auto e = r.ReadText();
      if (!e) return pub::Fail(e.error());
      rep.error = std::move(*e);
    } else if (tag == 'F') {
      auto v = r.Read();
      if (!v) return pub::Fail(v.error());
      rep.result = std::move(*v);
      // The names arrive in result like an ordinary value; only this flag tells the two apart.
      rep.functions = true;
    } else {
      return pub::Fail(
          Error::New(fmt::format("hprose: malformed reply at byte {}: unexpected tag 0x{:02x}",
                                 r.Pos() - 1, uint8_t(tag))));
    }
    out.push_back(std::move(rep));
  }
  if (!r.AtEnd()) return pub::Fail(r.Bad("data after the end of the reply"));
  return out;
}

std::string EncodeError(std::string_view message) {
  // Readers expect a string: bytes that are not UTF-8 are shown as '?'.
  std::string text(message);
  // Once any byte is invalid, all bytes from 0x80 up are replaced, those of valid characters
  // included. What remains is ASCII, so the count below succeeds.
  if (!Utf16Length(text))
    for (auto& ch : text)
      if (uint8_t(ch) >= 0x80) ch = '?';
  size_t units = Utf16Length(text).value_or(0);
  // The string form is used whatever the length: an empty message gives Es\"\"z and "no" gives
  // Es2"no"z.
  std::string out = "Es";
  if (units > 0) out += std::to_string(units);
  out += '"';
  out += text;
  out += "\"z";
  return out;
}

std::string EncodeFunctionList(std::span<const std::string> names) {
  std::string out = "F";
  Writer w(out);
  // Each name becomes a text value, and WriteText has no failing outcome; no names give Fa{}z.
  List l(names.begin(), names.end());
  (void)w.Write(Value(std::move(l)));
  out += 'z';
  return out;
}

}  // namespace tavmira::platform::hprose
