# The pool's default reference points, in one run (`bash bench/run reference`):
#
# 1. Time: next_points(fit, Xcand, q = 20) with the defaults on a fit of
#    n = 200 runs in 4 inputs, for pools of 10^4, 10^5 and 10^6 uniform
#    candidates (the default takes 1000 of them as reference points), side by
#    side with Xref = Xcand (every candidate) at 10^4, and the subset's
#    selection alone at 10^6; interleaved repetitions, medians, on every core.
# 2. Ranking: alc() of pools of 10^4 candidates against the pool's subset of
#    250 to 2000 points and against every candidate, on fits of 200 runs to
#    two functions (3 seeds each): the rank correlation, the pick's rank by
#    the full criterion and the share of the full criterion's best 1% that
#    the subset's best 1% holds; the measurement behind the size.
# 3. Designs: sequential designs from a Latin hypercube of 4 points per input
#    to 12 per input, 4 points a round from a fixed pool of 4000 uniform
#    candidates and a refit after each, on two functions of 4 inputs over 20
#    seeds: the default's reference subset (1000 of the 4000) against every
#    candidate as reference, and a subset shrunk to 250 (pool_reference()'s
#    internal `size`, passed as Xref) for a pool 16 times its reference set,
#    nearer the ratio of 10^5 candidates to 1000. Held-out error (RMSE / sd,
#    2000 uniform points), medians over the seeds.
# Last, each target with its measured figure.
#
# Usage: Rscript bench/reference.R [repetitions] (through bash bench/run reference).
# CORVANE_BENCH_QUICK=1: one repetition, pools of 2 * 10^4 and 5 * 10^4 and
# 3000 for the full route at n = 60, two seeds of a smaller ranking and of
# the designs.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(3L)
threads <- ns$default_threads()
blas_threads(1L)
size <- ns$pool_reference_size()
say_sources()
cat(sprintf("CPU: %s; %d cores; %d threads for every call; R %s; %d repetitions, medians\n",
            cpu_name(), cores, threads, getRversion(), reps))
cat(sprintf("Load average at the start: %s\n", load_average()))
cat(sprintf("Default reference subset: %d points, for pools of more than %d\n\n", size, size))

fit_warnings <- 0L
quiet <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    fit_warnings <<- fit_warnings + 1L
    invokeRestart("muffleWarning")
  })
}

# Two functions of 4 inputs on [0, 1]^4: Friedman's (its first four terms)
# and the 4-input Hartmann function.
friedman <- function(X) {
  10 * sin(pi * X[, 1] * X[, 2]) + 20 * (X[, 3] - 0.5)^2 + 10 * X[, 4]
}
hartmann4 <- function(X) {
  a <- c(1, 1.2, 3, 3.2)
  A <- rbind(c(10, 3, 17, 3.5), c(0.05, 10, 17, 0.1), c(3, 3.5, 1.7, 10), c(17, 8, 0.05, 10))
  P <- 1e-4 * rbind(c(1312, 1696, 5569, 124), c(2329, 4135, 8307, 3736),
                    c(2348, 1451, 3522, 2883), c(4047, 8828, 8732, 5743))
  out <- 1.1
  for (i in 1:4) out <- out - a[i] * exp(-colSums(A[i, ] * (t(X) - P[i, ])^2))
  out / 0.839
}
problems <- list(list(name = "Friedman", f = friedman), list(name = "Hartmann 4", f = hartmann4))

# ---- 1: time

m <- 4L
n <- sized(200L, 60L)
pools <- sized(c(1e4, 1e5, 1e6), c(3e3, 2e4, 5e4))
set.seed(1)
X <- lhs(n, m)
fit <- quiet(gp_fit(X, friedman(X)))
cand <- lapply(pools, function(N) matrix(stats::runif(N * m), ncol = m))
q <- 20L
methods <- list(
  full_small = function() next_points(fit, cand[[1]], cand[[1]], q = q, threads = threads),
  default_small = function() next_points(fit, cand[[1]], q = q, threads = threads),
  default_mid = function() next_points(fit, cand[[2]], q = q, threads = threads),
  default_large = function() next_points(fit, cand[[3]], q = q, threads = threads),
  subset_large = function() ns$pool_reference(cand[[3]]))
