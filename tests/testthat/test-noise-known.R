# A known noise: run j carries the noise variance v_j it is given. The
# reference is the dense N x N model of the runs, tau2 C_N + diag(v), with
# mu by generalised least squares.

known_data <- function(sites = 14L, seed = 3L) {
  set.seed(seed)
  S <- matrix(runif(2 * sites), sites)
  a <- sample(1:4, sites, replace = TRUE)
  X <- S[rep(seq_len(sites), a), ]
  v <- 0.01 * exp(2 * X[, 1]) * runif(nrow(X), 0.5, 1.5)
  y <- sin(5 * X[, 1]) + X[, 2]^2 + rnorm(nrow(X), sd = sqrt(v))
  list(X = X, y = y, v = v, S = S, site = rep(seq_len(sites), a))
}

gauss_corr <- function(A, B, d) {
  D <- 0
  for (k in seq_len(ncol(A))) D <- D + outer(A[, k], B[, k], "-")^2 / d[k]
  exp(-D)
}

# The dense model at d and tau2: its log-likelihood and predictions.
known_dense <- function(P, d, tau2, Xnew) {
  S <- tau2 * gauss_corr(P$X, P$X, d) + diag(P$v)
  Si <- solve(S)
  mu <- sum(Si %*% P$y) / sum(Si)
  res <- P$y - mu
  k <- tau2 * gauss_corr(Xnew, P$X, d)
  list(loglik = -0.5 * (nrow(P$X) * log(2 * pi) + determinant(S)$modulus[1] +
                          sum(res * (Si %*% res))),
       mu = mu, mean = drop(mu + k %*% Si %*% res), var = tau2 - rowSums((k %*% Si) * k))
}

test_that("a known noise is the runs' model with their variances, likelihood to predictions", {
  P <- known_data()
  fit <- gp_fit(P$X, P$y, noise = P$v)
  expect_length(fit$count, nrow(P$S))
  expect_equal(fit$tau2 * fit$nug, exp(mean(log(tapply(P$v, P$site, function(v)
    length(v) / sum(1 / v))))), tolerance = 1e-12)
  Xnew <- matrix(runif(20), 10)
  ref <- known_dense(P, fit$d, fit$tau2, Xnew)
  expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-10)
  expect_identical(attr(logLik(fit), "df"), 4L)  # mu, tau2 and two ranges
  expect_equal(fit$mu, ref$mu, tolerance = 1e-10)
  p <- predict(fit, Xnew, interval = "prediction")
  expect_equal(p$mean, ref$mean, tolerance = 1e-10)
  expect_equal(p$var, ref$var, tolerance = 1e-8)
  # The estimate is the dense likelihood's maximum.
  for (e in list(c(1.05, 1, 1), c(1, 0.95, 1), c(1, 1, 1.05), c(1, 1, 0.95)))
    expect_lt(known_dense(P, fit$d * e[1:2], fit$tau2 * e[3], Xnew)$loglik, ref$loglik)
  expect_output(print(fit), "noise: known")
  expect_output(print(summary(fit)), "Noise: known run by run")

  # The likelihood's gradient in log d and log nug, against differences.
  model <- Corvane:::gp_model(P$X, P$y, "gauss", FALSE, known = P$v)
  ll <- function(d, nug) Corvane:::state_loglik(Corvane:::gp_state(model, d, nug), model, nug)
  d <- c(0.2, 0.7); nug <- 0.05; h <- 1e-5
  g <- Corvane:::state_gradient(Corvane:::gp_state(model, d, nug), model, d, nug)
  fd <- c((ll(d * exp(c(h, 0)), nug) - ll(d * exp(c(-h, 0)), nug)) / (2 * h),
          (ll(d * exp(c(0, h)), nug) - ll(d * exp(c(0, -h)), nug)) / (2 * h),
          (ll(d, nug * exp(h)) - ll(d, nug * exp(-h))) / (2 * h))
  expect_equal(c(g$d, g$nug), fd, tolerance = 1e-6)
})

