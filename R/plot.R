# The diagnostics of a fit in base graphics: its leave-one-out predictions
# against the response, their standardised residuals against the
# predictions and on a normal QQ plot, and the predictive mean over one or
# two inputs (the others held at a point).

plot.corvane_gp <- function(x, which = 1:4, at = NULL, inputs = NULL, level = 0.95,
                            ask = prod(graphics::par("mfcol")) < length(which) &&
                              grDevices::dev.interactive(), ...) {
  check_which(which)
  check_number(level, "level", "one number between 0 and 1 (exclusive)",
               function(v) is.finite(v) && v > 0 && v < 1)
  m <- ncol(x$X)
  inputs <- check_inputs(inputs, m)
  at <- check_at(at, x)
  if (isTRUE(ask)) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  z <- stats::qnorm(0.5 + level / 2)
  pct <- paste0(format(100 * level), "%")
  if (any(which <= 3L)) {
    y <- as.double(fit_runs(x)$y)
    p <- loo(x, by = "run")
    sd <- sqrt(p$var + p$noise)
    res <- (y - p$mean) / sd
  }
  if (1L %in% which) {
    lo <- p$mean - z * sd
    hi <- p$mean + z * sd
    graphics::plot(y, p$mean, ylim = range(lo, hi), xlab = "response",
                   ylab = "leave-one-out mean",
                   main = sprintf("Leave-one-out predictions, %s intervals", pct), ...)
    graphics::segments(y, lo, y, hi, col = "grey55")
    graphics::points(y, p$mean, pch = 19, cex = 0.6)
    graphics::abline(0, 1, lty = 2)
  }
  if (2L %in% which) {
    graphics::plot(p$mean, res, xlab = "leave-one-out mean",
                   ylab = "standardised leave-one-out residual",
                   main = "Standardised leave-one-out residuals", ...)
    graphics::abline(h = c(-z, 0, z), lty = c(3, 2, 3))
  }
  if (3L %in% which) {
    stats::qqnorm(res, main = "Normal QQ plot of the standardised residuals",
                  ylab = "standardised leave-one-out residual", ...)
    graphics::abline(0, 1, lty = 2)
  }
  if (4L %in% which) plot_mean(x, inputs, at, level, pct, ...)
  invisible(x)
}

# The predictive mean over inputs[1] (a curve with its band and the runs) or
# over inputs[1:2] (an image with contours and the sites), the other inputs
# at `at`.
plot_mean <- function(fit, inputs, at, level, pct, ...) {
  runs <- fit_runs(fit)
  Xr <- runs$X
  box <- apply(Xr, 2L, range)
  m <- ncol(Xr)
  others <- setdiff(seq_len(m), inputs)
  slice <- if (length(others)) paste0(", ", paste(sprintf("x%d = %s", others,
                                                          format(signif(at[others], 3))),
                                                  collapse = ", ")) else ""
  label <- function(j) if (!is.null(colnames(Xr))) colnames(Xr)[j] else paste0("x", j)
  if (length(inputs) == 1L) {
    j <- inputs
    g <- seq(box[1L, j], box[2L, j], length.out = 201L)
    G <- matrix(at, length(g), m, byrow = TRUE)
    G[, j] <- g
    p <- predict(fit, G, interval = "confidence", level = level)
    graphics::plot(Xr[, j], runs$y, type = "n", ylim = range(p$lower, p$upper, runs$y),
                   xlab = label(j), ylab = "response",
                   main = sprintf("Predictive mean, %s interval%s", pct, slice), ...)
    graphics::polygon(c(g, rev(g)), c(p$lower, rev(p$upper)), col = "grey85", border = NA)
    graphics::lines(g, p$mean, lwd = 2)
    graphics::points(Xr[, j], runs$y, pch = 19, cex = 0.6)
  } else {
    j <- inputs[1L]
    k <- inputs[2L]
    g1 <- seq(box[1L, j], box[2L, j], length.out = 61L)
    g2 <- seq(box[1L, k], box[2L, k], length.out = 61L)
    G <- matrix(at, length(g1) * length(g2), m, byrow = TRUE)
    G[, j] <- rep(g1, times = length(g2))
    G[, k] <- rep(g2, each = length(g1))
    mean <- matrix(predict(fit, G)$mean, length(g1), length(g2))
    graphics::image(g1, g2, mean, col = grDevices::hcl.colors(40L, "YlOrRd", rev = TRUE),
                    xlab = label(j), ylab = label(k),
                    main = sprintf("Predictive mean%s", slice), ...)
    graphics::contour(g1, g2, mean, add = TRUE)
    graphics::points(fit$X[, j], fit$X[, k], pch = 19, cex = 0.6)
  }
}

check_which <- function(which) {
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(which != round(which)) ||
      any(which < 1 | which > 4))
    stop_arg("which", paste("whole numbers among 1:4 (1 leave-one-out predictions, 2 their",
                            "residuals, 3 their QQ plot, 4 the predictive mean)"))
  invisible(which)
}

# The inputs the predictive mean is drawn over: the first one or two by default.
check_inputs <- function(inputs, m) {
  if (is.null(inputs)) return(seq_len(min(m, 2L)))
  if (!is.numeric(inputs) || !length(inputs) || length(inputs) > 2L || anyNA(inputs) ||
      any(inputs != round(inputs)) || any(inputs < 1 | inputs > m) || anyDuplicated(inputs))
    stop_arg("inputs", sprintf("one or two distinct whole numbers among 1:%d (the inputs drawn)", m))
  as.integer(inputs)
}

# Where the inputs not drawn are held: the centre of the design's box by default.
check_at <- function(at, fit) {
  X <- fit_runs(fit)$X
  if (is.null(at)) return((apply(X, 2L, min) + apply(X, 2L, max)) / 2)
  if (!is.numeric(at) || !is.null(dim(at)) || length(at) != ncol(X) || !all(is.finite(at)))
    stop_arg("at", sprintf("a numeric vector of %d finite values, one per input", ncol(X)))
  as.double(at)
}
