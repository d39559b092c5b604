/*
 * Runs alcTovik_path on random problems along each kernel path and compares the result with the
 * plain composition, bit for bit. A problem comes from make, which plants non-finite values and
 * odd parameters by a case number, and goes through run once for the path under test and once for
 * ALC_PATH_PLAIN; both results meet in expect_same. The PathChoice tests also look at the
 * selection itself: what alc_path_chosen answers for given sizes, and how a limit shared by later
 * calls narrows it until it is put back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "criterion/criterion.h"
#include "fake_host.h"
#include "reference.h"

namespace {

using ref::bits;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

using Inputs = ref::Problem;

// The result gets one slot more than nc, holding -7.0, so that a kernel storing past the last
// candidate is noticed. That slot is dropped before returning, and nc = 0 gives an empty vector.
std::vector<double> run(int path, Inputs& in) {
  ref::Rows X(in.X, in.n, in.m), Ki(in.Ki, in.n, in.n), Xc(in.Xc, in.nc, in.m),
      Xr(in.Xr, in.nr, in.m);
  std::vector<double> alc(in.nc + 1, -7.0);
  alcTovik_path(path, in.m, X.get(), Ki.get(), in.d, in.nug, in.n, in.scale, in.nc,
                Xc.get(), in.nr, Xr.get(), in.vr.data(), &in.p, 0, alc.data());
  EXPECT_EQ(alc[in.nc], -7.0) << "written past alc[nc - 1]";
  alc.pop_back();
  return alc;
}

// The moduli differ so that faults turn up alone and together: variant 2 touches just the last
// candidate, while variant 9 puts a NaN in the middle one and an infinity in candidate 1. The size
// conditions keep the writes inside the vectors.
Inputs make(std::mt19937_64& rng, int n, int m, int nc, int nr, int p, int variant) {
  Inputs in = ref::random_problem(rng, n, m, nc, nr, p, 0.3);
  // Non-finite values and degenerate parameters in some of the cases.
  if (variant % 3 == 0 && nc > 0 && m > 0) in.Xc[(nc / 2) * m] = nan;
  if (variant % 4 == 1 && nc > 2 && m > 0) in.Xc[2 * m - 1] = inf;
  if (variant % 5 == 2 && nc > 0 && m > 0) in.Xc[(nc - 1) * m] = -inf;
  if (variant % 7 == 3 && n > 1) in.Ki[n + 1] = inf;
  if (variant % 11 == 4 && n > 0 && m > 0) in.X[0] = nan;
  if (variant % 13 == 5 && n > 0 && nc > 1)  // a candidate on a design point
    for (int c = 0; c < m; ++c) in.Xc[m + c] = in.X[c];
  if (variant % 6 == 1) in.d = 0.0;
  if (variant % 6 == 4) in.d = -0.7;
  return in;
}

// Bits are compared because == would reject two identical NaNs and accept 0.0 for -0.0. A failed
// ASSERT leaves this helper but not the calling test, which goes on to its next case.
void expect_same(const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i]))
        << what << " candidate " << i << ": " << got[i] << " vs " << want[i];
}

class Path : public ::testing::TestWithParam<int> {};

// Sizes around the block width (8 candidates), the four-row steps and the
// vector widths, each path against the plain composition.
TEST_P(Path, MatchesThePlainCompositionBitForBit) {
  const int path = GetParam();
  // A path that is not available is answered by another one, so running on would test the wrong
  // kernel.
  if (!alc_path_available(path)) GTEST_SKIP() << "not available on this CPU";
  const int counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65};
  const int dims[] = {0, 1, 2, 3, 8};
  const int exps[] = {-1, 0, 1, 2, 3};
  std::mt19937_64 rng(2024 + path);
  int variant = 0;
  fake_host::reset();
  for (int n : counts)
    for (int nr : counts) {
      ++variant;
      // 7 and 16 share no factor, so the sixteen values of nr under one n meet each candidate
      // count once. Case 1 takes counts[7] = 8 candidates and dims[1] = 1 input.
      const int nc = counts[(variant * 7) % 16], m = dims[variant % 5];
      const int p = exps[(variant / 5) % 5];
      Inputs in = make(rng, n, m, nc, nr, p, variant);
      const std::string what = "n=" + std::to_string(n) + " m=" + std::to_string(m) +
                               " nc=" + std::to_string(nc) + " nr=" + std::to_string(nr) +
                               " p=" + std::to_string(p) + " d=" + std::to_string(in.d);
      // Equal bits prove nothing about a forced path that fell back to another, so the choice is
      // checked first. The automatic path has no fixed answer to compare with.
      if (path != ALC_PATH_AUTO)
        ASSERT_EQ(alc_path_chosen(path, n, m, nr, p), path) << what;
      expect_same(run(path, in), run(ALC_PATH_PLAIN, in), what);
    }
  EXPECT_EQ(fake_host::live(), 0u);
}

TEST_P(Path, EveryCandidateCountUpToThreeBlocksWithEveryExponent) {
  const int path = GetParam();
  if (!alc_path_available(path)) GTEST_SKIP() << "not available on this CPU";
  std::mt19937_64 rng(99);
  for (int nc = 0; nc <= 25; ++nc)
    for (int p : {-1, 0, 1, 2, 3}) {
      // nc doubles as the variant, so the five exponents of one count get the same kinds of fault.
      Inputs in = make(rng, 6, 2, nc, 5, p, nc);
      expect_same(run(path, in), run(ALC_PATH_PLAIN, in), "nc=" + std::to_string(nc));
    }
}

TEST_P(Path, ACandidateWithMuiZeroSpoilsOnlyItself) {
  const int path = GetParam();
  if (!alc_path_available(path)) GTEST_SKIP() << "not available on this CPU";
  std::mt19937_64 rng(5);
  // Variant 0 also puts a NaN in candidate 5, right beside the one made singular below. Whether
  // the neighbours are unharmed is therefore judged against the plain composition, not by looking
  // for finite values.
  Inputs in = make(rng, 1, 1, 11, 3, 1, 0);
  in.Ki = {1.0};
  in.nug = 0.0;
  in.Xc[4] = in.X[0];
  const auto got = run(path, in);
  EXPECT_TRUE(std::isnan(got[4]));
  expect_same(got, run(ALC_PATH_PLAIN, in), "mui = 0");
}

INSTANTIATE_TEST_SUITE_P(Kernels, Path,
                         ::testing::Values(ALC_PATH_PORTABLE, ALC_PATH_AVX2,
                                           ALC_PATH_AVX512, ALC_PATH_AUTO),
                         [](const auto& info) {
                           switch (info.param) {
                             case ALC_PATH_PORTABLE:
                               return std::string("portable");
                             case ALC_PATH_AVX2:
                               return std::string("avx2");
                             case ALC_PATH_AVX512:
                               return std::string("avx512");
                             default:
                               return std::string("auto");
                           }
                         });

TEST(PathChoice, UnknownPathsFallBackAndTheWorkloadDecides) {
  EXPECT_EQ(alc_path_chosen(ALC_PATH_PORTABLE, 513, 2, 4, 1), ALC_PATH_PORTABLE);
  EXPECT_EQ(alc_path_chosen(ALC_PATH_AUTO, 4, 65, 4, 1), ALC_PATH_PORTABLE);
  EXPECT_EQ(alc_path_chosen(ALC_PATH_PLAIN, 4, 2, 4, 1), ALC_PATH_PLAIN);
  EXPECT_EQ(alc_path_chosen(77, 4, 2, 4, 1), ALC_PATH_PORTABLE);
  EXPECT_EQ(alc_path_chosen(ALC_PATH_AUTO, 16, 2, 256, 2), ALC_PATH_PORTABLE);
  // The widest path this CPU offers, which the automatic choice must take for the two larger
  // workloads below.
  const int wide = alc_path_available(ALC_PATH_AVX512) ? ALC_PATH_AVX512
                   : alc_path_available(ALC_PATH_AVX2) ? ALC_PATH_AVX2
                                                       : ALC_PATH_PORTABLE;
  EXPECT_EQ(alc_path_chosen(ALC_PATH_AUTO, 256, 8, 64, 1), wide);
  EXPECT_EQ(alc_path_chosen(ALC_PATH_AUTO, 4096, 4, 100, 1), wide);
  EXPECT_FALSE(alc_path_available(77));
}

TEST(PathChoice, ALimitTakesTheWiderPathsAwayUntilLifted) {
  const bool avx2 = alc_path_available(ALC_PATH_AVX2) != 0;
  // The call returns the limit it replaces. The limit outlives this test, so it has to be lifted
  // again at the end, or later tests would skip or fall back.
  const int before = alc_path_limit(ALC_PATH_PORTABLE);
  EXPECT_EQ(before, ALC_PATH_AVX512);
  EXPECT_FALSE(alc_path_available(ALC_PATH_AVX2));
  EXPECT_FALSE(alc_path_available(ALC_PATH_AVX512));
  EXPECT_EQ(alc_path_chosen(ALC_PATH_AUTO, 4096, 4, 100, 1), ALC_PATH_PORTABLE);
  EXPECT_EQ(alc_path_chosen(ALC_PATH_AVX2, 4096, 4, 100, 1), ALC_PATH_PORTABLE);
  EXPECT_EQ(alc_path_limit(99), ALC_PATH_PORTABLE);  // out of range: no change
  EXPECT_EQ(alc_path_limit(ALC_PATH_AVX512), ALC_PATH_PORTABLE);
  EXPECT_EQ(alc_path_available(ALC_PATH_AVX2) != 0, avx2);
}

// Beyond the 512 design points and 64 inputs of the earlier stack buffers.
TEST(PathChoice, BeyondTheBuffersIsStillExact) {
  std::mt19937_64 rng(17);
  // Variant 1 also sets d to 0 and the last coordinate of candidate 1 to infinity.
  Inputs in = make(rng, 520, 2, 9, 3, 2, 1);
  expect_same(run(ALC_PATH_AUTO, in), run(ALC_PATH_PLAIN, in), "n=520");
  Inputs wide = make(rng, 5, 70, 9, 3, 1, 2);
  expect_same(run(ALC_PATH_AUTO, wide), run(ALC_PATH_PLAIN, wide), "m=70");
}

}  // namespace
