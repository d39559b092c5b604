# Small designs, the most common case, against an earlier commit: alc(fit) on
# one thread at n = 64, nr = 16, nc = 20000 and at n = 128, nr = 100,
# nc = 2000 (4 inputs, the Gaussian family and Matern 5/2, ranges and nugget
# given). The earlier commit (CORVANE_SMALL_BASE, 457c138 by default) is
# installed into a library of its own; each repetition runs one child R
# process per version, alternating, and each child times its calls (median
# of 15 samples of at least 10 calls and 50 ms each, on the system's clock
# in microseconds: system.time()'s milliseconds were 2% steps of a sample at
# n = 64). Prints the medians over the repetitions and base / now.
#
# Beside them, the least time the route's arithmetic allows on one core of
# this machine, from its ceilings measured in the same repetitions (the
# probes of bench/helpers.R, best instruction set): the multiply-add pairs at
# the unfused ceiling plus the exps at the own exp's rate (its arithmetic runs
# on the same units, so the two times add). The pairs, counted as the kernel does
# the work (a lone multiply, add or divide counts half a pair), per candidate:
#   n (n - 1) / 2 + n    v = R^-T kx: the products, then a difference and a
#                        quotient per row
#   n + 1 / 2            mui = 1 + nug - v'v
#   n nr                 w_i'v for every reference point
#   3 nr                 the terms: kxy - w'v, its square, over mui, times
#                        scale, from 1, into the mean
#   (n + nr) c           the correlations, c = 1.5 m + 0.5 for the Gaussian
#                        family (a difference, a product and a sum per input,
#                        and the exponent's sign) and 3.5 m + 1.5 for Matern
#                        5/2 (a difference, a sum, two products with their
#                        sums and the product of the factors per input; the
#                        exponent's product and sign, the product with exp)
# and once per call W = R^-T Kref: nr (n (n - 1) / 2 + n + n c). The exps:
# nc (n + nr) + nr n. Where R and W (8 n (n + nr) bytes) do not fit the
# last-level cache, the limit is at least one read of them at the memory
# bandwidth measured beside the runs (one core; a streaming read of 1 GiB);
# these designs fit it, and the column says 0. base / limit is the largest
# speed-up over the earlier commit that any code doing this arithmetic could
# show here.
#
# Each design runs twice: on the widest instruction set this CPU has
# (native), and with the wider ones taken away down to AVX2 (the AVX2 form,
# where the CPU has AVX2; alc_path_limit), each against the ceilings of its
# own instruction set. The earlier commit cannot lower its instruction set,
# so it is timed on the native path only.
#
# Usage: Rscript bench/small.R [repetitions] (through bench/run);
# CORVANE_BENCH_QUICK=1 runs one repetition.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(5L)
root <- Sys.getenv("CORVANE_BENCH_ROOT")
load_probes(here)
best_isa <- max(probe_isas())
base <- Sys.getenv("CORVANE_SMALL_BASE", "457c138")
rscript <- file.path(R.home("bin"), "Rscript")

base_lib <- tempfile("base-lib-")
base_tree <- tempfile("base-tree-")
dir.create(base_lib)
dir.create(base_tree)
status <- system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root), shQuote(base),
                         shQuote(base_tree)))
if (status != 0) stop("could not export commit ", base)
log <- system2(file.path(R.home("bin"), "R"),
               c("CMD", "INSTALL", "--no-test-load", paste0("--library=", base_lib), base_tree),
               stdout = TRUE, stderr = TRUE)
if (!file.exists(file.path(base_lib, "Corvane")))
  stop(paste(c("could not install commit", base, log), collapse = "\n"))

timer <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(Corvane))",
  "path <- as.integer(Sys.getenv('CORVANE_SMALL_PATH', '0'))",
  "if (path > 0L) invisible(.Call(Corvane:::C_alc_path_limit_R, path))",
  "now <- function() as.numeric(Sys.time())",
  "span <- function(f, calls) { t0 <- now(); for (j in seq_len(calls)) f(); now() - t0 }",
  "time_of <- function(f, k = 15L) { t1 <- span(f, 5L) / 5; each <- max(10L, as.integer(ceiling(0.05 / max(t1, 1e-4)))); stats::median(vapply(seq_len(k), function(i) span(f, each) / each, 0)) }",
  "cases <- list(c(64, 16, 20000), c(128, 100, 2000))",
  "for (kernel in c('gauss', 'matern5_2')) for (s in cases) {",
  "  set.seed(1); m <- 4",
  "  X <- matrix(runif(s[1] * m), ncol = m); y <- sin(5 * X[, 1]) + X[, 2] * X[, 3] - X[, 4]",
  "  fit <- gp_fit(X, y, d = c(0.3, 0.5, 0.8, 1.2), nug = 1e-6, kernel = kernel)",
  "  Xr <- matrix(runif(s[2] * m), ncol = m); Xc <- matrix(runif(s[3] * m), ncol = m)",
  "  cat(sprintf('%s %d %d %d %.6f\\n', kernel, s[1], s[2], s[3], time_of(function() alc(fit, Xc, Xr, threads = 1L))))",
  "}"), timer)

