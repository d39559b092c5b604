# Times the criterion side by side in one run, with interleaved repetitions,
# and prints medians and ratios. Run through bench/run, which installs the
# package, RhpcBLASctl and OpenBLAS first.
#
# 1. Three workloads, one thread:
#      alc()    alc() as users call it
#      plain    the plain per-candidate composition of the exported building blocks
#      portable the block kernel forced onto its portable (baseline) copy
#      algebra  the same criterion as matrix algebra in R, OpenBLAS on one thread
#      floor    the C library's exp and pow alone, as often as the criterion needs
# 2. A size sweep (n = 128 ... 4096, m = 4, nr = 100): alc() on one thread and
#    on all cores against the matrix algebra with OpenBLAS on one thread and on
#    all cores; the R layer's share of a call; a log-log figure of the time per
#    candidate against n.
# 3. A thread sweep at n = 1024 and 4096.
# Last, the measured ratios against the targets. (The fit workflow's times,
# update() and next_points(), are bench/workflow.R's.)
#
# Usage: Rscript bench/speed.R [repetitions] (through bash bench/run speed);
# the environment gives the helper library (CORVANE_BENCH_HELPER), the
# figure's path (CORVANE_BENCH_FIGURE) and a description of the sources
# (CORVANE_BENCH_SOURCE). With CORVANE_BENCH_QUICK=1, a tenth of the
# candidates and one repetition.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(7L)
figure <- Sys.getenv("CORVANE_BENCH_FIGURE")
if (!nzchar(helper)) stop("CORVANE_BENCH_HELPER names no helper library (bench/run builds it)")
open_building_blocks()

# ---- the machine

cpu <- cpu_info()
cpu_label <- paste0(cpu$name, if (nzchar(cpu$arch)) paste0(" (", cpu$arch, ")"))
blas_path <- check_openblas()
blas_config <- .Call("bench_blas")
blas_threads(1L)

say_sources()
cat(sprintf("CPU: %s; %s; %d cores; %s; %s\n", cpu_label, cpu$detail, cores, cpu$isa,
            cpu$pipes))
cat(sprintf("R %s; BLAS: %s (%s); threads set by RhpcBLASctl, 1 unless a column says otherwise\n",
            getRversion(), blas_path, if (nzchar(blas_config)) blas_config else "OpenBLAS"))
cat(sprintf("alc(): %s; %d repetitions, medians\n",
            if (has_threads) "threads argument" else "no threads argument yet (one thread)",
            reps))
cat(sprintf("Load average at the start: %s (other work on the machine slows every method)\n\n",
            load_average()))

# ---- the package's routines called more directly

flat_args <- function(w, rows = seq_len(nrow(w$Xc))) {
  Xc <- w$Xc[rows, , drop = FALSE]
  list(X = as.double(t(w$X)), n = nrow(w$X), m = ncol(w$X), Ki = as.double(t(w$Ki)),
       d = w$d, nug = w$nug, nc = nrow(Xc), Xc = as.double(t(Xc)), nr = nrow(w$Xr),
       Xr = as.double(t(w$Xr)), scale = 1, vr = rep(0, nrow(w$Xr)), p = w$p)
}

plain <- function(w, rows = seq_len(nrow(w$Xc))) {
  a <- flat_args(w, rows)
  do.call(.C, c(list("bench_plain"), a, list(alc = double(a$nc))))$alc
}

