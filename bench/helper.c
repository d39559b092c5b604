/* Benchmark helpers, loaded beside the installed package:
 *  - bench_open: finds the package's exported building blocks in its shared
 *    library (they are visible symbols, though R resolves only the registered
 *    routine);
 *  - bench_plain: the plain per-candidate composition of those building blocks
 *    (calc_g_mui_kxy, calc_ktKikx, calc_alc for each candidate), the literal
 *    evaluation order;
 *  - bench_path: the package's driver on a given evaluation path;
 *  - bench_floor: the C library's exp and pow alone, as many calls as the
 *    criterion needs;
 *  - bench_now: a monotonic clock to the nanosecond (proc.time() counts whole
 *    milliseconds);
 *  - bench_blas: OpenBLAS's own account of its build and kernel, if R's BLAS
 *    is OpenBLAS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <Rinternals.h>

typedef void (*covar_fn)(int, double **, int, double **, int, double, double **);
typedef void (*terms_fn)(int, const double *, double **, int, double **, double **, int,
                         double, double, double *, double *, double *, double *);
typedef void (*reduce_fn)(const void *, int, double **, int, const double *, double,
                          const double *, const void *, const void *, double *);
typedef double (*alc_fn)(int, const double *, const void *, const double *, const int *,
                         double);
typedef void (*path_fn)(int, int, double **, double **, double, double, int, double, int,
                        double **, int, double **, const double *, const int *, int, double *);

static covar_fn covar_;
static terms_fn terms_;
static reduce_fn reduce_;
static alc_fn alc_;
static path_fn path_;
static int (*chosen_)(int, int, int, int, int);

void bench_open(char **lib, int *ok) {
  void *h = dlopen(lib[0], RTLD_NOW | RTLD_LOCAL);
  *ok = 0;
  if (h == NULL) return;
  covar_ = (covar_fn)dlsym(h, "covar");
  terms_ = (terms_fn)dlsym(h, "calc_g_mui_kxy");
  reduce_ = (reduce_fn)dlsym(h, "calc_ktKikx");
  alc_ = (alc_fn)dlsym(h, "calc_alc");
  path_ = (path_fn)dlsym(h, "alcTovik_path");
  chosen_ = (int (*)(int, int, int, int, int))dlsym(h, "alc_path_chosen");
  *ok = covar_ && terms_ && reduce_ && alc_ && path_ && chosen_;
}

/* The path the driver takes for a problem of these sizes. */
void bench_chosen(int *n, int *m, int *nr, int *p, int *path) {
  *path = chosen_(0, *n, *m, *nr, *p);
}

static double **rows(double *v, int r, int c) {
  double **p = malloc(sizeof(double *) * (r > 0 ? r : 1));
  for (int i = 0; i < r; i++) p[i] = v + (size_t)i * c;
  return p;
}

void bench_plain(double *X, int *n, int *m, double *Ki, double *d, double *nug, int *nc,
                 double *Xc, int *nr, double *Xr, double *scale, double *vr, int *p,
                 double *alc) {
  double **Xv = rows(X, *n, *m), **Kv = rows(Ki, *n, *n), **Cv = rows(Xc, *nc, *m),
         **Rv = rows(Xr, *nr, *m);
  double *kb = calloc((size_t)*nr * *n + 1, sizeof(double));
  double **k = rows(kb, *nr, *n);
  double *g = calloc(*n + 1, sizeof(double)), *kx = calloc(*n + 1, sizeof(double));
  double *kxy = calloc(*nr + 1, sizeof(double)), *red = calloc(*nr + 1, sizeof(double));
  covar_(*m, Rv, *nr, Xv, *n, *d, k);
  for (int i = 0; i < *nc; i++) {
    double mui;
    terms_(*m, Cv[i], Xv, *n, Kv, Rv, *nr, *d, *nug, g, &mui, kx, kxy);
    reduce_(NULL, *nr, k, *n, g, mui, kxy, NULL, NULL, red);
    alc[i] = alc_(*nr, red, NULL, vr, p, *scale);
  }
  free(Xv), free(Kv), free(Cv), free(Rv), free(kb), free(k);
  free(g), free(kx), free(kxy), free(red);
}

void bench_path(int *path, double *X, int *n, int *m, double *Ki, double *d, double *nug,
                int *nc, double *Xc, int *nr, double *Xr, double *scale, double *vr, int *p,
                double *alc) {
  double **Xv = rows(X, *n, *m), **Kv = rows(Ki, *n, *n), **Cv = rows(Xc, *nc, *m),
         **Rv = rows(Xr, *nr, *m);
  path_(*path, *m, Xv, Kv, *d, *nug, *n, *scale, *nc, Cv, *nr, Rv, vr, p, 0, alc);
  free(Xv), free(Kv), free(Cv), free(Rv);
}

/* nexp calls of exp and npow calls of pow with exponent p, on arguments in
 * the ranges the criterion sees; the results are summed so none is dropped. */
void bench_floor(double *nexp, double *npow, int *p, double *out) {
  double s = 0, x = -0.5, e = (double)*p;
  for (double i = 0; i < *nexp; i++) {
    s += exp(x);
    x = x < -20 ? -0.5 : x - 0.013;
  }
  x = 0.9;
  for (double i = 0; i < *npow; i++) {
    s += pow(x, e);
    x = x < 0.1 ? 0.9 : x - 0.0007;
  }
  *out = s;
}

void bench_now(double *t) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *t = (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* R links its BLAS into the process's global scope, so OpenBLAS's extensions
 * are found there when it is the BLAS; "" otherwise. */
SEXP bench_blas(void) {
  char *(*config)(void) = (char *(*)(void))dlsym(RTLD_DEFAULT, "openblas_get_config");
  char *(*core)(void) = (char *(*)(void))dlsym(RTLD_DEFAULT, "openblas_get_corename");
  char buf[512] = "";
  if (config != NULL)
    snprintf(buf, sizeof buf, "%s; kernel %s", config(), core != NULL ? core() : "?");
  return mkString(buf);
}
