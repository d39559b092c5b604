// Differential fuzzer of the driver. Each input decodes into a problem within
// the routine's contract (n, nc >= 0, nr >= 1, small m) with arbitrary
// coordinates, Ki, d, nug, vr, scale and p, special values included. The
// .C entry and every evaluation path the CPU has must give, bit for bit (see
// same_values for NaNs), the plain per-candidate composition of the building
// blocks; they must write
// nothing beyond alc[nc - 1], change no input, and release all they take.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "criterion/criterion.h"
#include "criterion/run.h"
#include "fake_host.h"
#include "host/entry.h"
#include "reference.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

double special_or_plain(FuzzedDataProvider& in, double lo, double hi) {
  static const std::uint64_t specials[] = {
      0x7FF8000000000000ull,  // NaN
      0xFFF8000000000000ull,  // the NaN arithmetic makes on x86
      0x7FF00000000007A2ull,  // R's NA
      0x7FF0000000000000ull,  // +inf
      0xFFF0000000000000ull,  // -inf
      0x0000000000000000ull,  // +0
      0x8000000000000000ull,  // -0
      0x0000000000000001ull,  // the smallest subnormal
      0x7FEFFFFFFFFFFFFFull,  // the largest double
  };
  const int pick = in.ConsumeIntegralInRange(0, 40);
  if (pick < 9) {
    double x;
    std::memcpy(&x, &specials[pick], sizeof x);
    return x;
  }
  return in.ConsumeFloatingPointInRange(lo, hi);
}

std::vector<double> values(FuzzedDataProvider& in, long count, double lo, double hi) {
  std::vector<double> v(count);
  for (double& x : v) x = special_or_plain(in, lo, hi);
  return v;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The same values, where a NaN matches any NaN. When two NaNs of different
// payload or sign meet in one addition or multiplication, IEEE 754 leaves open
// which one the result carries, and compilers order the operands of + and *
// as they like; which NaN comes out is then not fixed even for the plain code.
// Every other bit is.
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool nan_a = a[i] != a[i], nan_b = b[i] != b[i];
    if (nan_a != nan_b || (!nan_a && ref::bits(a[i]) != ref::bits(b[i]))) return false;
  }
  return true;
}

#define REQUIRE(ok)                                                      \
  do {                                                                   \
    if (!(ok)) {                                                         \
      std::fprintf(stderr, "fuzz_driver: failed at line %d: %s\n", __LINE__, #ok); \
      __builtin_trap();                                                  \
    }                                                                    \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  int n = in.ConsumeIntegralInRange(0, 20);
  int m = in.ConsumeIntegralInRange(0, 4);
  int nc = in.ConsumeIntegralInRange(0, 21);
  int nr = in.ConsumeIntegralInRange(1, 12);
  int p = in.ConsumeIntegralInRange(-3, 3);
  double d = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(0.05, 3.0)
                              : special_or_plain(in, -2.0, 2.0);
  double nug = in.ConsumeBool() ? 1e-6 : special_or_plain(in, 0.0, 0.5);
  double scale = in.ConsumeBool() ? 1.0 : special_or_plain(in, -2.0, 2.0);
  int aux = in.ConsumeIntegral<int>();
  std::vector<double> X = values(in, long(n) * m, 0.0, 1.0);
  std::vector<double> Ki = values(in, long(n) * n, -50.0, 50.0);
  std::vector<double> Xc = values(in, long(nc) * m, -0.5, 1.5);
  std::vector<double> Xr = values(in, long(nr) * m, 0.0, 1.0);
  std::vector<double> vr = values(in, nr, -1.0, 1.0);
  const std::vector<double> X0 = X, Ki0 = Ki, Xc0 = Xc, Xr0 = Xr, vr0 = vr;

  // The plain composition, on row pointers and scratch filled with garbage.
  ref::Rows Xv(X, n, m), Kv(Ki, n, n), Cv(Xc, nc, m), Rv(Xr, nr, m);
  std::vector<double> kb(std::size_t(nr) * n + 1, -inf);
  ref::Rows k(kb, nr, n);
  covar(m, Rv.get(), nr, Xv.get(), n, d, k.get());
  std::vector<double> want(nc);
  for (int i = 0; i < nc; ++i) {
    std::vector<double> g(n + 1, inf), kx(n + 1, inf), kxy(nr, inf), red(nr, inf);
    double mui = inf;
    calc_g_mui_kxy(m, Cv.get()[i], Xv.get(), n, Kv.get(), Rv.get(), nr, d, nug, g.data(),
                   &mui, kx.data(), kxy.data());
    calc_ktKikx(nullptr, nr, k.get(), n, g.data(), mui, kxy.data(), nullptr, nullptr,
                red.data());
    want[i] = calc_alc(nr, red.data(), nullptr, vr.data(), &p, scale);
  }

  const double canary = -12345.5;
  const int guard = 3;
  auto check = [&](std::vector<double>& alc, int path) {
    for (int i = 0; i < guard; ++i) REQUIRE(alc[nc + i] == canary);
    alc.resize(nc);
    if (!same_values(alc, want)) {
      std::fprintf(stderr, "n=%d m=%d nc=%d nr=%d p=%d d=%g nug=%g scale=%g path=%d\n", n, m,
                   nc, nr, p, d, nug, scale, path);
      for (int i = 0; i < nc; ++i)
        std::fprintf(stderr, "  %d: %016llx %016llx %g %g\n", i,
                     (unsigned long long)ref::bits(alc[i]),
                     (unsigned long long)ref::bits(want[i]), alc[i], want[i]);
    }
    REQUIRE(same_values(alc, want));
    REQUIRE(same_bits(X, X0) && same_bits(Ki, Ki0) && same_bits(Xc, Xc0) &&
            same_bits(Xr, Xr0) && same_bits(vr, vr0));
    REQUIRE(fake_host::live() == 0);
  };

  fake_host::reset();
  {
    std::vector<double> alc(nc + guard, canary);
    alcTovik_R(X.data(), &n, &m, Ki.data(), &d, &nug, &nc, Xc.data(), &nr, Xr.data(), &scale,
               vr.data(), &p, &aux, alc.data());
    check(alc, -1);
  }
  for (int path : {ALC_PATH_PLAIN, ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512}) {
    if (!alc_path_available(path)) continue;
    std::vector<double> alc(nc + guard, canary);
    alcTovik_path(path, m, Xv.get(), Kv.get(), d, nug, n, scale, nc, Cv.get(), nr, Rv.get(),
                  vr.data(), &p, aux, alc.data());
    check(alc, path);
  }
  // The route of the .Call entry: Ki read by columns in place, on several
  // threads.
  std::vector<double> Kcols = ref::by_columns(Ki, n);
  corvane::min_work_per_thread = 0;  // the fuzzer's problems are small
  for (int threads : {2, 3}) {
    std::vector<double> alc(nc + guard, canary);
    const corvane::Options opt{ALC_PATH_AUTO, threads, Kcols.data(), nullptr};
    REQUIRE(corvane::alc_run(opt, m, Xv.get(), Kv.get(), d, nug, n, scale, nc, Cv.get(), nr,
                             Rv.get(), vr.data(), &p, alc.data()));
    check(alc, 100 + threads);
  }
  return 0;
}
