op <- options(Corvane.threads = 2L)

# Small designs with a response, the fits of the tests below.
gp_case <- function(n, m, seed, noise = 0.02) {
  set.seed(seed)
  X <- matrix(runif(n * m), n, m)
  y <- sin(3 * X[, 1]) + if (m > 1) cos(2 * X[, m]) else 0
  list(X = X, y = y + rnorm(n, sd = noise))
}

# The correlation of a fit written out plainly, independently of the
# package: one range per input (a vector d) or one shared (a scalar).
brute_corr <- function(A, B, d, kernel = "gauss") {
  d <- rep_len(d, ncol(A))
  out <- matrix(1, nrow(A), nrow(B))
  for (i in seq_len(nrow(A))) for (j in seq_len(nrow(B))) {
    a <- abs(A[i, ] - B[j, ]) / sqrt(d)
    out[i, j] <- switch(kernel,
      gauss = exp(-sum(a^2)),
      matern5_2 = prod(1 + sqrt(5) * a + 5 * a^2 / 3) * exp(-sqrt(5) * sum(a)),
      matern3_2 = prod(1 + sqrt(3) * a) * exp(-sqrt(3) * sum(a)))
  }
  out
}

# Brute force: explicit solves with K, no Cholesky factor and no Ki.
brute <- function(X, y, d, nug, kernel = "gauss") {
  K <- brute_corr(X, X, d, kernel) + diag(nug, nrow(X))
  one <- rep(1, nrow(X))
  mu <- sum(solve(K, y)) / sum(solve(K, one))
  r <- y - mu
  tau2 <- sum(r * solve(K, r)) / nrow(X)
  ll <- -0.5 * (nrow(X) * log(2 * pi * tau2) +
                  as.numeric(determinant(K)$modulus) + nrow(X))
  list(K = K, mu = mu, tau2 = tau2, loglik = ll)
}

brute_predict <- function(X, y, d, nug, tau2, mu, Y, kernel = "gauss") {
  K <- brute_corr(X, X, d, kernel) + diag(nug, nrow(X))
  k <- brute_corr(Y, X, d, kernel)
  list(mean = drop(mu + k %*% solve(K, y - mu)),
       var = tau2 * (1 - rowSums(k * t(solve(K, t(k))))))
}

families <- c("gauss", "matern5_2", "matern3_2")

rel <- function(a, b) max(abs(a - b)) / max(abs(b))

# ---- gp_fit()

test_that("the estimates are the maximum of the likelihood over a fine grid", {
  P <- gp_case(14, 1, seed = 3, noise = 0.05)
  box <- gp_fit(P$X, P$y)$bounds
  d_box <- box$d[, 1]
  nug_box <- box$nug
  axis <- function(box, k) exp(seq(log(box[1]), log(box[2]), length.out = k))
  step <- function(box, k) (log(box[2]) - log(box[1])) / (k - 1)
  cases <- list(
    list(args = list(nug = 1e-4), d = axis(d_box, 2000), nug = 1e-4),
    list(args = list(d = 0.1), d = 0.1, nug = axis(nug_box, 2000)),
    list(args = list(), d = axis(d_box, 150), nug = axis(nug_box, 150))
  )
  for (case in cases) {
    fit <- do.call(gp_fit, c(list(P$X, P$y), case$args))
    grid <- expand.grid(d = case$d, nug = case$nug)
    ll <- mapply(function(d, nug) brute(P$X, P$y, d, nug)$loglik, grid$d, grid$nug)
    best <- grid[which.max(ll), ]
    at_fit <- brute(P$X, P$y, fit$d, fit$nug)
    expect_equal(as.numeric(logLik(fit)), at_fit$loglik, tolerance = 1e-9)
    expect_gte(as.numeric(logLik(fit)), max(ll) - 1e-6)
    # within two grid steps of the grid's best point, on the log scale
    if (length(case$d) > 1L)
      expect_lt(abs(log(fit$d) - log(best$d)), 2 * step(d_box, length(case$d)))
    if (length(case$nug) > 1L)
      expect_lt(abs(log(fit$nug) - log(best$nug)), 2 * step(nug_box, length(case$nug)))
    expect_equal(unname(coef(fit)[c("mu", "tau2")]), c(at_fit$mu, at_fit$tau2),
                 tolerance = 1e-9)
  }
})

