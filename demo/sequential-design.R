## Sequential design on a 2-d test function.
##
## Start from a few points in [0, 1]^2; at each step compute the inverse
## correlation matrix of the design, score a candidate grid by the mean
## variance that would remain over the grid, and add the best candidate.
## vr is set to one minus the current predictive variance at each reference
## point, so that each value is the mean remaining variance itself (vr = 0
## would rank the candidates the same way).
## The criterion needs no responses, so none are simulated here. Prints the
## points chosen and writes the final criterion surface, with a colour key, to
## sequential-design.png in the working directory.
library(Corvane)

d <- 0.05                                   # lengthscale divisor
nug <- 1e-6                                 # nugget
steps <- 12
side <- seq(0, 1, length.out = 41)
grid <- as.matrix(expand.grid(x1 = side, x2 = side))

X <- rbind(c(0.1, 0.2), c(0.8, 0.15), c(0.35, 0.9), c(0.6, 0.55))
colnames(X) <- c("x1", "x2")
cat(sprintf("Start: %d points; %d candidates on a %d x %d grid, also the reference set.\n",
            nrow(X), nrow(grid), length(side), length(side)))

# Predictive variance (in correlation units) at the rows of Y.
variance <- function(Y, X, Ki) {
  s <- 0
  for (j in seq_len(ncol(X))) {
    t <- outer(Y[, j], X[, j], "-")
    s <- s + t * t
  }
  k <- exp(0 - s / d)
  1 + nug - rowSums((k %*% Ki) * k)
}

criterion <- function(X) {
  Ki <- design_inverse(X, d, nug)
  alc(X, Ki, d, nug, Xcand = grid, Xref = grid, vr = 1 - variance(grid, X, Ki))
}

chosen <- data.frame()
for (step in seq_len(steps)) {
  score <- criterion(X)
  best <- which.min(score)
  chosen <- rbind(chosen, data.frame(step = step, x1 = grid[best, 1], x2 = grid[best, 2],
                                     alc = score[best]))
  X <- rbind(X, grid[best, ])
}
print(chosen, digits = 4, row.names = FALSE)

## The criterion for the design as it stands now, and where the next point would go.
score <- criterion(X)
cat(sprintf("After %d steps: mean variance %.4f; the next point (%.3f, %.3f) would leave %.4f\n",
            steps, mean(variance(grid, X, design_inverse(X, d, nug))),
            grid[which.min(score), 1], grid[which.min(score), 2], min(score)))

png_file <- file.path(getwd(), "sequential-design.png")
grDevices::png(png_file, width = 720, height = 600)
z <- matrix(score, length(side))
cols <- grDevices::hcl.colors(64, "viridis")
graphics::layout(matrix(1:2, 1), widths = c(5, 1))
graphics::par(mar = c(6.5, 4.5, 4.5, 1))
graphics::image(side, side, z, col = cols, xlab = "x1", ylab = "x2", useRaster = TRUE,
                main = paste0("Mean remaining variance over the grid if a point were added there\n",
                              "(final design of ", nrow(X), " points, d = ", d, ")"))
n0 <- nrow(X) - steps
graphics::points(X[seq_len(n0), , drop = FALSE], pch = 22, cex = 2.2, bg = "white")
graphics::points(X[-seq_len(n0), , drop = FALSE], pch = 21, cex = 3, bg = "white")
graphics::text(X[-seq_len(n0), , drop = FALSE], labels = seq_len(steps), cex = 0.8, font = 2)
graphics::points(grid[which.min(score), , drop = FALSE], pch = 4, cex = 2.5, lwd = 4,
                 col = "red")
graphics::legend("bottom", inset = c(0, -0.2), xpd = TRUE, horiz = TRUE, bty = "n",
                 legend = c("start", "chosen at step k", "next"), pch = c(22, 21, 4),
                 pt.bg = "white", col = c("black", "black", "red"), pt.cex = c(1.5, 1.8, 1.5))
# The colour key.
graphics::par(mar = c(6.5, 1, 4.5, 4.5))
breaks <- seq(min(z), max(z), length.out = length(cols) + 1)
graphics::image(1, breaks[-1] - diff(breaks) / 2, matrix(breaks[-1], 1), col = cols,
                axes = FALSE, xlab = "", ylab = "", useRaster = TRUE)
graphics::axis(4, las = 1)
graphics::box()
invisible(grDevices::dev.off())
cat("Figure written to", png_file, "\n")
