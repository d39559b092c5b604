op <- options(Corvane.threads = 2L)

lik_case <- function(n, m, seed, noise = 0.03) {
  set.seed(seed)
  X <- matrix(runif(n * m), n, m)
  list(X = X, y = sin(4 * X[, 1]) + X[, m] * X[, m] + rnorm(n, sd = noise))
}

# ---- the gradient

test_that("the analytic gradient matches central differences for every family", {
  P <- lik_case(30, 3, seed = 1)
  for (kernel in c("gauss", "matern5_2", "matern3_2")) for (iso in c(FALSE, TRUE)) {
    model <- Corvane:::gp_model(P$X, P$y, kernel, iso)
    obj <- Corvane:::gp_objective(model, NULL, NULL, c(d = TRUE, nug = TRUE))
    theta <- log(c(if (iso) 0.7 else c(0.3, 1.2, 4), 2e-3))
    g <- obj$gradient(theta)
    h <- 1e-5
    fd <- vapply(seq_along(theta), function(j) {
      e <- replace(double(length(theta)), j, h)
      (obj$evaluate(theta + e)$value - obj$evaluate(theta - e)$value) / (2 * h)
    }, 0)
    expect_equal(g, fd, tolerance = 1e-6, info = paste(kernel, iso))
  }
  # with one of the parameters given
  model <- Corvane:::gp_model(P$X, P$y, "matern5_2", FALSE)
  obj <- Corvane:::gp_objective(model, NULL, 1e-3, c(d = TRUE, nug = FALSE))
  theta <- log(c(0.5, 0.8, 2))
  fd <- vapply(1:3, function(j) {
    e <- replace(double(3), j, 1e-5)
    (obj$evaluate(theta + e)$value - obj$evaluate(theta - e)$value) / 2e-5
  }, 0)
  expect_equal(obj$gradient(theta), fd, tolerance = 1e-6)
})

test_that("the gradient terms have the same bits for every thread count", {
  P <- lik_case(150, 3, seed = 2)
  model <- Corvane:::gp_model(P$X, P$y, "matern3_2", FALSE)
  state <- Corvane:::gp_state(model, c(0.3, 1, 2), 1e-3)
  Ki <- chol2inv(state$R)
  alpha <- backsolve(state$R, state$res)
  grads <- lapply(c(1L, 2L, 5L), function(t) {
    .Call(Corvane:::C_gp_gradient_R, state$U, state$C, Ki, alpha, state$tau2, 2L, 1, t)
  })
  expect_identical(grads[[2]], grads[[1]])
  expect_identical(grads[[3]], grads[[1]])
})

# ---- the search

test_that("the search ends at the maximum, also from the estimates of a refit", {
  P <- lik_case(40, 2, seed = 3)
  for (kernel in c("gauss", "matern5_2")) {
    # At the maximum L-BFGS-B may still end its line search on rounding noise
    # (code 52, as it does with the reference BLAS here): what counts is the
    # gradient, and that the fit says nothing.
    expect_warning(fit <- gp_fit(P$X, P$y, kernel = kernel), NA)
    expect_lt(max(abs(fit$search$gradient)), 1e-2)
    up <- update(fit, P$X[1:2, , drop = FALSE] + 0.01, P$y[1:2], refit = TRUE)
    expect_lt(max(abs(up$search$gradient)), 1e-2)
  }
})

test_that("a refit starts from the old search's inverse Hessian and saves its first steps", {
  P <- lik_case(230, 2, seed = 4)
  for (kernel in c("gauss", "matern5_2", "matern3_2")) {
    fit <- gp_fit(P$X[1:229, ], P$y[1:229], kernel = kernel)
    expect_identical(dim(fit$search$H), c(3L, 3L))
    up <- update(fit, P$X[230, , drop = FALSE], P$y[230], refit = TRUE)
    cold_fit <- fit
    cold_fit$search$H <- NULL
    cold <- update(cold_fit, P$X[230, , drop = FALSE], P$y[230], refit = TRUE)
    expect_lt(up$search$evaluations, cold$search$evaluations)
    expect_gt(as.numeric(logLik(up)), as.numeric(logLik(cold)) - 1e-4)
    expect_identical(up$search$convergence, 0L, info = kernel)
  }
})

