// The fits of a group of designs side by side against each design's own
// one-design routines, to the bit, on every path: the scaling, the
// correlations, the factor (and its report of a matrix it cannot factor),
// the GLS, the inverse, the upper solve and the gradient terms; then whole
// local fits, side by side, alone, and as a stream that refills its lanes.
#include "fpstrict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "exp/log.h"
#include "family/correlation.h"
#include "gp/algebra.h"
#include "gp/gp.h"
#include "gp/lanes.h"
#include "local/fit.h"
#include "reference.h"

namespace {

using ref::bits;
using Mat = std::vector<double>;
namespace L = corvane::local;

const int kPaths[] = {ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512, ALC_PATH_AUTO};

// Runs f with the widest path limited to path's.
template <class F>
void on_path(int path, F f) {
  // AUTO is no width of its own, so it maps to the widest limit and leaves the choice open. An
  // ASSERT that fails inside f returns from f alone, so the old limit is still put back.
  const int before = alc_path_limit(path == ALC_PATH_AUTO ? ALC_PATH_AVX512 : path);
  f();
  alc_path_limit(before);
}

// A failed ASSERT leaves this helper, not the test that called it; the caller goes on to its next
// check.
void expect_bits(const double* got, const double* want, int count, const std::string& what) {
  for (int k = 0; k < count; ++k)
    ASSERT_EQ(bits(got[k]), bits(want[k])) << what << " entry " << k;
}

// Lane l of a group array of `count` entries.
Mat lane_of(const Mat& a, int count, int l) {
  // Group arrays interleave the lanes: entry e of lane l is at e * w + l, so with 8 lanes entry 3
  // of lane 2 is at 26.
  const int w = gp_lanes_width();
  Mat out(count);
  for (int e = 0; e < count; ++e) out[e] = a[static_cast<std::size_t>(e) * w + l];
  return out;
}

TEST(Lanes, EachLaneHasTheBitsOfItsDesignAlone) {
  const int w = gp_lanes_width();
  // The fixed arrays of 8 below, such as fail, rely on this width.
  ASSERT_EQ(w, 8);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Case { int n, m, family; };
  // The sizes mix odd and even n, n below and above the lane count, and one design with more
  // inputs (17) than there are lanes.
  const Case cases[] = {{1, 1, CORVANE_GAUSS},     {2, 3, CORVANE_MATERN5_2},
                        {5, 2, CORVANE_MATERN3_2}, {8, 4, CORVANE_GAUSS},
                        {13, 1, CORVANE_MATERN5_2}, {50, 4, CORVANE_GAUSS},
                        {50, 3, CORVANE_MATERN5_2}, {64, 2, CORVANE_MATERN3_2},
                        {80, 4, CORVANE_GAUSS},    {37, 17, CORVANE_GAUSS},
                        {101, 3, CORVANE_MATERN5_2}, {128, 4, CORVANE_GAUSS}};
  for (const Case& z : cases) {
    const int n = z.n, m = z.m;
    const std::size_t N = n, M = m, W = w;
    // Each lane its own design, scale and nugget; lane 5 has two equal
    // points and no nugget to speak of, so that its factor fails where n > 1;
    // lane 6 a point with no number for a coordinate, so that its factor
    // fails at that point's row (the first of a pair of rows) where n > 2.
    Mat U(N * M * W), y(N * W), kappa(W);
    std::vector<Mat> Ul(w, Mat(N * M)), yl(w, Mat(N));
    for (int l = 0; l < w; ++l) {
      // The spread of the points grows from 0.5 in lane 0 to 5.4 in lane 7, so neighbouring lanes
      // hold clearly different correlations.
      const double scale = 0.5 + 0.7 * l;
      for (std::size_t e = 0; e < N * M; ++e) Ul[l][e] = scale * u(rng);
      // Point 1 becomes a copy of point 0. With a diagonal of exactly 1 the leading block is all
      // ones, and the second pivot is 1 - 1 * 1 = 0.
      if (l == 5 && n > 1)
        for (std::size_t c = 0; c < M; ++c) Ul[l][M + c] = Ul[l][c];
      if (l == 6 && n > 2) Ul[l][2 * M] = std::numeric_limits<double>::quiet_NaN();
      for (std::size_t i = 0; i < N; ++i) yl[l][i] = std::sin(3 * Ul[l][i * M]) + u(rng);
      // kappa is the diagonal, one plus the nugget: 1.001 in lane 0 and 1.008 in lane 7, but
      // exactly 1 in lane 5 so that the equal points stay singular.
      kappa[l] = l == 5 ? 1.0 : 1.0 + 1e-3 * (l + 1);
      // The same numbers are stored twice, by design for the one-design routines and interleaved
      // for the group ones.
      for (std::size_t e = 0; e < N * M; ++e) U[e * W + l] = Ul[l][e];
      for (std::size_t i = 0; i < N; ++i) y[i * W + l] = yl[l][i];
    }
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      const std::string what = "n=" + std::to_string(n) + " m=" + std::to_string(m) +
                               " family=" + std::to_string(z.family) +
                               " path=" + std::to_string(path);
      // The zeros matter for Ki: its part below the diagonal is later expected to be +0 still.
      Mat K(N * N * W, 0.0), R(N * N * W, 0.0), Ki(N * N * W, 0.0), Z(N * N * W);
      Mat gls(2 * N * W), res(N * W), mu(W), tau2(W), alpha(N * W), grad(M * W);
      int fail[8];
      // The points as the scaled coordinates of raw ones.
      Mat raw(N * M * W), root(M * W), scaled(N * M * W);
      for (std::size_t e = 0; e < N * M * W; ++e) raw[e] = U[e] * (1.5 + 0.25 * (e % 5));
      for (std::size_t e = 0; e < M * W; ++e) root[e] = std::sqrt(0.2 + 0.1 * e);
      on_path(path, [&] { gp_lanes_scale(path, raw.data(), root.data(), n, m, scaled.data()); });
      // The reference is one division per coordinate by the root of that lane and input.
      // Multiplying by a reciprocal instead could round twice and miss these bits.
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t c = 0; c < M; ++c)
          for (std::size_t l = 0; l < W; ++l) {
            const std::size_t e = (i * M + c) * W + l;
            ASSERT_EQ(bits(scaled[e]), bits(raw[e] / root[c * W + l])) << what;
          }
      // Each call feeds the next: K to the factor, R to the GLS, the inverse and the upper solve,
      // and all of them to the gradient. The chain runs on even though lanes 5 and 6 may have
      // failed, so the comparisons below also show that a failed lane leaves its neighbours' bits
      // alone.
      on_path(path, [&] {
        gp_lanes_correlation(path, z.family, U.data(), n, m, kappa.data(), K.data());
        gp_lanes_cholesky(path, K.data(), n, R.data(), fail);
        gp_lanes_gls(path, R.data(), n, y.data(), gls.data(), res.data(), mu.data(),
                     tau2.data());
        gp_lanes_inverse(path, R.data(), n, Z.data(), Ki.data());
        gp_lanes_solve_upper(path, R.data(), n, res.data(), alpha.data());
        gp_lanes_gradient(path, z.family, U.data(), n, m, K.data(), Ki.data(), alpha.data(),
                          tau2.data(), grad.data());
      });
      for (int l = 0; l < w; ++l) {
        const std::string at = what + " lane=" + std::to_string(l);
        // The one-design forms, as the local fit composes them.
        Mat Ut(N * M), Kw(N * N, 0.0), Rw(N * N), Kiw(N * N), gw(2 * N), rw(N), aw(N);
        Mat chol(gp_cholesky_work(n)), solve(gp_solve_work(n, n)), terms(N * M), gwant(M);
        // The correlation routine reads the points by columns and the gradient reads them by rows,
        // hence this transposed copy.
        for (std::size_t i = 0; i < N; ++i)
          for (std::size_t c = 0; c < M; ++c) Ut[i + c * N] = Ul[l][i * M + c];
        // Column j is built for rows 0 to j, so the comparisons cover the upper triangle with its
        // diagonal. The range is 1.0 because the coordinates count as already scaled.
        for (std::size_t j = 0; j < N; ++j)
          gp_correlation_columns(z.family, Ut.data(), n, static_cast<int>(j) + 1, m,
                                 Ul[l].data() + j * M, 1.0, Kw.data() + j * N);
        // The diagonal is overwritten, not added to, and must happen before the comparison, since
        // the group's K already carries kappa there.
        for (std::size_t i = 0; i < N; ++i) Kw[i * N + i] = kappa[l];
        Mat Kl = lane_of(K, n * n, l);
        for (std::size_t j = 0; j < N; ++j)
          expect_bits(Kl.data() + j * N, Kw.data() + j * N, static_cast<int>(j) + 1,
                      at + " K column " + std::to_string(j));
        int want_fail = 0;
        // The one-design factor runs under the same path limit as the group's, so like is compared
        // with like.
        on_path(path, [&] {
          want_fail = gp_cholesky(path, Kw.data(), n, 1, chol.data(), Rw.data());
        });
        // The report is 0 for success, otherwise the failing row counted from one: the copied
        // point at index 1 gives 2, and the NaN in the point at index 2 gives 3.
        ASSERT_EQ(fail[l], want_fail) << at;
        if (l == 5 && n > 1) EXPECT_EQ(want_fail, 2) << at;
        if (l == 6 && n > 2) EXPECT_EQ(want_fail, 3) << at;
        // Without a factor there is nothing further to compare in this lane.
        if (want_fail != 0) continue;
        Mat Rl = lane_of(R, n * n, l);
        for (std::size_t j = 0; j < N; ++j)
          expect_bits(Rl.data() + j * N, Rw.data() + j * N, static_cast<int>(j) + 1,
                      at + " R column " + std::to_string(j));
        double mw, tw;
        // From here the one-design results feed one another and never take a value from the group,
        // so an early difference cannot cancel out later.
        gp_gls(Rw.data(), n, yl[l].data(), gw.data(), rw.data(), &mw, &tw);
        ASSERT_EQ(bits(mu[l]), bits(mw)) << at;
        ASSERT_EQ(bits(tau2[l]), bits(tw)) << at;
        expect_bits(lane_of(res, n, l).data(), rw.data(), n, at + " res");
        on_path(path, [&] { gp_inverse(path, Rw.data(), n, 1, solve.data(), Kiw.data()); });
        Mat Kil = lane_of(Ki, n * n, l);
        for (std::size_t j = 0; j < N; ++j)
          expect_bits(Kil.data() + j * N, Kiw.data() + j * N, static_cast<int>(j) + 1,
                      at + " Ki column " + std::to_string(j));
        // Below the diagonal Ki is left as it was.
        for (std::size_t j = 0; j < N; ++j)
          for (std::size_t i = j + 1; i < N; ++i)
            ASSERT_EQ(bits(Kil[j * N + i]), bits(0.0)) << at << " Ki(" << i << ", " << j << ")";
        // alpha solves R alpha = res, starting from the residuals that the GLS left in rw.
        gp_solve_upper(Rw.data(), n, rw.data(), 1, 1, aw.data());
        expect_bits(lane_of(alpha, n, l).data(), aw.data(), n, at + " alpha");
        gp_gradient(z.family, Ul[l].data(), n, m, 1.0, Kw.data(), Kiw.data(), aw.data(), tw, 1,
                    terms.data(), gwant.data());
        expect_bits(lane_of(grad, m, l).data(), gwant.data(), m, at + " gradient");
      }
    }
  }
}

