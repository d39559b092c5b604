# The roofline: the machine's ceilings measured in the same run as the
# criterion, and each call's time against the least time they allow. Run
# through bench/run (`bash bench/run roofline [repetitions]`), which installs
# the package, RhpcBLASctl and OpenBLAS and builds the helper library.
#
# 1. Ceilings, one core and all cores at once, medians of interleaved
#    repetitions (bench/roofline.c, built here with R CMD SHLIB):
#    - for each instruction set the kernel dispatches to (SSE2, AVX2,
#      AVX-512F), the unfused ceiling (twelve chains of multiply then add,
#      what an exact kernel can issue at best) and the fused one (FMA), in
#      G multiply-add pairs per second;
#    - the memory bandwidth (a streaming read of 1 GiB);
#    each probe's threads take their work chunk by chunk from a shared count
#    and its clock starts when they all run (bench/roofline.c), and each
#    probe on all cores follows probe_warm() on all cores (see 2.);
#    - the C library's exp and pow, calls per second, and the library's own
#      exp in its vector form for each instruction set (as the kernels'
#      Matern families take it), calls per second.
# 2. For every workload and size, on one thread and on all cores: alc()'s
#    time, its G pairs/s, the limit and time / limit. The limit is the largest
#    of three times: the pairs at the best unfused ceiling, the exp and pow
#    calls at their measured rates, and, where Ki (8 n^2 bytes) does not fit
#    the last-level cache (takes more than half of it, its size from sysfs;
#    bench/helpers.R's memory_time), one read of Ki at the memory
#    bandwidth measured in the same run for that many threads (0 where Ki
#    fits). The exp rate is the C library's for the Gaussian family and
#    the own exp's of the best instruction set for the Matern families. The
#    unfused ceiling and the exp rate used there are probed again beside each
#    row's calls, in the same interleaved repetitions, and every all-core
#    method there (calls and probes) starts after probe_warm().
#    The pairs, counted as the kernel does the work (a lone multiply, add or
#    divide counts half a pair), per candidate:
#      n * n        g = Ki kx
#      nr * n       s = k g, for every reference point
#      n            kx . g (mui)
#      n / 2        the scaling of g by -1/mui
#      (n + nr) * (1.5 m + 1)  the squared distances (a difference, a product
#                   and a sum per coordinate) and the exponents' 0 - s / d
#      nr * 4       the reduction's terms, 1 - scale * red and the mean
#    and once per call nr * n * (1.5 m + 1) for the correlations k.
#    exp calls: nc * (n + nr) + nr * n; pow calls: nc * nr unless p is 0 or 1.
#    The Matern families (alc_native(kernel = 1, 2), on the same Ki: the
#    values do not change the time) take per correlation, instead of
#    1.5 m + 1, 4.5 m + 1.5 (5/2: a difference, |.|, a quotient and a sum per
#    coordinate, two products with their sums and the product of the
#    factors; the exponent's product and difference, and the product with
#    the exp) or 3.5 m + 1.5 (3/2, one product and sum fewer).
# 3. A thread sweep (powers of two up to the cores, and the cores) at n = 128,
#    1024 and 4096: time, speed-up, and
#    time against the one-core limit divided by the threads.
# 4. The R-algebra peer (bench/helpers.R's alc_algebra) with OpenBLAS on one thread and
#    on all cores, in child processes: once with OpenBLAS's own choice of
#    kernel for this CPU ("detected") and once with OPENBLAS_CORETYPE=SkylakeX
#    ("forced"), which must be set before OpenBLAS loads.
#
# Usage: Rscript bench/roofline.R [repetitions]; the environment gives the
# helper library (CORVANE_BENCH_HELPER) and a description of the sources
# (CORVANE_BENCH_SOURCE). With CORVANE_BENCH_QUICK=1, a tenth of the
# candidates and one repetition.
args <- commandArgs(trailingOnly = TRUE)
peer_mode <- length(args) >= 1L && args[[1L]] == "--peer"
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- if (peer_mode) 5L else repetitions(5L)
if (!nzchar(helper)) stop("CORVANE_BENCH_HELPER names no helper library (bench/run builds it)")
open_building_blocks()

