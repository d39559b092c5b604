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
  # Two points apart by less than the correlation resolves (not replicates).
  expect_error(gp_fit(rbind(X[1:4, ], X[2, ] + 1e-12), 1:5, d = 0.5, nug = 0),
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

test_that("a fit with given parameters and its predictions are the same bits under another BLAS", {
  ref_blas <- "/usr/lib/x86_64-linux-gnu/blas"
  ref_lapack <- "/usr/lib/x86_64-linux-gnu/lapack"
  skip_if_not(file.exists(file.path(ref_blas, "libblas.so.3")) &&
                file.exists(file.path(ref_lapack, "liblapack.so.3")),
              "the reference BLAS and LAPACK are not installed")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Corvane))",
    "options(Corvane.threads = 2L)",
    "set.seed(11); X <- matrix(runif(300), 100, 3); y <- sin(5 * X[, 1]) + X[, 2]",
    "Y <- matrix(runif(150), 50, 3)",
    "out <- lapply(c('gauss', 'matern5_2'), function(kernel) {",
    "  fit <- gp_fit(X, y, d = c(0.3, 0.5, 2), nug = 1e-6, kernel = kernel)",
    "  list(fit$R, fit$Ki, fit$mu, fit$tau2, predict(fit, Y), logLik(fit))",
    "})",
    "saveRDS(list(blas = extSoftVersion()[['BLAS']], out = out), commandArgs(TRUE)[[1]])"),
    script)
  run <- function(env) {
    file <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"), c(script, file),
                      env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), env),
                      stdout = FALSE, stderr = FALSE)
    if (status != 0L || !file.exists(file)) return(NULL)
    on.exit(unlink(file))
    readRDS(file)
  }
  usual <- run(character())
  other <- run(paste0("LD_PRELOAD=", file.path(ref_blas, "libblas.so.3"), ":",
                      file.path(ref_lapack, "liblapack.so.3")))
  skip_if(is.null(usual) || is.null(other), "a child R could not run")
  skip_if(identical(usual$blas, other$blas), "the other BLAS could not be loaded in place of R's")
  expect_identical(usual$out, other$out)
})

options(op)
