# Local designs against GpGp's Vecchia approximation, side by side in one
# run. Run through bench/run (`bash bench/run local [repetitions]`), which
# installs the package first; GpGp, a peer for this comparison only, is
# installed by name (from R's configured repositories) into the same
# temporary library when no library has it.
#
# 1. Equal data: a smooth function of 4 inputs, N = 5e4 uniform runs, 2000
#    uniform held-out sites. gp_local() (size 50, close 1000, ranges and
#    nugget estimated: a fit on a subset, then each local design's own) on
#    all cores, against GpGp's fit_model() with a Matern 3/2 covariance with
#    one range per input (matern15_scaledim, its defaults) and predictions()
#    at the sites, on all cores (OpenMP). Also method = "nn" at the same
#    size, and gp_fit() + predict() on 2000 of the runs, where a full fit
#    still runs in seconds.
# 2. A 2-input function whose roughness changes strongly across the box,
#    N = 2e4, 2000 sites: both as above.
# 3. Twenty times the data: the smooth function at N = 1e6, 1e4 sites, and
#    again with 1e5 sites, gp_local() on all cores.
# 4. Runs along tracks: satellite-like ground tracks over the unit square
#    (24 passes, ascending and descending, each at its own time, the third
#    input), N = 2e4 runs dense along the tracks with wide gaps between
#    them, noise sd 5% of the response's; 10% of the runs held out at
#    random, the others the training runs of both methods.
# 5. Noisy data: the smooth function of case 1 (N = 5e4) and the rough one
#    of case 2 (N = 2e4), uniform runs with noise sd 5% of the response's,
#    10% held out at random as in case 4. In both, gp_local() at its
#    default size (80 on noisy runs) and at size 50.
# Time is wall time (median of interleaved repetitions, 1 by default),
# error the RMSE at the sites over the response's sd there; in cases 4 and
# 5 against the noiseless response at the held-out runs, and `cover` is the
# share of the held-out (noisy) runs within 95% prediction intervals
# (gp_local(interval = "prediction"); GpGp's predictions() gives none).
# Then the peak memory of the 20x case's gp_local() call at 1e5 sites and of
# one on 10^6 sites (nearest runs, ranges and nugget given, 10^4 runs), in a
# child R process (Linux): its peak resident size over the call, less its
# resident size with the data alone just before. Then (6, below) the cost of
# a site on one thread against its arithmetic at the machine's ceilings.
# Last, the measured ratios against the targets.
#
# "All cores" is parallel::detectCores(), or CORVANE_BENCH_THREADS when set
# (for gp_local()'s threads and GpGp's OpenMP threads alike), to leave room
# on a shared machine.
#
# Usage: Rscript bench/local.R [repetitions]; CORVANE_BENCH_QUICK=1 scales
# the runs by 0.02 (unless CORVANE_BENCH_LOCAL_SCALE says otherwise).
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(1L)

install_peer("GpGp")
# GpGp takes distances from fields::rdist (its start, its orderings, its
# brute-force neighbours), fields being only in its Suggests; without
# fields, the same distances from stats::dist and the algebra here.
if (!requireNamespace("fields", quietly = TRUE)) local({
  env <- new.env(parent = asNamespace("GpGp"))
  env$rdist_plain <- function(x1, x2 = NULL) {
    x1 <- as.matrix(x1)
    if (is.null(x2)) return(as.matrix(stats::dist(x1)))
    x2 <- as.matrix(x2)
    sqrt(pmax(outer(rowSums(x1^2), rowSums(x2^2), "+") - 2 * tcrossprod(x1, x2), 0))
  }
  for (name in c("find_ordered_nn_brute", "get_start_parms", "order_dist_to_point",
                 "order_maxmin")) {
    text <- gsub("fields::rdist", "rdist_plain", deparse(get(name, asNamespace("GpGp"))),
                 fixed = TRUE)
    utils::assignInNamespace(name, eval(parse(text = text), env), "GpGp")
  }
  cat("(fields is not installed: GpGp's distances from stats::dist)\n")
})
cores <- as.integer(Sys.getenv("CORVANE_BENCH_THREADS", parallel::detectCores()))
if (is.na(cores) || cores < 1L) stop("CORVANE_BENCH_THREADS must be a whole number >= 1")
if (requireNamespace("RhpcBLASctl", quietly = TRUE)) {
  RhpcBLASctl::blas_set_num_threads(1L)
  RhpcBLASctl::omp_set_num_threads(cores)
}
# < 1 for a quick look; a quick pass (CORVANE_BENCH_QUICK=1) takes 0.02.
scale_n <- as.numeric(Sys.getenv("CORVANE_BENCH_LOCAL_SCALE", sized("1", "0.02")))
N <- function(n) as.integer(round(n * scale_n))

