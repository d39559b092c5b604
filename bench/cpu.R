# The CPU a design workflow takes under a multi-threaded OpenBLAS against a
# single-threaded one. The package's fits, predictions, criterion and
# searches call no BLAS, so the BLAS's threads should never wake: the two
# runs should take the same CPU time and finish together.
#
# Each run is a child R process with OPENBLAS_NUM_THREADS set to all cores or
# to 1 (the package's own threads are the same in both); the runs alternate,
# and the medians of elapsed and CPU time are printed with their ratios. The
# child times the workload itself, from after library(Corvane) to its end
# (user + system time of all its threads, from proc.time()): starting and
# ending an R process costs far more CPU with OpenBLAS's threads (about 2 s
# against 0.2 s on 15 cores), whatever the process then does, and that is
# not the package's. Workloads: a 5-input workflow (a fit to 30
# points, then 5 rounds of next_points(q = 3) searching the box, each
# followed by update(refit = TRUE)) and the demo.
#
# Usage: Rscript bench/cpu.R [repetitions] (through bench/run);
# CORVANE_BENCH_QUICK=1 runs one repetition.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(3L)
rscript <- file.path(R.home("bin"), "Rscript")

workflow <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(Corvane))",
  "t0 <- proc.time()",
  "f <- function(X) 10 * sin(pi * X[, 1] * X[, 2]) + 20 * (X[, 3] - 0.5)^2 + 10 * X[, 4] + 5 * X[, 5]",
  "set.seed(5)",
  "n <- 30; m <- 5",
  "X <- sapply(seq_len(m), function(j) (sample(n) - runif(n)) / n)",
  "fit <- gp_fit(X, f(X))",
  "for (r in 1:5) {",
  "  P <- as.matrix(next_points(fit, q = 3)[, 1:m])",
  "  fit <- update(fit, P, f(P), refit = TRUE)",
  "}",
  "cat(sprintf('n = %d, d = %s\\n', nrow(fit$X), paste(signif(fit$d, 3), collapse = ' ')))",
  "t <- proc.time() - t0",
  "cat(sprintf('timed: %.4f %.4f\\n', t[['elapsed']], t[['user.self']] + t[['sys.self']]))"),
  workflow)
demo_file <- tempfile(fileext = ".R")
writeLines(c("suppressPackageStartupMessages(library(Corvane))",
             "t0 <- proc.time()",
             "setwd(tempdir())",
             "demo('sequential-design', package = 'Corvane', ask = FALSE, echo = FALSE)",
             "t <- proc.time() - t0",
             "cat(sprintf('timed: %.4f %.4f\\n', t[['elapsed']], t[['user.self']] + t[['sys.self']]))"),
           demo_file)

run <- function(script, blas) {
  env <- c(sprintf("OPENBLAS_NUM_THREADS=%d", blas), sprintf("R_LIBS=%s", Sys.getenv("R_LIBS")))
  out <- system2(rscript, script, env = env, stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  timed <- grep("^timed: ", out, value = TRUE)
  if ((!is.null(status) && status != 0) || length(timed) != 1L)
    stop(paste(c("a run failed:", out), collapse = "\n"))
  v <- as.numeric(strsplit(sub("^timed: ", "", timed), " ")[[1L]])
  c(elapsed = v[1L], cpu = v[2L])
}

cat(sprintf("== CPU under OpenBLAS on %d threads and on 1 (BLAS: %s), medians of %d ==\n",
            cores, extSoftVersion()[["BLAS"]], reps))
rows <- list()
for (w in list(list(name = "5-input workflow", file = workflow),
               list(name = "demo", file = demo_file))) {
  run(w$file, 1L)  # warm the file cache
  all <- one <- matrix(NA_real_, reps, 2L)
  for (i in seq_len(reps)) {
    all[i, ] <- run(w$file, cores)
    one[i, ] <- run(w$file, 1L)
  }
  a <- apply(all, 2L, stats::median)
  o <- apply(one, 2L, stats::median)
  rows[[w$name]] <- data.frame(
    workload = w$name, elapsed_all = a[1], cpu_all = a[2], elapsed_one = o[1], cpu_one = o[2],
    cpu_ratio = a[2] / o[2], elapsed_ratio = a[1] / o[1])
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
cat("| workload | elapsed, all | CPU, all | elapsed, 1 | CPU, 1 | CPU all / 1 | elapsed all / 1 |\n")
cat("|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("| %s | %.2f s | %.2f s | %.2f s | %.2f s | %.2f | %.2f |\n", r$workload,
              r$elapsed_all, r$cpu_all, r$elapsed_one, r$cpu_one, r$cpu_ratio,
              r$elapsed_ratio))
}
cat(sprintf("target: CPU all / 1 <= 1.2 and no later (elapsed ratio <= 1, within noise): %s\n",
            if (all(tab$cpu_ratio <= 1.2 & tab$elapsed_ratio <= 1.05)) "met" else "not met"))
