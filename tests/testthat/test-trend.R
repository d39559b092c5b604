# A trend by generalised least squares (universal kriging), against the
# dense formulas in plain R at small n.

trend_data <- function(n = 25L, m = 3L, seed = 11L) {
  set.seed(seed)
  X <- matrix(runif(n * m), n)
  y <- drop(X %*% c(2, -1, 3)[seq_len(m)]) + sin(5 * X[, 1]) + X[, 2]^2
  list(X = X, y = y, Xn = matrix(runif(8 * m), 8), Xr = matrix(runif(6 * m), 6))
}

# Universal kriging in dense form: R's solve(), with F from model.matrix().
dense_uk <- function(X, y, Xn, d, nug, trend) {
  n <- nrow(X)
  corr <- function(A, B) exp(-outer(seq_len(nrow(A)), seq_len(nrow(B)), Vectorize(
    function(a, b) sum((A[a, ] - B[b, ])^2 / d))))
  K <- corr(X, X) + diag(nug, n)
  Ki <- solve(K)
  frame <- function(A) stats::setNames(as.data.frame(A), paste0("x", seq_len(ncol(A))))
  F <- model.matrix(trend, frame(X))
  Fn <- model.matrix(trend, frame(Xn))
  G <- t(F) %*% Ki %*% F
  beta <- drop(solve(G, t(F) %*% Ki %*% y))
  e <- y - drop(F %*% beta)
  tau2 <- drop(t(e) %*% Ki %*% e) / n
  kn <- corr(Xn, X)
  H <- t(Fn) - t(F) %*% Ki %*% t(kn)
  cov <- corr(Xn, Xn) - kn %*% Ki %*% t(kn) + t(H) %*% solve(G, H)
  list(beta = beta, tau2 = tau2, mean = drop(Fn %*% beta + kn %*% Ki %*% e),
       var = tau2 * diag(cov), cov = tau2 * cov,
       loglik = -0.5 * (n * log(2 * pi * tau2) + n) -
         0.5 * as.numeric(determinant(K)$modulus))
}

rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

test_that("the likelihood, the coefficients and the predictions are universal kriging's", {
  D <- trend_data()
  d <- c(0.3, 0.5, 0.8)
  nug <- 1e-2
  for (trend in list(~ ., ~ x1 + I(x2^2), ~ x1:x2 + x3 - 1)) {
    fit <- gp_fit(D$X, D$y, d = d, nug = nug, trend = trend)
    want <- dense_uk(D$X, D$y, D$Xn, d, nug, trend)
    p <- predict(fit, D$Xn)
    info <- deparse(trend)
    expect_equal(unname(fit$beta), unname(want$beta), tolerance = 1e-10, info = info)
    expect_lt(rel(fit$tau2, want$tau2), 1e-10)
    expect_lt(rel(as.numeric(logLik(fit)), want$loglik), 1e-10)
    expect_lt(rel(p$mean, want$mean), 1e-10)
    expect_lt(rel(p$var, want$var), 1e-10)
    expect_identical(names(coef(fit))[seq_along(fit$beta)], colnames(model.matrix(
      trend, stats::setNames(as.data.frame(D$X), c("x1", "x2", "x3")))))
  }
})

test_that("the estimated fit maximises the UK likelihood and recovers the linear part", {
  D <- trend_data(n = 40L)
  y <- drop(D$X %*% c(2, -1, 3)) + 0.05 * sin(6 * D$X[, 1])
  fit <- gp_fit(D$X, y, trend = ~ .)
  expect_equal(unname(fit$beta[-1]), c(2, -1, 3), tolerance = 0.2)
  expect_identical(names(coef(fit))[1:4], c("(Intercept)", "x1", "x2", "x3"))
  # df: the 4 coefficients, tau2 and the estimated ranges and nugget.
  expect_identical(attr(logLik(fit), "df"), 4L + 1L + 3L + 1L)
  # The likelihood at the estimates is the dense formula's.
  d <- fit$d
  d[!is.finite(d)] <- 1e300
  want <- dense_uk(D$X, y, D$Xn, d, fit$nug + 1e-8, ~ .)
  moved <- gp_fit(D$X, y, d = d, nug = fit$nug + 1e-8, trend = ~ .)
  expect_lt(rel(as.numeric(logLik(moved)), want$loglik), 1e-6)
  expect_output(print(fit), "trend ~.")
  expect_output(print(summary(fit)), "generalised least squares")
})

