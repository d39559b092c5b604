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
// scalar form's operations on every lane at once; the table is read lane by
// lane, or, in a copy for AVX-512 whose includer says so by defining
// CORVANE_EXP_PERMUTE (with <immintrin.h> included before its target pragma),
// by permutes from registers: the same entries, so the same bits; lanes below kExpZero become +0 by a mask, and lanes outside
// [kExpZero, kExpHigh] (NaN included), if any, are taken again one by one by
// the scalar form's exp_special.
//
// own_exp_lanes_kept<V, U>(x): the same, but where some lane would need
// exp_special, x is left as it was and the result is false (true: x is
// own_exp(x), the same bits); the code with it calls no function, so that a
// caller's registers live across it need not be saved.
template <class V, class U, bool Keep>
CORVANE_EXP_INLINE bool own_exp_lanes_body(V& x) {
  constexpr int L = sizeof(V) / sizeof(double);
  const V v = x;
  V z = v * corvane::kExpInvLn2N;
  CORVANE_KEEP(z);
  z = z + corvane::kExpShift;
  const V kd = z - corvane::kExpShift;
  V a = kd * corvane::kExpLn2HiN;
  CORVANE_KEEP(a);
  const V rh = v - a;
  V b = kd * corvane::kExpLn2LoN;
  CORVANE_KEEP(b);
  const V r = rh - b;
  const U ki = reinterpret_cast<U>(z);
  const U j = ki & 15u;
  V hi, tail;
#if defined(CORVANE_EXP_PERMUTE)
  if constexpr (L == 8) {
    // The table's two columns, two registers each, and one two-source
    // permute per column.
    const __m512d h0 = _mm512_load_pd(corvane::kExpColumns.hi);
    const __m512d h1 = _mm512_load_pd(corvane::kExpColumns.hi + 8);
    const __m512d t0 = _mm512_load_pd(corvane::kExpColumns.tail);
    const __m512d t1 = _mm512_load_pd(corvane::kExpColumns.tail + 8);
    const __m512i at = reinterpret_cast<__m512i>(j);
    hi = reinterpret_cast<V>(_mm512_permutex2var_pd(h0, at, h1));
    tail = reinterpret_cast<V>(_mm512_permutex2var_pd(t0, at, t1));
  } else
#endif
  {
    for (int l = 0; l < L; ++l) {
      hi[l] = corvane::kExpTable[j[l]].hi;
      tail[l] = corvane::kExpTable[j[l]].tail;
    }
  }
  const U sbits = reinterpret_cast<U>(hi) + ((ki - j) << 48);
  const V r2 = r * r;
  V c23 = r * corvane::kExpC3;
  CORVANE_KEEP(c23);
  c23 = c23 + corvane::kExpC2;
  V c45 = r * corvane::kExpC5;
  CORVANE_KEEP(c45);
  c45 = c45 + corvane::kExpC4;
  V c67 = r * corvane::kExpC7;
  CORVANE_KEEP(c67);
  c67 = c67 + corvane::kExpC6;
  V p6 = r2 * c67;
  CORVANE_KEEP(p6);
  c45 = c45 + p6;
  const V r4 = r2 * r2;
  V p2 = r2 * c23;
  CORVANE_KEEP(p2);
  V q = r4 * c45;
  CORVANE_KEEP(q);
  q = p2 + q;
  q = q - b;
  q = tail + q;
  const V t = rh + q;
  const V s = reinterpret_cast<V>(sbits);
  V st = s * t;
  CORVANE_KEEP(st);
  V y = s + st;
#if defined(CORVANE_EXP_PERMUTE)
  if constexpr (L == 8) {
    // The same lanes by mask registers.
    const __m512d w = reinterpret_cast<__m512d>(v);
    const __mmask8 zero = _mm512_cmp_pd_mask(w, _mm512_set1_pd(corvane::kExpZero), _CMP_LT_OQ);
    const __mmask8 inside =
        _mm512_cmp_pd_mask(w, _mm512_set1_pd(corvane::kExpLow), _CMP_GE_OQ) &
        _mm512_cmp_pd_mask(w, _mm512_set1_pd(corvane::kExpHigh), _CMP_LE_OQ);
    y = reinterpret_cast<V>(_mm512_maskz_mov_pd(static_cast<__mmask8>(~zero),
                                                reinterpret_cast<__m512d>(y)));
    const unsigned other = ~static_cast<unsigned>(inside | zero) & 0xffu;
    if (other != 0) {
      if (Keep) return false;
      for (int l = 0; l < L; ++l)
        if ((other >> l) & 1u) y[l] = corvane::exp_special(v[l]);
    }
    x = y;
    return true;
  }
#endif
  const U zero = reinterpret_cast<U>(v < corvane::kExpZero);
  const U inside = reinterpret_cast<U>(v >= corvane::kExpLow) & reinterpret_cast<U>(v <= corvane::kExpHigh);
  y = reinterpret_cast<V>(reinterpret_cast<U>(y) & ~zero);
  const U other = ~(inside | zero);
  std::uint64_t any = 0;
  for (int l = 0; l < L; ++l) any |= other[l];
  if (any != 0) {
    if (Keep) return false;
    for (int l = 0; l < L; ++l)
      if (other[l] != 0) y[l] = corvane::exp_special(v[l]);
  }
  x = y;
  return true;
}

template <class V, class U>
CORVANE_EXP_INLINE void own_exp_lanes(V& x) {
  own_exp_lanes_body<V, U, false>(x);
}

template <class V, class U>
CORVANE_EXP_INLINE bool own_exp_lanes_kept(V& x) {
  return own_exp_lanes_body<V, U, true>(x);
}
