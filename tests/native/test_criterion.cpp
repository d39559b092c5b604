/*
 * Checks the numeric steps of the criterion one at a time, on inputs small enough to work out by
 * hand. covar turns two point sets into correlations exp(0 - s / d), with s the squared distance.
 * The tests after it follow one candidate: calc_g_mui_kxy yields g, mui, kx and kxy, calc_ktKikx
 * combines them with the correlations k into one reduction per reference point, and calc_alc
 * averages powers of 1 - vr - scale * red. Where results are compared by bits, the expected values
 * repeat the same operations in the same order, since another grouping could round differently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "criterion/criterion.h"
#include "reference.h"

namespace {

using ref::bits;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Comparing bit patterns lets NaN match NaN and tells -0.0 from 0.0, which == does not. The
// arguments are evaluated again for the message on failure, so pass expressions without side
// effects.
#define EXPECT_SAME(a, b) EXPECT_EQ(bits(a), bits(b)) << (a) << " vs " << (b)

// ---- covar

struct CovarCase {
  const char* what;
  int m;
  std::vector<double> a, b;  // na and nb points of max(m, 1) coordinates
  double d;
};

void PrintTo(const CovarCase& c, std::ostream* os) { *os << c.what; }

class Covar : public ::testing::TestWithParam<CovarCase> {};

TEST_P(Covar, EveryCellMatchesTheReferenceAndNothingElseIsWritten) {
  const CovarCase& c = GetParam();
  // With m of zero or less a point still takes one stored value, so the counts can come from the
  // vector sizes: case m0 has a = {5, 6}, hence w = 1 and na = 2.
  const int w = c.m > 0 ? c.m : 1;
  std::vector<double> a = c.a, b = c.b;
  const int na = int(a.size()) / w, nb = int(b.size()) / w;
  ref::Rows A(a, na, w), B(b, nb, w);
  // One spare column and row around the output, pre-filled with NaN.
  std::vector<double> k(std::size_t(na + 1) * (nb + 1), nan);
  ref::Rows K(k, na + 1, nb + 1);
  covar(c.m, A.get(), na, B.get(), nb, c.d, K.get());
  // Both loops run one past the counts, so the spare row and column are visited too and must still
  // hold the NaN fill.
  for (int i = 0; i <= na; ++i)
    for (int j = 0; j <= nb; ++j) {
      if (i < na && j < nb)
        EXPECT_SAME(K.get()[i][j], ref::corr(A.get()[i], B.get()[j], c.m, c.d));
      else
        EXPECT_SAME(K.get()[i][j], nan);
    }
  // Swapping the sets transposes the result bit for bit.
  std::vector<double> kt(std::size_t(nb > 0 ? nb : 1) * (na > 0 ? na : 1));
  ref::Rows KT(kt, nb, na);
  // This can hold exactly because x - y and y - x differ only in sign and so have the same square.
  covar(c.m, B.get(), nb, A.get(), na, c.d, KT.get());
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j) EXPECT_SAME(KT.get()[j][i], K.get()[i][j]);
}

// In dneg the exponent turns positive: the largest squared distance is 30^2 + 1^2 = 901, and 901 /
// 1.5 is about 601, still short of overflow. In underflow the squared distance is 1600 + 1 + 4 =
// 1605, so the correlation is 0. In nonfinite an infinite coordinate meets an equal one, and inf -
// inf gives NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, Covar,
    ::testing::Values(
        CovarCase{"unit", 1, {0, 1}, {0, 2}, 1.0},
        CovarCase{"d0", 2, {0, 0, 1, 2}, {0, 0, 3, 1}, 0.0},
        CovarCase{"dneg", 2, {0, 0, 1, 2}, {0, 0, 30, 1}, -1.5},
        CovarCase{"dinf", 1, {0, inf, 3}, {0, 2}, inf},
        CovarCase{"dnan", 1, {0, 1}, {0}, nan}, CovarCase{"m0", 0, {5, 6}, {7}, 2.0},
        CovarCase{"m0d0", 0, {5}, {7, 8}, 0.0}, CovarCase{"mneg", -2, {5}, {7}, 2.0},
        CovarCase{"nonfinite", 2, {nan, 0, inf, 1, -inf, 2}, {inf, 1, 0, 0}, 1.0},
        CovarCase{"underflow", 3, {0, 0, 0}, {40, 1, 2}, 1.0},
        CovarCase{"empty", 2, {}, {1, 2}, 1.0}),
    [](const auto& info) { return std::string(info.param.what); });

// K is stored by rows of A: k[1] pairs 0 with 2 (squared distance 4), k[2] pairs 1 with 0 and k[3]
// pairs 1 with 2 (both 1).
TEST(Covar, WorkedExample) {
  std::vector<double> a{0, 1}, b{0, 2}, k(4);
  ref::Rows A(a, 2, 1), B(b, 2, 1), K(k, 2, 2);
  covar(1, A.get(), 2, B.get(), 2, 1.0, K.get());
  EXPECT_EQ(k[0], 1.0);
  EXPECT_SAME(k[1], std::exp(-4.0));
  EXPECT_SAME(k[2], std::exp(-1.0));
  EXPECT_SAME(k[3], std::exp(-1.0));
}

TEST(Covar, CountsOfZeroOrLessTouchNothing) {
  std::vector<double> a{1}, k{nan};
  ref::Rows A(a, 1, 1), K(k, 1, 1);
  // Each pair has one count of zero or less, so no cell may be written even though the other count
  // is positive.
  for (auto [na, nb] : {std::pair{0, 1}, {1, 0}, {-1, 1}, {1, -4}}) {
    covar(1, A.get(), na, A.get(), nb, 1.0, K.get());
    EXPECT_SAME(k[0], nan);
  }
}

// ---- calc_g_mui_kxy, calc_ktKikx, calc_alc

// The worked example: m = 1, X = {0}, Ki = [[1]], Xr = {2}, x = {1}, d = 1,
// nug = 0.5.
TEST(Terms, WorkedExampleStepByStep) {
  std::vector<double> X{0}, Ki{1}, Xr{2}, x{1};
  ref::Rows Xv(X, 1, 1), Kv(Ki, 1, 1), Rv(Xr, 1, 1);
  double g = nan, mui = nan, kx = nan, kxy = nan;
  // The candidate 1 lies at distance 1 from both the design point 0 and the reference point 2, so
  // kx and kxy are both e^-1. Then mui = 1 + nug - kx * Ki * kx = 1.5 - e^-2, and g = -kx / mui.
  calc_g_mui_kxy(1, x.data(), Xv.get(), 1, Kv.get(), Rv.get(), 1, 1.0, 0.5, &g, &mui, &kx,
                 &kxy);
  const double e1 = std::exp(-1.0);
  EXPECT_SAME(kx, e1);
  EXPECT_SAME(kxy, e1);
  // Storing each intermediate in a volatile forces it to be rounded to a double, so the compiler
  // can't fuse the product with the subtraction that follows and change the last bit.
  volatile double q = e1 * e1;
  volatile double mu = 1.5 - q;
  EXPECT_SAME(mui, mu);
  volatile double f = 0.0 - 1.0 / mu;
  EXPECT_SAME(g, e1 * f);

  std::vector<double> k{std::exp(-4.0)};
  ref::Rows kv(k, 1, 1);
  double red = nan;
  calc_ktKikx(nullptr, 1, kv.get(), 1, &g, mui, &kxy, nullptr, nullptr, &red);
  // With s = k * g, the reduction is kxy^2 / mui + 2 * s * kxy + s^2 * mui, which equals (kxy + s
  // * mui)^2 / mui. Since g * mui = -e^-1 and k = e^-4, s * mui is -e^-5, which leads to the
  // closed form checked below.
  volatile double s = k[0] * g;
  volatile double b = (s * s) * mui;
  volatile double t = ((s + s) * kxy) + b;
  volatile double want = ((kxy * kxy) / mui) + t;
  EXPECT_SAME(red, want);
  // Close to (e^-1 - e^-5)^2 / mui in exact arithmetic.
  const double exact = std::pow(e1 - std::exp(-5.0), 2) / mui;
  EXPECT_NEAR(red, exact, 1e-15);

  const double vr = 0.25;
  // The base is 1 - vr - scale * red, here with vr = 0.25 and scale = 2.
  volatile double base = 0.75 - red * 2.0;
  for (int p : {0, 1, 2, 3, -1}) {
    EXPECT_SAME(calc_alc(1, &red, nullptr, &vr, &p, 2.0), std::pow(base, double(p)) / 1.0)
        << p;
  }
}

// The candidate equals the design point, so kx = 1 and mui = 1 + 0 - 1 = +0. Then g = 1 * (0 - 1 /
// 0) is -inf; the division isn't guarded, and callers get the infinity.
TEST(Terms, MuiZeroForACandidateOnTheOnlyDesignPoint) {
  std::vector<double> X{0.5}, Ki{1}, Xr{2};
  ref::Rows Xv(X, 1, 1), Kv(Ki, 1, 1), Rv(Xr, 1, 1);
  double g, mui, kx, kxy;
  calc_g_mui_kxy(1, X.data(), Xv.get(), 1, Kv.get(), Rv.get(), 1, 1.0, 0.0, &g, &mui, &kx,
                 &kxy);
  EXPECT_EQ(kx, 1.0);
  EXPECT_SAME(mui, 0.0);
  EXPECT_EQ(g, -inf);
}

TEST(Terms, EmptyDesignWritesOnlyKxyAndMui) {
  std::vector<double> Xr{2, 3}, x{1}, none{0};
  ref::Rows Rv(Xr, 2, 1), Nv(none, 0, 1);
  double g = nan, mui = nan, kx = nan, kxy[2] = {nan, nan};
  // A negative n acts like an empty design: g and kx keep their NaN fill and mui is just 1 + nug =
  // 1.25.
  for (int n : {0, -2}) {
    calc_g_mui_kxy(1, x.data(), Nv.get(), n, Nv.get(), Rv.get(), 2, 1.0, 0.25, &g, &mui,
                   &kx, kxy);
    EXPECT_SAME(g, nan);
    EXPECT_SAME(kx, nan);
    EXPECT_EQ(mui, 1.25);
    EXPECT_SAME(kxy[1], std::exp(0.0 - 4.0 / 1.0));
  }
  kxy[0] = nan;
  calc_g_mui_kxy(1, x.data(), Nv.get(), 0, Nv.get(), Rv.get(), 0, 1.0, 0.25, &g, &mui,
                 &kx, kxy);
  EXPECT_SAME(kxy[0], nan);
  EXPECT_EQ(mui, 1.25);
}

TEST(Terms, OutputsOnEntryDoNotMatter) {
  std::vector<double> X{0, 1, 2, 0.5}, Ki{2, -1, -0.5, 3}, Xr{1, 1, 0, 2, 3, 3},
      x{0.3, 0.7};
  ref::Rows Xv(X, 2, 2), Kv(Ki, 2, 2), Rv(Xr, 3, 2);
  double out[2][9];
  // Two runs differ only in what the output arrays hold beforehand, 0 or NaN. A sum that started
  // from the old contents would differ between them. The layout is g in 0-1, mui in 2, kx in 3-4
  // and kxy in 5-7.
  for (int r = 0; r < 2; ++r) {
    for (double& v : out[r]) v = r == 0 ? 0.0 : nan;
    double* o = out[r];
    calc_g_mui_kxy(2, x.data(), Xv.get(), 2, Kv.get(), Rv.get(), 3, 0.7, 0.1, o, o + 2,
                   o + 3, o + 5);
    o[8] = r;
  }
  for (int i = 0; i < 8; ++i) EXPECT_SAME(out[0][i], out[1][i]);
}

TEST(Terms, NoCoordinatesGiveCorrelationOneUnlessDIsZeroOrNaN) {
  std::vector<double> X{0}, Ki{1}, Xr{0};
  ref::Rows Xv(X, 1, 1), Kv(Ki, 1, 1), Rv(Xr, 1, 1);
  for (double d : {1.0, -2.0, inf, 0.0, nan}) {
    double g, mui, kx, kxy;
    calc_g_mui_kxy(0, X.data(), Xv.get(), 1, Kv.get(), Rv.get(), 1, d, 0.0, &g, &mui, &kx,
                   &kxy);
    // Without coordinates the squared distance is 0, so the exponent is 0 - 0 / d. That is 0 for a
    // nonzero d, infinite or negative included, but 0 / 0 and 0 / NaN give NaN.
    const bool one = d != 0.0 && !std::isnan(d);
    EXPECT_EQ(one, kx == 1.0) << d;
    EXPECT_EQ(one, kxy == 1.0) << d;
  }
}

TEST(Reduce, EmptyDesignKeepsBothZeroProducts) {
  double none = 0, kxy[3] = {0.5, inf, 0.25};
  double* rows[3] = {&none, &none, &none};
  double out[3];
  calc_ktKikx(nullptr, 3, rows, 0, nullptr, 2.0, kxy, nullptr, nullptr, out);
  // With no design points s stays +0, yet its products with kxy and mui are still formed. They add
  // nothing when both are finite, but turn into NaN when either is infinite, so skipping them
  // would change results.
  EXPECT_SAME(out[0], (0.25 / 2.0) + ((0.0 * 0.5) + (0.0 * 2.0)));
  EXPECT_TRUE(std::isnan(out[1]));  // +0 * inf
  calc_ktKikx(nullptr, 3, rows, 0, nullptr, inf, kxy, nullptr, nullptr, out);
  EXPECT_TRUE(std::isnan(out[0]));  // +0 * inf mui
  out[0] = 7;
  calc_ktKikx(nullptr, 0, rows, 0, nullptr, inf, kxy, nullptr, nullptr, out);
  EXPECT_EQ(out[0], 7.0);
}

// The sum starts at 0 and is divided by the count even when no term was added, so a count of 0
// gives 0 / 0 = NaN and a count of -3 gives 0 / -3 = -0.0.
TEST(Average, EdgeCasesOfCountAndExponent) {
  double red[3] = {0.5, nan, 1.5}, vr[3] = {0, 0.25, 1};
  int p0 = 0, p1 = 1, p3 = 3, pm1 = -1;
  EXPECT_TRUE(std::isnan(calc_alc(0, red, nullptr, vr, &p1, 1.0)));
  EXPECT_SAME(calc_alc(-3, red, nullptr, vr, &p1, 1.0), -0.0);
  EXPECT_EQ(calc_alc(3, red, nullptr, vr, &p0, 1.0), 1.0);  // NaN base included
  EXPECT_TRUE(std::isnan(calc_alc(3, red, nullptr, vr, &p1, 1.0)));
  EXPECT_LT(calc_alc(1, red + 2, nullptr, vr + 2, &p3, 1.0), 0.0);  // (-1.5)^3
  double zero = 1.0;
  // The base is 1 - 0 - 1 = 0, and 0 to the power -1 is inf. The next check reaches the same base
  // as 1 - 0 - 2 * 0.5.
  EXPECT_EQ(calc_alc(1, &zero, nullptr, vr, &pm1, 1.0), inf);
  EXPECT_SAME(calc_alc(1, red, nullptr, vr, &pm1, 2.0), std::pow(0.0, -1.0));
  // Mean as a division by the count, terms summed in order.
  volatile double t0 = std::pow(1.0 - 0.5 * 3.0, 3.0),
                  t2 = std::pow(0.0 - 1.5 * 3.0, 3.0);
  double r2[2] = {0.5, 1.5}, v2[2] = {0, 1};
  // The bases are -0.5 and -4.5, so the mean is (-0.125 - 91.125) / 2 = -45.625.
  volatile double want = (t0 + t2) / 2.0;
  EXPECT_SAME(calc_alc(2, r2, nullptr, v2, &p3, 3.0), want);
}

// ---- the check of Ki against X

TEST(InverseResidual, ExactInverseWrongInverseAndNonFinite) {
  // Two points, one coordinate: K = [[1 + nug, c], [c, 1 + nug]], c = e^(-1/4).
  const double X[2] = {0.0, 0.5};
  const double d = 1.0, nug = 0.5;
  const double c = std::exp(0.0 - 0.25 / d), a = 1.0 + nug, det = a * a - c * c;
  const double Ki[4] = {a / det, -c / det, -c / det, a / det};
  // The rows and cols arrays are read in pairs, here (0,0), (1,1), (0,1) and (1,0), which covers
  // the whole 2 by 2 product.
  const int rows[4] = {0, 1, 0, 1};
  const int cols[4] = {0, 1, 1, 0};
  EXPECT_LT(inverse_residual(X, 2, 1, Ki, d, nug, rows, cols, 4), 1e-15);
  // K itself in place of its inverse: the entries of K K are a^2 + c^2 on the
  // diagonal and 2 a c off it, the worst here.
  const double K[4] = {a, c, c, a};
  // Each entry's error is divided by one plus the size of its summed terms. With a = 1.5 and c
  // about 0.779 the diagonal gives about 0.48 and the off-diagonal about 0.70.
  const double want = std::fmax((a * a + c * c - 1.0) / (1.0 + a * a + c * c),
                                (a * c + c * a) / (1.0 + a * c + c * a));
  EXPECT_NEAR(inverse_residual(X, 2, 1, K, d, nug, rows, cols, 4), want, 1e-15);
  const double bad[4] = {a / det, nan, -c / det, a / det};
  // A plain fmax over the entries would drop a NaN, so this pins that it reaches the result. With
  // no pairs to look at, the result is 0 whatever Ki holds.
  EXPECT_TRUE(std::isnan(inverse_residual(X, 2, 1, bad, d, nug, rows, cols, 4)));
  EXPECT_EQ(inverse_residual(X, 2, 1, bad, d, nug, rows, cols, 0), 0.0);
}

}  // namespace