test_that("logLik() has the degrees of freedom of what was estimated", {
  P <- gp_case(10, 2, seed = 5)
  d12 <- c("mu", "tau2", "d1", "d2", "nug")
  d1 <- c("mu", "tau2", "d", "nug")
  cases <- list(list(list(), 5L, d12), list(list(nug = 1e-6), 4L, d12),
                list(list(iso = TRUE), 4L, d1), list(list(d = 0.2, nug = 1e-6), 2L, d1),
                list(list(d = c(0.2, 0.4), nug = 1e-6), 2L, d12))
  for (case in cases) {
    fit <- do.call(gp_fit, c(list(P$X, P$y), case[[1]]))
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    expect_identical(attr(ll, "df"), case[[2]])
    expect_identical(attr(ll, "nobs"), 10L)
    expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * case[[2]])
    expect_named(coef(fit), case[[3]])
    expect_length(fit$d, 2L)
  }
  fit <- gp_fit(P$X, P$y, nug = 1e-6)
  expect_output(print(fit), "d1 += [0-9.e-]+ \\(estimated\\)")
  expect_output(print(fit), "d2 += [0-9.e-]+ \\(estimated\\)")
  expect_output(print(fit), "nug += [0-9.e-]+ \\(given\\)")
  expect_output(print(summary(fit)), "log-likelihood")
})

test_that("summary() gives every range and DiceKriging's theta for it", {
  P <- gp_case(12, 2, seed = 6)
  for (kernel in families) {
    fit <- gp_fit(P$X, P$y, kernel = kernel, nug = 1e-4)
    tab <- summary(fit)$parameters
    expect_identical(rownames(tab), c("mu", "tau2", "d1", "d2", "nug"))
    theta <- if (kernel == "gauss") sqrt(fit$d / 2) else sqrt(fit$d)
    expect_equal(tab[c("d1", "d2"), "theta"], theta)
    expect_output(print(summary(fit)), sprintf("d = %stheta\\^2",
                                               if (kernel == "gauss") "2 " else ""))
  }
})

# ---- predict()

test_that("predict() agrees with explicit solves, and its variance is never negative", {
  cases <- list(list(P = gp_case(12, 1, seed = 1), args = list()),
                list(P = gp_case(15, 2, seed = 2), args = list(nug = 1e-6)),
                list(P = gp_case(20, 3, seed = 3), args = list(d = 0.5, nug = 1e-3)),
                list(P = gp_case(14, 2, seed = 4), args = list(kernel = "matern5_2")),
                list(P = gp_case(14, 3, seed = 5), args = list(kernel = "matern3_2")),
                list(P = gp_case(16, 2, seed = 6),
                     args = list(kernel = "matern5_2", d = c(0.3, 2), nug = 1e-4)),
                list(P = gp_case(16, 2, seed = 7),
                     args = list(kernel = "matern3_2", iso = TRUE)))
  for (case in cases) {
    fit <- do.call(gp_fit, c(list(case$P$X, case$P$y), case$args))
    set.seed(9)
    Y <- rbind(case$P$X[1:3, , drop = FALSE], matrix(runif(30 * ncol(case$P$X)), ncol = ncol(case$P$X)))
    got <- predict(fit, Y)
    want <- brute_predict(fit$X, fit$y, fit$d, fit$nug, fit$tau2, fit$mu, Y, fit$kernel)
    expect_named(got, c("mean", "var"))
    expect_equal(got$mean, unname(want$mean), tolerance = 1e-9)
    expect_lt(max(abs(got$var - pmax(unname(want$var), 0))), 1e-9 * fit$tau2)
    expect_true(all(got$var >= 0))
    expect_equal(predict(fit), predict(fit, fit$X))
    expect_equal(as.numeric(logLik(fit)),
                 brute(fit$X, fit$y, fit$d, fit$nug, fit$kernel)$loglik, tolerance = 1e-9)
  }
})