# ---- the R-algebra peer, in a child process

if (peer_mode) {
  ws <- readRDS(args[[2L]])
  preps <- as.integer(args[[4L]])
  blas_threads(1L)
  out <- lapply(ws, function(w) {
    algebra <- function() alc_algebra(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, 0, 1, w$p)
    methods <- list(alg1 = algebra, algN = function() {
      blas_threads(cores)
      on.exit(blas_threads(1L))
      algebra()
    })
    bench(methods, preps, budget = 30, pause = "algN")$median
  })
  saveRDS(list(med = out, blas = .Call("bench_blas")), args[[3L]])
  quit(save = "no")
}

say_sources()
cat(sprintf("CPU: %s, %d cores; R's BLAS %s; %d repetitions, medians\n", cpu_name(), cores,
            .Call("bench_blas"), reps))
cat(sprintf("Load average at the start: %s\n", load_average()))
llc <- llc_bytes()
cat(sprintf("Last-level cache: %s\n\n",
            if (is.na(llc)) "unknown (every limit counts one read of Ki)" else
              sprintf("%.0f MiB; Ki counts one read from memory from n = %d on", llc / 2^20,
                      as.integer(floor(sqrt(llc / 16))) + 1L)))

# ---- 1. the ceilings

load_probes(here)
isa_names <- probe_isa_names
has <- probe_has
isas <- probe_isas()
ceiling_iters <- 2e7
probes <- list()
for (i in isas) for (fused in 0:1) for (T in unique(c(1L, cores))) {
  if (!has(i, fused)) next
  key <- sprintf("%s %s %d", isa_names[i + 1L], if (fused) "fused" else "unfused", T)
  probes[[key]] <- local({
    a <- as.integer(i); f <- as.integer(fused); t <- as.integer(T)
    function() probe_ceiling(a, t, ceiling_iters, fused = f)
  })
}
for (T in unique(c(1L, cores))) {
  probes[[sprintf("bandwidth %d", T)]] <- local({
    t <- as.integer(T)
    function() .C("roof_bandwidth", t, 1024, 2L, rate = 0)$rate
  })
  probes[[sprintf("exp %d", T)]] <- local({
    t <- as.integer(T)
    function() .C("roof_exp", t, 1e7, 0L, rate = 0)$rate
  })
  probes[[sprintf("pow %d", T)]] <- local({
    t <- as.integer(T)
    function() .C("roof_exp", t, 4e6, 2L, rate = 0)$rate
  })
  for (i in isas) probes[[sprintf("own exp %s %d", isa_names[i + 1L], T)]] <- local({
    a <- as.integer(i); t <- as.integer(T)
    function() probe_own_exp(a, t, 2e7)
  })
}
# Rates, not times: every repetition keeps its rate, and the median is taken.
# Each probe on all cores comes after probe_warm() on all cores (see 2.).
all_cores <- grepl(sprintf(" %d$", cores), names(probes)) & cores > 1L
names(all_cores) <- names(probes)
rates <- matrix(NA_real_, reps, length(probes), dimnames = list(NULL, names(probes)))
for (r in seq_len(reps)) for (k in names(probes)) {
  if (all_cores[[k]]) probe_warm(max(isas), cores)
  rates[r, k] <- probes[[k]]()
}
rate <- apply(rates, 2, stats::median)
get_rate <- function(key) if (key %in% names(rate)) rate[[key]] else NA_real_

cat("== Ceilings (medians of", reps, "interleaved repetitions) ==\n")
widths <- c(9, 16, 16, 16, 16)
line(c("", "unfused, 1 core", sprintf("unfused, %d", cores), "fused, 1 core",
       sprintf("fused, %d", cores)), widths)
