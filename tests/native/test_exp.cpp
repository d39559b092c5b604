// The library's own exp against MPFR: its table, its special values, its
// error in ulp over the kernels' range, and the bits of its array and vector
// forms, and of the library's own copy (built with the library's flags),
// against the scalar one.
//
// CORVANE_EXP_SWEEP (environment) sets the number of arguments of the error
// sweep, 10^5 by default (the suite also runs under valgrind and the
// sanitizers); the optimised stage of the test command sets 10^8.
#include "fpstrict.h"
#include "target.h"

#include "exp/exp.h"
#include "exp/log.h"
#include "exp/exp_c.h"
#include "exp/libc.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#if defined(__GLIBC__) && defined(__x86_64__)
#include <dlfcn.h>
#endif

#include "reference.h"

namespace {

using ref::bits;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// An MPFR value, of 96 bits unless asked (e^x to 2^-96 relative: the ulp
// figures to 2^-42), freed with its owner.
struct Big {
  mpfr_t v;
  explicit Big(mpfr_prec_t bits = 96) { mpfr_init2(v, bits); }
  ~Big() { mpfr_clear(v); }
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
};

// |y - e^x| in units of the last place of e^x's binade (of the subnormal grid
// below 2^-1022, of 2^971 above DBL_MAX, where +Inf counts as 2^1024); 0 for
// +Inf where e^x rounds to it (from DBL_MAX + 2^970 on).
struct Ulps {
  Big e, d;
  double of(double x, double y) {
    mpfr_set_d(e.v, x, MPFR_RNDN);
    mpfr_exp(e.v, e.v, MPFR_RNDN);
    if (std::isinf(y)) {
      mpfr_set_ui_2exp(d.v, 1, 1024, MPFR_RNDN);
      mpfr_sub(d.v, d.v, e.v, MPFR_RNDN);
      if (mpfr_cmp_ui_2exp(d.v, 1, 970) <= 0) return 0.0;
      mpfr_set_ui_2exp(d.v, 1, 1024, MPFR_RNDN);
    } else {
      mpfr_set_d(d.v, y, MPFR_RNDN);
    }
    long ex = mpfr_get_exp(e.v);  // e^x = m 2^ex, 1/2 <= m < 1
    long unit = std::max(ex - 53, -1074L);
    unit = std::min(unit, 971L);
    mpfr_sub(d.v, d.v, e.v, MPFR_RNDN);
    mpfr_mul_2si(d.v, d.v, -unit, MPFR_RNDN);
    return std::fabs(mpfr_get_d(d.v, MPFR_RNDN));
  }
};

// The correctly rounded e^x.
double exp_rounded(double x) {
  Big e(256);
  mpfr_set_d(e.v, x, MPFR_RNDN);
  mpfr_exp(e.v, e.v, MPFR_RNDN);
  // Rounded to 53 bits with the exponent range of doubles, subnormals included.
  mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  Big r(53);
  int t = mpfr_set(r.v, e.v, MPFR_RNDN);
  t = mpfr_check_range(r.v, t, MPFR_RNDN);
  mpfr_subnormalize(r.v, t, MPFR_RNDN);
  const double out = mpfr_get_d(r.v, MPFR_RNDN);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  return out;
}

// MPFR's caches of the calling thread, freed when the test ends (leak
// checkers look at the end of the process).
struct FreeCaches {
  ~FreeCaches() { mpfr_free_cache(); }
};

TEST(OwnExp, TableHoldsTheRoundedPowersOfTwoAndTheirTails) {
  FreeCaches caches;
  Big p(256), t(256);
  for (int j = 0; j < 16; ++j) {
    mpfr_set_ui(p.v, static_cast<unsigned>(j), MPFR_RNDN);
    mpfr_div_ui(p.v, p.v, 16, MPFR_RNDN);
    mpfr_ui_pow(p.v, 2, p.v, MPFR_RNDN);
    const double hi = mpfr_get_d(p.v, MPFR_RNDN);
    ASSERT_EQ(bits(corvane::kExpTable[j].hi), bits(hi)) << j;
    mpfr_sub_d(t.v, p.v, hi, MPFR_RNDN);
    mpfr_div_d(t.v, t.v, hi, MPFR_RNDN);
    ASSERT_EQ(bits(corvane::kExpTable[j].tail), bits(mpfr_get_d(t.v, MPFR_RNDN))) << j;
  }
  // ln2 / 16 split: the high part leaves 18 bits for k, and the sum is
  // ln2 / 16 to well below an ulp of the low part.
  EXPECT_EQ(bits(corvane::kExpLn2HiN) & ((std::uint64_t(1) << 18) - 1), 0u);
  mpfr_const_log2(p.v, MPFR_RNDN);
  mpfr_div_ui(p.v, p.v, 16, MPFR_RNDN);
  mpfr_sub_d(p.v, p.v, corvane::kExpLn2HiN, MPFR_RNDN);
  EXPECT_EQ(bits(mpfr_get_d(p.v, MPFR_RNDN)), bits(corvane::kExpLn2LoN));
}

TEST(OwnExp, SpecialValues) {
  FreeCaches caches;
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  struct Case {
    double x, want;
  };
  const Case exact[] = {
      {0.0, 1.0},        {-0.0, 1.0},       {tiny, 1.0},         {-tiny, 1.0},
      {-inf, 0.0},       {inf, inf},        {-745.14, 0.0},      {-746.0, 0.0},
      {-800.0, 0.0},     {-1e300, 0.0},     {-big, 0.0},         {709.79, inf},
      {710.0, inf},      {800.0, inf},      {1e300, inf},        {big, inf},
      // e^x below 2^-1075 by less than an ulp of x, and just above it
      {-0x1.74910d52d3052p+9, 0.0},         {-0x1.74910d52d3051p+9, tiny},
      // the last finite value and the first overflow
      {0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023}, {0x1.62e42fefa39fp+9, inf}};
  for (const Case& c : exact) {
    EXPECT_EQ(bits(corvane::own_exp(c.x)), bits(c.want)) << c.x;
    EXPECT_EQ(bits(exp_rounded(c.x)), bits(c.want)) << "the case itself: " << c.x;
  }
  EXPECT_TRUE(std::isnan(corvane::own_exp(nan)));
  EXPECT_TRUE(std::isnan(corvane::own_exp(-nan)));
  // Gradual underflow: every result in the subnormal range, and around its
  // upper end, within one ulp of the grid, and positive.
  Ulps u;
  double worst = 0;
  for (double x = -745.2; x < -707.0; x += 0.0137) {
    const double y = corvane::own_exp(x);
    ASSERT_FALSE(std::signbit(y)) << x;
    worst = std::max(worst, u.of(x, y));
  }
  EXPECT_LE(worst, 1.0);
  std::printf("own exp, subnormal range: at most %.4f ulp\n", worst);
}

// The sweep's arguments, a fixed sequence: two in five uniform on the
// kernels' range [-745.2, 0], two in five near 0 (-2^u, u uniform on
// [-40, 3.2]: the correlations' arguments), one in ten uniform on [-40, 0]
// and one in ten uniform on (0, 709.8].
double sweep_argument(std::mt19937_64& rng, std::uint64_t i) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double w = unit(rng);
  switch (i % 10) {
    case 0: case 1: case 2: case 3:
      return i % 2 == 0 ? -745.2 * w : -std::exp2(-40.0 + 43.2 * w);
    case 4: case 5: case 6: case 7:
      return i % 2 == 0 ? -std::exp2(-40.0 + 43.2 * w) : -745.2 * w;
    case 8:
      return -40.0 * w;
    default:
      return 709.8 * (1.0 - w);
  }
}

