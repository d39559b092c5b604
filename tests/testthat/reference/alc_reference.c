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

#include <R_ext/Rdynload.h>

/* family 0: Gaussian; 1 and 2: Matern 5/2 and 3/2, the products over the
 * inputs of 1 + x (sqrt5 + 5/3 x) or 1 + sqrt3 x times exp(0 - k sum x), with
 * x = |a - b| / sqrt(d) per input. The Gaussian family takes the C library's
 * exp, the Matern families the package's own (measured against MPFR in the
 * native suite), which the package lends to C code. */
static int family = 0;

static double own_exp(double x) {
  static void (*exp_vector)(double *, int) = NULL;
  if (exp_vector == NULL)
    exp_vector = (void (*)(double *, int))R_GetCCallable("Corvane", "own_exp_vector");
  exp_vector(&x, 1);
  return x;
}

static double corr(const double *a, const double *b, int m, double d) {
  if (family != 0) {
    const double k = family == 1 ? sqrt(5.0) : sqrt(3.0), r = sqrt(d);
    double s = 0.0, poly = 1.0;
    for (int c = 0; c < m; c++) {
      const double x = fabs(a[c] - b[c]) / r;
      s = s + x;
      poly = poly * (family == 1 ? 1.0 + x * (k + (5.0 / 3.0) * x) : 1.0 + k * x);
    }
    return poly * own_exp(0.0 - k * s);
  }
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
             double *alc, int *pfamily) {
  family = *pfamily;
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
