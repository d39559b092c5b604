// Room exp/: the library's own elementary functions (exp, its vector form,
// log), one fixed sequence of IEEE 754 operations each. It includes nothing
// of the library but the files at the top of src/ (the rooms' order:
// tests/structure/rooms.sh).
//
// The exponential of the routes that fix their own order (the fits'
// correlations, the Matern families, the criterion from a fit's factor, the
// gradients, the local designs): one function of the library's own, so that
// those results do not depend on the C library that the process happens to
// load. The routines of the criterion on X and Ki keep the C library's exp.
//
// e^x is one fixed sequence of IEEE 754 double operations, no FMA, no call
// into the C library:
//   1. x = k ln2 / 16 + r, k the integer nearest x * 16 / ln2, taken by
//      adding and subtracting 1.5 * 2^52 (so k sits in the low bits of the
//      sum); r = (x - k L1) - k L2 with ln2 / 16 split into L1 (35 bits, so
//      that k L1 and x - k L1 are exact for |k| < 2^18) and L2; |r| <= ln2/32.
//   2. 2^(k/16) = 2^e 2^(j/16), j = k mod 16, e = (k - j) / 16: a table of
//      T_j = 2^(j/16) rounded to a double and t_j = (2^(j/16) - T_j) / T_j,
//      and s = 2^e T_j formed by adding e to T_j's exponent field.
//   3. e^x = s (1 + t_j + p(r)), p(r) = r + r^2 (1/2 + r/6) + r^4 (1/24 +
//      r/120 + r^2 (1/720 + r/5040)), the Taylor polynomial, whose remainder
//      is below 2^-59 of the result on |r| <= ln2/32; tmp = (x - k L1) +
//      (t_j + ((r^2 (...) + r^4 (...)) - k L2)), the small terms summed
//      first, so that one sum rounds at |r|'s scale, and the
//      result s + s * tmp, one rounding of a value within about 2^-58
//      relative of e^x (the native suite measures the error against MPFR).
// On [-704, 704] that is all (no branch). Beyond: NaN gives itself, x > 710
// +Inf, x < -746 +0 (e^x < 2^-1076 there); between 704 and 710 the scale is
// taken half and the result doubled (which overflows to +Inf where it
// should); between -746 and -704, where the result may be subnormal, the
// scale is taken 2^1022 times larger and the value, if below 2^-1022, is
// rounded once at the subnormal grid (by adding 1, whose ulp is the grid's
// 2^-1074 times 2^1022) before the exact scaling back.
//
// Three forms give the same bits for every argument: own_exp (one double),
// own_exp_n (an array in place) and own_exp_lanes (a GCC/clang vector of
// doubles in place, for the kernels, which keeps the main path in vector
// registers and takes the scalar form only for lanes beyond [-746, 704]).
//
// Everything here has internal linkage: each translation unit, whatever
// instruction set it is compiled for, gets its own copy, and none can stand
// in for another at link time.
#ifndef CORVANE_EXP_EXP_H
#define CORVANE_EXP_EXP_H

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>  // for the permutes of the AVX-512 copies of own_exp_lanes
#endif

#if defined(__GNUC__) || defined(__clang__)
#define CORVANE_EXP_INLINE inline __attribute__((always_inline))
#else
#define CORVANE_EXP_INLINE inline
#endif

