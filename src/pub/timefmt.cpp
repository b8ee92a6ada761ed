// Times in Go's text forms: RFC 3339 with nanoseconds and Time.String().
#include "pub/timefmt.h"

#include <fmt/format.h>

namespace tavmira::pub::timefmt {

using platform::value::Time;

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, so a leap day falls at the end of the
  // shifted year.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years: y = -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. That date has era 4 and doe 135080, so
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The leap-day corrections keep the last day of a leap year from spilling into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Rounds towards minus infinity, so that one second before 1970 is day -1 and ToCivil's remainder
// stays within 0..86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Padding to nine digits keeps the leading zeros: 1000 ns becomes ".000001". Zero leaves early,
// since stripping its zeros would leave a bare dot.
std::string Fraction(int32_t nsec) {
  if (nsec == 0) return "";
  std::string f = fmt::format("{:09d}", nsec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

std::string Year(int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04d}", y);
  return std::to_string(y);
}
}  // namespace

Civil ToCivil(const Time& t) {
  int64_t s = t.Unix + t.Offset;
  int64_t days = FloorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = int(rem / 3600);
  c.min = int(rem / 60 % 60);
  c.sec = int(rem % 60);
  // days % 7 lies in -6..6, and 11 is Thursday's 4 plus 7 to keep the sum positive: day 0 gives 4,
  // day -1 gives 3.
  c.weekday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

int64_t FromCivil(int64_t year, int month, int day, int hour, int min, int sec) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
}

std::string RFC3339Nano(const Time& t) {
  Civil c = ToCivil(t);
  std::string out = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", Year(c.year), c.month,
                                c.day, c.hour, c.min, c.sec);
  out += Fraction(t.Nsec);
  if (t.Offset == 0) {
    out += 'Z';
  } else {
    int off = t.Offset < 0 ? -t.Offset : t.Offset;
    // The sign is written apart from the magnitude: -19800 becomes "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string GoString(const Time& t) {
  Civil c = ToCivil(t);
  int off = t.Offset < 0 ? -t.Offset : t.Offset;
  std::string num =
      fmt::format("{}{:02d}{:02d}", t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  std::string zone = t.Zone;
  // Without a zone name, offset 0 ends in "+0000 UTC" and 3600 in "+0100 +0100".
  if (zone.empty()) zone = t.Offset == 0 ? "UTC" : num;
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", Year(c.year), c.month, c.day,
                     c.hour, c.min, c.sec, Fraction(t.Nsec), num, zone);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return FailText("parsing time \"" + std::string(s) + "\" as \"2006-01-02T15:04:05Z07:00\"");
  };
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must precede the direct indexing; 20 is the 19 bytes of date and time plus at
  // least one for the zone.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes mdays. February has 29 there, so common years need the
  // extra test. Second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59)
    return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (i == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" is multiplied by ten eight times, giving
    // 500000000.
    for (; digits < 9; digits++) nsec *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t;
  // The text holds local time, so the offset is taken off: 12:00+02:00 is stored as 10:00 UTC.
  t.Unix = FromCivil(y, mo, d, h, mi, se) - offset;
  t.Nsec = nsec;
  t.Offset = offset;
  return t;
}

}  // namespace tavmira::pub::timefmt
