// The natural logarithm of the routes that fix their own order (the
// likelihood of the fits and of the local designs, the log-parameters their
// searches move in): the library's own, so that those results do not depend
// on the C library the process loads, which picks one of several logs by CPU.
//
// log x is one fixed sequence of IEEE 754 double operations, no FMA, no call
// into the C library:
//   1. x = 2^k m with m in [sqrt(1/2), sqrt(2)), read from the bits (a
//      subnormal x is first scaled by 2^54, exactly); f = m - 1, exact.
//   2. With s = f / (2 + f), log(1 + f) = 2 atanh(s) = 2s + s R(s^2), R the
//      minimax polynomial s^2 (L1 + L2 s^2 + ... + L7 s^12) on the range of s
//      (|s| < 0.1716), split in its even and odd parts; with hfsq = f^2 / 2,
//      log(1 + f) = f - (hfsq - s (hfsq + R)), which keeps the leading f
//      exact.
//   3. log x = k ln2_hi - ((hfsq - (s (hfsq + R) + k ln2_lo)) - f), ln2 split
//      in a head of 32 bits (k ln2_hi exact for |k| < 2^21) and a tail.
// The error is below 1 ulp (the native suite measures it against MPFR).
// log(+0) = log(-0) = -Inf, log(+Inf) = +Inf, and a negative x or a NaN
// gives a NaN.
//
// Internal linkage, as for the exp (exp/exp.h).
#ifndef CORVANE_EXP_LOG_H
#define CORVANE_EXP_LOG_H

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

#include <cstdint>
#include <cstring>
#include <limits>

namespace corvane {
namespace {

constexpr double kLogLn2Hi = 6.93147180369123816490e-01;  // 0x3fe62e42fee00000
constexpr double kLogLn2Lo = 1.90821492927058770002e-10;  // 0x3dea39ef35793c76
constexpr double kLogL1 = 6.666666666666735130e-01;
constexpr double kLogL2 = 3.999999999940941908e-01;
constexpr double kLogL3 = 2.857142874366239149e-01;
constexpr double kLogL4 = 2.222219843214978396e-01;
constexpr double kLogL5 = 1.818357216161805012e-01;
constexpr double kLogL6 = 1.531383769920937332e-01;
constexpr double kLogL7 = 1.479819860511658591e-01;

inline double own_log(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  int k = 0;
  if (!(x > 0)) {
    if (x == 0) return -std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();  // negative or NaN
  }
  if (bits >= 0x7ff0000000000000ULL) return x;  // +Inf
  if (bits < 0x0010000000000000ULL) {            // subnormal: scale by 2^54
    const double y = x * 0x1p54;
    std::memcpy(&bits, &y, sizeof bits);
    k = -54;
  }
  k += static_cast<int>(bits >> 52) - 1023;
  std::uint64_t mant = bits & 0x000fffffffffffffULL;
  // m = 1.mant; above sqrt(2) (mantissa bits above 0x6a09e667f3bcd) take m / 2.
  if (mant > 0x6a09e667f3bccULL) {
    mant |= 0x3fe0000000000000ULL;
    k += 1;
  } else {
    mant |= 0x3ff0000000000000ULL;
  }
  double m;
  std::memcpy(&m, &mant, sizeof m);
  const double f = m - 1.0;
  const double dk = static_cast<double>(k);
  double hfsq = 0.5 * f;
  hfsq = hfsq * f;
  CORVANE_KEEP(hfsq);
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  // t1 = w (L2 + w (L4 + w L6)), t2 = z (L1 + w (L3 + w (L5 + w L7))).
  double e = kLogL4;
  add_product(e, w, kLogL6);
  double e2 = kLogL2;
  add_product(e2, w, e);
  double t1 = w * e2;
  CORVANE_KEEP(t1);
  double o = kLogL5;
  add_product(o, w, kLogL7);
  double o2 = kLogL3;
  add_product(o2, w, o);
  double o3 = kLogL1;
  add_product(o3, w, o2);
  double t2 = z * o3;
  CORVANE_KEEP(t2);
  const double R = t2 + t1;
  double sr = s * (hfsq + R);
  CORVANE_KEEP(sr);
  double klo = dk * kLogLn2Lo;
  CORVANE_KEEP(klo);
  double khi = dk * kLogLn2Hi;
  CORVANE_KEEP(khi);
  return khi - ((hfsq - (sr + klo)) - f);
}

}  // namespace
}  // namespace corvane

#endif  // CORVANE_EXP_LOG_H
