#include "internal/base/float_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace torvelin::base {
namespace {

// The shortest decimal digits of |v| (v finite): value = 0.d1d2d3... * 10^dp. Zero has no digits.
struct Digits {
  char D[32];
  int Nd = 0;
  int Dp = 0;
};

Digits ShortestDigits(double v) {
  Digits out;
  if (v == 0) return out;
  char buf[64];
  // Scientific shortest round-trip form: "d.ddde+XX" / "de-XXX".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.D[out.Nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  // Shortest output never has trailing zeros except a lone digit; trim anyway for safety.
  while (out.Nd > 1 && out.D[out.Nd - 1] == '0') --out.Nd;
  out.Dp = exp + 1;
  return out;
}

void FormatE(std::string& out, bool neg, const Digits& dg, int prec) {
  if (neg) out += '-';
  out += dg.Nd == 0 ? '0' : dg.D[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(dg.Nd, prec + 1);
    if (i < m) {
      out.append(dg.D + i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += 'e';
  int exp = dg.Nd == 0 ? 0 : dg.Dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void FormatF(std::string& out, bool neg, const Digits& dg, int prec) {
  if (neg) out += '-';
  if (dg.Dp > 0) {
    int m = std::min(dg.Nd, dg.Dp);
    out.append(dg.D, m);
    for (; m < dg.Dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = dg.Dp + i - 1;
      out += (j >= 0 && j < dg.Nd) ? dg.D[j] : '0';
    }
  }
}

}  // namespace

void AppendFloat(std::string& out, double v, char format) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  bool neg = std::signbit(v);
  Digits dg = ShortestDigits(v);
  switch (format) {
    case 'e':
      FormatE(out, neg, dg, std::max(dg.Nd - 1, 0));
      return;
    case 'f':
      FormatF(out, neg, dg, std::max(dg.Nd - dg.Dp, 0));
      return;
    default: {
      // The shortest 'g' uses the exponent form when the decimal exponent is below -4 or at
      // least 6 (the limit is 6 whatever the number of digits), like C's %g.
      int exp = dg.Dp - 1;
      if (exp < -4 || exp >= 6) {
        FormatE(out, neg, dg, dg.Nd - 1);
      } else {
        FormatF(out, neg, dg, std::max(dg.Nd - dg.Dp, 0));
      }
      return;
    }
  }
}

std::string FormatFloat(double v, char format) {
  std::string out;
  AppendFloat(out, v, format);
  return out;
}

Error AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return NewError("json: unsupported value: " + FormatFloat(v, 'g'));
  }
  double abs = std::fabs(v);
  char format = 'f';
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) format = 'e';
  size_t start = out.size();
  AppendFloat(out, v, format);
  if (format == 'e') {
    // The JSON form shortens "e-07" to "e-7".
    size_t n = out.size() - start;
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
        out[out.size() - 2] == '0') {
      out[out.size() - 2] = out[out.size() - 1];
      out.pop_back();
    }
  }
  return Error();
}

}  // namespace torvelin::base
