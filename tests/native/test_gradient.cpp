#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "criterion/gradient.h"
#include "reference.h"

namespace {

using ref::bits;

// A design in the unit cube with the true inverse of its correlation matrix
// (nugget on the diagonal), reference points and candidates; X, Xr and Xc by
// rows as Problem keeps them.
ref::Problem design(int family, int n, int m, int nc, int nr, int p, unsigned seed) {
  std::mt19937_64 rng(seed);
  ref::Problem P = ref::random_problem(rng, n, m, nc, nr, p, 0.1);
  std::uniform_real_distribution<double> u(0, 1);
  for (double& x : P.X) x = u(rng);
  for (double& x : P.Xr) x = u(rng);
  for (double& x : P.Xc) x = u(rng);
  for (double& v : P.vr) v = 0.5 * u(rng);
  P.family = family;
  P.d = 0.3;
  P.nug = 1e-3;
  // Gauss-Jordan on [K | I].
  std::vector<double> A(std::size_t(n) * 2 * n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j)
      A[i * 2 * n + j] = ref::corr(family, &P.X[i * m], &P.X[j * m], m, P.d) +
                         (i == j ? P.nug : 0.0);
    A[i * 2 * n + n + i] = 1;
  }
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(A[i * 2 * n + c]) > std::fabs(A[piv * 2 * n + c])) piv = i;
    for (int j = 0; j < 2 * n; ++j) std::swap(A[c * 2 * n + j], A[piv * 2 * n + j]);
    const double h = A[c * 2 * n + c];
    for (int j = 0; j < 2 * n; ++j) A[c * 2 * n + j] /= h;
    for (int i = 0; i < n; ++i)
      if (i != c) {
        const double f = A[i * 2 * n + c];
        for (int j = 0; j < 2 * n; ++j) A[i * 2 * n + j] -= f * A[c * 2 * n + j];
      }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) P.Ki[i * n + j] = A[i * 2 * n + n + j];
  return P;
}

