// The vector form of the library's own exp (see exp/exp.h), included once
// per instruction set: by exp.h for the baseline, inside namespace corvane,
// and by each kernel copy inside its own namespace after its target pragma,
// so that every copy is compiled for the vectors it takes. No include guard,
// for that reason; exp/exp.h comes first.
#ifndef CORVANE_EXP_EXP_H
#error "exp/exp.h must be included before exp/exp_lanes.h"
#endif

// x = own_exp(x) lane by lane for a vector of doubles V (GCC/clang vector
// extension) and U the vector of 64-bit unsigned integers of its size: the
// scalar form's operations on every lane at once, the table read lane by
// lane; lanes below kExpZero become +0 by a mask, and lanes outside
// [kExpZero, kExpHigh] (NaN included), if any, are taken again one by one by
// the scalar form's exp_special.
template <class V, class U>
CORVANE_EXP_INLINE void own_exp_lanes(V& x) {
  constexpr int L = sizeof(V) / sizeof(double);
  const V v = x;
  V z = v * corvane::kExpInvLn2N;
  CORVANE_KEEP(z);
  z = z + corvane::kExpShift;
  const V kd = z - corvane::kExpShift;
  V a = kd * corvane::kExpLn2HiN;
  CORVANE_KEEP(a);
  V r = v - a;
  V b = kd * corvane::kExpLn2LoN;
  CORVANE_KEEP(b);
  r = r - b;
  const U ki = reinterpret_cast<U>(z);
  const U j = ki & 127u;
  V hi, tail;
  for (int l = 0; l < L; ++l) {
    hi[l] = corvane::kExpTable[j[l]].hi;
    tail[l] = corvane::kExpTable[j[l]].tail;
  }
  const U sbits = reinterpret_cast<U>(hi) + ((ki - j) << 45);
  const V r2 = r * r;
  V c23 = r * corvane::kExpC3;
  CORVANE_KEEP(c23);
  c23 = c23 + corvane::kExpC2;
  V c45 = r * corvane::kExpC5;
  CORVANE_KEEP(c45);
  c45 = c45 + corvane::kExpC4;
  const V r4 = r2 * r2;
  V t = tail + r;
  V p2 = r2 * c23;
  CORVANE_KEEP(p2);
  t = t + p2;
  V p4 = r4 * c45;
  CORVANE_KEEP(p4);
  t = t + p4;
  const V s = reinterpret_cast<V>(sbits);
  V st = s * t;
  CORVANE_KEEP(st);
  V y = s + st;
  const U zero = reinterpret_cast<U>(v < corvane::kExpZero);
  const U inside = reinterpret_cast<U>(v >= corvane::kExpLow) & reinterpret_cast<U>(v <= corvane::kExpHigh);
  y = reinterpret_cast<V>(reinterpret_cast<U>(y) & ~zero);
  const U other = ~(inside | zero);
  std::uint64_t any = 0;
  for (int l = 0; l < L; ++l) any |= other[l];
  if (any != 0) {
    for (int l = 0; l < L; ++l)
      if (other[l] != 0) y[l] = corvane::exp_special(v[l]);
  }
  x = y;
}
