#include "fpstrict.h"

#include "host/call.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cstddef>
#include <cstdint>

#include "criterion/criterion.h"
#include "criterion/run.h"
#include "host/args.h"
#include "threads/fanout.h"
#include "host/watch.h"

namespace {

// Whether every one of count doubles is finite: x - x is +0 for a finite x
// and NaN otherwise, so the sums of them are +0 only where every value is
// finite. Eight values a step into four independent pairs of sums, so that
// the pass runs at the rate of the loads.
struct Scan {
  const double* x;
  std::size_t count;
  int bad;
};

void* scan(void* data) {
  typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
  Scan& sc = *static_cast<Scan*>(data);
  const double* x = sc.x;
  Pair s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 8 <= sc.count; i += 8) {
    Pair a, b, c, d;
    __builtin_memcpy(&a, x + i, sizeof a);
    __builtin_memcpy(&b, x + i + 2, sizeof b);
    __builtin_memcpy(&c, x + i + 4, sizeof c);
    __builtin_memcpy(&d, x + i + 6, sizeof d);
    s0 = s0 + (a - a);
    s1 = s1 + (b - b);
    s2 = s2 + (c - c);
    s3 = s3 + (d - d);
  }
  double rest = 0.0;
  for (; i < sc.count; ++i) rest = rest + (x[i] - x[i]);
  const Pair s = (s0 + s1) + (s2 + s3);
  sc.bad = !((s[0] + s[1]) + rest == 0.0);
  return nullptr;
}

// A row-major copy of the column-major rows x cols matrix x, behind row
// pointers; both live until R returns from the .Call.
double** row_copy(SEXP x, int rows, int cols) {
  const std::size_t r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
  double** M = reinterpret_cast<double**>(R_alloc(r > 0 ? r : 1, sizeof(double*)));
  double* v = corvane::host::row_major(x);
  for (std::size_t i = 0; i < r; ++i) M[i] = v + i * c;
  if (r == 0) M[0] = v;
  return M;
}


}  // namespace

namespace corvane {
namespace host {

// The block kernel checks Ki as it packs it; this separate pass serves where
// it does not read Ki at all (no candidates, or no working memory) and for
// the gradient's kernel, which does not check it. Ki is the
// largest input by far (n^2 doubles), so the pass is shared among the threads
// of the call.
bool all_finite(const double* x, std::size_t count, int threads) {
  const int T = corvane::parts_for(threads, count, std::size_t(1) << 20);
  Scan part[corvane::kMaxParts];
  const std::size_t share = count / static_cast<std::size_t>(T);
  for (int t = 0; t < T; ++t) {
    part[t].x = x + share * static_cast<std::size_t>(t);
    part[t].count = t == T - 1 ? count - share * static_cast<std::size_t>(t) : share;
    part[t].bad = 0;
  }
  corvane::run_parts(part, T, scan);
  int bad = 0;
  for (int t = 0; t < T; ++t) bad |= part[t].bad;
  return bad == 0;
}

[[noreturn]] void refuse_Ki() {
  Rf_errorcall(R_NilValue, "`Ki` must be free of NA, NaN and infinite values.");
}

}  // namespace host
}  // namespace corvane

using corvane::host::all_finite;
using corvane::host::refuse_Ki;

