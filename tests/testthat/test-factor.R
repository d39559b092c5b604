op <- options(Corvane.threads = 2L)

# A fit of every family, with one range per input or one shared range, at a
# given nugget.
factor_fits <- function(nug, n = 30, m = 2, seed = 1) {
  set.seed(seed)
  X <- matrix(runif(n * m), ncol = m)
  y <- sin(5 * X[, 1]) + X[, m]^2
  # Short ranges, so that Ki itself keeps the digits the comparison with the
  # Ki route needs.
  cases <- list(list(kernel = "gauss", d = c(0.05, 0.1)), list(kernel = "gauss", d = 0.08),
                list(kernel = "matern5_2", d = c(0.05, 0.1)), list(kernel = "matern3_2", d = 0.08))
  lapply(cases, function(case) {
    d <- if (length(case$d) > 1L) rep_len(case$d, m) else case$d
    gp_fit(X, y, d = d, nug = nug, kernel = case$kernel)
  })
}

test_that("alc(fit) is the Ki route's value and the mean variance after the update", {
  set.seed(2)
  Xcand <- rbind(matrix(runif(40), ncol = 2), matrix(runif(4, 0.3, 0.7), ncol = 2))
  Xref <- matrix(runif(30), ncol = 2)
  for (fit in factor_fits(1e-4)) {
    label <- paste(fit$kernel, length(unique(fit$d)))
    got <- alc(fit, Xcand, Xref)
    vr <- Corvane:::explained(fit$R, Corvane:::cross_correlation(Xref, fit$X, fit))
    ki <- Corvane:::criterion(fit, Xcand, Xref, vr, check_Ki = FALSE)
    expect_lt(max(abs(got - ki) / abs(ki)), 1e-10, label = label)
    after <- vapply(seq_len(nrow(Xcand)), function(i) {
      mean(predict(update(fit, Xcand[i, , drop = FALSE], 0), Xref)$var)
    }, 0)
    expect_lt(max(abs(got - after) / abs(after)), 1e-10, label = label)
    expect_true(all(got >= 0))
  }
})

test_that("alc(fit) gives the same bits on every thread count and on a cluster", {
  fit <- factor_fits(1e-6, n = 60, m = 3)[[3]]
  set.seed(3)
  Xcand <- matrix(runif(300), ncol = 3)
  Xref <- matrix(runif(60), ncol = 3)
  serial <- alc(fit, Xcand, Xref, threads = 1)
  for (k in c(2, 3, 5)) expect_identical(alc(fit, Xcand, Xref, threads = k), serial)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), .libPaths()[1])
  expect_identical(alc(fit, Xcand, Xref, cl = cl), serial)
  # So do the reference points' weights.
  a <- seq_len(nrow(Xref))
  expect_identical(alc(fit, Xcand, Xref, cl = cl, weights = a),
                   alc(fit, Xcand, Xref, threads = 1, weights = a))
  # Each candidate's own nugget goes with its chunk.
  space <- Corvane:::factor_space(fit)
  g <- seq(0, 0.3, length.out = nrow(Xcand))
  expect_identical(Corvane:::factor_criterion(space, Xcand, Xref, cl = cl, cand_nug = g),
                   Corvane:::factor_criterion(space, Xcand, Xref, progress = FALSE,
                                              cand_nug = g))
  expect_identical(alc(fit, Xcand[0, , drop = FALSE], Xref), double(0))
})

test_that("next_points() keeps W across its picks with the values of alc() after each", {
  fit <- factor_fits(1e-5, n = 20)[[1]]
  set.seed(4)
  Xcand <- matrix(runif(60), ncol = 2)
  Xref <- matrix(runif(40), ncol = 2)
  got <- next_points(fit, Xcand, Xref, q = 4)
  state <- fit
  left <- seq_len(nrow(Xcand))
  for (step in 1:4) {
    score <- alc(state, Xcand[left, , drop = FALSE], Xref)
    expect_identical(got$index[step], left[which.min(score)])
    expect_equal(got$value[step], min(score), tolerance = 1e-12)
    state <- update(state, Xcand[got$index[step], , drop = FALSE], 0)
    left <- setdiff(left, got$index[step])
  }
})

