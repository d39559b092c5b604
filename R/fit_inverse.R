# The inverse of a fit's correlation matrix, for callers who ask for it. A
# fit keeps only the Cholesky factor R (K = R'R): the likelihood, predict(),
# update(), the criterion of the fit and the search all work from R, whose
# triangular solves keep their digits where Ki's quadratic forms cancel.

fit_inverse <- function(fit) {
  check_fit(fit, "fit")
  R <- .subset2(fit, "R")
  if (nrow(R) == 0L) return(matrix(0, 0L, 0L))
  factor_inverse(R)
}

# fit$Ki as before: the inverse, computed from R on each reading (O(n^3));
# every other element as stored.
`$.corvane_gp` <- function(x, name) {
  if (identical(name, "Ki") && is.null(.subset2(x, "Ki"))) return(fit_inverse(x))
  .subset2(x, name, exact = FALSE)
}
