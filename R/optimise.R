# The project's own optimiser: a projected BFGS method on a box, native
# (src/opt/bfgs.cpp) and driven from R by reverse communication. A search is
# a list, the result of bfgs_start() and of each bfgs_step(): its state, its
# code (1: the value is wanted at `point`, the gradient too if at hand; 2:
# the gradient at `point`; 10 and above: stopped, `message` says why), the
# best point taken (`x`, `value`, `gradient`), its counts and the estimate of
# the inverse Hessian (`H`; NULL while the search holds none of its own). R
# evaluates the function, so it may call anything; every number the method
# computes is one fixed sequence of double operations, without the BLAS.

# Stop codes: converged (10: the value's decrease fell below ftol, 11: the
# projected gradient vanished, 12: the step fell below xtol), or not (13: the
# line search found no lower value, 14: maxit steps, 15: maxeval values, 16:
# no finite value or gradient at the start).
bfgs_converged <- function(code) code %in% c(10L, 11L, 12L)

# maxit: steps; maxeval: values; ftol: the least relative decrease of a step
# and gtol the least relative projected gradient, both relative to
# max(|f|, fscale); xtol: the least step (largest coordinate); step0: the
# largest coordinate of a step from a fresh inverse-Hessian estimate.
bfgs_control <- function(maxit = 100, maxeval = 1000, ftol = 1e-9, gtol = 1e-12,
                         xtol = 1e-7, step0 = 0.1, fscale = 1e-300) {
  as.double(c(maxit, maxeval, ftol, gtol, xtol, step0, fscale))
}

# A search from x0 in [lower, upper] with the diagonal preconditioner D; H0,
# where given, the inverse-Hessian estimate to start from (that of an earlier
# search of a nearby problem) instead of a fresh one.
bfgs_start <- function(x0, lower, upper, D = rep(1, length(x0)), control = bfgs_control(),
                       H0 = NULL) {
  .Call(C_bfgs_start_R, x0, lower, upper, D, control, H0)
}

# The search after the value f (NA where there is none) and, if at hand, the
# gradient g at run$point. Where the gradient alone was asked for, f is
# ignored.
bfgs_step <- function(run, f, g = NULL) .Call(C_bfgs_step_R, run$state, f, g)

bfgs_running <- function(run) run$code <= 2L

# Runs a search to its end, or on to `maxit` steps in all (it may go on
# later), with fn(x) the value (NA or Inf for none) and gr(x) the gradient
# at a point whose value fn gave last.
bfgs_run <- function(run, fn, gr, maxit = Inf) {
  while (bfgs_running(run) && run$iterations < maxit) {
    run <- if (run$code == 1L) bfgs_step(run, as.double(fn(run$point))) else
      bfgs_step(run, NA_real_, as.double(gr(run$point)))
  }
  run
}
