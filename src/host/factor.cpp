#include "fpstrict.h"

#include "host/factor.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cmath>
#include <cstddef>

#include "criterion/criterion.h"
#include "criterion/factor.h"
#include "host/args.h"
#include "host/watch.h"

// The R glue of the factor route (criterion/factor.h): every argument checked
// before anything is allocated, the results allocated before any work
// starts, the points copied row-major into R's transient storage.

namespace {

// An n x n double matrix with a positive finite diagonal.
int need_factor(SEXP R) {
  corvane::host::need_matrix(R, "R");
  const int n = Rf_nrows(R);
  if (Rf_ncols(R) != n) Rf_error("R must be square, not %d x %d", n, Rf_ncols(R));
  const double* r = REAL(R);
  // Entry (i, i) of a column-major n x n matrix sits at i * n + i, so for n = 3 the loop reads
  // offsets 0, 4 and 8. The index is formed in size_t because i * n can pass the range of int.
  // Writing the test as !(v > 0) also catches NaN, which compares false with everything. Entries
  // off the diagonal are not looked at.
  for (int i = 0; i < n; ++i) {
    const double v = r[static_cast<std::size_t>(i) * n + i];
    if (!(v > 0) || !std::isfinite(v))
      Rf_errorcall(R_NilValue,
                   "The factor `R` has %g at diagonal entry %d: the correlation matrix is not "
                   "positive definite; use a larger `nug`.",
                   v, i + 1);
  }
  return n;
}

// Row counts are left to the caller; only the column count must match U, since the kernels take
// one m for all point sets.
void need_points(SEXP x, const char* name, int m) {
  corvane::host::need_matrix(x, name);
  if (Rf_ncols(x) != m) Rf_error("%s must have %d columns, as U has", name, m);
}

double need_finite(SEXP x, const char* name) {
  const double v = corvane::host::need_scalar(x, name);
  if (!std::isfinite(v)) Rf_error("%s must be one finite double", name);
  return v;
}

// The shared arguments: U (n x m), R (n x n), W (NULL or n x nr), Uref
// (nr x m, nr >= 1), family, d and nug (nullptr: 0).
corvane::Factor need_factor_args(SEXP U, SEXP R, SEXP W, SEXP Uref, SEXP family, SEXP d,
                                 SEXP nug) {
  corvane::host::need_matrix(U, "U");
  corvane::Factor f{};
  f.n = Rf_nrows(U);
  f.m = Rf_ncols(U);
  if (need_factor(R) != f.n) Rf_error("R must be %d x %d, as U has %d rows", f.n, f.n, f.n);
  need_points(Uref, "Uref", f.m);
  f.nr = Rf_nrows(Uref);
  if (f.nr < 1) Rf_error("Uref must have at least one row");
  // With W given, its shape must be n x nr exactly, because the kernel gets a bare pointer and no
  // dimensions of its own for it.
  if (W != R_NilValue) {
    corvane::host::need_matrix(W, "W");
    if (Rf_nrows(W) != f.n || Rf_ncols(W) != f.nr)
      Rf_error("W must be NULL or %d x %d (nrow(U) x nrow(Uref))", f.n, f.nr);
  }
  f.family = corvane::host::need_family(family, "family");
  f.d = need_finite(d, "d");
  if (!(f.d > 0)) Rf_error("d must be one positive finite double");
  f.nug = nug == nullptr ? 0.0 : need_finite(nug, "nug");
  if (!(f.nug >= 0)) Rf_error("nug must be one finite double of at least 0");
  return f;
}

// Copies of the inputs the kernels read: the points row-major, the
// reference points divided by root (nullptr: as they are).
void read_points(corvane::Factor& f, SEXP U, SEXP R, SEXP W, SEXP Uref,
                 const double* root = nullptr) {
  // U and Uref are copied, while R and W are borrowed in place and stay column-major. U is not
  // divided by root, so a caller that passes root must give U already divided. A null W tells
  // factor_alc to form it.
  f.U = corvane::host::row_major(U);
  f.R = REAL(R);
  f.Uref = corvane::host::row_major(Uref, root);
  f.W = W == R_NilValue ? nullptr : REAL(W);
}

// The points x row-major in R's transient storage, divided by root (nullptr:
// as they are), as row_major() gives them, in the same pass refused as R's
// checks do, naming the user's argument, where a value is not finite.
const double* finite_row_major(SEXP x, const double* root, const char* name) {
  const std::size_t r = static_cast<std::size_t>(Rf_nrows(x));
  const std::size_t c = static_cast<std::size_t>(Rf_ncols(x));
  double* v = reinterpret_cast<double*>(R_alloc(r * c > 0 ? r * c : 1, sizeof(double)));
  const double* from = REAL(x);
  // x - x is +0 for a finite x and NaN otherwise: the column's sum of them
  // is +0 only where every value is finite.
  typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
  double bad = 0.0;
  for (std::size_t j = 0; j < c; ++j) {
    const double* col = from + j * r;
    const double dj = root == nullptr ? 1.0 : root[j];
    Pair sum = {0.0, 0.0};
    std::size_t i = 0;
    for (; i + 2 <= r; i += 2) {
      const Pair x2 = {col[i], col[i + 1]};
      sum = sum + (x2 - x2);
      const Pair q = root == nullptr ? x2 : x2 / dj;
      v[i * c + j] = q[0];
      v[(i + 1) * c + j] = q[1];
    }
    for (; i < r; ++i) {
      const double xi = col[i];
      sum[0] = sum[0] + (xi - xi);
      v[i * c + j] = root == nullptr ? xi : xi / dj;
    }
    bad = bad + (sum[0] + sum[1]);
  }
  if (bad != 0.0 || bad != bad)
    Rf_errorcall(R_NilValue, "`%s` must be free of NA, NaN and infinite values.", name);
  return v;
}

// NULL, or m positive doubles (Inf allowed: an input left out).
const double* need_root(SEXP root, int m) {
  if (root == R_NilValue) return nullptr;
  if (TYPEOF(root) != REALSXP || XLENGTH(root) != m)
    Rf_error("root must be NULL or a double vector of length %d, ncol(U)", m);
  const double* r = REAL(root);
  // The negated test refuses NaN as well as zero and negatives, yet lets Inf through. Dividing a
  // finite coordinate by Inf gives 0, so that input no longer separates the points.
  for (int c = 0; c < m; ++c)
    if (!(r[c] > 0)) Rf_error("root must be positive");
  return r;
}

// NULL, or nc finite doubles of at least 0: each candidate's own nugget.
const double* need_cand_nug(SEXP cand_nug, int nc) {
  if (cand_nug == R_NilValue) return nullptr;
  if (TYPEOF(cand_nug) != REALSXP || XLENGTH(cand_nug) != nc)
    Rf_error("cand_nug must be NULL or a double vector of length %d, nrow(Ucand)", nc);
  const double* g = REAL(cand_nug);
  for (int i = 0; i < nc; ++i)
    if (!(g[i] >= 0) || !std::isfinite(g[i]))
      Rf_error("cand_nug must be finite and at least 0 (element %d is %g)", i + 1, g[i]);
  return g;
}

// NULL, or nr finite doubles of at least 0 whose sum (from +0 in increasing
// index, as the kernels take it) is positive and finite: the reference
// points' weights.
const double* need_weights(SEXP weights, int nr) {
  if (weights == R_NilValue) return nullptr;
  if (TYPEOF(weights) != REALSXP || XLENGTH(weights) != nr)
    Rf_error("weights must be NULL or a double vector of length %d, nrow(Uref)", nr);
  const double* a = REAL(weights);
  double sum = 0.0;
  for (int i = 0; i < nr; ++i) {
    if (!(a[i] >= 0) || !std::isfinite(a[i]))
      Rf_error("weights must be finite and at least 0 (element %d is %g)", i + 1, a[i]);
    sum = sum + a[i];
  }
  if (!(sum > 0) || !std::isfinite(sum))
    Rf_error("weights must have a positive finite sum (it is %g)", sum);
  return a;
}

// Takes the kernel's 0-based row and reports it 1-based: bad = 0 names row 1. Rf_errorcall does
// not return, so callers need no code after this.
[[noreturn]] void refuse_candidate(int bad, double nug) {
  Rf_errorcall(R_NilValue,
               "Row %d of `Xcand` has no positive variance given the design (with nug = %g "
               "the correlation matrix of the design and this candidate is numerically "
               "singular): use a larger `nug`.",
               bad + 1, nug);
}

}  // namespace

