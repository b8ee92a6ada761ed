// Go's strconv forms: shortest floats in each format (quoted texts are in pub/quote.h).
#include "pub/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavmira::pub::strconv {

namespace {

// Shortest decimal digits of v (no sign) and the decimal point position: v = 0.d1d2... x 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits Shortest(double v, int bitSize) {
  char buf[64];
  std::to_chars_result r;
  if (bitSize == 32)
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(float(v)), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; i++)
    if (s[i] != '.') out.d += s[i];
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  out.dp = exp + 1;
  // to_chars writes 0 as "0e+00"; Go keeps no digits for it
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  }
  return out;
}

void AppendExp(std::string& out, int exp, char e) {
  out += e;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %e with prec digits after the point (Go's fmtE).
void FmtE(std::string& out, const Digits& d, int prec, char e) {
  out += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min<int>(int(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  int exp = d.d.empty() ? 0 : d.dp - 1;
  AppendExp(out, exp, e);
}

// %f with prec digits after the point (Go's fmtF).
void FmtF(std::string& out, const Digits& d, int prec) {
  if (d.dp > 0) {
    int m = std::min<int>(int(d.d.size()), d.dp);
    out.append(d.d, 0, m);
    for (; m < d.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      int j = d.dp + i - 1;
      out += (j < 0 || j >= int(d.d.size())) ? '0' : d.d[j];
    }
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  if (bitSize == 32) v = double(float(v));
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (fmt == 'F') fmt = 'f';
  if (fmt == 'x' || fmt == 'X' || fmt == 'b') {
    char buf[64];
    if (prec < 0)
      std::snprintf(buf, sizeof buf, fmt == 'X' ? "%A" : "%a", std::fabs(v));
    else
      std::snprintf(buf, sizeof buf, fmt == 'X' ? "%.*A" : "%.*a", prec, std::fabs(v));
    // Go writes at least two exponent digits
    std::string h = buf;
    size_t p = h.find_first_of("pP");
    if (p != std::string::npos && p + 2 < h.size() + 1 && h.size() - (p + 2) == 1)
      h.insert(p + 2, "0");
    return out + h;
  }
  if (prec >= 0) {
    // Exact decimal rounding of the binary value: C's printf does it as Go does.
    char buf[512];
    char conv[8] = {'%', '.', '*', fmt, 0};
    std::snprintf(buf, sizeof buf, conv, prec, std::fabs(v));
    return out + buf;
  }
  Digits d = Shortest(v, bitSize);
  int nd = int(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, d, std::max(nd - 1, 0), fmt);
      break;
    case 'f':
      FmtF(out, d, std::max(nd - d.dp, 0));
      break;
    case 'g':
    case 'G': {
      int eprec = 6;  // Go's choice for the shortest form
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        FmtE(out, d, nd - 1, fmt == 'g' ? 'e' : 'E');
      } else {
        FmtF(out, d, std::max(nd - d.dp, 0));
      }
      break;
    }
    default:
      out += "%" + std::string(1, fmt);
      break;
  }
  return out;
}

}  // namespace tavmira::pub::strconv