timing <- bench(methods, reps, keep_values = TRUE)
t_med <- timing$median
same_seed <- local({
  set.seed(2)
  before <- .Random.seed
  ns$pool_reference(cand[[3]])
  identical(before, .Random.seed)
})
rows <- data.frame(
  candidates = as.integer(c(pools[1], pools[1], pools[2], pools[3], pools[3])),
  reference = c(sprintf("every candidate (%d)", pools[1]), rep(sprintf("default (%d)", size), 3),
                "(the subset's selection alone)"),
  seconds = sprintf("%.3f", t_med),
  per_candidate_us = sprintf("%.2f", 1e6 * t_med / c(pools[1], pools[1], pools[2], pools[3],
                                                     pools[3])),
  check.names = FALSE)
cat(sprintf("1. next_points(fit, Xcand, q = %d), n = %d, %d inputs, %d threads; %d repetitions\n",
            q, n, m, threads, timing$reps))
print(rows, row.names = FALSE)
ratio_full <- t_med[["full_small"]] / t_med[["default_small"]]
cat(sprintf("   every candidate / default at %g candidates: %.2f\n", pools[1], ratio_full))
cat(sprintf("   default at %g / at %g candidates: %.2f (pool ratio %g)\n", pools[3], pools[2],
            t_med[["default_large"]] / t_med[["default_mid"]], pools[3] / pools[2]))
cat(sprintf("   R's random state unchanged by the subset: %s\n", yn(same_seed)))
cat(sprintf("   Load average after the timing: %s\n\n", load_average()))
rm(cand, methods, timing)
invisible(gc())

# ---- 2: ranking against every candidate

sizes <- c(250L, 500L, 1000L, 1500L, 2000L)
N <- sized(10000L, 3000L)
rank_rows <- list()
for (pr in problems) {
  for (seed in seq_len(sized(3L, 1L))) {
    set.seed(seed)
    X <- matrix(stats::runif(sized(200L, 60L) * m), ncol = m)
    fit <- quiet(gp_fit(X, pr$f(X)))
    Xc <- matrix(stats::runif(N * m), ncol = m)
    full <- alc(fit, Xc, Xc, threads = threads)
    top <- order(full)[seq_len(N / 100)]
    for (s in sizes[sizes < N]) {
      a <- alc(fit, Xc, ns$pool_reference(Xc, s), threads = threads)
      rank_rows[[length(rank_rows) + 1L]] <- data.frame(
        func = pr$name, seed = seed, size = s,
        spearman = stats::cor(a, full, method = "spearman"),
        pick_rank = rank(full)[which.min(a)],
        top1 = length(intersect(top, order(a)[seq_len(N / 100)])) / (N / 100))
    }
  }
}
ranks <- do.call(rbind, rank_rows)
cat(sprintf(paste("2. alc() against the subset of `size` points and against all %d candidates",
                  "(n = %d, %d inputs), medians over the fits:\n"), N, nrow(X), m))
cat("   spearman: rank correlation; pick_rank: the subset's pick by the full criterion;\n",
    "   top1: share of the full criterion's best 1% among the subset's best 1%\n", sep = "")
rank_med <- aggregate(cbind(spearman, pick_rank, top1) ~ size + func, ranks, stats::median)
print(rank_med, row.names = FALSE, digits = 3)
cat("\n")

# ---- 3: sequential designs

heldout <- function(fit, test, ytest) {
  sqrt(mean((predict(fit, test)$mean - ytest)^2)) / stats::sd(ytest)
}
seeds <- sized(20L, 2L)
npool <- sized(4000L, 1500L)
shrunk <- sized(250L, 100L)
n0 <- 4L * m
nend <- 12L * m
qd <- 4L
design_rows <- list()
for (pr in problems) {
  for (seed in seq_len(seeds)) {
    set.seed(1000 + seed)
    test <- matrix(stats::runif(2000 * m), ncol = m)
    ytest <- pr$f(test)
    pool <- matrix(stats::runif(npool * m), ncol = m)
    X0 <- lhs(n0, m)
    run <- function(ref) {
      fit <- quiet(gp_fit(X0, pr$f(X0)))
      while (nrow(fit$X) < nend) {
        new <- pool[next_points(fit, pool, ref, q = qd, threads = threads)$index, , drop = FALSE]
        fit <- quiet(update(fit, new, pr$f(new), refit = TRUE))
      }
      heldout(fit, test, ytest)
    }
    t_def <- seconds(e_def <- run(NULL))
    t_full <- seconds(e_full <- run(pool))
    t_shr <- seconds(e_shr <- run(ns$pool_reference(pool, shrunk)))
    design_rows[[length(design_rows) + 1L]] <- data.frame(
      func = pr$name, seed = seed, default = e_def, every = e_full, shrunk = e_shr,
      default_s = t_def, every_s = t_full, shrunk_s = t_shr)
  }
}
designs <- do.call(rbind, design_rows)
cat(sprintf(paste("3. Sequential designs, %d to %d runs in %d inputs, %d a round from %d",
                  "candidates, a refit each round;\n   held-out error (RMSE / sd) with the",
                  "default reference subset (%d), every candidate, and a\n   subset of %d;",
                  "medians over %d seeds (ratio: the median of the per-seed ratios)\n"),
            n0, nend, m, qd, npool, min(size, npool), shrunk, seeds))
