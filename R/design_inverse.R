design_inverse <- function(X, d, nug) {
  check_point_matrix(X, "X")
  check_d(d)
  check_nug(nug)
  if (anyNA(X) || any(!is.finite(X))) stop_arg("X", "a matrix of finite coordinates")
  K <- correlation_matrix(X, d)
  diag(K) <- diag(K) + nug
  if (nrow(K) == 0L) return(K)
  R <- tryCatch(chol(K), error = function(e) NULL)
  if (is.null(R))
    stop(sprintf(paste("The correlation matrix of `X` (with nug = %g on its diagonal) is not",
                       "positive definite, so it has no Cholesky factor; try a larger `nug`",
                       "(or remove coincident points from `X`)."), nug), call. = FALSE)
  Ki <- chol2inv(R)
  if (!is.null(rownames(X))) dimnames(Ki) <- list(rownames(X), rownames(X))
  Ki
}

# exp(0 - s / d) with s the squared distance summed over the coordinates in
# order, as the native routine forms its correlations.
correlation_matrix <- function(X, d) {
  n <- nrow(X)
  s <- matrix(0, n, n)
  for (j in seq_len(ncol(X))) {
    t <- outer(X[, j], X[, j], "-")
    s <- s + t * t
  }
  exp(0 - s / d)
}