smooth <- function(X) {
  sin(2 * X[, 1]) * exp(-X[, 2]) + cos(3 * X[, 2] + X[, 3]) * X[, 1] +
    0.5 * X[, 4]^2 + 0.3 * sin(4 * X[, 3] * X[, 4])
}
# Flat and slow for x1 < 0.5, a wave of rising frequency beyond.
rough <- function(X) {
  x <- X[, 1]; z <- X[, 2]
  ifelse(x < 0.5, 0.2 * x + 0.1 * z, 0.1 + 0.1 * z + sin(40 * (x - 0.5)^2 * (1 + z)) * (x - 0.5))
}

make <- function(f, n, sites, m, seed) {
  set.seed(seed)
  X <- matrix(runif(n * m), n)
  Xt <- matrix(runif(sites * m), sites)
  list(X = X, y = f(X), Xt = Xt, yt = f(Xt))
}
error <- function(D, mean) sqrt(mean((mean - D$yt)^2)) / stats::sd(D$yt)

# Satellite-like ground tracks over the unit square: passes alternately
# ascending and descending at slope 1.7 (with a slight bend), each at an
# offset of its own and at its own time x3 (time runs on a little along
# each pass); n runs at random along the parts of the passes inside the
# box, shared among the passes by the length of those parts.
tracks <- function(n, passes, seed) {
  set.seed(seed)
  lines <- lapply(seq_len(passes), function(k) {
    slope <- if (k %% 2 == 1) 1.7 else -1.7
    off <- runif(1, -1.7, 1.7)
    x1 <- seq(0, 1, length.out = 10000L)
    x2 <- off + slope * x1 + 0.05 * sin(3 * x1)
    inside <- x2 >= 0 & x2 <= 1
    list(x1 = x1[inside], x2 = x2[inside], k = k)
  })
  lens <- vapply(lines, function(l) length(l$x1), 0)
  share <- round(n * lens / sum(lens))
  do.call(rbind, Map(function(l, s) {
    if (s < 1) return(NULL)
    pick <- sort(sample.int(length(l$x1), min(s, length(l$x1))))
    cbind(l$x1[pick], l$x2[pick], (l$k - 1 + seq(0, 0.02, length.out = length(pick))) / passes)
  }, lines, share))
}
along <- function(X) sin(5 * X[, 1] + 2 * X[, 3]) * cos(4 * X[, 2]) + 0.5 * X[, 2] * X[, 3] + X[, 3]

# The runs X with noise sd `noise` times the response's, 10% held out at
# random: yt is the noiseless response there, yn the held-out noisy runs.
held_out <- function(X, f, noise, seed) {
  set.seed(seed)
  truth <- f(X)
  y <- truth + stats::rnorm(length(truth), sd = noise * stats::sd(truth))
  test <- sort(sample.int(nrow(X), round(0.1 * nrow(X))))
  list(X = X[-test, , drop = FALSE], y = y[-test], Xt = X[test, , drop = FALSE],
       yt = truth[test], yn = y[test])
}
uniform_noisy <- function(f, n, m, seed) {
  set.seed(seed)
  held_out(matrix(runif(n * m), n), f, 0.05, seed + 1)
}

methods <- list(
  gp_local = function(D) {
    if (is.null(D$yn)) return(gp_local(D$X, D$y, D$Xt, threads = cores)$mean)
    gp_local(D$X, D$y, D$Xt, threads = cores, interval = "prediction")
  },
  # On noisy runs the default designs have 80 runs; here 50, as on
  # deterministic ones.
  size50 = function(D) gp_local(D$X, D$y, D$Xt, size = 50, threads = cores,
                                interval = "prediction"),
  nn = function(D) gp_local(D$X, D$y, D$Xt, method = "nn", threads = cores)$mean,
  GpGp = function(D) {
    fit <- GpGp::fit_model(D$y, D$X, covfun_name = "matern15_scaledim", silent = TRUE)
    GpGp::predictions(fit, locs_pred = D$Xt, X_pred = matrix(1, nrow(D$Xt), 1))
  },
  gp_fit = function(D) {
    rows <- seq_len(min(2000L, nrow(D$X)))
    fit <- gp_fit(D$X[rows, , drop = FALSE], D$y[rows])
    predict(fit, D$Xt)$mean
  })

run_case <- function(label, D, which) {
  times <- matrix(NA_real_, reps, length(which), dimnames = list(NULL, which))
  errs <- setNames(rep(NA_real_, length(which)), which)
  cover <- setNames(rep(NA_real_, length(which)), which)
  for (r in seq_len(reps)) for (k in which) {
    t <- timed(methods[[k]](D))
    times[r, k] <- t$time
    if (is.data.frame(t$value)) {
      cover[[k]] <- mean(D$yn >= t$value$lower & D$yn <= t$value$upper)
      t$value <- t$value$mean
    }
    errs[[k]] <- error(D, t$value)
  }
  out <- data.frame(case = label, method = which, N = nrow(D$X), sites = nrow(D$Xt),
                    seconds = apply(times, 2, stats::median), error = unname(errs),
                    row.names = NULL)
  if (!is.null(D$yn)) out$cover <- unname(cover)
  print(out, digits = 3, row.names = FALSE)
  out
}

