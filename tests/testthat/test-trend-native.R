# The criterion of a fit with a trend from the native routine, against its
# formula in plain R: for each candidate x and reference point r,
#   c = k(r, x) - w_r's + a_r'a_x,  mui = 1 + nug_x - s's + a_x'a_x,
# and the (weighted) mean over r of V_r - c^2 / mui.

plain_correlation <- function(A, B, fit) {
  m <- ncol(A)
  root <- sqrt(rep_len(fit$d, m))
  out <- matrix(0, nrow(A), nrow(B))
  for (i in seq_len(nrow(A))) for (j in seq_len(nrow(B))) {
    a <- abs(A[i, ] - B[j, ]) / root
    out[i, j] <- switch(fit$kernel,
                        gauss = exp(-sum(a^2)),
                        matern5_2 = prod(1 + sqrt(5) * a + 5 * a^2 / 3) * exp(-sqrt(5) * sum(a)),
                        matern3_2 = prod(1 + sqrt(3) * a) * exp(-sqrt(3) * sum(a)))
  }
  out
}

plain_trend_values <- function(fit, Xs, Xref, weights = NULL) {
  ts <- Corvane:::trend_space(fit, Xref, weights)
  S <- backsolve(fit$R, t(plain_correlation(Xs, fit$X, fit)), transpose = TRUE)
  Ax <- Corvane:::trend_gap(ts$tw, Corvane:::trend_matrix(fit$trend, Xs), S)
  mui <- 1 + Corvane:::trend_cand_nug(fit, Xs) - colSums(S^2) + colSums(Ax^2)
  C <- plain_correlation(Xs, Xref, fit) - crossprod(S, ts$W) + crossprod(Ax, ts$Ar)
  terms <- matrix(ts$V, nrow(Xs), nrow(Xref), byrow = TRUE) - C^2 / mui
  if (is.null(weights)) rowMeans(terms) else drop(terms %*% weights) / sum(weights)
}

test_that("the native criterion with a trend is its plain formula, whatever the threads", {
  set.seed(5)
  n <- 30L
  m <- 3L
  X <- matrix(runif(n * m), n)
  y <- drop(X %*% c(2, -1, 3)) + sin(5 * X[, 1])
  Xs <- matrix(runif(41 * m), 41)
  Xref <- matrix(runif(13 * m), 13)
  w <- c(0, 1, 2, 0.5, 1, 3, 0, 1, 1, 2, 0.25, 1, 4)
  cases <- expand.grid(kernel = c("gauss", "matern5_2", "matern3_2"), iso = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    fit <- gp_fit(X, y, d = if (cases$iso[i]) 0.4 else c(0.3, 0.5, 0.8), nug = 1e-3,
                  kernel = cases$kernel[i], iso = cases$iso[i],
                  trend = if (i %% 2L) ~ . else ~ x1 + I(x2^2))
    for (weights in list(NULL, w)) {
      ts <- Corvane:::trend_space(fit, Xref, weights)
      nug <- Corvane:::trend_cand_nug(fit, Xs)
      one <- Corvane:::trend_values(fit, ts, Xs, nug, threads = 1L)
      want <- plain_trend_values(fit, Xs, Xref, weights)
      expect_lt(max(abs(one - want) / abs(want)), 1e-12, label = paste(cases[i, ], collapse = " "))
      expect_identical(Corvane:::trend_values(fit, ts, Xs, nug, threads = 2L), one)
    }
  }
})

test_that("alc() and next_points() with a trend take `threads` and give the same bits", {
  set.seed(8)
  X <- matrix(runif(40 * 2), 40)
  y <- 3 * X[, 1] - X[, 2] + 0.1 * sin(6 * X[, 2])
  fit <- gp_fit(X, y, trend = ~ .)
  Xc <- matrix(runif(300 * 2), 300)
  Xr <- matrix(runif(50 * 2), 50)
  expect_identical(alc(fit, Xc, Xr, threads = 2L), alc(fit, Xc, Xr, threads = 1L))
  expect_identical(next_points(fit, Xc, Xr, q = 2, threads = 2L),
                   next_points(fit, Xc, Xr, q = 2, threads = 1L))
  set.seed(1)
  box2 <- next_points(fit, Xref = Xr, q = 2, threads = 2L)
  set.seed(1)
  expect_identical(next_points(fit, Xref = Xr, q = 2, threads = 1L), box2)
  expect_error(alc(fit, Xc, Xr, threads = 0L), "threads")
  expect_error(alc(fit, Xc, Xr, progress = "yes"), "progress")
})
