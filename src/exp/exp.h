// The exponential of the routes that fix their own order (the fits'
// correlations, the Matern families, the criterion from a fit's factor, the
// gradients, the local designs): one function of the library's own, so that
// those results do not depend on the C library that the process happens to
// load. The routines of the criterion on X and Ki keep the C library's exp.
//
// e^x is one fixed sequence of IEEE 754 double operations, no FMA, no call
// into the C library:
//   1. x = k ln2 / 128 + r, k the integer nearest x * 128 / ln2, taken by
//      adding and subtracting 1.5 * 2^52 (so k sits in the low bits of the
//      sum); r = (x - k L1) - k L2 with ln2 / 128 split into L1 (35 bits, so
//      that k L1 and x - k L1 are exact for |k| < 2^18) and L2; |r| <= ln2/256.
//   2. 2^(k/128) = 2^e 2^(j/128), j = k mod 128, e = (k - j) / 128: a table of
//      T_j = 2^(j/128) rounded to a double and t_j = (2^(j/128) - T_j) / T_j,
//      and s = 2^e T_j formed by adding e to T_j's exponent field.
//   3. e^x = s (1 + t_j + p(r)), p(r) = r + r^2 (1/2 + r/6) + r^4 (1/24 +
//      r/120), the Taylor polynomial, whose remainder is below 2^-60 of the
//      result on |r| <= ln2/256; the result is s + s * tmp, one rounding of a
//      value within about 2^-61 relative of e^x: at most 0.52 ulp (the native
//      suite measures it against MPFR).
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

#if defined(__GNUC__) || defined(__clang__)
#define CORVANE_EXP_INLINE inline __attribute__((always_inline))
#else
#define CORVANE_EXP_INLINE inline
#endif