run <- function(lib, path = 0L) {
  out <- system2(rscript, timer, env = c(sprintf("R_LIBS=%s", lib), "OPENBLAS_NUM_THREADS=1",
                                         sprintf("CORVANE_SMALL_PATH=%d", path)),
                 stdout = TRUE, stderr = TRUE)
  rows <- grep("^(gauss|matern)", out, value = TRUE)
  if (length(rows) != 4L) stop(paste(c("a run failed:", out), collapse = "\n"))
  parts <- strsplit(rows, " ")
  stats::setNames(as.numeric(vapply(parts, `[`, "", 5L)),
                  vapply(parts, function(p) paste(p[1:4], collapse = " "), ""))
}

# The paths: native, and AVX2 where this CPU has it and something wider.
paths <- list(native = list(path = 0L, isa = best_isa))
if (best_isa > 1L && 1L %in% probe_isas()) paths$AVX2 <- list(path = 3L, isa = 1L)
now_lib <- Sys.getenv("R_LIBS")
times <- list(base = list())
for (k in names(paths)) times[[k]] <- list()
ceiling_rate <- exp_rate <- matrix(NA_real_, reps, length(paths),
                                   dimnames = list(NULL, names(paths)))
bandwidth <- double(reps)
for (i in seq_len(reps)) {
  times$base[[i]] <- run(base_lib)
  bandwidth[i] <- .C("roof_bandwidth", 1L, 1024, 2L, rate = 0)$rate
  for (k in names(paths)) {
    ceiling_rate[i, k] <- probe_ceiling(paths[[k]]$isa, 1L)
    times[[k]][[i]] <- run(now_lib, paths[[k]]$path)
    exp_rate[i, k] <- probe_own_exp(paths[[k]]$isa, 1L)
  }
}
med <- function(x) apply(do.call(rbind, x), 2L, stats::median)
b <- med(times$base)
ceiling_rate <- apply(ceiling_rate, 2L, stats::median)
exp_rate <- apply(exp_rate, 2L, stats::median)
bandwidth <- stats::median(bandwidth)
llc <- llc_bytes()
# The factor route's pairs at the unfused ceiling and its exps at the own
# exp's rate, one after the other; at least one read of R and W where they
# do not fit the cache.
factor_route_limit <- function(family, n, nr, nc, path, m = 4) {
  c <- if (family == "gauss") 1.5 * m + 0.5 else 3.5 * m + 1.5
  solve <- n * (n - 1) / 2 + n
  pairs <- nc * (solve + n + 0.5 + n * nr + 3 * nr + (n + nr) * c) + nr * (solve + n * c)
  memory <- memory_time(8 * n * (n + nr), bandwidth, llc)
  c(limit = max(pairs / ceiling_rate[[path]] + exp_calls(n, nr, nc) / exp_rate[[path]], memory),
    memory = memory)
}
cat(sprintf("== alc(fit) on one thread: commit %s against these sources, medians of %d ==\n",
            base, reps))
cat(sprintf("CPU: %s; load average %s\n", cpu_name(), load_average()))
for (k in names(paths))
  cat(sprintf(paste("%s path: one core's ceilings (%s, medians of %d, beside the runs): %.2f G",
                    "multiply-add pairs/s unfused, own exp %.0f M/s\n"), k,
              probe_isa_names[paths[[k]]$isa + 1L], reps, ceiling_rate[[k]] / 1e9,
              exp_rate[[k]] / 1e6))
cat(sprintf("memory bandwidth, one core: %.1f GB/s; last-level cache %s\n", bandwidth / 1e9,
            if (is.na(llc)) "unknown" else sprintf("%.0f MiB", llc / 2^20)))
cat(paste("| path | family | n | nr | nc | base, ms | now, ms | base / now | limit, ms | ",
          "of it memory, ms | now / limit | base / limit |\n",
          "|---|---|---|---|---|---|---|---|---|---|---|---|\n", sep = ""))
fast <- TRUE
at_limit <- TRUE
for (k in names(paths)) {
  now <- med(times[[k]])
  for (key in names(now)) {
    p <- strsplit(key, " ")[[1]]
    lim <- factor_route_limit(p[1], as.numeric(p[2]), as.numeric(p[3]), as.numeric(p[4]), k)
    native <- k == "native"
    if (native) fast <- fast && b[[key]] / now[[key]] >= 3
    at_limit <- at_limit && now[[key]] / lim[["limit"]] <= 1.25
    cat(sprintf("| %s | %s | %s | %s | %s | %s | %.2f | %s | %.2f | %.3f | %.2f | %s |\n", k, p[1],
                p[2], p[3], p[4], if (native) sprintf("%.2f", 1e3 * b[[key]]) else "-",
                1e3 * now[[key]], if (native) sprintf("%.2f", b[[key]] / now[[key]]) else "-",
                1e3 * lim[["limit"]], 1e3 * lim[["memory"]], now[[key]] / lim[["limit"]],
                if (native) sprintf("%.2f", b[[key]] / lim[["limit"]]) else "-"))
  }
}
cat(sprintf("target: at least 3x faster than %s in every native row: %s\n", base,
            if (fast) "met" else "not met"))
cat(sprintf("target: now / limit at most 1.25 in every row: %s\n",
            if (at_limit) "met" else "not met"))
