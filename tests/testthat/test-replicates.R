# Replicates: runs at the same inputs are one site of the fit, whose system
# is the sites' with nug / a_i on the diagonal. The reference is the plain
# system of all N runs, as a fit formed it before it grouped them.

replicate_data <- function(m = 2L, sites = 15L, seed = 3L) {
  set.seed(seed)
  S <- matrix(runif(sites * m), sites)
  a <- sample(1:5, sites, replace = TRUE)
  X <- S[rep(seq_len(sites), a), , drop = FALSE]
  y <- sin(4 * X[, 1]) + X[, m]^2 + rnorm(nrow(X), sd = 0.15)
  list(X = X, y = y, S = S, a = a)
}

# The model of all N runs as distinct rows: today's N x N system.
runs_model <- function(X, y, kernel, iso = FALSE) {
  model <- Corvane:::gp_model(X, y, kernel, iso)
  model$X <- X
  model$y <- y
  model$n <- model$N <- nrow(X)
  model$sites <- NULL
  model
}

# A fit object over the N x N system, for predict() and alc().
runs_fit <- function(X, y, d, nug, kernel) {
  model <- runs_model(X, y, kernel)
  state <- Corvane:::gp_state(model, d, nug)
  structure(list(X = X, y = y, kernel = kernel, iso = FALSE, d = d, nug = nug, R = state$R,
                 mu = state$mu, tau2 = state$tau2, estimated = c(d = FALSE, nug = FALSE)),
            class = "corvane_gp")
}

test_that("the sites' likelihood, gradient, predictions and criterion are those of all runs", {
  P <- replicate_data()
  Xnew <- matrix(runif(40), 20)
  cases <- list(list(kernel = "gauss", d = c(0.2, 0.6), nug = 0.05),
                list(kernel = "matern5_2", d = c(0.5, 1.5), nug = 0.3),
                list(kernel = "matern3_2", d = c(0.3, 0.9), nug = 1e-3))
  for (case in cases) {
    info <- case$kernel
    sites <- Corvane:::gp_model(P$X, P$y, case$kernel, FALSE)
    expect_equal(sites$n, nrow(P$S), info = info)
    runs <- runs_model(P$X, P$y, case$kernel)
    s1 <- Corvane:::gp_state(sites, case$d, case$nug)
    s0 <- Corvane:::gp_state(runs, case$d, case$nug)
    l1 <- Corvane:::state_loglik(s1, sites, case$nug)
    l0 <- Corvane:::state_loglik(s0, runs, case$nug)
    expect_equal(l1, l0, tolerance = 1e-10, info = info)
    expect_equal(s1$mu, s0$mu, tolerance = 1e-10, info = info)
    expect_equal(s1$tau2, s0$tau2, tolerance = 1e-10, info = info)
    g1 <- Corvane:::state_gradient(s1, sites, case$d, case$nug)
    g0 <- Corvane:::state_gradient(s0, runs, case$d, case$nug)
    expect_equal(c(g1$d, g1$nug), c(g0$d, g0$nug), tolerance = 1e-8, info = info)

    fit <- gp_fit(P$X, P$y, d = case$d, nug = case$nug, kernel = case$kernel)
    plain <- runs_fit(P$X, P$y, case$d, case$nug, case$kernel)
    expect_equal(as.numeric(logLik(fit)), l0, tolerance = 1e-10, info = info)
    expect_equal(predict(fit, Xnew), predict(plain, Xnew), tolerance = 1e-9, info = info)
    # A candidate at a site scores as a replicate there, with its own noise.
    Xc <- rbind(P$S[1:5, ], Xnew)
    expect_equal(alc(fit, Xc, Xnew, threads = 1L), alc(plain, Xc, Xnew, threads = 1L),
                 tolerance = 1e-9, info = info)
  }
})