for (i in isas) {
  cells <- vapply(c(sprintf("unfused %d", c(1L, cores)), sprintf("fused %d", c(1L, cores))),
                  function(k) {
                    x <- get_rate(sprintf("%s %s", isa_names[i + 1L], k))
                    if (is.na(x)) "-" else sprintf("%.1f G pairs/s", x / 1e9)
                  }, "")
  line(c(isa_names[i + 1L], cells), widths)
}
cat(sprintf("Memory bandwidth (streaming read of 1 GiB): %.1f GB/s on 1 core, %.1f GB/s on %d\n",
            get_rate("bandwidth 1") / 1e9, get_rate(sprintf("bandwidth %d", cores)) / 1e9,
            cores))
cat(sprintf("exp: %.0f M calls/s on 1 core, %.0f M on %d; pow: %.0f M on 1 core, %.0f M on %d\n\n",
            get_rate("exp 1") / 1e6, get_rate(sprintf("exp %d", cores)) / 1e6, cores,
            get_rate("pow 1") / 1e6, get_rate(sprintf("pow %d", cores)) / 1e6, cores))
cat("own exp (vector form, as the kernels take it), M calls/s, and x the C library's exp:\n")
for (i in isas) {
  r1 <- get_rate(sprintf("own exp %s 1", isa_names[i + 1L]))
  rN <- get_rate(sprintf("own exp %s %d", isa_names[i + 1L], cores))
  cat(sprintf("  %-8s %6.0f on 1 core (%.1f x), %6.0f on %d (%.1f x)\n", isa_names[i + 1L],
              r1 / 1e6, r1 / get_rate("exp 1"), rN / 1e6, cores,
              rN / get_rate(sprintf("exp %d", cores))))
}
cat("\n")
best <- isa_names[max(isas) + 1L]
ceiling1 <- get_rate(sprintf("%s unfused 1", best))
ceilingN <- get_rate(sprintf("%s unfused %d", best, cores))

# ---- 2. the workloads against their limits

family_names <- c("gauss", "matern5_2", "matern3_2")
work_pairs <- function(n, m, nr, nc, family = 0L) {
  corr <- switch(family + 1L, 1.5 * m + 1, 4.5 * m + 1.5, 3.5 * m + 1.5)
  per <- n * n + nr * n + n + n / 2 + (n + nr) * corr + nr * 4
  nc * per + nr * n * corr
}
# The rates `near` (measured beside a workload's calls) stand in for the
# first round's where given.
limit_of <- function(w, T, family = 0L, near = list()) {
  n <- nrow(w$X); m <- ncol(w$X); nr <- nrow(w$Xr); nc <- nrow(w$Xc)
  pairs <- work_pairs(n, m, nr, nc, family)
  nexp <- exp_calls(n, nr, nc)
  npow <- if (w$p %in% c(0L, 1L)) 0 else nc * nr
  key <- if (T == 1L) 1L else cores
  ceiling <- if (!is.null(near$ceiling)) near$ceiling else if (T == 1L) ceiling1 else ceilingN
  # The Matern families take the own exp, the Gaussian the C library's.
  exp_key <- if (family == 0L) sprintf("exp %d", key) else sprintf("own exp %s %d", best, key)
  exp_rate <- if (!is.null(near$exp)) near$exp else get_rate(exp_key)
  parts <- c(arithmetic = pairs / ceiling,
             `exp/pow` = nexp / exp_rate +
               npow / get_rate(sprintf("pow %d", key)),
             memory = memory_time(8 * n * n, get_rate(sprintf("bandwidth %d", key)), llc))
  list(pairs = pairs, limit = max(parts), bound = names(parts)[which.max(parts)],
       parts = parts)
}
has_families <- "kernel" %in% names(formals(ns$alc_native))