test_that("loo() and update() of a known noise equal the fits they stand for", {
  P <- known_data()
  fit <- gp_fit(P$X, P$y, noise = P$v)
  refit <- function(keep) Corvane:::gp_known(P$X[keep, ], P$y[keep], P$v[keep], "gauss", FALSE,
                                             fit$d, tau2 = fit$tau2)
  runs <- loo(fit)
  N <- nrow(P$X)
  ref <- do.call(rbind, lapply(seq_len(N), function(j)
    predict(refit(-j), P$X[j, , drop = FALSE])))
  expect_equal(runs$mean, ref$mean, tolerance = 1e-10)
  expect_equal(runs$var, ref$var, tolerance = 1e-10)
  expect_identical(runs$noise, P$v)
  sites <- loo(fit, by = "site")
  ref <- do.call(rbind, lapply(seq_len(nrow(P$S)), function(i)
    predict(refit(P$site != i), P$S[i, , drop = FALSE])))
  expect_equal(sites[c("mean", "var")], ref[c("mean", "var")], tolerance = 1e-10,
               ignore_attr = TRUE)

  first <- seq_len(N - 8L)
  small <- gp_fit(P$X[first, ], P$y[first], noise = P$v[first])
  up <- update(small, P$X[-first, ], P$y[-first], noise = P$v[-first])
  ref <- Corvane:::gp_known(P$X, P$y, P$v, "gauss", FALSE, small$d, tau2 = small$tau2)
  expect_identical(up$R, ref$R)
  expect_identical(c(up$d, up$tau2), c(small$d, small$tau2))
  expect_identical(up$estimated, small$estimated)
  again <- update(small, P$X[-first, ], P$y[-first], noise = P$v[-first], refit = TRUE)
  expect_equal(again$d, fit$d, tolerance = 1e-4)
  expect_equal(again$tau2, fit$tau2, tolerance = 1e-4)
})

test_that("a known noise refuses variances it cannot use, naming the argument", {
  P <- known_data()
  N <- nrow(P$X)
  fit <- gp_fit(P$X, P$y, noise = P$v)
  plain <- gp_fit(P$X, P$y)
  bad <- list(P$v[-1], -P$v, replace(P$v, 2, 0), replace(P$v, 3, NA), replace(P$v, 4, Inf),
              as.character(P$v), list(P$v))
  for (v in bad)
    expect_error(gp_fit(P$X, P$y, noise = v), "`noise` must be", info = deparse(v[1:4]))
  cases <- list(
    list(quote(gp_fit(P$X, P$y, nug = 0.1, noise = P$v)), "`nug` must be NULL with a known noise"),
    list(quote(update(fit, P$S[1:2, ], c(0, 1))), "`noise` must be the noise variances of the 2 new runs"),
    list(quote(update(fit, P$S[1:2, ], c(0, 1), noise = 1)), "`noise` must be"),
    list(quote(update(plain, P$S[1:2, ], c(0, 1), noise = c(1, 1))), "`noise` must be NULL"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("a known noise takes a trend: the dense likelihood, loo() and update()", {
  P <- known_data()
  colnames(P$X) <- c("x1", "x2")
  P$y <- P$y + 2 * P$X[, 1] - P$X[, 2]
  fit <- gp_fit(P$X, P$y, noise = P$v, trend = ~ .)
  S <- fit$tau2 * gauss_corr(P$X, P$X, fit$d) + diag(P$v)
  Si <- solve(S)
  F <- cbind(1, P$X)
  beta <- unname(drop(solve(t(F) %*% Si %*% F, t(F) %*% Si %*% P$y)))
  res <- P$y - drop(F %*% beta)
  ll <- -0.5 * (nrow(P$X) * log(2 * pi) + determinant(S)$modulus[1] + sum(res * (Si %*% res)))
  expect_equal(unname(fit$beta), beta, tolerance = 1e-10)
  expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-10)
  runs <- loo(fit)
  ref <- do.call(rbind, lapply(c(1L, 5L, 9L), function(j) predict(
    Corvane:::gp_known(P$X[-j, ], P$y[-j], P$v[-j], "gauss", FALSE, fit$d, tau2 = fit$tau2,
                       trend = fit$trend), P$X[j, , drop = FALSE])))
  expect_equal(runs$mean[c(1, 5, 9)], ref$mean, tolerance = 1e-10)
  expect_equal(runs$var[c(1, 5, 9)], ref$var, tolerance = 1e-10)
  up <- update(fit, P$S[1:2, , drop = FALSE], c(0, 1), noise = c(0.01, 0.02))
  expect_identical(up$trend, fit$trend)
  expect_identical(up$tau2, fit$tau2)
})
