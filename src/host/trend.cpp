/*
 * Gives R the criterion for a fit with a trend, one value per row of Xc. The shapes are tied
 * together before any storage is taken, the points are laid out by rows, and trend_alc() writes
 * into the result vector while a Watch handles interrupts and progress between pieces of work.
 */
#include "fpstrict.h"

#include "host/trend.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cstddef>

#include "criterion/trend.h"
#include "host/args.h"
#include "host/watch.h"

namespace {

void need_shape(SEXP x, const char* name, int rows, int cols) {
  corvane::host::need_matrix(x, name);
  if (Rf_nrows(x) != rows || Rf_ncols(x) != cols)
    Rf_error("%s must be a %d x %d double matrix", name, rows, cols);
}

// Tests type and length, not the values; a single number is not recycled to count.
void need_doubles(SEXP x, const char* name, int count) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != count)
    Rf_error("%s must be a double vector of length %d", name, count);
}

}  // namespace

extern "C" SEXP trend_alc_R(SEXP Xc, SEXP Xr, SEXP family, SEXP d, SEXP S, SEXP A,
                            SEXP nug, SEXP W, SEXP Ar, SEXP V, SEXP weights, SEXP threads,
                            SEXP progress) {
  corvane::host::need_matrix(Xc, "Xc");
  corvane::host::need_matrix(Xr, "Xr");
  const int nc = Rf_nrows(Xc), m = Rf_ncols(Xc), nr = Rf_nrows(Xr);
  if (Rf_ncols(Xr) != m) Rf_error("Xr must have %d columns, as Xc has", m);
  if (nr < 1) Rf_error("Xr must have at least one row");
  const int fam = corvane::host::need_family(family, "family");
  const double dv = corvane::host::need_scalar(d, "d");
  // dv - dv is 0 for a finite number but NaN for infinity, and NaN != 0 is true, so +Inf is
  // refused; NaN already fails the first test.
  if (!(dv > 0.0) || dv - dv != 0.0) Rf_error("d must be positive and finite");
  corvane::host::need_matrix(W, "W");
  corvane::host::need_matrix(Ar, "Ar");
  // W sets n and Ar sets p; S must then have as many rows as W, and A as many as Ar.
  const int n = Rf_nrows(W), p = Rf_nrows(Ar);
  need_shape(W, "W", n, nr);
  need_shape(Ar, "Ar", p, nr);
  need_shape(S, "S", n, nc);
  need_shape(A, "A", p, nc);
  need_doubles(nug, "nug", nc);
  need_doubles(V, "V", nr);
  if (weights != R_NilValue) need_doubles(weights, "weights", nr);
  const int nthreads = corvane::host::need_threads(threads, "threads");
  if (progress != R_NilValue && !Rf_isFunction(progress))
    Rf_error("progress must be NULL or a function");

  // Every piece of storage is R's transient one (released when the call
  // returns or jumps): nothing with a destructor lives across the
  // supervisor's calls into R.
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nc));
  // R stores points by columns; here each point's m coordinates are put side by side.
  const double* xc = corvane::host::row_major(Xc);
  const double* xr = corvane::host::row_major(Xr);
  double* work =
      reinterpret_cast<double*>(R_alloc(trend_alc_work(n, p, nr), sizeof(double)));
  corvane::host::Watch watch = corvane::host::new_watch(progress);
  const corvane::Supervisor sup{corvane::host::check, &watch};
  trend_alc(fam, m, dv, xc, nc, xr, nr, n, p, REAL(S), REAL(A), REAL(nug), REAL(W),
            REAL(Ar), REAL(V), weights == R_NilValue ? nullptr : REAL(weights), nthreads,
            &sup, work, REAL(out));
  // finish() may run R code, so out is still protected here.
  corvane::host::finish(watch);
  UNPROTECT(1);
  return out;
}