sizes <- list(
  list(name = "A", n = 64L, m = 4L, nr = 16L, nc = 20000L, seed = 1, d = NULL, nug = 1e-6),
  list(name = "B", n = 256L, m = 8L, nr = 64L, nc = 4000L, seed = 2, d = NULL, nug = 1e-6),
  list(name = "n128", n = 128L, m = 4L, nr = 100L, nc = 2000L, seed = 101, d = 0.1,
       nug = 1e-5),
  list(name = "n512", n = 512L, m = 4L, nr = 100L, nc = 2000L, seed = 102, d = 0.1,
       nug = 1e-5),
  list(name = "n1024", n = 1024L, m = 4L, nr = 100L, nc = 1000L, seed = 103, d = 0.1,
       nug = 1e-5),
  list(name = "n2048", n = 2048L, m = 4L, nr = 100L, nc = 500L, seed = 104, d = 0.1,
       nug = 1e-5),
  list(name = "n4096", n = 4096L, m = 4L, nr = 100L, nc = 250L, seed = 105, d = 0.1,
       nug = 1e-5))
# A quick pass takes a tenth of the candidates.
if (quick) sizes <- lapply(sizes, function(s) modifyList(s, list(nc = s$nc %/% 10L)))
ws <- lapply(sizes, function(s) {
  args <- list(s$name, n = s$n, m = s$m, nr = s$nr, nc = s$nc, p = 1L, seed = s$seed,
               nug = s$nug)
  if (!is.null(s$d)) args$d <- s$d
  do.call(workload, args)
})
names(ws) <- vapply(sizes, `[[`, "", "name")

cat(sprintf(paste("== Workloads against the limit: alc() on 1 and %d threads (medians);",
                  "limit = max(arithmetic at %s's unfused ceiling, exp/pow, one read of",
                  "Ki); the ceiling (ceil) and exp rate probed beside each row's calls ==\n"),
            cores, best))
widths <- c(15, 5, 3, 4, 6, 8, 8, 6, 7, 10, 7, 6, 8, 6, 7, 10, 7, 6)
line(c("", "n", "m", "nr", "nc", "path", "1 thr", "G p/s", "limit", "bound", "÷limit",
       "ceil", sprintf("%d thr", cores), "G p/s", "limit", "bound", "÷limit", "ceil"), widths)
line(c("", "", "", "", "", "", "ms", "", "ms", "", "", "G p/s", "ms", "", "ms", "", "",
       "G p/s"), widths)
