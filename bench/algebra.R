# The fits' own Cholesky factor against OpenBLAS's chol() through R, side by
# side: at n = 1000 and 4000, on one thread and on all cores, each method
# with its own thread count (RhpcBLASctl for OpenBLAS, the Corvane.threads
# option for the library). Interleaved repetitions, medians; a sample of a
# quick method repeats it to at least 0.05 s. Also the inverse from the
# factor (chol2inv()) and the solve of 1000 right-hand sides (backsolve()),
# and each result's largest difference from R's, relative to its largest
# entry. Last, the target: the factor in at most 1.5 times chol()'s time.
#
# Usage: Rscript bench/algebra.R [repetitions] (through bash bench/run algebra);
# CORVANE_BENCH_QUICK=1 runs one repetition (three at n = 4000).
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(7L)
blas <- check_openblas()
say_sources()
cat(sprintf("CPU: %s; %d cores; BLAS: %s; %d repetitions, medians\n", cpu_name(), cores, blas,
            reps))
cat(sprintf("Load average at the start: %s\n\n", load_average()))

with_threads <- function(k, f) {
  function() {
    blas_threads(k)
    old <- options(Corvane.threads = as.integer(k))
    on.exit(options(old))
    f()
  }
}

# Every repetition runs each method once, in turn, a sample of a quick method
# repeating it to at least 0.05 s; OpenBLAS on all cores spins after a call,
# so each method is followed by a short pause.
timed_side_by_side <- function(methods, reps) {
  bench(methods, reps, pause = names(methods), min_sample = 0.05, max_inner = 100L,
        pause_s = 0.05, count_first = FALSE, keep_values = FALSE)$median
}

relative <- function(a, b) max(abs(a - b)) / max(abs(b))

design_matrix <- function(n, m = 4L, seed = 1L) {
  set.seed(seed)
  X <- matrix(runif(n * m), n, m)
  K <- exp(-as.matrix(dist(X))^2 / 0.5)
  diag(K) <- diag(K) + 1e-6
  K
}

rows <- list()
for (n in c(1000L, 4000L)) {
  K <- design_matrix(n)
  R <- chol(K)
  B <- matrix(runif(n * 1000L), n, 1000L)
  for (k in unique(c(1L, cores))) {
    methods <- list(
      chol = with_threads(k, function() chol(K)),
      own_chol = with_threads(k, function() ns$chol_factor(K)),
      chol2inv = with_threads(k, function() chol2inv(R)),
      own_inverse = with_threads(k, function() ns$factor_inverse(R)),
      backsolve = with_threads(k, function() backsolve(R, B, transpose = TRUE)),
      own_solve = with_threads(k, function() ns$solve_lower(R, B)))
    med <- timed_side_by_side(methods, if (n >= 4000L) max(3L, reps %/% 2L) else reps)
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, threads = k, chol = med[["chol"]], own = med[["own_chol"]],
      ratio = med[["own_chol"]] / med[["chol"]],
      inv_ratio = med[["own_inverse"]] / med[["chol2inv"]],
      solve_ratio = med[["own_solve"]] / med[["backsolve"]],
      diff = relative(with_threads(k, function() ns$chol_factor(K))(), R))
  }
}
blas_threads(1L)
tab <- do.call(rbind, rows)
cat("| n | threads | chol() (OpenBLAS) | own factor | ratio | inverse ratio (vs chol2inv) | solve ratio (vs backsolve, 1000 rhs) | factor's rel. difference |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab)))
  with(tab[i, ], cat(sprintf("| %d | %d | %.4f s | %.4f s | %.2f | %.2f | %.2f | %.1e |\n",
                             n, threads, chol, own, ratio, inv_ratio, solve_ratio, diff)))
cat(sprintf("\nTarget: the factor at most 1.5x chol() at n = 1000 and 4000, one thread and all cores: %s (worst ratio %.2f)\n",
            if (all(tab$ratio <= 1.5)) "met" else "NOT met", max(tab$ratio)))
