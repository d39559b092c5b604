# Fit quality and fit speed against DiceKriging's km(), side by side in one
# run. Run through bench/run (`bash bench/run quality [repetitions]`), which
# installs the package and RhpcBLASctl first; DiceKriging, a peer for this
# comparison only, is installed from CRAN into the same temporary library
# when no library has it.
#
# 1. The quality table: four standard test functions (Branin 2-d, Hartmann
#    3-d, OTL circuit 6-d, borehole 8-d, each with its inputs mapped to the
#    unit cube), maximin Latin-hypercube designs of 10 and 20 points per
#    input, the Gaussian and Matern 5/2 families. For each: gp_fit() with one
#    range per input (the default) and with one shared range (iso = TRUE),
#    against km() with one range per input and with one shared range, each
#    with a constant trend and an estimated nugget. Held-out error (RMSE / sd
#    of the response on 2000 uniform points), log-likelihood and fit time
#    (median of interleaved repetitions).
#    The two packages' log-likelihoods are the same function of the same
#    data and model: km's C = sd2 R + nugget I is gp_fit()'s tau2 (K + nug I)
#    with tau2 = sd2, nug = nugget / sd2, d_k = 2 theta_k^2 (Gaussian) or
#    theta_k^2 (Matern). The run checks it: gp_fit() with km's estimates
#    given must report km's log-likelihood.
# 2. Speed: a fit with one range per input at n = 500 and 1000 (4 inputs)
#    against km() with the same family, OpenBLAS on one thread and on all
#    cores; update(refit = TRUE) with one new point at n = 500 against a fit
#    from scratch, for every family.
# Last, the measured ratios against the targets.
#
# Usage: Rscript bench/quality.R [repetitions] (3 by default; the fits at
# n = 1000 take at most 2). CORVANE_BENCH_QUICK=1: one repetition, the designs
# of 10 points per input and the speed at n = 200 alone.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(3L)

install_peer("DiceKriging")
suppressPackageStartupMessages(library(DiceKriging))

blas_threads(1L)
fit_args <- names(formals(gp_fit))
has_families <- all(c("kernel", "iso") %in% fit_args)

say_sources()
cat(sprintf("CPU: %s; %d cores; R %s; BLAS: %s%s\n", cpu_name(), cores, getRversion(),
            extSoftVersion()[["BLAS"]],
            if (has_blasctl) "" else " (RhpcBLASctl missing: its own thread count)"))
cat(sprintf("Corvane %s, DiceKriging %s; gp_fit(%s); %d repetitions, medians\n",
            utils::packageVersion("Corvane"), utils::packageVersion("DiceKriging"),
            paste(fit_args, collapse = ", "), reps))
cat(sprintf("Load average at the start: %s\n\n", load_average()))

# ---- test functions, on the unit cube

scale_to <- function(X, lower, upper)
  sweep(sweep(X, 2L, upper - lower, `*`), 2L, lower, `+`)

branin <- function(X) {
  x1 <- 15 * X[, 1L] - 5
  x2 <- 15 * X[, 2L]
  (x2 - 5.1 / (4 * pi^2) * x1^2 + 5 / pi * x1 - 6)^2 + 10 * (1 - 1 / (8 * pi)) * cos(x1) + 10
}

hartmann3 <- function(X) {
  alpha <- c(1, 1.2, 3, 3.2)
  A <- rbind(c(3, 10, 30), c(0.1, 10, 35), c(3, 10, 30), c(0.1, 10, 35))
  P <- 1e-4 * rbind(c(3689, 1170, 2673), c(4699, 4387, 7470), c(1091, 8732, 5547),
                    c(381, 5743, 8828))
  out <- double(nrow(X))
  for (i in 1:4) out <- out - alpha[i] * exp(-colSums(A[i, ] * (t(X) - P[i, ])^2))
  out
}

# The output voltage of an OTL push-pull circuit (Ben-Ari and Steinberg 2007):
# Rb1, Rb2, Rf, Rc1, Rc2, beta.
otl_circuit <- function(X) {
  Z <- scale_to(X, c(50, 25, 0.5, 1.2, 0.25, 50), c(150, 70, 3, 2.5, 1.2, 300))
  Rb1 <- Z[, 1L]; Rb2 <- Z[, 2L]; Rf <- Z[, 3L]; Rc1 <- Z[, 4L]; Rc2 <- Z[, 5L]; b <- Z[, 6L]
  Vb1 <- 12 * Rb2 / (Rb1 + Rb2)
  g <- b * (Rc2 + 9)
  (Vb1 + 0.74) * g / (g + Rf) + 11.35 * Rf / (g + Rf) + 0.74 * Rf * g / ((g + Rf) * Rc1)
}

