// The body of the block kernel, included by one translation unit per
// instruction set. Everything here has internal linkage, so that no function
// compiled for a wider instruction set can stand in for a baseline one at link
// time. The includes it needs come before any target pragma of the includer.
//
// Vectors are GCC/clang vector extensions of kBlock doubles: lane l holds
// candidate c0 + l of the block. The compiler maps each vector operation onto
// the lane-wise instructions of the target; every lane sees exactly the scalar
// operation written here.

namespace {

using corvane::kBlock;
using corvane::kMaxDesign;
using corvane::kMaxInputs;

typedef double Lanes __attribute__((vector_size(kBlock * sizeof(double))));

// Lanes travel by reference only: a vector passed or returned by value would
// depend on the target's calling convention. A scalar operand of a vector
// operation stands for that scalar in every lane; Lanes{} is +0 in every lane.

// out = exp(0 - s / d) per lane, s the squared distance from the block's
// candidates (xt: coordinate-major) to point y.
inline void correlations(Lanes& out, const Lanes* xt, const double* y, int m, double d) {
  Lanes s = {};
  for (int c = 0; c < m; ++c) {
    Lanes t = xt[c] - y[c];
    t = t * t;
    s = s + t;
  }
  const Lanes e = 0.0 - s / d;
  for (int l = 0; l < kBlock; ++l) out[l] = std::exp(e[l]);
}

// sum += pow(base, p) per lane. pow(x, 0) is 1 for every x and pow(x, 1) is x
// for every x but a NaN, which still goes through pow: glibc's pow returns a
// NaN without its sign. The exponent is read from a volatile there, since
// compilers rewrite pow(x, 1.0) as x.
inline void add_power(Lanes& sum, const Lanes& base, int p) {
  Lanes term;
  if (p == 0) {
    term = Lanes{} + 1.0;
  } else if (p == 1) {
    for (int l = 0; l < kBlock; ++l) {
      if (base[l] == base[l]) {
        term[l] = base[l];
      } else {
        volatile double one = 1.0;
        term[l] = std::pow(base[l], one);
      }
    }
  } else {
    const double e = static_cast<double>(p);
    for (int l = 0; l < kBlock; ++l) term[l] = std::pow(base[l], e);
  }
  sum = sum + term;
}

void score_block(const corvane::Batch& b, int c0, Lanes* xt, Lanes* kx, Lanes* g) {
  const int n = b.n, m = b.m, nr = b.nr;
  const int lanes = b.nc - c0 < kBlock ? b.nc - c0 : kBlock;
  // Spare lanes repeat the last candidate; their values are never stored.
  for (int c = 0; c < m; ++c)
    for (int l = 0; l < kBlock; ++l) xt[c][l] = b.Xc[c0 + (l < lanes ? l : lanes - 1)][c];
  const double d = b.d;

  for (int j = 0; j < n; ++j) correlations(kx[j], xt, b.X[j], m, d);

  // g = Ki kx, four rows at a time so that four independent sums overlap.
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const double *r0 = b.Ki[i], *r1 = b.Ki[i + 1], *r2 = b.Ki[i + 2], *r3 = b.Ki[i + 3];
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int j = 0; j < n; ++j) {
      const Lanes v = kx[j];
      a0 = a0 + r0[j] * v;
      a1 = a1 + r1[j] * v;
      a2 = a2 + r2[j] * v;
      a3 = a3 + r3[j] * v;
    }
    g[i] = a0, g[i + 1] = a1, g[i + 2] = a2, g[i + 3] = a3;
  }
  for (; i < n; ++i) {
    const double* r = b.Ki[i];
    Lanes a = {};
    for (int j = 0; j < n; ++j) a = a + r[j] * kx[j];
    g[i] = a;
  }

  Lanes q = {};
  for (int j = 0; j < n; ++j) q = q + kx[j] * g[j];
  const Lanes mui = (b.nug + 1.0) - q;
  const Lanes f = 0.0 - 1.0 / mui;
  for (int j = 0; j < n; ++j) g[j] = g[j] * f;

  const double scale = b.scale;
  Lanes sum = {};
  // Reference points four at a time for the sums against k; the terms are
  // still added to the mean in increasing reference order.
  int r = 0;
  for (; r < nr; r += 4) {
    const int rows = nr - r < 4 ? nr - r : 4;
    Lanes s[4] = {{}, {}, {}, {}};
    if (rows == 4) {
      const double *k0 = b.k[r], *k1 = b.k[r + 1], *k2 = b.k[r + 2], *k3 = b.k[r + 3];
      for (int j = 0; j < n; ++j) {
        const Lanes v = g[j];
        s[0] = s[0] + k0[j] * v;
        s[1] = s[1] + k1[j] * v;
        s[2] = s[2] + k2[j] * v;
        s[3] = s[3] + k3[j] * v;
      }
    } else {
      for (int t = 0; t < rows; ++t) {
        const double* kr = b.k[r + t];
        for (int j = 0; j < n; ++j) s[t] = s[t] + kr[j] * g[j];
      }
    }
    for (int t = 0; t < rows; ++t) {
      Lanes kxy;
      correlations(kxy, xt, b.Xr[r + t], m, d);
      const Lanes bb = (s[t] * s[t]) * mui;
      const Lanes tt = ((s[t] + s[t]) * kxy) + bb;
      const Lanes red = ((kxy * kxy) / mui) + tt;
      const Lanes base = (1.0 - b.vr[r + t]) - (red * scale);
      add_power(sum, base, b.p);
    }
  }
  const double count = static_cast<double>(nr);
  for (int l = 0; l < lanes; ++l) b.alc[c0 + l] = sum[l] / count;
}

void score_all(const corvane::Batch& b) {
  Lanes xt[kMaxInputs > 0 ? kMaxInputs : 1];
  Lanes kx[kMaxDesign], g[kMaxDesign];
  for (int c0 = 0; c0 < b.nc; c0 += kBlock) score_block(b, c0, xt, kx, g);
}

}  // namespace
