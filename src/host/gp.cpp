/*
 * Gives R the linear algebra behind a fit: solves with the triangular factor, growth of the
 * inverse and the factor by one point, correlation matrices, and the likelihood gradient. To add a
 * point, gp_solve_R yields s and g from the new correlations, and gp_border_R takes both, with the
 * variance mu, to build the larger matrices. gp_correlation_R and gp_gradient_R stand apart from
 * that pair and work from the points themselves. No state is kept between calls, so each result
 * depends on the arguments alone.
 */
#include "fpstrict.h"

#include "host/gp.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cmath>
#include <cstddef>

#include "gp/gp.h"
#include "host/args.h"

#if CORVANE_THREADS
#include <unistd.h>
#endif

// The R glue of the fits' algebra (src/gp): arguments checked and unpacked,
// results allocated before any work starts, then plain numerics.

namespace {

// For a matrix that must share the order n of the factor already measured by need_square_factor,
// so call that first.
void need_square(SEXP x, const char* name, int n) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rf_error("%s must be a double matrix", name);
  if (Rf_nrows(x) != n || Rf_ncols(x) != n)
    Rf_error("%s must be %d x %d, as R is", name, n, n);
}

void need_vector(SEXP x, const char* name, int n) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n)
    Rf_error("%s must be a double vector of length %d, nrow(R)", name, n);
}

// Returns the order n that the other checks compare against. Only type and shape are tested, not
// the values.
int need_square_factor(SEXP R) {
  if (TYPEOF(R) != REALSXP || !Rf_isMatrix(R)) Rf_error("R must be a double matrix");
  const int n = Rf_nrows(R);
  if (Rf_ncols(R) != n) Rf_error("R must be square, not %d x %d", n, Rf_ncols(R));
  return n;
}

// The copy is bound by memory and by the kernel's page faults, which more
// than 8 threads do not serve any faster.
int online_cores() {
  constexpr long kMostUseful = 8;
#if CORVANE_THREADS && defined(_SC_NPROCESSORS_ONLN)
  // sysconf returns -1 when it cannot tell, which becomes 1 thread; 4 cores give 4, and 16 are cut
  // to 8.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(n < 1 ? 1 : n > kMostUseful ? kMostUseful : n);
#else
  return 1;
#endif
}


}  // namespace

// Ki may be NULL, in which case only the factor grows. s and g must come from the same R and the
// same new point, as gp_solve_R gives them; nothing here checks that they do.
extern "C" SEXP gp_border_R(SEXP Ki, SEXP R, SEXP s, SEXP g, SEXP mu, SEXP threads) {
  const int n = need_square_factor(R);
  if (n == 2147483647) Rf_error("R must have fewer than 2^31 - 1 rows");
  const bool inverse = Ki != R_NilValue;
  if (inverse) need_square(Ki, "Ki", n);
  need_vector(s, "s", n);
  need_vector(g, "g", n);
  if (TYPEOF(mu) != REALSXP || XLENGTH(mu) != 1) Rf_error("mu must be one double");
  const double m = REAL(mu)[0];
  // mu is divided by and its root taken below, so zero, negatives, NaN and Inf must stop here.
  if (!(m > 0) || !std::isfinite(m)) Rf_error("mu must be one positive finite double");
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 0)
    Rf_error("threads must be one integer, 0 (the machine's cores) or more");
  // Only the count found for threads = 0 is capped at 8; a positive request passes through as it
  // is.
  const int nthreads = INTEGER(threads)[0] > 0 ? INTEGER(threads)[0] : online_cores();

  const std::size_t nn = static_cast<std::size_t>(n);
  // The UNPROTECT(1) at the end balances the protection new_pair leaves on its list. The matrices
  // need none of their own once they are stored in it.
  SEXP out = corvane::host::new_pair("Ki", "R");
  SEXP Ki_new = R_NilValue;
  if (inverse) {
    Ki_new = Rf_allocMatrix(REALSXP, n + 1, n + 1);
    SET_VECTOR_ELT(out, 0, Ki_new);
  }
  SEXP R_new = Rf_allocMatrix(REALSXP, n + 1, n + 1);
  SET_VECTOR_ELT(out, 1, R_new);
  // R's transient storage, released when the call returns or jumps.
  double* w = reinterpret_cast<double*>(R_alloc(nn > 0 ? nn : 1, sizeof(double)));

  // From here to the return nothing calls R: the threads read and write
  // plain memory only.
  const double root = std::sqrt(m);
  const double* gv = REAL(g);
  // Dividing g by sqrt(mu) first makes w w' equal g g' / mu. With mu = 4 and an element g = 6, w =
  // 3, and its square 9 is 36 / 4.
  for (std::size_t i = 0; i < nn; ++i) w[i] = gv[i] / root;
  gp_border(inverse ? REAL(Ki) : nullptr, REAL(R), REAL(s), gv, w, m, nn, nthreads,
            inverse ? REAL(Ki_new) : nullptr, REAL(R_new));
  UNPROTECT(1);
  return out;
}