test_that("each candidate's own nugget enters its variance alone, on every thread count", {
  fit <- factor_fits(1e-4, n = 25)[[3]]
  space <- Corvane:::factor_space(fit)
  set.seed(7)
  Xcand <- matrix(runif(74), ncol = 2)  # 37: every path's last panel short of full
  Xref <- matrix(runif(30), ncol = 2)
  g <- c(0, runif(nrow(Xcand) - 1L, 0, 0.5))
  k <- function(A, B) Corvane:::cross_correlation(A, B, fit)
  V <- backsolve(fit$R, k(fit$X, Xcand), transpose = TRUE)
  W <- backsolve(fit$R, k(fit$X, Xref), transpose = TRUE)
  E <- k(Xcand, Xref) - crossprod(V, W)
  current <- matrix(1 - colSums(W^2), nrow(Xcand), nrow(Xref), byrow = TRUE)
  want <- fit$tau2 * rowMeans(current - E^2 / ((g + 1) - colSums(V^2)))
  own <- function(threads, cand_nug = g) {
    Corvane:::factor_criterion(space, Xcand, Xref, threads = threads, progress = FALSE,
                               cand_nug = cand_nug)
  }
  expect_lt(max(abs(own(1) - want) / abs(want)), 1e-12)
  expect_identical(own(2), own(1))
  expect_identical(own(2, rep(fit$nug, nrow(Xcand))), own(2, NULL))
  for (bad in list(g[-1], replace(g, 2, -1), replace(g, 3, NA))) {
    expect_error(own(1, bad), "`cand_nug` must be NULL or 37 finite numbers")
    expect_error(Corvane:::factor_native(space, NULL, Xcand, Xref, 1L, cand_nug = bad),
                 "cand_nug must be")
  }
})

