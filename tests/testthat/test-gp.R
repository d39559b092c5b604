op <- options(Corvane.threads = 2L)

# Small designs with a response, the fits of the tests below.
gp_case <- function(n, m, seed, noise = 0.02) {
  set.seed(seed)
  X <- matrix(runif(n * m), n, m)
  y <- sin(3 * X[, 1]) + if (m > 1) cos(2 * X[, m]) else 0
  list(X = X, y = y + rnorm(n, sd = noise))
}

# Brute force: explicit solves with K, no Cholesky factor and no Ki.
brute <- function(X, y, d, nug) {
  K <- exp(-as.matrix(dist(X))^2 / d) + diag(nug, nrow(X))
  one <- rep(1, nrow(X))
  mu <- sum(solve(K, y)) / sum(solve(K, one))
  r <- y - mu
  tau2 <- sum(r * solve(K, r)) / nrow(X)
  ll <- -0.5 * (nrow(X) * log(2 * pi * tau2) +
                  as.numeric(determinant(K)$modulus) + nrow(X))
  list(K = K, mu = mu, tau2 = tau2, loglik = ll)
}

brute_predict <- function(X, y, d, nug, tau2, mu, Y) {
  K <- exp(-as.matrix(dist(X))^2 / d) + diag(nug, nrow(X))
  k <- exp(-(as.matrix(dist(rbind(Y, X)))^2)[seq_len(nrow(Y)), nrow(Y) + seq_len(nrow(X))] / d)
  list(mean = drop(mu + k %*% solve(K, y - mu)),
       var = tau2 * (1 - rowSums(k * t(solve(K, t(k))))))
}

rel <- function(a, b) max(abs(a - b)) / max(abs(b))

# ---- gp_fit()

test_that("the estimates are the maximum of the likelihood over a fine grid", {
  P <- gp_case(14, 1, seed = 3, noise = 0.05)
  s <- as.matrix(dist(P$X))^2
  s <- s[upper.tri(s)]
  d_box <- range(s)
  nug_box <- gp_fit(P$X, P$y)$bounds$nug
  axis <- function(box, k) exp(seq(log(box[1]), log(box[2]), length.out = k))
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
    # within a few grid steps of the grid's best point, on the log scale
    expect_lt(abs(log(fit$d) - log(best$d)), 0.05)
    expect_lt(abs(log(fit$nug) - log(best$nug)), 0.2)
    expect_equal(unname(coef(fit)[c("mu", "tau2")]), c(at_fit$mu, at_fit$tau2),
                 tolerance = 1e-9)
  }
})

test_that("logLik() has the degrees of freedom of what was estimated", {
  P <- gp_case(10, 2, seed = 5)
  cases <- list(list(list(), 4L), list(list(nug = 1e-6), 3L), list(list(d = 0.2, nug = 1e-6), 2L))
  for (case in cases) {
    fit <- do.call(gp_fit, c(list(P$X, P$y), case[[1]]))
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    expect_identical(attr(ll, "df"), case[[2]])
    expect_identical(attr(ll, "nobs"), 10L)
    expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * case[[2]])
    expect_named(coef(fit), c("mu", "tau2", "d", "nug"))
  }
  fit <- gp_fit(P$X, P$y, nug = 1e-6)
  expect_output(print(fit), "d += [0-9.e-]+ \\(estimated\\)")
  expect_output(print(fit), "nug += [0-9.e-]+ \\(given\\)")
  expect_output(print(summary(fit)), "log-likelihood")
})

# ---- predict()

test_that("predict() agrees with explicit solves, and its variance is never negative", {
  cases <- list(list(P = gp_case(12, 1, seed = 1), args = list()),
                list(P = gp_case(15, 2, seed = 2), args = list(nug = 1e-6)),
                list(P = gp_case(20, 3, seed = 3), args = list(d = 0.5, nug = 1e-3)))
  for (case in cases) {
    fit <- do.call(gp_fit, c(list(case$P$X, case$P$y), case$args))
    set.seed(9)
    Y <- rbind(case$P$X[1:3, , drop = FALSE], matrix(runif(30 * ncol(case$P$X)), ncol = ncol(case$P$X)))
    got <- predict(fit, Y)
    want <- brute_predict(fit$X, fit$y, fit$d, fit$nug, fit$tau2, fit$mu, Y)
    expect_named(got, c("mean", "var"))
    expect_equal(got$mean, unname(want$mean), tolerance = 1e-9)
    expect_lt(max(abs(got$var - pmax(unname(want$var), 0))), 1e-9 * fit$tau2)
    expect_true(all(got$var >= 0))
    expect_equal(predict(fit), predict(fit, fit$X))
  }
})