std::uint64_t sweep_size() {
  const char* s = std::getenv("CORVANE_EXP_SWEEP");
  if (s == nullptr || *s == '\0') return 100000;
  return static_cast<std::uint64_t>(std::strtod(s, nullptr));
}

TEST(OwnExp, ErrorAgainstMpfrOverTheKernelsRange) {
  const std::uint64_t total = sweep_size();
  constexpr std::uint64_t kChunk = 1 << 16;
  const std::uint64_t chunks = (total + kChunk - 1) / kChunk;
  unsigned T = std::thread::hardware_concurrency();
  T = std::max(1u, std::min(T, 8u));
  struct Worst {
    double ulp = 0, x = 0;
    std::uint64_t mismatches = 0;
  };
  std::vector<Worst> worst(T);
  std::vector<std::thread> team;
  for (unsigned t = 0; t < T; ++t)
    team.emplace_back([&, t] {
      FreeCaches caches;  // this thread's
      Ulps u;
      std::vector<double> x(kChunk), y(kChunk), lib(kChunk);
      for (std::uint64_t c = t; c < chunks; c += T) {
        std::mt19937_64 rng(1000003 * c + 17);
        const std::uint64_t n = std::min(kChunk, total - c * kChunk);
        for (std::uint64_t i = 0; i < n; ++i)
          x[i] = y[i] = lib[i] = sweep_argument(rng, c * kChunk + i);
        corvane::own_exp_n(y.data(), static_cast<int>(n));
        own_exp_vector(lib.data(), static_cast<int>(n));  // the library's copy
        for (std::uint64_t i = 0; i < n; ++i) {
          const double s = corvane::own_exp(x[i]);
          if (bits(s) != bits(y[i]) || bits(s) != bits(lib[i])) ++worst[t].mismatches;
          const double e = u.of(x[i], s);
          if (e > worst[t].ulp) worst[t] = {e, x[i], worst[t].mismatches};
        }
      }
    });
  for (std::thread& th : team) th.join();
  Worst all;
  for (const Worst& w : worst) {
    all.mismatches += w.mismatches;
    if (w.ulp > all.ulp) all.ulp = w.ulp, all.x = w.x;
  }
  std::printf("own exp over %llu arguments: at most %.4f ulp (at %a)\n",
              static_cast<unsigned long long>(total), all.ulp, all.x);
  EXPECT_LE(all.ulp, 0.56) << "at " << all.x;
  EXPECT_EQ(all.mismatches, 0u) << "own_exp_n or the library's copy differs from own_exp";
}

