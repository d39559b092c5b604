op <- options(Corvane.threads = 2L)

# A fit with given ranges (no likelihood search): one per input, or one
# shared (iso), of the family asked for.
search_fixture <- function(kernel = "gauss", m = 3L, n = 12L, seed = 1L, iso = FALSE) {
  set.seed(seed)
  X <- matrix(runif(n * m), ncol = m)
  y <- sin(4 * X[, 1]) + X[, m]^2
  d <- if (iso) 0.4 else c(0.2, 0.5, 1.3, 0.8)[seq_len(m)]
  list(fit = gp_fit(X, y, d = d, nug = 1e-4, kernel = kernel, iso = iso),
       Xref = matrix(runif(60 * m), ncol = m))
}

# ---- the gradient

test_that("the gradient of the search is the criterion's, by central differences", {
  ns <- asNamespace("Corvane")
  box <- ns$check_box(c(-0.5, 0, 0.2), c(1.5, 1, 1), 3L)
  cases <- list(list("gauss", FALSE), list("gauss", TRUE), list("matern5_2", FALSE),
                list("matern3_2", FALSE), list("matern3_2", TRUE))
  for (case in cases) {
    kernel <- case[[1]]
    fx <- search_fixture(kernel, iso = case[[2]])
    fit <- fx$fit
    vr <- ns$explained(fit$R, ns$cross_correlation(fx$Xref, fit$X, fit))
    space <- ns$search_space(fit, fx$Xref, 2L)
    expect_equal(space$vr, vr, tolerance = 1e-13)
    to_z <- function(X) sweep(sweep(X, 2L, box$lower, `-`), 2L, box$width, `/`)
    Z <- rbind(to_z(fit$X[1:2, ]),                              # design points
               to_z(fit$X[3, , drop = FALSE]) + c(1e-4, -2e-4, 0),  # near one
               c(0, 0.3, 0.6), c(1, 1, 0.4), c(0, 1, 1),        # faces, a corner
               c(0.45, 0.52, 0.31))
    got <- ns$box_gradient(fit, box, Z, space, 2L)
    exact <- function(Z) {
      ns$criterion(fit, sweep(sweep(Z, 2L, box$width, `*`), 2L, box$lower, `+`), fx$Xref, vr)
    }
    expect_equal(got$value, exact(Z), tolerance = 1e-12, info = kernel)
    # The criterion curves sharply near design points (nug = 1e-4): central
    # differences at h and h / 2, extrapolated (Richardson), cancel the h^2
    # term that would otherwise dominate there.
    central <- function(k, h) {
      e <- matrix(0, nrow(Z), 3L)
      e[, k] <- h
      (exact(Z + e) - exact(Z - e)) / (2 * h)
    }
    for (k in 1:3) {
      fd <- (4 * central(k, 5e-6) - central(k, 1e-5)) / 3
      expect_lt(max(abs(got$gradient[, k] - fd)), 1e-6 * max(abs(got$gradient)),
                label = sprintf("%s (iso %s), coordinate %d", kernel, case[[2]], k))
    }
    # The same bits on one thread and on several.
    expect_identical(ns$box_gradient(fit, box, Z, space, 1L), got)
    expect_identical(ns$box_value(fit, space, ns$to_box(Z, box), 3L), got$value)
  }
})

test_that("the gradient's routine refuses a non-finite factor or W as alc() a non-finite Ki", {
  ns <- asNamespace("Corvane")
  fx <- search_fixture()
  fit <- fx$fit
  space <- ns$search_space(fit, fx$Xref)
  ok <- list(X = space$X, R = space$R, W = space$W, d = 1, nug = fit$nug,
             Xcand = space$X[1:2, ] + 0.01, Xref = space$Xref, vr = space$vr, threads = 2L,
             kernel = 0L, gradient = TRUE, weights = NULL)
  grad <- function(args) do.call(.Call, c(list(ns$C_alc_gradient_call_R), args))
  expect_named(grad(ok), c("value", "gradient"))
  n <- nrow(fit$X)
  R <- space$R
  cases <- list(
    list(list(R = replace(R, 1, NaN)), "`R` must be free of NA, NaN and infinite values"),
    list(list(R = replace(R, n * (n - 1) + 1, NA)), "`R` must be free of NA"),
    list(list(R = replace(R, n * n, -Inf), threads = 1L), "`R` must be free of NA"),
    list(list(W = replace(space$W, 5, Inf)), "`W` must be free of NA, NaN and infinite values"),
    list(list(W = space$W[-1, ]), "W must be"),
    list(list(kernel = 7L), "kernel"),
    list(list(weights = 1), "weights must be a double vector of length"),
    list(list(weights = replace(rep(1, nrow(space$Xref)), 2, NA)), "weights must be finite"),
    list(list(weights = rep(0, nrow(space$Xref))), "weights must have a positive finite sum")
  )
  for (case in cases) {
    expect_error(grad(utils::modifyList(ok, case[[1]])), case[[2]],
                 info = paste(names(case[[1]]), collapse = " "))
  }
  # Below the diagonal R is not read: what lies there is not refused.
  expect_identical(grad(utils::modifyList(ok, list(R = replace(R, 2, NaN)))), grad(ok))
})

# ---- the search

