# ---- gp_local(): predictions from local designs

local_case <- function(n, sites, seed = 1) {
  set.seed(seed)
  f <- function(X) sin(5 * X[, 1]) * cos(3 * X[, 2]) + X[, 3]^2
  X <- matrix(runif(n * 3), n)
  Xnew <- matrix(runif(sites * 3), sites)
  list(X = X, y = f(X), Xnew = Xnew, truth = f(Xnew))
}

test_that("one thread, several threads and a 2-node cluster give the same bits", {
  P <- local_case(800, 25)
  one <- gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, threads = 1, designs = TRUE)
  expect_s3_class(one, "data.frame")
  expect_identical(names(one), c("mean", "var"))
  expect_identical(nrow(one), 25L)
  expect_identical(gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, threads = 4,
                            designs = TRUE), one)
  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())),
                        dirname(find.package("Corvane")))
  expect_identical(gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, cl = cl,
                            designs = TRUE), one)
  expect_identical(gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, cl = cl,
                            interval = "prediction"),
                   gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, threads = 1,
                            interval = "prediction"))
})

test_that("each site's result is its own, in whatever order the sites come", {
  P <- local_case(900, 30, seed = 3)
  g <- seq(0, 1, length.out = 4)
  grid <- as.matrix(expand.grid(g, g, g[-4]))
  set.seed(5)
  for (Xnew in list(P$Xnew, rbind(grid, grid[c(7, 7, 30), ]))) {
    run <- function(at) gp_local(P$X, P$y, Xnew[at, , drop = FALSE], size = 15, close = 80,
                                 threads = 2, designs = TRUE)
    one <- run(seq_len(nrow(Xnew)))
    for (at in list(sample(nrow(Xnew)), rev(seq_len(nrow(Xnew))))) {
      got <- run(at)
      expect_identical(got$mean, one$mean[at])
      expect_identical(got$var, one$var[at])
      expect_identical(attr(got, "designs"), attr(one, "designs")[at, , drop = FALSE])
      expect_identical(attr(got, "d"), attr(one, "d")[at, , drop = FALSE])
      expect_identical(attr(got, "nug"), attr(one, "nug")[at])
    }
  }
})

test_that("every instruction set gives the same bits, for every family", {
  limit <- function(w) .Call(Corvane:::C_alc_path_limit_R, w)
  P <- local_case(600, 12, seed = 4)
  for (kernel in c("gauss", "matern5_2", "matern3_2")) {
    run <- function() gp_local(P$X, P$y, P$Xnew, size = 15, close = 70, kernel = kernel,
                               threads = 2, designs = TRUE)
    wide <- run()
    for (w in c(3L, 2L)) {
      before <- limit(w)
      got <- run()
      limit(before)
      expect_identical(got, wide, info = sprintf("%s, widest path %d", kernel, w))
    }
  }
})

test_that("each site's design holds its nearest runs and then distinct others", {
  P <- local_case(500, 6)
  d <- c(0.05, 0.2, 1)
  got <- gp_local(P$X, P$y, P$Xnew, size = 12, close = 60, start = 4, d = d, nug = 1e-6,
                  designs = TRUE)
  D <- attr(got, "designs")
  expect_identical(dim(D), c(6L, 12L))
  U <- P$X / rep(sqrt(d), each = nrow(P$X))
  for (i in seq_len(nrow(D))) {
    u <- P$Xnew[i, ] / sqrt(d)
    order_i <- order(colSums((t(U) - u)^2))
    expect_identical(D[i, 1:4], order_i[1:4])
    expect_true(all(D[i, ] %in% order_i[1:60]))
    expect_false(anyDuplicated(D[i, ]) > 0)
  }
  # Given d and nug stay as they are.
  expect_identical(attr(got, "d"), matrix(d, 6, 3, byrow = TRUE))
  expect_identical(attr(got, "nug"), rep(1e-6, 6))
  nn <- gp_local(P$X, P$y, P$Xnew, size = 12, close = 60, d = d, nug = 1e-6, method = "nn",
                 designs = TRUE)
  expect_identical(attr(nn, "designs")[1, ], order(colSums((t(U) - P$Xnew[1, ] / sqrt(d))^2))[1:12])
})

