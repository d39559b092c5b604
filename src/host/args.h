// Room host/: the R glue alone, the .C and .Call routines, their argument
// checks and registration. It is the top room: it may include every other,
// and none includes it (the rooms' order: tests/structure/rooms.sh).
//
// The argument checks of the .Call routines, each raising an R error that
// names the argument before the routine takes any storage, the lists they
// return, and the row-major copies of R's matrices they work on.
#ifndef CORVANE_HOST_ARGS_H
#define CORVANE_HOST_ARGS_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <cstddef>

#include "family/correlation.h"

namespace corvane {
namespace host {

// Whether each of the count doubles at x is finite, the pass shared among up
// to `threads` threads for large counts (host/call.cpp).
bool all_finite(const double* x, std::size_t count, int threads);

// Raises the error of a Ki with a value that is not finite.
[[noreturn]] void refuse_Ki();

inline void need_matrix(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("%s must be a double matrix", name);
}

inline double need_scalar(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) Rf_error("%s must be one double", name);
  return REAL(x)[0];
}

inline int need_int(SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
    Rf_error("%s must be one integer, not NA", name);
  return INTEGER(x)[0];
}

inline int need_threads(SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
      INTEGER(x)[0] < 1)
    Rf_error("%s must be one integer of at least 1", name);
  return INTEGER(x)[0];
}

// A correlation family's code: CORVANE_GAUSS, CORVANE_MATERN5_2 or
// CORVANE_MATERN3_2.
inline int need_family(SEXP x, const char* name) {
  const int f = TYPEOF(x) == INTSXP && XLENGTH(x) == 1 ? INTEGER(x)[0] : NA_INTEGER;
  if (f != CORVANE_GAUSS && f != CORVANE_MATERN5_2 && f != CORVANE_MATERN3_2)
    Rf_error("%s must be one integer: 0 (gauss), 1 (matern5_2) or 2 (matern3_2)", name);
  return f;
}

// A new list of two slots named a and b, protected: the caller unprotects it.
inline SEXP new_pair(const char* a, const char* b) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar(a));
  SET_STRING_ELT(names, 1, Rf_mkChar(b));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(1);
  return out;
}

// The rows of R's column-major rows x cols matrix, row-major in R's transient
// storage (released when the call returns or jumps); with divisor, column j
// divided by divisor[j], as R's x / rep(divisor, each = rows) divides it.
inline double* row_major(SEXP x, const double* divisor = nullptr) {
  const std::size_t r = static_cast<std::size_t>(Rf_nrows(x));
  const std::size_t c = static_cast<std::size_t>(Rf_ncols(x));
  double* v = reinterpret_cast<double*>(R_alloc(r * c > 0 ? r * c : 1, sizeof(double)));
  const double* from = REAL(x);
  // Column by column, each column's divisions two at a time (one division
  // per element, rounded as a scalar one).
  typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
  for (std::size_t j = 0; j < c; ++j) {
    const double* col = from + j * r;
    if (divisor == nullptr) {
      for (std::size_t i = 0; i < r; ++i) v[i * c + j] = col[i];
    } else {
      const double dj = divisor[j];
      std::size_t i = 0;
      for (; i + 2 <= r; i += 2) {
        const Pair q = Pair{col[i], col[i + 1]} / dj;
        v[i * c + j] = q[0];
        v[(i + 1) * c + j] = q[1];
      }
      for (; i < r; ++i) v[i * c + j] = col[i] / dj;
    }
  }
  return v;
}

// What the criterion's routines take: a design X (n x m) with its Ki
// (n x n), candidates Xcand (nc x m) and reference points Xref (nr x m,
// nr >= 1), scalars d, nug and scale, vr (nr doubles), the exponent p, a
// thread count and a family.
struct Criterion {
  int n, m, nc, nr;
  double d, nug, scale;
  int p, threads, family;
};

inline Criterion need_criterion(SEXP X, SEXP Ki, SEXP d, SEXP nug, SEXP Xcand, SEXP Xref,
                                SEXP scale, SEXP vr, SEXP p, SEXP threads, SEXP kernel) {
  need_matrix(X, "X");
  need_matrix(Ki, "Ki");
  need_matrix(Xcand, "Xcand");
  need_matrix(Xref, "Xref");
  Criterion c;
  c.n = Rf_nrows(X), c.m = Rf_ncols(X);
  c.nc = Rf_nrows(Xcand), c.nr = Rf_nrows(Xref);
  const int n = c.n, m = c.m;
  if (Rf_nrows(Ki) != n || Rf_ncols(Ki) != n)
    Rf_error("Ki must be %d x %d, as X has %d rows", n, n, n);
  if (Rf_ncols(Xcand) != m) Rf_error("Xcand must have %d columns, as X has", m);
  if (Rf_ncols(Xref) != m) Rf_error("Xref must have %d columns, as X has", m);
  if (c.nr < 1) Rf_error("Xref must have at least one row");
  c.d = need_scalar(d, "d");
  c.nug = need_scalar(nug, "nug");
  c.scale = need_scalar(scale, "scale");
  if (TYPEOF(vr) != REALSXP || XLENGTH(vr) != c.nr)
    Rf_error("vr must be a double vector of length %d, one per row of Xref", c.nr);
  c.p = need_int(p, "p");
  c.threads = need_threads(threads, "threads");
  c.family = need_family(kernel, "kernel");
  return c;
}

}  // namespace host
}  // namespace corvane

#endif  // CORVANE_HOST_ARGS_H