// The vector form over vectors of 2, 4 and 8 lanes, as the kernels use it:
// the baseline copy of exp.h on 2 lanes, and copies compiled for AVX2 and
// AVX-512 as the kernels' are (exp/exp_lanes.h inside a target pragma).
typedef double V2 __attribute__((vector_size(16)));
typedef unsigned long long W2 __attribute__((vector_size(16)));

#define CORVANE_TEST_BY_LANES                                \
  template <class V, class W>                                \
  void by_lanes(double* x, int count) {                      \
    constexpr int L = sizeof(V) / sizeof(double);            \
    int i = 0;                                               \
    for (; i + L <= count; i += L) {                         \
      V v;                                                   \
      std::memcpy(&v, x + i, sizeof v);                      \
      own_exp_lanes<V, W>(v);                                \
      std::memcpy(x + i, &v, sizeof v);                      \
    }                                                        \
    for (; i < count; ++i) x[i] = corvane::own_exp(x[i]);   \
  }

namespace base {
using corvane::own_exp_lanes;
CORVANE_TEST_BY_LANES
void run(double* x, int count) { by_lanes<V2, W2>(x, count); }
}  // namespace base

#if defined(__x86_64__)
#define CORVANE_EXP_PERMUTE 1
CORVANE_TARGET_AVX2
namespace avx2 {
typedef double V __attribute__((vector_size(32)));
typedef unsigned long long W __attribute__((vector_size(32)));
#include "exp/exp_lanes.h"
CORVANE_TEST_BY_LANES
void run(double* x, int count) { by_lanes<V, W>(x, count); }
}  // namespace avx2
CORVANE_TARGET_END

CORVANE_TARGET_AVX512
namespace avx512 {
typedef double V __attribute__((vector_size(64)));
typedef unsigned long long W __attribute__((vector_size(64)));
#include "exp/exp_lanes.h"
CORVANE_TEST_BY_LANES
void run(double* x, int count) { by_lanes<V, W>(x, count); }
}  // namespace avx512
CORVANE_TARGET_END
#endif

