#include "fpstrict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "criterion/gradient.h"
#include "exp/exp.h"
#include "gp/gp.h"
#include "reference.h"

namespace {

using ref::bits;

// A fit's problem: design X (n x m), reference points Xr (nr x m) and
// candidates Xc (nc x m), all by rows; the factor R of the design's
// correlation matrix (upper, column-major); W = R^-T Kref' (n x nr,
// column-major) and vr = the column sums of W's squares.
struct Fit {
  int family, n, m, nr, nc;
  double d, nug;
  std::vector<double> X, Xr, Xc, R, W, vr;
  std::vector<double> weights;  // the reference points'; empty: the plain mean
};

// The family's correlation and slope[c] (its derivative in a[c] over it),
// one rounded operation per step, with the library's own exp.
double corr_slopes(int family, const double* a, const double* b, int m, double d,
                   double* slope) {
  volatile double r = std::sqrt(d);
  double s = 0.0, poly = 1.0;
  for (int c = 0; c < m; ++c) {
    volatile double t = a[c] - b[c];
    if (family == 0) {
      volatile double t2 = t * t;
      s = s + t2;
      volatile double tt = t + t;
      volatile double q = tt / d;
      slope[c] = 0.0 - q;
      continue;
    }
    volatile double x = std::fabs(t) / r;
    s = s + x;
    volatile double term;
    if (family == 1) {
      volatile double fx = (5.0 / 3.0) * x;
      volatile double h = 2.23606797749978969640917366873128 + fx;
      volatile double xh = x * h;
      term = 1.0 + xh;
      volatile double sx = 2.23606797749978969640917366873128 * x;
      volatile double v = 1.0 + sx;
      volatile double ft = (5.0 / 3.0) * t;
      volatile double w = ft * v;
      volatile double den = term * d;
      volatile double q = w / den;
      slope[c] = 0.0 - q;
    } else {
      volatile double sx = 1.73205080756887729352744634150587 * x;
      term = 1.0 + sx;
      volatile double t3 = 3.0 * t;
      volatile double den = term * d;
      volatile double q = t3 / den;
      slope[c] = 0.0 - q;
    }
    poly = poly * term;
  }
  if (family == 0) {
    volatile double q = s / d;
    return corvane::own_exp(0.0 - q);
  }
  volatile double q = (family == 1 ? 2.23606797749978969640917366873128
                                   : 1.73205080756887729352744634150587) * s;
  volatile double e = corvane::own_exp(0.0 - q);
  return poly * e;
}

// R^-T k: t = k[l] - R[0,l] v[0] - ... in increasing index, over R[l,l].
std::vector<double> solve_t(const std::vector<double>& R, int n, const std::vector<double>& k) {
  std::vector<double> v(n);
  for (int l = 0; l < n; ++l) {
    volatile double t = k[l];
    for (int j = 0; j < l; ++j) {
      volatile double p = R[j + std::size_t(l) * n] * v[j];
      t = t - p;
    }
    v[l] = t / R[l + std::size_t(l) * n];
  }
  return v;
}

double dot(const std::vector<double>& a, const double* b, int n) {
  volatile double s = 0.0;
  for (int l = 0; l < n; ++l) {
    volatile double p = a[l] * b[l];
    s = s + p;
  }
  return s;
}

// The value and gradient of one candidate, plainly (weighted where F has
// weights: each term times its weight, the sums over the weights' sum).
void plain(const Fit& F, const double* x, double* value, double* grad) {
  const int n = F.n, m = F.m;
  std::vector<double> kx(n), slope(m);
  std::vector<std::vector<double>> dkx(m, std::vector<double>(n));
  for (int l = 0; l < n; ++l) {
    kx[l] = corr_slopes(F.family, x, &F.X[l * m], m, F.d, slope.data());
    for (int c = 0; c < m; ++c) dkx[c][l] = kx[l] * slope[c];
  }
  const std::vector<double> v = solve_t(F.R, n, kx);
  std::vector<std::vector<double>> dv(m);
  for (int c = 0; c < m; ++c) dv[c] = solve_t(F.R, n, dkx[c]);
  volatile double one = 1.0 + F.nug;
  const double mui = one - dot(v, v.data(), n);
  std::vector<double> dmui(m);
  for (int c = 0; c < m; ++c) {
    volatile double a = dot(v, dv[c].data(), n);
    dmui[c] = 0.0 - (a + a);
  }
  volatile double acc = 0.0;
  std::vector<double> gacc(m, 0.0);
  for (int i = 0; i < F.nr; ++i) {
    const double* wi = &F.W[std::size_t(i) * n];
    volatile double left = 1.0 - F.vr[i];
    const bool weighted = !F.weights.empty();
    const double a = weighted ? F.weights[i] : 1.0;
    if (!(mui > 0)) {
      volatile double t = a * left;
      acc = acc + (weighted ? t : left);
      continue;
    }
    const double kxy = corr_slopes(F.family, x, &F.Xr[i * m], m, F.d, slope.data());
    volatile double res = kxy - dot(v, wi, n);
    volatile double rr = res * res;
    volatile double red = rr / mui;
    volatile double term = left - red;
    volatile double at = a * term;
    acc = acc + (weighted ? at : term);
    for (int c = 0; c < m; ++c) {
      volatile double dk = kxy * slope[c];
      volatile double dres = dk - dot(dv[c], wi, n);
      volatile double two = res + res;
      volatile double p1 = two * dres;
      volatile double t1 = p1 / mui;
      volatile double p2 = red * dmui[c];
      volatile double t2 = p2 / mui;
      volatile double d = t1 - t2;
      volatile double ad = a * d;
      gacc[c] = gacc[c] - (weighted ? ad : d);
    }
  }
  double total = F.nr;
  if (!F.weights.empty()) {
    total = 0.0;
    for (int i = 0; i < F.nr; ++i) total = total + F.weights[i];
  }
  *value = acc / total;
  for (int c = 0; c < m; ++c) grad[c] = gacc[c] / total;
}

// The Cholesky factor (upper, column-major) of the correlation matrix of X
// with nug on its diagonal, plainly; W and vr from it.
Fit make_fit(int family, int n, int m, int nr, int nc, double nug, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Fit F{family, n, m, nr, nc, 0.3, nug, {}, {}, {}, {}, {}, {}};
  F.X.resize(std::size_t(n) * m);
  F.Xr.resize(std::size_t(nr) * m);
  F.Xc.resize(std::size_t(nc) * m);
  for (double& x : F.X) x = u(rng);
  for (double& x : F.Xr) x = u(rng);
  for (double& x : F.Xc) x = u(rng);
  std::vector<double> slope(m);
  std::vector<double> K(std::size_t(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      K[i + std::size_t(j) * n] =
          corr_slopes(family, &F.X[i * m], &F.X[j * m], m, F.d, slope.data()) +
          (i == j ? nug : 0.0);
  F.R.assign(std::size_t(n) * n, 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) {
      double s = K[i + std::size_t(j) * n];
      for (int k = 0; k < i; ++k) s -= F.R[k + std::size_t(i) * n] * F.R[k + std::size_t(j) * n];
      F.R[i + std::size_t(j) * n] = i == j ? std::sqrt(s) : s / F.R[i + std::size_t(i) * n];
    }
  }
  F.W.resize(std::size_t(n) * nr);
  F.vr.resize(nr);
  for (int i = 0; i < nr; ++i) {
    std::vector<double> k(n);
    for (int l = 0; l < n; ++l)
      k[l] = corr_slopes(family, &F.Xr[i * m], &F.X[l * m], m, F.d, slope.data());
    const std::vector<double> w = solve_t(F.R, n, k);
    std::copy(w.begin(), w.end(), F.W.begin() + std::size_t(i) * n);
    F.vr[i] = dot(w, w.data(), n);
  }
  return F;
}

std::vector<double> by_columns(const std::vector<double>& rows, int r, int c) {
  std::vector<double> out(std::max<std::size_t>(rows.size(), 1));
  for (int i = 0; i < r; ++i)
    for (int k = 0; k < c; ++k) out[i + std::size_t(k) * r] = rows[std::size_t(i) * c + k];
  return out;
}

struct Result {
  std::vector<double> value, grad;
};

Result run(const Fit& F, int threads, bool gradient) {
  const auto X = by_columns(F.X, F.n, F.m), Xr = by_columns(F.Xr, F.nr, F.m);
  const auto Xc = by_columns(F.Xc, F.nc, F.m);
  Result out{std::vector<double>(F.nc), std::vector<double>(std::size_t(F.nc) * F.m)};
  if (F.weights.empty())
    EXPECT_EQ(alc_gradient(threads, F.family, F.m, X.data(), F.n, F.R.data(), F.W.data(),
                           F.d, F.nug, F.nc, Xc.data(), F.nr, Xr.data(), F.vr.data(),
                           out.value.data(), gradient ? out.grad.data() : nullptr),
              1);
  else
    EXPECT_EQ(alc_gradient_weighted(
                  threads, F.family, F.m, X.data(), F.n, F.R.data(), F.W.data(), F.d,
                  F.nug, nullptr, F.weights.data(), F.nc, Xc.data(), F.nr, Xr.data(),
                  F.vr.data(), out.value.data(), gradient ? out.grad.data() : nullptr),
              1);
  return out;
}

class Gradient : public ::testing::TestWithParam<int> {};

// Candidates inside the cube, on a design point, very near one and on the
// faces and a corner, at a tiny nugget: every value and derivative has the
// plain composition's bits, with the gradient or without, on any number of
// threads, and the value-only call gives the same values.
TEST_P(Gradient, IsThePlainCompositionBitForBit) {
  const int family = GetParam();
  for (int weighted = 0; weighted < 2; ++weighted) {
    Fit F = make_fit(family, 37, 3, 29, 23, 1e-9, 11 + family);
    if (weighted) {
      std::mt19937_64 rng(5);
      std::uniform_real_distribution<double> u(0, 2);
      for (int i = 0; i < F.nr; ++i) F.weights.push_back(i == 4 ? 0.0 : u(rng));
    }
    for (int k = 0; k < F.m; ++k) {
      F.Xc[1 * F.m + k] = F.X[2 * F.m + k];
      F.Xc[2 * F.m + k] = F.X[5 * F.m + k] + (k == 1 ? 1e-4 : -2e-5);
      F.Xc[4 * F.m + k] = 1.0;
    }
    F.Xc[3 * F.m] = 0.0;
    const Result one = run(F, 1, true);
    std::vector<double> g(F.m);
    for (int j = 0; j < F.nc; ++j) {
      double v;
      plain(F, &F.Xc[j * F.m], &v, g.data());
      EXPECT_EQ(bits(one.value[j]), bits(v)) << "candidate " << j;
      for (int c = 0; c < F.m; ++c)
        EXPECT_EQ(bits(one.grad[j + std::size_t(c) * F.nc]), bits(g[c]))
            << "candidate " << j << ", coordinate " << c;
    }
    for (int threads : {1, 2, 3, 8}) {
      const Result many = run(F, threads, true);
      const Result values = run(F, threads, false);
      for (int j = 0; j < F.nc; ++j) {
        EXPECT_EQ(bits(many.value[j]), bits(one.value[j])) << threads;
        EXPECT_EQ(bits(values.value[j]), bits(one.value[j])) << threads;
      }
      for (std::size_t i = 0; i < one.grad.size(); ++i)
        EXPECT_EQ(bits(many.grad[i]), bits(one.grad[i]))
            << threads << " threads, entry " << i;
    }
  }
}

// Enough work for many pieces and threads (about 2^19 multiply-adds each):
// every count gives the same bits.
TEST_P(Gradient, EveryThreadCountGivesTheSameBits) {
  const Fit F = make_fit(GetParam(), 60, 4, 80, 101, 1e-6, 31);
  const Result one = run(F, 1, true);
  for (int threads : {2, 5, 16}) {
    const Result many = run(F, threads, true);
    for (int j = 0; j < F.nc; ++j) EXPECT_EQ(bits(many.value[j]), bits(one.value[j]));
    for (std::size_t i = 0; i < one.grad.size(); ++i)
      EXPECT_EQ(bits(many.grad[i]), bits(one.grad[i])) << threads << " threads, entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Gradient, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                           return std::string(info.param == 0   ? "gauss"
                                              : info.param == 1 ? "matern5_2"
                                                                : "matern3_2");
                         });

// Without a nugget, a candidate on a design point has variance exactly 0
// given the design: it reduces nothing, and its gradient is +0, never NaN.
TEST(GradientValue, ACandidateWithoutVarianceReducesNothing) {
  Fit F = make_fit(0, 6, 2, 5, 2, 0.0, 5);
  for (int k = 0; k < F.m; ++k) F.Xc[k] = F.X[k];
  const Result got = run(F, 1, true);
  double left = 0.0;
  for (int i = 0; i < F.nr; ++i) left = left + (1.0 - F.vr[i]);
  EXPECT_EQ(bits(got.value[0]), bits(left / F.nr));
  for (int c = 0; c < F.m; ++c) EXPECT_EQ(bits(got.grad[std::size_t(c) * F.nc]), bits(0.0));
  EXPECT_TRUE(std::isfinite(got.value[1]));
}

// The reference solves W on any number of threads, and a point appended to
// the factor and to W: the row a new cross solve with the enlarged factor
// gives, to the bit.
TEST(CrossSolve, IsThePlainSolveAndAppendingMatchesIt) {
  const Fit F = make_fit(1, 30, 3, 45, 1, 1e-8, 9);
  const int n = F.n, nr = F.nr, m = F.m;
  std::vector<double> K(std::size_t(nr) * n), slope(m);
  for (int i = 0; i < nr; ++i)
    for (int l = 0; l < n; ++l)
      K[i + std::size_t(l) * nr] =
          corr_slopes(1, &F.Xr[i * m], &F.X[l * m], m, F.d, slope.data());
  for (int threads : {1, 3, 8}) {
    std::vector<double> W(std::size_t(n) * nr), work(std::size_t(threads) * n);
    gp_cross_solve(F.R.data(), n, K.data(), nr, threads, work.data(), W.data());
    for (std::size_t i = 0; i < W.size(); ++i) EXPECT_EQ(bits(W[i]), bits(F.W[i])) << i;
  }
  // Append candidate 0.
  const double* x = &F.Xc[0];
  std::vector<double> k(n), kr(nr), s(n);
  for (int l = 0; l < n; ++l) k[l] = corr_slopes(1, x, &F.X[l * m], m, F.d, slope.data());
  for (int i = 0; i < nr; ++i) kr[i] = corr_slopes(1, x, &F.Xr[i * m], m, F.d, slope.data());
  const double mu = gp_append_variance(F.R.data(), k.data(), n, F.nug, s.data());
  const std::vector<double> s_plain = solve_t(F.R, n, k);
  for (int l = 0; l < n; ++l) EXPECT_EQ(bits(s[l]), bits(s_plain[l]));
  volatile double one = 1.0 + F.nug;
  EXPECT_EQ(bits(mu), bits(one - dot(s_plain, s_plain.data(), n)));
  ASSERT_GT(mu, 0);
  const int n1 = n + 1;
  std::vector<double> R1(std::size_t(n1) * n1), W1(std::size_t(n1) * nr);
  gp_append(F.R.data(), F.W.data(), s.data(), kr.data(), mu, n, nr, 2, R1.data(), W1.data());
  for (int j = 0; j < n1; ++j)
    for (int i = 0; i < n1; ++i) {
      const double want = j < n ? (i < n ? F.R[i + std::size_t(j) * n] : 0.0)
                                : (i < n ? s[i] : std::sqrt(mu));
      EXPECT_EQ(bits(R1[i + std::size_t(j) * n1]), bits(want)) << i << ", " << j;
    }
  for (int i = 0; i < nr; ++i) {
    std::vector<double> col(n1);
    for (int l = 0; l < n; ++l) col[l] = K[i + std::size_t(l) * nr];
    col[n] = kr[i];
    const std::vector<double> w = solve_t(R1, n1, col);
    for (int l = 0; l < n1; ++l)
      EXPECT_EQ(bits(W1[l + std::size_t(i) * n1]), bits(w[l])) << "row " << l << ", column " << i;
  }
}

}  // namespace
