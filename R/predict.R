# Predictions of a fit, and points added to it: by bordering its factor in
# O(n^2) per point, or by a new fit from the current estimates.

# For each row of k (the correlations of a point with the design), k'Ki k.
explained <- function(R, k) {
  factor_explained(R, k)
}

predict.corvane_gp <- function(object, newdata, interval = c("none", "confidence", "prediction"),
                               level = 0.95, ...) {
  check_dots_empty(...)
  interval <- check_interval(interval, level)
  if (missing(newdata)) newdata <- object$X
  check_design(newdata, "newdata", m = ncol(object$X))
  k <- cross_correlation(newdata, object$X, object)
  # alpha = Ki (y - mu) = R^-1 R^-T (y - mu), by the two triangular solves.
  alpha <- .Call(C_gp_solve_R, .subset2(object, "R"), object$y - object$mu)$g
  # Rounding can take 1 - k'Ki k a little below 0 at and near design points.
  out <- if (is.null(.subset2(object, "trend"))) {
    data.frame(mean = object$mu + mat_vec(k, alpha),
               var = object$tau2 * pmax(1 - explained(object$R, k), 0),
               row.names = rownames(newdata))
  } else {
    # A trend's coefficients add their uncertainty (R/trend.R).
    data.frame(mean = trend_at(object, newdata) + mat_vec(k, alpha),
               var = object$tau2 * pmax(1 - explained(object$R, k) +
                                          trend_variance(object, newdata, k), 0),
               row.names = rownames(newdata))
  }
  if (interval == "none") return(out)
  # The noise a new run carries, in the response's squared units.
  out$noise <- object$tau2 * noise_relative(object, newdata)
  with_interval(out, interval, level)
}

update.corvane_gp <- function(object, X, y, refit = FALSE, noise = NULL, ...) {
  check_dots_empty(...)
  check_design(X, "X", m = ncol(object$X))
  check_response(y, nrow(X))
  if (!isTRUE(refit) && !isFALSE(refit)) stop_arg("refit", "TRUE or FALSE")
  runs <- fit_runs(object)
  Xall <- rbind(runs$X, X)
  yall <- c(runs$y, as.double(y))
  if (noise_known(object)) {
    if (is.null(noise) || !is.numeric(noise))
      stop_arg("noise", sprintf(paste("the noise variances of the %d new runs: the fit's noise",
                                      "is known run by run"), nrow(X)))
    check_noise(noise, nrow(X))
    vall <- c(runs$noise, as.double(noise))
    # The sites' system is formed again, O(n^3): a run's own noise changes
    # its site's weighted mean and the noise scale g. Without refit the
    # ranges and tau2 stay.
    if (!refit) {
      fit <- gp_known(Xall, yall, vall, object$kernel, object$iso, ranges_given(object),
                      tau2 = object$tau2, trend = .subset2(object, "trend"))
      fit[c("estimated", "bounds", "search")] <- object[c("estimated", "bounds", "search")]
      return(fit)
    }
    est <- object$estimated
    return(gp_known(Xall, yall, vall, object$kernel, object$iso,
                    if (est[["d"]]) NULL else ranges_given(object),
                    start = list(d = object$d, nug = object$nug, H = object$search$H),
                    trend = .subset2(object, "trend")))
  }
  if (!is.null(noise))
    stop_arg("noise", "NULL: the fit's noise is not known run by run (it is estimated)")
  noise <- .subset2(object, "noise")
  if (refit) {
    est <- object$estimated
    d <- if (est[["d"]]) NULL else ranges_given(object)
    nug <- if (est[["nug"]]) NULL else object$nug
    start <- list(d = object$d, nug = object$nug, H = object$search$H)
    # A varying noise is fitted again, from the constant fit's estimates.
    if (!is.null(noise))
      return(gp_varying(Xall, yall, object$kernel, object$iso, d, nug,
                        start = list(constant = noise$constant, noise = noise),
                        trend = .subset2(object, "trend")))
    return(gp_estimate(Xall, yall, object$kernel, object$iso, d, nug, start = start,
                       trend = .subset2(object, "trend")))
  }
  # A fit with sites (replicates, or a varying noise), or runs at sites the
  # fit has or repeated among themselves: run by run, a new site borders the
  # factor with its own noise, and a run at a site lowers that site's
  # diagonal nug r_i / a_i to nug r_i / (a_i + 1), a rank-one downdate; both
  # O(n^2). tau2 stays.
  keys <- site_keys(X)
  if (!is.null(.subset2(object, "count")) || anyDuplicated(keys) ||
      any(keys %in% site_keys(object$X)))
    return(update_sites(object, X, as.double(y), keys, runs))
  # The factor alone is bordered; an inverse kept by an older fit is dropped.
  state <- object
  state$Ki <- NULL
  for (i in seq_len(nrow(X))) state <- border(state, X[i, , drop = FALSE], row = i)
  object$X <- Xall
  object$R <- state$R
  object$Ki <- NULL
  object$y <- yall
  # d, nug and tau2 stay: the variances keep their scale from one update to
  # the next. mu (or a trend's beta) is the GLS estimate given R, one more
  # O(n^2) step.
  fit_mean(object)
}

# The ranges a fit was given, as gp_fit() takes them.
ranges_given <- function(fit) if (fit$iso) fit$d[1L] else fit$d