test_that("leave-one-out, update(), simulate() and the criterion follow the trend", {
  D <- trend_data()
  d <- c(0.3, 0.5, 0.8)
  nug <- 1e-2
  fit <- gp_fit(D$X, D$y, d = d, nug = nug, trend = ~ .)
  l <- loo(fit)
  for (i in c(1L, 9L, 25L)) {
    other <- gp_fit(D$X[-i, ], D$y[-i], d = d, nug = nug, trend = ~ .)
    p <- predict(other, D$X[i, , drop = FALSE])
    expect_lt(rel(l$mean[i], p$mean), 1e-10)
    expect_lt(rel(l$var[i], p$var), 1e-10)
  }
  # update() borders the factor and estimates beta again: the fit to all.
  up <- update(fit, D$Xn[1:3, ], D$y[1:3])
  all <- gp_fit(rbind(D$X, D$Xn[1:3, ]), c(D$y, D$y[1:3]), d = d, nug = nug, trend = ~ .)
  expect_equal(up$beta, all$beta, tolerance = 1e-10)
  expect_equal(predict(up, D$Xr)$mean, predict(all, D$Xr)$mean, tolerance = 1e-10)
  # The criterion: the mean variance at the reference points of the fit with
  # the candidate added (tau2 held), for every candidate.
  a <- alc(fit, D$Xn, D$Xr)
  added <- vapply(seq_len(nrow(D$Xn)), function(j) {
    f <- gp_fit(rbind(D$X, D$Xn[j, ]), c(D$y, 0), d = d, nug = nug, trend = ~ .)
    want <- dense_uk(rbind(D$X, D$Xn[j, ]), c(D$y, 0), D$Xr, d, nug, ~ .)
    mean(want$var / want$tau2) * fit$tau2
  }, 0)
  expect_lt(rel(a, added), 1e-10)
  w <- c(0, 1, 2, 0, 1, 3)
  expect_lt(rel(alc(fit, D$Xn, D$Xr, weights = w),
                vapply(seq_len(nrow(D$Xn)), function(j) {
                  want <- dense_uk(rbind(D$X, D$Xn[j, ]), c(D$y, 0), D$Xr, d, nug, ~ .)
                  sum(w * want$var / want$tau2) / sum(w) * fit$tau2
                }, 0)), 1e-10)
  # A batch from the pool: its first pick is the criterion's best.
  pool <- next_points(fit, D$Xn, D$Xr, q = 2)
  expect_identical(pool$index[1], which.min(a))
  expect_true(pool$index[2] != pool$index[1])
  box <- next_points(fit, Xref = D$Xr, q = 2)
  expect_true(all(box$value <= min(a) * (1 + 1e-8)))
  # The draws' covariance is the UK covariance.
  want <- dense_uk(D$X, D$y, D$Xn[1:3, ], d, nug, ~ .)
  cov <- Corvane:::simulate_covariance(fit, D$Xn[1:3, ])
  expect_lt(max(abs(cov - want$cov)) / max(abs(want$cov)), 1e-10)
  s <- simulate(fit, 5, seed = 3, newdata = D$Xn[1:3, ], cond = FALSE)
  expect_identical(dim(s), c(3L, 5L))
})