test_that("with the same parameters, predictions are those of DiceKriging's km()", {
  skip_if_not_installed("DiceKriging")
  P <- gp_case(20, 2, seed = 8)
  for (kernel in families) {
    fit <- gp_fit(P$X, P$y, kernel = kernel, d = c(0.3, 0.8), nug = 1e-3)
    theta <- if (kernel == "gauss") sqrt(fit$d / 2) else sqrt(fit$d)
    k <- DiceKriging::km(design = data.frame(P$X), response = P$y, covtype = kernel,
                         coef.trend = fit$mu, coef.cov = theta, coef.var = fit$tau2,
                         nugget = fit$tau2 * fit$nug)
    set.seed(9)
    Y <- matrix(runif(40), ncol = 2)
    want <- DiceKriging::predict(k, data.frame(Y), type = "SK", checkNames = FALSE)
    expect_equal(predict(fit, Y)$mean, want$mean, tolerance = 1e-8, info = kernel)
  }
})

# ---- update()

test_that("update() borders Ki and the factor as the enlarged design would have them", {
  P <- gp_case(30, 2, seed = 11)
  for (kernel in families) {
    fit <- gp_fit(P$X[1:20, ], P$y[1:20], nug = 1e-4, kernel = kernel)
    for (new in list(21L, 21:30)) {
      up <- update(fit, P$X[new, , drop = FALSE], P$y[new])
      Xall <- P$X[c(1:20, new), ]
      K <- brute_corr(Xall, Xall, fit$d, kernel) + diag(fit$nug, nrow(Xall))
      expect_lt(rel(up$Ki, solve(K)), 1e-8)
      expect_lt(rel(up$R, chol(K)), 1e-8)
      expect_identical(up$Ki, t(up$Ki))
      expect_identical(coef(up)[-1], coef(fit)[-1])
      expect_equal(up$mu, brute(Xall, P$y[c(1:20, new)], fit$d, fit$nug, kernel)$mu,
                   tolerance = 1e-9)
      refit <- gp_fit(Xall, P$y[c(1:20, new)], d = fit$d, nug = fit$nug, kernel = kernel)
      expect_equal(predict(up, P$X)$mean, predict(refit, P$X)$mean, tolerance = 1e-8)
    }
  }
  expect_identical(update(fit, P$X[0, ], double(0)), fit)
})

test_that("update(refit = TRUE) re-estimates what gp_fit() estimated and keeps the rest", {
  P <- gp_case(24, 2, seed = 12)
  cases <- list(list(nug = 1e-5), list(kernel = "matern5_2"), list(iso = TRUE, nug = 1e-5),
                list(d = c(0.4, 0.9)))
  for (args in cases) {
    fit <- do.call(gp_fit, c(list(P$X[1:12, ], P$y[1:12]), args))
    up <- update(fit, P$X[13:24, ], P$y[13:24], refit = TRUE)
    # the search starts from the estimates of `fit` and climbs from there
    old <- gp_fit(P$X, P$y, d = if (fit$iso) fit$d[1] else fit$d, nug = fit$nug,
                  kernel = fit$kernel)
    expect_gte(as.numeric(logLik(up)), as.numeric(logLik(old)))
    if (any(fit$estimated)) expect_true(up$search$refit)
    expect_identical(up$estimated, fit$estimated)
    expect_identical(up[c("kernel", "iso")], fit[c("kernel", "iso")])
    if (!is.null(args$nug)) expect_identical(up$nug, args$nug)
    if (!is.null(args$d)) expect_identical(up$d, args$d)
  }
  # above 200 points from the estimates alone
  P <- gp_case(202, 1, seed = 13)
  fit <- gp_fit(P$X[1:201, , drop = FALSE], P$y[1:201], nug = 1e-4)
  up <- update(fit, P$X[202, , drop = FALSE], P$y[202], refit = TRUE)
  expect_identical(up$search$starts, 0L)
  expect_lt(abs(log(up$d[1]) - log(fit$d[1])), 0.1)
})

