# A linear trend against DiceKriging's km() with the same trend, side by side
# in one run: responses with a strong linear part in 3 and 6 inputs (a linear
# function plus a small wiggle), Latin-hypercube designs of 60 points,
# gp_fit(trend = ~ .) against km(~ ., nugget estimated) and gp_fit() with the
# constant mean, both families' Gaussian correlation. Held-out error (RMSE
# over the sd of the response inside the box) on 2000 uniform points inside
# the box [0, 1]^m and on 2000 in the band outside it, [1, 1.3]^m; medians
# over the designs, and the ratio to km()'s of each design's error. Fit time
# is the median per fit (noisy: other work may share the machine; the load
# is printed).
#
# Usage: Rscript bench/trend.R [designs] (10 by default, 2 on a quick pass).
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
designs <- repetitions(10L)
if (quick && !length(grep("^[0-9]+$", commandArgs(trailingOnly = TRUE)))) designs <- 2L

install_peer("DiceKriging")
suppressPackageStartupMessages(library(DiceKriging))
blas_threads(1L)
options(Corvane.threads = min(4L, cores))

cat(sprintf("CPU: %s; R %s; Corvane %s, DiceKriging %s; %d designs per case\n", cpu_name(),
            getRversion(), utils::packageVersion("Corvane"),
            utils::packageVersion("DiceKriging"), designs))
cat(sprintf("Load average at the start: %s\n\n", load_average()))

slopes <- c(3, -2, 1.5, 1, -2.5, 2)
response <- function(X) {
  m <- ncol(X)
  drop(X %*% slopes[seq_len(m)]) + 0.2 * sin(2 * pi * (X[, 1L] + X[, 2L])) +
    0.1 * cos(3 * X[, m])
}

one_design <- function(m, seed) {
  set.seed(seed)
  X <- lhs(60L, m, tries = 20L)
  colnames(X) <- paste0("x", seq_len(m))
  y <- response(X)
  inside <- matrix(stats::runif(2000 * m), ncol = m)
  outside <- 1 + 0.3 * matrix(stats::runif(2000 * m), ncol = m)
  colnames(inside) <- colnames(outside) <- colnames(X)
  y_in <- response(inside)
  y_out <- response(outside)
  scale <- stats::sd(y_in)
  err <- function(pred, truth) sqrt(mean((pred - truth)^2)) / scale
  out <- list()
  t0 <- now()
  uk <- suppressWarnings(gp_fit(X, y, trend = ~ .))
  t_uk <- now() - t0
  t0 <- now()
  ok <- suppressWarnings(gp_fit(X, y))
  t_ok <- now() - t0
  t0 <- now()
  km_fit <- suppressWarnings(km(~ ., design = data.frame(X), response = y, covtype = "gauss",
                                nugget.estim = TRUE, control = list(trace = FALSE)))
  t_km <- now() - t0
  kmp <- function(A) predict(km_fit, newdata = data.frame(A), type = "UK",
                             checkNames = FALSE)$mean
  rbind(uk = c(inside = err(predict(uk, inside)$mean, y_in),
               outside = err(predict(uk, outside)$mean, y_out), time = t_uk),
        constant = c(err(predict(ok, inside)$mean, y_in), err(predict(ok, outside)$mean, y_out),
                     t_ok),
        km = c(err(kmp(inside), y_in), err(kmp(outside), y_out), t_km))
}

rows <- list()
for (m in c(3L, 6L)) {
  runs <- lapply(seq_len(designs), function(s) one_design(m, 1000L * m + s))
  med <- function(method, col) stats::median(vapply(runs, function(r) r[method, col], 0))
  ratio <- function(method, col) stats::median(vapply(runs, function(r) r[method, col] /
                                                        r["km", col], 0))
  worst <- function(method, col) max(vapply(runs, function(r) r[method, col] / r["km", col], 0))
  for (method in c("uk", "constant", "km")) {
    rows[[length(rows) + 1L]] <- data.frame(
      m = m, method = c(uk = "gp_fit(trend = ~ .)", constant = "gp_fit() (constant mean)",
                        km = "km(~ .)")[[method]],
      inside = med(method, "inside"), outside = med(method, "outside"),
      inside_vs_km = ratio(method, "inside"), outside_vs_km = ratio(method, "outside"),
      worst_inside_vs_km = worst(method, "inside"), worst_outside_vs_km = worst(method, "outside"),
      fit_s = med(method, "time"))
  }
}
tab <- do.call(rbind, rows)
cat("Held-out RMSE / sd(y inside), medians over the designs; ratios to km()'s per design\n")
print(format(tab, digits = 3), row.names = FALSE)
cat(sprintf("\nLoad average at the end: %s\n", load_average()))
uk <- tab[tab$method == "gp_fit(trend = ~ .)", ]
cat("\nTarget: gp_fit(trend = ~ .)'s held-out error inside and outside at most km(~ .)'s\n")
for (i in seq_len(nrow(uk)))
  cat(sprintf("  m = %d: inside %.3f x km's (worst design %.3f), outside %.3f x (worst %.3f): %s\n",
              uk$m[i], uk$inside_vs_km[i], uk$worst_inside_vs_km[i], uk$outside_vs_km[i],
              uk$worst_outside_vs_km[i],
              if (uk$inside[i] <= tab$inside[tab$m == uk$m[i] & tab$method == "km(~ .)"] &&
                  uk$outside[i] <= tab$outside[tab$m == uk$m[i] & tab$method == "km(~ .)"])
                "met (medians)" else "NOT met (medians)"))

# ---- the criterion's cost with a trend (computed in R) beside the constant
# mean's native route, the same design and points, interleaved repetitions.
set.seed(77)
m <- 4L
X <- lhs(100L, m, tries = 5L)
y <- response(cbind(X, X)[, seq_len(m)])
fits <- list(constant = suppressWarnings(gp_fit(X, y)),
             trend = suppressWarnings(gp_fit(X, y, trend = ~ .)))
Xc <- matrix(stats::runif(1000 * m), ncol = m)
Xr <- matrix(stats::runif(500 * m), ncol = m)
reps_t <- sized(5L, 1L)
times <- matrix(NA_real_, reps_t, 4L,
                dimnames = list(NULL, c("alc_constant", "alc_trend", "box_constant", "box_trend")))
for (r in seq_len(reps_t)) {
  for (kind in c("constant", "trend")) {
    t0 <- now(); alc(fits[[kind]], Xc, Xr); times[r, paste0("alc_", kind)] <- now() - t0
    set.seed(r)
    t0 <- now(); next_points(fits[[kind]], Xref = Xr, q = 2)
    times[r, paste0("box_", kind)] <- now() - t0
  }
}
med_t <- apply(times, 2L, stats::median)
cat(sprintf(paste("\nThe criterion, n = 100, m = 4, %d threads, medians of %d (load %s):\n",
                  "  alc(fit), 1000 candidates x 500 reference points: constant %.4f s,",
                  "trend %.4f s (%.1f x)\n",
                  "  next_points(fit, q = 2) searching the box, 500 reference points:",
                  "constant %.3f s, trend %.3f s (%.1f x)\n"),
            getOption("Corvane.threads"), reps_t, load_average(), med_t[[1]], med_t[[2]],
            med_t[[2]] / med_t[[1]], med_t[[3]], med_t[[4]], med_t[[4]] / med_t[[3]]))
