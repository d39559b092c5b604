# Run by test-machines.R in child R processes, each under another exp of the
# C library, another BLAS or the portable path: fits of each family, their
# criterion, searches of the box and of a pool, predictions and local
# designs, fits of replicates and of a varying and a known noise with their
# intervals, leave-one-out and conditional draws, from the same data and
# seed. Writes
# every double of the results, as bytes, to the file named by its argument,
# and prints R's exp over some arguments (which the C library's variant
# decides) as a check that the variant was in force.
library(Corvane)
args <- commandArgs(trailingOnly = TRUE)
out_file <- args[[1]]
path <- if (length(args) > 1L) as.integer(args[[2]]) else 0L
if (path > 0L) invisible(.Call(Corvane:::C_alc_path_limit_R, path))
# The response takes no function of the C library (R's ^2 multiplies), so
# that the data are the same in every run.
f <- function(X) {
  u <- 2 * X[, 1] - 1
  X[, 2] * (1 + X[, 3]) - (X[, 4] - 0.3)^2 + u * (1 - u * u) * (3 - 2 * X[, 3])
}
set.seed(42)
m <- 4L
n <- 40L
X <- matrix(runif(n * m), ncol = m)
y <- f(X)
Xc <- matrix(runif(300 * m), ncol = m)
Xr <- matrix(runif(60 * m), ncol = m)
values <- list()
for (kernel in c("gauss", "matern5_2", "matern3_2")) {
  fit <- gp_fit(X, y, kernel = kernel)
  p <- predict(fit, Xc)
  set.seed(7)
  box <- next_points(fit, Xref = Xr, q = 2, threads = 2L)
  pool <- next_points(fit, Xc, Xr, q = 2, threads = 2L)
  up <- update(fit, as.matrix(box[, 1:m]), f(as.matrix(box[, 1:m])), refit = TRUE)
  values[[kernel]] <- c(fit$d, fit$nug, fit$mu, fit$tau2, alc(fit, Xc, Xr, threads = 2L),
                        p$mean, p$var, unlist(box), unlist(pool), up$d, up$nug)
}
# Replicates: 20 sites with 3 runs each, noise from whole-number arithmetic.
XR <- X[rep(1:20, each = 3L), ]
yR <- f(XR) + ((seq_len(60L) * 7919L) %% 13L - 6) / 60
fitR <- gp_fit(XR, yR)
pR <- predict(fitR, Xc, interval = "prediction")
set.seed(7)
poolR <- next_points(fitR, rbind(X[1:20, ], Xc), Xr, q = 3, threads = 2L)
boxR <- next_points(fitR, Xref = Xr, q = 2, threads = 2L)
upR <- update(fitR, X[1:2, ], f(X[1:2, ]))
fitV <- gp_fit(XR, yR * (1 + XR[, 1]), noise = "varying")
pV <- predict(fitV, Xc, interval = "prediction")
looR <- loo(fitR)
simR <- simulate(fitR, nsim = 3, seed = 11, newdata = Xc[1:15, ], noise = TRUE)
values$checks <- c(unlist(looR), unlist(loo(fitR, by = "site")), unlist(simR))
values$varying <- c(fitV$d, fitV$nug, fitV$tau2, fitV$shape, unlist(pV))
vK <- (1 + XR[, 1] + (seq_len(60L) %% 3L)) / 400
fitK <- gp_fit(XR, yR, noise = vK)
values$known <- c(fitK$d, fitK$nug, fitK$tau2, as.numeric(logLik(fitK)),
                  unlist(predict(fitK, Xc, interval = "prediction")), unlist(loo(fitK)),
                  unlist(next_points(fitK, rbind(X[1:20, ], Xc), Xr, q = 2, threads = 2L)))
values$replicates <- c(fitR$d, fitR$nug, fitR$mu, fitR$tau2, as.numeric(logLik(fitR)),
                       unlist(pR), unlist(poolR), unlist(boxR), upR$mu, upR$R)
set.seed(9)
XL <- matrix(runif(600 * m), ncol = m)
loc <- gp_local(XL, f(XL), Xc[1:20, ], size = 20, close = 100, threads = 2L,
                interval = "prediction")
values$local <- c(loc$mean, loc$var, loc$noise, loc$lower, loc$upper)
# Noisy runs: the local fits under their prior.
yN <- f(XL) + rnorm(nrow(XL), sd = 0.05 * sd(f(XL)))
loc <- gp_local(XL, yN, Xc[1:20, ], size = 20, close = 100, threads = 2L,
                interval = "prediction")
values$local_noisy <- c(loc$mean, loc$var, loc$noise, loc$lower, loc$upper)
writeBin(unlist(values, use.names = FALSE), out_file)
probe <- exp(-seq(0.001, 40, length.out = 20011))
cat(sprintf("libm %s\n", paste(sprintf("%a", probe[c(1:3, 9001:9003)]), collapse = " ")))
cat(sprintf("libm-digest %s\n", tools::md5sum({
  tf <- tempfile(); writeBin(probe, tf); tf })))