test_that("a point that makes the matrix (numerically) singular is reported", {
  P <- gp_case(8, 2, seed = 13)
  fit <- gp_fit(P$X, P$y, d = 0.3, nug = 1e-12)
  expect_warning(up <- update(fit, P$X[3, , drop = FALSE] + 1e-7, 0), "Row 1 of `X` makes the correlation matrix numerically singular")
  expect_identical(nrow(up$X), 9L)
  far <- gp_fit(P$X, P$y, d = 0.3, nug = 0)
  expect_error(update(far, rbind(c(5, 5), c(5, 5 + 1e-12)), c(0, 0)),
               "Row 2 of `X` makes the correlation matrix \\(with nug = 0 on its diagonal\\) not positive definite")
  # A run at a site is a replicate there, which needs noise.
  expect_error(update(far, P$X[3, , drop = FALSE], 0), "rows are new to the fit")
})

# ---- alc() of a fit

# The criterion works from the factor, as predict() does: the identity holds
# to rounding (test-factor.R asks 1e-10 of it); 1e-9 here, with a candidate
# next to a design point and one far outside the design.
test_that("alc() of a fit is the mean variance predict() reports once the candidate is added", {
  cases <- list(list(P = gp_case(10, 2, seed = 21), args = list()),
                list(P = gp_case(15, 1, seed = 22), args = list()),
                list(P = gp_case(12, 3, seed = 23), args = list(d = 0.4, nug = 1e-3)),
                # a response in tiny units: tau2 near 1e-10
                list(P = within(gp_case(10, 2, seed = 24), y <- y * 1e-5), args = list(nug = 1e-3)),
                list(P = gp_case(12, 3, seed = 25), args = list(kernel = "matern5_2", nug = 1e-3)),
                list(P = gp_case(12, 2, seed = 26), args = list(kernel = "matern3_2", nug = 1e-3)),
                list(P = gp_case(12, 3, seed = 27),
                     args = list(kernel = "matern3_2", d = c(0.2, 1, 3), nug = 1e-4)),
                list(P = gp_case(12, 2, seed = 28),
                     args = list(kernel = "matern5_2", iso = TRUE, nug = 1e-3)))
  for (case in cases) {
    fit <- do.call(gp_fit, c(list(case$P$X, case$P$y), case$args))
    m <- ncol(fit$X)
    set.seed(7)
    Xref <- matrix(runif(40 * m), ncol = m)
    Xcand <- rbind(matrix(runif(6 * m), ncol = m), Xref[2, ], fit$X[1, ] + 1e-3, rep(3, m))
    got <- alc(fit, Xcand, Xref)
    want <- apply(Xcand, 1, function(x) mean(predict(update(fit, matrix(x, 1), 42), Xref)$var))
    expect_equal(got, want, tolerance = 1e-9)
    expect_equal(alc(fit, Xref[1:5, , drop = FALSE]),
                 alc(fit, Xref[1:5, , drop = FALSE], Xref[1:5, , drop = FALSE]))
  }
})

# ---- refusals

