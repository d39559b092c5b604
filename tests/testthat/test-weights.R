op <- options(Corvane.threads = 2L)

# Fits of every family (factor_fits() of test-factor.R, here on its own).
weight_fits <- function(nug = 1e-4, n = 25, m = 2, seed = 11) {
  set.seed(seed)
  X <- matrix(runif(n * m), ncol = m)
  y <- sin(5 * X[, 1]) + X[, m]^2
  list(gp_fit(X, y, d = c(0.05, 0.1)[seq_len(m)], nug = nug, kernel = "gauss"),
       gp_fit(X, y, d = 0.08, nug = nug, kernel = "matern5_2"),
       gp_fit(X, y, d = c(0.06, 0.1)[seq_len(m)], nug = nug, kernel = "matern3_2"))
}

# The per-reference terms of alc(fit), nc x nr, tau2 times
# (1 - w_i'w_i) - (kxy_i - w_i'v)^2 / mui, from backsolve().
reference_terms <- function(fit, Xcand, Xref) {
  ns <- asNamespace("Corvane")
  W <- backsolve(fit$R, t(ns$cross_correlation(Xref, fit$X, fit)), transpose = TRUE)
  V <- backsolve(fit$R, t(ns$cross_correlation(Xcand, fit$X, fit)), transpose = TRUE)
  mui <- 1 + fit$nug - colSums(V * V)
  Kxy <- ns$cross_correlation(Xcand, Xref, fit)
  red <- (Kxy - crossprod(V, W))^2 / mui
  fit$tau2 * pmax(sweep(-red, 2L, 1 - colSums(W * W), `+`), 0)
}

test_that("the weighted criterion is the weighted mean of the per-reference terms", {
  set.seed(12)
  Xcand <- rbind(matrix(runif(60), ncol = 2), matrix(runif(6, 0.4, 0.6), ncol = 2))
  Xref <- matrix(runif(80), ncol = 2)  # 40: more than a pass of 32 reference points
  a <- runif(40)^3
  a[c(3, 35)] <- 0
  for (fit in weight_fits()) {
    terms <- reference_terms(fit, Xcand, Xref)
    got <- alc(fit, Xcand, Xref, weights = a)
    want <- drop(terms %*% a) / sum(a)
    expect_lt(max(abs(got - want)), 1e-12 * max(abs(want)), label = fit$kernel)
    # Unweighted, the plain mean of the same terms.
    expect_lt(max(abs(alc(fit, Xcand, Xref) - rowMeans(terms))), 1e-12 * max(abs(want)))
  }
})

test_that("a weight of 0 leaves its point out and equal weights are no weights, to the bit", {
  set.seed(13)
  Xcand <- matrix(runif(70), ncol = 2)
  Xref <- matrix(runif(74), ncol = 2)
  a <- runif(37)
  drop_k <- c(1, 17, 33, 37)
  for (fit in weight_fits()) {
    none <- alc(fit, Xcand, Xref)
    expect_identical(alc(fit, Xcand, Xref, weights = NULL), none)
    zero <- replace(a, drop_k, 0)
    # The same terms, and + 0 * term adds +0: the bits of the point left out.
    expect_identical(alc(fit, Xcand, Xref, weights = zero),
                     alc(fit, Xcand, Xref[-drop_k, ], weights = a[-drop_k]))
    # Equal weights are the plain mean (over the points of positive weight).
    expect_identical(alc(fit, Xcand, Xref, weights = rep(3, 37)), none)
    expect_identical(alc(fit, Xcand, Xref, weights = replace(rep(0.3, 37), drop_k, 0)),
                     alc(fit, Xcand, Xref[-drop_k, ]))
    # Other weights scaled by a constant agree to rounding.
    expect_equal(alc(fit, Xcand, Xref, weights = 3 * a), alc(fit, Xcand, Xref, weights = a),
                 tolerance = 1e-14)
    # Every thread count gives the same bits (a cluster: test-factor.R).
    one <- alc(fit, Xcand, Xref, weights = a, threads = 1L)
    expect_identical(alc(fit, Xcand, Xref, weights = a, threads = 2L), one)
    expect_identical(alc(fit, Xcand, Xref, weights = a, threads = 5L), one)
  }
})

