op <- options(Corvane.threads = 2L)
ns <- asNamespace("Corvane")

# A positive definite correlation matrix of n random points, with a nugget.
spd <- function(n, seed, nug = 1e-6) {
  set.seed(seed)
  X <- matrix(runif(3 * n), n, 3)
  K <- exp(-as.matrix(dist(X))^2 / 0.3)
  diag(K) <- diag(K) + nug
  K
}

rel <- function(a, b) max(abs(a - b)) / max(abs(b))

test_that("the factor, solves, inverse and products agree with R's to rounding", {
  for (n in c(1L, 7L, 150L, 300L)) {
    K <- spd(n, n, nug = 1e-3)
    R <- chol(K)
    own <- ns$chol_factor(K)
    expect_equal(dim(own), dim(R))
    expect_true(all(own[lower.tri(own)] == 0))
    expect_lt(rel(own, R), 1e-12)
    set.seed(n)
    b <- runif(n)
    B <- matrix(runif(n * 37), n, 37)
    expect_lt(rel(ns$solve_lower(own, b), backsolve(R, b, transpose = TRUE)), 1e-10)
    expect_lt(rel(ns$solve_lower(own, B), backsolve(R, B, transpose = TRUE)), 1e-10)
    expect_lt(rel(ns$solve_upper(own, b), backsolve(R, b)), 1e-10)
    expect_lt(rel(ns$solve_upper(own, B), backsolve(R, B)), 1e-10)
    expect_null(dim(ns$solve_lower(own, b)))
    Ki <- ns$factor_inverse(own)
    expect_lt(rel(Ki, chol2inv(R)), 1e-10)
    expect_identical(Ki, t(Ki))
    k <- t(B)
    expect_lt(rel(ns$factor_explained(own, k), colSums(backsolve(R, B, transpose = TRUE)^2)),
              1e-10)
    expect_lt(rel(ns$mat_vec(k, b), drop(k %*% b)), 1e-12)
    g <- ns$gls(own, b)
    z1 <- backsolve(R, rep(1, n), transpose = TRUE)
    zy <- backsolve(R, b, transpose = TRUE)
    mu <- sum(z1 * zy) / sum(z1 * z1)
    expect_equal(g$mu, mu, tolerance = 1e-10)
    expect_equal(g$res, zy - mu * z1, tolerance = 1e-10)
    expect_equal(g$tau2, sum((zy - mu * z1)^2) / n, tolerance = 1e-10)
  }
})

test_that("the results are the same bits on every thread count", {
  K <- spd(400L, 1L)
  set.seed(2)
  B <- matrix(runif(400 * 300), 400, 300)
  run <- function(threads) {
    old <- options(Corvane.threads = threads)
    on.exit(options(old))
    R <- ns$chol_factor(K)
    list(R, ns$factor_inverse(R), ns$solve_lower(R, B), ns$factor_explained(R, t(B)))
  }
  expect_identical(run(1L), run(2L))
})

test_that("a matrix without a factor gives NULL, and a fit the clear message", {
  K <- spd(20L, 3L, nug = 0)
  K[, 9] <- K[, 4]
  K[9, ] <- K[4, ]
  expect_null(ns$chol_factor(K))
  K[2, 5] <- NaN
  expect_null(ns$chol_factor(K))
  expect_null(ns$chol_factor(matrix(-1, 1, 1)))
  set.seed(4)
  X <- matrix(runif(10), 5, 2)
  expect_error(gp_fit(X[c(1, 2, 2, 3, 4), ], 1:5, d = 0.5, nug = 0),
               "not positive definite; try a larger `nug`")
})

test_that("the routines refuse bad arguments before they work", {
  R <- chol(spd(5L, 5L))
  cases <- list(
    list(quote(.Call(ns$C_algebra_chol_R, "a", 1L)), "K must be a double matrix"),
    list(quote(.Call(ns$C_algebra_chol_R, matrix(0, 2, 3), 1L)), "K must be square"),
    list(quote(.Call(ns$C_algebra_chol_R, R, 0L)), "threads must be one integer of at least 1"),
    list(quote(.Call(ns$C_algebra_solve_R, R, 1:5, TRUE, 1L)), "B must be double"),
    list(quote(.Call(ns$C_algebra_solve_R, R, double(4), TRUE, 1L)), "B must have 5 rows"),
    list(quote(.Call(ns$C_algebra_solve_R, R, double(5), NA, 1L)), "transpose must be TRUE or FALSE"),
    list(quote(.Call(ns$C_algebra_inverse_R, -R, 1L)), "R must have a positive diagonal"),
    list(quote(.Call(ns$C_algebra_inverse_R, replace(R, 6, Inf), 1L)), "R must be finite"),
    list(quote(.Call(ns$C_algebra_explained_R, R, matrix(0, 2, 4), 1L)), "k must have 5 columns"),
    list(quote(.Call(ns$C_algebra_matvec_R, R, double(4), 1L)), "x must be a double vector of length 5"),
    list(quote(.Call(ns$C_algebra_gls_R, R, double(3))), "y must be a double vector of length 5"),
    list(quote(.Call(ns$C_algebra_gls_R, matrix(0, 0, 0), double(0))), "R must have at least one row"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

options(op)
