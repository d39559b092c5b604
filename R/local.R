# Predictions from local designs: for each site of Xnew, a small GP on runs
# chosen around it, the sites shared among threads (and the nodes of a
# cluster). The ranges and the nugget come from a fit on a subset of the runs
# unless they are given; they scale the neighbourhoods and start each site's
# own fit, on its nearest runs, which chooses the design and predicts.

gp_local <- function(X, y, Xnew, size = 50, close = 1000, start = 6, kernel = "gauss",
                     d = NULL, nug = NULL, method = "alc", threads = NULL, cl = NULL,
                     designs = FALSE, interval = c("none", "confidence", "prediction"),
                     level = 0.95, trend = ~1) {
  size_default <- missing(size)
  close_default <- missing(close)
  check_design(X, "X", min_rows = 1L)
  n <- nrow(X)
  m <- ncol(X)
  check_response(y, n)
  check_design(Xnew, "Xnew")
  if (ncol(Xnew) != m)
    stop_arg("Xnew", sprintf("a matrix with ncol(X) = %d columns, not %d", m, ncol(Xnew)))
  check_kernel(kernel)
  mean_terms <- trend_terms(trend, X)
  if (!is.character(method) || length(method) != 1L || !(method %in% c("alc", "nn")))
    stop_arg("method", "\"alc\" or \"nn\"")
  whole <- function(v) is.finite(v) && v == round(v) && v >= 1 && v <= .Machine$integer.max
  check_number(size, "size", "one whole number of at least 1", whole)
  check_number(close, "close", "one whole number of at least 1", whole)
  check_number(start, "start", "one whole number of at least 1", whole)
  if (n < size)
    stop_arg("size", sprintf("at most nrow(X) = %d, the runs there are", n))
  if (start > size) stop_arg("start", sprintf("at most `size` = %d", as.integer(size)))
  if (close < size) stop_arg("close", sprintf("at least `size` = %d", as.integer(size)))
  if (!is.null(d)) {
    check_ranges(d, m, FALSE)
    if (!all(is.finite(d))) stop_arg("d", "finite")
  }
  if (!is.null(nug)) check_nug(nug)
  threads <- if (is.null(threads)) default_threads() else check_threads(threads, "threads")
  if (!is.null(cl) && !inherits(cl, "cluster")) stop_arg("cl", "NULL or a cluster from parallel")
  if (!isTRUE(designs) && !isFALSE(designs)) stop_arg("designs", "TRUE or FALSE")
  interval <- check_interval(interval, level)
  if (is.null(d) || is.null(nug)) {
    if (all(y == y[1L]))
      stop_arg("y", "a vector that is not constant (its process variance would be 0)")
  }

  global <- local_global(X, as.double(y), kernel, d, nug, mean_terms)
  # A trend: the local designs model what the global fit's trend leaves.
  if (!is.null(mean_terms)) y <- as.double(y) - local_trend(global, X)
  # With noise, the default designs are larger: a design's prediction
  # averages the noise of its runs, and 50 of them left more of it than the
  # 60 neighbours of a Vecchia prediction (bench/local.R).
  if (size_default && global$nug > local_noisy_nug)
    size <- min(local_noisy_size, n, if (close_default) Inf else close)
  args <- list(X = local_double(X), y = as.double(y),
               sizes = as.integer(c(size, min(close, n), start, local_iterations, local_passes)),
               family = kernel_code(kernel), method = match(method, c("alc", "nn")) - 1L,
               d = as.double(global$d), nug = as.double(global$nug),
               fit = c(is.null(d), is.null(nug)), bounds = local_bounds(global, size),
               threads = threads, designs = designs)
  Xn <- local_double(Xnew)
  out <- if (is.null(cl) || nrow(Xn) == 0L) {
    report <- NULL
    if (interactive()) {
      bar <- progress_bar()
      on.exit(bar$close(), add = TRUE)
      report <- bar$update
    }
    local_native(Xn, args, report)
  } else {
    local_cluster(cl, Xn, args)
  }
  if (!is.null(mean_terms)) out$mean <- out$mean + local_trend(global, Xn)
  result <- data.frame(mean = out$mean, var = out$var, row.names = rownames(Xnew))
  if (interval != "none") {
    # A new run at the site carries the local fit's noise, tau2 nug.
    result$noise <- out$tau2 * out$nug
    result <- local_interval(result, interval, level, size)
  }
  if (designs) {
    attr(result, "designs") <- t(out$rows)
    attr(result, "d") <- t(out$d)
    attr(result, "nug") <- out$nug
  }
  attr(result, "global") <- c(list(d = global$d, nug = global$nug),
                              if (!is.null(mean_terms)) list(beta = global$fit$beta))
  result
}

# The intervals of local designs of n runs: mu and tau2 of each are
# estimated from its n runs, and the predictive distribution under a flat
# prior on mu and one on log tau2 is Student's t with n - 1 degrees of
# freedom and scale sqrt(n / (n - 1) v), v = var (+ noise) at the ML tau2.
# With the normal quantile and the ML tau2 instead, 95% prediction intervals
# covered 92-95% of new noisy runs in bench/local.R.
local_interval <- function(out, interval, level, n) {
  if (n < 2) return(with_interval(out, interval, level))
  v <- if (interval == "prediction") out$var + out$noise else out$var
  half <- stats::qt(0.5 + level / 2, n - 1) * sqrt(v * (n / (n - 1)))
  out$lower <- out$mean - half
  out$upper <- out$mean + half
  out
}

