/* A plain evaluation of the criterion, one rounded double operation per step,
 * on flat row-major arrays: the order the package's routine must reproduce bit
 * for bit. Built apart from the package, without contraction. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <math.h>
#include <stdlib.h>

static double corr(const double *a, const double *b, int m, double d) {
  double s = 0.0;
  for (int c = 0; c < m; c++) {
    double t = a[c] - b[c];
    t = t * t;
    s = s + t;
  }
  return exp(0.0 - s / d);
}

void ref_alc(double *X, int *pn, int *pm, double *Ki, double *pd, double *pnug, int *pnc,
             double *Xc, int *pnr, double *Xr, double *pscale, double *vr, int *pp,
             double *alc) {
  const int n = *pn, m = *pm, nc = *pnc, nr = *pnr;
  const double d = *pd, nug = *pnug, scale = *pscale, e = (double)*pp;
  double *kx = calloc(n + 1, sizeof(double)), *g = calloc(n + 1, sizeof(double));
  double *kxy = calloc(nr + 1, sizeof(double));
  for (int c = 0; c < nc; c++) {
    const double *x = Xc + (size_t)c * m;
    for (int i = 0; i < n; i++) kx[i] = corr(x, X + (size_t)i * m, m, d);
    for (int i = 0; i < nr; i++) kxy[i] = corr(x, Xr + (size_t)i * m, m, d);
    for (int i = 0; i < n; i++) {
      double s = 0.0;
      for (int j = 0; j < n; j++) s = s + Ki[(size_t)i * n + j] * kx[j];
      g[i] = s;
    }
    double q = 0.0;
    for (int j = 0; j < n; j++) q = q + kx[j] * g[j];
    const double mui = (nug + 1.0) - q;
    const double f = 0.0 - 1.0 / mui;
    for (int i = 0; i < n; i++) g[i] = g[i] * f;
    double sum = 0.0;
    for (int i = 0; i < nr; i++) {
      double s = 0.0;
      for (int j = 0; j < n; j++)
        s = s + corr(Xr + (size_t)i * m, X + (size_t)j * m, m, d) * g[j];
      const double red = ((kxy[i] * kxy[i]) / mui) + (((s + s) * kxy[i]) + ((s * s) * mui));
      sum = sum + pow((1.0 - vr[i]) - red * scale, e);
    }
    alc[c] = sum / (double)nr;
  }
  free(kx);
  free(g);
  free(kxy);
}