test_that("an estimated fit keeps the runs, counts and spread, and is as likely as all runs'", {
  P <- replicate_data(m = 3L, sites = 20L)
  fit <- gp_fit(P$X, P$y)
  expect_equal(nrow(fit$X), 20L)
  expect_identical(fit$X, P$S)
  expect_identical(fit$count, P$a)
  expect_identical(fit$runs$X, P$X)
  expect_equal(fit$y, as.vector(tapply(P$y, rep(1:20, P$a), mean)), tolerance = 1e-14)
  expect_equal(fit$ss, as.vector(tapply(P$y, rep(1:20, P$a), function(v) sum((v - mean(v))^2))),
               tolerance = 1e-12)
  expect_equal(attr(logLik(fit), "nobs"), nrow(P$X))
  expect_output(print(fit), sprintf("%d runs at 20 sites", nrow(P$X)))
  expect_output(print(summary(fit)), "Runs per site: min")
  # The search over all runs' N x N system, as fits searched before.
  runs <- runs_model(P$X, P$y, "gauss")
  free <- c(d = TRUE, nug = TRUE)
  search <- suppressWarnings(Corvane:::gp_search(runs, NULL, NULL, Corvane:::gp_bounds(runs),
                                                 free))
  expect_gte(as.numeric(logLik(fit)), search$value - 1e-6)
  # Without replicates nothing changes: no runs, counts or spread.
  plain <- gp_fit(P$S, P$y[cumsum(P$a)])
  expect_null(plain$runs)
  expect_null(plain$count)
})

test_that("update() adds runs at sites and new sites as a fit of all the runs would have them", {
  P <- replicate_data()
  d <- c(0.2, 0.6)
  fit <- gp_fit(P$X[1:30, ], P$y[1:30], d = d, nug = 0.05)
  Xn <- rbind(P$X[31:nrow(P$X), ], matrix(c(0.5, 0.5), 1))
  yn <- c(P$y[31:nrow(P$X)], 0.3)
  whole <- gp_fit(rbind(P$X[1:30, ], Xn), c(P$y[1:30], yn), d = d, nug = 0.05)
  for (rows in list(seq_len(nrow(Xn)), nrow(Xn))) {
    up <- update(fit, Xn[rows, , drop = FALSE], yn[rows])
    ref <- gp_fit(rbind(P$X[1:30, ], Xn[rows, , drop = FALSE]), c(P$y[1:30], yn[rows]),
                  d = d, nug = 0.05)
    expect_equal(up$X, ref$X)
    expect_equal(up$R, ref$R, tolerance = 1e-12)
    expect_equal(up$mu, ref$mu, tolerance = 1e-12)
    expect_identical(up$count, ref$count)
    expect_equal(up$ss, ref$ss, tolerance = 1e-12)
    expect_identical(up$runs$X, ref$runs$X)
    expect_identical(up$tau2, fit$tau2)
  }
  refit <- update(fit, Xn, yn, refit = TRUE)
  expect_identical(refit$count, whole$count)
  expect_equal(refit$tau2, whole$tau2, tolerance = 1e-12)
})

test_that("replicates need noise, and the picks say which are replicates", {
  P <- replicate_data()
  expect_error(gp_fit(P$X, P$y, nug = 0), "`nug` must be greater than 0 when rows of `X` repeat")
  fit0 <- gp_fit(P$S, P$y[cumsum(P$a)], d = c(0.2, 0.6), nug = 0)
  expect_error(update(fit0, P$S[1:2, ], c(0, 1)), "`X` must be a matrix whose rows are new")
  # Six picks from the sites and three new points: three or more replicates.
  fit <- gp_fit(P$X, P$y, d = c(0.2, 0.6), nug = 0.5)
  Xc <- rbind(matrix(runif(6), 3), P$S)
  pool <- next_points(fit, Xc, q = 6, threads = 1L)
  expect_identical(pool$replicate, pool$index > 3L)
  expect_gte(sum(pool$replicate), 3L)
  box <- next_points(fit, q = 3, threads = 1L)
  expect_type(box$replicate, "logical")
  at_site <- Corvane:::site_keys(as.matrix(box[, 1:2])) %in% Corvane:::site_keys(fit$X)
  expect_identical(box$replicate[!duplicated(box[, 1:2])], at_site[!duplicated(box[, 1:2])])
})