# The bordered factor: with s = R^-T k, g = Ki k = R^-1 s and
# mu = 1 + nug - s's, the enlarged factor is [R s; 0 sqrt(mu)], and, for a
# state that carries an inverse Ki, the enlarged inverse [Ki + g g'/mu, -g/mu;
# -g'/mu, 1/mu], O(n^2) for both. mu is also the variance the new point would
# have given the others (in correlation units), which is what tells how close
# to singular it makes K.
border <- function(state, x, row = 1L, name = "X", nug = state$nug) {
  X <- state$X
  kappa <- 1 + nug
  k <- cross_correlation(X, x, state)[, 1L]
  # Both solves in one call, each reading R along its contiguous columns.
  # backsolve() gives the same values to rounding (its BLAS orders the sums
  # its own way) but takes about twice as long at n = 2000.
  sg <- .Call(C_gp_solve_R, state$R, k)
  s <- sg$s
  g <- sg$g
  mu <- kappa - sum(s * s)
  if (!(mu > 0)) stop_pick_singular(row, name, state$nug)
  if (mu < kappa * sqrt(.Machine$double.eps))
    warning(sprintf(paste("Row %d of `%s` makes the correlation matrix numerically",
                          "singular: its variance given the design is %.2g of the prior's,",
                          "so an inverse of it (fit_inverse()) keeps fewer than half its",
                          "digits. A larger `nug` would help."), row, name, mu / kappa),
            call. = FALSE)
  # Each result is written once, column by column, into a new matrix, by
  # several threads: R's sub-assignments took five passes over n^2 doubles,
  # and at n = 2000 each pass costs about as much as the arithmetic. The
  # values are those of R's own Ki + tcrossprod(w, w) with w = g / sqrt(mu),
  # -g / mu and 1 / mu, whatever the threads.
  threads <- default_threads()
  enlarged <- .Call(C_gp_border_R, .subset2(state, "Ki"), state$R, s, g, mu, threads)
  state$X <- rbind(X, x)
  state$R <- enlarged$R
  state$Ki <- enlarged$Ki
  state$g <- g
  state$mui <- mu
  state
}


stop_pick_singular <- function(row, name, nug) {
  stop(sprintf(paste("Row %d of `%s` makes the correlation matrix (with nug = %g on its",
                     "diagonal) not positive definite: it coincides with the design, or",
                     "nearly. Use a larger `nug` (refit with it) or drop the point."),
               row, name, nug), call. = FALSE)
}

# update() of a fit with sites (see above): the runs of X (rows keyed by
# keys) one at a time. Each site's mean and sum of squares follow Welford's
# recurrence.
update_sites <- function(object, X, y, keys, runs) {
  n <- nrow(object$X)
  noise <- .subset2(object, "noise")
  count <- .subset2(object, "count")
  if (is.null(count)) count <- rep.int(1L, n)
  ss <- .subset2(object, "ss")
  if (is.null(ss)) ss <- double(n)
  shape <- .subset2(object, "shape")
  site <- if (is.null(runs$site)) seq_len(n) else runs$site
  site_keys_now <- site_keys(object$X)
  ybar <- object$y
  state <- object
  state$Ki <- NULL
  for (i in seq_len(nrow(X))) {
    x <- X[i, , drop = FALSE]
    j <- match(keys[i], site_keys_now)
    if (is.na(j)) {
      r <- if (is.null(noise)) 1 else noise_shape_at(noise, x)
      state <- border(state, x, row = i, nug = object$nug * r)
      site_keys_now <- c(site_keys_now, keys[i])
      ybar <- c(ybar, y[i])
      count <- c(count, 1L)
      ss <- c(ss, 0)
      if (!is.null(shape)) shape <- c(shape, r)
      site <- c(site, length(ybar))
    } else {
      if (!(object$nug > 0))
        stop_arg("X", paste("a matrix whose rows are new to the fit: with nug = 0 runs at the",
                            "same inputs cannot differ; refit with a nugget"))
      a <- count[j]
      r <- if (is.null(shape)) 1 else shape[j]
      delta <- object$nug * r * (1 / a - 1 / (a + 1))
      R <- factor_downdate(state$R, j, delta)
      if (is.null(R)) stop_not_positive_definite(object$nug)
      state$R <- R
      old <- ybar[j]
      ybar[j] <- old + (y[i] - old) / (a + 1)
      ss[j] <- ss[j] + (y[i] - old) * (y[i] - ybar[j])
      count[j] <- a + 1L
      site <- c(site, j)
    }
  }
  object$X <- state$X
  object$y <- ybar
  object$R <- state$R
  object$Ki <- NULL
  object$runs <- list(X = rbind(runs$X, X), y = c(runs$y, y), site = site)
  object$count <- count
  object$ss <- ss
  object$shape <- shape
  fit_mean(object)
}

# The upper factor of R'R - delta e_j e_j' (delta > 0), by hyperbolic
# rotations row by row from row j, O(n^2); NULL where that matrix is not
# positive definite at this precision.
factor_downdate <- function(R, j, delta) {
  n <- nrow(R)
  x <- double(n)
  x[j] <- sqrt(delta)
  for (k in j:n) {
    rkk <- R[k, k]
    r2 <- rkk * rkk - x[k] * x[k]
    if (!(r2 > 0)) return(NULL)
    r <- sqrt(r2)
    c <- r / rkk
    s <- x[k] / rkk
    R[k, k] <- r
    if (k < n) {
      idx <- (k + 1L):n
      row <- (R[k, idx] - s * x[idx]) / c
      x[idx] <- c * x[idx] - s * row
      R[k, idx] <- row
    }
  }
  R
}