# The water flow through a borehole (Harper and Gupta 1983): rw, r, Tu, Hu,
# Tl, Hl, L, Kw.
borehole <- function(X) {
  Z <- scale_to(X, c(0.05, 100, 63070, 990, 63.1, 700, 1120, 9855),
                c(0.15, 50000, 115600, 1110, 116, 820, 1680, 12045))
  rw <- Z[, 1L]; r <- Z[, 2L]; Tu <- Z[, 3L]; Hu <- Z[, 4L]
  Tl <- Z[, 5L]; Hl <- Z[, 6L]; L <- Z[, 7L]; Kw <- Z[, 8L]
  lr <- log(r / rw)
  2 * pi * Tu * (Hu - Hl) / (lr * (1 + 2 * L * Tu / (lr * rw^2 * Kw) + Tu / Tl))
}

problems <- list(
  list(name = "Branin", fun = branin, m = 2L),
  list(name = "Hartmann", fun = hartmann3, m = 3L),
  list(name = "OTL circuit", fun = otl_circuit, m = 6L),
  list(name = "borehole", fun = borehole, m = 8L))

# The designs: maximin Latin hypercubes, the best of 25 random ones
# (bench/helpers.R's lhs()).
lhs_tries <- 25L

# ---- the fits

families <- c("gauss", "matern5_2")
methods <- c(sep = "gp_fit()", iso = "gp_fit(iso = TRUE)", km_sep = "km()",
             km_iso = "km(iso = TRUE)")

# km()'s parameters in gp_fit()'s terms: d_k = 2 theta_k^2 for the Gaussian
# family (exp(-h^2 / (2 theta^2))), theta_k^2 for the Matern ones.
km_d <- function(model, family) {
  theta <- model@covariance@range.val
  if (family == "gauss") 2 * theta * theta else theta * theta
}
km_nug <- function(model) model@covariance@nugget / model@covariance@sd2

# Each fit returns a common record; warnings are counted and kept quiet, and
# an error gives NA values (with the message) instead of stopping the run.
quietly <- function(expr) {
  warned <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) structure(list(message = conditionMessage(e)),
                                                  class = "fit_error")),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warned)
}

corvane_fit <- function(X, y, family, iso) {
  if (has_families) gp_fit(X, y, kernel = family, iso = iso)
  else if (family == "gauss" && iso) gp_fit(X, y)
  else structure(list(message = "not supported by this gp_fit()"), class = "fit_error")
}

km_fit <- function(X, y, family, iso, seed) {
  set.seed(seed)  # km() draws its starting points at random
  DiceKriging::km(~1, design = data.frame(X), response = y, covtype = family,
                  nugget.estim = TRUE, iso = iso, control = list(trace = FALSE))
}

fit_method <- function(method, X, y, family, seed) {
  switch(method,
         sep = function() corvane_fit(X, y, family, iso = FALSE),
         iso = function() corvane_fit(X, y, family, iso = TRUE),
         km_sep = function() km_fit(X, y, family, iso = FALSE, seed),
         km_iso = function() km_fit(X, y, family, iso = TRUE, seed))
}

fit_predict <- function(fit, Xt) {
  if (inherits(fit, "km"))
    DiceKriging::predict(fit, newdata = data.frame(Xt), type = "UK", checkNames = FALSE,
                         se.compute = FALSE, light.return = TRUE)$mean
  else predict(fit, Xt)$mean
}
fit_loglik <- function(fit) if (inherits(fit, "km")) fit@logLik else as.numeric(logLik(fit))

# Times the methods side by side: each repetition runs every method once, in
# turn; the first repetition also gives each method's value and warnings.
# Returns the median seconds, the values and the warnings.
side_by_side <- function(fns, reps, before = NULL) {
  times <- matrix(NA_real_, reps, length(fns), dimnames = list(NULL, names(fns)))
  values <- list()
  warned <- list()
  for (r in seq_len(reps)) {
    for (k in names(fns)) {
      if (!is.null(before)) before()
      t0 <- proc.time()[["elapsed"]]
      out <- quietly(fns[[k]]())
      times[r, k] <- proc.time()[["elapsed"]] - t0
      if (r == 1L) {
        values[k] <- list(out$value)
        warned[k] <- list(out$warnings)
      }
    }
  }
  list(median = apply(times, 2L, stats::median), values = values, warnings = warned,
       reps = reps)
}