extern "C" SEXP factor_alc_R(SEXP U, SEXP R, SEXP W, SEXP Ucand, SEXP Uref, SEXP family,
                             SEXP d, SEXP nug, SEXP scale, SEXP p, SEXP threads,
                             SEXP progress, SEXP root, SEXP cand_nug, SEXP weights) {
  corvane::Factor f = need_factor_args(U, R, W, Uref, family, d, nug);
  const double* roots = need_root(root, f.m);
  need_points(Ucand, "Ucand", f.m);
  f.nc = Rf_nrows(Ucand);
  f.scale = need_finite(scale, "scale");
  f.p = corvane::host::need_int(p, "p");
  if (f.p < 0 || f.p > 1024) Rf_error("p must be one integer from 0 to 1024");
  const int nthreads = corvane::host::need_threads(threads, "threads");
  if (progress != R_NilValue && !Rf_isFunction(progress))
    Rf_error("progress must be NULL or a function");
  f.cand_nug = need_cand_nug(cand_nug, f.nc);
  f.weights = need_weights(weights, f.nr);

  SEXP result = PROTECT(Rf_allocVector(REALSXP, f.nc));
  f.U = corvane::host::row_major(U);
  f.R = REAL(R);
  f.W = W == R_NilValue ? nullptr : REAL(W);
  // The candidates read in place, by column, the kernels dividing them by
  // the roots; the reference points copied and checked in one pass (R_alloc's
  // storage and the result go with the call, also on the error).
  const std::size_t cand_count = static_cast<std::size_t>(f.nc) * static_cast<std::size_t>(f.m);
  if (!corvane::host::all_finite(REAL(Ucand), cand_count, 1))
    Rf_errorcall(R_NilValue, "`%s` must be free of NA, NaN and infinite values.", "Xcand");
  f.Ucand = REAL(Ucand);
  f.cand_by_column = true;
  f.cand_root = roots;
  f.Uref = finite_row_major(Uref, roots, "Xref");
  corvane::host::Watch watch = corvane::host::new_watch(progress);
  const corvane::Supervisor sup{corvane::host::check, &watch};
  int bad = -1;
  const int status = factor_alc(&f, ALC_PATH_AUTO, nthreads, &sup, nullptr, REAL(result), &bad);
  if (status == FACTOR_NO_MEMORY)
    Rf_error("cannot allocate the working memory for %d candidates", f.nc);
  if (status == FACTOR_NOT_POSITIVE)
    refuse_candidate(bad, f.cand_nug == nullptr ? f.nug : f.cand_nug[bad]);
  corvane::host::finish(watch);
  UNPROTECT(1);
  return result;
}