namespace corvane {
namespace {

constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;    // 128 / ln2
constexpr double kExpLn2HiN = 0x1.62e42fefcp-8;         // ln2 / 128, 35 bits
constexpr double kExpLn2LoN = -0x1.c610ca86c3899p-44;   // ln2 / 128 - kExpLn2HiN
constexpr double kExpShift = 0x1.8p52;
constexpr double kExpC2 = 0.5;
constexpr double kExpC3 = 0x1.5555555555555p-3;  // 1/6
constexpr double kExpC4 = 0x1.5555555555555p-5;  // 1/24
constexpr double kExpC5 = 0x1.1111111111111p-7;  // 1/120
// The main path's range, and the arguments beyond which e^x is +0 or +Inf.
constexpr double kExpLow = -704.0;
constexpr double kExpHigh = 704.0;
constexpr double kExpZero = -746.0;
constexpr double kExpInf = 710.0;

// {T_j, t_j} for j < 128: T_j = 2^(j/128) rounded to nearest, t_j =
// (2^(j/128) - T_j) / T_j rounded to nearest.
struct ExpEntry {
  double hi, tail;
};
constexpr ExpEntry kExpTable[128] = {
    {0x1p+0, 0x0p+0},
    {0x1.0163da9fb3335p+0, 0x1.b3b4f1a88bf6ep-54},
    {0x1.02c9a3e778061p+0, -0x1.160139cd8dc5dp-56},
    {0x1.04315e86e7f85p+0, -0x1.05e7a108766d1p-54},
    {0x1.059b0d3158574p+0, 0x1.cd2523567f613p-55},
    {0x1.0706b29ddf6dep+0, -0x1.bce8023f98efap-55},
    {0x1.0874518759bc8p+0, 0x1.0f74e61e6c861p-57},
    {0x1.09e3ecac6f383p+0, 0x1.0a3e45b33d399p-54},
    {0x1.0b5586cf9890fp+0, 0x1.79aa65d837b6dp-54},
    {0x1.0cc922b7247f7p+0, 0x1.eb51a92fdeffcp-55},
    {0x1.0e3ec32d3d1a2p+0, 0x1.ebe3d702f9cd1p-60},
    {0x1.0fb66affed31bp+0, -0x1.a033489906e0bp-57},
    {0x1.11301d0125b51p+0, -0x1.556522a2fbd0ep-54},
    {0x1.12abdc06c31ccp+0, -0x1.080ef8c4eea55p-58},
    {0x1.1429aaea92dep+0, -0x1.1c923b9d5f416p-54},
    {0x1.15a98c8a58e51p+0, 0x1.0d3e3e95c55afp-55},
    {0x1.172b83c7d517bp+0, -0x1.01b15eaa59348p-55},
    {0x1.18af9388c8deap+0, -0x1.f1ff055de323dp-55},
    {0x1.1a35beb6fcb75p+0, 0x1.b898c3f1353bfp-55},
    {0x1.1bbe084045cd4p+0, -0x1.6d99c7611eb26p-54},
    {0x1.1d4873168b9aap+0, 0x1.aecf73e3a2f6p-54},
    {0x1.1ed5022fcd91dp+0, -0x1.fe782cb86389dp-55},
    {0x1.2063b88628cd6p+0, 0x1.a6f4144a6c38dp-55},
    {0x1.21f49917ddc96p+0, 0x1.07a05b0e4047dp-55},
    {0x1.2387a6e756238p+0, 0x1.68efde3a8a894p-54},
    {0x1.251ce4fb2a63fp+0, 0x1.75e18f274487dp-55},
    {0x1.26b4565e27cddp+0, 0x1.0472b981fe7f2p-55},
    {0x1.284dfe1f56381p+0, -0x1.6b87b3f71085ep-54},
    {0x1.29e9df51fdee1p+0, 0x1.2f7e16d09ab31p-55},
    {0x1.2b87fd0dad99p+0, -0x1.d219b1a6fbffap-60},
    {0x1.2d285a6e4030bp+0, 0x1.b3782720c0ab4p-55},
    {0x1.2ecafa93e2f56p+0, 0x1.e149289cecb8fp-57},
    {0x1.306fe0a31b715p+0, 0x1.34d754db0abb6p-55},
    {0x1.32170fc4cd831p+0, 0x1.64201e2ac744cp-55},
    {0x1.33c08b26416ffp+0, 0x1.fdd395dd3f84ap-55},
    {0x1.356c55f929ff1p+0, -0x1.6a3803b8e5b04p-55},
    {0x1.371a7373aa9cbp+0, -0x1.24aedcc4b5068p-54},
    {0x1.38cae6d05d866p+0, -0x1.907f81b512d8ep-54},
    {0x1.3a7db34e59ff7p+0, -0x1.1d1e83e9436d2p-56},
    {0x1.3c32dc313a8e5p+0, -0x1.91919b3ce1b15p-54},
    {0x1.3dea64c123422p+0, 0x1.59f48a72a4c6dp-55},
    {0x1.3fa4504ac801cp+0, -0x1.312607a28698ap-54},
    {0x1.4160a21f72e2ap+0, -0x1.8a78f4817895bp-58},
    {0x1.431f5d950a897p+0, -0x1.c2c9b67499a1bp-56},
    {0x1.44e086061892dp+0, 0x1.363ed60c2ac11p-59},
    {0x1.46a41ed1d0057p+0, 0x1.666093b0664efp-54},
    {0x1.486a2b5c13cdp+0, 0x1.ecce1daa10379p-57},
    {0x1.4a32af0d7d3dep+0, 0x1.3ff8e3f0f123p-54},
    {0x1.4bfdad5362a27p+0, 0x1.690cebb7aafbp-56},
    {0x1.4dcb299fddd0dp+0, 0x1.31dbdeb54e077p-54},
    {0x1.4f9b2769d2ca7p+0, -0x1.f94340071a38ep-55},
    {0x1.516daa2cf6642p+0, -0x1.7deccdc93a349p-55},
    {0x1.5342b569d4f82p+0, -0x1.8dec6bd0f385fp-56},
    {0x1.551a4ca5d920fp+0, -0x1.61246ec7b5cf6p-55},
    {0x1.56f4736b527dap+0, 0x1.3350518fdd78ep-54},
    {0x1.58d12d497c7fdp+0, 0x1.b98b72f8a9b05p-56},
    {0x1.5ab07dd485429p+0, 0x1.063e1e21c5409p-54},
    {0x1.5c9268a5946b7p+0, 0x1.4c7855019c6eap-60},
    {0x1.5e76f15ad2148p+0, 0x1.432e62b64c035p-54},
    {0x1.605e1b976dc09p+0, -0x1.ce44a6199769fp-55},
    {0x1.6247eb03a5585p+0, -0x1.c33c53bef4da8p-55},
    {0x1.6434634ccc32p+0, -0x1.45378892be9aep-55},
    {0x1.6623882552225p+0, -0x1.3cedd78565858p-54},
    {0x1.68155d44ca973p+0, 0x1.710aa807e1964p-58},
    {0x1.6a09e667f3bcdp+0, -0x1.3b3efbf5e2228p-54},
    {0x1.6c012750bdabfp+0, -0x1.a12ad8734b982p-57},
    {0x1.6dfb23c651a2fp+0, -0x1.367efb86da9eep-57},
    {0x1.6ff7df9519484p+0, -0x1.0dc3d54e08851p-55},
    {0x1.71f75e8ec5f74p+0, -0x1.81f647e5a3ecfp-56},
    {0x1.73f9a48a58174p+0, -0x1.6ee4ac08b7dbp-55},
    {0x1.75feb564267c9p+0, -0x1.619321e55e68ap-55},
    {0x1.780694fde5d3fp+0, 0x1.09ccb5e09d4d3p-54},
    {0x1.7a11473eb0187p+0, -0x1.b32dcb94da51dp-56},
    {0x1.7c1ed0130c132p+0, 0x1.4ecfd5467c06bp-54},
    {0x1.7e2f336cf4e62p+0, 0x1.5ebe1abd66c55p-57},
    {0x1.80427543e1a12p+0, -0x1.8a1c52fb3cf42p-55},
    {0x1.82589994cce13p+0, -0x1.369b6f13b3734p-54},
    {0x1.8471a4623c7adp+0, -0x1.05e843a19ff1ep-55},
    {0x1.868d99b4492edp+0, -0x1.4d450d872576ep-54},
    {0x1.88ac7d98a6699p+0, 0x1.0ad675b0e8ap-54},
    {0x1.8ace5422aa0dbp+0, 0x1.db72fc1f0eab4p-55},
    {0x1.8cf3216b5448cp+0, -0x1.5b6609cc5e7ffp-57},
    {0x1.8f1ae99157736p+0, 0x1.bf68359f35f44p-56},
    {0x1.9145b0b91ffc6p+0, -0x1.3091fa71e3d83p-54},
    {0x1.93737b0cdc5e5p+0, -0x1.da9b88b6c1e29p-58},
    {0x1.95a44cbc8520fp+0, -0x1.c23f97c90b959p-57},
    {0x1.97d829fde4e5p+0, -0x1.2434322f4f9aap-54},
    {0x1.9a0f170ca07bap+0, -0x1.5ca6cd7668e4bp-55},
    {0x1.9c49182a3f09p+0, 0x1.1affc2b91ce27p-56},
    {0x1.9e86319e32323p+0, 0x1.dd235e10a73bbp-57},
    {0x1.a0c667b5de565p+0, -0x1.7c50422622263p-55},
    {0x1.a309bec4a2d33p+0, 0x1.b1c86e3e231d5p-55},
    {0x1.a5503b23e255dp+0, -0x1.1bbd1d3bcbb15p-54},
    {0x1.a799e1330b358p+0, 0x1.0cc319cee31d2p-54},
    {0x1.a9e6b5579fdbfp+0, 0x1.469846e735ab3p-55},
    {0x1.ac36bbfd3f37ap+0, -0x1.2dfcd978e9db4p-55},
    {0x1.ae89f995ad3adp+0, 0x1.c1a7792cb3387p-55},
    {0x1.b0e07298db666p+0, -0x1.07b8f4ad1d9fap-54},
    {0x1.b33a2b84f15fbp+0, -0x1.5c3d956dcaebap-58},
    {0x1.b59728de5593ap+0, -0x1.0a40e3da6f64p-54},
    {0x1.b7f76f2fb5e47p+0, -0x1.8d6f438ad9334p-57},
    {0x1.ba5b030a1064ap+0, -0x1.1eee26b588a35p-54},
    {0x1.bcc1e904bc1d2p+0, 0x1.4ffd70a5fddcdp-56},
    {0x1.bf2c25bd71e09p+0, -0x1.1bdfbfa9298acp-54},
    {0x1.c199bdd85529cp+0, 0x1.36eae30af0cb3p-56},
    {0x1.c40ab5fffd07ap+0, 0x1.ee3325c9ffd94p-55},
    {0x1.c67f12e57d14bp+0, 0x1.4e08fd10959acp-55},
    {0x1.c8f6d9406e7b5p+0, 0x1.3cdaf384e1a67p-57},
    {0x1.cb720dcef9069p+0, 0x1.76b2c6c921968p-57},
    {0x1.cdf0b555dc3fap+0, -0x1.08a1883ccb5d2p-55},
    {0x1.d072d4a07897cp+0, -0x1.fad5d3ffffa6fp-55},
    {0x1.d2f87080d89f2p+0, -0x1.00dae3875a949p-54},
    {0x1.d5818dcfba487p+0, 0x1.4a385a63d07a7p-56},
    {0x1.d80e316c98398p+0, -0x1.2919e2040220fp-55},
    {0x1.da9e603db3285p+0, 0x1.e5a50d5c192acp-55},
    {0x1.dd321f301b46p+0, 0x1.43a59ac016b4bp-55},
    {0x1.dfc97337b9b5fp+0, -0x1.2d52107b43e1fp-55},
    {0x1.e264614f5a129p+0, -0x1.92ab93b470dc9p-55},
    {0x1.e502ee78b3ff6p+0, 0x1.4b604603a88d3p-56},
    {0x1.e7a51fbc74c83p+0, 0x1.3c5ec519d7271p-55},
    {0x1.ea4afa2a490dap+0, -0x1.ff7128fd391fp-55},
    {0x1.ecf482d8e67f1p+0, -0x1.dae98e223747dp-55},
    {0x1.efa1bee615a27p+0, 0x1.ec3bc41aa2008p-55},
    {0x1.f252b376bba97p+0, 0x1.42b94c3a9eb32p-55},
    {0x1.f50765b6e454p+0, 0x1.a64a931d185eep-55},
    {0x1.f7bfdad9cbe14p+0, -0x1.e37bae43be3edp-55},
    {0x1.fa7c1819e90d8p+0, 0x1.7893b4d91cd9dp-56},
    {0x1.fd3c22b8f71f1p+0, 0x1.305c14160cc89p-58},
};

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
  double r = x - a;
  double b = kd * kExpLn2LoN;
  CORVANE_KEEP(b);
  r = r - b;
  const std::uint64_t ki = exp_bits(z);
  const std::uint64_t j = ki & 127u;
  sbits = exp_bits(kExpTable[j].hi) + ((ki - j) << 45);
  const double r2 = r * r;
  double c23 = r * kExpC3;
  CORVANE_KEEP(c23);
  c23 = c23 + kExpC2;
  double c45 = r * kExpC5;
  CORVANE_KEEP(c45);
  c45 = c45 + kExpC4;
  const double r4 = r2 * r2;
  double t = kExpTable[j].tail + r;
  add_product(t, r2, c23);
  add_product(t, r4, c45);
  tmp = t;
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
