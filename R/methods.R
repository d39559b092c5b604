# The methods of a fit for R's own generics, but predict() and update().

logLik.corvane_gp <- function(object, ...) {
  check_dots_empty(...)
  n <- length(object$y)
  z <- solve_lower(object$R, object$y - object$mu)
  count <- .subset2(object, "count")
  if (noise_known(object)) {
    # The runs' likelihood with their noise given (R/sites.R).
    runs <- object$runs
    model <- gp_model(runs$X, runs$y, object$kernel, object$iso, known = runs$noise)
    val <- state_loglik(list(R = object$R, res = z, tau2 = object$tau2), model, object$nug)
    n <- model$N
  } else if (is.null(count)) {
    val <- -0.5 * (n * own_log(2 * pi * object$tau2) + sum(z * z) / object$tau2) -
      sum(own_log(diag(object$R)))
  } else {
    # The N runs' likelihood from the sites' system (see R/sites.R).
    N <- length(object$runs$y)
    nug <- object$nug
    r <- .subset2(object, "shape")
    if (is.null(r)) r <- rep(1, n)
    quad <- ordered_sum(z * z) + ordered_sum(object$ss / r) / nug
    val <- -0.5 * (N * own_log(2 * pi * object$tau2) + quad / object$tau2) -
      ordered_sum(own_log(diag(object$R))) -
      0.5 * ((N - n) * own_log(nug) + ordered_sum(own_log(count) + (count - 1L) * own_log(r)))
    n <- N
  }
  # With the noise known, the nugget's estimate is tau2's: one parameter less.
  df <- mean_count(object) + (if (noise_known(object)) 0L else 1L) + estimated_count(object)
  structure(val, df = df, nobs = n, class = "logLik")
}

# How many parameters the likelihood search set: the ranges (one if shared)
# and the nugget.
estimated_count <- function(fit) {
  ranges <- if (fit$iso) 1L else length(fit$d)
  as.integer(fit$estimated[["d"]] * ranges + fit$estimated[["nug"]])
}

# The ranges as coef() names them: d for one shared range, else d1, d2, ...
fit_ranges <- function(fit) {
  if (fit$iso) c(d = fit$d[1L]) else stats::setNames(fit$d, paste0("d", seq_along(fit$d)))
}

coef.corvane_gp <- function(object, ...) {
  if (!is.null(.subset2(object, "trend")))
    return(c(object$beta, tau2 = object$tau2, fit_ranges(object), nug = object$nug))
  c(mu = object$mu, tau2 = object$tau2, fit_ranges(object), nug = object$nug)
}

# How many coefficients the mean has: 1 for mu, or the trend's.
mean_count <- function(fit) {
  F <- .subset2(fit, "F")
  if (is.null(.subset2(fit, "trend")) || is.null(F)) 1L else ncol(F)
}

# DiceKriging's theta for the ranges: its Gaussian correlation is
# exp(-sum (h_k / theta_k)^2 / 2), so d_k = 2 theta_k^2; its Matern ones take
# h_k / theta_k where these take h_k / sqrt(d_k), so d_k = theta_k^2.
peer_theta <- function(d, kernel) {
  if (kernel == "gauss") sqrt(d / 2) else sqrt(d)
}

kernel_label <- function(kernel) {
  switch(kernel,
         gauss = "Gaussian, exp(-sum_k (x_k - x'_k)^2 / d_k)",
         matern5_2 = paste("Matern 5/2, prod_k (1 + sqrt(5) a_k + 5 a_k^2 / 3) exp(-sqrt(5) a_k)",
                           "\n  with a_k = |x_k - x'_k| / sqrt(d_k)"),
         matern3_2 = paste("Matern 3/2, prod_k (1 + sqrt(3) a_k) exp(-sqrt(3) a_k)",
                           "\n  with a_k = |x_k - x'_k| / sqrt(d_k)"))
}

print.corvane_gp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Gaussian-process fit (Corvane): %s, %d input%s, kernel \"%s\"%s\n",
              size_label(x), ncol(x$X), if (ncol(x$X) == 1L) "" else "s", x$kernel,
              if (x$iso && ncol(x$X) > 1L) ", one range shared by the inputs" else ""))
  co <- coef(x)
  pm <- mean_count(x)
  nd <- length(co) - 2L - pm
  if (!is.null(.subset2(x, "trend")))
    cat(sprintf("  trend %s (coefficients by GLS)\n", paste(deparse(x$trend$formula), collapse = " ")))
  how <- c(rep("", pm), "", rep(if (x$estimated[["d"]]) " (estimated)" else " (given)", nd),
           if (x$estimated[["nug"]]) " (estimated)" else " (given)")
  values <- vapply(co, format, "", digits = digits)
  cat(paste0("  ", format(names(co)), " = ", values, how), sep = "\n")
  if (noise_known(x)) {
    v <- x$runs$noise
    cat(sprintf("  noise: known, variances from %s to %s over the runs (tau2 * nug = %s)\n",
                format(signif(min(v), digits)), format(signif(max(v), digits)),
                format(signif(x$noise$g, digits))))
  } else if (!is.null(.subset2(x, "noise"))) {
    cat(sprintf("  noise: varying over the inputs, nug times a shape from %s to %s at the sites\n",
                format(signif(min(x$shape), digits)), format(signif(max(x$shape), digits))))
  }
  cat(sprintf("  log-likelihood %s (df %d)\n", format(signif(as.numeric(logLik(x)), digits)),
              attr(logLik(x), "df")))
  invisible(x)
}

