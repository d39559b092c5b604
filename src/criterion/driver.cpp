#include "fpstrict.h"

#include <R_ext/RS.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "criterion/batch.h"
#include "family/correlation.h"
#include "criterion/criterion.h"
#include "criterion/run.h"
#include "criterion/schedule.h"
#include "storage/guard.h"
#include "storage/matrix.h"

void* (*corvane::scratch_alloc)(std::size_t) = std::malloc;

namespace {

// The block kernels' scratch starts on a page boundary. A large block from
// malloc starts 16 bytes past one (64 once aligned for the vectors), and
// every buffer carved from it then as far past its page: measured side by
// side on the 15-core EPYC, a call on 15 threads took 4 to 11 % longer so at
// n = 512 and 1024, 0 to 6 % at 2048 and 4096, and on one thread 0 to 3 %.
constexpr std::uintptr_t kScratchAlign = 4096;

// One call of alcTovik: what it reads (as the block kernels take it; k is the
// call's own matrix) and the storage it holds. The storage slots start out
// null and are set as each request returns, so that release() frees exactly
// what was taken, however far the call got.
struct Call {
  int path;
  int threads;
  const corvane::Supervisor* sup;
  const int* p;  // the plain path reads the exponent through it, as calc_alc does
  int* Ki_bad;
  corvane::Batch in;
  bool ok;

  double* g;
  double* kxy;
  double* kx;
  double* ktKikx;
  void* scratch;  // as scratch_alloc returned it
  corvane::Team* team;
};

const corvane::Ops& kernel(int path) {
  if (path == ALC_PATH_AVX512) return corvane::ops_avx512();
  if (path == ALC_PATH_AVX2) return corvane::ops_avx2();
  return corvane::ops_portable();
}

void evaluate(void* data) {
  Call& c = *static_cast<Call*>(data);
  const corvane::Batch& b = c.in;
  const auto n = static_cast<std::uint32_t>(b.n);
  const auto nr = static_cast<std::uint32_t>(b.nr);

  // Every request comes before the first write to alc: a failed one leaves
  // alc as it was.
  c.g = new_vector(n);
  c.kxy = new_vector(nr);
  c.kx = new_vector(n);
  c.ktKikx = new_vector(nr);
  corvane::take_matrix(&c.in.k, nr, n);

  int path = alc_path_chosen(c.path, b.n, b.m, b.nr, b.p);
  // The building blocks read Ki by rows only, and know only the Gaussian.
  const bool blocks_can = b.Ki_cols == nullptr && b.family == CORVANE_GAUSS;
  if (path == ALC_PATH_PLAIN && !blocks_can) path = ALC_PATH_PORTABLE;
  if (path != ALC_PATH_PLAIN && b.nc > 0) {
    const corvane::Ops& ops = kernel(path);
    const corvane::Plan plan = corvane::plan_team(ops, b, c.threads);
    if (plan.bytes > 0) c.scratch = corvane::scratch_alloc(plan.bytes + kScratchAlign);
    if (c.scratch != nullptr) {
      const auto at = reinterpret_cast<std::uintptr_t>(c.scratch);
      void* aligned =
          reinterpret_cast<void*>((at + kScratchAlign - 1) / kScratchAlign * kScratchAlign);
      const bool finite = corvane::run_team(ops, b, plan, aligned, c.sup, c.Ki_bad != nullptr,
                                            &c.team);
      if (c.Ki_bad != nullptr) *c.Ki_bad = finite ? 0 : 1;
      return;
    }
    if (!blocks_can) {
      c.ok = false;
      return;
    }
  }

  covar(b.m, b.Xr, b.nr, b.X, b.n, b.d, b.k);
  for (int i = 0; i < b.nc; ++i) {
    double mui;
    calc_g_mui_kxy(b.m, b.Xc[i], b.X, b.n, b.Ki, b.Xr, b.nr, b.d, b.nug, c.g, &mui, c.kx,
                   c.kxy);
    calc_ktKikx(nullptr, b.nr, b.k, b.n, c.g, mui, c.kxy, nullptr, nullptr, c.ktKikx);
    b.alc[i] = calc_alc(b.nr, c.ktKikx, nullptr, b.vr, c.p, b.scale);
  }
}

// The workers go first: nothing they read may be released while they run.
void release(void* data) {
  Call& c = *static_cast<Call*>(data);
  corvane::team_stop(c.team);
  std::free(c.scratch);
  if (c.ktKikx != nullptr) R_chk_free(c.ktKikx);
  if (c.g != nullptr) R_chk_free(c.g);
  if (c.kx != nullptr) R_chk_free(c.kx);
  if (c.kxy != nullptr) R_chk_free(c.kxy);
  corvane::release_matrix(c.in.k);
}

}  // namespace