# The registered routine called directly on arguments prepared beforehand, so
# that alc() minus this is the R layer (argument checks, the check of Ki, and
# whatever alc() copies). NULL where the routine does not take the arguments
# assumed here, which a few candidates tell: its values must be alc()'s. With
# .C, R's own copies of the arguments stay in this call.
raw_call <- function(w, threads) {
  make <- function(w) {
    vr <- rep(0, nrow(w$Xr))
    if (exists("C_alcTovik_call_R", ns)) {
      sym <- get("C_alcTovik_call_R", ns)
      X <- w$X; Ki <- w$Ki; Xc <- w$Xc; Xr <- w$Xr
      d <- as.double(w$d); nug <- as.double(w$nug); p <- as.integer(w$p)
      threads <- as.integer(threads)
      # The correlation family came as a twelfth argument later.
      family <- if (identical(sym$numParameters, 12L)) list(0L) else list()
      structure(function() do.call(".Call", c(list(sym, X, Ki, d, nug, Xc, Xr, 1, vr, p,
                                                     threads, NULL), family)),
                label = ".Call")
    } else if (exists("C_alcTovik_R", ns)) {
      sym <- get("C_alcTovik_R", ns)
      a <- flat_args(w)
      p <- as.integer(a$p)
      structure(function() {
        .C(sym, X = a$X, n = a$n, m = a$m, Ki = a$Ki, d = a$d, nug = a$nug, nc = a$nc,
           Xc = a$Xc, nr = a$nr, Xr = a$Xr, scale = 1, vr = vr, p = p, aux = 0L,
           alc = double(a$nc), NAOK = TRUE)$alc
      }, label = ".C")
    }
  }
  few <- w
  few$Xc <- w$Xc[seq_len(min(8L, nrow(w$Xc))), , drop = FALSE]
  f <- make(few)
  if (is.null(f)) return(NULL)
  v <- tryCatch(f(), error = function(e) NULL)
  if (!identical(as.double(v), unname(alc_call(few, threads)()))) return(NULL)
  make(w)
}

# ---- 1. three workloads, one thread

workloads <- list(
  workload("A", n = 64, m = 4, nr = 16, nc = sized(20000, 2000), p = 1L, seed = 1),
  workload("B", n = 256, m = 8, nr = 64, nc = sized(4000, 400), p = 1L, seed = 2),
  workload("C", n = 16, m = 2, nr = 256, nc = sized(20000, 2000), p = 2L, seed = 3)
)

cat("== Workloads A, B, C: one thread ==\n")
for (w in workloads) {
  a <- flat_args(w)
  n <- nrow(w$X); nr <- nrow(w$Xr); nc <- nrow(w$Xc)
  nexp <- exp_calls(n, nr, nc)
  npow <- if (w$p %in% c(0L, 1L)) 0 else nc * nr
  methods <- list(
    `alc()` = alc_call(w, 1L),
    plain = function() plain(w),
    portable = function() {
      do.call(.C, c(list("bench_path", path = 2L), a, list(alc = double(nc))))$alc
    },
    algebra = function() alc_algebra(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, 0, 1, w$p),
    floor = function() .C("bench_floor", as.double(nexp), as.double(npow), w$p, out = 0)$out
  )
  res <- bench(methods, reps)
  values <- res$values
  med <- res$median
  same <- identical(unname(values[["alc()"]]), values[["plain"]]) &&
    identical(values[["portable"]], values[["plain"]])
  gap <- max(abs(values[["algebra"]] - values[["plain"]]))
  cat(sprintf("Workload %s: n = %d, m = %d, nr = %d, nc = %d, p = %d (%.3g exp, %.3g pow calls)\n",
              w$name, n, ncol(w$X), nr, nc, w$p, nexp, npow))
  chosen <- .C("bench_chosen", n, ncol(w$X), nr, w$p, path = 0L)$path
  cat(sprintf("  automatic path: %s\n", path_names[chosen]))
  cat(sprintf("  bit-identical to plain: %s; algebra differs by at most %.2g\n",
              if (same) "yes" else "NO", gap))
  for (k in names(methods)) {
    cat(sprintf("  %-9s %9.4f s   plain/this %7.2f   this/floor %6.2f   algebra/this %6.2f\n",
                k, med[[k]], med[["plain"]] / med[[k]], med[[k]] / med[["floor"]],
                med[["algebra"]] / med[[k]]))
  }
  cat("\n")
  r <- med[["plain"]] / med[["alc()"]]
  switch(w$name,
         A = target("A: plain / alc()", r, ">= 5", r >= 5),
         B = target("B: plain / alc()", r, ">= 12", r >= 12),
         C = target("C: alc() / exp-pow floor", med[["alc()"]] / med[["floor"]], "<= 1.15",
                    med[["alc()"]] / med[["floor"]] <= 1.15))
  target(sprintf("%s: bit-identical to plain (alc(), portable)", w$name), NA, "yes", same)
}

# ---- 2. size sweep