# ---- update()

test_that("update() borders Ki and the factor as the enlarged design would have them", {
  P <- gp_case(30, 2, seed = 11)
  fit <- gp_fit(P$X[1:20, ], P$y[1:20], nug = 1e-4)
  for (new in list(21L, 21:30)) {
    up <- update(fit, P$X[new, , drop = FALSE], P$y[new])
    Xall <- P$X[c(1:20, new), ]
    expect_lt(rel(up$Ki, design_inverse(Xall, fit$d, fit$nug)), 1e-8)
    expect_lt(rel(up$R, chol(exp(-as.matrix(dist(Xall))^2 / fit$d) + diag(fit$nug, nrow(Xall)))),
              1e-8)
    expect_identical(up$Ki, t(up$Ki))
    expect_identical(coef(up)[c("tau2", "d", "nug")], coef(fit)[c("tau2", "d", "nug")])
    expect_equal(up$mu, brute(Xall, P$y[c(1:20, new)], fit$d, fit$nug)$mu, tolerance = 1e-9)
    refit <- gp_fit(Xall, P$y[c(1:20, new)], d = fit$d, nug = fit$nug)
    expect_equal(predict(up, P$X)$mean, predict(refit, P$X)$mean, tolerance = 1e-8)
  }
  expect_identical(update(fit, P$X[0, ], double(0)), fit)
})

test_that("update(refit = TRUE) re-estimates what gp_fit() estimated and keeps the rest", {
  P <- gp_case(24, 2, seed = 12)
  fit <- gp_fit(P$X[1:12, ], P$y[1:12], nug = 1e-5)
  up <- update(fit, P$X[13:24, ], P$y[13:24], refit = TRUE)
  expect_identical(coef(up), coef(gp_fit(P$X, P$y, nug = 1e-5)))
  expect_identical(up$nug, 1e-5)
  expect_identical(up$estimated, c(d = TRUE, nug = FALSE))
})

test_that("a point that makes the matrix (numerically) singular is reported", {
  P <- gp_case(8, 2, seed = 13)
  fit <- gp_fit(P$X, P$y, d = 0.3, nug = 1e-12)
  expect_warning(up <- update(fit, P$X[3, , drop = FALSE], 0), "Row 1 of `X` makes the correlation matrix numerically singular")
  expect_identical(nrow(up$X), 9L)
  far <- gp_fit(P$X, P$y, d = 0.3, nug = 0)
  expect_error(update(far, rbind(c(5, 5), c(5, 5)), c(0, 0)),
               "Row 2 of `X` makes the correlation matrix \\(with nug = 0 on its diagonal\\) not positive definite")
})

# ---- alc() of a fit

# The criterion works from the explicit inverse: its values carry absolute
# errors of about eps * kappa(K) * tau2, so the identity holds to 1e-9
# relative where the remaining variance is well above that, as here.
test_that("alc() of a fit is the mean variance predict() reports once the candidate is added", {
  cases <- list(list(P = gp_case(10, 2, seed = 21), args = list()),
                list(P = gp_case(15, 1, seed = 22), args = list()),
                list(P = gp_case(12, 3, seed = 23), args = list(d = 0.4, nug = 1e-3)),
                # a response in tiny units: tau2 near 1e-10
                list(P = within(gp_case(10, 2, seed = 24), y <- y * 1e-5), args = list(nug = 1e-3)))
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
    list(quote(gp_fit(P$X, P$y, d = 0)), "`d` must be one number greater than 0"),
    list(quote(gp_fit(P$X, P$y, nug = -1)), "`nug` must be one finite number of at least 0"),
    list(quote(gp_fit(P$X[c(1, 1, 1), ], 1:3)), "`X` must be a matrix with at least two distinct points"),
    list(quote(gp_fit(P$X[c(1, 1, 2), ], 1:3, d = 1, nug = 0)), "not positive definite; try a larger `nug`"),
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
