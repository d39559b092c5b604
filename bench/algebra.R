# The fits' own Cholesky factor against OpenBLAS's chol() through R, side by
# side: at n = 1000 and 4000, on one thread and on all cores, each method
# with its own thread count (RhpcBLASctl for OpenBLAS, the Corvane.threads
# option for the library). Interleaved repetitions, medians; a sample of a
# quick method repeats it to at least 0.05 s. Also the inverse from the
# factor (chol2inv()) and the solve of 1000 right-hand sides (backsolve()),
# and each result's largest difference from R's, relative to its largest
# entry. Last, the target: the factor in at most 1.5 times chol()'s time.
#
# Usage: Rscript bench/algebra.R [repetitions] (through bash bench/run algebra).
suppressPackageStartupMessages(library(Corvane))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 7L
if (is.na(reps) || reps < 1L) stop("the number of repetitions must be a whole number >= 1")
ns <- asNamespace("Corvane")
helper <- Sys.getenv("CORVANE_BENCH_HELPER")
if (nzchar(helper)) dyn.load(helper)
now <- if (nzchar(helper)) function() .C("bench_now", t = 0)$t else
  function() proc.time()[["elapsed"]]
cores <- parallel::detectCores()
blas <- extSoftVersion()[["BLAS"]]
if (!grepl("openblas", blas, ignore.case = TRUE) && !nzchar(Sys.getenv("LD_PRELOAD")))
  stop("R's BLAS is not OpenBLAS (", blas, "): run the benchmark through bench/run")
cat(sprintf("Sources: %s\n", Sys.getenv("CORVANE_BENCH_SOURCE", "(as installed)")))
cat(sprintf("CPU: %s; %d cores; BLAS: %s; %d repetitions, medians\n",
            sub("^[^:]*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
            cores, blas, reps))
cat(sprintf("Load average at the start: %s\n\n",
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")))

with_threads <- function(k, f) {
  function() {
    RhpcBLASctl::blas_set_num_threads(k)
    old <- options(Corvane.threads = as.integer(k))
    on.exit(options(old))
    f()
  }
}

# Every repetition runs each method once, in turn; OpenBLAS on all cores
# spins after a call, so each method is followed by a short pause.
bench <- function(methods, reps) {
  inner <- vapply(methods, function(f) {
    t0 <- now(); f(); t <- now() - t0
    as.integer(min(100, max(1, ceiling(0.05 / max(t, 1e-6)))))
  }, 1L)
  times <- matrix(NA_real_, reps, length(methods), dimnames = list(NULL, names(methods)))
  for (r in seq_len(reps))
    for (k in names(methods)) {
      t0 <- now()
      for (i in seq_len(inner[[k]])) methods[[k]]()
      times[r, k] <- (now() - t0) / inner[[k]]
      Sys.sleep(0.05)
    }
  apply(times, 2, stats::median)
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
    med <- bench(methods, if (n >= 4000L) max(3L, reps %/% 2L) else reps)
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, threads = k, chol = med[["chol"]], own = med[["own_chol"]],
      ratio = med[["own_chol"]] / med[["chol"]],
      inv_ratio = med[["own_inverse"]] / med[["chol2inv"]],
      solve_ratio = med[["own_solve"]] / med[["backsolve"]],
      diff = relative(with_threads(k, function() ns$chol_factor(K))(), R))
  }
}
RhpcBLASctl::blas_set_num_threads(1L)
tab <- do.call(rbind, rows)
cat("| n | threads | chol() (OpenBLAS) | own factor | ratio | inverse ratio (vs chol2inv) | solve ratio (vs backsolve, 1000 rhs) | factor's rel. difference |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab)))
  with(tab[i, ], cat(sprintf("| %d | %d | %.4f s | %.4f s | %.2f | %.2f | %.2f | %.1e |\n",
                             n, threads, chol, own, ratio, inv_ratio, solve_ratio, diff)))
cat(sprintf("\nTarget: the factor at most 1.5x chol() at n = 1000 and 4000, one thread and all cores: %s (worst ratio %.2f)\n",
            if (all(tab$ratio <= 1.5)) "met" else "NOT met", max(tab$ratio)))
