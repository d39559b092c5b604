// The factor route: every family, path and thread count against the plain
// reference, to the bit, with one nugget or one per candidate; a pick added to the factor and W against W formed
// afresh; the refusals; and the digits kept at tiny nuggets, against a
// quad-precision reference.
#include <gtest/gtest.h>

#if defined(__has_include)
#if __has_include(<quadmath.h>)
#include <quadmath.h>
#define CORVANE_TEST_QUAD 1
#endif
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "criterion/criterion.h"
#include "criterion/factor.h"
#include "fake_host.h"
#include "factor_reference.h"
#include "reference.h"

namespace {

using ref::bits;

struct Outcome {
  std::vector<double> alc, W;
  int status, bad;
};

Outcome run(const fref::Problem& P, int path, int threads, const double* W = nullptr,
            const corvane::Supervisor* sup = nullptr) {
  Outcome o;
  o.alc.assign(P.nc + 1, -7.0);
  o.W.assign(std::size_t(P.n) * P.nr + 1, -7.0);
  const corvane::Factor f = P.factor(W);
  o.status = factor_alc(&f, path, threads, sup, o.W.data(), o.alc.data(), &o.bad);
  EXPECT_EQ(o.alc[P.nc], -7.0) << "written past alc[nc - 1]";
  EXPECT_EQ(o.W.back(), -7.0) << "written past W";
  o.alc.pop_back();
  o.W.pop_back();
  return o;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " element " << i << ": " << got[i]
                                           << " vs " << want[i];
}

const int kPaths[] = {ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512, ALC_PATH_AUTO};

class FactorFamily : public ::testing::TestWithParam<int> {};

// Sizes around the vector widths, the tiles, a group of 96 rows, a panel of
// 256 columns and a pass of 32 reference points (and designs of whole
// slivers, 8, 64 and 128 points, whose last sliver has no next one to take
// the exps of); exponents 0 to 3, scales inside [0, 1] (clamped) and
// outside.
TEST_P(FactorFamily, EveryPathAndThreadCountGivesTheReferenceBits) {
  corvane::factor_work_per_thread = 0;
  const int family = GetParam();
  struct Size {
    int n, m, nc, nr, p;
    double scale;
  };
  const Size sizes[] = {{1, 1, 3, 1, 1, 1.0},    {5, 2, 9, 3, 2, 0.5},
                        {9, 3, 25, 33, 1, 1.0},  {97, 2, 50, 8, 3, 1.3},
                        {130, 4, 17, 40, 0, 1.0}, {300, 2, 30, 5, 1, 1.0},
                        {8, 3, 30, 16, 2, 1.0},   {64, 4, 60, 16, 1, 1.0},
                        {128, 4, 30, 100, 1, 1.0}};
  std::mt19937_64 rng(900 + family);
  for (const Size& z : sizes) {
    const fref::Problem P =
        fref::random_problem(rng, family, z.n, z.m, z.nc, z.nr, z.p, z.scale);
    const auto want = fref::alc_all(P);
    const auto W = fref::form_W(P);
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : {1, 2, 3, 7}) {
        const std::string what = "n=" + std::to_string(z.n) + " nr=" + std::to_string(z.nr) +
                                 " path=" + std::to_string(path) +
                                 " threads=" + std::to_string(threads);
        const Outcome formed = run(P, path, threads);
        ASSERT_EQ(formed.status, FACTOR_OK) << what;
        expect_same(formed.alc, want, what + " (W formed)");
        expect_same(formed.W, W, what + " (W)");
        const Outcome given = run(P, path, threads, W.data());
        expect_same(given.alc, want, what + " (W given)");
      }
    }
  }
  corvane::factor_work_per_thread = 4e6;
}

