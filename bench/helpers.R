# What the benchmark's sections share: the command line, the clock and the
# timing of methods side by side, the machine's description (CPU, BLAS and
# its threads, load average), the criterion's workloads and its R-algebra
# peer, the alc() call, Latin hypercubes, the machine's ceilings (probes of
# bench/roofline.c) and the pairs they bound, and the printing of tables and
# targets. Each section script, run by bench/run as Rscript bench/<section>.R,
# finds this file beside itself and sources it first:
#
#   file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
#   here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
#   source(file.path(here, "helpers.R"))
#
# It loads bench/helper.c's library when bench/run names it
# (CORVANE_BENCH_HELPER), and Corvane where it is installed.

# ---- the command line and the quick pass

started <- proc.time()[["elapsed"]]

# CORVANE_BENCH_QUICK=1: a smoke pass, one repetition and small sizes, that
# shows every table but measures nothing worth keeping.
quick <- identical(Sys.getenv("CORVANE_BENCH_QUICK"), "1")

# `full`, or `small` on a quick pass.
sized <- function(full, small) if (quick) small else full

# The repetitions: the first argument that is a whole number, or `default`
# (one on a quick pass).
repetitions <- function(default, args = commandArgs(trailingOnly = TRUE)) {
  given <- grep("^[0-9]+$", args, value = TRUE)
  reps <- if (length(given)) as.integer(given[[1L]]) else sized(as.integer(default), 1L)
  if (is.na(reps) || reps < 1L) stop("the number of repetitions must be a whole number >= 1")
  reps
}

suppressPackageStartupMessages(library(Corvane))
ns <- asNamespace("Corvane")
cores <- parallel::detectCores()

# ---- the clock

helper <- Sys.getenv("CORVANE_BENCH_HELPER")
if (nzchar(helper)) dyn.load(helper)

# Seconds, from the helper library's monotonic clock where it is loaded.
now <- if (nzchar(helper)) function() .C("bench_now", t = 0)$t else
  function() proc.time()[["elapsed"]]

# The helper library's own builds of the criterion (the plain composition,
# the block kernel's paths) find the package's building blocks here.
open_building_blocks <- function() {
  lib <- getLoadedDLLs()[["Corvane"]][["path"]]
  if (!.C("bench_open", lib, ok = 0L)$ok) stop("could not find the building blocks in ", lib)
  invisible(lib)
}

# An expression's value and its wall time in seconds.
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}
seconds <- function(expr) timed(expr)$time

# ---- timing side by side

# Times the methods side by side: every repetition runs each method once, in
# turn, so that a change in the machine's speed meets them alike. A method
# quicker than min_sample is run several times per sample (at most
# max_inner). After a method in `pause` (OpenBLAS on all cores, whose threads
# spin for a while after a call) the next one waits `pause_s` seconds, until
# the cores are free. A method named in `before` has that function run, untimed,
# before each of its samples (the first round's too): probe_warm() for those on
# all cores, so that they start on cores awake and at speed whatever ran before
# them. A first round warms up and gives each method's value;
# with count_first, where every method took a quarter of a second or more, it
# counts as the first repetition. When that round shows that `reps` rounds
# would take more than `budget` seconds, fewer are run (the result says how
# many). Returns the medians (seconds per call), the times, and each method's
# value from its first call (unless keep_values is FALSE).
bench <- function(methods, reps, budget = Inf, pause = character(), min_sample = 0.02,
                  max_inner = 1000L, pause_s = 0.2, count_first = TRUE, keep_values = TRUE,
                  before = list()) {
  values <- list()
  inner <- integer()
  first <- stats::setNames(double(length(methods)), names(methods))
  prepare <- function(k) if (!is.null(before[[k]])) before[[k]]()
  for (k in names(methods)) {
    prepare(k)
    t0 <- now()
    value <- methods[[k]]()
    first[[k]] <- now() - t0
    if (keep_values) values[[k]] <- value
    rm(value)
    inner[[k]] <- as.integer(min(max_inner, max(1, ceiling(min_sample / max(first[[k]], 1e-7)))))
    if (k %in% pause) Sys.sleep(pause_s)
  }
  round <- sum(pmax(first, min_sample))
  if (round * reps > budget) reps <- max(1L, min(reps, as.integer(budget %/% round)))
  times <- matrix(NA_real_, reps, length(methods), dimnames = list(NULL, names(methods)))
  counted <- count_first && all(first >= 0.25)
  if (counted) times[1L, ] <- first
  for (r in if (counted) seq_len(reps)[-1L] else seq_len(reps)) {
    for (k in names(methods)) {
      f <- methods[[k]]
      prepare(k)
      t0 <- now()
      for (i in seq_len(inner[[k]])) f()
      times[r, k] <- (now() - t0) / inner[[k]]
      if (k %in% pause) Sys.sleep(pause_s)
    }
  }
  list(median = apply(times, 2, stats::median), values = values, reps = reps, times = times)
}

