// The vector form of the library's own log (see exp/log.h), included once
// per instruction set by each kernel copy inside its own namespace after its
// target pragma, so that every copy is compiled for the vectors it takes. No
// include guard, for that reason; exp/log.h comes first.
#ifndef CORVANE_EXP_LOG_H
#error "exp/log.h must be included before exp/log_lanes.h"
#endif

// own_log_lanes<V, W>(x): own_log on every lane of a vector of doubles V
// (GCC/clang vector extension), W the vector of 64-bit unsigned integers of
// its size: the scalar form's operations (its add_product()s written out, so
// that no vector passes by reference) for a positive, normal and finite x;
// lanes of any other x (zero, negative, subnormal, infinite or NaN) are
// taken again one by one by own_log itself.
template <class V, class W>
inline V own_log_lanes(const V x) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  // The signed 64-bit vector of V's size, as W's comparisons give it.
  typedef decltype(W{} > W{}) I;
  const W bits = reinterpret_cast<W>(x);
  const W normal = W{} + 0x0010000000000000ULL;
  const I special = (bits - normal) >= (0x7ff0000000000000ULL - 0x0010000000000000ULL);
  W mant = bits & 0x000fffffffffffffULL;
  // m = 1.mant, or m / 2 above sqrt(2) (k one more then).
  const I big = mant > 0x6a09e667f3bccULL;
  const W wbig = reinterpret_cast<W>(big);
  mant = mant | ((wbig & 0x3fe0000000000000ULL) | (~wbig & 0x3ff0000000000000ULL));
  const I k = (reinterpret_cast<I>(bits >> 52) - 1023) - big;
  const V m = reinterpret_cast<V>(mant);
  const V f = m - 1.0;
  const V dk = __builtin_convertvector(k, V);
  V hfsq = 0.5 * f;
  hfsq = hfsq * f;
  CORVANE_KEEP(hfsq);
  const V s = f / (2.0 + f);
  const V z = s * s;
  const V w = z * z;
  V e = V{} + corvane::kLogL4;
  V p1 = w * corvane::kLogL6;
  CORVANE_KEEP(p1);
  e = e + p1;
  V e2 = V{} + corvane::kLogL2;
  V p2 = w * e;
  CORVANE_KEEP(p2);
  e2 = e2 + p2;
  V t1 = w * e2;
  CORVANE_KEEP(t1);
  V o = V{} + corvane::kLogL5;
  V p3 = w * corvane::kLogL7;
  CORVANE_KEEP(p3);
  o = o + p3;
  V o2 = V{} + corvane::kLogL3;
  V p4 = w * o;
  CORVANE_KEEP(p4);
  o2 = o2 + p4;
  V o3 = V{} + corvane::kLogL1;
  V p5 = w * o2;
  CORVANE_KEEP(p5);
  o3 = o3 + p5;
  V t2 = z * o3;
  CORVANE_KEEP(t2);
  const V Rs = t2 + t1;
  V sr = s * (hfsq + Rs);
  CORVANE_KEEP(sr);
  V klo = dk * corvane::kLogLn2Lo;
  CORVANE_KEEP(klo);
  V khi = dk * corvane::kLogLn2Hi;
  CORVANE_KEEP(khi);
  V out = khi - ((hfsq - (sr + klo)) - f);
  bool any = false;
  for (int l = 0; l < kLanes; ++l) any = any || special[l] != 0;
  if (any)
    for (int l = 0; l < kLanes; ++l)
      if (special[l] != 0) out[l] = corvane::own_log(x[l]);
  return out;
}