// The criterion of one candidate, plainly: Ki read by rows, as given.
double plain_value(int family, const ref::Problem& P, const double* x) {
  const int n = P.n, m = P.m;
  std::vector<double> kx(n), g(n, 0.0);
  for (int j = 0; j < n; ++j) kx[j] = ref::corr(family, x, &P.X[j * m], m, P.d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) g[i] += P.Ki[i * n + j] * kx[j];
  double q = 0;
  for (int j = 0; j < n; ++j) q += kx[j] * g[j];
  const double mui = 1 + P.nug - q;
  double sum = 0;
  for (int i = 0; i < P.nr; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += ref::corr(family, &P.Xr[i * m], &P.X[j * m], m, P.d) * g[j];
    const double r = ref::corr(family, x, &P.Xr[i * m], m, P.d) - s;
    sum += std::pow(1 - P.vr[i] - P.scale * r * r / mui, P.p);
  }
  return sum / P.nr;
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

Result run(int family, const ref::Problem& P, int threads) {
  const auto X = by_columns(P.X, P.n, P.m), Xr = by_columns(P.Xr, P.nr, P.m);
  const auto Xc = by_columns(P.Xc, P.nc, P.m), Ki = ref::by_columns(P.Ki, P.n);
  std::vector<double> K(std::max(std::size_t(P.nr) * P.n, std::size_t(1)));
  for (int i = 0; i < P.nr; ++i)
    for (int l = 0; l < P.n; ++l)
      K[i + std::size_t(l) * P.nr] = ref::corr(family, &P.Xr[i * P.m], &P.X[l * P.m], P.m, P.d);
  Result out{std::vector<double>(P.nc), std::vector<double>(std::size_t(P.nc) * P.m)};
  EXPECT_EQ(alc_gradient(threads, family, P.m, X.data(), P.n, Ki.data(), K.data(), P.d, P.nug,
                         P.scale,
                         P.nc, Xc.data(), P.nr, Xr.data(), P.vr.data(), P.p, out.value.data(),
                         out.grad.data()),
            1);
  return out;
}

struct Case {
  const char* what;
  int family, p;
  double scale;
  bool symmetric;  // the true inverse, or Ki perturbed off symmetry
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Gradient : public ::testing::TestWithParam<Case> {};

// Candidates inside, on a design point, near one, and on the faces and
// corner of the unit cube, against central differences of plain_value.
TEST_P(Gradient, MatchesCentralDifferencesOfThePlainValue) {
  const Case& c = GetParam();
  const int n = 8, m = 3, nr = 11;
  ref::Problem P = design(c.family, n, m, 8, nr, c.p, 7 + c.family);
  P.scale = c.scale;
  if (!c.symmetric) P.Ki[1] += 0.05, P.Ki[n + 3] -= 0.03;
  for (int k = 0; k < m; ++k) {
    P.Xc[1 * m + k] = P.X[2 * m + k];                           // a design point
    P.Xc[2 * m + k] = P.X[5 * m + k] + (k == 1 ? 1e-3 : -2e-4);  // near one
    P.Xc[4 * m + k] = 1.0;                                      // a corner
  }
  P.Xc[3 * m + 0] = 0.0;  // on a face
  P.Xc[5 * m + 2] = 1.0;
  P.Xc[6 * m + 0] = P.X[0];  // on a design point's plane only
  const Result got = run(c.family, P, 1);
  const double h = 1e-6;
  for (int j = 0; j < P.nc; ++j) {
    const double* x = &P.Xc[j * m];
    EXPECT_NEAR(got.value[j], plain_value(c.family, P, x), 1e-12) << "candidate " << j;
    double norm = 0;
    std::vector<double> fd(m);
    for (int k = 0; k < m; ++k) {
      std::vector<double> a(x, x + m), b(x, x + m);
      a[k] += h, b[k] -= h;
      fd[k] = (plain_value(c.family, P, a.data()) - plain_value(c.family, P, b.data())) / (2 * h);
      norm = std::max(norm, std::fabs(fd[k]));
    }
    for (int k = 0; k < m; ++k)
      EXPECT_NEAR(got.grad[j + k * P.nc], fd[k], 1e-6 * (1 + norm))
          << "candidate " << j << ", coordinate " << k;
  }
}

// Whole candidates go to each thread: every count gives the same bits.
TEST_P(Gradient, EveryThreadCountGivesTheSameBits) {
  const Case& c = GetParam();
  // Enough candidates for eight parts of the work.
  ref::Problem P = design(c.family, 40, 4, 203, 60, c.p, 31);
  P.scale = c.scale;
  const Result one = run(c.family, P, 1);
  for (int threads : {2, 3, 8}) {
    const Result many = run(c.family, P, threads);
    for (int j = 0; j < P.nc; ++j) EXPECT_EQ(bits(many.value[j]), bits(one.value[j]));
    for (std::size_t i = 0; i < one.grad.size(); ++i)
      EXPECT_EQ(bits(many.grad[i]), bits(one.grad[i])) << threads << " threads, entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gradient,
    ::testing::Values(Case{"gauss", 0, 1, 1.0, true}, Case{"matern5_2", 1, 1, 1.0, true},
                      Case{"matern3_2", 2, 1, 1.0, true},
                      Case{"gauss_p2_scaled", 0, 2, 0.7, false},
                      Case{"matern5_2_p3", 1, 3, 1.3, false},
                      Case{"matern3_2_p2", 2, 2, 0.5, false}),
    [](const auto& info) { return std::string(info.param.what); });

// The value is the criterion's own, to rounding, in every family; p = 0
// gives 1 and a zero gradient.
TEST(GradientValue, IsTheCriterionAndPZeroIsFlat) {
  for (int family : {0, 1, 2}) {
    ref::Problem P = design(family, 12, 2, 9, 15, 2, 3);
    const Result got = run(family, P, 2);
    for (int j = 0; j < P.nc; ++j)
      EXPECT_NEAR(got.value[j], ref::alc_one(P, &P.Xc[j * P.m]), 1e-13) << family;
    P.p = 0;
    const Result flat = run(family, P, 2);
    for (double v : flat.value) EXPECT_EQ(v, 1.0);
    for (double g : flat.grad) EXPECT_EQ(bits(g), bits(0.0));
  }
}

}  // namespace
