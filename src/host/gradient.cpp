/*
 * Bridges R's .Call interface to three numerical kernels: a criterion with its gradient at
 * candidate points, the triangular solve whose result it reads, and the step that enlarges both
 * the factor and those solves by one design point. The W of gp_cross_solve_R goes into
 * alc_gradient_call_R; after a pick, gp_append_R returns the larger R and W. Each routine checks
 * its arguments, allocates R objects, then hands raw pointers to the kernel. A failed check ends
 * in Rf_error, which does not return, so later lines rely on it.
 */
#include "fpstrict.h"

#include "host/gradient.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cmath>
#include <cstddef>

#include "criterion/gradient.h"
#include "gp/gp.h"
#include "host/args.h"
#include "threads/pool.h"

namespace {

// R: a square double matrix; its order.
int need_factor(SEXP R) {
  corvane::host::need_matrix(R, "R");
  const int n = Rf_nrows(R);
  if (Rf_ncols(R) != n) Rf_error("R must be square, not %d x %d", n, Rf_ncols(R));
  return n;
}

void need_doubles(SEXP x, const char* name, int count, const char* what) {
  // The type must match exactly: an integer vector is refused, not coerced, because the callers
  // take REAL() of it.
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != count)
    Rf_error("%s must be a double vector of length %d, %s", name, count, what);
}

}  // namespace