test_that("the criterion's designs predict better than as many nearest runs", {
  P <- local_case(3000, 200, seed = 4)
  # Ranges and nugget given, and estimated (then the criterion works under
  # each site's own estimates).
  for (given in list(list(d = c(0.15, 0.3, 2), nug = 1e-6), list(d = NULL, nug = NULL))) {
    err <- function(method) {
      p <- gp_local(P$X, P$y, P$Xnew, size = 20, close = 300, d = given$d, nug = given$nug,
                    method = method)
      sqrt(mean((p$mean - P$truth)^2))
    }
    expect_lt(err("alc"), 0.8 * err("nn"))
  }
})

test_that("runs across a step that the local model does not describe stay out of the design", {
  # Sites a little left of a step at x1 = 0.5 with long ranges: under the
  # criterion alone about a third of each design came from across the step,
  # which the model of the runs on this side predicts far off.
  set.seed(3)
  n <- 4000
  X <- matrix(runif(n * 2), n)
  f <- function(X) sin(3 * X[, 1]) + 0.5 * X[, 2] + ifelse(X[, 1] > 0.5, 1, 0)
  Xt <- cbind(runif(20, 0.40, 0.46), runif(20, 0.2, 0.8))
  got <- gp_local(X, f(X), Xt, size = 20, close = 200, start = 4, d = c(0.5, 0.5),
                  nug = 1e-8, designs = TRUE)
  D <- attr(got, "designs")
  candidates_across <- sapply(seq_len(nrow(Xt)), function(i) {
    sum(X[order(colSums((t(X) - Xt[i, ])^2))[1:200], 1] > 0.5)
  })
  expect_gt(min(candidates_across), 0)
  expect_false(anyNA(D))
  expect_identical(sum(X[D, 1] > 0.5), 0L)
  expect_lt(max(abs(got$mean - f(Xt))), 1e-3)
})

test_that("a deterministic response's local nuggets go down to the fits' floor", {
  # The nugget of a function without noise sits at the lower bound of nearly
  # every local fit; a floor of sqrt(100 eps size) there smoothed the
  # predictions to an error several times the one the designs can give.
  P <- local_case(3000, 30, seed = 1)
  floor <- 100 * .Machine$double.eps * 30
  for (method in c("alc", "nn")) {
    got <- gp_local(P$X, P$y, P$Xnew, size = 30, close = 150, method = method,
                    threads = 2, designs = TRUE)
    nug <- attr(got, "nug")
    expect_true(all(nug >= floor))
    expect_lt(min(nug), sqrt(floor))
    expect_lt(sqrt(mean((got$mean - P$truth)^2)) / sd(P$y), 1.5e-4)
  }
})

test_that("at a run of the design the prediction is that run's response", {
  P <- local_case(1000, 1)
  got <- gp_local(P$X, P$y, P$X[1:5, ], size = 20, close = 100)
  expect_lt(max(abs(got$mean - P$y[1:5])), 2e-3 * sd(P$y))
  expect_true(all(got$var >= 0 & got$var < 1e-3 * var(P$y)))
  g <- attr(got, "global")
  expect_length(g$d, 3)
  expect_true(g$nug > 0)
})

