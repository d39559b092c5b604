# The dense algebra of the fits, their predictions and the search, in the
# library's own fixed order (src/gp/algebra.h): the same bits whatever BLAS R
# loads, on every machine and thread count, and no BLAS threads woken. The
# values agree with chol(), backsolve(), chol2inv() and %*% to rounding.

# The upper Cholesky factor of K (its upper triangle read), or NULL where K
# is not positive definite (or not finite).
chol_factor <- function(K) {
  R <- .Call(C_algebra_chol_R, K, default_threads())
  if (is.integer(R)) NULL else R
}

# R^-T B and R^-1 B (B a vector or a matrix of nrow(R) rows), as
# backsolve(R, B, transpose = TRUE) and backsolve(R, B).
solve_lower <- function(R, B) .Call(C_algebra_solve_R, R, B, TRUE, default_threads())
solve_upper <- function(R, B) .Call(C_algebra_solve_R, R, B, FALSE, default_threads())

# R^-1 R^-T, as chol2inv(R).
factor_inverse <- function(R) .Call(C_algebra_inverse_R, R, default_threads())

# For each row k_i of k (ncol(k) = nrow(R)), the sum of squares of
# R^-T k_i: k_i' K^-1 k_i for K = R'R.
factor_explained <- function(R, k) .Call(C_algebra_explained_R, R, k, default_threads())

# A x as a vector, as drop(A %*% x).
mat_vec <- function(A, x) .Call(C_algebra_matvec_R, A, as.double(x), default_threads())
