/*
 * Lets R drive a search within bounds one evaluation at a time, with the state of the search held
 * in one double vector. bfgs_start_R checks the inputs, then builds that vector; R evaluates what
 * the returned code asks for at point and passes the vector back to bfgs_step_R, which advances a
 * copy. Both end in result(), which unpacks the state into a named list. Nothing is kept here
 * between calls.
 */
#include "fpstrict.h"

#include "host/opt.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "opt/bfgs.h"

namespace {

// what: what the n elements are
int need_doubles(SEXP x, const char* name, int n, const char* what) {
  if (TYPEOF(x) != REALSXP || Rf_isMatrix(x))
    Rf_error("`%s` must be a double vector", name);
  // A negative n accepts any length, as x0 needs, since its length sets the dimension. A vector
  // too long for an int then gives -1, which the caller's n < 1 test refuses.
  if (n >= 0 && XLENGTH(x) != n) Rf_error("`%s` must have %d elements, %s", name, n, what);
  return XLENGTH(x) > 2147483647 ? -1 : static_cast<int>(XLENGTH(x));
}

// The result of a call, from a state (protected by the caller).
SEXP result(SEXP state) {
  const double* s = REAL(state);
  const int n = bfgs_dimension(s);
  const int code = bfgs_code(s);
  static const char* names[] = {"state", "code", "message", "point", "x", "value",
                                "gradient", "iterations", "evaluations", "gradients", "H"};
  constexpr int k = sizeof names / sizeof names[0];
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
  for (int i = 0; i < k; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  SET_VECTOR_ELT(out, 0, state);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(code));
  SET_VECTOR_ELT(out, 2, Rf_mkString(bfgs_message(code)));
  const double* arrays[] = {bfgs_point(s), bfgs_x(s), bfgs_gradient(s)};
  // Pairs with arrays by position and must follow names: point is 3, x is 4 and gradient is 6,
  // with value at 5 between them.
  const int slots[] = {3, 4, 6};
  for (int a = 0; a < 3; ++a) {
    SEXP v = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, slots[a], v);
    std::memcpy(REAL(v), arrays[a], sizeof(double) * static_cast<std::size_t>(n));
  }
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(bfgs_value(s)));
  // The counts go out as doubles, like the limits in control, which may exceed the range of an R
  // integer.
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(bfgs_iterations(s)));
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(bfgs_evaluations(s)));
  SET_VECTOR_ELT(out, 9, Rf_ScalarReal(bfgs_gradients(s)));
  const double* H = bfgs_inverse_hessian(s);
  // Without an estimate, slot 10 keeps the NULL a new list starts with.
  if (H) {
    SEXP h = Rf_allocMatrix(REALSXP, n, n);
    SET_VECTOR_ELT(out, 10, h);
    const std::size_t nn = static_cast<std::size_t>(n);
    std::memcpy(REAL(h), H, sizeof(double) * nn * nn);
  }
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" SEXP bfgs_start_R(SEXP x0, SEXP lower, SEXP upper, SEXP D, SEXP control,
                             SEXP H0) {
  const int n = need_doubles(x0, "x0", -1, "");
  if (n < 1 || n > kBfgsMaxDimension)
    Rf_error("`x0` must have between 1 and %d elements", kBfgsMaxDimension);
  need_doubles(lower, "lower", n, "one per coordinate");
  need_doubles(upper, "upper", n, "one per coordinate");
  need_doubles(D, "D", n, "one per coordinate");
  need_doubles(control, "control", 7, "c(maxit, maxeval, ftol, gtol, xtol, step0, fscale)");
  const double* x = REAL(x0);
  const double* lo = REAL(lower);
  const double* up = REAL(upper);
  const double* d = REAL(D);
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) Rf_error("`x0` must be finite (element %d is not)", i + 1);
    // Infinite bounds pass, which leaves that side open, and so do equal ones, which fix the
    // coordinate.
    if (std::isnan(lo[i]) || std::isnan(up[i]) || !(lo[i] <= up[i]))
      Rf_error("`lower` must be at most `upper`, neither NaN (element %d)", i + 1);
    if (!(d[i] > 0) || !std::isfinite(d[i]))
      Rf_error("`D` must be positive and finite (element %d is not)", i + 1);
  }
  const double* c = REAL(control);
  const BfgsControl ctl{c[0], c[1], c[2], c[3], c[4], c[5], c[6], 0.0};
  // This is 2^53, up to which a double holds each whole number exactly. In whole(), NaN fails the
  // first comparison, infinity the second, and 2.5 differs from its floor 2.
  const double big = 9007199254740992.0;
  auto whole = [](double v, double lo_, double hi) {
    return v >= lo_ && v <= hi && v == std::floor(v);
  };
  if (!whole(ctl.maxit, 0, big)) Rf_error("`control`'s maxit must be a whole number >= 0");
  if (!whole(ctl.maxeval, 1, big)) Rf_error("`control`'s maxeval must be a whole number >= 1");
  if (!(ctl.ftol >= 0) || !(ctl.gtol >= 0) || !(ctl.xtol >= 0) || !(ctl.fscale >= 0))
    Rf_error("`control`'s ftol, gtol, xtol and fscale must be >= 0");
  if (!(ctl.step0 > 0) || !std::isfinite(ctl.step0))
    Rf_error("`control`'s step0 must be positive and finite");
  if (H0 != R_NilValue) {
    SEXP dim = Rf_getAttrib(H0, R_DimSymbol);
    if (TYPEOF(H0) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
        INTEGER(dim)[0] != n || INTEGER(dim)[1] != n)
      Rf_error("`H0` must be NULL or a %d x %d double matrix", n, n);
    const double* h = REAL(H0);
    const std::size_t nn = static_cast<std::size_t>(n);
    // Symmetry is exact, with no tolerance: two entries that differ in the last bit are refused,
    // so a computed matrix may have to be made symmetric first.
    for (std::size_t j = 0; j < nn; ++j)
      for (std::size_t i = 0; i < nn; ++i)
        if (!std::isfinite(h[i + j * nn]) || h[i + j * nn] != h[j + i * nn])
          Rf_error("`H0` must be symmetric and finite (element [%d, %d] is not)",
                   static_cast<int>(i) + 1, static_cast<int>(j) + 1);
  }

  SEXP state = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(bfgs_size(n))));
  // bfgs_init() must come first: bfgs_warm() is given no dimension and works on the state set up
  // here.
  bfgs_init(REAL(state), n, x, lo, up, d, &ctl);
  if (H0 != R_NilValue) bfgs_warm(REAL(state), REAL(H0));
  SEXP out = result(state);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP bfgs_step_R(SEXP state, SEXP f, SEXP g) {
  if (TYPEOF(state) != REALSXP) Rf_error("`state` must be a double vector, a state of the optimiser");
  // The state comes back through R, where it may have been changed, so it is checked before its
  // dimension is read and used to judge g.
  const char* fault = bfgs_check(REAL(state), static_cast<std::size_t>(XLENGTH(state)));
  if (fault) Rf_error("`state` %s", fault);
  const int n = bfgs_dimension(REAL(state));
  if (TYPEOF(f) != REALSXP || XLENGTH(f) != 1) Rf_error("`f` must be one double");
  if (g != R_NilValue) {
    need_doubles(g, "g", n, "one per coordinate");
  } else if (bfgs_code(REAL(state)) == kBfgsGradient) {
    Rf_error("`g` must be given: the state asks for the gradient");
  }
  const double value = REAL(f)[0];
  // The step works on a copy, so the caller's vector stays valid and can be stepped again with
  // another value.
  SEXP next = PROTECT(Rf_allocVector(REALSXP, XLENGTH(state)));
  std::memcpy(REAL(next), REAL(state), sizeof(double) * static_cast<std::size_t>(XLENGTH(state)));
  bfgs_step(REAL(next), value, g == R_NilValue ? nullptr : REAL(g));
  SEXP out = result(next);
  UNPROTECT(1);
  return out;
}