// Just the diagonals of R are filled. The expected value adds own_log of each entry to 0.0 in
// increasing index, and the group routine must reproduce that order of additions.
TEST(Lanes, TheLogDeterminantIsTheSumOfEachLanesOwnLogs) {
  // Each lane's diagonal its own kind of entries: across the exponents, at
  // the split of the mantissa near sqrt(2), powers of two, and (lanes 6
  // and 7) the entries own_log takes apart: zeros, negatives, subnormals,
  // infinities and NaNs.
  const int w = gp_lanes_width();
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The two signed zeros, the smallest subnormal, the smallest normal and the largest finite
  // double are among these, next to the plain value 1.0.
  const double odd[] = {0.0, -0.0, -1.5, 0x1p-1074, 3e-310, HUGE_VAL, -HUGE_VAL,
                        std::nan(""), 0x1p-1022, 1.0, 0x1.fffffffffffffp1023};
  const int nodd = sizeof odd / sizeof odd[0];
  for (int n : {1, 2, 7, 17, 50, 64}) {
    const std::size_t N = n, W = w;
    Mat R(N * N * W, 0.0), got(W);
    for (int l = 0; l < w; ++l)
      for (int i = 0; i < n; ++i) {
        double x;
        std::uint64_t b;
        switch (l) {
          // The exponent stays within -700 and 700, so exp neither overflows nor falls to a
          // subnormal.
          case 0: x = std::exp((u(rng) - 0.5) * 1400.0); break;
          // Values from 0.5 to 1.5 put logs of both signs in one sum.
          case 1: x = 0.5 + u(rng); break;
          case 2:  // the mantissas either side of sqrt(2)'s
            // The low bits run from ...bc8 to ...bd0, with the double nearest sqrt(2), ...bcd, at
            // i % 9 = 5. Adding i % 5 to the exponent field doubles the value up to four times, so
            // the same mantissas occur at several scales.
            b = 0x3ff6a09e667f3bc8ULL + (i % 9) + (static_cast<std::uint64_t>(i % 5) << 52);
            std::memcpy(&x, &b, sizeof x);
            break;
          // The powers jump about: i = 0 gives 2^-1000, i = 1 gives 2^-963 and i = 54 gives 2^998,
          // all of them normal numbers.
          case 3: x = std::ldexp(1.0, i * 37 % 2000 - 1000); break;
          case 4: x = 1.0 + 1e-3 * u(rng); break;
          // The small constant keeps the entry positive even when the draw is 0.
          case 5: x = 1e-8 * u(rng) + 1e-300; break;
          case 6: x = odd[i % nodd]; break;
          // A single odd entry sits last, behind ordinary ones, and n picks it: n = 64 gives (64 +
          // 3) % 11 = 1, which is -0.0.
          default: x = i == n - 1 ? odd[(n + 3) % nodd] : u(rng) * 10.0; break;
        }
        R[(i + i * N) * W + l] = x;
      }
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      on_path(path, [&] { gp_lanes_logdet(path, R.data(), n, got.data()); });
      for (int l = 0; l < w; ++l) {
        double want = 0.0;
        for (int i = 0; i < n; ++i) want = want + corvane::own_log(R[(i + i * N) * W + l]);
        ASSERT_EQ(bits(got[l]), bits(want))
            << "n=" << n << " path=" << path << " lane=" << l;
      }
    }
  }
}