TEST(OwnExp, ArrayAndVectorFormsGiveTheScalarBits) {
  std::mt19937_64 rng(11);
  std::vector<double> x(4096);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = sweep_argument(rng, i);
  // Every special lane among ordinary ones, in every position of a vector.
  const double special[] = {0.0, -0.0, inf, -inf, nan, -nan, -704.0, -704.5, 704.0, 704.5,
                            -745.9, -746.0, -746.5, 709.9, 710.5, -1e300, 1e300, -720.25};
  for (std::size_t k = 0; k < sizeof special / sizeof *special; ++k)
    for (std::size_t pos = 0; pos < 8; ++pos) x[64 * k + 9 * pos] = special[k];
  std::vector<double> want(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) want[i] = corvane::own_exp(x[i]);
  struct Form {
    const char* name;
    void (*run)(double*, int);
    bool available;
  };
  // own_exp_vector is the library's copy, built with the library's flags.
  std::vector<Form> forms = {{"own_exp_n", corvane::own_exp_n, true},
                             {"2 lanes", base::run, true},
                             {"the library's own_exp_vector", own_exp_vector, true}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  forms.push_back({"AVX2", avx2::run, __builtin_cpu_supports("avx2") != 0});
  forms.push_back({"AVX-512", avx512::run, __builtin_cpu_supports("avx512f") != 0});
#endif
  for (const Form& f : forms) {
    if (!f.available) continue;
    for (int count : {0, 1, 3, 4, 5, 8, 13, 4096}) {
      std::vector<double> y(x.begin(), x.end());
      f.run(y.data(), count);
      for (int i = 0; i < count; ++i)
        ASSERT_EQ(bits(y[i]), bits(want[i])) << f.name << ", " << count << " values, at " << i
                                             << ": exp(" << x[i] << ")";
      for (std::size_t i = static_cast<std::size_t>(count); i < y.size(); ++i) ASSERT_EQ(bits(y[i]), bits(x[i]));
    }
  }
}

}  // namespace

// ---- the library's own log

namespace {

// |y - log x| in units of the last place of log x's binade.
double log_ulps(double x, double y) {
  Big e, d;
  mpfr_set_d(e.v, x, MPFR_RNDN);
  mpfr_log(e.v, e.v, MPFR_RNDN);
  mpfr_set_d(d.v, y, MPFR_RNDN);
  const long unit = mpfr_get_exp(e.v) - 53;
  mpfr_sub(d.v, d.v, e.v, MPFR_RNDN);
  mpfr_mul_2si(d.v, d.v, -unit, MPFR_RNDN);
  return std::fabs(mpfr_get_d(d.v, MPFR_RNDN));
}

}  // namespace

TEST(OwnLog, SpecialValues) {
  FreeCaches free_caches;
  EXPECT_EQ(bits(corvane::own_log(0.0)), bits(-inf));
  EXPECT_EQ(bits(corvane::own_log(-0.0)), bits(-inf));
  EXPECT_EQ(bits(corvane::own_log(1.0)), bits(0.0));
  EXPECT_EQ(bits(corvane::own_log(inf)), bits(inf));
  EXPECT_TRUE(std::isnan(corvane::own_log(-1.0)));
  EXPECT_TRUE(std::isnan(corvane::own_log(-inf)));
  EXPECT_TRUE(std::isnan(corvane::own_log(std::numeric_limits<double>::quiet_NaN())));
  // The ends of the range and the neighbours of 1, subnormals among them.
  for (double x : {std::numeric_limits<double>::denorm_min(), 0x1.8p-1070, 0x1p-1022,
                   std::numeric_limits<double>::max(), 0x1.fffffffffffffp-1, 0x1.0000000000001p+0,
                   0x1.6a09e667f3bccp+0, 0x1.6a09e667f3bcdp+0, 2.0, 0.5})
    EXPECT_LT(log_ulps(x, corvane::own_log(x)), 1.0) << x;
}

