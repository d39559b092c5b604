// The fits' dense algebra against plain compositions of its formulas, to the
// bit, on every path and thread count: the factor, the solves, the inverse
// and the products; and the factor's report of a matrix it cannot factor.
#include "fpstrict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "criterion/criterion.h"
#include "family/correlation.h"
#include "gp/algebra.h"
#include "gp/gp.h"
#include "reference.h"

namespace {

using ref::bits;
using Mat = std::vector<double>;

// acc - a * b with the product rounded on its own.
double minus(double acc, double a, double b) {
  // The volatile store forces the product to be rounded to a double before the subtraction.
  // Without it the compiler could fuse both into one operation with a single rounding, and the bit
  // comparisons below would depend on compiler flags.
  volatile double p = a * b;
  return acc - p;
}
// The counterpart of minus for sums that accumulate products; the same separate rounding applies.
double plus(double acc, double a, double b) {
  volatile double p = a * b;
  return acc + p;
}

// Builds the upper factor R with R'R = K, stored by columns, reading only K's upper triangle and
// leaving zeros below R's diagonal. Entry (i, j) needs rows above i of columns i and j, hence the
// loop order; k ascends because the order of subtraction decides the rounding. For K = [4 2; 2 5],
// R is 2, then 2 / 2 = 1, then sqrt(5 - 1) = 2. Returns 0, or the 1-based column whose pivot
// fails.
int ref_cholesky(const Mat& K, int n, Mat& R) {
  R.assign(K.size(), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i) {
      double s = K[i + j * n];
      for (int k = 0; k < i; ++k) s = minus(s, R[k + i * n], R[k + j * n]);
      if (i < j) {
        R[i + j * n] = s / R[i + i * n];
      } else {
        // Written as a negated test so that a NaN pivot fails too, since comparisons with NaN are
        // false. A bad entry above the diagonal arrives here through the products subtracted from
        // its column's pivot.
        if (!(s > 0.0 && s < HUGE_VAL)) return j + 1;
        R[j + j * n] = std::sqrt(s);
      }
    }
  return 0;
}

// Forward substitution for R'X = B, one right-hand side at a time. Column i of R serves as row i
// of R', and row i of X needs the rows before it to be finished.
Mat ref_lower(const Mat& R, int n, const Mat& B, int nrhs) {
  Mat X(B.size());
  for (int r = 0; r < nrhs; ++r)
    for (int i = 0; i < n; ++i) {
      double t = B[i + r * n];
      for (int k = 0; k < i; ++k) t = minus(t, R[k + i * n], X[k + r * n]);
      X[i + r * n] = t / R[i + i * n];
    }
  return X;
}

// Back substitution for RX = B, from the last row up. Here k descends from n - 1, and that order
// is part of the expected bits.
Mat ref_upper(const Mat& R, int n, const Mat& B, int nrhs) {
  Mat X(B.size());
  for (int r = 0; r < nrhs; ++r)
    for (int i = n - 1; i >= 0; --i) {
      double t = B[i + r * n];
      for (int k = n - 1; k > i; --k) t = minus(t, R[i + k * n], X[k + r * n]);
      X[i + r * n] = t / R[i + i * n];
    }
  return X;
}

Mat ref_inverse(const Mat& R, int n) {
  Mat I(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) I[i + i * n] = 1.0;
  const Mat Z = ref_lower(R, n, I, n);
  Mat Ki(I.size());
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s = plus(s, Z[k + i * n], Z[k + j * n]);
      Ki[i + j * n] = s;
    }
  return Ki;
}

// A correlation matrix of random points with a nugget: positive definite.
Mat spd(std::mt19937_64& rng, int n, double nug) {
  const int m = 3;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> X(static_cast<std::size_t>(n) * m);
  for (double& x : X) x = u(rng);
  Mat K(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      K[i + j * n] = ref::corr(&X[i * m], &X[j * m], m, 0.3) + (i == j ? nug : 0.0);
  return K;
}

// Each call advances the caller's generator, so adding or moving a call changes the data drawn
// after it.
Mat uniform(std::mt19937_64& rng, std::size_t count) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat v(count);
  for (double& x : v) x = u(rng);
  return v;
}

