#include "fpstrict.h"

#include "host/gradient.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include "criterion/gradient.h"
#include "host/args.h"

extern "C" SEXP alc_gradient_call_R(SEXP X, SEXP Ki, SEXP K, SEXP d, SEXP nug, SEXP Xcand,
                                    SEXP Xref, SEXP scale, SEXP vr, SEXP p, SEXP threads,
                                    SEXP kernel) {
  const corvane::host::Criterion c = corvane::host::need_criterion(
      X, Ki, d, nug, Xcand, Xref, scale, vr, p, threads, kernel);
  const int n = c.n, m = c.m, nc = c.nc, nr = c.nr;
  corvane::host::need_matrix(K, "K");
  if (Rf_nrows(K) != nr || Rf_ncols(K) != n)
    Rf_error("K must be %d x %d: a row per reference point, a column per design point", nr, n);

  // A non-finite Ki would spoil every value and derivative alike; refused
  // as alc() refuses it, before anything is allocated.
  const std::size_t Ki_count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  if (!corvane::host::all_finite(REAL(Ki), Ki_count, c.threads)) corvane::host::refuse_Ki();

  SEXP out = corvane::host::new_pair("value", "gradient");
  SEXP value = Rf_allocVector(REALSXP, nc);
  SET_VECTOR_ELT(out, 0, value);
  SEXP grad = Rf_allocMatrix(REALSXP, nc, m);
  SET_VECTOR_ELT(out, 1, grad);
  // No R from here until the result is handed back: the threads read and
  // write plain memory.
  const int ok = alc_gradient(c.threads, c.family, m, REAL(X), n, REAL(Ki), REAL(K), c.d,
                              c.nug, c.scale, nc, REAL(Xcand), nr, REAL(Xref), REAL(vr), c.p,
                              REAL(value), REAL(grad));
  if (!ok) Rf_error("cannot allocate the working memory for %d candidates", nc);
  UNPROTECT(1);
  return out;
}
