# Times the criterion four ways on three workloads, side by side in one run
# with interleaved repetitions, and prints medians and ratios:
#   R .C     alc() as users call it (the .C routine on its automatic path)
#   plain    the plain per-candidate composition of the exported building blocks
#   portable the block kernel forced onto its portable (baseline) copy
#   algebra  the same criterion as matrix algebra in R, through R's BLAS
#   floor    the C library's exp and pow alone, as often as the criterion needs
# Run through bench/run, which installs the package and OpenBLAS first.
suppressPackageStartupMessages(library(Corvane))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 7L
helper <- Sys.getenv("CORVANE_BENCH_HELPER")
dyn.load(helper)
lib <- getLoadedDLLs()[["Corvane"]][["path"]]
ok <- .C("bench_open", lib, ok = 0L)$ok
if (!ok) stop("could not find the building blocks in ", lib)

alc_algebra <- function(X, Ki, d, nug, Xc, Xr, vr, scale, p) {
  d2 <- function(A, B) {
    D <- outer(rowSums(A * A), rowSums(B * B), "+") - 2 * tcrossprod(A, B)
    D[D < 0] <- 0
    D
  }
  kx <- exp(-d2(Xc, X) / d)
  kxy <- exp(-d2(Xc, Xr) / d)
  k <- exp(-d2(Xr, X) / d)
  G <- kx %*% t(Ki)                 # row c: (Ki kx_c)'
  mui <- 1 + nug - rowSums(G * kx)
  A <- tcrossprod(G, k)             # k_i . Ki kx_c
  red <- (kxy - A)^2 / mui
  rowMeans(sweep(-scale * red, 2, 1 - vr, "+")^p)
}

flat_args <- function(w) {
  list(X = as.double(t(w$X)), n = nrow(w$X), m = ncol(w$X), Ki = as.double(t(w$Ki)),
       d = w$d, nug = w$nug, nc = nrow(w$Xc), Xc = as.double(t(w$Xc)), nr = nrow(w$Xr),
       Xr = as.double(t(w$Xr)), scale = 1, vr = rep(0, nrow(w$Xr)), p = w$p)
}

workload <- function(name, n, m, nr, nc, p, seed) {
  set.seed(seed)
  d <- 0.1 * m
  nug <- 1e-6
  X <- matrix(runif(n * m), n)
  list(name = name, X = X, Ki = design_inverse(X, d, nug), d = d, nug = nug,
       Xc = matrix(runif(nc * m), nc), Xr = matrix(runif(nr * m), nr), p = p)
}

workloads <- list(
  workload("A", n = 64, m = 4, nr = 16, nc = 20000, p = 1L, seed = 1),
  workload("B", n = 256, m = 8, nr = 64, nc = 4000, p = 1L, seed = 2),
  workload("C", n = 16, m = 2, nr = 256, nc = 20000, p = 2L, seed = 3)
)

cat(sprintf("BLAS: %s; OPENBLAS_NUM_THREADS=%s; %d repetitions, medians\n",
            sessionInfo()$BLAS, Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), reps))
path_names <- c("plain", "portable", "AVX2", "AVX-512")

for (w in workloads) {
  a <- flat_args(w)
  n <- nrow(w$X); nr <- nrow(w$Xr); nc <- nrow(w$Xc)
  nexp <- nr * n + nc * (n + nr)
  npow <- if (w$p %in% c(0L, 1L)) 0 else nc * nr
  methods <- list(
    `R .C` = function() alc(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, p = w$p),
    plain = function() do.call(.C, c(list("bench_plain"), a, list(alc = double(nc))))$alc,
    portable = function() {
      do.call(.C, c(list("bench_path", path = 2L), a, list(alc = double(nc))))$alc
    },
    algebra = function() alc_algebra(w$X, w$Ki, w$d, w$nug, w$Xc, w$Xr, 0, 1, w$p),
    floor = function() .C("bench_floor", as.double(nexp), as.double(npow), w$p, out = 0)$out
  )
  values <- lapply(methods, function(f) f())
  same <- identical(unname(values[["R .C"]]), values[["plain"]]) &&
    identical(values[["portable"]], values[["plain"]])
  gap <- max(abs(values[["algebra"]] - values[["plain"]]))
  times <- matrix(NA_real_, reps, length(methods), dimnames = list(NULL, names(methods)))
  for (r in seq_len(reps)) {
    for (k in names(methods)) times[r, k] <- system.time(methods[[k]]())[["elapsed"]]
  }
  med <- apply(times, 2, stats::median)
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
}