test_that("every refusal names the argument and what was expected", {
  P <- gp_case(6, 2, seed = 31)
  fit <- gp_fit(P$X, P$y, d = 0.5, nug = 1e-6)
  X1 <- P$X[1, , drop = FALSE]
  cases <- list(
    list(quote(gp_fit(as.data.frame(P$X), P$y)), "`X` must be a numeric matrix .*not a data frame"),
    list(quote(gp_fit(c(0.1, 0.2), P$y)), "`X` must be a numeric matrix with one point per row; for a single point"),
    list(quote(gp_fit(X1, 1)), "`X` must be a matrix of at least 2 points"),
    list(quote(gp_fit(replace(P$X, 3, NA), P$y)), "`X` must be free of NA, NaN and infinite values"),
    list(quote(gp_fit(P$X, P$y[-1])), "`y` must be a numeric vector of length 6"),
    list(quote(gp_fit(P$X, as.character(P$y))), "`y` must be a numeric vector of length 6"),
    list(quote(gp_fit(P$X, matrix(P$y))), "`y` must be a numeric vector of length 6"),
    list(quote(gp_fit(P$X, replace(P$y, 2, Inf))), "`y` must be free of NA, NaN and infinite values"),
    list(quote(gp_fit(P$X, replace(P$y, 2, NA))), "`y` must be free of NA, NaN and infinite values"),
    list(quote(gp_fit(P$X, rep(1, 6))), "`y` must be a vector that is not constant"),
    list(quote(gp_fit(P$X, P$y, d = 0)), "`d` must be one number or ncol\\(X\\) = 2 numbers \\(one per input\\), each finite and greater than 0"),
    list(quote(gp_fit(P$X, P$y, d = c(1, -1))), "`d` must be one number or ncol\\(X\\) = 2 numbers"),
    list(quote(gp_fit(P$X, P$y, d = c(1, NA))), "`d` must be one number or ncol\\(X\\) = 2 numbers"),
    list(quote(gp_fit(P$X, P$y, d = "1")), "`d` must be one number or ncol\\(X\\) = 2 numbers"),
    list(quote(gp_fit(P$X, P$y, d = c(1, 2, 3))), "`d` must be one number \\(shared by every input\\) or ncol\\(X\\) = 2 numbers \\(one per input\\), not 3"),
    list(quote(gp_fit(P$X, P$y, d = c(1, 2), iso = TRUE)), "`d` must be one number when `iso = TRUE`"),
    list(quote(gp_fit(P$X, P$y, kernel = "matern")), "`kernel` must be one of \"gauss\", \"matern5_2\", \"matern3_2\""),
    list(quote(gp_fit(P$X, P$y, kernel = c("gauss", "matern5_2"))), "`kernel` must be one of"),
    list(quote(gp_fit(P$X, P$y, kernel = NA_character_)), "`kernel` must be one of"),
    list(quote(gp_fit(P$X, P$y, iso = NA)), "`iso` must be TRUE or FALSE"),
    list(quote(gp_fit(P$X[1:4, ], P$y[1:4])), "`X` must be a matrix of at least 6 points to estimate 2 ranges and nug \\(with mu and tau2, 5 parameters\\), not 4: give `d` or `nug`, add points, or use iso = TRUE"),
    list(quote(gp_fit(P$X, P$y, nug = -1)), "`nug` must be one finite number of at least 0"),
    list(quote(gp_fit(P$X[c(1, 1, 1), ], 1:3)), "`X` must be a matrix with at least two distinct points"),
    list(quote(gp_fit(P$X[c(1, 1, 2), ], 1:3, d = 1, nug = 0)), "`nug` must be greater than 0 when rows of `X` repeat"),
    list(quote(predict(fit, P$X[, 1, drop = FALSE])), "`newdata` must be a matrix with 2 columns"),
    list(quote(predict(fit, c(0.1, 0.2))), "`newdata` must be a numeric matrix with one point per row; for a single point x use matrix\\(x, nrow = 1\\)"),
    list(quote(predict(fit, P$X, se = TRUE)), "Unknown arguments: `se`"),
    list(quote(update(fit, X1, c(1, 2))), "`y` must be a numeric vector of length 1"),
    list(quote(update(fit, X1, NaN)), "`y` must be free of NA"),
    list(quote(update(fit, cbind(X1, 0), 1)), "`X` must be a matrix with 2 columns"),
    list(quote(update(fit, X1, 1, refit = NA)), "`refit` must be TRUE or FALSE"),
    list(quote(alc(fit, c(0.1, 0.2))), "`Xcand` must be a numeric matrix with one candidate per row"),
    list(quote(alc(fit, P$X, P$X[, 1, drop = FALSE])), "`Xref` must be a matrix with 2 columns"),
    list(quote(alc(fit, P$X, P$X[0, ])), "`Xref` must be a matrix of at least 1 point\\."),
    list(quote(alc(fit, P$X, vr = 0)), "`vr` is set by the fit"),
    list(quote(alc(fit, P$X, p = 2, scale = 1)), "`p`, `scale` are set by the fit")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

options(op)
