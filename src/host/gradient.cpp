#include "fpstrict.h"

#include "host/gradient.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include "criterion/gradient.h"

namespace {

void need_matrix(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("%s must be a double matrix", name);
}

double need_double(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) Rf_error("%s must be one double", name);
  return REAL(x)[0];
}

int need_integer(SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
    Rf_error("%s must be one integer, not NA", name);
  return INTEGER(x)[0];
}

}  // namespace

extern "C" SEXP alc_gradient_call_R(SEXP X, SEXP Ki, SEXP K, SEXP d, SEXP nug, SEXP Xcand,
                                    SEXP Xref, SEXP scale, SEXP vr, SEXP p, SEXP threads,
                                    SEXP kernel) {
  need_matrix(X, "X");
  need_matrix(Ki, "Ki");
  need_matrix(K, "K");
  need_matrix(Xcand, "Xcand");
  need_matrix(Xref, "Xref");
  const int n = Rf_nrows(X), m = Rf_ncols(X);
  const int nc = Rf_nrows(Xcand), nr = Rf_nrows(Xref);
  if (Rf_nrows(Ki) != n || Rf_ncols(Ki) != n)
    Rf_error("Ki must be %d x %d, as X has %d rows", n, n, n);
  if (Rf_ncols(Xcand) != m) Rf_error("Xcand must have %d columns, as X has", m);
  if (Rf_ncols(Xref) != m) Rf_error("Xref must have %d columns, as X has", m);
  if (nr < 1) Rf_error("Xref must have at least one row");
  if (Rf_nrows(K) != nr || Rf_ncols(K) != n)
    Rf_error("K must be %d x %d: a row per reference point, a column per design point", nr, n);
  const double dv = need_double(d, "d"), nugv = need_double(nug, "nug");
  const double scalev = need_double(scale, "scale");
  if (TYPEOF(vr) != REALSXP || XLENGTH(vr) != nr)
    Rf_error("vr must be a double vector of length %d, one per row of Xref", nr);
  const int pv = need_integer(p, "p");
  const int nthreads = need_integer(threads, "threads");
  if (nthreads < 1) Rf_error("threads must be at least 1");
  const int family = need_integer(kernel, "kernel");
  if (family < 0 || family > 2) Rf_error("kernel must be 0, 1 or 2");

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("value"));
  SET_STRING_ELT(names, 1, Rf_mkChar("gradient"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP value = Rf_allocVector(REALSXP, nc);
  SET_VECTOR_ELT(out, 0, value);
  SEXP grad = Rf_allocMatrix(REALSXP, nc, m);
  SET_VECTOR_ELT(out, 1, grad);
  // No R from here until the result is handed back: the threads read and
  // write plain memory.
  const int ok = alc_gradient(nthreads, family, m, REAL(X), n, REAL(Ki), REAL(K), dv, nugv, scalev, nc,
                              REAL(Xcand), nr, REAL(Xref), REAL(vr), pv, REAL(value),
                              REAL(grad));
  if (!ok) Rf_error("cannot allocate the working memory for %d candidates", nc);
  UNPROTECT(2);
  return out;
}