summary.corvane_gp <- function(object, ...) {
  check_dots_empty(...)
  co <- coef(object)
  pm <- mean_count(object)
  nd <- length(co) - 2L - pm
  box_d <- object$bounds$d
  lower <- c(rep(NA, pm), NA, box_d["lower", ], object$bounds$nug[[1L]])
  upper <- c(rep(NA, pm), NA, box_d["upper", ], object$bounds$nug[[2L]])
  est <- c(rep(TRUE, pm), TRUE, rep(object$estimated[["d"]], nd), object$estimated[["nug"]])
  lower[!est] <- upper[!est] <- NA
  # Closer than 0.1% (on the log scale) to a bound is worth a word.
  at <- rep("", length(co))
  box <- which(est & !is.na(lower))
  at[box][log(upper[box]) - log(co[box]) < 1e-3] <- "upper"
  at[box][log(co[box]) - log(lower[box]) < 1e-3] <- "lower"
  at[box][is.infinite(co[box])] <- "left out"
  theta <- c(rep(NA, pm), NA, peer_theta(co[pm + 1L + seq_len(nd)], object$kernel), NA)
  table <- data.frame(value = co, theta = theta, estimated = est, lower = lower,
                      upper = upper, at_bound = at, row.names = names(co))
  structure(list(n = nrow(object$X), m = ncol(object$X), kernel = object$kernel,
                 iso = object$iso, parameters = table, logLik = logLik(object),
                 search = object$search, y_range = range(fit_runs(object)$y),
                 size = size_label(object), count = .subset2(object, "count"),
                 trend = .subset2(object, "trend")$formula,
                 noise = noise_label(object)),
            class = "summary.corvane_gp")
}

# What summary() says of a noise that is not one nugget for every run.
noise_label <- function(fit) {
  if (noise_known(fit))
    return(paste("Noise: known run by run; nug is their noise scale g (the sites' geometric",
                 "mean) over tau2."))
  if (!is.null(.subset2(fit, "noise")))
    return("Noise: varying over the inputs, nug times a shape r(x) of geometric mean 1 at the sites.")
  NULL
}

print.summary.corvane_gp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Gaussian-process fit (Corvane): %s, %d inputs; y in [%s, %s]\n",
              if (is.null(x$size)) sprintf("%d points", x$n) else x$size, x$m,
              format(signif(x$y_range[1L], digits)), format(signif(x$y_range[2L], digits))))
  if (!is.null(x$count) && max(x$count) > 1L)
    cat(sprintf("Runs per site: min %d, median %s, max %d.\n", min(x$count),
                format(stats::median(x$count)), max(x$count)))
  cat(sprintf("Correlation: %s,\n  %s; nug on the diagonal; variance tau2.\n",
              kernel_label(x$kernel),
              if (x$iso) "one range d shared by the inputs" else "one range d_k per input"))
  if (!is.null(x$noise)) cat(x$noise, "\n", sep = "")
  cat(sprintf("theta: the ranges as DiceKriging's km() states them (%s).\n\n",
              if (x$kernel == "gauss") "d = 2 theta^2" else "d = theta^2"))
  if (!is.null(x$trend))
    cat(sprintf("Trend %s, its coefficients by generalised least squares.\n\n",
                paste(deparse(x$trend), collapse = " ")))
  print(x$parameters, digits = digits)
  ll <- x$logLik
  cat(sprintf("\nlog-likelihood %s, df %d, AIC %s\n", format(signif(as.numeric(ll), digits)),
              attr(ll, "df"), format(signif(-2 * as.numeric(ll) + 2 * attr(ll, "df"), digits))))
  s <- x$search
  if (!is.null(s) && s$starts == 0L)
    cat(sprintf("search: %s from the estimates before the update (%d evaluations, convergence code %d)\n",
                s$method, s$evaluations, s$convergence))
  if (!is.null(s) && s$starts > 0L)
    cat(sprintf(paste("search: likelihood at %d starts, then %s from %d of them%s",
                      "(%d evaluations, convergence code %d)\n"),
                s$starts, s$method, s$runs - isTRUE(s$refit),
                if (isTRUE(s$refit)) " and from the estimates before the update" else "",
                s$evaluations, s$convergence))
  invisible(x)
}

# "n points", or "N runs at n sites" with replicates.
size_label <- function(fit) {
  n <- nrow(fit$X)
  count <- .subset2(fit, "count")
  if (is.null(count) || length(fit$runs$y) == n) sprintf("%d points", n) else
    sprintf("%d runs at %d sites", length(fit$runs$y), n)
}