// A failed ASSERT returns from this helper only; the calling test carries on with its next check,
// so what must identify the case.
void expect_same(const Mat& got, const Mat& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " entry " << i << ": " << got[i]
                                           << " vs " << want[i];
}

const int kPaths[] = {ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512, ALC_PATH_AUTO};
// Counts of 3 and 8 also meet sizes 0, 1 and 2, where there are more threads than columns to
// share.
const int kThreads[] = {1, 3, 8};

// Sizes around the tiles (4 to 16 rows, 4 or 12 columns), the inner and
// outer panels (16, 128), the small kernels' limit (64) and the strips (256); the larger ones only in an
// optimised build.
std::vector<int> sizes() {
  std::vector<int> s = {0, 1, 2, 3, 5, 12, 15, 16, 17, 31, 40, 50, 63, 64, 65, 129, 150};
  if (std::getenv("CORVANE_NATIVE_FULL") != nullptr) {
    s.push_back(300);
    s.push_back(530);
  }
  return s;
}

TEST(Algebra, FactorSolvesInverseAndProductsMatchThePlainCompositions) {
  std::mt19937_64 rng(77);
  for (int n : sizes()) {
    const Mat K = spd(rng, n, 1e-6);
    Mat Rref;
    ASSERT_EQ(ref_cholesky(K, n, Rref), 0) << n;
    // Varies the remainder and, for large n, passes the strip width: n = 5 gives 1 + 5 + 20 = 26
    // right-hand sides, n = 150 gives 1 + 3 + 260 = 264.
    const int nrhs = 1 + n % 7 + (n > 100 ? 260 : 20);
    const Mat B = uniform(rng, static_cast<std::size_t>(n) * nrhs);
    const Mat Xl = ref_lower(Rref, n, B, nrhs);
    const Mat Xu = ref_upper(Rref, n, B, nrhs);
    const Mat Kiref = ref_inverse(Rref, n);
    // k (rows x n) for the explained variances: the rows of B' as points.
    const int rows = nrhs;
    Mat k(static_cast<std::size_t>(rows) * n);
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < n; ++i) k[r + i * rows] = B[i + r * n];
    Mat expl(rows, 0.0), mv(rows, 0.0);
    // Since k is B transposed, column r of Xl is already the solve for row r of k, and its sum of
    // squares is the explained variance. The matrix-vector product uses only B's first column.
    for (int r = 0; r < rows; ++r) {
      double s = 0.0, t = 0.0;
      for (int i = 0; i < n; ++i) {
        s = plus(s, Xl[i + r * n], Xl[i + r * n]);
        t = plus(t, k[r + i * rows], B[i]);
      }
      expl[r] = s;
      mv[r] = t;
    }
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : kThreads) {
        const std::string what = "n=" + std::to_string(n) + " path=" + std::to_string(path) +
                                 " threads=" + std::to_string(threads);
        // The extra last element is a sentinel against writes past n * n entries. The -7 fill also
        // proves that the factor writes the zeros below the diagonal, which the reference holds.
        Mat R(K.size() + 1, -7.0), work(gp_cholesky_work(n));
        ASSERT_EQ(gp_cholesky(path, K.data(), n, threads, work.data(), R.data()), 0) << what;
        EXPECT_EQ(R.back(), -7.0) << what << ": written past R";
        R.pop_back();
        expect_same(R, Rref, what + " factor");
        // One workspace serves the solves, the inverse (n right-hand sides) and the explained
        // variances (nrhs rows), so it takes the larger count: at n = 40, nrhs is only 26.
        Mat sw(gp_solve_work(n, n > nrhs ? n : nrhs));
        Mat X(B.size());
        gp_solve_lower(path, R.data(), n, B.data(), nrhs, threads, sw.data(), X.data());
        expect_same(X, Xl, what + " R^-T B");
        for (int one : {1, 3}) {  // the scalar solve for a few right-hand sides
          Mat X1(static_cast<std::size_t>(n) * one);
          gp_solve_lower(path, R.data(), n, B.data(), one, threads, sw.data(), X1.data());
          expect_same(X1, Mat(Xl.begin(), Xl.begin() + X1.size()), what + " few R^-T B");
        }
        gp_solve_upper(R.data(), n, B.data(), nrhs, threads, X.data());
        expect_same(X, Xu, what + " R^-1 B");
        Mat Ki(K.size());
        gp_inverse(path, R.data(), n, threads, sw.data(), Ki.data());
        expect_same(Ki, Kiref, what + " inverse");
        Mat e(rows);
        gp_explained(path, R.data(), n, k.data(), rows, threads, sw.data(), e.data());
        expect_same(e, expl, what + " explained");
        Mat v(rows);
        gp_matvec(k.data(), rows, n, B.data(), threads, v.data());
        expect_same(v, mv, what + " matvec");
      }
    }
  }
}