bool corvane::alc_run(const Options& opt, int m, double** X, double** Ki, double d,
                      double nug, int n, double scale, int nc, double** Xc, int nr,
                      double** Xr, const double* vr, const int* p, double* alc) {
  if (opt.Ki_bad != nullptr) *opt.Ki_bad = 0;
  Call c{opt.path,
         opt.threads,
         opt.sup,
         p,
         opt.Ki_cols != nullptr ? opt.Ki_bad : nullptr,
         Batch{m, X, Ki, opt.Ki_cols, d, nug, n, scale, nc, Xc, nr, Xr, vr, *p, nullptr, alc,
               opt.family, std::sqrt(d)},
         true,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr};
  with_release(evaluate, release, &c);
  return c.ok;
}

// The one place that decides how the candidates are evaluated. Wide vectors
// pay off where the products with Ki and k dominate; where the C library's exp
// and pow calls do (few design points, many reference points), the lower clock
// that heavy AVX-512 and AVX2 use brings on x86 costs more than the vectors
// save, and the baseline kernel is fastest.
extern "C" int alc_path_chosen(int path, int n, int m, int nr, int p) {
  if (path == ALC_PATH_PLAIN) return ALC_PATH_PLAIN;
  if (path != ALC_PATH_AUTO) return alc_path_available(path) ? path : ALC_PATH_PORTABLE;
  const long long products = (static_cast<long long>(n) + nr) * n;
  const long long calls = static_cast<long long>(n) + nr + (p == 0 || p == 1 ? 0 : nr);
  if (products < 32 * calls) return ALC_PATH_PORTABLE;
  if (alc_path_available(ALC_PATH_AVX512)) return ALC_PATH_AVX512;
  if (alc_path_available(ALC_PATH_AVX2)) return ALC_PATH_AVX2;
  return ALC_PATH_PORTABLE;
}

extern "C" void alcTovik_path(int path, int m, double** X, double** Ki, double d,
                              double nug, int n, double scale, int nc, double** Xc,
                              int nr, double** Xr, const double* vr, const int* p,
                              int /*aux*/, double* alc) {
  const corvane::Options opt{path, 1, nullptr, nullptr, CORVANE_GAUSS};
  corvane::alc_run(opt, m, X, Ki, d, nug, n, scale, nc, Xc, nr, Xr, vr, p, alc);
}

extern "C" void alcTovik_threads(int threads, int m, double** X, double** Ki, double d,
                                 double nug, int n, double scale, int nc, double** Xc,
                                 int nr, double** Xr, const double* vr, const int* p,
                                 int /*aux*/, double* alc) {
  const corvane::Options opt{ALC_PATH_AUTO, threads, nullptr, nullptr, CORVANE_GAUSS};
  corvane::alc_run(opt, m, X, Ki, d, nug, n, scale, nc, Xc, nr, Xr, vr, p, alc);
}

extern "C" void alcTovik(int m, double** X, double** Ki, double d, double nug, int n,
                         double scale, int nc, double** Xc, int nr, double** Xr,
                         const double* vr, const int* p, int aux, double* alc) {
  alcTovik_path(ALC_PATH_AUTO, m, X, Ki, d, nug, n, scale, nc, Xc, nr, Xr, vr, p, aux,
                alc);
}
