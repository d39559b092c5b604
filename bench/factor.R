# The criterion of a fit from its factor, timed side by side in one run with
# interleaved repetitions (medians): alc(fit) against alc() on the fit's X
# and Ki (the Ki route, the same values to rounding) and against the same
# criterion as R matrix algebra with OpenBLAS, all on one thread, at the size
# sweep's n = 1024, 2048 and 4096 (m = 4, nr = 100); then alc(fit) on 1 to
# all cores. Run through bench/run, which installs the package, RhpcBLASctl
# and OpenBLAS first.
#
# Usage: Rscript bench/factor.R [repetitions] (through bash bench/run factor);
# CORVANE_BENCH_QUICK=1 runs one repetition.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(7L)
check_openblas()
blas_threads(1L)
say_sources()
cat(sprintf("%d cores; BLAS %s; load average at the start: %s\n\n", cores,
            extSoftVersion()[["BLAS"]], load_average()))

# The Ki route's algebra is bench/helpers.R's alc_algebra(); the factor
# route's, OpenBLAS doing the products and the triangular solves:
factor_algebra <- function(X, R, d, nug, Xc, Xr) {
  V <- backsolve(R, exp(-sq_dist(X, Xc) / d), transpose = TRUE)
  W <- backsolve(R, exp(-sq_dist(X, Xr) / d), transpose = TRUE)
  mui <- 1 + nug - colSums(V * V)
  red <- (exp(-sq_dist(Xc, Xr) / d) - crossprod(V, W))^2 / mui
  rowMeans(sweep(-red, 2, 1 - colSums(W * W), "+"))
}

# Every repetition runs each method in turn, each as many times as makes a
# sample of at least a tenth of a second (by its first call's time: a call of
# tens of milliseconds is timed over several, above the clock's resolution).
sample_s <- 0.1

sizes <- data.frame(n = c(1024L, 2048L, 4096L), nc = c(1000L, 500L, 250L),
                    goal = c(1.36, 1.29, 1.13))
m <- 4L
nr <- 100L
d <- 0.1
nug <- 1e-5
fits <- list()
cat(sprintf(paste("== One thread: m = %d, nr = %d, d = %g, nug = %g; seconds per call",
                  "(medians) ==\n"), m, nr, d, nug))
cat(sprintf("%5s %5s %4s %9s %9s %9s %9s %9s %9s %9s %9s\n", "n", "nc", "reps", "alc(fit)",
            "Ki route", "Ki alg", "fac alg", "Ki/fit", "goal", "Kialg/fit", "facalg/fit"))
results <- list()
for (i in seq_len(nrow(sizes))) {
  n <- sizes$n[i]
  nc <- sizes$nc[i]
  set.seed(100 + i)
  X <- matrix(runif(n * m), n)
  fit <- gp_fit(X, sin(5 * X[, 1]) + X[, 2] * X[, 3], d = d, nug = nug)
  Xc <- matrix(runif(nc * m), nc)
  Xr <- matrix(runif(nr * m), nr)
  vr <- Corvane:::explained(fit$R, Corvane:::cross_correlation(Xr, fit$X, fit))
  methods <- list(
    fit = function() alc(fit, Xc, Xr, threads = 1, progress = FALSE),
    ki = function() {
      fit$tau2 * alc(fit$X, fit$Ki, d, nug, Xc, Xr, vr = vr, threads = 1, check_Ki = FALSE,
                     progress = FALSE)
    },
    kialg = function() fit$tau2 * alc_algebra(fit$X, fit$Ki, d, nug, Xc, Xr, vr, 1, 1L),
    facalg = function() fit$tau2 * factor_algebra(fit$X, fit$R, d, nug, Xc, Xr))
  res <- bench(methods, reps, budget = 120, min_sample = sample_s, count_first = FALSE)
  med <- res$median
  v <- res$values
  rel <- function(a) max(abs(a - v$fit) / abs(v$fit))
  results[[i]] <- list(n = n, ratio = med[["ki"]] / med[["fit"]],
                       alg = med[["kialg"]] / med[["fit"]], goal = sizes$goal[i])
  cat(sprintf("%5d %5d %4d %9.4f %9.4f %9.4f %9.4f %9.2f %9.2f %9.2f %9.2f\n", n, nc,
              res$reps, med[["fit"]], med[["ki"]], med[["kialg"]], med[["facalg"]],
              med[["ki"]] / med[["fit"]], sizes$goal[i], med[["kialg"]] / med[["fit"]],
              med[["facalg"]] / med[["fit"]]))
  cat(sprintf("      max relative difference to alc(fit): Ki route %.2g, Ki algebra %.2g, factor algebra %.2g\n",
              rel(v$ki), rel(v$kialg), rel(v$facalg)))
  fits[[as.character(n)]] <- list(fit = fit, Xc = Xc, Xr = Xr)
}
cat("\n")

cat("== Thread sweep of alc(fit) (seconds per call, medians) ==\n")
counts <- sort(unique(c(1L, 2L, 4L, 8L, 12L, cores)))
sweep <- list()
for (n in c("1024", "4096")) {
  w <- fits[[n]]
  methods <- stats::setNames(lapply(counts, function(k) {
    force(k)
    function() alc(w$fit, w$Xc, w$Xr, threads = k, progress = FALSE)
  }), paste0("t", counts))
  res <- bench(methods, sized(max(reps, 7L), reps), budget = 60, min_sample = sample_s,
               count_first = FALSE)
  same <- all(vapply(res$values, identical, NA, res$values[[1L]]))
  med <- res$median
  best <- min(med)
  cat(sprintf("n = %s, nc = %d (%d repetitions); identical across thread counts: %s\n", n,
              nrow(w$Xc), res$reps, if (same) "yes" else "NO"))
  cat(sprintf("  %7s %9s %9s %11s\n", "threads", "seconds", "speed-up", "/ best"))
  for (j in seq_along(counts))
    cat(sprintf("  %7d %9.4f %9.2f %11.2f\n", counts[j], med[[j]], med[[1L]] / med[[j]],
                med[[j]] / best))
  sweep[[n]] <- list(all = med[[length(med)]] / best, same = same)
}
cat("\n== Targets ==\n")
for (r in results) {
  cat(sprintf("  n = %4d: Ki route / alc(fit), one thread      %5.2f  (>= %.2f)  %s\n", r$n,
              r$ratio, r$goal, if (r$ratio >= r$goal) "met" else "NOT MET"))
  cat(sprintf("  n = %4d: R algebra (OpenBLAS 1) / alc(fit)   %5.2f  (>= 1.50)  %s\n", r$n,
              r$alg, if (r$alg >= 1.5) "met" else "NOT MET"))
}
for (n in names(sweep))
  cat(sprintf("  n = %4s: all %d cores / best thread count    %5.2f  (<= 1.10)  %s%s\n", n,
              cores, sweep[[n]]$all, if (sweep[[n]]$all <= 1.1) "met" else "NOT MET",
              if (sweep[[n]]$same) "" else "; values differ across thread counts"))
cat(sprintf("\nLoad average at the end: %s\n", load_average()))
