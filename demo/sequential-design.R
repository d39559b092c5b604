## Sequential design of a computer experiment on a known test function.
##
## The simulator is f(u, v) = u exp(-u^2 - v^2) on [-2, 2]^2, a standard test
## function with a peak, a trough and flat regions; the design works on the
## unit square, mapped onto it. Start from 8 points (a Latin hypercube), fit
## the Gaussian process with one range per input (d1, d2) and the nugget
## estimated, then run rounds: choose a batch of 4 points with next_points()
## (the mean remaining variance over a reference grid, greedily), "run" them,
## and update the fit with refit = TRUE. Each round prints the estimates and
## the error on a test grid; last, the final design is fitted again with the
## Matern 5/2 family for comparison. Then a design in six inputs searched
## anywhere in the unit cube, and a stochastic simulator designed with
## replicates and a noise that varies.
## Writes sequential-design.png in the working directory: the criterion for
## the final design beside the final prediction error.
library(Corvane)

f <- function(x) {                          # the simulator, on [0, 1]^2
  u <- 4 * x[, 1] - 2; v <- 4 * x[, 2] - 2
  u * exp(-u^2 - v^2)
}

set.seed(8)
n0 <- 8
rounds <- 6
q <- 4
X <- cbind(x1 = (sample(n0) - runif(n0)) / n0, x2 = (sample(n0) - runif(n0)) / n0)
side <- seq(0, 1, length.out = 41)
cand <- as.matrix(expand.grid(x1 = side, x2 = side))      # candidates
ref <- cand[rowSums(round(cand * 40) %% 2) == 0, ]        # every other grid point
test_side <- seq(0.0125, 0.9875, length.out = 40)         # off the candidate grid
test <- as.matrix(expand.grid(x1 = test_side, x2 = test_side))
threads <- 2L

fit <- gp_fit(X, f(X))
row <- function(round, fit) {
  p <- predict(fit, test)
  data.frame(round = round, n = nrow(fit$X), d1 = fit$d[1], d2 = fit$d[2], nug = fit$nug,
             tau2 = fit$tau2,
             test_rmse = sqrt(mean((p$mean - f(test))^2)),
             mean_sd = sqrt(mean(p$var)))
}
cat(sprintf(paste("Start: %d points; each round adds %d of %d grid candidates,",
                  "scored over %d reference points.\n"), n0, q, nrow(cand), nrow(ref)))
table <- row(0L, fit)
batches <- list()
for (r in seq_len(rounds)) {
  batch <- next_points(fit, cand, ref, q = q, threads = threads)
  new <- cand[batch$index, , drop = FALSE]
  fit <- update(fit, new, f(new), refit = TRUE)
  batches[[r]] <- new
  table <- rbind(table, row(r, fit))
}
print(table, digits = 3, row.names = FALSE)

## The criterion for the final design: where a next point would go.
score <- alc(fit, cand, ref, threads = threads)
best <- cand[which.min(score), ]
cat(sprintf("Next point: (%.3f, %.3f), leaving a mean variance of %.3g (now %.3g).\n",
            best[1], best[2], min(score), mean(predict(fit, ref)$var)))

## The same design with the Matern 5/2 family, the better choice for a rough
## or noisy simulator (and better conditioned than the Gaussian); this one is
## smooth, so the Gaussian family suits it.
m52 <- gp_fit(fit$X, fit$y, kernel = "matern5_2")
rmse <- function(fit) sqrt(mean((predict(fit, test)$mean - f(test))^2))
cat(sprintf(paste("Final design with kernel = \"matern5_2\": d = %.3g, %.3g; test RMSE %.2g",
                  "(Gaussian %.2g); log-likelihood %.1f (Gaussian %.1f).\n"),
            m52$d[1], m52$d[2], rmse(m52), rmse(fit), logLik(m52), logLik(fit)))