# ---- the machine

load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3],
                                 collapse = " ")

has_blasctl <- requireNamespace("RhpcBLASctl", quietly = TRUE)
blas_threads <- function(k) if (has_blasctl) invisible(RhpcBLASctl::blas_set_num_threads(k))

# Stops unless R's BLAS is OpenBLAS, by its path, by the helper library's
# look-up of OpenBLAS's configuration, or preloaded by bench/run.
check_openblas <- function() {
  blas <- extSoftVersion()[["BLAS"]]
  config <- if (nzchar(helper)) .Call("bench_blas") else ""
  if (!grepl("openblas", blas, ignore.case = TRUE) && !nzchar(config) &&
      !nzchar(Sys.getenv("LD_PRELOAD")))
    stop("R's BLAS is not OpenBLAS (", blas, "): run the benchmark through bench/run")
  invisible(blas)
}

say_sources <- function() {
  cat(sprintf("Sources: %s\n", Sys.getenv("CORVANE_BENCH_SOURCE", "(as installed)")))
}

cpu_info <- function() {
  lines <- readLines("/proc/cpuinfo", warn = FALSE)
  field <- function(key) {
    hit <- grep(sprintf("^%s\\s*:", key), lines, value = TRUE)
    if (length(hit)) trimws(sub("^[^:]*:", "", hit[[1L]])) else ""
  }
  flags <- strsplit(field("flags"), " +")[[1L]]
  vendor <- field("vendor_id")
  family <- as.integer(field("cpu family"))
  model <- as.integer(field("model"))
  stepping <- as.integer(field("stepping"))
  # The microarchitecture where the model name does not say it (a VM's
  # "Intel(R) Xeon(R) Processor"); only the server parts this project meets.
  arch <- if (vendor == "GenuineIntel" && identical(family, 6L)) {
    switch(as.character(model),
           `85` = if (stepping <= 4L) "Skylake-SP" else if (stepping <= 7L) "Cascade Lake"
                  else "Cooper Lake",
           `106` = , `108` = "Ice Lake-SP", `143` = "Sapphire Rapids",
           `207` = "Emerald Rapids", "")
  } else if (vendor == "AuthenticAMD") {
    switch(as.character(family), `23` = "Zen/Zen 2", `25` = "Zen 3/Zen 4", `26` = "Zen 5",
           "")
  } else ""
  isa <- if ("avx512f" %in% flags) "AVX-512" else if ("avx2" %in% flags) "AVX2" else
    "no AVX2"
  # Intel's cores multiply and add on the same two FMA ports, so a separate
  # multiply and add cost what two FMAs cost; AMD's Zen has separate add and
  # multiply pipes, where a multiply and an add together cost what one FMA does.
  zen <- vendor == "AuthenticAMD" && !is.na(family) && family >= 23L
  list(name = field("model name"), vendor = vendor, arch = arch, isa = isa,
       separate_pipes = zen,
       pipes = if (zen) "separate add and multiply pipes (a mul + add costs what an FMA costs)"
               else if (vendor == "GenuineIntel")
                 "mul and add share two ports (a mul + add costs what two FMAs cost)"
               else "pipes unknown",
       detail = sprintf("%s family %s model %s stepping %s", vendor, family, model, stepping))
}
cpu_name <- function() {
  name <- cpu_info()$name
  if (nzchar(name)) name else "unknown CPU"
}

# A peer of a comparison (DiceKriging, GpGp), installed by name from R's
# configured repositories into the first library of R_LIBS when no library
# has it.
install_peer <- function(pkg) {
  if (requireNamespace(pkg, quietly = TRUE)) return(invisible(FALSE))
  lib <- strsplit(Sys.getenv("R_LIBS"), .Platform$path.sep, fixed = TRUE)[[1L]][1L]
  if (is.na(lib) || !nzchar(lib))
    stop(pkg, " is not installed and R_LIBS names no library to install it into")
  cat(sprintf("Installing %s into %s (a benchmark peer only)\n", pkg, lib))
  source(Sys.getenv("CORVANE_BENCH_INSTALL"), local = TRUE)
  install_by_name(pkg, lib)
  invisible(TRUE)
}

