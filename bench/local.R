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
# Time is wall time (median of interleaved repetitions, 1 by default),
# error the RMSE at the sites over the response's sd there. Then the peak
# memory of the 20x case's gp_local() call at 1e5 sites, in a child R process
# (Linux): its peak resident size over the call, less its resident size with
# the data alone just before. Then (4, below) the cost of a site on one
# thread against its arithmetic at the machine's ceilings. Last, the
# measured ratios against the targets.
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

methods <- list(
  gp_local = function(D) gp_local(D$X, D$y, D$Xt, threads = cores)$mean,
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
  for (r in seq_len(reps)) for (k in which) {
    t <- timed(methods[[k]](D))
    times[r, k] <- t$time
    errs[[k]] <- error(D, t$value)
  }
  out <- data.frame(case = label, method = which, N = nrow(D$X), sites = nrow(D$Xt),
                    seconds = apply(times, 2, stats::median), error = unname(errs),
                    row.names = NULL)
  print(out, digits = 3, row.names = FALSE)
  out
}

cat(sprintf("gp_local() against GpGp %s on %d threads, %d repetition%s\n",
            utils::packageVersion("GpGp"), cores, reps, if (reps == 1L) "" else "s"))
D1 <- make(smooth, N(5e4), 2000L, 4L, 1)
t1 <- run_case("smooth 4-d", D1, c("gp_local", "nn", "GpGp", "gp_fit"))
D2 <- make(rough, N(2e4), 2000L, 2L, 2)
t2 <- run_case("rough 2-d", D2, c("gp_local", "nn", "GpGp"))
rm(D2)
D3 <- make(smooth, N(1e6), 10000L, 4L, 3)
t3 <- run_case("smooth 4-d, 20x", D3, c("gp_local"))
rm(D3)
D5 <- make(smooth, N(1e6), sized(100000L, 2000L), 4L, 5)
t5 <- run_case("smooth 4-d, 20x, 1e5 sites", D5, c("gp_local"))

# The child makes the same data from the same seed, so that its resident
# size before the call is that of R with the data alone; writing 5 to
# clear_refs resets the peak to the resident size of that moment.
peak_memory <- function(n, sites, m, seed) {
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
    "invisible(gp_local(D$X, D$y, D$Xt, threads = %d))",
    "cat(kb('VmHWM:') - before, '\\n')", sep = "\n"), n, sites, m, seed, cores),
    file = script, append = TRUE)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(out[length(out)]) / 1024
}
peak <- peak_memory(nrow(D5$X), nrow(D5$Xt), ncol(D5$X), 5)
cat(sprintf("\nPeak memory of gp_local() at N = %d, %d sites: %.0f MB over R with the data alone\n",
            nrow(D5$X), nrow(D5$Xt), peak))

# 4. The cost of a site on one thread at N = 1e5 (4 inputs, size 50, close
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
D4 <- make(smooth, N(1e5), 2200L, 4L, 4)
few <- 200L
per_site <- numeric(reps)
ceil1 <- exp1 <- numeric(reps)
load4 <- load_average()
for (r in seq_len(reps)) {
  ceil1[r] <- probe_ceiling(isa, 1L, 2e7)
  exp1[r] <- probe_own_exp(isa, 1L, 2e7)
  a <- timed(gp_local(D4$X, D4$y, D4$Xt[seq_len(few), , drop = FALSE], threads = 1))$time
  b <- timed(gp_local(D4$X, D4$y, D4$Xt, threads = 1))$time
  per_site[r] <- (b - a) / (nrow(D4$Xt) - few)
}
count <- site_count(50, 4, 1000)
pairs <- sum(count[c("fits", "selection", "screen")])
ceil1 <- stats::median(ceil1); exp1 <- stats::median(exp1); per_site <- stats::median(per_site)
limit <- pairs / ceil1 + count[["exps"]] / exp1
cat(sprintf(paste0("\nCost per site, one thread, N = %d (4 inputs, size 50, close 1000, ",
                   "everything estimated), load %s\n"), nrow(D4$X), load4))
cat(sprintf("  arithmetic: %.2f M multiply-add pairs (fits %.2f, selection %.2f, screen %.2f), %.0f k exps\n",
            pairs / 1e6, count[["fits"]] / 1e6, count[["selection"]] / 1e6,
            count[["screen"]] / 1e6, count[["exps"]] / 1e3))
cat(sprintf("  %s unfused ceiling %.2f G pairs/s, own exp %.0f M/s (1 core, this run)\n",
            probe_isa_names[isa + 1L], ceil1 / 1e9, exp1 / 1e6))
cat(sprintf("  limit %.3f ms (pairs %.3f + exps %.3f); measured %.3f ms a site: %.2f x the limit\n",
            1e3 * limit, 1e3 * pairs / ceil1, 1e3 * count[["exps"]] / exp1, 1e3 * per_site,
            per_site / limit))
rm(D4)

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
            nrow(D5$X), nrow(D5$Xt), get(t5, "gp_local", "seconds"), cores, peak))
cat(sprintf("bench/local.R: %.0f s in all\n", proc.time()[["elapsed"]] - started))