rows <- list()
cases <- lapply(names(ws), function(k) list(key = k, w = ws[[k]], family = 0L))
if (has_families) {
  for (k in c("A", "B", "n1024")) for (f in 1:2)
    cases[[length(cases) + 1L]] <- list(key = paste(k, family_names[f + 1L]), w = ws[[k]],
                                        family = f)
}
# The ceilings and exp rates, on one core and all, are probed again in every
# repetition beside the workload's calls, so that the limits see the machine
# as the calls do (other work on it slows the all-core ones most); each probe
# keeps the rate it measured (its clock starts when all its threads run), and
# the row takes their median. Every all-core method, the calls and the probes
# alike, starts after probe_warm() on all cores: on this kind of machine (a
# virtual one) cores idle for some milliseconds run the first ~10-20 ms of
# work after they wake at a fraction of their speed, and without it the
# probes and calls that follow one-thread methods would see cold cores.
probe_iters <- 5e6
beside <- new.env()
kept <- function(key, probe) function() {
  rate <- probe()
  assign(key, c(get0(key, envir = beside, inherits = FALSE), rate), envir = beside)
  rate
}
ceiling_beside <- function(key, T) {
  a <- as.integer(max(isas)); t <- as.integer(T)
  kept(key, function() probe_ceiling(a, t, probe_iters))
}
probe_exp <- function(key, T, family = 0L) {
  t <- as.integer(T)
  if (family == 0L) return(kept(key, function() .C("roof_exp", t, 1e6, 0L, rate = 0)$rate))
  a <- as.integer(max(isas))
  kept(key, function() probe_own_exp(a, t, 1e6))
}
near_rate <- function(key) stats::median(get(key, envir = beside, inherits = FALSE))
warm_all <- function() probe_warm(max(isas), cores)
warm_before <- function(keys) stats::setNames(rep(list(warm_all), length(keys)), keys)
for (case in cases) {
  w <- case$w
  n <- nrow(w$X); m <- ncol(w$X); nr <- nrow(w$Xr); nc <- nrow(w$Xc)
  rm(list = ls(beside), envir = beside)
  res <- bench(list(t1 = alc_call(w, 1L, case$family), tN = alc_call(w, cores, case$family),
                    c1 = ceiling_beside("c1", 1L), cN = ceiling_beside("cN", cores),
                    e1 = probe_exp("e1", 1L, case$family),
                    eN = probe_exp("eN", cores, case$family)),
               reps, budget = 40, before = warm_before(c("tN", "cN", "eN")))
  same <- identical(res$values$t1, res$values$tN)
  l1 <- limit_of(w, 1L, case$family, list(ceiling = near_rate("c1"), exp = near_rate("e1")))
  lN <- limit_of(w, cores, case$family, list(ceiling = near_rate("cN"), exp = near_rate("eN")))
  t1 <- res$median[["t1"]]
  tN <- res$median[["tN"]]
  path <- path_names[.C("bench_chosen", n, m, nr, w$p, path = 0L)$path]
  rows[[case$key]] <- list(t1 = t1, tN = tN, l1 = l1, lN = lN, same = same)
  line(c(case$key, n, m, nr, nc, path, sprintf("%.2f", 1e3 * t1),
         sprintf("%.1f", l1$pairs / t1 / 1e9), sprintf("%.2f", 1e3 * l1$limit), l1$bound,
         sprintf("%.2f", t1 / l1$limit), sprintf("%.1f", near_rate("c1") / 1e9),
         sprintf("%.2f", 1e3 * tN),
         sprintf("%.1f", lN$pairs / tN / 1e9), sprintf("%.2f", 1e3 * lN$limit), lN$bound,
         sprintf("%.2f", tN / lN$limit),
         sprintf("%.0f", near_rate("cN") / 1e9)), widths)
}
cat(sprintf("Values identical on 1 and %d threads: %s\n", cores,
            if (all(vapply(rows, `[[`, NA, "same"))) "yes" else "NO"))
cat(paste("Limits' parts, ms (1 thread | all cores): arithmetic, exp/pow, memory; and",
          "time / (arithmetic + exp/pow),\nthe bound where the exp calls cannot overlap the",
          "arithmetic of the same core\n"))
for (k in names(rows)) {
  r <- rows[[k]]
  sum_ratio <- function(t, l) t / (l$parts[["arithmetic"]] + l$parts[["exp/pow"]])
  cat(sprintf("  %-15s %s  %5.2f | %s  %5.2f\n", k,
              paste(sprintf("%8.3f", 1e3 * r$l1$parts), collapse = " "), sum_ratio(r$t1, r$l1),
              paste(sprintf("%8.3f", 1e3 * r$lN$parts), collapse = " "), sum_ratio(r$tN, r$lN)))
}
sweep_keys <- intersect(c("n128", "n512", "n1024", "n2048", "n4096"), names(rows))
for (k in sweep_keys) {
  r <- rows[[k]]
  target(sprintf("%s, 1 thread: time / one-thread limit", k), r$t1 / r$l1$limit, "<= 1.25",
         r$t1 / r$l1$limit <= 1.25)
}
for (k in intersect(c("n1024", "n2048", "n4096"), sweep_keys)) {
  r <- rows[[k]]
  target(sprintf("%s, %d threads: time / all-core limit", k, cores), r$tN / r$lN$limit,
         "<= 1.4", r$tN / r$lN$limit <= 1.4)
}
cat("Targets (the size sweep):\n")
print_targets()
cat("\n")

# ---- 3. the thread sweep

