/*
 * Six .Call routines hand R's column-major matrices to the gp_ numerics in place, without copying
 * the inputs. Each takes its dimensions from need_square or need_matrix, protects a fresh result,
 * draws any scratch from workspace and lets the numerics write straight into the result. The upper
 * factor that algebra_chol_R returns is the R that the solve, inverse, explained and gls routines
 * take; algebra_matvec_R needs no factor.
 */
#include "fpstrict.h"

#include "host/algebra.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cmath>
#include <cstddef>

#include "criterion/criterion.h"
#include "gp/algebra.h"
#include "host/args.h"

// The R glue of the fits' dense algebra: arguments checked, results and
// workspace allocated before any work starts, then plain numerics, which
// call nothing of R.

namespace {

// The type test comes first, so an integer matrix is refused rather than converted and callers may
// use REAL on x. A 0 x 0 matrix passes and gives 0, while a 3 x 2 one raises the second error.
int need_square(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("%s must be a double matrix", name);
  const int n = Rf_nrows(x);
  if (Rf_ncols(x) != n) Rf_error("%s must be square, not %d x %d", name, n, Rf_ncols(x));
  return n;
}

// Scratch in R's transient storage: R reclaims it when the .Call ends, by return or by error, so
// no caller frees it. A count of 0 still takes one double, which keeps the pointer non-null.
double* workspace(std::size_t count) {
  return reinterpret_cast<double*>(R_alloc(count > 0 ? count : 1, sizeof(double)));
}

}  // namespace

extern "C" SEXP algebra_chol_R(SEXP K, SEXP threads) {
  const int n = need_square(K, "K");
  const int nthreads = corvane::host::need_threads(threads, "threads");
  // Protected because the R_alloc inside workspace can trigger a garbage collection.
  SEXP R = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  double* work = workspace(gp_cholesky_work(n));
  const int failed = gp_cholesky(ALC_PATH_AUTO, REAL(K), n, nthreads, work, REAL(R));
  UNPROTECT(1);
  // The caller tells failure from success by type: an integer scalar instead of a double matrix.
  // The matrix is already unprotected and must not be used after this allocation.
  if (failed) return Rf_ScalarInteger(failed);
  return R;
}

extern "C" SEXP algebra_solve_R(SEXP R, SEXP B, SEXP transpose, SEXP threads) {
  const int n = need_square(R, "R");
  if (TYPEOF(B) != REALSXP) Rf_error("B must be double");
  const bool matrix = Rf_isMatrix(B);
  // A matrix is judged by its rows, a plain vector by its whole length: with n = 3, a 3 x 2 matrix
  // passes but a vector of 6 is refused.
  if (matrix ? Rf_nrows(B) != n : XLENGTH(B) != n)
    Rf_error("B must have %d rows (or elements), as R has", n);
  if (TYPEOF(transpose) != LGLSXP || XLENGTH(transpose) != 1 ||
      LOGICAL(transpose)[0] == NA_LOGICAL)
    Rf_error("transpose must be TRUE or FALSE");
  const int nthreads = corvane::host::need_threads(threads, "threads");
  const int nrhs = matrix ? Rf_ncols(B) : 1;
  SEXP X = PROTECT(matrix ? Rf_allocMatrix(REALSXP, n, nrhs) : Rf_allocVector(REALSXP, n));
  if (LOGICAL(transpose)[0]) {
    // Below four right-hand sides only workspace's one-double minimum is taken, so this 4 must
    // stay in step with when gp_solve_lower uses work.
    double* work = workspace(nrhs >= 4 ? gp_solve_work(n, nrhs) : 0);
    gp_solve_lower(ALC_PATH_AUTO, REAL(R), n, REAL(B), nrhs, nthreads, work, REAL(X));
  } else {
    gp_solve_upper(REAL(R), n, REAL(B), nrhs, nthreads, REAL(X));
  }
  UNPROTECT(1);
  return X;
}

extern "C" SEXP algebra_inverse_R(SEXP R, SEXP threads) {
  const int n = need_square(R, "R");
  const int nthreads = corvane::host::need_threads(threads, "threads");
  const std::size_t nn = static_cast<std::size_t>(n);
  const double* r = REAL(R);
  // Runs before the allocation and reads just the upper triangle, so entries below the diagonal
  // may hold anything. Writing !(x > 0) also catches a NaN diagonal; an infinite one passes that
  // test and is caught by the isfinite loop. Indices are size_t because j * nn can pass the int
  // range, as at n = 50000.
  for (std::size_t j = 0; j < nn; ++j) {
    const double* col = r + j * nn;
    if (!(col[j] > 0)) Rf_error("R must have a positive diagonal (R[%d, %d] is not)",
                                static_cast<int>(j) + 1, static_cast<int>(j) + 1);
    for (std::size_t i = 0; i <= j; ++i)
      if (!std::isfinite(col[i])) Rf_error("R must be finite (R[%d, %d] is not)",
                                           static_cast<int>(i) + 1, static_cast<int>(j) + 1);
  }
  SEXP Ki = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  double* work = workspace(gp_solve_work(n, n));
  gp_inverse(ALC_PATH_AUTO, r, n, nthreads, work, REAL(Ki));
  UNPROTECT(1);
  return Ki;
}

extern "C" SEXP algebra_explained_R(SEXP R, SEXP k, SEXP threads) {
  const int n = need_square(R, "R");
  corvane::host::need_matrix(k, "k");
  if (Rf_ncols(k) != n) Rf_error("k must have %d columns, as R has rows", n);
  const int nthreads = corvane::host::need_threads(threads, "threads");
  const int rows = Rf_nrows(k);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, rows));
  // Each row of k counts as one right-hand side: with n = 5, a 3 x 5 k sizes the scratch for 3 and
  // returns 3 values.
  double* work = workspace(gp_solve_work(n, rows));
  gp_explained(ALC_PATH_AUTO, REAL(R), n, REAL(k), rows, nthreads, work, REAL(out));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP algebra_matvec_R(SEXP A, SEXP x, SEXP threads) {
  corvane::host::need_matrix(A, "A");
  const int cols = Rf_ncols(A);
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != cols)
    Rf_error("x must be a double vector of length %d, ncol(A)", cols);
  const int nthreads = corvane::host::need_threads(threads, "threads");
  const int rows = Rf_nrows(A);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, rows));
  gp_matvec(REAL(A), rows, cols, REAL(x), nthreads, REAL(out));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP algebra_gls_R(SEXP R, SEXP y) {
  const int n = need_square(R, "R");
  // need_square accepts a 0 x 0 matrix, so the empty case is turned away here.
  if (n < 1) Rf_error("R must have at least one row");
  if (TYPEOF(y) != REALSXP || XLENGTH(y) != n)
    Rf_error("y must be a double vector of length %d, nrow(R)", n);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("mu"));
  SET_STRING_ELT(names, 1, Rf_mkChar("tau2"));
  SET_STRING_ELT(names, 2, Rf_mkChar("res"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  // Each new vector goes into the protected list before the next allocation, so mu, tau2 and res
  // need no PROTECT of their own.
  SEXP mu = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 0, mu);
  SEXP tau2 = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 1, tau2);
  SEXP res = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 2, res);
  // Widening n before doubling keeps the product out of int arithmetic, which would overflow from
  // n = 2^30.
  double* work = workspace(2 * static_cast<std::size_t>(n));
  gp_gls(REAL(R), n, REAL(y), work, REAL(res), REAL(mu), REAL(tau2));
  UNPROTECT(2);
  return out;
}