test_that("prediction intervals cover new runs, confidence intervals the latent mean", {
  set.seed(11)
  S <- matrix(runif(200), 100)
  X <- S[rep(1:100, each = 10L), ]
  f <- function(X) sin(5 * X[, 1]) * cos(3 * X[, 2])
  fit <- gp_fit(X, f(X) + rnorm(nrow(X), sd = 0.2))
  Xt <- matrix(runif(4000), 2000)
  p <- predict(fit, Xt, interval = "prediction")
  expect_named(p, c("mean", "var", "noise", "lower", "upper"))
  expect_equal(p$noise, rep(fit$tau2 * fit$nug, 2000))
  new_run <- f(Xt) + rnorm(2000, sd = 0.2)
  covered <- mean(new_run >= p$lower & new_run <= p$upper)
  expect_gt(covered, 0.93)
  expect_lt(covered, 0.97)
  ci <- predict(fit, Xt, interval = "confidence", level = 0.9)
  expect_equal(ci$upper - ci$mean, qnorm(0.95) * sqrt(ci$var))
  expect_lt(mean(new_run >= ci$lower & new_run <= ci$upper), 0.5)
  expect_identical(predict(fit, Xt, interval = "none"), predict(fit, Xt))
  for (bad in list(list(interval = "both"), list(interval = NA_character_),
                   list(level = 1), list(level = -0.1), list(level = c(0.9, 0.95)),
                   list(level = NA_real_)))
    expect_error(do.call(predict, c(list(fit, Xt[1:2, ]), bad)),
                 sprintf("`%s` must be", names(bad)), info = names(bad))
})

# ---- noise that changes over the inputs

# The N x N log-likelihood with run j's noise nug * r_j.
runs_loglik <- function(X, y, d, nug, r, kernel = "gauss") {
  N <- nrow(X)
  D <- 0
  for (k in seq_len(ncol(X))) D <- D + outer(X[, k], X[, k], "-")^2 / d[k]
  K <- exp(-D) + diag(nug * r, N)
  Ki <- solve(K)
  mu <- sum(Ki %*% y) / sum(Ki)
  res <- y - mu
  tau2 <- drop(t(res) %*% Ki %*% res) / N
  -0.5 * N * (log(2 * pi * tau2) + 1) - 0.5 * determinant(K)$modulus[1]
}

hetero_data <- function(sites = 60L, reps = 10L, seed = 5L) {
  set.seed(seed)
  S <- matrix(runif(2 * sites), sites)
  X <- S[rep(seq_len(sites), each = reps), ]
  f <- function(X) sin(6 * X[, 1]) + cos(4 * X[, 2])
  sdf <- function(X) 0.02 * exp(3.4 * X[, 1])  # 30-fold across the box
  list(X = X, y = f(X) + rnorm(nrow(X), sd = sdf(X)), S = S, f = f, sdf = sdf)
}

test_that("a varying noise is the model of runs with noise nug * r(x), by update() too", {
  P <- hetero_data(sites = 25L, reps = 3L)
  fit <- gp_fit(P$X, P$y, noise = "varying")
  expect_length(fit$shape, 25L)
  site <- fit$runs$site
  expect_equal(as.numeric(logLik(fit)),
               runs_loglik(P$X, P$y, fit$d, fit$nug, fit$shape[site]), tolerance = 1e-9)
  expect_output(print(fit), "noise: varying over the inputs")
  # A run at a site and a new site: the new one takes the noise model's shape.
  Xn <- rbind(P$S[2, ], c(0.5, 0.5))
  up <- update(fit, Xn, c(0, 1))
  expect_identical(up$count[c(2L, 26L)], c(4L, 1L))
  expect_equal(up$shape[26L], Corvane:::noise_shape_at(fit$noise, matrix(c(0.5, 0.5), 1)))
  shape <- function(Xs) Corvane:::noise_shape_at(fit$noise, Xs)
  ref <- Corvane:::gp_estimate(up$runs$X, up$runs$y, "gauss", FALSE, up$d, up$nug, shape = shape)
  expect_equal(up$R, ref$R, tolerance = 1e-12)
  expect_equal(up$mu, ref$mu, tolerance = 1e-12)
  expect_identical(up$tau2, fit$tau2)
  p <- predict(up, Xn, interval = "prediction")
  expect_equal(p$noise, up$tau2 * up$nug * Corvane:::noise_shape_at(up$noise, Xn))
  refit <- update(fit, Xn, c(0, 1), refit = TRUE)
  expect_identical(refit$noise$type, "varying")
})