cat("== Thread sweep ==\n")
# Powers of two up to the cores, and the cores themselves: 1, 2, 4, 8 on an
# 8-core machine, 1, 2, 4, 8, 16 on a 16-core one.
counts <- sort(unique(as.integer(c(2^(0:30), cores))))
counts <- counts[counts <= cores]
for (k in c("n128", "n1024", "n4096")) {
  w <- ws[[k]]
  res <- bench(stats::setNames(lapply(counts, function(T) alc_call(w, T)),
                               paste0("t", counts)), reps, budget = 40,
               before = warm_before(paste0("t", counts[counts > 1L])))
  l1 <- rows[[k]]$l1
  same <- all(vapply(res$values, identical, NA, res$values[[1L]]))
  cat(sprintf("n = %d, nc = %d (medians of %d); identical across thread counts: %s\n",
              nrow(w$X), nrow(w$Xc), res$reps, if (same) "yes" else "NO"))
  widths <- c(8, 9, 9, 9, 10, 22)
  line(c("threads", "ms", "speed-up", "G p/s", "efficiency", "÷ (1-core limit / thr)"),
       widths)
  for (j in seq_along(counts)) {
    t <- res$median[[j]]
    line(c(counts[j], sprintf("%.2f", 1e3 * t), sprintf("%.2f", res$median[[1L]] / t),
           sprintf("%.1f", l1$pairs / t / 1e9),
           sprintf("%.0f%%", 100 * res$median[[1L]] / t / counts[j]),
           sprintf("%.2f", t / (l1$limit / counts[j]))), widths)
  }
}
cat("\n")

# ---- 4. the R-algebra peer, OpenBLAS as detected and forced

cat("== R algebra (OpenBLAS) against alc() ==\n")
saved <- tempfile(fileext = ".rds")
saveRDS(ws, saved, compress = FALSE)
rscript <- file.path(R.home("bin"), "Rscript")
script <- file.path(here, "roofline.R")
peer <- function(forced) {
  out <- tempfile(fileext = ".rds")
  env <- if (forced) "OPENBLAS_CORETYPE=SkylakeX" else character()
  if (!forced && nzchar(Sys.getenv("OPENBLAS_CORETYPE"))) env <- "OPENBLAS_CORETYPE="
  status <- system2(rscript, c(script, "--peer", saved, out, reps), env = env)
  if (status != 0 || !file.exists(out)) stop("the R-algebra peer failed")
  readRDS(out)
}
detected <- peer(FALSE)
forced <- peer(TRUE)
cat(sprintf("detected: %s\nforced (OPENBLAS_CORETYPE=SkylakeX): %s\n", detected$blas,
            forced$blas))
widths <- c(6, 10, 10, 10, 10, 10, 10, 10, 10)
line(c("", "det. 1", "det. N", "forced 1", "forced N", "G p/s", "G p/s", "alc1 ÷", "alcN ÷"),
     widths)
line(c("", "ms", "ms", "ms", "ms", "forced 1", "forced N", "forced 1", "forced N"), widths)
for (k in names(ws)) {
  d <- detected$med[[k]]
  f <- forced$med[[k]]
  p <- rows[[k]]$l1$pairs
  line(c(k, sprintf("%.2f", 1e3 * d[["alg1"]]), sprintf("%.2f", 1e3 * d[["algN"]]),
         sprintf("%.2f", 1e3 * f[["alg1"]]), sprintf("%.2f", 1e3 * f[["algN"]]),
         sprintf("%.1f", p / f[["alg1"]] / 1e9), sprintf("%.1f", p / f[["algN"]] / 1e9),
         sprintf("%.2f", rows[[k]]$t1 / f[["alg1"]]),
         sprintf("%.2f", rows[[k]]$tN / f[["algN"]])), widths)
}
cat(sprintf("(N = %d threads; G p/s counts the criterion's pairs as above)\n", cores))
cat(sprintf("\nLoad average at the end: %s; total %.0f s\n", load_average(),
            proc.time()[["elapsed"]] - started))