// Gets W by running factor_alc with no candidates: W goes in as null, so the kernel forms it, and
// nc = 0 lets the value and bad-row outputs be null. scale and p are set to 1 only to fill the
// struct.
extern "C" SEXP factor_W_R(SEXP U, SEXP R, SEXP Uref, SEXP family, SEXP d, SEXP threads) {
  corvane::Factor f = need_factor_args(U, R, R_NilValue, Uref, family, d, nullptr);
  const int nthreads = corvane::host::need_threads(threads, "threads");
  f.scale = 1;
  f.p = 1;
  f.nc = 0;
  SEXP Wout = PROTECT(Rf_allocMatrix(REALSXP, f.n, f.nr));
  read_points(f, U, R, R_NilValue, Uref);
  f.Ucand = f.Uref;
  if (factor_alc(&f, ALC_PATH_AUTO, nthreads, nullptr, REAL(Wout), nullptr, nullptr) ==
      FACTOR_NO_MEMORY)
    Rf_error("cannot allocate the working memory for %d reference points", f.nr);
  UNPROTECT(1);
  return Wout;
}

extern "C" SEXP factor_append_R(SEXP U, SEXP R, SEXP W, SEXP x, SEXP Uref, SEXP family,
                                SEXP d, SEXP nug, SEXP nug_new) {
  if (W == R_NilValue) Rf_error("W must be a double matrix");
  corvane::Factor f = need_factor_args(U, R, W, Uref, family, d, nug);
  // The design's nuggets are in R and W; nug is read only on the new point's
  // diagonal, so its own nugget takes nug's place.
  if (nug_new != R_NilValue) {
    f.nug = need_finite(nug_new, "nug_new");
    if (!(f.nug >= 0)) Rf_error("nug_new must be NULL or one finite double of at least 0");
  }
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != f.m)
    Rf_error("x must be a double vector of length %d, ncol(U)", f.m);
  if (f.n == 2147483647) Rf_error("U must have fewer than 2^31 - 1 rows");

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("R"));
  SET_STRING_ELT(names, 1, Rf_mkChar("W"));
  SET_STRING_ELT(names, 2, Rf_mkChar("mu"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP R_new = Rf_allocMatrix(REALSXP, f.n + 1, f.n + 1);
  SET_VECTOR_ELT(out, 0, R_new);
  SEXP W_new = Rf_allocMatrix(REALSXP, f.n + 1, f.nr);
  SET_VECTOR_ELT(out, 1, W_new);
  SEXP mu = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 2, mu);
  read_points(f, U, R, W, Uref);
  if (factor_append(&f, REAL(x), REAL(R_new), REAL(W_new), REAL(mu)) != FACTOR_OK) {
    SET_VECTOR_ELT(out, 0, R_NilValue);
    SET_VECTOR_ELT(out, 1, R_NilValue);
  }
  UNPROTECT(2);
  return out;
}
