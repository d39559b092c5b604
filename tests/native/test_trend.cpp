// The criterion of a fit with a trend (criterion/trend.h) against a plain
// loop over candidates and reference points, to the bit, for every family,
// with and without weights, for several thread counts and sizes around the
// blocks of eight reference points and the pairs of candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fpstrict.h"

#include "criterion/trend.h"
#include "family/correlation.h"

namespace {

// Comparing the bit patterns as integers tells 0.0 from -0.0 and lets a NaN match an identical
// NaN; == on doubles does neither.
std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Flat arrays, one contiguous row per point: Xc, S and A hold nc rows of m, n and p values, Xr, W
// and Ar hold nr such rows. nug has one entry per candidate, V and w one per reference point.
struct Problem {
  int family, m, n, p, nc, nr;
  double d;
  std::vector<double> Xc, Xr, S, A, nug, W, Ar, V, w;
};

Problem random_problem(std::mt19937_64& rng, int family, int m, int n, int p, int nc,
                       int nr) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Problem P{family, m, n, p, nc, nr, 0.7, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  auto fill = [&](std::vector<double>& v, std::size_t count, double scale) {
    v.resize(count);
    for (double& x : v) x = scale * u(rng);
  };
  // The fills share one generator, so reordering them changes the data of this problem and of
  // those drawn after it.
  fill(P.Xc, static_cast<std::size_t>(nc) * m, 1.0);
  fill(P.Xr, static_cast<std::size_t>(nr) * m, 1.0);
  fill(P.S, static_cast<std::size_t>(n) * nc, 0.3);
  fill(P.A, static_cast<std::size_t>(p) * nc, 0.5);
  fill(P.W, static_cast<std::size_t>(n) * nr, 0.3);
  fill(P.Ar, static_cast<std::size_t>(p) * nr, 0.5);
  fill(P.nug, nc, 0.01);
  fill(P.V, nr, 1.0);
  fill(P.w, nr, 1.0);
  // With nug at least 1.5, mui starts from 2.5 or more. For n = 64 the sum of squares ss averages
  // 64 * 0.09 / 3 = 1.92, which typically keeps the divisor away from zero.
  for (double& x : P.nug) x = std::fabs(x) + 1.5;
  // Nonnegative weights cannot cancel in the total that divides the sum.
  for (double& x : P.w) x = std::fabs(x);
  return P;
}

// The formula as written, one candidate and one reference point at a time.
std::vector<double> plain(const Problem& P, bool weighted) {
  std::vector<double> out(P.nc);
  const double r = std::sqrt(P.d);
  for (int i = 0; i < P.nc; ++i) {
    const double* s = &P.S[static_cast<std::size_t>(i) * P.n];
    const double* a = &P.A[static_cast<std::size_t>(i) * P.p];
    double ss = 0.0, aa = 0.0;
    for (int j = 0; j < P.n; ++j) ss = ss + s[j] * s[j];
    for (int j = 0; j < P.p; ++j) aa = aa + a[j] * a[j];
    // The parentheses fix the order of rounding; regrouping the terms can change the last bit.
    const double mui = ((1.0 + P.nug[i]) - ss) + aa;
    double acc = 0.0, total = 0.0;
    for (int k = 0; k < P.nr; ++k) {
      const double* wk = &P.W[static_cast<std::size_t>(k) * P.n];
      const double* ak = &P.Ar[static_cast<std::size_t>(k) * P.p];
      double sw = 0.0, at = 0.0;
      for (int j = 0; j < P.n; ++j) sw = sw + s[j] * wk[j];
      for (int j = 0; j < P.p; ++j) at = at + a[j] * ak[j];
      const double kxr = corvane::family_correlation(
          P.family, &P.Xc[static_cast<std::size_t>(i) * P.m],
          &P.Xr[static_cast<std::size_t>(k) * P.m], P.m, P.d, r);
      const double c = (kxr - sw) + at;
      const double t = P.V[k] - (c * c) / mui;
      // Multiplying by 1.0 is exact, so the unweighted case shares this loop without altering a
      // bit.
      const double wt = weighted ? P.w[k] : 1.0;
      acc = acc + t * wt;
      total = total + wt;
    }
    out[i] = acc / (weighted ? total : static_cast<double>(P.nr));
  }
  return out;
}

std::vector<double> native(const Problem& P, bool weighted, int threads) {
  std::vector<double> work(trend_alc_work(P.n, P.p, P.nr), -3.0);
  // One extra element holds a sentinel that exposes a write past the last candidate; it is dropped
  // before returning so that the result has nc entries.
  std::vector<double> out(P.nc + 1, -7.0);
  trend_alc(P.family, P.m, P.d, P.Xc.data(), P.nc, P.Xr.data(), P.nr, P.n, P.p,
            P.S.data(), P.A.data(), P.nug.data(), P.W.data(), P.Ar.data(), P.V.data(),
            weighted ? P.w.data() : nullptr, threads, nullptr, work.data(), out.data());
  EXPECT_EQ(out[P.nc], -7.0) << "written past out[nc - 1]";
  out.pop_back();
  return out;
}

TEST(Trend, EveryFamilyAndThreadCountGivesThePlainLoopsBits) {
  struct Size {
    int m, n, p, nc, nr;
  };
  // For blocks of eight, nr = 7, 8 and 9 give a partial block, a full one, and a full one plus
  // one; 23 leaves seven over and 260 leaves four. Odd nc, such as 33, leaves a candidate without
  // a partner.
  const Size sizes[] = {{1, 1, 1, 1, 1},   {2, 5, 2, 3, 7},     {3, 9, 3, 8, 8},
                        {4, 30, 5, 33, 9}, {2, 17, 1, 101, 23}, {6, 64, 4, 1500, 260}};
  std::mt19937_64 rng(31);
  for (int family : {CORVANE_GAUSS, CORVANE_MATERN5_2, CORVANE_MATERN3_2})
    for (const Size& z : sizes) {
      const Problem P = random_problem(rng, family, z.m, z.n, z.p, z.nc, z.nr);
      for (bool weighted : {false, true}) {
        const std::vector<double> want = plain(P, weighted);
        // With nc = 1 or 3, eight threads outnumber the candidates.
        for (int threads : {1, 2, 3, 8}) {
          const std::vector<double> got = native(P, weighted, threads);
          for (int i = 0; i < P.nc; ++i)
            ASSERT_EQ(bits(got[i]), bits(want[i]))
                << "family " << family << ", nc " << P.nc << ", nr " << P.nr
                << ", weighted " << weighted << ", threads " << threads << ", candidate "
                << i;
        }
      }
    }
}

}  // namespace
