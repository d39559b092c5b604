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
  check_conditioning(R, K, nug)
  Ki <- chol2inv(R)
  if (!is.null(rownames(X))) dimnames(Ki) <- list(rownames(X), rownames(X))
  Ki
}

# Squared distances between the rows of A and of B, summed input by input:
# the fits' correlations with new points are formed this way too, so that
# they match the entries of the K that design_inverse() inverts.
squared_distances <- function(A, B) {
  s <- matrix(0, nrow(A), nrow(B))
  for (j in seq_len(ncol(A))) {
    t <- outer(A[, j], B[, j], "-")
    s <- s + t * t
  }
  s
}

# exp(0 - s / d) with s the squared distance between two points. A design of
# few points in many inputs is summed point pair by point pair, so that the
# work in R's loop never grows with the number of inputs alone.
correlation_matrix <- function(X, d) {
  n <- nrow(X)
  if (ncol(X) <= n) {
    s <- squared_distances(X, X)
  } else {
    s <- matrix(0, n, n)
    for (a in seq_len(n - 1L)) {
      for (b in (a + 1L):n) {
        t <- X[a, ] - X[b, ]
        s[a, b] <- s[b, a] <- sum(t * t)
      }
    }
  }
  exp(0 - s / d)
}

# The criterion works from the explicit inverse, whose quadratic forms carry
# absolute errors of about eps * kappa(K); near the design points the variance
# is as small as the nugget (or the smallest eigenvalue, if larger), so when
# eps * kappa is not well below it the values there lose their digits. kappa
# is estimated from the Cholesky factor (kappa(K) = kappa(R)^2, with LAPACK's
# 1-norm estimate for R, which errs on the large side); the nugget suggested
# is one at which kappa(K) <= ||K|| / nug would keep eps * kappa / nug below
# 1e-2.
check_conditioning <- function(R, K, nug) {
  rc <- rcond(R, norm = "O", triangular = TRUE)
  eps <- .Machine$double.eps
  normK <- max(colSums(abs(K)))
  kappa <- if (rc > 0) 1 / rc^2 else Inf
  floor_var <- max(nug, normK / kappa)
  if (!(eps * kappa <= 0.1 * floor_var)) {
    suggest <- sqrt(100 * eps * normK)
    suggest <- signif(ceiling(suggest / 10^floor(log10(suggest))) * 10^floor(log10(suggest)), 1)
    warning(sprintf(paste("The correlation matrix of `X` is ill-conditioned (condition",
                          "number about %.1e) for nug = %g: double precision cannot carry",
                          "the criterion near the design points. Use a larger `nug`,",
                          "e.g. nug = %g, or fewer, better spread points."),
                    kappa, nug, max(suggest, nug)), call. = FALSE)
  }
  invisible(kappa)
}