cat(sprintf("gp_local() against GpGp %s on %d threads, %d repetition%s\n",
            utils::packageVersion("GpGp"), cores, reps, if (reps == 1L) "" else "s"))
cat(sprintf("Load average at the start: %s\n", load_average()))
D1 <- make(smooth, N(5e4), 2000L, 4L, 1)
t1 <- run_case("smooth 4-d", D1, c("gp_local", "nn", "GpGp", "gp_fit"))
D2 <- make(rough, N(2e4), 2000L, 2L, 2)
t2 <- run_case("rough 2-d", D2, c("gp_local", "nn", "GpGp"))
rm(D2)
D3 <- make(smooth, N(1e6), 10000L, 4L, 3)
t3 <- run_case("smooth 4-d, 20x", D3, c("gp_local"))
rm(D3)
D7 <- make(smooth, N(1e6), sized(100000L, 2000L), 4L, 5)
t7 <- run_case("smooth 4-d, 20x, 1e5 sites", D7, c("gp_local"))
D4 <- held_out(tracks(N(2e4), 24L, 4), along, 0.05, 5)
t4 <- run_case("tracks 3-d, noisy", D4, c("gp_local", "size50", "GpGp"))
rm(D4)
D5 <- uniform_noisy(smooth, N(5e4), 4L, 6)
t5 <- run_case("smooth 4-d, noisy", D5, c("gp_local", "size50", "GpGp"))
rm(D5)
D6 <- uniform_noisy(rough, N(2e4), 2L, 8)
t6 <- run_case("rough 2-d, noisy", D6, c("gp_local", "size50", "GpGp"))
rm(D6)

# The child makes the same data from the same seed, so that its resident
# size before the call is that of R with the data alone; writing 5 to
# clear_refs resets the peak to the resident size of that moment.
peak_memory <- function(n, sites, m, seed, call = "gp_local(D$X, D$y, D$Xt, threads = %d)") {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  dump(c("smooth", "make"), file = script)
  cat(sprintf(paste(
    "suppressPackageStartupMessages(library(Corvane))",
    "kb <- function(key) { s <- readLines('/proc/self/status')",
    "  as.numeric(sub('^[^0-9]*([0-9]+).*$', '\\\\1', s[startsWith(s, key)])) }",
    "D <- make(smooth, %d, %d, %d, %d); invisible(gc())",
    "cat('5', file = '/proc/self/clear_refs'); before <- kb('VmRSS:')",
    sprintf("invisible(%s)", call),
    "cat(kb('VmHWM:') - before, '\\n')", sep = "\n"), n, sites, m, seed, cores),
    file = script, append = TRUE)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(out[length(out)]) / 1024
}
peak <- peak_memory(nrow(D7$X), nrow(D7$Xt), ncol(D7$X), 5)
cat(sprintf("\nPeak memory of gp_local() at N = %d, %d sites: %.0f MB over R with the data alone\n",
            nrow(D7$X), nrow(D7$Xt), peak))
size7 <- dim(D7$X)[1L]; sites7 <- dim(D7$Xt)[1L]
rm(D7)
many <- sized(1e6, 1e5)
peak_sites <- peak_memory(1e4, many, 4L, 9, paste(
  "gp_local(D$X, D$y, D$Xt, size = 10, close = 20, method = 'nn', d = rep(0.5, 4),",
  "nug = 1e-6, threads = %d, interval = 'prediction')"))
cat(sprintf(paste("Peak memory of gp_local(interval = \"prediction\") at N = 10^4, %g sites: %.0f MB",
                  "over R with the data alone (the result: %.0f MB)\n"),
            many, peak_sites, 5 * 8 * many / 2^20))