test_that("bad arguments are refused, naming the argument", {
  P <- local_case(100, 3)
  X <- P$X; y <- P$y; Xn <- P$Xnew
  bad_X <- X; bad_X[3, 2] <- NA
  bad_y <- y; bad_y[7] <- Inf
  bad_new <- Xn; bad_new[1, 1] <- NaN
  cases <- list(
    list(list(size = 101), "`size` must be at most nrow\\(X\\) = 100"),
    list(list(start = 11, size = 10), "`start` must be at most `size` = 10"),
    list(list(close = 20, size = 30), "`close` must be at least `size` = 30"),
    list(list(Xnew = Xn[, 1:2]), "`Xnew` must be a matrix with ncol\\(X\\) = 3 columns"),
    list(list(X = bad_X), "`X` must be free of NA"),
    list(list(y = bad_y), "`y` must be free of NA"),
    list(list(Xnew = bad_new), "`Xnew` must be free of NA"),
    list(list(size = 0), "`size` must be one whole number"),
    list(list(method = "far"), "`method` must be"),
    list(list(d = c(1, -1, 1)), "`d` must be"),
    list(list(nug = -1), "`nug` must be"),
    list(list(kernel = "cubic"), "`kernel` must be"),
    list(list(cl = 2), "`cl` must be"),
    list(list(designs = NA), "`designs` must be"),
    list(list(threads = 0), "`threads` must be"),
    list(list(interval = "new"), "`interval` must be one of \"none\""),
    list(list(interval = c("none", "prediction")), "`interval` must be one of"),
    list(list(interval = NA_character_), "`interval` must be one of"),
    list(list(interval = TRUE), "`interval` must be one of"),
    list(list(level = 1), "`level` must be one number between 0 and 1"),
    list(list(level = 0, interval = "prediction"), "`level` must be one number"),
    list(list(level = NA_real_, interval = "confidence"), "`level` must be one number"),
    list(list(level = c(0.9, 0.95)), "`level` must be one number"),
    list(list(level = "0.95"), "`level` must be one number"))
  for (case in cases) {
    args <- modifyList(list(X = X, y = y, Xnew = Xn, size = 10, close = 50, d = 0.5,
                            nug = 1e-4), case[[1]])
    expect_error(do.call(gp_local, args), case[[2]])
  }
})

test_that("an input the response ignores still gives finite ranges and predictions", {
  set.seed(1)
  X <- matrix(runif(3000), ncol = 3)
  y <- sin(5 * X[, 1]) + X[, 2]
  Xt <- matrix(runif(30), ncol = 3)
  got <- gp_local(X, y, Xt, size = 20, close = 100)
  expect_true(all(is.finite(attr(got, "global")$d)))
  expect_lt(sqrt(mean((got$mean - sin(5 * Xt[, 1]) - Xt[, 2])^2)), 1e-2)
})

test_that("intervals: \"none\" is the plain result, noise is each local fit's tau2 nug", {
  P <- local_case(800, 6)
  plain <- gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, designs = TRUE)
  expect_identical(gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, designs = TRUE,
                            interval = "none"), plain)
  for (interval in c("confidence", "prediction")) {
    got <- gp_local(P$X, P$y, P$Xnew, size = 15, close = 80, designs = TRUE,
                    interval = interval, level = 0.9)
    expect_identical(names(got), c("mean", "var", "noise", "lower", "upper"))
    expect_identical(got[c("mean", "var")], plain[c("mean", "var")])
    expect_identical(attributes(got)[c("designs", "d", "nug", "global")],
                     attributes(plain)[c("designs", "d", "nug", "global")])
  }
  # Each site's noise against a fit of its design under its own estimates.
  D <- attr(got, "designs")
  for (i in c(1L, 4L)) {
    rows <- D[i, ]
    fit <- gp_fit(P$X[rows, ], P$y[rows], d = attr(got, "d")[i, ], nug = attr(got, "nug")[i])
    expect_equal(got$noise[i], fit$tau2 * fit$nug, tolerance = 1e-8)
  }
  # Student's t of a design's 15 runs, at the scale of the unbiased tau2.
  half <- qt(0.95, 14) * sqrt((got$var + got$noise) * 15 / 14)
  expect_equal(got$upper - got$mean, half, tolerance = 1e-12)
  expect_equal(got$mean - got$lower, half, tolerance = 1e-12)
})

test_that("95% prediction intervals cover new noisy runs, latent ones far fewer", {
  set.seed(1)
  f <- function(X) sin(5 * X[, 1]) * cos(3 * X[, 2]) + X[, 2]
  X <- matrix(runif(5000 * 2), ncol = 2)
  Xt <- matrix(runif(1000 * 2), ncol = 2)
  y <- f(X) + rnorm(5000, sd = 0.1)
  yt <- f(Xt) + rnorm(1000, sd = 0.1)
  cover <- function(interval) {
    p <- gp_local(X, y, Xt, size = 30, close = 150, interval = interval)
    mean(yt >= p$lower & yt <= p$upper)
  }
  pred <- cover("prediction")
  expect_gt(pred, 0.92)
  expect_lt(pred, 0.98)
  expect_lt(cover("confidence"), 0.6)
})