failed <- function(fit) inherits(fit, "fit_error")

# ---- 1. the quality table

cat("== Fit quality: held-out RMSE / sd (2000 uniform points), log-likelihood, fit time ==\n")
cat("Constant trend, estimated nugget; one range per input (sep) or one shared (iso).\n")
table_reps <- min(reps, 3L)
rows <- list()
warn_log <- character()
check_gap <- NA_real_
check_worst <- ""
for (pi_ in seq_along(problems)) {
  pr <- problems[[pi_]]
  set.seed(1000 + pi_)
  Xt <- matrix(stats::runif(2000L * pr$m), ncol = pr$m)
  yt <- pr$fun(Xt)
  sd_t <- stats::sd(yt)
  for (per in sized(c(10L, 20L), 10L)) {
    n <- per * pr$m
    set.seed(100 * pi_ + per)
    X <- lhs(n, pr$m, tries = lhs_tries)
    y <- pr$fun(X)
    for (family in families) {
      seed <- 10000 + 100 * pi_ + per
      fns <- lapply(stats::setNames(names(methods), names(methods)),
                    function(k) fit_method(k, X, y, family, seed))
      res <- side_by_side(fns, table_reps)
      row <- list(problem = pr$name, m = pr$m, n = n, family = family)
      for (k in names(methods)) {
        fit <- res$values[[k]]
        ok <- !failed(fit)
        row[[paste0("err_", k)]] <- if (ok) sqrt(mean((fit_predict(fit, Xt) - yt)^2)) / sd_t
                                    else NA_real_
        row[[paste0("ll_", k)]] <- if (ok) fit_loglik(fit) else NA_real_
        row[[paste0("time_", k)]] <- if (ok) res$median[[k]] else NA_real_
        row[[paste0("warn_", k)]] <- length(res$warnings[[k]]) > 0L
        what <- sprintf("%s n = %d %s %s", pr$name, n, family, methods[[k]])
        if (!ok) warn_log <- c(warn_log, sprintf("%s: failed: %s", what, fit$message))
        for (w in unique(res$warnings[[k]]))
          warn_log <- c(warn_log, sprintf("%s: %s", what, w))
        # The same likelihood: gp_fit() at km's estimates.
        if (ok && inherits(fit, "km") && (has_families || (family == "gauss" &&
                                                          k == "km_iso"))) {
          d <- km_d(fit, family)
          given <- list(X, y, d = if (k == "km_iso") d[[1L]] else d, nug = km_nug(fit))
          if (has_families) given$kernel <- family
          at <- quietly(do.call(gp_fit, given))$value
          gap <- if (failed(at)) Inf else abs(fit_loglik(at) - fit@logLik)
          if (is.na(check_gap) || gap > check_gap) {
            check_gap <- gap
            check_worst <- what
          }
        }
      }
      rows[[length(rows) + 1L]] <- row
      cat(sprintf("  %-11s m = %d n = %3d %-9s done (%.0f s so far)\n", pr$name, pr$m, n,
                  family, proc.time()[["elapsed"]] - started))
    }
  }
}
tab <- do.call(rbind, lapply(rows, as.data.frame))

fmt_err <- function(x) ifelse(is.na(x), "–", formatC(x, digits = 2, format = "g",
                                                      flag = "#"))
fmt_ll <- function(x) ifelse(is.na(x), "–", sprintf("%.1f", x))
fmt_time <- function(x) ifelse(is.na(x), "–", ifelse(x < 0.1, sprintf("%.3f", x),
                                                      sprintf("%.2f", x)))
# One cell per package and measure: one range per input, then one shared.
pair <- function(r, what, a, b, fmt, marks = FALSE) {
  cell <- function(k) {
    v <- fmt(r[[paste0(what, "_", k)]])
    if (marks && r[[paste0("warn_", k)]]) paste0(v, "*") else v
  }
  paste(cell(a), "/", cell(b))
}
cat(sprintf(paste0("\nEach cell: one range per input / one shared range (iso = TRUE). Time: ",
                   "median of %d, seconds. * = the fit warned, see below.\n\n"), table_reps))
cat(paste("| function | m | n | family | RMSE/sd gp_fit() | RMSE/sd km() |",
          "logLik gp_fit() | logLik km() | time gp_fit() | time km() |\n"))