sweep_n <- c(128L, 512L, 1024L, 2048L, 4096L)
sweep_nc <- sized(c(2000L, 2000L, 1000L, 500L, 250L), c(200L, 200L, 100L, 50L, 25L))
sweep_m <- 4L
sweep_nr <- 100L
# A lengthscale and nugget at which design_inverse() does not call the largest
# design ill-conditioned: the speed does not depend on them, the check of the
# values against the algebra does.
sweep_d <- 0.1
sweep_nug <- 1e-5
thread_counts <- sort(unique(c(1L, 2L, 3L, 4L, 8L, cores)))
plain_rows <- 32L

cat(sprintf(paste("== Size sweep: m = %d, nr = %d, d = %g, nug = %g, p = 1; one thread",
                  "and all %d cores ==\n"), sweep_m, sweep_nr, sweep_d, sweep_nug, cores))
sweep <- list()
for (i in seq_along(sweep_n)) {
  w <- workload(sprintf("n%d", sweep_n[i]), n = sweep_n[i], m = sweep_m, nr = sweep_nr,
                nc = sweep_nc[i], p = 1L, seed = 100 + i, d = sweep_d, nug = sweep_nug)
  algebra <- function() alc_algebra(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, 0, 1, 1L)
  # Each routine call right after its alc() call, so that the share of the R
  # layer is taken from pairs timed side by side.
  methods <- list(alc1 = alc_call(w, 1L))
  raw1 <- raw_call(w, 1L)
  if (!is.null(raw1)) methods$raw1 <- raw1
  if (has_threads) {
    methods$alcN <- alc_call(w, cores)
    rawN <- raw_call(w, cores)
    if (!is.null(rawN)) methods$rawN <- rawN
  }
  methods$alg1 <- algebra
  methods$algN <- function() {
    blas_threads(cores)
    on.exit(blas_threads(1L))
    algebra()
  }
  res <- bench(methods, reps, budget = 60, pause = "algN")
  v <- res$values
  # A routine whose values are not alc()'s is not the call alc() makes.
  for (k in intersect(c("raw1", "rawN"), names(v))) {
    if (!identical(as.double(v[[k]]), unname(v$alc1))) res$median[[k]] <- NA_real_
  }
  share <- function(a, b) {
    if (!all(c(a, b) %in% names(res$median)) || is.na(res$median[[b]])) return(NA_real_)
    stats::median((res$times[, a] - res$times[, b]) / res$times[, a])
  }
  rel <- max(abs(v$alc1 - v$alg1) / abs(v$alg1))
  same_threads <- if (has_threads) {
    identical(v$alcN, v$alc1) &&
      all(vapply(setdiff(thread_counts, c(1L, cores)),
                 function(k) identical(alc_call(w, k)(), v$alc1), logical(1)))
  } else NA
  rows <- seq_len(min(plain_rows, nrow(w$Xc)))
  same_plain <- identical(unname(v$alc1[rows]), plain(w, rows))
  sweep[[i]] <- list(n = sweep_n[i], nc = sweep_nc[i], med = res$median, reps = res$reps,
                     layer1 = share("alc1", "raw1"), layerN = share("alcN", "rawN"), rel = rel, same_threads = same_threads, same_plain = same_plain,
                     raw = if (!is.null(raw1)) attr(raw1, "label") else NA_character_,
                     w = w)
}

get_med <- function(s, k) if (k %in% names(s$med)) s$med[[k]] else NA_real_

cat("Seconds per call and microseconds per candidate (medians of `reps` repetitions);",
    "thr = threads\n")
widths <- c(5, 5, 4, 8, 9, 8, 9, 8, 9, 8, 9, 10, 10, 10)
line(c("n", "nc", "reps", "alc()", "1 thr", "alc()", sprintf("%d thr", cores), "algebra",
       "1 thr", "algebra", sprintf("%d thr", cores), "alg1/alc1",
       sprintf("alg%d/alc%d", cores, cores), sprintf("alc1/alc%d", cores)), widths)
line(c("", "", "", "s", "µs/cand", "s", "µs/cand", "s", "µs/cand", "s", "µs/cand", "", "", ""),
     widths)