namespace corvane {
namespace {

constexpr double kExpInvLn2N = 0x1.71547652b82fep+4;    // 16 / ln2
constexpr double kExpLn2HiN = 0x1.62e42fefcp-5;         // ln2 / 16, 35 bits
constexpr double kExpLn2LoN = -0x1.c610ca86c3899p-41;   // ln2 / 16 - kExpLn2HiN
constexpr double kExpShift = 0x1.8p52;
constexpr double kExpC2 = 0.5;
constexpr double kExpC3 = 0x1.5555555555555p-3;  // 1/6
constexpr double kExpC4 = 0x1.5555555555555p-5;  // 1/24
constexpr double kExpC5 = 0x1.1111111111111p-7;  // 1/120
constexpr double kExpC6 = 0x1.6c16c16c16c17p-10;  // 1/720
constexpr double kExpC7 = 0x1.a01a01a01a01ap-13;  // 1/5040
// The main path's range, and the arguments beyond which e^x is +0 or +Inf.
constexpr double kExpLow = -704.0;
constexpr double kExpHigh = 704.0;
constexpr double kExpZero = -746.0;
constexpr double kExpInf = 710.0;

// {T_j, t_j} for j < 16: T_j = 2^(j/16) rounded to nearest, t_j =
// (2^(j/16) - T_j) / T_j rounded to nearest. Sixteen entries, so that a
// vector copy can take them from registers by permutes.
struct ExpEntry {
  double hi, tail;
};
constexpr ExpEntry kExpTable[16] = {
    {0x1p+0, 0x0p+0},
    {0x1.0b5586cf9890fp+0, 0x1.79aa65d837b6dp-54},
    {0x1.172b83c7d517bp+0, -0x1.01b15eaa59348p-55},
    {0x1.2387a6e756238p+0, 0x1.68efde3a8a894p-54},
    {0x1.306fe0a31b715p+0, 0x1.34d754db0abb6p-55},
    {0x1.3dea64c123422p+0, 0x1.59f48a72a4c6dp-55},
    {0x1.4bfdad5362a27p+0, 0x1.690cebb7aafbp-56},
    {0x1.5ab07dd485429p+0, 0x1.063e1e21c5409p-54},
    {0x1.6a09e667f3bcdp+0, -0x1.3b3efbf5e2228p-54},
    {0x1.7a11473eb0187p+0, -0x1.b32dcb94da51dp-56},
    {0x1.8ace5422aa0dbp+0, 0x1.db72fc1f0eab4p-55},
    {0x1.9c49182a3f09p+0, 0x1.1affc2b91ce27p-56},
    {0x1.ae89f995ad3adp+0, 0x1.c1a7792cb3387p-55},
    {0x1.c199bdd85529cp+0, 0x1.36eae30af0cb3p-56},
    {0x1.d5818dcfba487p+0, 0x1.4a385a63d07a7p-56},
    {0x1.ea4afa2a490dap+0, -0x1.ff7128fd391fp-55},
};

// The table by columns, for the vector copies that take it from registers.
struct ExpColumns {
  alignas(64) double hi[16];
  alignas(64) double tail[16];
};
constexpr ExpColumns exp_columns() {
  ExpColumns c{};
  for (int j = 0; j < 16; ++j) {
    c.hi[j] = kExpTable[j].hi;
    c.tail[j] = kExpTable[j].tail;
  }
  return c;
}
constexpr ExpColumns kExpColumns = exp_columns();

inline std::uint64_t exp_bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline double exp_double(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// Steps 1 to 3 up to the last product: sbits = the bits of 2^e T_j (modulo
// 2^64: e may lie outside the exponent field; the callers shift it back) and
// tmp = t_j + p(r). Any x gives some value and no undefined behaviour.
inline void exp_parts(double x, std::uint64_t& sbits, double& tmp) {
  double z = x * kExpInvLn2N;
  CORVANE_KEEP(z);
  z = z + kExpShift;
  const double kd = z - kExpShift;
  double a = kd * kExpLn2HiN;
  CORVANE_KEEP(a);
  const double rh = x - a;
  double b = kd * kExpLn2LoN;
  CORVANE_KEEP(b);
  const double r = rh - b;
  const std::uint64_t ki = exp_bits(z);
  const std::uint64_t j = ki & 15u;
  sbits = exp_bits(kExpTable[j].hi) + ((ki - j) << 48);
  const double r2 = r * r;
  double c23 = r * kExpC3;
  CORVANE_KEEP(c23);
  c23 = c23 + kExpC2;
  double c45 = r * kExpC5;
  CORVANE_KEEP(c45);
  c45 = c45 + kExpC4;
  double c67 = r * kExpC7;
  CORVANE_KEEP(c67);
  c67 = c67 + kExpC6;
  add_product(c45, r2, c67);
  const double r4 = r2 * r2;
  // The small terms first and r's exact head x - k L1 last: only the last sum
  // rounds at |r|'s scale.
  double p2 = r2 * c23;
  CORVANE_KEEP(p2);
  double q = r4 * c45;
  CORVANE_KEEP(q);
  q = p2 + q;
  q = q - b;
  q = kExpTable[j].tail + q;
  tmp = rh + q;
}

// s + s * tmp, the main path's last step.
inline double exp_join(double s, double tmp) {
  double st = s * tmp;
  CORVANE_KEEP(st);
  return s + st;
}

// e^x for x outside [kExpLow, kExpHigh] (NaN included); out of line, as the
// rare case.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
inline double exp_special(double x) {
  if (x != x) return x + x;
  if (x > kExpInf) return exp_double(0x7ff0000000000000u);
  if (x < kExpZero) return 0.0;
  std::uint64_t sbits;
  double tmp;
  exp_parts(x, sbits, tmp);
  if (x > 0.0) return exp_join(exp_double(sbits - (std::uint64_t(1) << 52)), tmp) * 2.0;
  const double s = exp_double(sbits + (std::uint64_t(1022) << 52));
  double st = s * tmp;
  CORVANE_KEEP(st);
  double y = s + st;
  if (y < 1.0) {
    // y + lo is s + s * tmp to about twice the precision; 1 + (y + lo)
    // rounds it at 2^-52, the subnormal grid scaled by 2^1022.
    double lo = s - y;
    lo = lo + st;
    const double hi = 1.0 + y;
    double l2 = 1.0 - hi;
    l2 = l2 + y;
    l2 = l2 + lo;
    y = hi + l2;
    y = y - 1.0;
  }
  return y * 0x1p-1022;
}

// e^x for one double.
inline double own_exp(double x) {
  if (x >= kExpLow && x <= kExpHigh) {
    std::uint64_t sbits;
    double tmp;
    exp_parts(x, sbits, tmp);
    return exp_join(exp_double(sbits), tmp);
  }
  return exp_special(x);
}

// own_exp_lanes<V, U>(x): the vector form, for code of the baseline
// instruction set (and of the flags it is compiled with); each kernel copy
// of another instruction set includes exp/exp_lanes.h in its own namespace.
#include "exp/exp_lanes.h"

// The widest vector of the instruction set this copy is compiled for.
#if defined(__AVX512F__)
constexpr int kExpLanes = 8;
#elif defined(__AVX__)
constexpr int kExpLanes = 4;
#else
constexpr int kExpLanes = 2;
#endif
typedef double ExpVec __attribute__((vector_size(kExpLanes * sizeof(double))));
typedef std::uint64_t ExpWords __attribute__((vector_size(kExpLanes * sizeof(double))));

// x[i] = own_exp(x[i]) for i < count, in place; the same bits as the scalar
// form for every element. A vector at a time, the rest one by one.
inline void own_exp_n(double* x, int count) {
  int i = 0;
  for (; i + kExpLanes <= count; i += kExpLanes) {
    ExpVec v;
    std::memcpy(&v, x + i, sizeof v);
    own_exp_lanes<ExpVec, ExpWords>(v);
    std::memcpy(x + i, &v, sizeof v);
  }
  for (; i < count; ++i) x[i] = own_exp(x[i]);
}

}  // namespace
}  // namespace corvane

#endif  // CORVANE_EXP_EXP_H
