# Joint draws of a fit's process at new points, in stats::simulate()'s
# conventions. The covariance of the latent process at the rows of newdata
# given the data is tau2 (C** - S'S), S = R^-T k* (k* the points'
# correlations with the sites), or tau2 C** unconditionally; a new run's
# noise adds tau2 nug r(x) on the diagonal. With its upper factor L (cov =
# L'L), each draw is mean + L'z for z standard normal from R's generator.
# Every sum runs through the package's own algebra, in its fixed order, so a
# seed gives the same bits on every machine.

simulate.corvane_gp <- function(object, nsim = 1, seed = NULL, newdata, cond = TRUE,
                                noise = FALSE, ...) {
  check_dots_empty(...)
  check_nsim(nsim)
  if (!isTRUE(cond) && !isFALSE(cond)) stop_arg("cond", "TRUE or FALSE")
  if (!isTRUE(noise) && !isFALSE(noise)) stop_arg("noise", "TRUE or FALSE")
  if (missing(newdata)) newdata <- object$X
  check_design(newdata, "newdata", min_rows = 1L, m = ncol(object$X))
  nsim <- as.integer(nsim)
  L <- simulate_factor(object, newdata, cond, noise)
  mean <- if (cond) predict(object, newdata)$mean else
    if (is.null(.subset2(object, "trend"))) rep(object$mu, nrow(newdata)) else
      trend_at(object, newdata)

  # The generator's state, as stats::simulate() keeps it.
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    RNGstate <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    R.seed <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    RNGstate <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", R.seed, envir = .GlobalEnv))
  }
  m <- nrow(newdata)
  # One column of m normal draws per simulation, as simulate.lm() draws them.
  tZ <- t(matrix(stats::rnorm(m * nsim), m, nsim))
  # Row k of L'Z is Z' L[, k]: one product per point, each over the nsim draws.
  draws <- matrix(0, nsim, m)
  for (k in seq_len(m)) draws[, k] <- mean[k] + mat_vec(tZ, L[, k])
  if (!all(is.finite(draws)))
    stop("The draws are not finite: the fit's variance or mean is not finite.", call. = FALSE)
  val <- as.data.frame(t(draws))
  names(val) <- paste0("sim_", seq_len(nsim))
  if (!is.null(rownames(newdata))) row.names(val) <- rownames(newdata)
  attr(val, "seed") <- RNGstate
  val
}

check_nsim <- function(nsim) {
  check_number(nsim, "nsim", "one whole number of at least 1",
               function(v) is.finite(v) && v >= 1 && v == round(v) &&
                 v <= .Machine$integer.max)
}

# The covariance of the draws at the rows of Xs and its upper factor.
simulate_covariance <- function(fit, Xs, cond = TRUE, noise = FALSE) {
  Css <- design_correlation(fit_space(fit, Xs), kernel_code(fit$kernel), fit_space_d(fit))
  if (cond) {
    S <- solve_lower(.subset2(fit, "R"), t(cross_correlation(Xs, fit$X, fit)))
    tS <- t(S)
    for (j in seq_len(nrow(Xs))) Css[, j] <- Css[, j] - mat_vec(tS, S[, j])
    # A trend's coefficients add their covariance (R/trend.R).
    if (!is.null(.subset2(fit, "trend"))) {
      A <- trend_gap(trend_whitened(fit), trend_matrix(fit$trend, Xs), S)
      tA <- t(A)
      for (j in seq_len(nrow(Xs))) Css[, j] <- Css[, j] + mat_vec(tA, A[, j])
    }
  }
  cov <- fit$tau2 * Css
  if (noise) diag(cov) <- diag(cov) + fit$tau2 * noise_relative(fit, Xs)
  cov
}

simulate_factor <- function(fit, Xs, cond, noise) {
  L <- chol_factor(simulate_covariance(fit, Xs, cond, noise))
  # A pivot at the level of the covariance's own rounding (its entries carry
  # errors of about eps tau2 each, m of them summed in a pivot) is rounding,
  # not variance: coincident rows pass the factorisation with such pivots.
  floor <- 16 * nrow(Xs) * .Machine$double.eps * fit$tau2
  if (is.null(L) || !all(is.finite(L)) || any(diag(L) * diag(L) <= floor))
    stop(sprintf(paste("The covariance of the %s at the rows of `newdata` is not positive",
                       "definite at double precision: rows of `newdata` coincide or nearly%s.",
                       "Use fewer or more distant points in `newdata`%s, or a fit with a",
                       "larger `nug`."),
                 if (cond) "process given the fit's data" else "process",
                 if (cond) " (with each other, or with the design, where the variance given the data is near 0)" else "",
                 if (!noise) ", noise = TRUE (draws of new runs)" else ""),
         call. = FALSE)
  L
}