# 6. The cost of a site on one thread at N = 1e5 (4 inputs, size 50, close
#    1000, everything estimated) against its arithmetic at this machine's
#    unfused ceiling and the own exp's rate, both probed in this run beside
#    it. The site's time is the difference of two calls that differ only in
#    their number of sites (the global fit and the tree cancel). Its count:
#    two local fits of `evals` likelihood evaluations each (the correlation
#    matrix, its factor, the GLS solves, the inverse and the gradient terms)
#    and the greedy selection's row of every candidate's solve and its
#    correlations at each step, with the screen of the candidates (their
#    solves and correlations against the nearest runs' design).
site_count <- function(n, m, close, evals = 20) {
  pairs_n <- n * (n - 1) / 2
  per_eval <- pairs_n * m + n^3 / 6 + n^2 + n^3 / 3 + n^2 / 2 + pairs_n * m
  fits <- 2 * evals * per_eval
  steps <- seq_len(n - 1)
  selection <- close * m + sum(close * steps + close * m + 3 * close)
  screen <- close * n * m + close * n^2 / 2 + close * n
  c(fits = fits, selection = selection, screen = screen,
    exps = 2 * evals * pairs_n + close * n + close * n + n)
}
load_probes(here)
isa <- max(probe_isas())
D8 <- make(smooth, N(1e5), 2200L, 4L, 4)
few <- 200L
per_site <- numeric(reps)
ceil1 <- exp1 <- numeric(reps)
load8 <- load_average()
for (r in seq_len(reps)) {
  ceil1[r] <- probe_ceiling(isa, 1L, 2e7)
  exp1[r] <- probe_own_exp(isa, 1L, 2e7)
  a <- timed(gp_local(D8$X, D8$y, D8$Xt[seq_len(few), , drop = FALSE], threads = 1))$time
  b <- timed(gp_local(D8$X, D8$y, D8$Xt, threads = 1))$time
  per_site[r] <- (b - a) / (nrow(D8$Xt) - few)
}
count <- site_count(50, 4, 1000)
pairs <- sum(count[c("fits", "selection", "screen")])
ceil1 <- stats::median(ceil1); exp1 <- stats::median(exp1); per_site <- stats::median(per_site)
limit <- pairs / ceil1 + count[["exps"]] / exp1
cat(sprintf(paste0("\nCost per site, one thread, N = %d (4 inputs, size 50, close 1000, ",
                   "everything estimated), load %s\n"), nrow(D8$X), load8))
cat(sprintf("  arithmetic: %.2f M multiply-add pairs (fits %.2f, selection %.2f, screen %.2f), %.0f k exps\n",
            pairs / 1e6, count[["fits"]] / 1e6, count[["selection"]] / 1e6,
            count[["screen"]] / 1e6, count[["exps"]] / 1e3))
cat(sprintf("  %s unfused ceiling %.2f G pairs/s, own exp %.0f M/s (1 core, this run)\n",
            probe_isa_names[isa + 1L], ceil1 / 1e9, exp1 / 1e6))
cat(sprintf("  limit %.3f ms (pairs %.3f + exps %.3f); measured %.3f ms a site: %.2f x the limit\n",
            1e3 * limit, 1e3 * pairs / ceil1, 1e3 * count[["exps"]] / exp1, 1e3 * per_site,
            per_site / limit))
rm(D8)

get <- function(t, k, what) t[t$method == k, what]
cat("\nTargets\n")
cat(sprintf("  equal data, smooth: time gp_local / GpGp = %.3f (target <= 0.1), error ratio = %.2f (target <= 1.5)\n",
            get(t1, "gp_local", "seconds") / get(t1, "GpGp", "seconds"),
            get(t1, "gp_local", "error") / get(t1, "GpGp", "error")))
cat(sprintf("  rough 2-d: error ratio gp_local / GpGp = %.2f (target <= 1)\n",
            get(t2, "gp_local", "error") / get(t2, "GpGp", "error")))
cat(sprintf("  20x data: %.1f s (target <= 60), error %.3g against GpGp's %.3g at N = %d (target: below)\n",
            get(t3, "gp_local", "seconds"), get(t3, "gp_local", "error"),
            get(t1, "GpGp", "error"), nrow(D1$X)))
cat(sprintf("  alc against nn at size 50: error ratio %.2f (smooth), %.2f (rough)\n",
            get(t1, "gp_local", "error") / get(t1, "nn", "error"),
            get(t2, "gp_local", "error") / get(t2, "nn", "error")))
cat(sprintf("  one thread at N = 1e5: %.2f x the site's arithmetic at the ceiling (target <= 3)\n",
            per_site / limit))
cat(sprintf("  N = %d, %d sites: %.1f s on %d threads (target <= 30 on 15 cores), peak %.0f MB (target <= 1024)\n",
            size7, sites7, get(t7, "gp_local", "seconds"), cores, peak))
for (t in list(t4, t5, t6)) for (k in c("gp_local", "size50")) {
  cat(sprintf("  %s, %s: error ratio to GpGp = %.2f (target <= 1), 95%% prediction intervals cover %.3f (target 0.93-0.97)\n",
              t$case[1], if (k == "gp_local") "default size (80)" else "size 50",
              get(t, k, "error") / get(t, "GpGp", "error"), get(t, k, "cover")))
}
cat(sprintf("Load average at the end: %s\n", load_average()))
cat(sprintf("bench/local.R: %.0f s in all\n", proc.time()[["elapsed"]] - started))
