# Redraws the README's figures from the sources benchmarked, `bash bench/run
# figure`: man/figures/sequential-design.png from the demo (run in a scratch
# folder; only its figure is kept), and beside it fit-diagnostics.png,
# plot() of a fit to a stochastic simulator with replicates and a noise that
# varies.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
out <- Sys.getenv("CORVANE_DEMO_FIGURE")
if (!nzchar(out)) stop("CORVANE_DEMO_FIGURE names no file (bench/run sets it)")
scratch <- tempfile("demo-")
dir.create(scratch)
old <- setwd(scratch)
demo("sequential-design", package = "Corvane", ask = FALSE, echo = FALSE)
setwd(old)
if (!file.copy(file.path(scratch, "sequential-design.png"), out, overwrite = TRUE))
  stop("could not write ", out)
cat(sprintf("figure written to %s\n", out))

f <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
set.seed(31)
S <- cbind((sample(40) - runif(40)) / 40, (sample(40) - runif(40)) / 40)
X <- S[rep(1:40, each = 5L), ]
y <- f(X) + rnorm(nrow(X), sd = 0.02 * exp(3.4 * X[, 1]))
fit <- gp_fit(X, y, noise = "varying")
diagnostics <- file.path(dirname(out), "fit-diagnostics.png")
grDevices::png(diagnostics, width = 900, height = 760, res = 110)
graphics::par(mfrow = c(2, 2))
plot(fit, ask = FALSE)
invisible(grDevices::dev.off())
cat(sprintf("figure written to %s\n", diagnostics))
