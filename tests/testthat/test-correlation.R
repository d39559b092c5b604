op <- options(Corvane.threads = 2L)

# The families in the native code's order, in plain R arithmetic: every
# operation is one IEEE double operation, as in C (no ^, which R squares by
# multiplication only for some exponents); the exp is the library's own, which
# the fits take (its error is measured in the native suite).
family_in_r <- function(A, B, code, d) {
  out <- matrix(0, nrow(A), nrow(B))
  r <- sqrt(d)
  for (i in seq_len(nrow(A))) for (j in seq_len(nrow(B))) {
    s <- 0
    poly <- 1
    for (c in seq_len(ncol(A))) {
      t <- A[i, c] - B[j, c]
      if (code == 0L) {
        s <- s + t * t
      } else {
        x <- abs(t) / r
        s <- s + x
        poly <- poly * if (code == 1L) 1 + x * (2.23606797749979 + (5 / 3) * x) else
          1 + 1.7320508075688772 * x
      }
    }
    k <- if (code == 1L) 2.23606797749979 else 1.7320508075688772
    out[i, j] <- if (code == 0L) Corvane:::own_exp(0 - s / d) else
      poly * Corvane:::own_exp(0 - k * s)
  }
  out
}

# ---- cross_correlation()

test_that("the correlations have the bits of the plain composition, whatever the threads", {
  set.seed(1)
  A <- matrix(runif(40 * 3), 40, 3)
  B <- matrix(runif(7 * 3), 7, 3)
  for (kernel in c("gauss", "matern5_2", "matern3_2")) for (iso in c(FALSE, TRUE)) {
    fit <- list(kernel = kernel, iso = iso, d = if (iso) rep(0.7, 3) else c(0.2, 1.5, 3))
    U <- Corvane:::fit_space(fit, A)
    V <- Corvane:::fit_space(fit, B)
    code <- Corvane:::kernel_code(kernel)
    d <- Corvane:::fit_space_d(fit)
    expect_identical(Corvane:::cross_correlation(A, B, fit), family_in_r(U, V, code, d),
                     info = paste(kernel, iso))
    sym <- family_in_r(U, U, code, d)
    for (threads in c(1L, 3L, 8L)) {
      expect_identical(Corvane:::family_correlation(U, NULL, code, d, threads), sym)
      expect_identical(Corvane:::family_correlation(U, V, code, d, threads),
                       family_in_r(U, V, code, d))
    }
  }
  expect_identical(Corvane:::kernel_code("matern3_2"), 2L)
  expect_identical(Corvane:::fit_space_d(list(iso = FALSE, d = c(2, 3))), 1)
})

test_that("the routine's arguments are checked", {
  U <- matrix(runif(6), 3, 2)
  bad <- function(...) {
    a <- modifyList(list(U = U, V = NULL, family = 0L, d = 1, threads = 1L), list(...))
    .Call(Corvane:::C_gp_correlation_R, a$U, a$V, a$family, a$d, a$threads)
  }
  expect_error(bad(U = 1:3), "U must be a double matrix", fixed = TRUE)
  expect_error(bad(V = matrix(0, 2, 3)), "V must have 2 columns, as U has", fixed = TRUE)
  expect_error(bad(family = 3L), "family must be one integer", fixed = TRUE)
  expect_error(bad(d = 0), "d must be one positive finite double", fixed = TRUE)
  expect_error(bad(threads = 0L), "threads must be one integer of at least 1", fixed = TRUE)
})

options(op)