cat(paste0("|", strrep("---|", 10L), "\n"))
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cells <- c(r$problem, r$m, r$n, r$family,
             pair(r, "err", "sep", "iso", fmt_err, TRUE),
             pair(r, "err", "km_sep", "km_iso", fmt_err, TRUE),
             pair(r, "ll", "sep", "iso", fmt_ll), pair(r, "ll", "km_sep", "km_iso", fmt_ll),
             pair(r, "time", "sep", "iso", fmt_time),
             pair(r, "time", "km_sep", "km_iso", fmt_time))
  cat(paste0("| ", paste(cells, collapse = " | "), " |\n"))
}
if (length(warn_log)) {
  cat("\nWarnings and failures:\n")
  cat(paste0("  ", unique(warn_log), "\n"), sep = "")
}

ratio_err <- tab$err_sep / tab$err_km_sep
ll_gap <- tab$ll_sep - tab$ll_km_sep
iso_gap <- tab$ll_iso - tab$ll_km_iso
time_ratio <- tab$time_sep / tab$time_km_sep
summ <- function(x) if (all(is.na(x))) "–" else
  sprintf("median %.3g, range %.3g to %.3g", stats::median(x, na.rm = TRUE),
          min(x, na.rm = TRUE), max(x, na.rm = TRUE))
cat("\nOver the table:\n")
cat(sprintf("  held-out error, gp_fit() / km(), one range per input: %s\n", summ(ratio_err)))
cat(sprintf("  held-out error, gp_fit(iso = TRUE) / km(iso = TRUE): %s\n",
            summ(tab$err_iso / tab$err_km_iso)))
cat(sprintf("  log-likelihood, gp_fit() - km(), one range per input: %s\n", summ(ll_gap)))
cat(sprintf("  log-likelihood, gp_fit(iso = TRUE) - km(iso = TRUE): %s\n", summ(iso_gap)))
cat(sprintf("  fit time, gp_fit() / km(), one range per input: %s\n", summ(time_ratio)))
cat(sprintf("  fit time, gp_fit(iso = TRUE) / km(iso = TRUE): %s\n",
            summ(tab$time_iso / tab$time_km_iso)))
cat(sprintf(paste("  the same likelihood: gp_fit() given km's estimates reproduces km's",
                  "log-likelihood to %.2g (largest difference: %s)\n\n"), check_gap,
            if (nzchar(check_worst)) check_worst else "–"))

worst <- function(x) if (all(is.na(x))) NA_real_ else min(x, na.rm = TRUE)
ll_tol <- 1e-3
target("table: log-likelihood gp_fit() - km(), one range per input, worst case",
       worst(ll_gap), sprintf(">= -%g", ll_tol), worst(ll_gap) >= -ll_tol)
target("table: log-likelihood gp_fit(iso) - km(iso), worst case", worst(iso_gap),
       sprintf(">= -%g", ll_tol), worst(iso_gap) >= -ll_tol)
target("table: km's log-likelihood reproduced by gp_fit() at km's estimates", check_gap,
       "<= 1e-6", check_gap <= 1e-6)

# ---- 2. speed

cat("== Fit speed: one range per input, 4 inputs ==\n")
speed_fun <- function(X) sin(2 * pi * X[, 1L]) + X[, 2L]^2 - X[, 3L] * X[, 4L]
speed_noise <- 0.02
cat(sprintf(paste("y = sin(2 pi x1) + x2^2 - x3 x4 + N(0, %g^2) on uniform points in [0, 1]^4;",
                  "gp_fit() with its default threads (%d)\n"), speed_noise,
            Corvane:::default_threads()))