test_that("a search of the box beats a random pool and each pick is its criterion", {
  fx <- search_fixture()
  fit <- fx$fit
  set.seed(3)
  got <- next_points(fit, Xref = fx$Xref, q = 3)
  expect_named(got, c("x1", "x2", "x3", "value", "replicate"))
  P <- as.matrix(got[, 1:3])
  expect_true(all(P >= 0 & P <= 1))
  expect_identical(anyDuplicated(P), 0L)
  pool <- matrix(runif(3000), ncol = 3)
  expect_lte(got$value[1], min(alc(fit, pool, fx$Xref)))
  # Each value is the mean variance left once it and the picks before it join.
  for (j in 1:3) {
    upd <- update(fit, P[seq_len(j), , drop = FALSE], double(j))
    expect_equal(got$value[j], mean(predict(upd, fx$Xref)$var), tolerance = 1e-8)
  }
  # Named inputs name the columns; bounds are recycled.
  X <- fit$X
  colnames(X) <- c("a", "b", "c")
  named <- gp_fit(X, fit$y, d = fit$d, nug = fit$nug)
  set.seed(4)
  one <- next_points(named, lower = c(0.2, 0, 0), upper = 0.6)
  expect_named(one, c("a", "b", "c", "value", "replicate"))
  expect_true(all(one[1, 1:3] >= c(0.2, 0, 0) & one[1, 1:3] <= 0.6))
})

test_that("at a tiny nugget a batch's values keep their digits, in every family", {
  # A smooth response on a dense design, nug = 1e-10: the criterion of the
  # search and of its batch's appended factor is the mean variance that
  # predict() gives once the picks join the design.
  set.seed(8)
  X <- matrix(runif(60), ncol = 2)
  Xref <- matrix(runif(200), ncol = 2)
  for (kernel in c("gauss", "matern5_2", "matern3_2")) {
    fit <- gp_fit(X, sin(3 * X[, 1]) + X[, 2], d = c(0.3, 0.5), nug = 1e-10, kernel = kernel)
    set.seed(9)
    got <- next_points(fit, Xref = Xref, q = 3, threads = 2)
    expect_true(all(got$value > 0), info = kernel)
    P <- as.matrix(got[, 1:2])
    for (j in 1:3) {
      upd <- update(fit, P[seq_len(j), , drop = FALSE], double(j))
      expect_equal(got$value[j], mean(predict(upd, Xref)$var), tolerance = 1e-9,
                   info = sprintf("%s, pick %d", kernel, j))
    }
  }
})

test_that("along an input the criterion does not see, picks fill the design's widest gap", {
  # Input 2 left out (an infinite range) or nearly (a range far beyond the
  # box): the criterion is flat along it. The design's widest gaps along it
  # are (0.3, 0.7) and then (0.7, 1).
  set.seed(1)
  X <- cbind(runif(10), c(0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.25, 0.3, 0.7, 1))
  Xref <- matrix(runif(120), ncol = 2)
  for (d2 in c(Inf, 1e7)) {
    fit <- gp_fit(X, sin(4 * X[, 1]), d = c(0.2, d2), nug = 1e-4)
    set.seed(2)
    got <- next_points(fit, Xref = Xref, q = 2)
    expect_equal(got$x2, c(0.5, 0.85), info = d2)
    P <- as.matrix(got[, 1:2])
    for (j in 1:2) {
      upd <- update(fit, P[seq_len(j), , drop = FALSE], double(j))
      expect_equal(got$value[j], mean(predict(upd, Xref)$var), tolerance = 1e-8, info = d2)
    }
  }
})

test_that("a search is reproducible under set.seed() and on any thread count", {
  fit <- search_fixture(m = 2L, n = 8L)$fit
  set.seed(11)
  a <- next_points(fit, q = 2, threads = 1)
  set.seed(11)
  b <- next_points(fit, q = 2, threads = 3)
  expect_identical(a, b)
})

test_that("every refusal of a search names the argument", {
  fit <- search_fixture(m = 2L, n = 8L)$fit
  cases <- list(
    list(quote(next_points(fit, lower = c(0, 0, 0))), "`lower` must be one number or 2 numbers"),
    list(quote(next_points(fit, upper = matrix(1, 1, 2))), "`upper` must be one number or 2"),
    list(quote(next_points(fit, upper = "1")), "`upper` must be one number or 2"),
    list(quote(next_points(fit, lower = c(0, NA))), "`lower` must be finite"),
    list(quote(next_points(fit, upper = Inf)), "`upper` must be finite"),
    list(quote(next_points(fit, lower = c(0, 1))), "`lower` must be below `upper`.*input 2"),
    list(quote(next_points(fit, lower = 2, upper = 1)), "`lower` must be below `upper`"),
    list(quote(next_points(fit, q = 1001)), "`q` must be one whole number from 1 to 1000"),
    list(quote(next_points(fit, q = 0)), "`q` must be one whole number from 1 to 1000"),
    list(quote(next_points(fit, Xref = matrix(0.5, 3, 3))), "`Xref` must be a matrix with 2"),
    list(quote(next_points(fit, threads = 0)), "`threads` must be one whole number")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = paste(names(case[[1]]), collapse = " "))
})

options(op)
