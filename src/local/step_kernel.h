// The body of select_step(), included by one translation unit per
// instruction set (step_portable.cpp, step_x86.cpp) with CORVANE_STEP_LANES
// set. Everything here has internal linkage, so that no function compiled
// for a wider instruction set can stand in for a baseline one at link time.
//
// Vectors are GCC/clang vector extensions of kLanes doubles over candidates:
// every lane sees exactly the scalar operations of step.h. A block of eight
// vectors takes the terms of its new entries together, the block's sums
// staying in registers while its tile's rows stream past, and finishes them
// while they are still there.

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

namespace {

constexpr int kLanes = CORVANE_STEP_LANES;

// Values (locals, arguments) have the vectors' natural alignment, so that a
// reference to one is as aligned as its type says; memory is read and written
// through Mem, which promises only a double's alignment.
typedef double V __attribute__((vector_size(kLanes * sizeof(double))));
typedef double Mem __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)),
                                  may_alias));
typedef long long M __attribute__((vector_size(kLanes * sizeof(double))));

inline V load(const double* p) { return *reinterpret_cast<const Mem*>(p); }
inline void store(double* p, const V& v) { *reinterpret_cast<Mem*>(p) = v; }
// a where the mask is set, else b.
inline V blend(const M& mask, const V& a, const V& b) {
  return reinterpret_cast<V>((reinterpret_cast<M>(a) & mask) | (reinterpret_cast<M>(b) & ~mask));
}

// Finishes the vector of candidates r .. r + kLanes - 1 (x their sums, out
// their new entries) and tracks its open lanes' values: top holds each
// lane's largest open value so far and at the first candidate that held it
// (its index as a double), the candidates met in increasing order.
inline void finish(const corvane::local::Step& s, const V& x, double* out, int r, const V& iota,
                   V& top, V& at) {
  const V e = x / s.piv;
  store(out, e);
  V p = e * e;
  CORVANE_KEEP(p);
  const V nr = load(s.norm + r) + p;
  store(s.norm + r, nr);
  V q = e * s.ex;
  CORVANE_KEEP(q);
  const V al = load(s.along + r) + q;
  store(s.along + r, al);
  if (s.fitted != nullptr) {
    V z = e * s.zp;
    CORVANE_KEEP(z);
    store(s.fitted + r, load(s.fitted + r) + z);
  }
  const V dn = s.kappa - nr;
  store(s.den + r, dn);
  const V num = load(s.kx + r) - al;
  V sq = num * num;
  CORVANE_KEEP(sq);
  const V value = sq / dn;
  store(s.value + r, value);
  const M open = (load(s.shut + r) == 0.0) & (dn > 0.0);
  const V lane = iota + static_cast<double>(r);
  const M larger = open & (value > top);
  top = blend(larger, value, top);
  at = blend(larger, lane, at);
}

corvane::local::StepBest step(const corvane::local::Step& s) {
  V top0 = V{} - HUGE_VAL, at0 = V{} - 1.0;
  V top1 = top0, at1 = at0, top2 = top0, at2 = at0, top3 = top0, at3 = at0;
  alignas(64) double buf[4 * kLanes];
  for (int l = 0; l < kLanes; ++l) buf[l] = static_cast<double>(l);
  const V iota = load(buf);
  const int j = s.j;
  constexpr int T = corvane::local::kSelectionTile;
  constexpr int B = 8 * kLanes;  // a block: eight vectors
  static_assert(T % B == 0, "a tile is whole blocks");
  // Eight vectors at a time, named so that they stay in registers: eight
  // independent sums in flight while a tile's rows (T apart) stream past.
  for (int r = 0; r < s.rows; r += B) {
    const int l = r % T;
    double* a = s.V + (r / T) * s.tile + l;
    const double* f = s.from + r;
    V x0 = load(f), x1 = load(f + kLanes), x2 = load(f + 2 * kLanes), x3 = load(f + 3 * kLanes),
      x4 = load(f + 4 * kLanes), x5 = load(f + 5 * kLanes), x6 = load(f + 6 * kLanes),
      x7 = load(f + 7 * kLanes);
    const double* b = a;
    for (int k = 0; k < j; ++k, b += T) {
      const double w = s.vp[k];
#define CORVANE_STEP_TERM(x, i)            \
  {                                        \
    V p = load(b + (i) * kLanes) * w;      \
    CORVANE_KEEP(p);                       \
    x = x - p;                             \
  }
      CORVANE_STEP_TERM(x0, 0)
      CORVANE_STEP_TERM(x1, 1)
      CORVANE_STEP_TERM(x2, 2)
      CORVANE_STEP_TERM(x3, 3)
      CORVANE_STEP_TERM(x4, 4)
      CORVANE_STEP_TERM(x5, 5)
      CORVANE_STEP_TERM(x6, 6)
      CORVANE_STEP_TERM(x7, 7)
#undef CORVANE_STEP_TERM
    }
    double* out = a + static_cast<std::ptrdiff_t>(j) * T;
    finish(s, x0, out, r, iota, top0, at0);
    finish(s, x1, out + kLanes, r + kLanes, iota, top1, at1);
    finish(s, x2, out + 2 * kLanes, r + 2 * kLanes, iota, top2, at2);
    finish(s, x3, out + 3 * kLanes, r + 3 * kLanes, iota, top3, at3);
    finish(s, x4, out + 4 * kLanes, r + 4 * kLanes, iota, top0, at0);
    finish(s, x5, out + 5 * kLanes, r + 5 * kLanes, iota, top1, at1);
    finish(s, x6, out + 6 * kLanes, r + 6 * kLanes, iota, top2, at2);
    finish(s, x7, out + 7 * kLanes, r + 7 * kLanes, iota, top3, at3);
  }
  // The largest of the lanes' values, the first candidate on a tie (the
  // lanes through memory, each vector stored by itself).
  corvane::local::StepBest best{-HUGE_VAL, -1};
  alignas(64) double first[4 * kLanes];
  store(buf, top0);
  store(buf + kLanes, top1);
  store(buf + 2 * kLanes, top2);
  store(buf + 3 * kLanes, top3);
  store(first, at0);
  store(first + kLanes, at1);
  store(first + 2 * kLanes, at2);
  store(first + 3 * kLanes, at3);
  for (int l = 0; l < 4 * kLanes; ++l) {
    const int a = static_cast<int>(first[l]);
    if (a < 0) continue;
    const double v = buf[l];
    if (best.at < 0 || v > best.top || (v == best.top && a < best.at)) {
      best.top = v;
      best.at = a;
    }
  }
  return best;
}

}  // namespace
