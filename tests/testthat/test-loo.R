# Leave-one-out in closed form against the refits it stands for, simulate()
# against the conditional distribution it draws from, and the plots.

loo_refs <- function(fit, drops, at, refit) {
  out <- lapply(seq_along(drops), function(k) {
    f <- refit(drops[[k]])
    p <- predict(f, at[k, , drop = FALSE])
    c(p$mean, p$var, f$tau2 * f$nug)
  })
  out <- do.call(rbind, out)
  data.frame(mean = out[, 1], var = out[, 2], noise = out[, 3])
}

loo_data <- function(replicates, seed = 3L) {
  set.seed(seed)
  S <- matrix(runif(30), 15)
  a <- if (replicates) sample(1:4, 15, replace = TRUE) else rep(1L, 15)
  X <- S[rep(seq_len(15), a), , drop = FALSE]
  list(X = X, y = sin(4 * X[, 1]) + X[, 2]^2 + rnorm(nrow(X), sd = 0.1))
}

test_that("loo() equals the refits of the others, per run and per site", {
  cases <- expand.grid(kernel = c("gauss", "matern5_2", "matern3_2"),
                       nug = c(1e-2, 1e-6), replicates = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (c in seq_len(nrow(cases))) {
    case <- cases[c, ]
    info <- paste(case, collapse = " ")
    P <- loo_data(case$replicates)
    fit <- gp_fit(P$X, P$y, d = c(0.3, 0.6), nug = case$nug, kernel = case$kernel)
    refit <- function(keep) gp_fit(P$X[keep, , drop = FALSE], P$y[keep], d = fit$d,
                                   nug = fit$nug, kernel = fit$kernel)
    N <- nrow(P$X)
    got <- loo(fit)
    expect_identical(dim(got), c(N, 3L))
    ref <- loo_refs(fit, lapply(seq_len(N), function(j) -j), P$X, refit)
    expect_equal(got, ref, tolerance = 1e-10, info = info)
    if (case$replicates) {
      site <- fit$runs$site
      ref <- loo_refs(fit, lapply(seq_len(nrow(fit$X)), function(i) site != i), fit$X, refit)
      expect_equal(loo(fit, by = "site"), ref, tolerance = 1e-10, info = info)
    }
  }
})

test_that("loo() with a varying noise holds the fit's shape", {
  P <- loo_data(TRUE)
  fit <- gp_fit(P$X, P$y, noise = "varying")
  shape <- function(Xs) Corvane:::noise_shape_at(fit$noise, Xs)
  refit <- function(keep)
    Corvane:::gp_estimate(P$X[keep, , drop = FALSE], P$y[keep], fit$kernel, fit$iso,
                          fit$d, fit$nug, shape = shape)
  ref <- loo_refs(fit, lapply(seq_len(nrow(P$X)), function(j) -j), P$X, refit)
  ref$noise <- ref$noise * shape(P$X)
  expect_equal(loo(fit), ref, tolerance = 1e-10)
  site <- fit$runs$site
  ref <- loo_refs(fit, lapply(seq_len(nrow(fit$X)), function(i) site != i), fit$X, refit)
  ref$noise <- ref$noise * shape(fit$X)
  expect_equal(loo(fit, by = "site"), ref, tolerance = 1e-10)
})

test_that("fitted(), residuals() and nobs() read the runs", {
  P <- loo_data(TRUE)
  fit <- gp_fit(P$X, P$y, d = c(0.3, 0.6), nug = 0.01)
  N <- nrow(P$X)
  expect_identical(nobs(fit), N)
  expect_equal(fitted(fit), predict(fit, P$X)$mean, tolerance = 1e-12)
  expect_identical(residuals(fit), P$y - fitted(fit))
  p <- loo(fit)
  expect_identical(residuals(fit, type = "loo"), (P$y - p$mean) / sqrt(p$var + p$noise))
  expect_error(residuals(fit, type = "studentised"), "`type` must be")
  expect_error(loo(fit, by = "point"), "`by` must be")
  expect_error(loo(list()), "`fit` must be")
})

sim_fit <- function() {
  set.seed(5)
  X <- matrix(runif(40), 20)
  gp_fit(X, sin(5 * X[, 1]) + X[, 2]^2, d = c(0.3, 0.5), nug = 1e-3)
}

test_that("simulate() draws from the conditional and the prior process", {
  fit <- sim_fit()
  set.seed(6)
  Xs <- matrix(runif(40), 20)
  nsim <- 1e4
  # The references in base R's algebra.
  Ks <- function(A, B) Corvane:::cross_correlation(A, B, fit)
  K <- Ks(fit$X, fit$X) + diag(fit$nug, nrow(fit$X))
  k <- Ks(Xs, fit$X)
  conditional <- fit$tau2 * (Ks(Xs, Xs) - k %*% solve(K, t(k)))
  cases <- list(list(cond = TRUE, noise = FALSE, mean = predict(fit, Xs)$mean, cov = conditional),
                list(cond = FALSE, noise = FALSE, mean = rep(fit$mu, 20), cov = fit$tau2 * Ks(Xs, Xs)),
                list(cond = TRUE, noise = TRUE, mean = predict(fit, Xs)$mean,
                     cov = conditional + diag(fit$tau2 * fit$nug, 20)))
  for (case in cases) {
    s <- simulate(fit, nsim, seed = 11, newdata = Xs, cond = case$cond, noise = case$noise)
    expect_s3_class(s, "data.frame")
    expect_identical(dim(s), c(20L, as.integer(nsim)))
    expect_identical(names(s)[c(1, nsim)], c("sim_1", paste0("sim_", nsim)))
    D <- as.matrix(s)
    V <- case$cov
    # Within five standard errors of the draws' count: the mean's var / nsim,
    # a covariance's (V_ii V_jj + V_ij^2) / nsim.
    expect_lt(max(abs(rowMeans(D) - case$mean) / sqrt(diag(V) / nsim)), 5)
    se <- sqrt((outer(diag(V), diag(V)) + V^2) / nsim)
    expect_lt(max(abs(stats::cov(t(D)) - V) / se), 5)
  }
})

test_that("simulate() keeps the seed and the generator as stats::simulate() does", {
  fit <- sim_fit()
  Xs <- matrix(seq(0.05, 0.95, length.out = 10), 5)
  set.seed(1)
  before <- .Random.seed
  a <- simulate(fit, 3, seed = 42, newdata = Xs)
  expect_identical(.Random.seed, before)
  expect_identical(attr(a, "seed"), structure(42, kind = as.list(RNGkind())))
  expect_identical(simulate(fit, 3, seed = 42, newdata = Xs), a)
  # The first draws of a longer run are the shorter run's.
  expect_identical(simulate(fit, 5, seed = 42, newdata = Xs)[, 1:3], a[, 1:3],
                   ignore_attr = TRUE)
  # Without a seed, the state before the draws, and the stream moves on.
  b <- simulate(fit, 2, newdata = Xs)
  expect_identical(attr(b, "seed"), before)
  expect_false(identical(.Random.seed, before))
  set.seed(1)
  expect_identical(simulate(fit, 2, newdata = Xs), b)
  # The draws are the mean plus the factor's transpose times R's normals.
  L <- chol(Corvane:::simulate_covariance(fit, Xs))
  set.seed(42)
  Z <- matrix(rnorm(15), 5)
  expect_equal(unname(as.matrix(a)), predict(fit, Xs)$mean + t(L) %*% Z, tolerance = 1e-12)
})

test_that("simulate() refuses bad input and coincident points, never giving NaN", {
  fit <- sim_fit()
  Xs <- matrix(runif(6), 3)
  for (nsim in list(0, 2.5, -1, NA, "3", c(1, 2), Inf))
    expect_error(simulate(fit, nsim, newdata = Xs), "`nsim` must be one whole number")
  expect_error(simulate(fit, 1, newdata = Xs, cond = NA), "`cond` must be")
  expect_error(simulate(fit, 1, newdata = Xs, noise = "yes"), "`noise` must be")
  expect_error(simulate(fit, 1, newdata = Xs[, 1]), "`newdata` must be")
  twice <- rbind(Xs, Xs[1, ])
  for (cond in c(TRUE, FALSE))
    expect_error(simulate(fit, 2, newdata = twice, cond = cond), "not positive definite.*fewer or more distant")
  near <- rbind(Xs, Xs[1, ] + 1e-9)
  expect_error(simulate(fit, 2, newdata = near, cond = FALSE), "larger `nug`")
  # The runs' noise keeps coincident points apart.
  expect_true(all(is.finite(as.matrix(simulate(fit, 2, seed = 1, newdata = twice, noise = TRUE)))))
})

test_that("plot() draws for 1, 2 and 3 inputs, with replicates, and refuses bad input", {
  pdf(tempfile(fileext = ".pdf"))
  on.exit(grDevices::dev.off())
  set.seed(2)
  X1 <- matrix(runif(10), 10)
  expect_invisible(plot(gp_fit(X1, sin(6 * X1[, 1]))))
  P <- loo_data(TRUE)
  fit2 <- gp_fit(P$X, P$y, d = c(0.3, 0.6), nug = 0.01)
  expect_identical(plot(fit2), fit2)
  X3 <- matrix(runif(90), 30)
  fit3 <- gp_fit(X3, X3[, 1] + sin(4 * X3[, 2]) * X3[, 3], d = c(1, 0.5, 0.5), nug = 1e-4)
  plot(fit3, which = c(2, 4), inputs = c(3, 1), at = c(0.2, 0.5, 0.5))
  plot(fit3, which = 4, inputs = 2)
  expect_error(plot(fit3, which = 5), "`which` must be whole numbers among 1:4")
  expect_error(plot(fit3, which = 0.5), "`which` must be")
  expect_error(plot(fit3, inputs = c(1, 1)), "`inputs` must be")
  expect_error(plot(fit3, which = 4, at = c(0.5, 0.5)), "`at` must be")
})
