design_inverse <- function(X, d, nug) {
  check_point_matrix(X, "X")
  check_d(d)
  check_nug(nug)
  if (anyNA(X) || any(!is.finite(X))) stop_arg("X", "a matrix of finite coordinates")
  d <- as.double(d)
  nug <- as.double(nug)
  if (nrow(X) == 0L) return(matrix(0, 0, 0))
  K <- correlation_matrix(X, d)
  diag(K) <- diag(K) + nug
  R <- tryCatch(chol(K), error = function(e) NULL)
  if (is.null(R))
    stop(sprintf(paste("The correlation matrix of `X` (with nug = %g on its diagonal) is not",
                       "positive definite, so it has no Cholesky factor; try a larger `nug`",
                       "(or remove coincident points from `X`)."), nug), call. = FALSE)
  Ki <- chol2inv(R)
  if (!is.null(rownames(X))) dimnames(Ki) <- list(rownames(X), rownames(X))
  Ki
}

# exp(0 - s / d) with s the squared distance between two points. A design of
# few points in many inputs is summed point pair by point pair, so that the
# work in R's loop never grows with the number of inputs alone.
correlation_matrix <- function(X, d) {
  n <- nrow(X)
  s <- matrix(0, n, n)
  if (ncol(X) <= n) {
    for (j in seq_len(ncol(X))) {
      t <- outer(X[, j], X[, j], "-")
      s <- s + t * t
    }
  } else {
    for (a in seq_len(n - 1L)) {
      for (b in (a + 1L):n) {
        t <- X[a, ] - X[b, ]
        s[a, b] <- s[b, a] <- sum(t * t)
      }
    }
  }
  exp(0 - s / d)
}