for (s in sweep) {
  cells <- unlist(lapply(c("alc1", "alcN", "alg1", "algN"), function(k) {
    x <- get_med(s, k)
    c(fmt_s(x), fmt_us(x / s$nc))
  }))
  line(c(s$n, s$nc, s$reps, cells, fmt_r(get_med(s, "alg1") / get_med(s, "alc1")),
         fmt_r(get_med(s, "algN") / get_med(s, "alcN")),
         fmt_r(get_med(s, "alc1") / get_med(s, "alcN"))), widths)
}
cat("\nThe R layer's share of alc() (checks and copies: alc() minus its routine called on\n")
cat("prepared arguments, median over the repetitions); the values: alc() against the\n")
cat(sprintf(paste("algebra, identical() across threads = %s, and bit for bit against the",
                  "plain\ncomposition on the first %d candidates\n"),
            paste(thread_counts, collapse = ", "), plain_rows))
widths <- c(5, 8, 13, 13, 8, 20, 19, 8)
line(c("n", "path", "R layer 1 thr", sprintf("R layer %d thr", cores), "routine",
       "max rel. diff (alg)", "same across threads", "= plain"), widths)
for (s in sweep) {
  path <- path_names[.C("bench_chosen", s$n, sweep_m, sweep_nr, 1L, path = 0L)$path]
  line(c(s$n, path, fmt_pct(s$layer1), fmt_pct(s$layerN), if (is.na(s$raw)) "-" else s$raw,
         sprintf("%.2g", s$rel), yn(s$same_threads), yn(s$same_plain)), widths)
}
if (!has_threads) cat("(alc() has no threads argument yet: the all-core alc() columns are empty)\n")
if (all(is.na(vapply(sweep, `[[`, "", "raw"))))
  cat("(the routine could not be called on its own: the R layer is not shown)\n")
if (any(vapply(sweep, function(s) identical(s$raw, ".C"), logical(1))))
  cat("(with .C, the copies .C itself makes are inside the routine's time, not the R layer's)\n")

alg1_alc1 <- vapply(sweep, function(s) get_med(s, "alg1") / get_med(s, "alc1"), 0)
algN_alcN <- vapply(sweep, function(s) get_med(s, "algN") / get_med(s, "alcN"), 0)
layer <- vapply(sweep, function(s) {
  if (is.na(s$layer1) && is.na(s$layerN)) NA_real_ else max(s$layer1, s$layerN, na.rm = TRUE)
}, 0)
worst <- function(x, f = which.min) if (all(is.na(x))) NA else f(x)
goal1 <- if (cpu$separate_pipes) 1.5 else 1
k <- worst(alg1_alc1)
target(sprintf("one thread: algebra(1) / alc(1), every n (worst n = %s)", sweep_n[k]),
       alg1_alc1[k], sprintf(">= %g (%s)", goal1,
                             if (cpu$separate_pipes) "separate pipes" else "shared ports"),
       alg1_alc1[k] >= goal1)
k <- worst(algN_alcN)
target(sprintf("all cores: algebra(%d) / alc(%d), every n (worst n = %s)", cores, cores,
               if (is.na(k)) "—" else sweep_n[k]),
       if (is.na(k)) NA else algN_alcN[k], ">= 5", if (is.na(k)) NA else algN_alcN[k] >= 5)
s1024 <- sweep[[which(sweep_n == 1024L)]]
r <- get_med(s1024, "alc1") / get_med(s1024, "alcN")
target(sprintf("n = 1024: alc(1) / alc(%d)", cores), r, if (cores >= 16) ">= 8" else
       ">= 8 (on 16 cores)", if (cores >= 16) r >= 8 else NA)
k <- worst(layer, which.max)
target(sprintf("R layer's share of a call, every n (worst n = %s)",
               if (is.na(k)) "—" else sweep_n[k]),
       if (is.na(k)) NA else layer[k], "<= 10%", if (is.na(k)) NA else layer[k] <= 0.1)
target("sweep: alc() = algebra to 1e-8 relative, every n",
       max(vapply(sweep, `[[`, 0, "rel")), "<= 1e-8",
       max(vapply(sweep, `[[`, 0, "rel")) <= 1e-8)
target(sprintf("sweep: bit-identical to plain (first %d candidates), every n", plain_rows), NA,
       "yes", all(vapply(sweep, `[[`, NA, "same_plain")))
target(sprintf("sweep: identical for threads = %s, every n",
               paste(thread_counts, collapse = ", ")), NA, "yes",
       if (has_threads) all(vapply(sweep, `[[`, NA, "same_threads")) else NA)

