// The .Call routines of the optimiser (src/opt), driven from R by reverse
// communication (R/optimise.R): R evaluates the function and its gradient
// and hands them over; each call returns a new state and says what is
// wanted next. No native frame is alive while R evaluates.
#ifndef CORVANE_HOST_OPT_H
#define CORVANE_HOST_OPT_H

#include <Rinternals.h>

extern "C" {

// .Call(C_bfgs_start_R, x0, lower, upper, D, control, H0): a search from x0
// (n doubles, finite; projected onto the box) in [lower, upper] (n doubles
// each, not NaN, lower <= upper), with the preconditioner D (n positive
// finite doubles), control = c(maxit, maxeval, ftol, gtol, xtol, step0,
// fscale) (see BfgsControl) and H0, NULL for a fresh start or the n x n
// inverse-Hessian estimate to start from (symmetric, finite; see
// bfgs_warm()). Returns the list of bfgs_step_R().
SEXP bfgs_start_R(SEXP x0, SEXP lower, SEXP upper, SEXP D, SEXP control, SEXP H0);

// .Call(C_bfgs_step_R, state, f, g): the value f (one double; NA, NaN or
// infinite: no value there) and the gradient g (n doubles, or NULL) at the
// point the state asked for. Returns list(state (a new state; the one given
// is left as it was), code, message, point (where to evaluate next, or the
// end point), x, value, gradient (the best point taken), iterations,
// evaluations, gradients, H (the inverse-Hessian estimate, n x n, or NULL
// while the search holds none of its own)).
SEXP bfgs_step_R(SEXP state, SEXP f, SEXP g);

}  // extern "C"

#endif  // CORVANE_HOST_OPT_H
