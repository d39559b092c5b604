op <- options(Corvane.threads = 2L)

# The mean variance over Xref once x joins the design, from a new inverse of
# the whole enlarged design; the inputs divided by sqrt(d) for one range per
# input (a vector d).
remaining_variance <- function(X, x, d, nug, tau2, Xref) {
  if (length(d) > 1L) {
    root <- sqrt(d)
    X <- X / rep(root, each = nrow(X))
    x <- x / root
    Xref <- Xref / rep(root, each = nrow(Xref))
    d <- 1
  }
  Xnew <- rbind(X, x)
  Ki <- design_inverse(Xnew, d, nug)
  D <- as.matrix(dist(rbind(Xref, Xnew)))^2
  k <- exp(-D[seq_len(nrow(Xref)), nrow(Xref) + seq_len(nrow(Xnew)), drop = FALSE] / d)
  tau2 * mean(1 - rowSums((k %*% Ki) * k))
}

# ---- next_points()

test_that("next_points() picks what a rebuild of the inverse at every step would pick", {
  cases <- list(list(n = 6, m = 2, nc = 40, nr = 25, q = 5, args = list()),
                list(n = 4, m = 1, nc = 12, nr = 12, q = 12, args = list(nug = 1e-6)),
                list(n = 10, m = 3, nc = 30, nr = 20, q = 4, args = list(d = 0.3, nug = 1e-4)))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    set.seed(100 + i)
    X <- matrix(runif(case$n * case$m), ncol = case$m)
    y <- sin(4 * X[, 1]) + X[, case$m]^2
    fit <- do.call(gp_fit, c(list(X, y), case$args))
    Xcand <- matrix(runif(case$nc * case$m), ncol = case$m)
    Xref <- if (case$nc == case$nr) Xcand else matrix(runif(case$nr * case$m), ncol = case$m)
    got <- next_points(fit, Xcand, Xref, q = case$q)
    expect_named(got, c(paste0("x", seq_len(case$m)), "value", "index", "replicate"))
    expect_identical(anyDuplicated(got$index), 0L)
    expect_identical(unname(as.matrix(got[seq_len(case$m)])),
                     unname(Xcand[got$index, , drop = FALSE]))
    Xcur <- fit$X
    left <- seq_len(case$nc)
    for (step in seq_len(case$q)) {
      want <- vapply(left, function(j) {
        remaining_variance(Xcur, Xcand[j, ], fit$d, fit$nug, fit$tau2, Xref)
      }, 0)
      pick <- got$index[step]
      # Each value is a difference of variances of order tau2, so rounding is
      # measured against tau2: the pick is the best, or ties with it.
      expect_lte(want[left == pick], min(want) + 1e-9 * fit$tau2)
      expect_lt(abs(got$value[step] - want[left == pick]), 1e-9 * fit$tau2)
      Xcur <- rbind(Xcur, Xcand[pick, ])
      left <- setdiff(left, pick)
    }
    expect_equal(got$value[1], min(alc(fit, Xcand, Xref)), tolerance = 1e-12)
  }
})

test_that("every refusal of next_points() names the argument", {
  set.seed(5)
  X <- matrix(runif(12), ncol = 2)
  fit <- gp_fit(X, X[, 1] - X[, 2], d = 0.5, nug = 1e-6)
  Xcand <- matrix(runif(20), ncol = 2)
  bad_q <- "`q` must be one whole number from 1 to nrow\\(Xcand\\) = 10"
  cases <- list(
    list(quote(next_points(lm(y ~ x, data.frame(x = 1:3, y = c(1, 3, 2))), Xcand)),
         "`fit` must be a fit from gp_fit\\(\\)"),
    list(quote(next_points(fit, c(0.5, 0.5))), "`Xcand` must be a numeric matrix with one candidate per row"),
    list(quote(next_points(fit, Xcand[, 1, drop = FALSE])), "`Xcand` must be a matrix with 2 columns"),
    list(quote(next_points(fit, replace(Xcand, 4, NaN))), "`Xcand` must be free of NA"),
    list(quote(next_points(fit, Xcand, cbind(Xcand, 1))), "`Xref` must be a matrix with 2 columns"),
    list(quote(next_points(fit, Xcand, q = 0)), bad_q),
    list(quote(next_points(fit, Xcand, q = 11)), bad_q),
    list(quote(next_points(fit, Xcand, q = 1.5)), bad_q),
    list(quote(next_points(fit, Xcand, q = NA)), bad_q),
    list(quote(next_points(fit, Xcand, q = "2")), bad_q),
    list(quote(next_points(fit, Xcand, q = 1:2)), bad_q),
    list(quote(next_points(fit, Xcand, vr = 0)), "`vr` is set by the fit")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

options(op)
