# The fit workflow timed side by side in one run, with interleaved
# repetitions, medians and ratios: update() adding one point to a 2000-point
# design against a new design_inverse() with OpenBLAS on one thread and on all
# cores; next_points(q = 10) against the loops it replaces (ten rounds of
# alc() and update(), or of a new inverse and alc()), with OpenBLAS on all
# cores. The design's lengthscale, nugget and reference points are the size
# sweep's of bench/speed.R (d = 0.1, nug = 1e-5, nr = 100). Last, the
# measured ratios against the targets.
#
# Usage: Rscript bench/workflow.R [repetitions] (through bash bench/run
# workflow); CORVANE_BENCH_QUICK=1 runs one repetition.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(7L)
has_fit <- exists("gp_fit", ns)
blas_path <- check_openblas()
blas_threads(1L)
sweep_d <- 0.1
sweep_nug <- 1e-5
sweep_nr <- 100L

say_sources()
cat(sprintf("CPU: %s; %d cores; R %s; BLAS: %s\n", cpu_name(), cores, getRversion(), blas_path))
cat(sprintf("fit workflow (gp_fit): %s; %d repetitions, medians\n",
            if (has_fit) "present" else "absent", reps))
cat(sprintf("Load average at the start: %s (other work on the machine slows every method)\n\n",
            load_average()))

cat("== Fit workflow ==\n")
if (!has_fit) {
  cat("skipped: the package has no gp_fit() yet\n\n")
} else {
  fit_n <- 2000L
  fit_m <- 4L
  set.seed(7)
  Xf <- matrix(runif(fit_n * fit_m), fit_n)
  fun <- function(X) sin(2 * pi * X[, 1L]) + X[, 2L]^2 - X[, 3L] * X[, 4L]
  fit <- gp_fit(Xf, fun(Xf), d = sweep_d, nug = sweep_nug)
  xnew <- matrix(runif(fit_m), 1L)
  ynew <- fun(xnew)
  inverse <- function() design_inverse(rbind(Xf, xnew), sweep_d, sweep_nug)
  methods <- list(
    update = function() stats::update(fit, xnew, ynew),
    inv1 = inverse,
    invN = function() {
      blas_threads(cores)
      on.exit(blas_threads(1L))
      inverse()
    })
  res <- bench(methods, reps, budget = 60, pause = "invN")
  upd <- res$values$update
  gap <- max(abs(upd$Ki - res$values$inv1)) / max(abs(res$values$inv1))
  med <- res$median
  cat(sprintf("update() adds one point to a %d-point design (m = %d; medians of %d)\n",
              fit_n, fit_m, res$reps))
  cat(sprintf("  update()                         %9.4f s\n", med[["update"]]))
  cat(sprintf("  design_inverse(), OpenBLAS 1 thr %9.4f s   / update() %7.1f\n", med[["inv1"]],
              med[["inv1"]] / med[["update"]]))
  cat(sprintf("  design_inverse(), OpenBLAS %2d thr %8.4f s   / update() %7.1f\n", cores,
              med[["invN"]], med[["invN"]] / med[["update"]]))
  cat(sprintf("  updated Ki against design_inverse(): max difference %.2g relative to max |Ki|\n",
              gap))
  target("update() vs design_inverse() (OpenBLAS 1 thread), n = 2000",
         med[["inv1"]] / med[["update"]], ">= 20", med[["inv1"]] / med[["update"]] >= 20)
  target(sprintf("update() vs design_inverse() (OpenBLAS %d threads), n = 2000", cores),
         med[["invN"]] / med[["update"]], ">= 20", med[["invN"]] / med[["update"]] >= 20)
  target("updated Ki = design_inverse() to 1e-8 relative", gap, "<= 1e-8", gap <= 1e-8)

  q <- 10L
  nc_fit <- 500L
  Xcand <- matrix(runif(nc_fit * fit_m), nc_fit)
  Xref <- matrix(runif(sweep_nr * fit_m), sweep_nr)
  # What a user would write without next_points(): the criterion, the best
  # candidate, and the design grown by update() (no response is needed for
  # the variance: the current mean stands in) or by a new inverse.
  by_update <- function() {
    f <- fit
    left <- seq_len(nc_fit)
    pick <- integer(q)
    for (step in seq_len(q)) {
      best <- which.min(alc(f, Xcand[left, , drop = FALSE], Xref))
      pick[step] <- left[best]
      if (step < q) f <- stats::update(f, Xcand[left[best], , drop = FALSE], f$mu)
      left <- left[-best]
    }
    pick
  }
  by_inverse <- function() {
    Xd <- Xf
    left <- seq_len(nc_fit)
    pick <- integer(q)
    for (step in seq_len(q)) {
      Ki <- design_inverse(Xd, sweep_d, sweep_nug)
      best <- which.min(alc(Xd, Ki, sweep_d, sweep_nug, Xcand[left, , drop = FALSE], Xref))
      pick[step] <- left[best]
      Xd <- rbind(Xd, Xcand[left[best], , drop = FALSE])
      left <- left[-best]
    }
    pick
  }
  blas_threads(cores)
  methods <- list(next_points = function() next_points(fit, Xcand, Xref, q = q)$index,
                  by_update = by_update, by_inverse = by_inverse)
  res <- bench(methods, reps, budget = 90, pause = names(methods))
  blas_threads(1L)
  med <- res$median
  same <- identical(res$values$next_points, res$values$by_update) &&
    identical(res$values$next_points, res$values$by_inverse)
  one_alc <- bench(list(alc = function() alc(fit, Xcand, Xref)), reps, budget = 20)$median[[1L]]
  cat(sprintf(paste("next_points(q = %d): %d-point design, %d candidates, nr = %d; alc() and",
                    "OpenBLAS on %d threads (medians of %d)\n"),
              q, fit_n, nc_fit, sweep_nr, cores, res$reps))
  cat(sprintf("  next_points()                       %9.4f s\n", med[["next_points"]]))
  cat(sprintf("  %2d x (alc() + update())             %9.4f s   / next_points() %6.2f\n", q,
              med[["by_update"]], med[["by_update"]] / med[["next_points"]]))
  cat(sprintf("  %2d x (design_inverse() + alc())     %9.4f s   / next_points() %6.2f\n", q,
              med[["by_inverse"]], med[["by_inverse"]] / med[["next_points"]]))
  cat(sprintf("  one alc() on the %d candidates     %9.4f s   (x %d = %.4f s)\n", nc_fit,
              one_alc, q, q * one_alc))
  cat(sprintf("  the three pick the same points: %s\n\n", if (same) "yes" else "NO"))
  target("next_points(q = 10) / 10 x (alc() + update())",
         med[["next_points"]] / med[["by_update"]], "about 1 (<= 1.2)",
         med[["next_points"]] / med[["by_update"]] <= 1.2)
  target("10 new inverses / next_points(q = 10)", med[["by_inverse"]] / med[["next_points"]],
         "> 1", med[["by_inverse"]] / med[["next_points"]] > 1)
}

cat("== Targets ==\n")
print_targets()
cat(sprintf("\nLoad average at the end: %s; total %.0f s\n", load_average(),
            proc.time()[["elapsed"]] - started))
