# The thread sweep of alc() on X and Ki: n = 1024 (nc = 1000) and n = 4096
# (nc = 250), m = 4, nr = 100 as in bench/speed.R's size sweep, on 1, 2, 4, 8
# threads and all cores, every count's calls interleaved in one run, with medians and
# each count's time against the best count's. Run through bench/run
# (`bash bench/run threads [repetitions]`).
#
# With CORVANE_BENCH_BASE=REV, bench/run installs that commit into a library of
# its own (CORVANE_BENCH_BASE_LIB); its routine is then loaded beside the
# sources benchmarked, under a name of its own, and timed in the same
# interleaved repetitions. Both are called at the routine (what alc() calls
# once its checks are done, about 60 us before the call), so that the two
# builds meet alike; alc() as users call it is timed for the sources on all
# cores.
#
# The machine is meant to be busy: the target is that all cores take at most
# 1.1 times the best count's time, where other work takes cores away. Every
# call is followed by a pause of 0.2 s, so that each starts alike, whatever
# the call before it left running (alc()'s check of Ki runs on R's BLAS,
# held to one thread here, as in bench/speed.R).
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(11L)
if (!nzchar(helper)) stop("CORVANE_BENCH_HELPER names no helper library (bench/run builds it)")
blas_threads(1L)
say_sources()

# The base build's library, copied under another name: R registers no
# routines for it (it has no R_init_ of that name), so its entry is found by
# its plain name.
base <- NULL
base_lib <- Sys.getenv("CORVANE_BENCH_BASE_LIB")
if (nzchar(base_lib)) {
  so <- file.path(base_lib, "Corvane", "libs", paste0("Corvane", .Platform$dynlib.ext))
  copy <- file.path(tempdir(), paste0("CorvaneBase", .Platform$dynlib.ext))
  stopifnot(file.copy(so, copy, overwrite = TRUE))
  dll <- dyn.load(copy, local = TRUE, now = TRUE)
  base <- getNativeSymbolInfo("alcTovik_call_R", dll)
  cat(sprintf("Base: %s\n", Sys.getenv("CORVANE_BENCH_BASE_DESC", base_lib)))
}
cat(sprintf("%d cores; %d repetitions, medians; load average at the start: %s\n\n", cores,
            reps, load_average()))

counts <- sort(unique(as.integer(c(1L, 2L, 4L, 8L, cores))))
counts <- counts[counts <= cores]
routine <- function(w, threads, entry) {
  vr <- rep(0, nrow(w$Xr))
  p <- as.integer(w$p)
  if (is.null(entry))
    function() ns$alc_native(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, vr, 1, p, threads)
  else
    function() .Call(entry, w$X, w$Ki, as.double(w$d), as.double(w$nug), w$Xc, w$Xr, 1,
                     vr, p, as.integer(threads), NULL, 0L)
}

verdicts <- character()
for (s in list(list(n = 1024L, nc = 1000L, seed = 103), list(n = 4096L, nc = 250L, seed = 105))) {
  w <- workload(sprintf("n%d", s$n), n = s$n, m = 4L, nr = 100L, nc = s$nc, p = 1L,
                seed = s$seed, d = 0.1, nug = 1e-5)
  methods <- list()
  for (T in counts) {
    methods[[sprintf("new%d", T)]] <- routine(w, T, NULL)
    if (!is.null(base)) methods[[sprintf("base%d", T)]] <- routine(w, T, base)
  }
  methods$alc <- function() alc(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, p = w$p, threads = cores,
                                progress = FALSE)
  res <- bench(methods, reps, budget = 120, pause = names(methods))
  same <- all(vapply(res$values, identical, NA, res$values[[1L]]))
  med <- res$median
  cat(sprintf("n = %d, nc = %d, m = 4, nr = 100 (medians of %d); identical across thread counts%s: %s\n",
              s$n, s$nc, res$reps, if (is.null(base)) "" else " and builds",
              if (same) "yes" else "NO"))
  widths <- c(8, 10, 10, 10, 10, 10, 10)
  if (is.null(base)) {
    line(c("threads", "ms", "speed-up", "÷ best"), widths[1:4])
  } else {
    line(c("threads", "new ms", "speed-up", "÷ best", "base ms", "speed-up", "÷ best"), widths)
  }
  new <- med[sprintf("new%d", counts)]
  old <- if (is.null(base)) NULL else med[sprintf("base%d", counts)]
  for (j in seq_along(counts)) {
    cells <- c(counts[j], sprintf("%.2f", 1e3 * new[[j]]), sprintf("%.2f", new[[1L]] / new[[j]]),
               sprintf("%.2f", new[[j]] / min(new)))
    if (!is.null(base))
      cells <- c(cells, sprintf("%.2f", 1e3 * old[[j]]), sprintf("%.2f", old[[1L]] / old[[j]]),
                 sprintf("%.2f", old[[j]] / min(old)))
    line(cells, widths[seq_along(cells)])
  }
  cat(sprintf("alc() as users call it, %d threads: %.2f ms\n", cores, 1e3 * med[["alc"]]))
  ratio <- new[[length(new)]] / min(new)
  verdicts <- c(verdicts, sprintf("n = %d: all cores ÷ best count %.2f (target <= 1.1): %s%s",
                                  s$n, ratio, if (ratio <= 1.1) "met" else "NOT met",
                                  if (is.null(base)) "" else
                                    sprintf("; base %.2f", old[[length(old)]] / min(old))))
  cat("\n")
}
cat(verdicts, sep = "\n")
cat(sprintf("\nLoad average at the end: %s; total %.0f s\n", load_average(),
            proc.time()[["elapsed"]] - started))