// The product A x, each row's terms added in increasing column from +0, for
// row counts across the chunks its sums are kept in and column counts from
// none, on one and several threads.
TEST(Algebra, MatvecAddsEachRowsTermsInOrder) {
  std::mt19937_64 rng(29);
  for (int rows : {1, 3, 64, 511, 512, 513, 1000, 1601}) {
    for (int cols : {0, 1, 7, 50}) {
      const Mat A = uniform(rng, static_cast<std::size_t>(rows) * (cols > 0 ? cols : 1));
      Mat x = uniform(rng, cols > 0 ? cols : 1);
      if (cols > 2) x[1] = -x[1];
      Mat want(rows);
      for (int i = 0; i < rows; ++i) {
        volatile double s = 0.0;
        for (int j = 0; j < cols; ++j) {
          volatile double p = A[i + static_cast<std::size_t>(j) * rows] * x[j];
          s = s + p;
        }
        want[i] = s;
      }
      for (int threads : {1, 4}) {
        Mat got(rows, -1.0);
        gp_matvec(A.data(), rows, cols, x.data(), threads, got.data());
        expect_same(got, want, "matvec rows " + std::to_string(rows) + " cols " +
                                   std::to_string(cols) + " threads " + std::to_string(threads));
      }
    }
  }
}

// One new row of many solves: each lane's products taken off in increasing
// t, on every path, for row counts around the vectors and the four-vector
// blocks of each copy.
TEST(Algebra, SubtractColumnTakesEachLanesProductsOffInOrder) {
  std::mt19937_64 rng(19);
  for (int rows : {16, 32, 48, 64, 112, 1008}) {
    for (int kc : {0, 1, 5, 49}) {
      const std::ptrdiff_t sa = rows + 16;
      const Mat A = uniform(rng, static_cast<std::size_t>(sa) * (kc > 0 ? kc : 1));
      const Mat b = uniform(rng, kc > 0 ? kc : 1), c0 = uniform(rng, rows);
      Mat want(c0);
      for (int r = 0; r < rows; ++r)
        for (int t = 0; t < kc; ++t) want[r] = minus(want[r], A[t * sa + r], b[t]);
      for (int path : kPaths) {
        if (!alc_path_available(path)) continue;
        Mat c(c0);
        gp_subtract_column(path, A.data(), sa, kc, b.data(), c.data(), rows);
        expect_same(c, want, "rows=" + std::to_string(rows) + " kc=" + std::to_string(kc) +
                                 " path=" + std::to_string(path));
      }
    }
  }
}

// The correlations of points by columns with one point, lane by lane, are
// family_correlation's, on every path and for counts around the vectors.
TEST(Algebra, CorrelationsByColumnsAreTheScalarFormsOnEveryPath) {
  std::mt19937_64 rng(23);
  for (int family : {CORVANE_GAUSS, CORVANE_MATERN5_2, CORVANE_MATERN3_2}) {
    for (int count : {1, 7, 8, 9, 33, 200}) {
      const int m = 1 + count % 4;
      const std::ptrdiff_t lda = count + 3;
      Mat A = uniform(rng, static_cast<std::size_t>(lda) * m), b = uniform(rng, m);
      if (count > 8) A[2] = b[0];  // a zero difference
      // d = 1: the quotients are left out, to the same bits.
      const double d = count % 2 == 1 ? 1.0 : 0.3 + 0.1 * family;
      Mat want(count), point(m);
      for (int k = 0; k < count; ++k) {
        for (int c = 0; c < m; ++c) point[c] = A[k + c * lda];
        want[k] = corvane::family_correlation(family, point.data(), b.data(), m, d, std::sqrt(d));
      }
      for (int path : kPaths) {
        if (!alc_path_available(path)) continue;
        const int before = alc_path_limit(path == ALC_PATH_AUTO ? ALC_PATH_AVX512 : path);
        Mat got(count);
        gp_correlation_columns(family, A.data(), lda, count, m, b.data(), d, got.data());
        alc_path_limit(before);
        expect_same(got, want, "family=" + std::to_string(family) + " count=" +
                                   std::to_string(count) + " path=" + std::to_string(path));
      }
    }
  }
}