// A pick joins the design: its column of R is the candidate's solve, and the
// new row of W what W formed from the enlarged factor has, to the bit.
TEST_P(FactorFamily, AppendingAPickGivesWFormedAfresh) {
  std::mt19937_64 rng(40 + GetParam());
  fref::Problem P = fref::random_problem(rng, GetParam(), 37, 3, 4, 29, 1, 1.0);
  const auto W = fref::form_W(P);
  const corvane::Factor f = P.factor(W.data());
  const double* x = &P.Ucand[3 * P.m];
  const std::size_t n1 = P.n + 1;
  std::vector<double> R_new(n1 * n1, -7.0), W_new(n1 * P.nr, -7.0);
  double mu = 0;
  ASSERT_EQ(factor_append(&f, x, R_new.data(), W_new.data(), &mu), FACTOR_OK);
  EXPECT_EQ(bits(mu), bits(fref::mui(P, x)));
  const auto s = fref::solve(P, fref::correlations(P, x));
  for (int i = 0; i < P.n; ++i) EXPECT_EQ(bits(R_new[i + P.n * n1]), bits(s[i]));
  EXPECT_EQ(bits(R_new[P.n + P.n * n1]), bits(std::sqrt(mu)));

  fref::Problem Q = P;
  Q.n = P.n + 1;
  Q.U.insert(Q.U.begin() + std::size_t(P.n) * P.m, x, x + P.m);
  Q.U.resize(std::size_t(Q.n) * Q.m);
  Q.R = R_new;
  for (int path : kPaths) {
    if (!alc_path_available(path)) continue;
    const Outcome fresh = run(Q, path, 2);
    expect_same(W_new, fresh.W, "path " + std::to_string(path));
    const Outcome kept = run(Q, path, 2, W_new.data());
    expect_same(kept.alc, fresh.alc, "path " + std::to_string(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FactorFamily, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                           return std::string(info.param == 0   ? "gauss"
                                              : info.param == 1 ? "matern5_2"
                                                                : "matern3_2");
                         });

// Each candidate with its own nugget, on every path and thread count: the
// reference's bits, for numbers of candidates that leave the last panel of
// every path short of full (panels of 4, 8 and 24); and with every candidate's
// nugget the fit's, the bits of the call with none given.
TEST(Factor, CandidatesWithTheirOwnNuggetsGiveTheReferenceBits) {
  corvane::factor_work_per_thread = 0;
  struct Case {
    int family, n, m, nc, nr, p;
    double scale;
  };
  const Case cases[] = {{0, 9, 2, 13, 5, 1, 1.0}, {1, 40, 3, 37, 33, 2, 0.5},
                        {2, 100, 2, 37, 7, 1, 1.3}};
  std::mt19937_64 rng(77);
  for (const Case& z : cases) {
    const fref::Problem P =
        fref::random_problem(rng, z.family, z.n, z.m, z.nc, z.nr, z.p, z.scale);
    fref::Problem own = P, same = P;
    fref::fill(rng, own.cand_nug, P.nc, 0, 0.5);
    own.cand_nug[P.nc - 1] = 0;
    same.cand_nug.assign(P.nc, P.nug);
    const auto want = fref::alc_all(own);
    const auto W = fref::form_W(P);
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : {1, 2, 3, 7}) {
        const std::string what = "nc=" + std::to_string(z.nc) + " path=" +
                                 std::to_string(path) + " threads=" + std::to_string(threads);
        const Outcome o = run(own, path, threads);
        ASSERT_EQ(o.status, FACTOR_OK) << what;
        expect_same(o.alc, want, what);
        expect_same(run(own, path, threads, W.data()).alc, want, what + " (W given)");
        expect_same(run(same, path, threads).alc, run(P, path, threads).alc,
                    what + " (the fit's nugget each)");
      }
    }
  }
  corvane::factor_work_per_thread = 4e6;
}