png_file <- file.path(getwd(), "sequential-design.png")
grDevices::png(png_file, width = 1100, height = 520)
op <- graphics::par(no.readonly = TRUE)
graphics::layout(matrix(1:4, 1), widths = c(5, 1.3, 5, 1.3))
key <- function(z, col, label) {
  graphics::par(mar = c(4, 0.5, 4, 6.5))
  lev <- seq(min(z), max(z), length.out = length(col) + 1L)
  graphics::image(1, lev[-1] / 2 + lev[-length(lev)] / 2, matrix(lev[-1], 1), col = col,
                  axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1)
  graphics::mtext(label, side = 4, line = 5, cex = 0.8)
  graphics::box()
}
design <- function() {
  graphics::points(X, pch = 22, cex = 1.6, bg = "white")
  for (r in seq_along(batches))
    graphics::text(batches[[r]], labels = r, cex = 1, font = 2, col = "white")
}
col <- grDevices::hcl.colors(64, "viridis")
graphics::par(mar = c(4, 4, 4, 1))
graphics::image(side, side, matrix(score, length(side)), col = col, xlab = "x1", ylab = "x2",
                useRaster = TRUE,
                main = sprintf(paste0("Mean remaining variance if that candidate were added\n",
                                      "to the final design (n = %d, d = (%.3g, %.3g), nug = %.2g)"),
                               nrow(fit$X), fit$d[1], fit$d[2], fit$nug))
design()
graphics::points(best[1], best[2], pch = 4, cex = 2.5, lwd = 4, col = "red")
graphics::legend("bottomleft", bty = "n", text.col = "white", pch = c(22, NA, 4),
                 col = c("black", NA, "red"), pt.bg = "white",
                 legend = c("start", "k: chosen in round k", "next point"), cex = 0.9)
key(score, col, "mean remaining variance")
err <- abs(predict(fit, cand)$mean - f(cand))
ecol <- grDevices::hcl.colors(64, "YlOrRd", rev = TRUE)
graphics::par(mar = c(4, 4, 4, 1))
graphics::image(side, side, matrix(err, length(side)), col = ecol, xlab = "x1", ylab = "x2",
                useRaster = TRUE,
                main = sprintf("Absolute prediction error of the final fit\n(n = %d, test RMSE %.2g)",
                               nrow(fit$X), table$test_rmse[nrow(table)]))
graphics::points(X, pch = 22, cex = 1.6, bg = "white")
for (r in seq_along(batches)) graphics::text(batches[[r]], labels = r, cex = 1, font = 2)
key(err, ecol, "|predicted mean - f|")
graphics::par(op)
invisible(grDevices::dev.off())
cat("Figure written to", png_file, "\n")

## Anywhere in the box: a design in six inputs. Friedman's function has a
## ridge in x1 and x2, a bowl in x3, two linear inputs and nothing in x6, a
## dummy. next_points() without candidates searches the whole unit cube
## (many starts scored by the criterion, the best refined with its
## gradient). From a Latin hypercube of 24 points (4 per input), each round
## adds 4 points and refits. Beside it, a Latin
## hypercube of the same size, fitted the same way; the error is held out
## on 2000 uniform points (RMSE / sd).
friedman <- function(x) {
  10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] + 5 * x[, 5]
}
m5 <- 6L
lhs <- function(n) sapply(seq_len(m5), function(k) (sample(n) - runif(n)) / n)
set.seed(5)
held <- matrix(runif(2000 * m5), ncol = m5)
yheld <- friedman(held)
heldout <- function(fit) sqrt(mean((predict(fit, held)$mean - yheld)^2)) / sd(yheld)
X5 <- lhs(24L)
fit5 <- gp_fit(X5, friedman(X5))
rounds5 <- data.frame(round = 0L, n = nrow(X5), search = heldout(fit5), lhs = heldout(fit5))
# The fits may say that the dummy's range ran to its bound: that is what a
# dummy does, so their words are kept and shown once, after the table.
said <- character(0)
withCallingHandlers({
  for (r in 1:6) {
    picks <- next_points(fit5, q = 4, threads = threads)
    new <- as.matrix(picks[seq_len(m5)])
    fit5 <- update(fit5, new, friedman(new), refit = TRUE)
    Xl <- lhs(nrow(fit5$X))
    rounds5 <- rbind(rounds5, data.frame(round = r, n = nrow(fit5$X), search = heldout(fit5),
                                         lhs = heldout(gp_fit(Xl, friedman(Xl)))))
  }
}, warning = function(w) {
  said <<- union(said, conditionMessage(w))
  invokeRestart("muffleWarning")
})
cat("\nFriedman's function, 5 inputs and a dummy, in the unit cube: held-out error\n")
cat("(RMSE / sd) of the design searched in the box and of a Latin hypercube of its size\n")
print(rounds5, digits = 3, row.names = FALSE)
if (length(said)) cat(paste("The fits said:", said), sep = "\n")