test_that("the factor route's routines refuse what they cannot use, naming it", {
  fit <- factor_fits(1e-6, n = 5)[[2]]
  U <- fit$X
  R <- fit$R
  Xref <- matrix(runif(6), ncol = 2)
  call_alc <- function(U = fit$X, R = fit$R, W = NULL, Ucand = Xref, Uref = Xref, family = 0L,
                       d = fit$d[1], nug = fit$nug, scale = 1, p = 1L, threads = 1L,
                       progress = NULL, root = NULL, cand_nug = NULL, weights = NULL) {
    .Call(Corvane:::C_factor_alc_R, U, R, W, Ucand, Uref, family, d, nug, scale, p, threads,
          progress, root, cand_nug, weights)
  }
  cases <- list(
    list(quote(call_alc(U = 1)), "U must be a double matrix"),
    list(quote(call_alc(R = R[, -1])), "R must be square"),
    list(quote(call_alc(R = diag(4))), "R must be 5 x 5"),
    list(quote(call_alc(R = -R)), "not positive definite; use a larger `nug`"),
    list(quote(call_alc(W = diag(2))), "W must be NULL or 5 x 3"),
    list(quote(call_alc(Ucand = Xref[, 1, drop = FALSE])), "Ucand must have 2 columns"),
    list(quote(call_alc(Uref = Xref[0, , drop = FALSE])), "Uref must have at least one row"),
    list(quote(call_alc(family = 3L)), "family must be one integer"),
    list(quote(call_alc(d = 0)), "d must be one positive finite double"),
    list(quote(call_alc(nug = -1)), "nug must be one finite double of at least 0"),
    list(quote(call_alc(scale = Inf)), "scale must be one finite double"),
    list(quote(call_alc(p = 2000L)), "p must be one integer from 0 to 1024"),
    list(quote(call_alc(threads = 0L)), "threads must be one integer of at least 1"),
    list(quote(call_alc(progress = 1)), "progress must be NULL or a function"),
    list(quote(call_alc(root = 1)), "root must be NULL or a double vector of length 2"),
    list(quote(call_alc(root = c(1, 0))), "root must be positive"),
    list(quote(call_alc(Ucand = replace(Xref, 2, NA))), "`Xcand` must be free of NA"),
    list(quote(call_alc(Uref = replace(Xref, 4, Inf), root = c(1, 2))),
         "`Xref` must be free of NA"),
    list(quote(call_alc(cand_nug = c(0.5, 0.5))), "cand_nug must be NULL or a double vector"),
    list(quote(call_alc(cand_nug = c(0, NaN, 0))), "cand_nug must be finite and at least 0"),
    list(quote(call_alc(weights = c(1, 1))), "weights must be NULL or a double vector"),
    list(quote(call_alc(weights = c(1, -1, 1))), "weights must be finite and at least 0"),
    list(quote(call_alc(weights = c(0, 0, 0))), "weights must have a positive finite sum"),
    list(quote(call_alc(weights = c(1e308, 1e308, 0))), "weights must have a positive finite"),
    list(quote(.Call(Corvane:::C_factor_append_R, U, R, NULL, c(0.5, 0.5), Xref, 0L,
                     fit$d[1], fit$nug, NULL)), "W must be a double matrix"),
    list(quote(.Call(Corvane:::C_factor_append_R, U, R, matrix(0, 5, 3), 0.5, Xref, 0L,
                     fit$d[1], fit$nug, NULL)), "x must be a double vector of length 2"),
    list(quote(.Call(Corvane:::C_factor_append_R, U, R, matrix(0, 5, 3), c(0.5, 0.5), Xref,
                     0L, fit$d[1], fit$nug, -1)), "nug_new must be NULL or one finite double")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # Every value of the candidates is checked, eight at a time and then the
  # rest: 22 values, a bad one at either end of each group of them.
  cand <- matrix(runif(22), ncol = 2)
  expect_length(call_alc(Ucand = cand), 11L)
  for (at in c(1, 8, 9, 16, 17, 22)) for (v in c(NA, NaN, Inf, -Inf))
    expect_error(call_alc(Ucand = replace(cand, at, v)), "`Xcand` must be free of NA",
                 info = sprintf("value %d is %g", at, v))
  # A candidate on the only design point, without a nugget: no variance left.
  expect_error(.Call(Corvane:::C_factor_alc_R, matrix(0.5), matrix(1), NULL,
                     matrix(c(0.1, 0.5), 2), matrix(0.2), 0L, 1, 0, 1, 1L, 1L, NULL, NULL,
                     NULL, NULL),
               "Row 2 of `Xcand` has no positive variance .* use a larger `nug`")
  # With a nugget per candidate, the message names that candidate's.
  expect_error(.Call(Corvane:::C_factor_alc_R, matrix(0.5), matrix(1), NULL,
                     matrix(c(0.5, 0.5), 2), matrix(0.2), 0L, 1, 0, 1, 1L, 1L, NULL, NULL,
                     c(0.25, 1e-300), NULL),
               "Row 2 of `Xcand` has no positive variance .*with nug = 1e-300")
})

test_that("W and an appended pick agree with W formed afresh, to the bit", {
  fit <- factor_fits(1e-6, n = 12)[[3]]
  space <- Corvane:::factor_space(fit)
  set.seed(6)
  Uref <- Corvane:::fit_space(fit, matrix(runif(14), ncol = 2))
  W <- Corvane:::factor_W(space, Uref, 2L)
  expect_lt(max(abs(W - backsolve(fit$R, Corvane:::family_correlation(space$U, Uref,
                                                                          1L, 1), transpose = TRUE))), 1e-12)
  u <- Corvane:::fit_space(fit, matrix(c(0.3, 0.8), 1))
  grown <- Corvane:::factor_append(space, W, u, Uref, 1L, "Xcand")
  expect_identical(grown$W, Corvane:::factor_W(grown$space, Uref, 3L))
  # A pick with its own nugget: only its diagonal entry of K takes it.
  own <- Corvane:::factor_append(space, W, u, Uref, 1L, "Xcand", nug_new = 0.3)
  expect_identical(own$W, Corvane:::factor_W(own$space, Uref, 3L))
  K <- crossprod(grown$space$R)
  diag(K)[13] <- 1.3
  expect_lt(max(abs(crossprod(own$space$R) - K)), 1e-12)
})

options(op)
