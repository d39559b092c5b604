#include "fpstrict.h"

#include "criterion/criterion.h"
#include "storage/guard.h"
#include "storage/matrix.h"

#include <R_ext/RS.h>

#include <cstdint>

namespace {

// Everything one call of alcTovik reads, and the working storage it holds.
// The storage slots start out null and are set as each request returns, so
// that release() frees exactly what was taken, however far the call got.
struct Call {
  int m;
  double** X;
  double** Ki;
  double d;
  double nug;
  int n;
  double scale;
  int nc;
  double** Xc;
  int nr;
  double** Xr;
  const double* vr;
  const int* p;
  double* alc;

  double* g;
  double* kxy;
  double* kx;
  double* ktKikx;
  double** k;
};

void evaluate(void* data) {
  Call& c = *static_cast<Call*>(data);
  const auto n = static_cast<std::uint32_t>(c.n);
  const auto nr = static_cast<std::uint32_t>(c.nr);

  // Every request comes before the first write to alc: a failed one leaves
  // alc as it was.
  c.g = new_vector(n);
  c.kxy = new_vector(nr);
  c.kx = new_vector(n);
  c.ktKikx = new_vector(nr);
  corvane::take_matrix(&c.k, nr, n);

  covar(c.m, c.Xr, c.nr, c.X, c.n, c.d, c.k);

  for (int i = 0; i < c.nc; ++i) {
    double mui;
    calc_g_mui_kxy(c.m, c.Xc[i], c.X, c.n, c.Ki, c.Xr, c.nr, c.d, c.nug, c.g, &mui, c.kx,
                   c.kxy);
    calc_ktKikx(nullptr, c.nr, c.k, c.n, c.g, mui, c.kxy, nullptr, nullptr, c.ktKikx);
    c.alc[i] = calc_alc(c.nr, c.ktKikx, nullptr, c.vr, c.p, c.scale);
  }
}

void release(void* data) {
  Call& c = *static_cast<Call*>(data);
  if (c.ktKikx != nullptr) R_chk_free(c.ktKikx);
  if (c.g != nullptr) R_chk_free(c.g);
  if (c.kx != nullptr) R_chk_free(c.kx);
  if (c.kxy != nullptr) R_chk_free(c.kxy);
  corvane::release_matrix(c.k);
}

}  // namespace

extern "C" void alcTovik(int m, double** X, double** Ki, double d, double nug, int n,
                         double scale, int nc, double** Xc, int nr, double** Xr,
                         const double* vr, const int* p, int /*aux*/, double* alc) {
  Call c{m,  X,  Ki, d,  nug, n,       scale,   nc,      Xc,     nr,
         Xr, vr, p,  alc, nullptr, nullptr, nullptr, nullptr, nullptr};
  corvane::with_release(evaluate, release, &c);
}