// Two triangular solves in a row: s solves R's = k, then g solves R g = s, so g is also K^-1 k for
// K = R'R. The new variance given the design follows from s, and the new row of the inverse from
// g.
extern "C" SEXP gp_solve_R(SEXP R, SEXP k) {
  const int n = need_square_factor(R);
  need_vector(k, "k", n);

  const std::size_t nn = static_cast<std::size_t>(n);
  SEXP out = corvane::host::new_pair("s", "g");
  SEXP s = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, s);
  SEXP g = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, g);
  gp_solve(REAL(R), REAL(k), nn, REAL(s), REAL(g));
  UNPROTECT(1);
  return out;
}

namespace {

// The length is tested before the first element is read, so an empty vector raises the error
// instead of being read past its end.
double need_positive(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || !(REAL(x)[0] > 0) || !std::isfinite(REAL(x)[0]))
    Rf_error("%s must be one positive finite double", name);
  return REAL(x)[0];
}


}  // namespace

extern "C" SEXP gp_correlation_R(SEXP U, SEXP V, SEXP family, SEXP d, SEXP threads) {
  corvane::host::need_matrix(U, "U");
  if (V != R_NilValue) corvane::host::need_matrix(V, "V");
  const int fam = corvane::host::need_family(family, "family");
  const double dv = need_positive(d, "d");
  const int nthreads = corvane::host::need_threads(threads, "threads");
  const int nu = Rf_nrows(U), m = Rf_ncols(U);
  if (V != R_NilValue && Rf_ncols(V) != m) Rf_error("V must have %d columns, as U has", m);
  const int nv = V == R_NilValue ? nu : Rf_nrows(V);
  // The product is formed in doubles because in int it would overflow already at 50000 x 50000, or
  // 2.5e9 cells. The limit is 2^52.
  if (static_cast<double>(nu) * static_cast<double>(nv) > 4503599627370496.0)
    Rf_error("nrow(U) * nrow(V) is too large");

  SEXP C = PROTECT(Rf_allocMatrix(REALSXP, nu, nv));
  const double* A = corvane::host::row_major(U);
  // A null B stands for U with itself, and nv was set to nu above to match.
  const double* B = V == R_NilValue ? nullptr : corvane::host::row_major(V);
  gp_correlation(fam, A, nu, B, nv, m, dv, nthreads, REAL(C));
  UNPROTECT(1);
  return C;
}

// K, Ki and alpha must belong to the same fit as U, family and d; only their shapes are checked.
// The result has one sum per column of U.
extern "C" SEXP gp_gradient_R(SEXP U, SEXP K, SEXP Ki, SEXP alpha, SEXP tau2, SEXP family,
                              SEXP d, SEXP threads) {
  corvane::host::need_matrix(U, "U");
  const int n = Rf_nrows(U), m = Rf_ncols(U);
  if (TYPEOF(K) != REALSXP || !Rf_isMatrix(K) || Rf_nrows(K) != n || Rf_ncols(K) != n)
    Rf_error("K must be a double %d x %d matrix", n, n);
  if (TYPEOF(Ki) != REALSXP || !Rf_isMatrix(Ki) || Rf_nrows(Ki) != n || Rf_ncols(Ki) != n)
    Rf_error("Ki must be a double %d x %d matrix", n, n);
  if (TYPEOF(alpha) != REALSXP || XLENGTH(alpha) != n)
    Rf_error("alpha must be a double vector of length %d", n);
  const double t2 = need_positive(tau2, "tau2");
  const int fam = corvane::host::need_family(family, "family");
  const double dv = need_positive(d, "d");
  const int nthreads = corvane::host::need_threads(threads, "threads");

  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  const double* Ur = corvane::host::row_major(U);
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(m);
  // Scratch for one n x m block, allocated here because the threads must not call R. At least one
  // element is requested, so that an empty U still gives a usable pointer.
  double* work = reinterpret_cast<double*>(R_alloc(cells > 0 ? cells : 1, sizeof(double)));
  gp_gradient(fam, Ur, n, m, dv, REAL(K), REAL(Ki), REAL(alpha), t2, nthreads, work, REAL(out));
  UNPROTECT(1);
  return out;
}
