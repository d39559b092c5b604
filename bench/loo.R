# Leave-one-out (`bash bench/run loo [repetitions]`): loo() in closed form
# against the n refits it stands for (gp_fit() on the other points with the
# fit's d and nug given), at n = 500 in 3 inputs: the times (loo() a median
# of the repetitions, the refits once) and their ratio, and the largest and
# the mean relative difference of their means and variances. Then the
# accuracy below a nugget of 1e-6, for each family at n = 100: the
# differences from the refits at nug = 1e-4 down to 1e-10.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(5L)
blas_threads(1L)
say_sources()
cat(sprintf("load average before: %s\n", load_average()))

f <- function(X) sin(3 * X[, 1]) + X[, 2] * X[, 3] + cos(2 * X[, 3])
refits <- function(fit, X, y) {
  out <- vapply(seq_len(nrow(X)), function(i) {
    r <- gp_fit(X[-i, , drop = FALSE], y[-i], d = fit$d, nug = fit$nug, kernel = fit$kernel)
    unlist(predict(r, X[i, , drop = FALSE]))
  }, c(mean = 0, var = 0))
  data.frame(mean = out[1L, ], var = out[2L, ])
}
rel <- function(a, b) c(max = max(abs(a - b) / abs(b)), mean = mean(abs(a - b)) / mean(abs(b)))

n <- sized(500L, 100L)
set.seed(1)
X <- lhs(n, 3L)
y <- f(X) + stats::rnorm(n, sd = 0.01)
fit <- gp_fit(X, y)
cat(sprintf("\nn = %d, 3 inputs, gauss; estimated d = %s, nug = %.3g\n", n,
            paste(format(signif(fit$d, 3)), collapse = " "), fit$nug))
t_loo <- stats::median(vapply(seq_len(reps), function(r) seconds(loo(fit)), 0))
t_ref <- seconds(ref <- refits(fit, X, y))
got <- loo(fit)
ratio <- t_ref / t_loo
cat(sprintf("loo(): %.4f s (median of %d); %d refits: %.2f s; ratio %.0f\n",
            t_loo, reps, n, t_ref, ratio))
cat(sprintf("relative difference: mean max %.2g, mean %.2g; var max %.2g, mean %.2g\n",
            rel(got$mean, ref$mean)[1], rel(got$mean, ref$mean)[2],
            rel(got$var, ref$var)[1], rel(got$var, ref$var)[2]))
target(sprintf("loo() against %d refits, speed-up", n), ratio, ">= 100", ratio >= 100)

cat("\nAccuracy against the refits by nugget, n = 100 (relative: largest over the points / mean)\n")
widths <- c(10L, 8L, 22L, 22L)
line(c("kernel", "nug", "mean", "var"), widths)
m <- 100L
set.seed(2)
X <- lhs(m, 3L)
y <- f(X)
for (kernel in c("gauss", "matern5_2", "matern3_2")) {
  for (nug in c(1e-4, 1e-6, 1e-8, 1e-10)) {
    fit <- tryCatch(gp_fit(X, y, d = c(1, 1, 1), nug = nug, kernel = kernel),
                    error = function(e) NULL)
    if (is.null(fit)) { line(c(kernel, format(nug), "no factor", "-"), widths); next }
    ref <- refits(fit, X, y)
    got <- loo(fit)
    a <- rel(got$mean, ref$mean)
    b <- rel(got$var, ref$var)
    line(c(kernel, format(nug), sprintf("%.1e / %.1e", a[1], a[2]),
           sprintf("%.1e / %.1e", b[1], b[2])), widths)
    if (nug >= 1e-6)
      target(sprintf("loo() %s nug %g: mean relative difference", kernel, nug),
             max(a[2], b[2]), "<= 1e-10", max(a[2], b[2]) <= 1e-10)
  }
}
cat(sprintf("load average after: %s\n\n", load_average()))
print_targets()
