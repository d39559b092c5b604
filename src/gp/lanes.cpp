/*
 * Picks, on each call, the table of kernels for the requested instruction set and forwards the C
 * entry points to it. The wrappers keep no state of their own; most of them settle empty sizes
 * before the kernel runs, either leaving the outputs untouched or writing the value of an empty
 * result.
 */
#include "fpstrict.h"

#include "gp/lanes.h"

#include "dispatch/dispatch.h"
#include "gp/lanes_ops.h"

const corvane::LanesOps& corvane::lanes_for(int path) {
  if (path == ALC_PATH_AUTO) {
    if (alc_path_available(ALC_PATH_AVX512)) return lanes_avx512();
    if (alc_path_available(ALC_PATH_AVX2)) return lanes_avx2();
    return lanes_portable();
  }
  // An explicit path that is unavailable drops straight to portable, not to the next narrower set:
  // AVX-512 asked for on an AVX2-only machine runs the portable kernels. Unknown values end there
  // too.
  if (path == ALC_PATH_AVX512 && alc_path_available(path)) return lanes_avx512();
  if (path == ALC_PATH_AVX2 && alc_path_available(path)) return lanes_avx2();
  return lanes_portable();
}

extern "C" int gp_lanes_width(void) { return corvane::kFitLanes; }

extern "C" void gp_lanes_scale(int path, const double* X, const double* root, int n, int m,
                               double* U) {
  if (n <= 0 || m <= 0) return;
  corvane::lanes_for(path).scale(X, root, n, m, U);
}

extern "C" void gp_lanes_correlation(int path, int family, const double* U, int n, int m,
                                     const double* kappa, double* K) {
  // Only n is tested: with m = 0 the kernel still writes kappa on the diagonal.
  if (n <= 0) return;
  corvane::lanes_for(path).correlation(family, U, n, m, kappa, K);
}

extern "C" void gp_lanes_cholesky(int path, const double* K, int n, double* R, int* fail) {
  // Cleared before the size test, so an empty factor reports success on every lane.
  for (int l = 0; l < corvane::kFitLanes; ++l) fail[l] = 0;
  if (n <= 0) return;
  corvane::lanes_for(path).cholesky(K, n, R, fail);
}

extern "C" void gp_lanes_gls(int path, const double* R, int n, const double* y, double* work,
                             double* res, double* mu, double* tau2) {
  corvane::lanes_for(path).gls(R, n, y, work, res, mu, tau2);
}

extern "C" void gp_lanes_inverse(int path, const double* R, int n, double* Z, double* Ki) {
  if (n <= 0) return;
  corvane::lanes_for(path).inverse(R, n, Z, Ki);
}

extern "C" void gp_lanes_solve_upper(int path, const double* R, int n, const double* b,
                                     double* x) {
  if (n <= 0) return;
  corvane::lanes_for(path).solve_upper(R, n, b, x);
}

extern "C" void gp_lanes_gradient(int path, int family, const double* U, int n, int m,
                                  const double* K, const double* Ki, const double* alpha,
                                  const double* tau2, double* out) {
  // Zeroed first because n <= 0 returns with these as the gradient; otherwise the kernel
  // overwrites them.
  for (int e = 0; e < m * corvane::kFitLanes; ++e) out[e] = 0.0;
  if (n <= 0 || m <= 0) return;
  corvane::lanes_for(path).gradient(family, U, n, m, K, Ki, alpha, tau2, out);
}

extern "C" void gp_lanes_logdet(int path, const double* R, int n, double* out) {
  // An empty sum of logs is 0, which stands when n <= 0.
  for (int l = 0; l < corvane::kFitLanes; ++l) out[l] = 0.0;
  if (n <= 0) return;
  corvane::lanes_for(path).logdet(R, n, out);
}
