# The pool's default reference points (R/reference.R).

ns <- asNamespace("Corvane")

# The distances from each row of X to its nearest row of S.
nearest <- function(X, S) {
  d <- rep(Inf, nrow(X))
  for (i in seq_len(nrow(S))) d <- pmin(d, colSums((t(X) - S[i, ])^2))
  sqrt(d)
}

test_that("the subset is a fixed function of the candidates and leaves R's random state alone", {
  set.seed(3)
  X <- matrix(runif(4000 * 3), ncol = 3)
  before <- .Random.seed
  a <- ns$pool_reference(X)
  expect_identical(.Random.seed, before)
  runif(5)
  b <- ns$pool_reference(X)
  expect_identical(a, b)
  expect_identical(dim(a), c(1000L, 3L))
  expect_identical(anyDuplicated(ns$reference_rows(X, 1000L)), 0L)
  # Along one input the curve is the order of the values: every other one.
  x <- ((seq_len(2000) * 7L) %% 2000L) / 1999
  rows <- ns$reference_rows(matrix(x), 1000L)
  expect_identical(sort(x[rows]), sort(x)[2L * seq_len(1000)])
  # Scaling an input by a power of two, or shifting it, changes nothing.
  Y <- X
  Y[, 2] <- 4 * Y[, 2] - 3
  expect_identical(ns$reference_rows(Y, 1000L), ns$reference_rows(X, 1000L))
})

test_that("the subset covers the pool better than a random one and follows its density", {
  set.seed(5)
  X <- matrix(runif(5000 * 4), ncol = 4)
  S <- ns$pool_reference(X)
  # The mean distance to the nearest reference point, and the 99th
  # percentile: a candidate is nearer its nearest one than with any of three
  # random subsets (by 4% in the mean).
  spread <- function(S) {
    d <- nearest(X, S)
    c(mean(d), stats::quantile(d, 0.99, names = FALSE))
  }
  random <- vapply(1:3, function(i) spread(X[sample(5000, 1000), ]), double(2))
  expect_true(all(spread(S) < apply(random, 1, min)))
  # A pool with 80% of its points in a tenth of each input's range: the
  # subset keeps that share there.
  crowd <- seq_len(4000)
  X[crowd, ] <- 0.3 + 0.1 * X[crowd, ]
  S <- ns$pool_reference(X)
  share <- mean(apply(S >= 0.3 & S <= 0.4, 1, all))
  expect_gt(share, 0.77)
  expect_lt(share, 0.83)
})

test_that("a pool at or under the size is its own reference set; a larger one takes the subset", {
  set.seed(9)
  f <- function(X) sin(5 * X[, 1]) + X[, 2] * X[, 3] - cos(3 * X[, 4])
  X <- matrix(runif(30 * 4), ncol = 4)
  fit <- suppressWarnings(gp_fit(X, f(X)))
  small <- matrix(runif(1000 * 4), ncol = 4)
  expect_identical(ns$pool_reference(small), small)
  expect_same_bits(alc(fit, small), alc(fit, small, Xref = small))
  expect_identical(next_points(fit, small, q = 3), next_points(fit, small, small, q = 3))
  large <- rbind(small, matrix(runif(500 * 4), ncol = 4))
  ref <- large[ns$reference_rows(large, 1000L), ]
  before <- .Random.seed
  value <- alc(fit, large)
  batch <- next_points(fit, large, q = 3)
  expect_identical(.Random.seed, before)
  expect_same_bits(value, alc(fit, large, Xref = ref))
  expect_identical(batch, next_points(fit, large, ref, q = 3))
  expect_false(identical(value, alc(fit, large, Xref = large)))
})