# ---- designs and the criterion

# A Latin hypercube of n points in [0, 1]^m; with tries > 1, the best of that
# many random ones by their smallest distance between two points.
lhs <- function(n, m, tries = 1L) {
  best <- NULL
  best_gap <- -Inf
  for (t in seq_len(tries)) {
    X <- vapply(seq_len(m), function(k) (sample(n) - stats::runif(n)) / n, double(n))
    X <- matrix(X, n, m)
    if (tries == 1L) return(X)
    gap <- min(stats::dist(X))
    if (gap > best_gap) {
      best <- X
      best_gap <- gap
    }
  }
  best
}

# A design in the unit cube with its inverse; design_inverse()'s warnings are
# shown, since a benchmark on a matrix the package calls ill-conditioned would
# compare rounding errors.
workload <- function(name, n, m, nr, nc, p, seed, d = 0.1 * m, nug = 1e-6) {
  set.seed(seed)
  X <- matrix(runif(n * m), n)
  Ki <- withCallingHandlers(design_inverse(X, d, nug), warning = function(w) {
    cat(sprintf("  (n = %d: design_inverse() warns: %s)\n", n, conditionMessage(w)))
    invokeRestart("muffleWarning")
  })
  list(name = name, X = X, Ki = Ki, d = d, nug = nug,
       Xc = matrix(runif(nc * m), nc), Xr = matrix(runif(nr * m), nr), p = p)
}

# Squared distances between the rows of A and of B.
sq_dist <- function(A, B) {
  D <- outer(rowSums(A * A), rowSums(B * B), "+") - 2 * tcrossprod(A, B)
  D[D < 0] <- 0
  D
}

# The criterion of the Gaussian family as matrix algebra in R, the BLAS doing
# the products.
alc_algebra <- function(X, Ki, d, nug, Xc, Xr, vr, scale, p) {
  kx <- exp(-sq_dist(Xc, X) / d)
  kxy <- exp(-sq_dist(Xc, Xr) / d)
  k <- exp(-sq_dist(Xr, X) / d)
  G <- tcrossprod(kx, Ki)           # row c: (Ki kx_c)', without a transposed copy of Ki
  mui <- 1 + nug - rowSums(G * kx)
  A <- tcrossprod(G, k)             # k_i . Ki kx_c
  red <- (kxy - A)^2 / mui
  rowMeans(sweep(-scale * red, 2, 1 - vr, "+")^p)
}

# The block kernel's paths, as bench/helper.c's bench_chosen() numbers them.
path_names <- c("plain", "portable", "AVX2", "AVX-512")

has_threads <- "threads" %in% names(formals(ns$alc.default))

# alc() on a workload as users call it, on `threads` threads where it takes
# the argument; another correlation family (1 Matern 5/2, 2 Matern 3/2) goes
# to the routine, on the same Ki (the values do not change the time).
alc_call <- function(w, threads = 1L, family = 0L) {
  if (family != 0L) {
    vr <- rep(0, nrow(w$Xr))
    function() ns$alc_native(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, vr, 1, w$p, threads,
                             kernel = family)
  } else if (has_threads) {
    function() alc(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, p = w$p, threads = threads)
  } else {
    function() alc(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, p = w$p)
  }
}

# ---- the machine's ceilings

# bench/roofline.c's probes, with bench/roofline_exp.cpp (the library's own
# exp in its vector forms), built with R CMD SHLIB in a temporary directory
# and loaded by load_probes(here), which takes the bench/ directory;
# afterwards:
#   probe_isas()                 the instruction sets (0 SSE2, 1 AVX2,
#                                2 AVX-512F) the probes can run here;
#   probe_has(isa, fused)        whether the unfused (0) or fused (1) probe
#                                of an instruction set runs here;
#   probe_ceiling(isa, threads)  multiply-add pairs per second (twelve chains
#                                of a multiply and then an add, or of FMAs
#                                with fused = 1);
#   probe_own_exp(isa, threads)  calls per second of the own exp's vector form;
#   probe_warm(isa, threads)     keeps the threads busy for a moment (0.02 s)
#                                with the chains, untimed: run before a
#                                measurement on all cores.
# The probes share their work out among the threads chunk by chunk and start
# their clock once every thread runs (bench/roofline.c).
probe_isa_names <- c("SSE2", "AVX2", "AVX-512")