test_that("a pool's picks follow the weighted criterion", {
  fit <- weight_fits(1e-5, n = 20)[[1]]
  set.seed(14)
  Xcand <- matrix(runif(80), ncol = 2)
  Xref <- matrix(runif(60), ncol = 2)
  # Weight on the corner near (1, 1): the picks go there.
  a <- exp(-20 * rowSums((Xref - 1)^2))
  got <- next_points(fit, Xcand, Xref, q = 3, weights = a)
  state <- fit
  left <- seq_len(nrow(Xcand))
  for (step in 1:3) {
    score <- alc(state, Xcand[left, , drop = FALSE], Xref, weights = a)
    expect_identical(got$index[step], left[which.min(score)])
    expect_equal(got$value[step], min(score), tolerance = 1e-12)
    state <- update(state, Xcand[got$index[step], , drop = FALSE], 0)
    left <- setdiff(left, got$index[step])
  }
  plain <- next_points(fit, Xcand, Xref, q = 1)
  expect_false(identical(plain$index, got$index[1]))
  expect_lt(sum((Xcand[got$index[1], ] - 1)^2), sum((Xcand[plain$index, ] - 1)^2))
  expect_identical(next_points(fit, Xcand, Xref, q = 2, weights = rep(2, 30)),
                   next_points(fit, Xcand, Xref, q = 2))
})

test_that("the box search's weighted value and gradient match alc() and differences", {
  ns <- asNamespace("Corvane")
  box <- ns$check_box(c(-0.5, 0, 0.2), c(1.5, 1, 1), 3L)
  set.seed(15)
  X <- matrix(runif(36), ncol = 3)
  y <- sin(4 * X[, 1]) + X[, 3]^2
  Xref <- matrix(runif(150), ncol = 3)
  a <- runif(50)
  a[7] <- 0
  Z <- rbind(c(0, 0.3, 0.6), c(1, 1, 0.4), c(0.45, 0.52, 0.31), c(0.2, 0.8, 0.9))
  Z <- rbind(Z, sweep(sweep(X[1, , drop = FALSE], 2L, box$lower, `-`), 2L, box$width, `/`))
  for (kernel in c("gauss", "matern5_2", "matern3_2")) {
    fit <- gp_fit(X, y, d = c(0.2, 0.5, 1.3), nug = 1e-4, kernel = kernel)
    space <- ns$search_space(fit, Xref, 2L, weights = a)
    got <- ns$box_gradient(fit, box, Z, space, 2L)
    exact <- function(Z) alc(fit, ns$to_box(Z, box), Xref, weights = a)
    expect_equal(got$value, exact(Z), tolerance = 1e-12, info = kernel)
    central <- function(k, h) {
      e <- matrix(0, nrow(Z), 3L)
      e[, k] <- h
      (exact(Z + e) - exact(Z - e)) / (2 * h)
    }
    for (k in 1:3) {
      fd <- (4 * central(k, 5e-6) - central(k, 1e-5)) / 3
      expect_lt(max(abs(got$gradient[, k] - fd)), 1e-6 * max(abs(got$gradient)),
                label = sprintf("%s, coordinate %d", kernel, k))
    }
    expect_identical(ns$box_gradient(fit, box, Z, space, 1L), got)
    # A weight of 0 leaves the point out here too, to the bit.
    fewer <- ns$search_space(fit, Xref[-7, ], 2L, weights = a[-7])
    expect_identical(ns$box_gradient(fit, box, Z, fewer, 2L), got)
  }
  # The search's picks: each value the weighted criterion at the pick; the
  # weights draw the picks to where they lie.
  fit <- gp_fit(X, y, d = c(0.2, 0.5, 1.3), nug = 1e-4)
  far <- exp(-30 * rowSums((Xref - 1)^2))
  set.seed(16)
  got <- next_points(fit, Xref = Xref, q = 2, weights = far)
  P <- as.matrix(got[, 1:3])
  expect_equal(got$value[1], alc(fit, P[1, , drop = FALSE], Xref, weights = far),
               tolerance = 1e-10)
  upd <- update(fit, P[1, , drop = FALSE], 0)
  expect_equal(got$value[2], alc(upd, P[2, , drop = FALSE], Xref, weights = far),
               tolerance = 1e-10)
  set.seed(16)
  plain <- next_points(fit, Xref = Xref, q = 1)
  expect_lt(sum((P[1, ] - 1)^2), sum((unlist(plain[1, 1:3]) - 1)^2))
})