// Candidates and reference points on design points (a distance of +0, whose
// exponent the kernels take as -0), with one range (d = 1, the fits'
// coordinates) and another, on every path and thread count: the
// reference's bits.
TEST(Factor, PointsOnTheDesignGiveTheReferenceBits) {
  corvane::factor_work_per_thread = 0;
  std::mt19937_64 rng(31);
  for (int family : {0, 1, 2})
    for (double d : {1.0, 0.45}) {
      fref::Problem P = fref::random_problem(rng, family, 40, 3, 50, 20, 1, 1.0);
      P.d = d;
      P.nug = 1e-2;
      fref::factorize(P);
      for (int c = 0; c < P.nc; c += 3)
        for (int k = 0; k < P.m; ++k)
          P.Ucand[std::size_t(c) * P.m + k] = P.U[std::size_t(c % P.n) * P.m + k];
      for (int r = 0; r < P.nr; r += 4)
        for (int k = 0; k < P.m; ++k)
          P.Uref[std::size_t(r) * P.m + k] = P.U[std::size_t((5 * r) % P.n) * P.m + k];
      const auto want = fref::alc_all(P);
      const auto W = fref::form_W(P);
      for (int path : kPaths) {
        if (!alc_path_available(path)) continue;
        for (int threads : {1, 3}) {
          const std::string what = "family=" + std::to_string(family) +
                                   " d=" + std::to_string(d) + " path=" +
                                   std::to_string(path) + " threads=" + std::to_string(threads);
          const Outcome o = run(P, path, threads);
          ASSERT_EQ(o.status, FACTOR_OK) << what;
          expect_same(o.alc, want, what);
          expect_same(o.W, W, what + " (W)");
        }
      }
    }
  corvane::factor_work_per_thread = 4e6;
}

// The candidates read by column (the host's matrix in place), divided by
// roots or as they are, on every path and thread count, for numbers of
// candidates that leave the last vector of every path short: the bits of the
// same candidates divided beforehand and laid out by row.
TEST(Factor, CandidatesByColumnGiveTheBitsOfTheRowsTheyStandFor) {
  corvane::factor_work_per_thread = 0;
  std::mt19937_64 rng(83);
  struct Case {
    int family, n, m, nc, nr;
    bool roots;
  };
  const Case cases[] = {{0, 40, 3, 37, 9, true}, {1, 64, 4, 50, 16, true},
                        {2, 9, 2, 13, 5, false}, {0, 130, 4, 29, 33, false}};
  for (const Case& z : cases) {
    fref::Problem P = fref::random_problem(rng, z.family, z.n, z.m, z.nc, z.nr, 1, 1.0);
    std::vector<double> raw, root;
    fref::fill(rng, raw, std::size_t(z.nc) * z.m, -1, 2);
    fref::fill(rng, root, z.m, 0.3, 2);
    for (int i = 0; i < z.nc; ++i)
      for (int c = 0; c < z.m; ++c) {
        volatile double x = raw[std::size_t(c) * z.nc + i];
        P.Ucand[std::size_t(i) * z.m + c] = z.roots ? x / root[c] : x;
      }
    const auto want = fref::alc_all(P);
    corvane::Factor f = P.factor();
    f.Ucand = raw.data();
    f.cand_by_column = true;
    f.cand_root = z.roots ? root.data() : nullptr;
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : {1, 3}) {
        const std::string what = "n=" + std::to_string(z.n) + " nc=" + std::to_string(z.nc) +
                                 " path=" + std::to_string(path) +
                                 " threads=" + std::to_string(threads);
        std::vector<double> got(z.nc, -7.0);
        int bad = -1;
        ASSERT_EQ(factor_alc(&f, path, threads, nullptr, nullptr, got.data(), &bad), FACTOR_OK)
            << what;
        expect_same(got, want, what);
      }
    }
  }
  corvane::factor_work_per_thread = 4e6;
}

// Ranges so short that the correlations' exponents spread over [-2000, 0],
// through the exp's special cases (below -704, where the result is
// subnormal or +0), on every path and thread count: the reference's bits.
TEST(Factor, ExponentsInTheExpsSpecialCasesGiveTheReferenceBits) {
  corvane::factor_work_per_thread = 0;
  std::mt19937_64 rng(57);
  for (int family : {0, 1, 2}) {
    fref::Problem P = fref::random_problem(rng, family, 48, 2, 70, 20, 1, 1.0);
    P.d = family == 0 ? 1e-3 : 2e-6;
    P.nug = 1e-2;
    fref::factorize(P);
    int special = 0;
    for (int c = 0; c < P.nc; ++c)
      for (int j = 0; j < P.n; ++j) {
        const double k = fref::corr(family, &P.Ucand[std::size_t(c) * P.m],
                                    &P.U[std::size_t(j) * P.m], P.m, P.d);
        special += k > 0 && k < 1e-305;
      }
    ASSERT_GT(special, 20) << "family " << family;
    const auto want = fref::alc_all(P);
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : {1, 3}) {
        const std::string what = "family=" + std::to_string(family) +
                                 " path=" + std::to_string(path) +
                                 " threads=" + std::to_string(threads);
        const Outcome o = run(P, path, threads);
        ASSERT_EQ(o.status, FACTOR_OK) << what;
        expect_same(o.alc, want, what);
      }
    }
  }
  corvane::factor_work_per_thread = 4e6;
}