load_probes <- function(here) {
  probe_dir <- tempfile("roofline")
  dir.create(probe_dir)
  invisible(file.copy(file.path(here, c("roofline.c", "roofline_exp.cpp")), probe_dir))
  # The own exp's probe includes the package's headers.
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I'%s'", normalizePath(file.path(here, "..", "src")))),
             file.path(probe_dir, "Makevars"))
  old <- setwd(probe_dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", paste0("roofline", .Platform$dynlib.ext),
                      "roofline.c", "roofline_exp.cpp"),
                    stdout = "shlib.log", stderr = "shlib.log")
  if (status != 0) {
    cat(readLines("shlib.log"), sep = "\n")
    stop("could not build bench/roofline.c")
  }
  invisible(dyn.load(file.path(probe_dir, paste0("roofline", .Platform$dynlib.ext))))
}

probe_has <- function(isa, fused) {
  .C("roof_has", as.integer(isa), as.integer(fused), ok = 0L)$ok == 1L
}
probe_isas <- function() Filter(function(i) probe_has(i, 0L), 0:2)
probe_ceiling <- function(isa, threads, iters = 2e7, fused = 0L) {
  .C("roof_ceiling", as.integer(isa), as.integer(fused), as.integer(threads), iters,
     rate = 0)$rate
}
probe_own_exp <- function(isa, threads, calls = 2e7) {
  .C("roof_own_exp", as.integer(isa), as.integer(threads), calls, rate = 0)$rate
}
probe_warm <- function(isa, threads, seconds = 0.02) {
  invisible(.C("roof_warm", as.integer(isa), as.integer(threads), as.double(seconds)))
}

# The last-level cache in bytes (the largest cache sysfs lists for CPU 0),
# NA where it lists none.
llc_bytes <- function() {
  dirs <- Sys.glob("/sys/devices/system/cpu/cpu0/cache/index*")
  sizes <- vapply(dirs, function(d) {
    f <- file.path(d, "size")
    if (!file.exists(f)) return(NA_real_)
    x <- readLines(f, warn = FALSE)[1L]
    unit <- sub("^[0-9]+", "", x)
    as.numeric(sub("[^0-9].*$", "", x)) *
      switch(unit, K = 1024, M = 1024^2, G = 1024^3, 1)
  }, 0)
  if (!length(sizes) || all(is.na(sizes))) NA_real_ else max(sizes, na.rm = TRUE)
}

# One read of a matrix of `bytes` at `bandwidth` (bytes/s) where it does not
# fit the last-level cache (`llc` bytes), 0 where it does: the part of a limit
# that memory sets. A matrix fits when it takes at most half the cache, the
# rest being the call's other data (and other work); where the cache's size
# is unknown, the read counts.
memory_time <- function(bytes, bandwidth, llc = llc_bytes()) {
  if (!is.na(llc) && bytes <= llc / 2) 0 else bytes / bandwidth
}

# The exp calls of a call of the criterion: each candidate's correlations to
# the design and the reference points, and the reference points' to the
# design.
exp_calls <- function(n, nr, nc) nc * (n + nr) + nr * n

# ---- tables and targets

# Right-aligns strings to a width in characters (sprintf counts bytes, and
# "µ" takes two).
pad <- function(x, width) {
  x <- as.character(x)
  paste0(strrep(" ", pmax(0L, width - nchar(x, type = "width"))), x)
}
line <- function(cells, widths) cat(paste0(paste(pad(cells, widths), collapse = " "), "\n"))

# Seconds, microseconds per candidate, ratios, shares; "-" where missing.
fmt_s <- function(x) if (is.na(x)) "-" else sprintf("%.4f", x)
fmt_us <- function(x) if (is.na(x)) "-" else sprintf("%.2f", 1e6 * x)
fmt_r <- function(x, digits = 2) if (is.na(x)) "-" else formatC(x, digits = digits, format = "f")
fmt_pct <- function(x) if (is.na(x)) "-" else sprintf("%.1f%%", 100 * x)
yn <- function(x) if (is.na(x)) "-" else if (x) "yes" else "NO"

# The targets a section measures, printed at its end by print_targets().
targets <- list()
target <- function(what, value, goal, met) {
  targets[[length(targets) + 1L]] <<- list(what = what, value = value, goal = goal, met = met)
}
print_targets <- function(width = 66L) {
  for (t in targets) {
    value <- if (is.na(t$value)) "" else if (grepl("%", t$goal)) fmt_pct(t$value) else
      formatC(t$value, digits = 3, format = "g")
    met <- if (is.na(t$met)) "n/a" else if (t$met) "met" else "NOT MET"
    cat(sprintf(paste0("  %-", width, "s %9s  (%s)  %s\n"), t$what, value, t$goal, met))
  }
}