speed <- list()
for (n in sized(c(500L, 1000L), 200L)) {
  set.seed(n)
  X <- matrix(stats::runif(n * 4L), n)
  y <- speed_fun(X) + stats::rnorm(n, sd = speed_noise)
  nreps <- if (n >= 1000L) min(reps, 2L) else reps
  for (family in families) {
    for (blas in unique(c(1L, cores))) {
      fns <- list(gp_fit = fit_method("sep", X, y, family, 0),
                  km = fit_method("km_sep", X, y, family, 5000 + n))
      res <- side_by_side(fns, nreps, before = function() {
        blas_threads(blas)
        Sys.sleep(if (blas > 1L) 0.2 else 0)
      })
      blas_threads(1L)
      ll <- vapply(res$values, function(f) if (failed(f)) NA_real_ else fit_loglik(f), 0)
      med <- ifelse(is.na(ll), NA_real_, res$median[names(ll)])
      s <- list(n = n, family = family, blas = blas, gp = med[["gp_fit"]],
                km = med[["km"]], ll_gp = ll[["gp_fit"]], ll_km = ll[["km"]],
                reps = nreps, warn = unlist(res$warnings))
      speed[[length(speed) + 1L]] <- s
      cat(sprintf(paste("  n = %4d %-9s OpenBLAS %2d thr: gp_fit() %7.2f s, km() %7.2f s,",
                        "ratio %.3f; logLik %.2f vs %.2f (medians of %d)\n"),
                  n, family, blas, s$gp, s$km, s$gp / s$km, s$ll_gp, s$ll_km, nreps))
      for (w in unique(s$warn)) cat(sprintf("    warning: %s\n", w))
      target(sprintf("fit time gp_fit() / km(), n = %d, %s, OpenBLAS %d thr", n, family, blas),
             s$gp / s$km, "<= 0.5", s$gp / s$km <= 0.5)
      target(sprintf("log-likelihood gp_fit() - km(), n = %d, %s, OpenBLAS %d thr", n, family,
                     blas), s$ll_gp - s$ll_km, sprintf(">= -%g", ll_tol),
             s$ll_gp - s$ll_km >= -ll_tol)
    }
  }
}

cat("\nMarkdown table:\n\n")
cat(paste("| n | family | OpenBLAS threads | gp_fit() seconds | km() seconds | gp_fit() ÷ km() |",
          "logLik gp_fit() | logLik km() |\n"))
cat("|---|---|---|---|---|---|---|---|\n")
for (s in speed)
  cat(sprintf("| %d | %s | %d | %.2f | %.2f | %.3f | %.1f | %.1f |\n", s$n, s$family, s$blas,
              s$gp, s$km, s$gp / s$km, s$ll_gp, s$ll_km))

cat("\n== Refit: update(refit = TRUE) with one new point at n = 500, against a new fit ==\n")
refits <- list()
set.seed(500)
X <- matrix(stats::runif(500L * 4L), 500L)
y <- speed_fun(X) + stats::rnorm(500L, sd = speed_noise)
xnew <- matrix(stats::runif(4L), 1L)
ynew <- speed_fun(xnew) + stats::rnorm(1L, sd = speed_noise)
# Every family of gp_fit() (the tables above keep to two).
refit_families <- if (has_families) Corvane:::kernels else "gauss"
for (family in refit_families) {
  base <- corvane_fit(X, y, family, iso = FALSE)
  if (failed(base)) {
    cat(sprintf("  %s: the fit failed: %s\n", family, base$message))
    next
  }
  fns <- list(refit = function() stats::update(base, xnew, ynew, refit = TRUE),
              scratch = function() corvane_fit(rbind(X, xnew), c(y, ynew), family, FALSE))
  res <- side_by_side(fns, reps)
  ll <- vapply(res$values, fit_loglik, 0)
  r <- res$median[["refit"]] / res$median[["scratch"]]
  cat(sprintf(paste("  %-9s update(refit = TRUE) %6.3f s, gp_fit() from scratch %6.3f s,",
                    "ratio %.3f; logLik %.3f vs %.3f (medians of %d)\n"), family,
              res$median[["refit"]], res$median[["scratch"]], r, ll[["refit"]],
              ll[["scratch"]], reps))
  for (w in unique(unlist(res$warnings))) cat(sprintf("    warning: %s\n", w))
  refits[[family]] <- list(refit = res$median[["refit"]], scratch = res$median[["scratch"]],
                           ll = ll)
  target(sprintf("update(refit = TRUE) / new fit, n = 500, %s", family), r, "<= 0.5",
         r <= 0.5)
}

if (length(refits)) {
  cat("\nMarkdown table:\n\n")
  cat(paste("| family | update(refit = TRUE) seconds | new fit seconds | ratio |",
            "logLik refit | logLik new fit |\n"))
  cat("|---|---|---|---|---|---|\n")
  for (family in names(refits)) {
    r <- refits[[family]]
    cat(sprintf("| %s | %.3f | %.3f | %.3f | %.2f | %.2f |\n", family, r$refit, r$scratch,
                r$refit / r$scratch, r$ll[["refit"]], r$ll[["scratch"]]))
  }
}

# ---- targets

cat("\n== Targets ==\n")
print_targets(70L)
cat(sprintf("\nLoad average at the end: %s; total %.0f s\n", load_average(),
            proc.time()[["elapsed"]] - started))