# The figure: time per candidate against n, log-log.
if (nzchar(figure)) {
  dir.create(dirname(figure), recursive = TRUE, showWarnings = FALSE)
  series <- list(
    list(key = "alc1", label = "alc(), 1 thread", col = "#1b5e9e", pch = 19, lty = 1),
    list(key = "alcN", label = sprintf("alc(), %d threads", cores), col = "#1b5e9e", pch = 17,
         lty = 2),
    list(key = "alg1", label = "R matrix algebra, OpenBLAS 1 thread", col = "#c0392b",
         pch = 15, lty = 1),
    list(key = "algN", label = sprintf("R matrix algebra, OpenBLAS %d threads", cores),
         col = "#c0392b", pch = 18, lty = 2))
  per <- lapply(series, function(se) 1e6 * vapply(sweep, function(s) get_med(s, se$key) / s$nc, 0))
  shown <- !vapply(per, function(y) all(is.na(y)), logical(1))
  series <- series[shown]
  per <- per[shown]
  png(figure, width = 1000, height = 680, res = 120)
  par(mar = c(4.5, 4.8, 4, 1))
  yr <- range(unlist(per), na.rm = TRUE)
  plot(NA, xlim = range(sweep_n), ylim = yr * c(0.8, 1.25), log = "xy", xaxt = "n",
       xlab = "design points n", ylab = "time per candidate (µs, log scale)",
       main = sprintf("Corvane alc() against R matrix algebra: m = %d, nr = %d\n%s, %d cores",
                      sweep_m, sweep_nr, cpu_label, cores), cex.main = 0.95)
  axis(1, at = sweep_n, labels = sweep_n)
  abline(v = sweep_n, h = outer(c(1, 2, 5), 10^(-3:6)), col = "grey90")
  for (j in seq_along(series)) {
    lines(sweep_n, per[[j]], col = series[[j]]$col, lty = series[[j]]$lty, lwd = 2)
    points(sweep_n, per[[j]], col = series[[j]]$col, pch = series[[j]]$pch, cex = 1.2)
  }
  legend("bottomright", legend = vapply(series, `[[`, "", "label"),
         col = vapply(series, `[[`, "", "col"), lty = vapply(series, `[[`, 0, "lty"),
         pch = vapply(series, `[[`, 0, "pch"), lwd = 2, bg = "white", cex = 0.85)
  invisible(dev.off())
  cat(sprintf("Figure: %s\n", figure))
}
cat("\n")

# ---- 3. thread sweep

cat(sprintf("== Thread sweep: m = %d, nr = %d ==\n", sweep_m, sweep_nr))
if (!has_threads) {
  cat("skipped: alc() has no threads argument yet\n\n")
} else {
  counts <- sort(unique(c(1L, 2L, 4L, 8L, cores)))
  for (n in c(1024L, 4096L)) {
    s <- sweep[[which(sweep_n == n)]]
    methods <- stats::setNames(lapply(counts, function(k) alc_call(s$w, k)),
                               paste0("t", counts))
    res <- bench(methods, reps, budget = 40)
    same <- all(vapply(res$values, identical, NA, res$values[[1L]]))
    cat(sprintf("n = %d, nc = %d (medians of %d); values identical across thread counts: %s\n",
                n, s$nc, res$reps, if (same) "yes" else "NO"))
    widths <- c(9, 10, 13, 9, 11)
    line(c("threads", "seconds", "µs/candidate", "speed-up", "efficiency"), widths)
    for (j in seq_along(counts)) {
      t <- res$median[[j]]
      line(c(counts[j], sprintf("%.4f", t), sprintf("%.2f", 1e6 * t / s$nc),
             sprintf("%.2f", res$median[[1L]] / t),
             sprintf("%.0f%%", 100 * res$median[[1L]] / t / counts[j])), widths)
    }
    target(sprintf("thread sweep n = %d: identical across thread counts", n), NA, "yes", same)

  }
  cat("\n")
}

# ---- targets

cat("== Targets ==\n")
print_targets()
cat(sprintf("\nLoad average at the end: %s; total %.0f s\n", load_average(),
            proc.time()[["elapsed"]] - started))