TEST(OwnLog, ErrorAgainstMpfrBelowOneUlp) {
  FreeCaches free_caches;
  std::mt19937_64 rng(31);
  double worst = 0, at = 0;
  const int count = 200000;
  for (int i = 0; i < count; ++i) {
    // Half over every binade (random bits), half near 1, where the
    // likelihood's logs of variances and pivots mostly fall.
    double x;
    if (i % 2) {
      std::uint64_t b = rng() & 0x7fefffffffffffffULL;
      std::memcpy(&x, &b, sizeof x);
      if (!(x > 0)) continue;
    } else {
      x = std::ldexp(1.0 + static_cast<double>(rng() >> 11) * 0x1p-53,
                     static_cast<int>(rng() % 41) - 20);
    }
    const double e = log_ulps(x, corvane::own_log(x));
    if (e > worst) worst = e, at = x;
  }
  std::printf("own log over %d arguments: at most %.4f ulp (at %a)\n", count, worst, at);
  EXPECT_LT(worst, 1.0) << "at " << at;
}

// The library's copy, built with the library's flags, against this
// unoptimised one: a fused product in it would show here.
TEST(OwnLog, TheLibrarysCopyHasTheBitsOfThePlainOne) {
  std::mt19937_64 rng(37);
  std::vector<double> x(100000);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = std::ldexp(1.0 + static_cast<double>(rng() >> 11) * 0x1p-53,
                      static_cast<int>(rng() % 2001) - 1000);
  std::vector<double> got = x;
  own_log_vector(got.data(), static_cast<int>(got.size()));
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(corvane::own_log(x[i]))) << "at " << x[i];
}

// The C library's exp and pow as the kernels take them (exp/libc.h): the
// bits of exp(x) and pow(x, y) for every argument, special values, the
// edges of overflow and underflow and the kernels' ranges among them.
TEST(LibcEntries, GiveTheBitsOfExpAndPow) {
  const corvane::UnaryFn e = corvane::libc_exp();
  const corvane::BinaryFn pw = corvane::libc_pow();
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> xs = {0.0,     -0.0,   1.0,    -1.0,   inf,      -inf,    qnan,
                            -qnan,   709.78, 709.79, 710.0,  -708.39,  -708.4,  -745.13,
                            -745.14, -746.0, 1e-300, -1e-300, 0x1p-1074, 1e308, -1e308};
  std::mt19937_64 rng(41);
  for (int i = 0; i < 200000; ++i) {
    double x;
    if (i % 3 == 0) {
      std::uint64_t b = rng();
      std::memcpy(&x, &b, sizeof x);
    } else if (i % 3 == 1) {
      x = -40.0 * static_cast<double>(rng() >> 11) * 0x1p-53;  // 0 - s / d
    } else {
      x = 1500.0 * (static_cast<double>(rng() >> 11) * 0x1p-53 - 0.5);
    }
    xs.push_back(x);
  }
  for (double x : xs) ASSERT_EQ(bits(e(x)), bits(std::exp(x))) << "exp at " << x;
  const double ys[] = {0, 1, 2, 3, 4, 7, 16, 101, -1, -2, -3, 1074, -1075};
  for (double y : ys) {
    for (double x : xs) {
      // Bases as the criterion's terms: 1 - vr - scale * red, near and below one.
      const double base = std::fabs(x) < 50 ? 1.0 + x / 64 : x;
      ASSERT_EQ(bits(pw(base, y)), bits(std::pow(base, y))) << "pow at " << base << ", " << y;
    }
  }
#if defined(__GLIBC__) && defined(__x86_64__)
  // Where exp and pow are glibc's wrappers, the core stands in for each.
  const corvane::UnaryFn mine_exp = &::exp;
  const corvane::BinaryFn mine_pow = &::pow;
  if (reinterpret_cast<void*>(mine_exp) == dlvsym(RTLD_DEFAULT, "exp", "GLIBC_2.29"))
    EXPECT_EQ(reinterpret_cast<void*>(e), dlvsym(RTLD_DEFAULT, "__exp_finite", "GLIBC_2.15"));
  if (reinterpret_cast<void*>(mine_pow) == dlvsym(RTLD_DEFAULT, "pow", "GLIBC_2.29"))
    EXPECT_EQ(reinterpret_cast<void*>(pw), dlvsym(RTLD_DEFAULT, "__pow_finite", "GLIBC_2.15"));
#endif
}