test_that("noisy runs along tracks: the local fits keep near the global estimate", {
  # Noisy runs on a few lines across the box, dense along them: fitted
  # freely, the local ranges ran down towards their lower bound and the
  # nuggets up to 1, and the predictions followed the noise.
  set.seed(8)
  X <- do.call(rbind, lapply(seq(-1, 1, length.out = 10), function(off) {
    x1 <- sort(runif(600))
    keep <- (off + 1.5 * x1) >= 0 & (off + 1.5 * x1) <= 1
    cbind(x1, off + 1.5 * x1)[keep, ]
  }))
  f <- function(X) sin(5 * X[, 1]) * cos(4 * X[, 2]) + 0.5 * X[, 2]
  y <- f(X) + rnorm(nrow(X), sd = 0.05 * sd(f(X)))
  test <- seq(5, nrow(X), by = 10)
  got <- gp_local(X[-test, ], y[-test], X[test, ], size = 30, close = 200, threads = 2,
                  designs = TRUE, interval = "prediction")
  g <- attr(got, "global")
  expect_gt(g$nug, 1e-8)
  expect_lt(max(abs(log(attr(got, "nug") / g$nug))), log(8))
  expect_lt(max(abs(log(attr(got, "d") / rep(g$d, each = length(test))))), log(8))
  # The same call without the prior.
  ns <- asNamespace("Corvane")
  args <- list(X = X[-test, ], y = y[-test], sizes = c(30L, 200L, 6L, 20L, 2L), family = 0L,
               method = 0L, d = g$d, nug = g$nug, fit = c(TRUE, TRUE),
               bounds = ns$local_bounds(g, 30)[1:2, ], threads = 2L, designs = FALSE)
  free <- ns$local_native(X[test, ], args)
  rmse <- function(m) sqrt(mean((m - f(X[test, ]))^2))
  expect_lt(rmse(got$mean), 0.85 * rmse(free$mean))
  # With noise the default designs have 80 runs; a given size stays.
  sized <- function(...) ncol(attr(gp_local(X, y, X[1:2, ], threads = 2, designs = TRUE, ...),
                                   "designs"))
  expect_identical(c(sized(), sized(size = 50), sized(close = 60)), c(80L, 50L, 60L))
  # A deterministic response's global nugget, at the fits' floor, sets no prior.
  expect_identical(nrow(ns$local_bounds(list(d = c(0.1, 0.2), nug = 7e-12), 30)), 2L)
})

test_that("10^6 sites: progress rises to 1, SIGINT and setTimeLimit() stop the call, nothing kept", {
  skip_if_not(file.exists("/proc/self/status") && nzchar(Sys.which("sh")))
  script <- test_path("scripts", "interrupt-local.R")
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                 stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  info <- paste(out, collapse = "\n")
  progress <- strsplit(sub("^progress: ", "", grep("^progress", out, value = TRUE)), " ")[[1]]
  # Reports every 0.2 s once the call has run for 0.5 s, ending at 1.
  expect_gte(as.integer(progress[1]), 2L)
  expect_lte(as.integer(progress[1]), 3 + 5 * as.numeric(progress[4]))
  expect_identical(progress[c(2, 3, 5)], c("TRUE", "1", "TRUE"), info = info)
  attempts <- grep("^attempt", out, value = TRUE)
  how <- sub("^attempt [0-9]+: ([a-z]+) .*", "\\1", attempts)
  expect_identical(how, rep(c("interrupt", "limit"), each = 2), info = info)
  sanitized <- grepl("libasan", Sys.getenv("LD_PRELOAD"))
  late <- as.numeric(sub(".* ", "", attempts))
  expect_true(all(late < if (sanitized) 2 else 0.5), info = info)
  mem <- as.numeric(strsplit(sub("^memory: ", "", grep("^memory", out, value = TRUE)), " ")[[1]])
  if (!sanitized) expect_lt(mem[2] - mem[1], 50)
  expect_true("session goes on" %in% out)
})
