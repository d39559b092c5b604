# The correlation families of a fit. Each has one range d_k per input and
# scales input k the same way, through a_k = |x_k - x'_k| / sqrt(d_k):
#   gauss      exp(-sum a_k^2), the criterion's own;
#   matern5_2  prod (1 + sqrt(5) a_k + 5 a_k^2 / 3) * exp(-sqrt(5) sum a_k);
#   matern3_2  prod (1 + sqrt(3) a_k) * exp(-sqrt(3) sum a_k).
# A fit with one range per input works on the coordinates u_k = x_k /
# sqrt(d_k) with d = 1, so the native families (one shared d) give the
# per-input model; an isotropic fit keeps the raw coordinates and its d, so
# that an isotropic Gaussian fit has the bits of the criterion's own K.

kernels <- c("gauss", "matern5_2", "matern3_2")

check_kernel <- function(kernel) {
  if (!is.character(kernel) || length(kernel) != 1L || is.na(kernel) ||
      !(kernel %in% kernels))
    stop_arg("kernel", paste0("one of ", paste0("\"", kernels, "\"", collapse = ", ")))
  invisible(kernel)
}

# The native code's number for a family.
kernel_code <- function(kernel) {
  check_kernel(kernel)
  match(kernel, kernels) - 1L
}

# The coordinates of the rows of A as the native code gets them for this fit.
fit_space <- function(fit, A) {
  if (fit$iso) return(A)
  A / rep(sqrt(fit$d), each = nrow(A))
}

# The one range the native code gets for this fit.
fit_space_d <- function(fit) if (fit$iso) fit$d[1L] else 1

# The correlations between the rows of A and those of B (points in the raw
# coordinates) under the fit's family and ranges.
cross_correlation <- function(A, B, fit) {
  family_correlation(fit_space(fit, A), fit_space(fit, B), kernel_code(fit$kernel),
                     fit_space_d(fit))
}

# The correlation matrix of the rows of U with themselves (fit coordinates),
# without a nugget.
design_correlation <- function(U, code, d, threads = default_threads()) {
  family_correlation(U, NULL, code, d, threads)
}

# family_correlation(U, V, code, d): the native families on fit coordinates,
# each entry in the one order the criterion's kernel uses; V = NULL for the
# symmetric matrix of U with itself.
family_correlation <- function(U, V, code, d, threads = default_threads()) {
  dbl <- function(A) {
    if (!is.double(A)) storage.mode(A) <- "double"
    A
  }
  .Call(C_gp_correlation_R, dbl(U), if (is.null(V)) NULL else dbl(V), as.integer(code),
        as.double(d), as.integer(threads))
}