test_that("a varying noise's slope in the search takes the weighted mean", {
  set.seed(17)
  S <- matrix(runif(60), ncol = 2)
  X <- S[rep(seq_len(30), each = 3), ]
  y <- sin(5 * X[, 1]) + rnorm(nrow(X), sd = 0.05 + 0.3 * X[, 2])
  fit <- gp_fit(X, y, noise = "varying")
  box <- Corvane:::check_box(0, 1, 2)
  Xref <- Corvane:::box_points(200, box)
  a <- runif(200)
  space <- Corvane:::search_space(fit, Xref, 1L, weights = a)
  Z <- matrix(runif(10), 5)
  got <- Corvane:::box_gradient(fit, box, Z, space, 1L)
  value <- function(Z) alc(fit, Corvane:::to_box(Z, box), Xref, weights = a)
  expect_equal(got$value, value(Z), tolerance = 1e-12)
  h <- 1e-6
  for (k in 1:2) {
    e <- matrix(0, 5, 2)
    e[, k] <- h
    expect_equal(got$gradient[, k], (value(Z + e) - value(Z - e)) / (2 * h), tolerance = 1e-5)
  }
})

test_that("bad weights are refused, naming the argument", {
  fit <- weight_fits(n = 10)[[1]]
  Xc <- matrix(runif(20), ncol = 2)
  Xr <- matrix(runif(8), ncol = 2)
  cases <- list(
    list(quote(alc(fit, Xc, Xr, weights = 1:3)), "`weights` must be NULL or 4 numbers"),
    list(quote(alc(fit, Xc, Xr, weights = c("1", "1", "1", "1"))), "`weights` must be NULL or 4"),
    list(quote(alc(fit, Xc, Xr, weights = matrix(1, 2, 2))), "`weights` must be NULL or 4"),
    list(quote(alc(fit, Xc, Xr, weights = c(1, NA, 1, 1))), "must be free of NA \\(element 2"),
    list(quote(alc(fit, Xc, Xr, weights = c(1, 1, Inf, 1))), "must be finite \\(element 3"),
    list(quote(alc(fit, Xc, Xr, weights = c(1, -1, 1, 1))), "must be at least 0 \\(element 2"),
    list(quote(alc(fit, Xc, Xr, weights = double(4))), "`weights` must be not all zero"),
    list(quote(alc(fit, Xc, Xr, weights = rep(1e308, 4))), "`weights` must be of a finite sum"),
    list(quote(alc(fit, Xc, weights = runif(10))), "`weights` needs `Xref`"),
    list(quote(next_points(fit, Xc, weights = runif(10))), "`weights` needs `Xref`"),
    list(quote(next_points(fit, Xc, Xr, weights = 1:5)), "`weights` must be NULL or 4 numbers"),
    list(quote(next_points(fit, weights = runif(500))), "`weights` needs `Xref`"),
    list(quote(next_points(fit, Xref = Xr, weights = c(0, 0, 0, 0))), "`weights` must be not all")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

options(op)