TEST(Algebra, GlsIsThePlainComposition) {
  std::mt19937_64 rng(5);
  for (int n : {1, 2, 7, 40, 50, 53}) {
    const Mat K = spd(rng, n, 1e-4);
    Mat R;
    ASSERT_EQ(ref_cholesky(K, n, R), 0);
    const Mat y = uniform(rng, n);
    const Mat one(n, 1.0);
    const Mat z1 = ref_lower(R, n, one, 1), zy = ref_lower(R, n, y, 1);
    double a = 0.0, b = 0.0;
    for (int i = 0; i < n; ++i) {
      a = plus(a, z1[i], zy[i]);
      b = plus(b, z1[i], z1[i]);
    }
    const double mu = a / b;
    Mat res(n);
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      res[i] = minus(zy[i], mu, z1[i]);
      s = plus(s, res[i], res[i]);
    }
    Mat work(2 * n), got(n);
    double gmu = 0.0, gtau2 = 0.0;
    gp_gls(R.data(), n, y.data(), work.data(), got.data(), &gmu, &gtau2);
    EXPECT_EQ(bits(gmu), bits(mu));
    EXPECT_EQ(bits(gtau2), bits(s / n));
    expect_same(got, res, "res");
  }
}

// The first column whose pivot fails, on every path and thread count: a
// repeated point, a negative pivot, a NaN, an infinity above the diagonal.
TEST(Algebra, FactorReportsTheColumnWhereItFails) {
  std::mt19937_64 rng(9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int n, i, j;
    double v;
  };
  // The blocked factor's cases, then the small kernels' (n <= 64), each
  // table from its own generator.
  const Case cases[] = {{40, 0, 0, -1.0}, {150, 77, 77, -0.5}, {150, 3, 140, nan},
                        {150, 20, 100, inf}, {17, 16, 16, 0.0}, {150, 149, 149, nan}};
  const Case small[] = {{50, 2, 45, nan}, {64, 63, 63, -1.0}, {33, 10, 10, inf}, {50, 0, 0, 0.0}};
  auto check = [&](std::mt19937_64& g, const Case& c) {
    Mat K = spd(g, c.n, 1e-6);
    K[c.i + c.j * c.n] = c.v;
    Mat Rref;
    const int want = ref_cholesky(K, c.n, Rref);
    ASSERT_EQ(want, c.j + 1);
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : kThreads) {
        Mat R(K.size()), work(gp_cholesky_work(c.n));
        EXPECT_EQ(gp_cholesky(path, K.data(), c.n, threads, work.data(), R.data()), want)
            << "n=" << c.n << " (" << c.i << ", " << c.j << ") path " << path;
      }
    }
  };
  for (const Case& c : cases) check(rng, c);
  std::mt19937_64 other(10);
  for (const Case& c : small) check(other, c);
  // Two coincident points and no nugget: singular, found at the second.
  Mat K = spd(rng, 30, 0.0);
  const int n = 30;
  for (int i = 0; i < n; ++i) {
    K[i + 9 * n] = K[i + 4 * n];
    K[9 + i * n] = K[4 + i * n];
  }
  K[9 + 9 * n] = 1.0;
  Mat Rref, R(K.size()), work(gp_cholesky_work(n));
  const int want = ref_cholesky(K, n, Rref);
  EXPECT_GT(want, 0);
  EXPECT_EQ(gp_cholesky(ALC_PATH_AUTO, K.data(), n, 4, work.data(), R.data()), want);
}

}  // namespace
