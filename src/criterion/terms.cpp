#include "fpstrict.h"

#include "family/correlation.h"
#include "criterion/criterion.h"

extern "C" void calc_g_mui_kxy(int m, const double* x, double** X, int n, double** Ki,
                               double** Xr, int nr, double d, double nug, double* g,
                               double* mui, double* kx, double* kxy) {
  for (int i = 0; i < n; ++i) kx[i] = corvane::correlation(x, X[i], m, d);
  for (int i = 0; i < nr; ++i) kxy[i] = corvane::correlation(x, Xr[i], m, d);

  for (int i = 0; i < n; ++i) {
    const double* row = Ki[i];
    double s = 0.0;
    for (int j = 0; j < n; ++j) add_product(s, row[j], kx[j]);
    g[i] = s;
  }

  const double t = nug + 1.0;
  double q = 0.0;
  for (int j = 0; j < n; ++j) add_product(q, kx[j], g[j]);
  const double mu = t - q;
  *mui = mu;

  // One factor for all of g: the reciprocal is rounded, then negated by
  // subtraction from +0, and g is multiplied by it (not divided by -mui).
  if (n > 0) {
    const double f = 0.0 - (1.0 / mu);
    for (int i = 0; i < n; ++i) g[i] = g[i] * f;
  }
}