extern "C" SEXP alc_gradient_call_R(SEXP X, SEXP R, SEXP W, SEXP d, SEXP nug, SEXP Xcand,
                                    SEXP Xref, SEXP vr, SEXP threads, SEXP kernel,
                                    SEXP gradient, SEXP weights) {
  using namespace corvane::host;
  need_matrix(X, "X");
  need_matrix(W, "W");
  need_matrix(Xcand, "Xcand");
  need_matrix(Xref, "Xref");
  const int n = Rf_nrows(X), m = Rf_ncols(X);
  if (need_factor(R) != n) Rf_error("R must be %d x %d, as X has %d rows", n, n, n);
  const int nc = Rf_nrows(Xcand), nr = Rf_nrows(Xref);
  if (Rf_ncols(Xcand) != m) Rf_error("Xcand must have %d columns, as X has", m);
  if (Rf_ncols(Xref) != m) Rf_error("Xref must have %d columns, as X has", m);
  if (nr < 1) Rf_error("Xref must have at least one row");
  if (Rf_nrows(W) != n || Rf_ncols(W) != nr)
    Rf_error("W must be %d x %d: a row per design point, a column per reference point", n,
             nr);
  const double dv = need_scalar(d, "d");
  // NaN makes the comparison false, so the negated form refuses it along with zero and negatives.
  if (!(dv > 0) || !std::isfinite(dv)) Rf_error("d must be one positive finite double");
  // nug: one for every candidate, or one per candidate (noise that changes
  // over the inputs).
  if (TYPEOF(nug) != REALSXP || (XLENGTH(nug) != 1 && XLENGTH(nug) != nc))
    Rf_error("nug must be one double, or one per row of Xcand");
  const double* cand_nug = XLENGTH(nug) == 1 ? nullptr : REAL(nug);
  // With no candidates, nug may have length 0 and still pass the test above, so its first element
  // is read only if there is one.
  const double nv = XLENGTH(nug) > 0 ? REAL(nug)[0] : 0.0;
  for (R_xlen_t j = 0; j < XLENGTH(nug); ++j)
    if (!(REAL(nug)[j] >= 0) || !std::isfinite(REAL(nug)[j]))
      Rf_error("nug must be finite and >= 0");
  need_doubles(vr, "vr", nr, "one per row of Xref");
  const int T = need_threads(threads, "threads");
  const int family = need_family(kernel, "kernel");
  if (TYPEOF(gradient) != LGLSXP || XLENGTH(gradient) != 1 || LOGICAL(gradient)[0] == NA_LOGICAL)
    Rf_error("gradient must be TRUE or FALSE");
  const bool want = LOGICAL(gradient)[0] != 0;
  const double* wts = nullptr;
  if (weights != R_NilValue) {
    need_doubles(weights, "weights", nr, "one per row of Xref");
    wts = REAL(weights);
    double sum = 0.0;
    for (int i = 0; i < nr; ++i) {
      if (!(wts[i] >= 0) || !std::isfinite(wts[i]))
        Rf_error("weights must be finite and >= 0");
      sum = sum + wts[i];
    }
    // Finite weights can still add up to infinity, such as two of 1e308, and weights that are all
    // zero give no mean.
    if (!(sum > 0) || !std::isfinite(sum))
      Rf_error("weights must have a positive finite sum");
  }
  // A non-finite factor or W would spoil every value and derivative alike:
  // refused as alc() refuses a non-finite Ki, before anything is allocated.
  // Only R's upper triangle is read, so only it is checked.
  const double* Rp = REAL(R);
  // Column j of the upper triangle is j + 1 entries from offset j * n: for n = 3, the checks cover
  // 1, 2 and 3 entries at offsets 0, 3 and 6.
  for (int j = 0; j < n; ++j)
    if (!all_finite(Rp + static_cast<std::size_t>(j) * n, static_cast<std::size_t>(j) + 1, 1))
      Rf_errorcall(R_NilValue, "`R` must be free of NA, NaN and infinite values.");
  if (!all_finite(REAL(W), static_cast<std::size_t>(n) * static_cast<std::size_t>(nr), T))
    Rf_errorcall(R_NilValue, "`W` must be free of NA, NaN and infinite values.");

  // new_pair() leaves the list protected, which the one UNPROTECT at the end balances. Each result
  // goes into the list as soon as it is allocated, so it needs no protection of its own.
  SEXP out = new_pair("value", "gradient");
  SEXP value = Rf_allocVector(REALSXP, nc);
  SET_VECTOR_ELT(out, 0, value);
  double* g = nullptr;
  if (want) {
    SEXP grad = Rf_allocMatrix(REALSXP, nc, m);
    SET_VECTOR_ELT(out, 1, grad);
    g = REAL(grad);
  }
  // No R from here until the result is handed back: the threads read and
  // write plain memory.
  const int ok = alc_gradient_weighted(T, family, m, REAL(X), n, REAL(R), REAL(W), dv, nv,
                                       cand_nug, wts, nc, REAL(Xcand), nr, REAL(Xref),
                                       REAL(vr), REAL(value), g);
  if (!ok) Rf_error("cannot allocate the working memory for %d candidates", nc);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP gp_cross_solve_R(SEXP R, SEXP K, SEXP threads) {
  const int n = need_factor(R);
  corvane::host::need_matrix(K, "K");
  if (Rf_ncols(K) != n) Rf_error("K must have %d columns, one per design point", n);
  const int nr = Rf_nrows(K);
  const int T = corvane::host::need_threads(threads, "threads");
  SEXP W = PROTECT(Rf_allocMatrix(REALSXP, n, nr));
  // Work space is at most 64 blocks of n doubles: T = 100 and n = 500 give 64 * 500 = 32000. The
  // kernel is passed T itself, so it must keep to the same limit.
  const int parts = T < 64 ? T : 64;
  const std::size_t cells = static_cast<std::size_t>(parts) * static_cast<std::size_t>(n);
  // For n = 0 one double is still taken. R releases this storage when the call returns or an error
  // leaves it.
  double* work = reinterpret_cast<double*>(R_alloc(cells > 0 ? cells : 1, sizeof(double)));
  gp_cross_solve(REAL(R), static_cast<std::size_t>(n), REAL(K), static_cast<std::size_t>(nr),
                 T, work, REAL(W));
  UNPROTECT(1);
  return W;
}

extern "C" SEXP gp_append_R(SEXP R, SEXP W, SEXP k, SEXP kr, SEXP nug, SEXP threads) {
  const int n = need_factor(R);
  // The new factor has order n + 1, which would overflow an int at this size.
  if (n == 2147483647) Rf_error("R must have fewer than 2^31 - 1 rows");
  corvane::host::need_matrix(W, "W");
  if (Rf_nrows(W) != n) Rf_error("W must have %d rows, as R has", n);
  const int nr = Rf_ncols(W);
  need_doubles(k, "k", n, "nrow(R)");
  need_doubles(kr, "kr", nr, "ncol(W)");
  const double nv = corvane::host::need_scalar(nug, "nug");
  if (!(nv >= 0) || !std::isfinite(nv)) Rf_error("nug must be one finite double >= 0");
  const int T = corvane::host::need_threads(threads, "threads");

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* nm[] = {"R", "W", "s", "mu"};
  for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(nm[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP s = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 2, s);
  // For R = [1], k = 0.6 and nug = 0, s is 0.6 and mu is 1 - 0.36 = 0.64, so the new diagonal
  // entry is 0.8.
  const double mu = gp_append_variance(REAL(R), REAL(k), static_cast<std::size_t>(n), nv,
                                       REAL(s));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(mu));
  // mu goes under a square root on the new diagonal, so zero, negative, NaN and infinite values
  // stop here. Slots 0 and 1 then keep the NULL of a fresh list, while s and mu are still
  // returned.
  if (mu > 0 && std::isfinite(mu)) {
    SEXP R_new = Rf_allocMatrix(REALSXP, n + 1, n + 1);
    SET_VECTOR_ELT(out, 0, R_new);
    SEXP W_new = Rf_allocMatrix(REALSXP, n + 1, nr);
    SET_VECTOR_ELT(out, 1, W_new);
    gp_append(REAL(R), REAL(W), REAL(s), REAL(kr), mu, static_cast<std::size_t>(n),
              static_cast<std::size_t>(nr), T, REAL(R_new), REAL(W_new));
  }
  UNPROTECT(2);
  return out;
}