TEST(Lanes, LocalFitsSideBySideHaveTheBitsOfEachAlone) {
  const int w = L::fit_lanes();
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int m = 3;
  // The bounds are logarithms: one for each of the m ranges, then one for the nugget.
  const double lower[m + 1] = {std::log(1e-3), std::log(1e-3), std::log(1e-3), std::log(1e-10)};
  const double upper[m + 1] = {std::log(20.0), std::log(20.0), std::log(20.0), std::log(1.0)};
  const double centre[m + 1] = {std::log(0.2), std::log(0.3), std::log(0.1), std::log(1e-3)};
  const double weight[m + 1] = {2.0, 2.0, 0.0, 2.0};
  struct Case { int n, count, family, iterations; bool fit_d, fit_nug, prior; };
  // Counts of 5, 1 and 3 leave lanes of the group empty, and the last case allows no iterations at
  // all.
  const Case cases[] = {{30, 8, CORVANE_GAUSS, 30, true, true, false},
                        {50, 5, CORVANE_MATERN5_2, 30, true, true, true},
                        {20, 1, CORVANE_MATERN3_2, 10, true, false, false},
                        {40, 8, CORVANE_GAUSS, 30, false, true, true},
                        {9, 3, CORVANE_GAUSS, 0, true, true, false}};
  for (const Case& z : cases) {
    const int n = z.n;
    // Designs of different roughness and noise (one of them constant but
    // for a jump, one whose runs coincide), so that the lanes stop at
    // different steps for different reasons.
    std::vector<Mat> X(w, Mat(n * m)), y(w, Mat(n));
    for (int l = 0; l < z.count; ++l) {
      for (double& x : X[l]) x = u(rng);
      // Lane 2 repeats its first point, so its matrix is nearly singular when the nugget is small.
      if (l == 2) for (int c = 0; c < m; ++c) X[l][m + c] = X[l][c];
      for (int i = 0; i < n; ++i) {
        const double* x = &X[l][i * m];
        y[l][i] = l == 3 ? (x[0] > 0.5 ? 1.0 : 0.0)
                         : std::sin((1 + l) * x[0]) + x[1] * x[2] + 0.01 * l * noise(rng);
      }
    }
    const L::Box box{z.fit_d, z.fit_nug, lower, upper, z.iterations,
                     z.prior ? centre : nullptr, z.prior ? weight : nullptr};
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      const std::string what = "n=" + std::to_string(n) + " count=" +
                               std::to_string(z.count) + " path=" + std::to_string(path);
      std::vector<L::Design> D;
      std::vector<Mat> d(w, Mat(m));
      Mat nug(w);
      double* dp[8];
      for (int l = 0; l < z.count; ++l) {
        D.push_back(L::Design{z.family, n, m, X[l].data(), y[l].data()});
        // The starts differ by lane: lane 2 begins at ranges 0.2, 0.4 and 0.6 with nugget 3e-4.
        // All of them lie inside the bounds.
        for (int c = 0; c < m; ++c) d[l][c] = 0.1 + 0.2 * c + 0.05 * l;
        nug[l] = 1e-4 * (1 + l);
        dp[l] = d[l].data();
      }
      // The fits write their results over d and nug, so the starting values are kept for the runs
      // alone.
      std::vector<Mat> d0 = d;
      const Mat nug0 = nug;
      Mat work(L::fit_lanes_doubles(n, m));
      int steps[8];
      on_path(path, [&] { L::fit_local_lanes(D.data(), z.count, box, dp, nug.data(), steps, work.data()); });
      Mat alone(L::fit_doubles(n, m));
      for (int l = 0; l < z.count; ++l) {
        Mat dl = d0[l];
        double nl = nug0[l];
        int s = 0;
        on_path(path, [&] { s = L::fit_local(D[l], box, dl.data(), &nl, alone.data()); });
        // Equal step counts show that the searches stopped at the same point, which equal final
        // values alone would not.
        EXPECT_EQ(steps[l], s) << what << " lane " << l;
        expect_bits(d[l].data(), dl.data(), m, what + " d, lane " + std::to_string(l));
        EXPECT_EQ(bits(nug[l]), bits(nl)) << what << " lane " << l;
        // This guards against an empty match, where both searches stay at their start. Lane 2,
        // with its coinciding points, is exempt.
        if (z.iterations > 0 && l != 2) EXPECT_GT(s, 0) << what << " lane " << l;
      }
    }
  }
}