// The reference points' weights, on every path and thread count: the
// reference's bits, for numbers of reference points on either side of a
// pass of 32 and of a sliver; a weight of 0 gives the bits of its point left
// out, and weights of 1 those of none.
TEST(Factor, WeightedReferencePointsGiveTheReferenceBits) {
  corvane::factor_work_per_thread = 0;
  struct Case {
    int family, n, m, nc, nr, p;
    double scale;
  };
  const Case cases[] = {{0, 9, 2, 13, 5, 1, 1.0},
                        {1, 40, 3, 37, 33, 2, 0.5},
                        {2, 100, 2, 29, 70, 1, 1.3},
                        {0, 130, 4, 17, 1, 3, 1.0}};
  std::mt19937_64 rng(78);
  for (const Case& z : cases) {
    const fref::Problem P =
        fref::random_problem(rng, z.family, z.n, z.m, z.nc, z.nr, z.p, z.scale);
    fref::Problem weighted = P, ones = P;
    fref::fill(rng, weighted.weights, P.nr, 0, 3);
    ones.weights.assign(P.nr, 1.0);
    // The same problem with its last reference point (weight 0) left out.
    fref::Problem fewer = weighted;
    if (P.nr > 1) {
      weighted.weights[P.nr - 1] = 0;
      fewer.nr = P.nr - 1;
      fewer.Uref.resize(std::size_t(fewer.nr) * P.m);
      fewer.weights.resize(fewer.nr);
    }
    if (P.nr > 4) weighted.weights[2] = 0;
    if (P.nr > 4) fewer.weights[2] = 0;
    const auto want = fref::alc_all(weighted);
    const auto W = fref::form_W(P);
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : {1, 2, 3, 7}) {
        const std::string what = "nr=" + std::to_string(z.nr) +
                                 " path=" + std::to_string(path) +
                                 " threads=" + std::to_string(threads);
        const Outcome o = run(weighted, path, threads);
        ASSERT_EQ(o.status, FACTOR_OK) << what;
        expect_same(o.alc, want, what);
        expect_same(run(weighted, path, threads, W.data()).alc, want,
                    what + " (W given)");
        if (P.nr > 1)
          expect_same(run(fewer, path, threads).alc, want, what + " (left out)");
        expect_same(run(ones, path, threads).alc, run(P, path, threads).alc,
                    what + " (weights of 1)");
      }
    }
  }
  corvane::factor_work_per_thread = 4e6;
}

// K = 1 with no nugget and candidates on the design point: mui = 0.
TEST(Factor, AVarianceThatIsNotPositiveNamesTheFirstCandidateOnEveryThreadCount) {
  corvane::factor_work_per_thread = 0;
  fref::Problem P;
  P.n = 1, P.m = 1, P.nr = 2, P.nc = 60, P.nug = 0, P.d = 1;
  P.U = {0.5};
  P.R = {1.0};
  P.Uref = {0.1, 0.9};
  P.Ucand.assign(60, 0.2);
  P.Ucand[41] = 0.5;
  P.Ucand[17] = 0.5;
  for (int threads : {1, 3, 8}) {
    const Outcome o = run(P, ALC_PATH_AUTO, threads);
    EXPECT_EQ(o.status, FACTOR_NOT_POSITIVE);
    EXPECT_EQ(o.bad, 17);
  }
  // With a nugget of its own, the first of them has a variance.
  P.cand_nug.assign(60, 0.0);
  P.cand_nug[17] = 0.5;
  for (int threads : {1, 3, 8}) EXPECT_EQ(run(P, ALC_PATH_AUTO, threads).bad, 41);
  P.cand_nug.clear();
  double mu = 1;
  std::vector<double> R_new(4, -7.0), W_new(4, -7.0);
  const std::vector<double> W = fref::form_W(P);
  const corvane::Factor f = P.factor(W.data());
  EXPECT_EQ(factor_append(&f, &P.U[0], R_new.data(), W_new.data(), &mu), FACTOR_NOT_POSITIVE);
  EXPECT_EQ(mu, 0.0);
  for (double w : W_new) EXPECT_EQ(w, -7.0);
  corvane::factor_work_per_thread = 4e6;
}

