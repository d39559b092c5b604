// The Matern families in the block kernel: every path, thread count and way
// of reading Ki against the plain composition, to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "criterion/criterion.h"
#include "criterion/run.h"
#include "fake_host.h"
#include "reference.h"

namespace {

using ref::bits;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

struct Outcome {
  std::vector<double> alc;
  bool ok;
};

Outcome run(ref::Problem& P, int path, int threads, const std::vector<double>* Ki_cols) {
  ref::Rows X(P.X, P.n, P.m), Ki(P.Ki, P.n, P.n), Xc(P.Xc, P.nc, P.m), Xr(P.Xr, P.nr, P.m);
  std::vector<double> alc(P.nc + 1, -7.0);
  const corvane::Options opt{path, threads, Ki_cols ? Ki_cols->data() : nullptr, nullptr,
                             P.family};
  const bool ok = corvane::alc_run(opt, P.m, X.get(), Ki.get(), P.d, P.nug, P.n, P.scale,
                                   P.nc, Xc.get(), P.nr, Xr.get(), P.vr.data(), &P.p,
                                   alc.data());
  EXPECT_EQ(alc[P.nc], -7.0) << "written past alc[nc - 1]";
  alc.pop_back();
  return {alc, ok};
}

class Family : public ::testing::TestWithParam<int> {};

TEST_P(Family, EveryPathAndThreadCountGivesThePlainCompositionsBits) {
  corvane::min_work_per_thread = 0;
  const int family = GetParam();
  struct Size {
    int n, m, nc, nr, p;
  };
  // Around the vector widths and tiles, a Matern chunk of 64 vectors, and
  // packed panels of 256 columns.
  const Size sizes[] = {{0, 2, 5, 3, 1},   {1, 1, 9, 1, 2},    {7, 3, 17, 5, 1},
                        {9, 8, 33, 40, 3}, {64, 4, 70, 16, 1}, {300, 2, 25, 37, -1},
                        {40, 5, 130, 70, 0}};
  const int paths[] = {ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512, ALC_PATH_AUTO};
  std::mt19937_64 rng(700 + family);
  int variant = 0;
  fake_host::reset();
  for (const Size& z : sizes) {
    ref::Problem P = ref::random_problem(rng, z.n, z.m, z.nc, z.nr, z.p, 0.3);
    P.family = family;
    ++variant;
    if (variant % 2 == 0 && z.nc > 3 && z.m > 0) {
      P.Xc[z.m] = nan;
      P.Xc[2 * z.m] = inf;
    }
    if (variant % 3 == 0 && z.n > 0 && z.nc > 0)  // a candidate on a design point
      for (int c = 0; c < z.m; ++c) P.Xc[c] = P.X[c];
    if (variant == 4) P.d = 0.0;
    // A small range: the exps' arguments reach the subnormal results and
    // below, where the exp leaves its main path.
    if (variant == 5) P.d = 2e-4;
    const std::vector<double> want = ref::alc_all(P);
    const std::vector<double> cols = ref::by_columns(P.Ki, P.n);
    for (int path : paths) {
      if (!alc_path_available(path)) continue;
      for (int threads : {1, 2, 5})
        for (bool by_cols : {false, true}) {
          const Outcome got = run(P, path, threads, by_cols ? &cols : nullptr);
          ASSERT_TRUE(got.ok);
          const std::string what = "n=" + std::to_string(z.n) + " m=" + std::to_string(z.m) +
                                   " path " + std::to_string(path) + ", " +
                                   std::to_string(threads) + " threads" +
                                   (by_cols ? ", Ki by columns" : "");
          for (int i = 0; i < z.nc; ++i)
            ASSERT_EQ(bits(got.alc[i]), bits(want[i]))
                << what << " candidate " << i << ": " << got.alc[i] << " vs " << want[i];
        }
    }
  }
  EXPECT_EQ(fake_host::live(), 0u);
}

// The building blocks know only the Gaussian: asked for the plain path, a
// Matern call still runs the block kernel.
TEST_P(Family, ThePlainPathRunsTheKernel) {
  ref::Problem P;
  std::mt19937_64 rng(3);
  P = ref::random_problem(rng, 12, 3, 10, 6, 1, 0.3);
  P.family = GetParam();
  const Outcome got = run(P, ALC_PATH_PLAIN, 1, nullptr);
  ASSERT_TRUE(got.ok);
  const std::vector<double> want = ref::alc_all(P);
  for (int i = 0; i < P.nc; ++i) ASSERT_EQ(bits(got.alc[i]), bits(want[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(Matern, Family, ::testing::Values(1, 2),
                         [](const auto& info) {
                           return std::string(info.param == 1 ? "matern5_2" : "matern3_2");
                         });

}  // namespace
