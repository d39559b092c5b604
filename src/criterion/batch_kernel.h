// The body of the block kernel, included by one translation unit per
// instruction set. Everything here has internal linkage, so that no function
// compiled for a wider instruction set can stand in for a baseline one at link
// time. The includes it needs come before any target pragma of the includer.
//
// Vectors are GCC/clang vector extensions of kBlock doubles: lane l holds
// candidate c0 + l of the block. The compiler maps each vector operation onto
// the lane-wise instructions of the target; every lane sees exactly the scalar
// operation written here.

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

namespace {

using corvane::kMaxDesign;
using corvane::kMaxInputs;

// Candidates per block: the target's vector width in doubles.
#ifndef CORVANE_KERNEL_LANES
#define CORVANE_KERNEL_LANES 2
#endif
constexpr int kBlock = CORVANE_KERNEL_LANES;

// may_alias: the exponentials and powers are taken over the same storage
// viewed as plain doubles.
typedef double Lanes __attribute__((vector_size(kBlock * sizeof(double)), may_alias));

// acc = acc + a * b with the product rounded on its own, as the scalar
// add_product of fpstrict.h, defined here so that it is compiled for this
// copy's instruction set.
template <class U>
inline void add_product(Lanes& acc, const U& a, const Lanes& b) {
  Lanes p = a * b;
  CORVANE_KEEP(p);
  acc = acc + p;
}

// Lanes travel by reference only: a vector passed or returned by value would
// depend on the target's calling convention. A scalar operand of a vector
// operation stands for that scalar in every lane; Lanes{} is +0 in every lane.

// Reference points handled per pass of the reduction.
constexpr int kChunk = 32;

// out = 0 - s / d per lane, s the squared distance from the block's candidates
// (xt: coordinate-major) to point y: the argument of the correlation's exp.
inline void exponents(Lanes& out, const Lanes* xt, const double* y, int m, double d) {
  Lanes s = {};
  for (int c = 0; c < m; ++c) {
    const Lanes t = xt[c] - y[c];
    add_product(s, t, t);
  }
  out = 0.0 - s / d;
}

// The C library's scalar functions over count lanes of v, in a loop of their
// own: no vector state has to live across the calls.
inline void exp_all(Lanes* v, int count) {
  double* x = reinterpret_cast<double*>(v);
  for (int i = 0; i < count * kBlock; ++i) x[i] = std::exp(x[i]);
}

// pow(x, p) in place. pow(x, 0) is 1 for every x and pow(x, 1) is x for every
// x but a NaN, which still goes through pow: glibc's pow returns a NaN without
// its sign. The exponent is read from a volatile there, since compilers
// rewrite pow(x, 1.0) as x.
inline void pow_all(Lanes* v, int count, int p) {
  double* x = reinterpret_cast<double*>(v);
  const int len = count * kBlock;
  if (p == 0) {
    for (int i = 0; i < len; ++i) x[i] = 1.0;
  } else if (p == 1) {
    for (int i = 0; i < len; ++i) {
      if (x[i] != x[i]) {
        volatile double one = 1.0;
        x[i] = std::pow(x[i], one);
      }
    }
  } else {
    const double e = static_cast<double>(p);
    for (int i = 0; i < len; ++i) x[i] = std::pow(x[i], e);
  }
}

// out[t] = sum over j < n of M[row + t][j] * v[j] for t < rows, each sum from
// +0 in increasing j. Rows go eight at a time, so that eight independent sums
// are in flight; the accumulators are named variables, which every compiler
// keeps in registers at any optimisation level. A last group of fewer rows
// repeats its last row in the spare sums, which are never stored.
inline void row_sums(Lanes* out, double** M, int row, int rows, int n, const Lanes* v) {
  for (int t = 0; t < rows; t += 8) {
    const int last = row + rows - 1;
    auto at = [&](int u) { return M[row + t + u <= last ? row + t + u : last]; };
    const double *r0 = at(0), *r1 = at(1), *r2 = at(2), *r3 = at(3), *r4 = at(4),
                 *r5 = at(5), *r6 = at(6), *r7 = at(7);
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
    for (int j = 0; j < n; ++j) {
      const Lanes x = v[j];
      add_product(a0, r0[j], x);
      add_product(a1, r1[j], x);
      add_product(a2, r2[j], x);
      add_product(a3, r3[j], x);
      add_product(a4, r4[j], x);
      add_product(a5, r5[j], x);
      add_product(a6, r6[j], x);
      add_product(a7, r7[j], x);
    }
    const Lanes* sums[8] = {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7};
    for (int u = 0; u < 8 && t + u < rows; ++u) out[t + u] = *sums[u];
  }
}

struct Scratch {
  Lanes xt[kMaxInputs > 0 ? kMaxInputs : 1];  // candidates, coordinate-major
  Lanes kx[kMaxDesign];
  Lanes g[kMaxDesign];
  Lanes s[kChunk];     // k[i] . g per reference point of a chunk
  Lanes term[kChunk];  // kxy, then the base, then its power
};

void score_block(const corvane::Batch& b, int c0, Scratch& w) {
  const int n = b.n, m = b.m, nr = b.nr;
  const double d = b.d;
  const int lanes = b.nc - c0 < kBlock ? b.nc - c0 : kBlock;
  // Spare lanes repeat the last candidate; their values are never stored.
  for (int c = 0; c < m; ++c)
    for (int l = 0; l < kBlock; ++l)
      w.xt[c][l] = b.Xc[c0 + (l < lanes ? l : lanes - 1)][c];

  for (int j = 0; j < n; ++j) exponents(w.kx[j], w.xt, b.X[j], m, d);
  exp_all(w.kx, n);

  row_sums(w.g, b.Ki, 0, n, n, w.kx);

  Lanes q = {};
  for (int j = 0; j < n; ++j) add_product(q, w.kx[j], w.g[j]);
  const Lanes mui = (b.nug + 1.0) - q;
  const Lanes f = 0.0 - 1.0 / mui;
  for (int j = 0; j < n; ++j) w.g[j] = w.g[j] * f;

  const double scale = b.scale;
  Lanes sum = {};
  for (int r0 = 0; r0 < nr; r0 += kChunk) {
    const int count = nr - r0 < kChunk ? nr - r0 : kChunk;
    row_sums(w.s, b.k, r0, count, n, w.g);
    for (int t = 0; t < count; ++t) exponents(w.term[t], w.xt, b.Xr[r0 + t], m, d);
    exp_all(w.term, count);
    for (int t = 0; t < count; ++t) {
      const Lanes& s = w.s[t];
      const Lanes kxy = w.term[t];
      Lanes bb = (s * s) * mui;
      CORVANE_KEEP(bb);
      Lanes u = (s + s) * kxy;
      CORVANE_KEEP(u);
      const Lanes tt = u + bb;
      const Lanes red = ((kxy * kxy) / mui) + tt;
      Lanes scaled = red * scale;
      CORVANE_KEEP(scaled);
      w.term[t] = (1.0 - b.vr[r0 + t]) - scaled;
    }
    pow_all(w.term, count, b.p);
    // The terms join the mean in increasing reference order.
    for (int t = 0; t < count; ++t) sum = sum + w.term[t];
  }
  const double count = static_cast<double>(nr);
  for (int l = 0; l < lanes; ++l) b.alc[c0 + l] = sum[l] / count;
}

void score_all(const corvane::Batch& b) {
  Scratch w;
  for (int c0 = 0; c0 < b.nc; c0 += kBlock) score_block(b, c0, w);
}

}  // namespace