med <- aggregate(cbind(default, every, shrunk, default_s, every_s, shrunk_s) ~ func, designs,
                 stats::median)
med$default_vs_every <- med$default / med$every
med$shrunk_vs_every <- med$shrunk / med$every
med$ratio_default <- aggregate(I(default / every) ~ func, designs, stats::median)[[2]]
med$ratio_shrunk <- aggregate(I(shrunk / every) ~ func, designs, stats::median)[[2]]
print(med, row.names = FALSE, digits = 4)
wins <- aggregate(cbind(default = default <= every, shrunk = shrunk <= every) ~ func, designs, sum)
cat(sprintf("   Seeds (of %d) where the subset's design ends at or below every candidate's:\n",
            seeds))
print(wins, row.names = FALSE)
cat("\n")

# ---- the targets

scale <- 15 / threads
target(sprintf("%g candidates, default: seconds <= 3 x 15 / %d threads", pools[2], threads),
       t_med[["default_mid"]], sprintf("<= %.2f", 3 * scale),
       if (quick) NA else t_med[["default_mid"]] <= 3 * scale)
target(sprintf("%g candidates, default: seconds <= 30 x 15 / %d threads", pools[3], threads),
       t_med[["default_large"]], sprintf("<= %.2f", 30 * scale),
       if (quick) NA else t_med[["default_large"]] <= 30 * scale)
target("subset's selection leaves R's random state", NA, "unchanged", same_seed)
for (i in seq_len(nrow(med))) {
  target(sprintf("%s: median error, default subset / every candidate", med$func[i]),
         med$default_vs_every[i], "<= 1.02", if (quick) NA else med$default_vs_every[i] <= 1.02)
  target(sprintf("%s: median error, subset of %d / every candidate", med$func[i], shrunk),
         med$shrunk_vs_every[i], "<= 1.02", if (quick) NA else med$shrunk_vs_every[i] <= 1.02)
}
cat("Targets\n")
print_targets()

# The same as markdown, for bench/README.md.
cat(sprintf("\nMarkdown\n\n| candidates | reference points | seconds (%d threads) | µs per candidate |\n",
            threads), "|---|---|---|---|\n", sep = "")
cat(sprintf("| %s | %s | %s | %s |\n",
            trimws(format(rows$candidates, big.mark = ",", scientific = FALSE)),
            rows$reference, rows$seconds, rows$per_candidate_us), sep = "")
cat("\n| function | size | rank correlation | pick's rank | best 1% kept |\n|---|---|---|---|---|\n")
cat(sprintf("| %s | %d | %.3f | %g | %.2f |\n", rank_med$func, rank_med$size, rank_med$spearman,
            rank_med$pick_rank, rank_med$top1), sep = "")
cat(sprintf(paste0("\n| function | default (%d) | every candidate | subset of %d |",
                   " default / every | %d / every |\n|---|---|---|---|---|---|\n"),
            min(size, npool), shrunk, shrunk))
cat(sprintf("| %s | %.4g | %.4g | %.4g | %.3f | %.3f |\n", med$func, med$default, med$every,
            med$shrunk, med$default_vs_every, med$shrunk_vs_every), sep = "")
cat(sprintf("\nWarnings of the fits (counted, not shown): %d\n", fit_warnings))
cat(sprintf("Load average at the end: %s\n", load_average()))
cat(sprintf("bench/reference.R took %.0f s\n", proc.time()[["elapsed"]] - started))