TEST(Factor, NoScratchWritesNothing) {
  std::mt19937_64 rng(3);
  const fref::Problem P = fref::random_problem(rng, 0, 20, 2, 10, 5, 1, 1.0);
  corvane::factor_alloc = [](std::size_t) -> void* { return nullptr; };
  const Outcome o = run(P, ALC_PATH_AUTO, 4);
  corvane::factor_alloc = std::malloc;
  EXPECT_EQ(o.status, FACTOR_NO_MEMORY);
  for (double a : o.alc) EXPECT_EQ(a, -7.0);
}

// The host's error from the supervisor (an interrupt), here at its first
// call, once the workers have started, stops them and releases the scratch
// on its way out.
TEST(Factor, AnErrorFromTheSupervisorStopsEveryThread) {
  corvane::factor_work_per_thread = 0;
  std::mt19937_64 rng(4);
  const fref::Problem P = fref::random_problem(rng, 0, 200, 2, 400, 20, 1, 1.0);
  int calls = 0;
  const corvane::Supervisor sup{[](void* ctx, double) {
                                  if (++*static_cast<int*>(ctx) == 1) fake_host::raise();
                                },
                                &calls};
  // Nothing with a destructor may live in the frames the error passes.
  std::vector<double> alc(P.nc);
  const corvane::Factor f = P.factor();
  for (int threads : {1, 4}) {
    calls = 0;
    EXPECT_TRUE(fake_host::call([&] {
      factor_alc(&f, ALC_PATH_AUTO, threads, &sup, nullptr, alc.data(), nullptr);
    }));
    EXPECT_EQ(calls, 1);
  }
  corvane::factor_work_per_thread = 4e6;
}

// A thread held up (here the calling thread, in its supervisor, as a busy
// machine may hold any thread up): the others take on its pieces, reference
// and candidate ones, and the call ends with the reference bits, whichever
// attempt finished each piece.
TEST(Factor, PiecesOfAThreadHeldUpAreFinishedByTheOthersWithTheSameBits) {
  corvane::factor_work_per_thread = 0;
  std::mt19937_64 rng(9);
  const fref::Problem P = fref::random_problem(rng, 0, 150, 3, 700, 60, 2, 0.7);
  const auto want = fref::alc_all(P);
  const auto W = fref::form_W(P);
  struct Hold {
    int calls;
  } hold{0};
  const corvane::Supervisor sup{[](void* ctx, double) {
                                  Hold& h = *static_cast<Hold*>(ctx);
                                  // Its first pieces each wait a while, at every check.
                                  if (++h.calls < 40) {
                                    const auto until = std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(2);
                                    while (std::chrono::steady_clock::now() < until) {
                                    }
                                  }
                                },
                                &hold};
  for (int threads : {2, 4, 7}) {
    hold.calls = 0;
    const Outcome o = run(P, ALC_PATH_AUTO, threads, nullptr, &sup);
    EXPECT_EQ(o.status, FACTOR_OK);
    expect_same(o.alc, want, "alc, " + std::to_string(threads) + " threads");
    expect_same(o.W, W, "W, " + std::to_string(threads) + " threads");
  }
  corvane::factor_work_per_thread = 4e6;
}

// ---- digits: a 40-point design in 2 inputs, candidates 1e-4 to 1e-2 from
// design points among others, against the same formulas in quad precision
// on the same double inputs (the exact correlations of the double points).

// __float128 (113-bit significand) where libquadmath is at hand (GCC),
// else long double (64 bits on x86-64), whose errors on this design stay
// below 1e-11 of the values, still far below the bounds tested.
#ifdef CORVANE_TEST_QUAD
typedef __float128 quad;
quad qexp(quad x) { return expq(x); }
quad qsqrt(quad x) { return sqrtq(x); }
#else
typedef long double quad;
quad qexp(quad x) { return std::exp(x); }
quad qsqrt(quad x) { return std::sqrt(x); }
#endif

