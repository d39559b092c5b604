// The fits' algebra: correlation matrices and likelihood gradient terms
// against plain compositions, to the bit, on every thread count; the
// bordering solves and writes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dispatch/dispatch.h"
#include "gp/gp.h"
#include "reference.h"

namespace {

using ref::bits;

// Values are drawn in index order from the caller's generator, so a fixed seed and a fixed order
// of calls fix the inputs.
std::vector<double> uniform(std::mt19937_64& rng, std::size_t count, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = u(rng);
  return v;
}

// d log corr / d log d for one input, written out with every step rounded.
double log_derivative(int family, double t, double d) {
  // The factor is exp(-t^2 / d), so the derivative is t^2 / d: t = 0.5 and d = 0.25 give 1.
  if (family == 0) {
    volatile double q = t * t;
    return q / d;
  }
  // Both Matern families see the input through x = |t| / sqrt(d). Each volatile store rounds to a
  // double and keeps a product and a sum from being fused into one operation, which could change
  // the last bit.
  volatile double r = std::sqrt(d);
  volatile double x = std::fabs(t) / r;
  volatile double x2 = x * x;
  // The factor is (1 + sqrt(5) x + 5/3 x^2) exp(-sqrt(5) x) and dx / d log d is -x / 2. The
  // exponential cancels, leaving 5/6 x^2 (1 + sqrt(5) x) over the polynomial, which den evaluates
  // in nested form.
  if (family == 1) {
    volatile double p = std::sqrt(5.0) * x;
    volatile double num = 1.0 + p;
    volatile double p1 = (5.0 / 3.0) * x;
    volatile double h = std::sqrt(5.0) + p1;
    volatile double p2 = x * h;
    volatile double den = 1.0 + p2;
    volatile double a = (5.0 / 6.0) * x2;
    volatile double b = a * num;
    return b / den;
  }
  // The same step for (1 + sqrt(3) x) exp(-sqrt(3) x) leaves 1.5 x^2 / (1 + sqrt(3) x). The
  // divisor is at least 1, so equal inputs give 0.
  volatile double p = std::sqrt(3.0) * x;
  volatile double den = 1.0 + p;
  volatile double a = 1.5 * x2;
  return a / den;
}

// n points against nb others, each of m inputs stored by rows; the gradient test uses n and m
// alone.
struct Shape {
  int n, nb, m;
};

class Correlations : public ::testing::TestWithParam<Shape> {};

TEST_P(Correlations, EveryFamilyAndThreadCountGivesThePlainBits) {
  const Shape s = GetParam();
  std::mt19937_64 rng(77 + s.n * 13 + s.m);
  const auto A = uniform(rng, std::size_t(s.n) * s.m, -1, 1);
  const auto B = uniform(rng, std::size_t(s.nb) * s.m, -1, 1);
  // Small ranges take the exps' arguments through the subnormal results and
  // below, where the exp leaves its main path.
  for (int family = 0; family < 3; ++family)
    for (double d : {family == 0 ? 0.7 : 1.0, 3e-3, 2e-4})
      for (int threads : {1, 2, 3, 8}) {
        // A correlation is never -1, so an entry left unwritten fails the comparison. Both results
        // are column-major with n rows: entry (i, j) is at i + j * n.
        std::vector<double> C(std::size_t(s.n) * s.nb, -1), S(std::size_t(s.n) * s.n, -1);
        gp_correlation(family, A.data(), s.n, B.data(), s.nb, s.m, d, threads, C.data());
        // A null second set stands for the first one compared with itself. The loop over S below
        // checks both triangles, so the mirrored half must be filled too.
        gp_correlation(family, A.data(), s.n, nullptr, s.n, s.m, d, threads, S.data());
        for (int j = 0; j < s.nb; ++j)
          for (int i = 0; i < s.n; ++i)
            ASSERT_EQ(bits(C[i + std::size_t(j) * s.n]),
                      bits(ref::fit_corr(family, &A[std::size_t(i) * s.m],
                                         &B[std::size_t(j) * s.m], s.m, d)))
                << "family " << family << " d " << d << " threads " << threads << " (" << i
                << ", " << j << ")";
        for (int j = 0; j < s.n; ++j)
          for (int i = 0; i < s.n; ++i)
            ASSERT_EQ(bits(S[i + std::size_t(j) * s.n]),
                      bits(ref::fit_corr(family, &A[std::size_t(i) * s.m],
                                         &A[std::size_t(j) * s.m], s.m, d)))
                << "symmetric, family " << family << " d " << d << " threads " << threads;
      }
}

TEST_P(Correlations, GradientTermsAreThePlainSumsInTheirOrder) {
  const Shape s = GetParam();
  std::mt19937_64 rng(99 + s.n * 7 + s.m);
  const int n = s.n, m = s.m;
  const auto U = uniform(rng, std::size_t(n) * m, 0, 2);
  const auto K = uniform(rng, std::size_t(n) * n, 0, 1);
  const auto Ki = uniform(rng, std::size_t(n) * n, -3, 3);
  const auto alpha = uniform(rng, n, -2, 2);
  const double tau2 = 0.37;
  for (int family = 0; family < 3; ++family) {
    // Family 2 and the odd sizes run at d = 1; families 0 and 1 take 0.6 at n = 2 and n = 130.
    const double d = family == 2 || n % 2 == 1 ? 1.0 : 0.6;  // 1: without the quotients
    std::vector<double> want(m, 0.0);
    // Each column j gets its own subtotal, and the subtotals are then added in increasing j.
    // Floating-point addition is not associative, so one running sum over all pairs could end in
    // other bits.
    std::vector<double> col(std::size_t(n) * m, 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) {
        // The pair's weight is (alpha_i alpha_j / tau2 - Ki_ij) K_ij, rounded at each step. Pairs
        // come from above the diagonal, so n = 1 has none and its gradient must be +0.
        volatile double aa = alpha[i] * alpha[j];
        volatile double q = aa / tau2;
        volatile double w1 = q - Ki[i + std::size_t(j) * n];
        volatile double w = w1 * K[i + std::size_t(j) * n];
        for (int c = 0; c < m; ++c) {
          volatile double h = log_derivative(family, U[std::size_t(i) * m + c] -
                                                         U[std::size_t(j) * m + c], d);
          volatile double p = w * h;
          col[std::size_t(j) * m + c] = col[std::size_t(j) * m + c] + p;
        }
      }
    for (int j = 0; j < n; ++j)
      for (int c = 0; c < m; ++c) want[c] = want[c] + col[std::size_t(j) * m + c];
    // Every instruction set's kernel (the inputs in its lanes), every thread
    // count.
    for (int widest : {ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512}) {
      // The limit is global state, and the call returns the old one for restoring below. The
      // checks in between are EXPECTs: a failing ASSERT would leave the test with the limit still
      // lowered.
      const int before = alc_path_limit(widest);
      for (int threads : {1, 2, 5}) {
        // The extra last entry of got holds a sentinel that shows a write past input m - 1.
        std::vector<double> work(std::size_t(n) * m + 1), got(m + 1, -7.0);
        gp_gradient(family, U.data(), n, m, d, K.data(), Ki.data(), alpha.data(), tau2, threads,
                    work.data(), got.data());
        for (int c = 0; c < m; ++c)
          EXPECT_EQ(bits(got[c]), bits(want[c])) << "family " << family << " threads " << threads
                                                 << " input " << c << " widest " << widest;
        EXPECT_EQ(got[m], -7.0);
      }
      alc_path_limit(before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Correlations,
                         ::testing::Values(Shape{1, 1, 1}, Shape{2, 3, 2}, Shape{7, 5, 3},
                                           Shape{33, 9, 4}, Shape{130, 17, 2}));

TEST(Border, SolvesAndEnlargedMatricesHaveTheirPlainBits) {
  std::mt19937_64 rng(5);
  const std::size_t n = 9;
  // an upper-triangular factor with a dominant diagonal
  std::vector<double> R(n * n, 0.0);
  // The diagonal runs from 2.0 to 2.8 while no entry above it exceeds 0.15, which keeps the solves
  // well conditioned.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i <= j; ++i) R[i + j * n] = i == j ? 2.0 + 0.1 * i : 0.3 / (1 + i + j);
  const auto k = uniform(rng, n, -1, 1);
  std::vector<double> s(n), g(n);
  gp_solve(R.data(), k.data(), n, s.data(), g.data());
  // Forward substitution for R' s = k: products are subtracted in increasing j and the division
  // comes last. Another order could round differently, and s is compared by bits.
  for (std::size_t i = 0; i < n; ++i) {
    double t = k[i];
    for (std::size_t j = 0; j < i; ++j) {
      volatile double p = R[j + i * n] * s[j];
      t = t - p;
    }
    EXPECT_EQ(bits(s[i]), bits(t / R[i + i * n]));
  }
  // R g = s back
  for (std::size_t i = 0; i < n; ++i) {
    // g is checked through its residual, within a tolerance, so this does not pin the order of
    // operations in the back substitution.
    double v = 0;
    for (std::size_t j = i; j < n; ++j) v += R[i + j * n] * g[j];
    EXPECT_NEAR(v, s[i], 1e-12);
  }
  const auto Ki = uniform(rng, n * n, -1, 1);
  const double mu = 0.4;
  std::vector<double> w(n);
  // Scaling by 1 / sqrt(mu) makes w w' equal to g g' / mu, the update that the old block of the
  // inverse receives.
  for (std::size_t i = 0; i < n; ++i) w[i] = g[i] / std::sqrt(mu);
  for (int threads : {1, 4}) {
    std::vector<double> Kn((n + 1) * (n + 1)), Rn((n + 1) * (n + 1));
    gp_border(Ki.data(), R.data(), s.data(), g.data(), w.data(), mu, n, threads, Kn.data(),
              Rn.data());
    // Kn is the bordered inverse: Ki + w w' in the old block, -g / mu in the last row and 1 / mu
    // in the corner. Rn keeps R, gains s as its last column and sqrt(mu) in the corner, with zeros
    // in the row below R.
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        volatile double p = w[i] * w[j];
        EXPECT_EQ(bits(Kn[i + j * (n + 1)]), bits(Ki[i + j * n] + p));
        EXPECT_EQ(bits(Rn[i + j * (n + 1)]), bits(R[i + j * n]));
      }
      EXPECT_EQ(bits(Kn[n + j * (n + 1)]), bits(-g[j] / mu));
      EXPECT_EQ(bits(Rn[n + j * (n + 1)]), bits(0.0));
      EXPECT_EQ(bits(Rn[j + n * (n + 1)]), bits(s[j]));
    }
    EXPECT_EQ(bits(Kn[n + n * (n + 1)]), bits(1.0 / mu));
    EXPECT_EQ(bits(Rn[n + n * (n + 1)]), bits(std::sqrt(mu)));
  }
}

}  // namespace