test_that("a varying noise follows the noise where it changes, and its intervals cover", {
  P <- hetero_data()
  varying <- gp_fit(P$X, P$y, noise = "varying")
  # The fit that knows the noise's true shape (its scale still estimated).
  truth <- P$sdf(P$S)^2
  oracle <- Corvane:::gp_estimate(P$X, P$y, "gauss", FALSE, NULL, NULL,
                                  shape = truth / exp(mean(log(truth))))
  Xt <- matrix(runif(4000), 2000)
  err <- function(fit) sqrt(mean((predict(fit, Xt)$mean - P$f(Xt))^2))
  expect_lt(err(varying), 1.05 * err(oracle))
  got <- predict(varying, P$S, interval = "prediction")$noise
  expect_lt(abs(log(median(got / truth))), log(1.5))
  p <- predict(varying, Xt, interval = "prediction")
  new_run <- P$f(Xt) + rnorm(2000, sd = P$sdf(Xt))
  covered <- mean(new_run >= p$lower & new_run <= p$upper)
  expect_gt(covered, 0.93)
  expect_lt(covered, 0.97)
})

test_that("a varying noise refuses what it cannot fit", {
  P <- hetero_data(sites = 15L, reps = 2L)
  cases <- list(
    list(quote(gp_fit(P$X, P$y, noise = "loud")), "`noise` must be \"constant\", \"varying\", or a vector of 30"),
    list(quote(gp_fit(P$X, P$y, noise = c("constant", "varying"))), "`noise` must be"),
    list(quote(gp_fit(P$X, P$y, noise = NA_character_)), "`noise` must be"),
    list(quote(gp_fit(P$X[1:20, ], P$y[1:20], noise = "varying")),
         "`noise` must be \"constant\" here: a varying noise is fitted from at least 12 distinct sites with 2 inputs, and `X` has 10"),
    list(quote(gp_fit(P$X, P$y, nug = 0, noise = "varying")), "`nug` must be greater than 0"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_s3_class(gp_fit(P$X, P$y, noise = "varying"), "corvane_gp")
})

test_that("the box search's gradient carries the gradient of a varying noise", {
  P <- hetero_data(sites = 30L, reps = 4L, seed = 3L)
  fit <- gp_fit(P$X, P$y, noise = "varying")
  box <- Corvane:::check_box(0, 1, 2)
  space <- Corvane:::search_space(fit, Corvane:::box_points(200, box), 1L)
  Z <- matrix(runif(10), 5)
  got <- Corvane:::box_gradient(fit, box, Z, space, 1L)
  h <- 1e-6
  value <- function(Z) Corvane:::box_value(fit, space, Corvane:::to_box(Z, box), 1L)
  for (k in 1:2) {
    up <- Z
    up[, k] <- up[, k] + h
    down <- Z
    down[, k] <- down[, k] - h
    expect_equal(got$gradient[, k], (value(up) - value(down)) / (2 * h), tolerance = 1e-5)
  }
  # Each point's value takes its own noise: as alc() of a fit whose noise is
  # constant at that point's.
  x <- matrix(c(0.9, 0.4), 1)
  g <- Corvane:::noise_relative(fit, x)
  same <- fit
  same$noise <- NULL
  same$nug <- g
  expect_equal(value(x), Corvane:::box_value(same, space, x, 1L))
  # So do alc(fit) and the pool's picks.
  Xc <- rbind(x, P$S[1:4, ], matrix(runif(10), 5))
  Xr <- matrix(runif(40), 20)
  g <- Corvane:::noise_relative(fit, Xc)
  each <- vapply(seq_len(nrow(Xc)), function(j) {
    same$nug <- g[j]
    alc(same, Xc[j, , drop = FALSE], Xr, threads = 1L)
  }, 0)
  expect_equal(alc(fit, Xc, Xr, threads = 2L), each, tolerance = 1e-13)
  pool <- next_points(fit, Xc, Xr, q = 3, threads = 1L)
  expect_identical(pool$index[1L], which.min(each))
  expect_identical(pool$replicate, pool$index %in% 2:5)
})