test_that("replicates, a varying noise and gp_local() take a trend", {
  D <- trend_data(n = 24L)
  XR <- D$X[rep(1:12, each = 2L), ]
  yR <- drop(XR %*% c(2, -1, 3)) + ((seq_len(24L) * 7919L) %% 13L - 6) / 60
  fit <- gp_fit(XR, yR, d = c(0.3, 0.5, 0.8), nug = 0.05, trend = ~ .)
  # The sites' system is the runs' model: the runs without replicates
  # (each a point of its own with nug) give the same UK predictions.
  want <- dense_uk(XR, yR, D$Xn, c(0.3, 0.5, 0.8), 0.05, ~ .)
  expect_lt(rel(predict(fit, D$Xn)$mean, want$mean), 1e-9)
  expect_lt(rel(predict(fit, D$Xn)$var, want$var), 1e-9)
  l <- loo(fit, by = "site")
  other <- gp_fit(XR[-(1:2), ], yR[-(1:2)], d = c(0.3, 0.5, 0.8), nug = 0.05, trend = ~ .)
  expect_lt(rel(l$mean[1], predict(other, XR[1, , drop = FALSE])$mean), 1e-9)
  lr <- loo(fit)
  run <- gp_fit(XR[-1, ], yR[-1], d = c(0.3, 0.5, 0.8), nug = 0.05, trend = ~ .)
  expect_lt(rel(lr$mean[1], predict(run, XR[1, , drop = FALSE])$mean), 1e-9)
  expect_lt(rel(lr$var[1], predict(run, XR[1, , drop = FALSE])$var), 1e-9)
  up <- update(fit, XR[1:2, ], yR[1:2])
  expect_equal(up$beta, gp_fit(rbind(XR, XR[1:2, ]), c(yR, yR[1:2]), d = c(0.3, 0.5, 0.8),
                               nug = 0.05, trend = ~ .)$beta, tolerance = 1e-9)

  set.seed(5)
  X <- matrix(runif(200 * 2), ncol = 2)
  y <- 3 * X[, 1] - 2 * X[, 2] + 0.1 * sin(6 * X[, 1])
  Xnew <- 1 + 0.3 * matrix(runif(20), ncol = 2)
  truth <- 3 * Xnew[, 1] - 2 * Xnew[, 2] + 0.1 * sin(6 * Xnew[, 1])
  plain <- gp_local(X, y, Xnew, size = 20, threads = 2L)
  trended <- gp_local(X, y, Xnew, size = 20, threads = 2L, trend = ~ .)
  expect_lt(sqrt(mean((trended$mean - truth)^2)), sqrt(mean((plain$mean - truth)^2)))
  expect_length(attr(trended, "global")$beta, 3L)
})

test_that("bad trends get a clear error naming `trend`", {
  D <- trend_data()
  X <- D$X
  cases <- list(
    list(~ x4, "names `x4`, which `X` lacks"),
    list(y ~ x1, "one-sided formula"),
    list("x1", "one-sided formula"),
    list(~ 0, "at least one term"),
    list(~ x1 + I(2 * x1), "`I\\(2 \\* x1\\)` is a linear combination"),
    list(~ x1 + I(x1 + x2) + x2, "is a linear combination"),
    list(~ log(x1 - 2), "finite"))
  for (case in cases) {
    expect_error(suppressWarnings(gp_fit(X, D$y, d = 0.5, nug = 0.01, trend = case[[1]])),
                 case[[2]], info = deparse(case[[1]]))
    expect_error(suppressWarnings(gp_fit(X, D$y, d = 0.5, nug = 0.01, trend = case[[1]])),
                 "`trend`", info = deparse(case[[1]]))
  }
  # Named columns are the formula's names.
  colnames(X) <- c("a", "b", "c")
  fit <- gp_fit(X, D$y, d = 0.5, nug = 0.01, trend = ~ a + c)
  expect_identical(names(fit$beta), c("(Intercept)", "a", "c"))
  expect_error(gp_fit(X, D$y, d = 0.5, nug = 0.01, trend = ~ x1), "`x1`, which `X` lacks")
  # A trend of as many terms as points leaves nothing to estimate the rest.
  expect_error(gp_fit(X[1:4, ], D$y[1:4], trend = ~ a + b + c), "at least")
  # A term computed from the data (poly()) is the same function at new
  # points: the same span as its raw powers, the same predictions.
  a <- gp_fit(D$X, D$y, d = 0.5, nug = 0.01, trend = ~ poly(x1, 2))
  b <- gp_fit(D$X, D$y, d = 0.5, nug = 0.01, trend = ~ x1 + I(x1^2))
  expect_equal(predict(a, D$Xn), predict(b, D$Xn), tolerance = 1e-9)
  # ~ 1 is the constant mean: the same fit, to the bit.
  expect_identical(gp_fit(D$X, D$y, trend = ~ 1), gp_fit(D$X, D$y))
})