extern "C" SEXP alcTovik_call_R(SEXP X, SEXP Ki, SEXP d, SEXP nug, SEXP Xcand, SEXP Xref,
                                SEXP scale, SEXP vr, SEXP p, SEXP threads,
                                SEXP progress, SEXP kernel) {
  const corvane::host::Criterion c = corvane::host::need_criterion(
      X, Ki, d, nug, Xcand, Xref, scale, vr, p, threads, kernel);
  const int n = c.n, m = c.m, nc = c.nc, nr = c.nr, nthreads = c.threads;
  // The k matrix of the building blocks' storage.
  if (static_cast<std::uint64_t>(nr) * static_cast<std::uint64_t>(n) > 0xFFFFFFFFull)
    Rf_error("nrow(Xref) * nrow(X) must be at most 2^32 - 1");
  if (progress != R_NilValue && !Rf_isFunction(progress))
    Rf_error("progress must be NULL or a function");
  // A non-finite Ki would spoil every value alike; the other shared inputs
  // are small and checked by the R code. The kernel checks Ki while it reads
  // it for the candidates, which spares a pass over it; without candidates
  // it is checked here.
  const std::size_t Ki_count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  if (nc == 0 && !all_finite(REAL(Ki), Ki_count, nthreads)) refuse_Ki();

  SEXP result = PROTECT(Rf_allocVector(REALSXP, nc));
  double** Xr = row_copy(Xref, nr, m);
  double** Xc = row_copy(Xcand, nc, m);
  double** Xd = row_copy(X, n, m);
  // Ki is read in place; its row pointers are never used, since the kernels
  // take it by columns.
  double* Ki_rows[1] = {REAL(Ki)};

  corvane::host::Watch watch = corvane::host::new_watch(progress);
  const corvane::Supervisor sup{corvane::host::check, &watch};
  int Ki_bad = 0;
  const corvane::Options opt{ALC_PATH_AUTO, nthreads, REAL(Ki), &sup, c.family, &Ki_bad};
  const bool ok = corvane::alc_run(opt, m, Xd, Ki_rows, c.d, c.nug, n, c.scale, nc, Xc, nr,
                                   Xr, REAL(vr), &c.p, REAL(result));
  // A bad Ki is reported before a lack of memory, as if it had been checked
  // first.
  if (ok ? Ki_bad != 0 : !all_finite(REAL(Ki), Ki_count, nthreads)) refuse_Ki();
  if (!ok) Rf_error("cannot allocate the working memory for %d candidates", nc);
  corvane::host::finish(watch);
  UNPROTECT(1);
  return result;
}

extern "C" SEXP inverse_residual_R(SEXP X, SEXP Ki, SEXP d, SEXP nug, SEXP rows, SEXP cols) {
  if (!Rf_isMatrix(X) || TYPEOF(X) != REALSXP) Rf_error("X must be a double matrix");
  const int n = Rf_nrows(X), m = Rf_ncols(X);
  if (!Rf_isMatrix(Ki) || TYPEOF(Ki) != REALSXP || Rf_nrows(Ki) != n || Rf_ncols(Ki) != n)
    Rf_error("Ki must be a double matrix of nrow(X) rows and columns");
  if (TYPEOF(d) != REALSXP || XLENGTH(d) != 1 || TYPEOF(nug) != REALSXP || XLENGTH(nug) != 1)
    Rf_error("d and nug must be double scalars");
  if (TYPEOF(rows) != INTSXP || TYPEOF(cols) != INTSXP || XLENGTH(rows) != XLENGTH(cols) ||
      XLENGTH(rows) > 64)
    Rf_error("rows and cols must be integer vectors of one length, at most 64");
  const int pairs = static_cast<int>(XLENGTH(rows));
  for (int r = 0; r < pairs; ++r) {
    if (INTEGER(rows)[r] < 0 || INTEGER(rows)[r] >= n || INTEGER(cols)[r] < 0 ||
        INTEGER(cols)[r] >= n)
      Rf_error("rows and cols must lie in 0 .. nrow(X) - 1");
  }
  return Rf_ScalarReal(inverse_residual(REAL(X), n, m, REAL(Ki), REAL(d)[0], REAL(nug)[0],
                                        INTEGER(rows), INTEGER(cols), pairs));
}

extern "C" SEXP alc_path_limit_R(SEXP widest) {
  const int w = corvane::host::need_int(widest, "widest");
  if (w < ALC_PATH_PORTABLE || w > ALC_PATH_AVX512)
    Rf_error("`widest` must be %d (portable), %d (AVX2) or %d (AVX-512)", ALC_PATH_PORTABLE,
             ALC_PATH_AVX2, ALC_PATH_AVX512);
  return Rf_ScalarInteger(alc_path_limit(w));
}
