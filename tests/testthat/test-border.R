op <- options(Corvane.threads = 2L)

# The enlarged matrices as border() built them with R's own sub-assignments,
# the values the routine must reproduce to the bit.
border_in_r <- function(Ki, R, s, g, mu) {
  n <- nrow(R)
  old <- seq_len(n)
  Rn <- matrix(0, n + 1L, n + 1L)
  Rn[old, old] <- R
  Rn[old, n + 1L] <- s
  Rn[n + 1L, n + 1L] <- sqrt(mu)
  w <- g / sqrt(mu)
  Kn <- matrix(0, n + 1L, n + 1L)
  Kn[old, old] <- Ki + tcrossprod(w, w)
  Kn[old, n + 1L] <- Kn[n + 1L, old] <- -g / mu
  Kn[n + 1L, n + 1L] <- 1 / mu
  list(Ki = Kn, R = Rn)
}

# A fit's state for n points in 2 inputs, and the terms of one more point.
border_case <- function(n, seed, nug = 1e-3) {
  set.seed(seed)
  X <- matrix(runif(2 * n), n, 2)
  x <- matrix(runif(2), 1)
  R <- if (n > 0) chol(exp(-as.matrix(dist(X))^2 / 0.3) + diag(nug, n)) else matrix(0, 0, 0)
  k <- if (n > 0) exp(-colSums((t(X) - c(x))^2) / 0.3) else double(0)
  s <- if (n > 0) backsolve(R, k, transpose = TRUE) else double(0)
  g <- if (n > 0) backsolve(R, s) else double(0)
  list(Ki = if (n > 0) chol2inv(R) else matrix(0, 0, 0), R = R, k = k, s = s, g = g,
       mu = 1 + nug - sum(s * s))
}

call_border <- function(P, threads = 1L) {
  .Call(Corvane:::C_gp_border_R, P$Ki, P$R, P$s, P$g, P$mu, threads)
}

# Both solves written out in R, each sum term by term in the order the
# routine documents: increasing j for R's = k, decreasing j for R g = s.
solves_in_r <- function(R, k) {
  n <- length(k)
  s <- double(n)
  for (i in seq_len(n)) {
    t <- k[i]
    for (j in seq_len(i - 1L)) t <- t - R[j, i] * s[j]
    s[i] <- t / R[i, i]
  }
  g <- s
  for (j in rev(seq_len(n))) {
    g[j] <- g[j] / R[j, j]
    for (i in seq_len(j - 1L)) g[i] <- g[i] - R[i, j] * g[j]
  }
  list(s = s, g = g)
}

# ---- gp_border_R()

test_that("the enlarged Ki and R have the bits of R's own arithmetic", {
  # 0 and 1 point; sizes around the threads' share (2^18 doubles) apart
  for (n in c(0L, 1L, 2L, 5L, 37L, 362L, 800L)) {
    P <- border_case(n, seed = n)
    want <- border_in_r(P$Ki, P$R, P$s, P$g, P$mu)
    for (threads in c(1L, 3L, 0L)) {
      got <- call_border(P, threads)
      expect_identical(got, want, info = sprintf("n = %d, threads = %d", n, threads))
    }
    expect_identical(got$Ki, t(got$Ki), info = sprintf("n = %d", n))
  }
})

test_that("the routine's arguments are checked before it allocates", {
  P <- border_case(3, seed = 1)
  bad <- function(...) {
    a <- modifyList(list(Ki = P$Ki, R = P$R, s = P$s, g = P$g, mu = P$mu, threads = 1L),
                    list(...))
    .Call(Corvane:::C_gp_border_R, a$Ki, a$R, a$s, a$g, a$mu, a$threads)
  }
  cases <- list(
    list(quote(bad(R = 1:9)), "R must be a double matrix"),
    list(quote(bad(R = matrix(0, 3, 2))), "R must be square, not 3 x 2"),
    list(quote(bad(Ki = as.double(P$Ki))), "Ki must be a double matrix"),
    list(quote(bad(Ki = diag(4))), "Ki must be 3 x 3, as R is"),
    list(quote(bad(s = 1:3)), "s must be a double vector of length 3"),
    list(quote(bad(g = double(4))), "g must be a double vector of length 3"),
    list(quote(bad(mu = c(1, 2))), "mu must be one double"),
    list(quote(bad(mu = 0)), "mu must be one positive finite double"),
    list(quote(bad(mu = NaN)), "mu must be one positive finite double"),
    list(quote(bad(mu = Inf)), "mu must be one positive finite double"),
    list(quote(bad(threads = 1)), "threads must be one integer"),
    list(quote(bad(threads = -1L)), "threads must be one integer"),
    list(quote(bad(threads = NA_integer_)), "threads must be one integer")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

# ---- gp_solve_R()

test_that("the solves take their terms in the documented order", {
  # sizes around the blocks of 4 columns
  for (n in c(0L, 1L, 3L, 4L, 5L, 8L, 9L, 13L)) {
    P <- border_case(n, seed = 10 + n)
    expect_identical(.Call(Corvane:::C_gp_solve_R, P$R, P$k), solves_in_r(P$R, P$k),
                     info = sprintf("n = %d", n))
  }
})

test_that("the solves agree with backsolve() to rounding", {
  # a nugget that keeps kappa(K) below about n / nug, so that rounding is all
  # two orders of summation can differ by
  for (n in c(1L, 7L, 37L, 800L)) {
    P <- border_case(n, seed = 20 + n, nug = 0.1)
    got <- .Call(Corvane:::C_gp_solve_R, P$R, P$k)
    expect_equal(got$s, P$s, tolerance = 1e-11, info = sprintf("n = %d", n))
    expect_equal(got$g, P$g, tolerance = 1e-11, info = sprintf("n = %d", n))
  }
  bad <- function(R, k) .Call(Corvane:::C_gp_solve_R, R, k)
  expect_error(bad(1:4, double(2)), "R must be a double matrix", fixed = TRUE)
  expect_error(bad(matrix(0, 2, 3), double(2)), "R must be square, not 2 x 3", fixed = TRUE)
  expect_error(bad(diag(2), 1:2), "k must be a double vector of length 2", fixed = TRUE)
})

# ---- border()

test_that("border() enlarges a fit's state with the routine's matrices", {
  set.seed(4)
  X <- matrix(runif(40), 20, 2)
  fit <- gp_fit(X, sin(4 * X[, 1]) + X[, 2], d = 0.3, nug = 1e-3)
  x <- matrix(c(0.31, 0.77), 1)
  # A state that carries an inverse (the pool's batch) has it bordered too.
  carrier <- fit
  carrier$Ki <- Corvane::fit_inverse(fit)
  state <- Corvane:::border(carrier, x)
  k <- Corvane:::cross_correlation(X, x, fit)[, 1L]
  sg <- .Call(Corvane:::C_gp_solve_R, fit$R, k)
  mu <- 1 + fit$nug - sum(sg$s * sg$s)
  want <- border_in_r(carrier$Ki, fit$R, sg$s, sg$g, mu)
  expect_identical(state$Ki, want$Ki)
  # A fit keeps no inverse: the factor alone is bordered.
  plain <- Corvane:::border(fit, x)
  expect_null(.subset2(plain, "Ki"))
  expect_identical(plain$R, want$R)
  expect_identical(state$R, want$R)
  expect_identical(state$g, sg$g)
  expect_identical(state$mui, mu)
  expect_identical(state$X, rbind(X, x))
  expect_equal(state$Ki, design_inverse(rbind(X, x), fit$d[1], fit$nug), tolerance = 1e-10)
})

options(op)