# The BFGS steps of each local fit (most stop well before), and the fits of
# each site's nearest runs before the criterion chooses its design: the
# second takes the nearest again under the ranges of the first.
local_iterations <- 30L
local_passes <- 2L

# The runs of the fit that gives the ranges and nugget: few enough that it
# takes a second or two.
local_subset_size <- 300L

local_double <- function(A) {
  if (!is.double(A)) storage.mode(A) <- "double"
  A
}

# The ranges and nugget to start from: those given, the others from a fit on
# a subset of the runs. Half the subset is spread over the whole design, for
# the trends across the box; the other half is a few clumps of nearest runs,
# as dense as the local designs, so that the fit sees the response at their
# scale (on a thin subset alone a rough response can pass for noise). The
# rows are drawn from a seed of their own (R's random state is left as it
# was), so the same data give the same estimate.
# With a trend (mean_terms, from trend_terms()), that fit has it, and is
# made also when d and nug are given, for its coefficients.
local_global <- function(X, y, kernel, d, nug, mean_terms = NULL) {
  m <- ncol(X)
  if (!is.null(d) && !is.null(nug) && is.null(mean_terms))
    return(list(d = rep_len(as.double(d), m), nug = nug, fit = NULL))
  rows <- local_subset(X, local_subset_size)
  fit <- gp_fit(X[rows, , drop = FALSE], y[rows], d = d, nug = nug, kernel = kernel,
                trend = if (is.null(mean_terms)) ~1 else mean_terms$formula)
  # An input the fit left out (an infinite range) gets its largest finite
  # range: it still all but drops out of every distance and correlation.
  est <- fit$d
  out <- !is.finite(est)
  if (any(out)) est[out] <- fit$bounds$d["upper", out]
  list(d = est, nug = fit$nug, fit = fit)
}

# The global fit's trend at the rows of A.
local_trend <- function(global, A) trend_at(global$fit, A)

# Noisy data: a nugget of the global fit above this is noise it found (that
# of a deterministic response sits at the fits' floor, 100 eps n, some 7e-12
# on the subset). The local fits then start from a prior: a normal one on
# each log d_k and on log nug, centred on the global estimate, with standard
# deviation log(2). A local design of `size` runs does not tell the noise
# from the response's own variation at its scale, nor, when its runs lie on
# one or two lines, the ranges across them: unchecked, its fits on noisy
# runs take ranges down to their lower bound and the nugget up to its upper
# one, and the predictions follow the noise. Under the prior they keep
# close to the global estimate unless the design says otherwise.
local_noisy_nug <- 1e-8
local_prior_sd <- log(2)
local_noisy_size <- 80L

local_subset <- function(X, k) {
  n <- nrow(X)
  if (n <= k) return(seq_len(n))
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv()) else
    rm(".Random.seed", envir = globalenv()))
  set.seed(20260521L, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  spread <- sample.int(n, k %/% 2L)
  clumps <- 3L
  each <- (k - length(spread)) %/% clumps
  tX <- t(X)
  near <- unlist(lapply(sample.int(n, clumps), function(i) {
    order(colSums((tX - X[i, ])^2))[seq_len(each)]
  }))
  sort(unique(c(spread, near)))
}

# The box of each local fit, in log d_k and log nug: the ranges within a
# factor of 100 of the starting ones, the nugget from the fits' floor for a
# design of `size` runs, 100 * eps * size (see gp_bounds(): the selection,
# the likelihood and the prediction of a local design all work from its
# Cholesky factor), up to 1. A higher floor, such as the fits' lowest start
# sqrt(100 * eps * size), holds the nugget of a deterministic response far
# above what its likelihood asks for and smooths every prediction by it.
local_bounds <- function(global, size) {
  d <- global$d
  floor <- 100 * .Machine$double.eps * size
  nug <- max(global$nug, floor)
  lower <- own_log(c(d / 100, floor))
  upper <- own_log(c(d * 100, max(1, nug)))
  if (!(global$nug > local_noisy_nug)) return(rbind(lower, upper))
  # With noise, the prior's centres and precisions follow as two more rows.
  centre <- own_log(c(d, nug))
  weight <- rep(1 / local_prior_sd^2, length(d) + 1L)
  rbind(lower, upper, centre, weight)
}

local_native <- function(Xnew, args, progress = NULL) {
  .Call(C_gp_local_R, args$X, args$y, Xnew, args$sizes, as.integer(args$family),
        as.integer(args$method), args$d, args$nug, args$fit, args$bounds,
        as.integer(args$threads), args$designs, progress)
}

# Each site's result depends on that site alone, so contiguous chunks of the
# sites on the nodes, joined in order, give the one-process result bit for
# bit (with the same build of the package on every node).
local_cluster <- function(cl, Xnew, args) {
  chunks <- parallel::splitIndices(nrow(Xnew), length(cl))
  chunks <- chunks[lengths(chunks) > 0L]
  args$threads <- NULL
  parts <- parallel::clusterApply(cl, lapply(chunks, function(i) Xnew[i, , drop = FALSE]),
                                  local_worker, args = args)
  list(mean = unlist(lapply(parts, `[[`, "mean")), var = unlist(lapply(parts, `[[`, "var")),
       rows = do.call(cbind, lapply(parts, `[[`, "rows")),
       d = do.call(cbind, lapply(parts, `[[`, "d")),
       nug = unlist(lapply(parts, `[[`, "nug")), tau2 = unlist(lapply(parts, `[[`, "tau2")))
}

# Runs on a node, on that node's default number of threads.
local_worker <- function(Xnew, args) {
  args$threads <- default_threads()
  local_native(Xnew, args)
}
