#include "fpstrict.h"

#include "host/exp.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cstring>

#include "exp/exp_c.h"

namespace {

// A new double vector of f applied to each element of x, in pieces that an
// int counts.
SEXP map(SEXP x, void (*f)(double*, int)) {
  if (TYPEOF(x) != REALSXP) Rf_error("x must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  if (n > 0) std::memcpy(REAL(out), REAL(x), static_cast<std::size_t>(n) * sizeof(double));
  for (R_xlen_t i = 0; i < n; i += 1 << 30) {
    const R_xlen_t len = n - i < (1 << 30) ? n - i : (1 << 30);
    f(REAL(out) + i, static_cast<int>(len));
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" SEXP own_exp_R(SEXP x) { return map(x, own_exp_vector); }

extern "C" SEXP own_log_R(SEXP x) { return map(x, own_log_vector); }