quad qcorr(const double* a, const double* b, int m, double d) {
  quad s = 0;
  for (int c = 0; c < m; ++c) {
    const quad t = static_cast<quad>(a[c]) - b[c];
    s += t * t;
  }
  return qexp(-s / d);
}

std::vector<double> quad_alc(const fref::Problem& P) {
  const int n = P.n, m = P.m;
  std::vector<quad> L(std::size_t(n) * n, 0);  // K = L L', row-major lower
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      quad s = qcorr(&P.U[i * m], &P.U[j * m], m, P.d) + (i == j ? P.nug : 0.0);
      for (int k = 0; k < j; ++k) s -= L[i * n + k] * L[j * n + k];
      L[i * n + j] = i == j ? qsqrt(s) : s / L[j * n + j];
    }
  auto solve = [&](const double* x) {
    std::vector<quad> v(n);
    for (int i = 0; i < n; ++i) {
      quad s = qcorr(x, &P.U[i * m], m, P.d);
      for (int k = 0; k < i; ++k) s -= L[i * n + k] * v[k];
      v[i] = s / L[i * n + i];
    }
    return v;
  };
  std::vector<std::vector<quad>> W(P.nr);
  std::vector<quad> vr(P.nr, 0);
  for (int i = 0; i < P.nr; ++i) {
    W[i] = solve(&P.Uref[i * m]);
    for (quad w : W[i]) vr[i] += w * w;
  }
  std::vector<double> out(P.nc);
  for (int c = 0; c < P.nc; ++c) {
    const double* x = &P.Ucand[c * m];
    const auto v = solve(x);
    quad mu = 1 + static_cast<quad>(P.nug);
    for (quad t : v) mu -= t * t;
    quad sum = 0;
    for (int i = 0; i < P.nr; ++i) {
      quad s = qcorr(x, &P.Uref[i * m], m, P.d);
      for (int j = 0; j < n; ++j) s -= W[i][j] * v[j];
      sum += (1 - vr[i]) - s * s / mu;
    }
    out[c] = static_cast<double>(sum / P.nr);
  }
  return out;
}

double worst_error(double nug) {
  std::mt19937_64 rng(19);
  fref::Problem P;
  P.n = 40, P.m = 2, P.nr = 50, P.nug = nug, P.d = 0.5;
  fref::fill(rng, P.U, 80, 0, 1);
  fref::fill(rng, P.Uref, 100, 0, 1);
  // Half the candidates anywhere, half 1e-4 to 1e-2 from a design point.
  P.nc = 60;
  fref::fill(rng, P.Ucand, 120, 0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  for (int c = 30; c < 60; ++c) {
    const double r = std::pow(10.0, -4 + 2 * u(rng)), a = 6.283185307179586 * u(rng);
    const int j = c % P.n;
    P.Ucand[c * 2] = P.U[j * 2] + r * std::cos(a);
    P.Ucand[c * 2 + 1] = P.U[j * 2 + 1] + r * std::sin(a);
  }
  EXPECT_TRUE(fref::factorize(P));
  const Outcome o = run(P, ALC_PATH_AUTO, 2);
  EXPECT_EQ(o.status, FACTOR_OK);
  const auto want = quad_alc(P);
  double worst = 0;
  for (int c = 0; c < P.nc; ++c) {
    EXPECT_GE(o.alc[c], 0.0) << c;
    const double e = std::fabs(o.alc[c] - want[c]) / std::fabs(want[c]);
    if (e > worst) worst = e;
  }
  return worst;
}

TEST(FactorDigits, WithinOneIn1e8AtNugget1e8AndOneIn1e6At1e10) {
  const double at8 = worst_error(1e-8), at10 = worst_error(1e-10);
  std::printf("worst relative error: %.3g at nug = 1e-8, %.3g at nug = 1e-10\n", at8, at10);
  EXPECT_LE(at8, 1e-8);
  EXPECT_LE(at10, 1e-6);
}

}  // namespace