## A stochastic simulator: every run at the same inputs gives another
## answer, and the noise grows 30-fold from left to right. The design starts
## from 12 sites with 4 runs each; each round chooses 8 runs by
## next_points() from a pool of new points and the design's own sites (a run
## at a site is a replicate there), fitted with noise = "varying". Beside
## it, a Latin hypercube of as many runs, 4 at each site. The error is held
## out on 2000 uniform points against the noiseless function, and the 95%
## prediction intervals are checked against 2000 new runs.
sim_mean <- function(x) sin(6 * x[, 1]) + cos(4 * x[, 2])
sim_sd <- function(x) 0.02 * exp(3.4 * x[, 1])
simulate_runs <- function(x) sim_mean(x) + rnorm(nrow(x), sd = sim_sd(x))
set.seed(29)
lhs2 <- function(n) cbind((sample(n) - runif(n)) / n, (sample(n) - runif(n)) / n)
S <- lhs2(12L)
XS <- S[rep(1:12, each = 4L), ]
fitS <- gp_fit(XS, simulate_runs(XS), noise = "varying")
pool <- lhs2(200L)
heldS <- matrix(runif(4000), ncol = 2)
rmseS <- function(fit) sqrt(mean((predict(fit, heldS)$mean - sim_mean(heldS))^2))
roundsS <- data.frame(round = 0L, runs = 48L, sites = 12L, replicates = 0L, rmse = rmseS(fitS))
for (r in 1:8) {
  picks <- next_points(fitS, rbind(pool, fitS$X), q = 8, threads = threads)
  new <- as.matrix(picks[1:2])
  fitS <- update(fitS, new, simulate_runs(new), refit = TRUE)
  roundsS <- rbind(roundsS, data.frame(round = r, runs = length(fitS$runs$y),
                                       sites = nrow(fitS$X), replicates = sum(picks$replicate),
                                       rmse = rmseS(fitS)))
}
SL <- lhs2(length(fitS$runs$y) %/% 4L)
XL <- SL[rep(seq_len(nrow(SL)), each = 4L), ]
fitL <- gp_fit(XL, simulate_runs(XL), noise = "varying")
cat("\nA stochastic simulator whose noise sd grows 30-fold along x1: each round's runs,\n")
cat("how many of them were replicates, and the held-out RMSE against the noiseless mean\n")
print(roundsS, digits = 3, row.names = FALSE)
cat(sprintf("A Latin hypercube of %d runs (%d sites x 4): held-out RMSE %.3g\n", nrow(XL),
            nrow(SL), rmseS(fitL)))
left <- fitS$X[, 1] < 0.5
cat(sprintf("Runs per site: %.1f where x1 < 0.5 (less noise), %.1f where x1 >= 0.5\n",
            mean(fitS$count[left]), mean(fitS$count[!left])))
newS <- simulate_runs(heldS)
band <- predict(fitS, heldS, interval = "prediction")
cat(sprintf("95%% prediction intervals cover %.1f%% of 2000 new runs; the estimated noise sd\n",
            100 * mean(newS >= band$lower & newS <= band$upper)),
    sprintf("is %.2f times the true one at the median site\n",
            stats::median(sqrt(predict(fitS, fitS$X, interval = "prediction")$noise) /
                            sim_sd(fitS$X))))