TEST(Lanes, AStreamOfFitsRefillsItsLanesWithTheBitsOfEachFitAlone) {
  // More designs than lanes, each taken by the first free lane: the lanes'
  // searches end at different rounds, and their next designs start beside
  // searches half done.
  const int w = L::fit_lanes(), n = 24, m = 2, count = 3 * w + 5;
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double lower[m + 1] = {std::log(1e-3), std::log(1e-3), std::log(1e-10)};
  const double upper[m + 1] = {std::log(20.0), std::log(20.0), std::log(1.0)};
  const L::Box box{true, true, lower, upper, 30, nullptr, nullptr};
  std::vector<Mat> X(count, Mat(n * m)), y(count, Mat(n)), d(count, Mat(m, 0.3));
  Mat nug(count, 1e-3);
  for (int k = 0; k < count; ++k) {
    for (double& x : X[k]) x = u(rng);
    for (int i = 0; i < n; ++i)
      y[k][i] = std::sin((1 + k % 7) * X[k][i * m]) + 0.1 * (k % 3) * u(rng);
  }
  const std::vector<Mat> d0 = d;
  const Mat nug0 = nug;
  for (int path : kPaths) {
    if (!alc_path_available(path)) continue;
    // Each path starts again from the saved values. The assignment comes before the stream opens,
    // because the stream is then handed pointers into d and nug.
    d = d0;
    nug = nug0;
    Mat work(L::fit_lanes_doubles(n, m));
    // at[l] is the design that lane l is working on, or -1 when it is free. A step count left at
    // -1 marks a design that never ended.
    std::vector<int> steps(count, -1), at(w, -1);
    int lane_steps[8];
    on_path(path, [&] {
      L::Stream st;
      L::stream_open(st, CORVANE_GAUSS, n, m, box, work.data());
      int next = 0, busy = 0;
      for (;;) {
        // Free lanes are refilled before each round, in lane order, until the designs run out;
        // after that the remaining lanes finish beside empty ones.
        for (int l = 0; l < w; ++l)
          if (at[l] < 0 && next < count) {
            at[l] = next;
            ASSERT_TRUE(L::stream_start(st, l, X[next].data(), y[next].data(), d[next].data(),
                                        &nug[next]));
            ++next;
            ++busy;
          }
        // Tested after the refill, so no busy lane here means that no design is waiting either.
        if (busy == 0) break;
        // Bit l of the result says that lane l's search ended in this round: 5 means lanes 0 and
        // 2.
        const unsigned ended = L::stream_round(st, lane_steps);
        for (int l = 0; l < w; ++l)
          if (ended >> l & 1u) {
            // The count is stored under the design's index before at[l] is cleared, as the lane
            // then forgets which design it held.
            steps[at[l]] = lane_steps[l];
            at[l] = -1;
            --busy;
          }
      }
    });
    Mat alone(L::fit_doubles(n, m));
    // Each design is fitted again by itself from the same start and under the same path, whichever
    // lane and round it had in the stream.
    for (int k = 0; k < count; ++k) {
      Mat dk = d0[k];
      double nk = nug0[k];
      int s = 0;
      on_path(path, [&] {
        s = L::fit_local(L::Design{CORVANE_GAUSS, n, m, X[k].data(), y[k].data()}, box,
                         dk.data(), &nk, alone.data());
      });
      const std::string what = "path=" + std::to_string(path) + " design " + std::to_string(k);
      EXPECT_EQ(steps[k], s) << what;
      expect_bits(d[k].data(), dk.data(), m, what);
      EXPECT_EQ(bits(nug[k]), bits(nk)) << what;
    }
  }
}

}  // namespace