test_that("a chain of refits keeps up with new fits to the same points", {
  # the OTL circuit's voltage on [0, 1]^6, 24 points and 2 more a round: with
  # fresh estimates the refits' searches stopped on short steps, the
  # likelihood units below a new fit's, and fell further behind each round
  otl <- function(X) {
    lo <- c(50, 25, 0.5, 1.2, 0.25, 50)
    hi <- c(150, 70, 3, 2.5, 1.2, 300)
    x <- X * rep(hi - lo, each = nrow(X)) + rep(lo, each = nrow(X))
    vb1 <- 12 * x[, 2] / (x[, 1] + x[, 2])
    bc <- x[, 6] * (x[, 5] + 9)
    den <- bc + x[, 3]
    (vb1 + 0.74) * bc / den + 11.35 * x[, 3] / den + 0.74 * x[, 3] * bc / (den * x[, 4])
  }
  for (seed in 1:3) {
    set.seed(seed)
    X <- matrix(runif(44 * 6), 44, 6)
    y <- otl(X)
    fit <- suppressWarnings(gp_fit(X[1:24, ], y[1:24]))
    for (n in seq(26, 44, 2))
      fit <- suppressWarnings(update(fit, X[(n - 1):n, ], y[(n - 1):n], refit = TRUE))
    fresh <- suppressWarnings(gp_fit(X, y))
    expect_gt(as.numeric(logLik(fit)), as.numeric(logLik(fresh)) - 1e-3)
  }
})

test_that("an estimate stopped at a bound while the likelihood still rises is reported", {
  # pure noise: the nugget wants to grow without end
  set.seed(5)
  X <- matrix(runif(60), 30, 2)
  expect_warning(fit <- gp_fit(X, rnorm(30), d = 0.2),
                 "upper bound of `nug` \\(100\\) while the likelihood still rose: the data look like noise around a constant")
  expect_identical(summary(fit)$parameters["nug", "at_bound"], "upper")
  # the ranges, at either end of the box
  lower <- log(c(d1 = 1e-4, d2 = 1e-4, nug = 1e-6))
  upper <- log(c(d1 = 1e4, d2 = 1e4, nug = 100))
  report <- function(theta, grad, convergence = 0L) {
    Corvane:::report_search(list(convergence = convergence, message = "ABNORMAL"), theta,
                            grad, lower, upper, c(d = TRUE, nug = TRUE), NULL)
  }
  expect_warning(report(replace(lower + 1, 2, upper[2]), c(0, 0.5, 0)),
                 "upper bound of `d\\[2\\]` \\(1e\\+04\\) .*along input 2 .*or give `d`")
  expect_warning(report(replace(lower + 1, 1, lower[1]), c(-0.5, 0, 0)),
                 "lower bound of `d\\[1\\]` \\(0.0001\\) .*along input 1; add points")
  # not while the likelihood has stopped rising, nor at the nugget's floor
  expect_silent(report(replace(lower + 1, 2, upper[2]), c(0, 1e-4, 0)))
  expect_silent(report(replace(lower + 1, 3, lower[3]), c(0, 0, -3)))
  expect_warning(report(lower + 1, c(0.3, 0, 0), 52L), "did not reach a maximum: ABNORMAL")
})

test_that("an input the response does not depend on is left out, silently", {
  set.seed(3)
  X <- matrix(runif(180), 60, 3)
  y <- sin(3 * X[, 1]) + X[, 2]
  expect_silent(fit <- gp_fit(X, y))
  expect_identical(fit$d[3], Inf)
  expect_identical(summary(fit)$parameters["d3", "at_bound"], "left out")
  # the model of the other two inputs, with the same parameters
  two <- gp_fit(X[, 1:2], y, d = fit$d[1:2], nug = fit$nug)
  Y <- matrix(runif(30), 10)
  expect_equal(predict(fit, Y), predict(two, Y[, 1:2]), tolerance = 1e-10)
  expect_equal(alc(fit, Y), alc(two, Y[, 1:2]), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(two)), tolerance = 1e-10)
  expect_identical(coef(gp_fit(X, y, d = fit$d, nug = fit$nug))[["d3"]], Inf)
  expect_error(gp_fit(X, y, d = Inf), "`d` must be one number or ncol\\(X\\) = 3 numbers")
})

test_that("tiny designs fit or get a clear error", {
  X <- matrix(c(0.1, 0.9))
  expect_error(gp_fit(X, c(1, 2)),
               "`X` must be a matrix of at least 5 points to estimate d and nug")
  expect_error(gp_fit(X, c(1, 2), nug = 1e-6), "at least 4 points to estimate d \\(")
  fit <- gp_fit(X, c(1, 2), d = 0.5, nug = 1e-6)
  expect_equal(predict(fit, X)$mean, c(1, 2), tolerance = 1e-5)
  fit <- gp_fit(matrix(c(0.1, 0.5, 0.9, 0.3, 0.7)), c(1, 2, 1.5, 1.2, 2.1))
  expect_true(all(is.finite(coef(fit))))
})

options(op)
