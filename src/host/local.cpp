/*
 * Runs the local prediction at the sites of Xnew for R. The arguments are checked first; then the
 * result vectors are allocated, and Problem and Result carry plain pointers into R's memory to
 * local_run(), which writes its answers there. The chosen rows and local ranges are kept only when
 * designs is TRUE. A Watch, reached through the Supervisor, lets the long call answer interrupts
 * and report progress. At the end, 0-based row numbers become R's 1-based ones.
 */
#include "fpstrict.h"

#include "host/local.h"

#define R_NO_REMAP
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <cmath>
#include <cstddef>

#include "host/args.h"
#include "host/watch.h"
#include "local/local.h"

namespace {

bool need_logical(SEXP x, const char* name) {
  // NA needs its own test: R stores it as a nonzero int, which the return below would turn into
  // TRUE.
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("%s must be TRUE or FALSE", name);
  return LOGICAL(x)[0] != 0;
}

}  // namespace

extern "C" SEXP gp_local_R(SEXP X, SEXP y, SEXP Xnew, SEXP sizes, SEXP family, SEXP method,
                           SEXP d, SEXP nug, SEXP fit, SEXP bounds, SEXP threads,
                           SEXP designs, SEXP progress) {
  using namespace corvane::host;
  need_matrix(X, "X");
  need_matrix(Xnew, "Xnew");
  const int n = Rf_nrows(X), m = Rf_ncols(X), sites = Rf_nrows(Xnew);
  if (m < 1) Rf_error("X must have at least one column");
  if (Rf_ncols(Xnew) != m) Rf_error("Xnew must have ncol(X) = %d columns", m);
  if (TYPEOF(y) != REALSXP || XLENGTH(y) != n) Rf_error("y must be nrow(X) doubles");
  // Products are taken in size_t, since n * m can pass the range of int: 10^6 rows by 3000 columns
  // are 3 * 10^9 values.
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  if (!corvane::host::all_finite(REAL(X), N * M, 1)) Rf_error("X must be finite");
  if (!corvane::host::all_finite(REAL(y), N, 1)) Rf_error("y must be finite");
  if (!corvane::host::all_finite(REAL(Xnew), static_cast<std::size_t>(sites) * M, 1))
    Rf_error("Xnew must be finite");
  if (TYPEOF(sizes) != INTSXP || XLENGTH(sizes) != 5)
    Rf_error("sizes must be five integers: size, close, start, iterations, passes");
  const int size = INTEGER(sizes)[0], close = INTEGER(sizes)[1];
  const int start = INTEGER(sizes)[2], iterations = INTEGER(sizes)[3];
  const int passes = INTEGER(sizes)[4];
  if (passes != 1 && passes != 2) Rf_error("passes must be 1 or 2");
  // The chain also refuses NA, which R stores as the smallest int: an NA start fails the first
  // test, an NA size the second and an NA close the third. As start is at least 1, X must have a
  // row too.
  if (!(start >= 1 && start <= size && size <= close && close <= n))
    Rf_error("sizes must have 1 <= start <= size <= close <= nrow(X)");
  if (iterations < 0 || iterations == NA_INTEGER) Rf_error("iterations must be at least 0");
  const int code = need_family(family, "family");
  const int how = need_int(method, "method");
  if (how != corvane::local::LOCAL_ALC && how != corvane::local::LOCAL_NN)
    Rf_error("method must be 0 (alc) or 1 (nn)");
  if (TYPEOF(d) != REALSXP || XLENGTH(d) != m) Rf_error("d must be ncol(X) doubles");
  for (int c = 0; c < m; ++c)
    if (!(REAL(d)[c] > 0 && std::isfinite(REAL(d)[c])))
      Rf_error("d must be positive and finite");
  const double nugget = need_scalar(nug, "nug");
  if (!(nugget >= 0 && std::isfinite(nugget))) Rf_error("nug must be finite and at least 0");
  if (TYPEOF(fit) != LGLSXP || XLENGTH(fit) != 2 || LOGICAL(fit)[0] == NA_LOGICAL ||
      LOGICAL(fit)[1] == NA_LOGICAL)
    Rf_error("fit must be two logicals");
  need_matrix(bounds, "bounds");
  const int rows_b = Rf_nrows(bounds);
  if ((rows_b != 2 && rows_b != 4) || Rf_ncols(bounds) != m + 1)
    Rf_error("bounds must be 2 or 4 x (ncol(X) + 1)");
  const std::size_t B = static_cast<std::size_t>(rows_b);
  if (!corvane::host::all_finite(REAL(bounds), B * (M + 1), 1)) Rf_error("bounds must be finite");
  // With two rows there is no prior and the loop ends at once. Infinite precisions were refused
  // above, so only the sign is left to test.
  for (std::size_t c = 0; rows_b == 4 && c <= M; ++c)
    if (!(REAL(bounds)[B * c + 3] >= 0)) Rf_error("the prior's precisions must be at least 0");
  const int nthreads = need_threads(threads, "threads");
  const bool keep = need_logical(designs, "designs");
  if (progress != R_NilValue && !Rf_isFunction(progress))
    Rf_error("progress must be NULL or a function");

  // Only the list and its names are protected by hand; each vector below is stored in the list
  // before the next allocation, which could otherwise collect it.
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
  const char* slots[6] = {"mean", "var", "rows", "d", "nug", "tau2"};
  for (int i = 0; i < 6; ++i) SET_STRING_ELT(names, i, Rf_mkChar(slots[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP mean = Rf_allocVector(REALSXP, sites);
  SET_VECTOR_ELT(out, 0, mean);
  SEXP var = Rf_allocVector(REALSXP, sites);
  SET_VECTOR_ELT(out, 1, var);
  SEXP rows = R_NilValue;
  if (keep) {
    rows = Rf_allocMatrix(INTSXP, size, sites);
    SET_VECTOR_ELT(out, 2, rows);
  }
  // The local ranges only with the designs: m doubles a site that a call on
  // 10^6 sites would otherwise hold for nothing. Each site's nugget and
  // process variance give the noise of a new run there.
  SEXP dl = R_NilValue;
  if (keep) {
    dl = Rf_allocMatrix(REALSXP, m, sites);
    SET_VECTOR_ELT(out, 3, dl);
  }
  SEXP nl = Rf_allocVector(REALSXP, sites);
  SET_VECTOR_ELT(out, 4, nl);
  SEXP tl = Rf_allocVector(REALSXP, sites);
  SET_VECTOR_ELT(out, 5, tl);
  // The rows of the 2 or 4 x (m + 1) matrix: the lower bounds, the upper
  // ones, and the prior's centres and precisions when there are four.
  double* lu = reinterpret_cast<double*>(R_alloc(B * (M + 1), sizeof(double)));
  // R stores bounds by columns, while Problem points at whole rows, so this transposes it. For m =
  // 2 and four rows, the nugget's upper bound (r = 1, c = 2) moves from 4 * 2 + 1 = 9 to 1 * 3 + 2
  // = 5.
  for (std::size_t r = 0; r < B; ++r)
    for (std::size_t c = 0; c <= M; ++c) lu[r * (M + 1) + c] = REAL(bounds)[B * c + r];

  // Filled by position, so the order must follow the fields of Problem. The pointers into lu each
  // start a row of m + 1 values; the last two are null without a prior.
  const corvane::local::Problem p{n,
                                  m,
                                  REAL(X),
                                  REAL(y),
                                  sites,
                                  REAL(Xnew),
                                  size,
                                  close,
                                  start,
                                  code,
                                  how,
                                  REAL(d),
                                  nugget,
                                  LOGICAL(fit)[0] != 0,
                                  LOGICAL(fit)[1] != 0,
                                  lu,
                                  lu + M + 1,
                                  rows_b == 4 ? lu + 2 * (M + 1) : nullptr,
                                  rows_b == 4 ? lu + 3 * (M + 1) : nullptr,
                                  iterations,
                                  passes,
                                  nthreads};
  const corvane::local::Result r{REAL(mean), REAL(var), keep ? INTEGER(rows) : nullptr,
                                 keep ? REAL(dl) : nullptr, REAL(nl), REAL(tl)};
  corvane::host::Watch watch = corvane::host::new_watch(progress);
  // sup keeps the address of watch, which must therefore live until local_run() is back.
  const corvane::Supervisor sup{corvane::host::check, &watch};
  if (!corvane::local::local_run(p, r, &sup))
    Rf_error("cannot allocate the working memory of gp_local() for %d runs", n);
  if (keep) {
    int* v = INTEGER(rows);
    const std::size_t count = static_cast<std::size_t>(size) * static_cast<std::size_t>(sites);
    // A negative number marks an unused place: -1 becomes NA, 0 becomes 1 and 7 becomes 8.
    for (std::size_t i = 0; i < count; ++i) v[i] = v[i] < 0 ? NA_INTEGER : v[i] + 1;
  }
  // This comes before the UNPROTECT because finish() may call the progress function, and running R
  // code can trigger a collection while out is still needed.
  corvane::host::finish(watch);
  UNPROTECT(2);
  return out;
}
