# Noise that changes over the inputs (gp_fit(noise = "varying")): the noise
# variance of a run at x is tau2 * nug * r(x), with log r a smooth function
# of the inputs, itself a Gaussian process over the distinct sites. It is
# estimated by the "most likely" scheme of Kersting, Plagemann, Pfaff and
# Burgard (2007), with the replicates' own spread in it as in stochastic
# kriging (Ankenman, Nelson and Staum 2010):
#   1. fit the mean's process with constant noise;
#   2. at each site, the noise a run there shows given that fit: the mean,
#      under the fit's posterior at the site, of the squared differences of
#      its runs from the latent value, e_i = (ss_i + a_i ((ybar_i - m_i)^2 +
#      v_i)) / a_i; its logarithm, less the mean of log(chi^2_k / k) with
#      k = a_i degrees of freedom, estimates log of the site's noise;
#   3. smooth those by a Gaussian process of their own (Matern 5/2, one range
#      per input, its nugget and ranges by likelihood), whose noise at site i
#      is in proportion to trigamma(a_i / 2), the variance of log(chi^2_a_i);
#   4. fit the mean's process again, its ranges and nug by likelihood, with
#      the noise at site i nug * r_i, r_i = exp(h(x_i) - c), h the smoother's
#      prediction and c its mean over the sites (so that nug stays the noise
#      at a typical site);
# and steps 2 to 4 again until the shape moves by less than 1% at every site,
# at most noise_rounds times. Every step is a fit of this package: its own
# exp, log and algebra in a fixed order.

noise_rounds <- 5L

# The fewest distinct sites a varying noise is fitted from: both processes
# estimate m ranges and a nugget, with mu and tau2.
noise_min_sites <- function(m) 2L * (m + 4L)

# The fit with varying noise; its element `noise` holds the smoother of the
# log noise, its centre and the constant fit's estimates (a refit's start).
gp_varying <- function(X, y, kernel, iso, d, nug, start = NULL, trend = NULL) {
  fit <- gp_estimate(X, y, kernel, iso, d, nug, start = start$constant, trend = trend)
  constant <- list(d = fit$d, nug = fit$nug, H = fit$search$H)
  # A refit's smoother starts from the one before.
  noise <- start$noise
  before <- rep(1, nrow(fit$X))
  for (round in seq_len(noise_rounds)) {
    # A round whose smoother fails keeps the fit and the noise model before it.
    smoothed <- noise_smooth(fit, noise)
    if (is.null(smoothed)) break
    noise <- smoothed
    shape <- function(Xs) noise_shape_at(noise, Xs)
    fit <- gp_estimate(X, y, kernel, iso, d, nug, shape = shape,
                       start = list(d = fit$d, nug = fit$nug, H = fit$search$H), trend = trend)
    moved <- max(abs(fit$shape / before - 1))
    before <- fit$shape
    if (moved < 0.01) break
  }
  fit$noise <- list(smoother = noise$smoother,
                    centre = if (is.null(noise)) 0 else noise$centre,
                    type = "varying", constant = constant)
  fit
}

# The smoother of the sites' log noise for a fit, from the earlier one's
# estimates when given; NULL where the log noise is the same at every site.
noise_smooth <- function(fit, before = NULL) {
  p <- predict(fit, fit$X)
  count <- .subset2(fit, "count")
  if (is.null(count)) count <- rep.int(1L, nrow(fit$X))
  ss <- .subset2(fit, "ss")
  if (is.null(ss)) ss <- double(nrow(fit$X))
  # Where a site has replicates, their spread about its mean alone, which the
  # mean's fit cannot bias: ss_i / (a_i - 1), with a_i - 1 degrees of
  # freedom. A site of one run has only its difference from the latent value
  # under the fit's posterior, (y_i - m_i)^2 + v_i, with one.
  dev <- fit$y - p$mean
  k <- pmax(count - 1L, 1L)
  e <- ifelse(count > 1L, ss / k, dev * dev + p$var)
  z <- own_log(e) - log_chisq_mean(k)
  if (!all(is.finite(z)) || all(z == z[1L])) return(NULL)
  # Log chi-square noise: trigamma(k / 2), relative to its geometric mean.
  tv <- trigamma_half(k)
  weight <- if (all(tv == tv[1L])) NULL else own_exp(own_log(tv) - ordered_mean(own_log(tv)))
  start <- if (!is.null(before)) list(d = before$smoother$d, nug = before$smoother$nug,
                                      H = before$smoother$search$H)
  smooth <- function(nug, start)
    tryCatch(suppressWarnings(gp_estimate(fit$X, z, "matern5_2", FALSE, NULL, nug,
                                          start = start, shape = weight)),
             error = function(e) NULL)
  smoother <- smooth(NULL, start)
  if (is.null(smoother)) return(NULL)
  # The log noise's own sampling variance is known: trigamma(k / 2), its
  # geometric mean g. A smoother that takes less noise than that follows the
  # sampling noise of the sites' variances; its nugget is then held where
  # tau2 * nug = g (tau2 taken again at each nugget).
  g <- own_exp(ordered_mean(own_log(tv)))
  for (i in seq_len(10L)) {
    total <- smoother$tau2 * smoother$nug
    if (!(total < g * (1 - 1e-3))) break
    held <- smooth(smoother$nug * g / total,
                   list(d = smoother$d, nug = smoother$nug, H = NULL))
    if (is.null(held)) break
    smoother <- held
  }
  h <- predict(smoother, fit$X)$mean
  list(smoother = smoother, centre = ordered_mean(h))
}

# r(x) at the rows of Xs: exp(h(x) - c).
noise_shape_at <- function(noise, Xs) {
  if (is.null(noise$smoother)) return(rep(1, nrow(Xs)))
  own_exp(predict(noise$smoother, Xs)$mean - noise$centre)
}

# The noise a new run carries at the rows of Xs, relative to tau2: nug, or
# nug * r(x) for a varying noise.
noise_relative <- function(fit, Xs) {
  noise <- .subset2(fit, "noise")
  if (is.null(noise)) rep(fit$nug, nrow(Xs)) else fit$nug * noise_shape_at(noise, Xs)
}

# E log(chi^2_k / k) = digamma(k / 2) - log(k / 2), for whole k >= 1, from
# digamma's sums at whole and half-whole arguments: digamma(j) = -gamma +
# sum_{i < j} 1 / i, digamma(j + 1/2) = -gamma - 2 log 2 + sum_{i <= j} 2 / (2i - 1).
log_chisq_mean <- function(k) {
  euler <- 0.57721566490153286
  vapply(k, function(kk) {
    if (kk %% 2L == 0L) {
      j <- kk %/% 2L
      dg <- -euler + if (j > 1L) ordered_sum(1 / seq_len(j - 1L)) else 0
    } else {
      j <- (kk - 1L) %/% 2L
      dg <- -euler - 2 * own_log(2) + if (j > 0L) ordered_sum(2 / (2 * seq_len(j) - 1)) else 0
    }
    dg - own_log(kk / 2)
  }, 0)
}

# trigamma(k / 2), the variance of log chi^2_k: trigamma(j) = pi^2 / 6 -
# sum_{i < j} 1 / i^2, trigamma(j + 1/2) = pi^2 / 2 - sum_{i <= j} 4 / (2i - 1)^2.
trigamma_half <- function(k) {
  vapply(k, function(kk) {
    if (kk %% 2L == 0L) {
      j <- kk %/% 2L
      pi * pi / 6 - if (j > 1L) ordered_sum(1 / seq_len(j - 1L)^2) else 0
    } else {
      j <- (kk - 1L) %/% 2L
      pi * pi / 2 - if (j > 0L) ordered_sum(4 / (2 * seq_len(j) - 1)^2) else 0
    }
  }, 0)
}

# The gradient of h(x) = mu + k(x)' alpha, the smoother's prediction of the
# log noise, at the rows of Xs: one row per point, one column per input (in
# the inputs' units). The Matern 5/2 correlation is prod_k phi(a_k), a_k =
# |x_k - x'_k| / sqrt(d_k), phi(a) = (1 + sqrt(5) a + 5 a^2 / 3) exp(-sqrt(5) a),
# whose log has the slope -(5/3) a (1 + sqrt(5) a) / (1 + sqrt(5) a + 5 a^2 / 3)
# in a.
noise_log_slope <- function(noise, Xs) {
  sm <- noise$smoother
  out <- matrix(0, nrow(Xs), ncol(Xs))
  if (is.null(sm)) return(out)
  alpha <- .Call(C_gp_solve_R, .subset2(sm, "R"), sm$y - sm$mu)$g
  C <- cross_correlation(Xs, sm$X, sm)
  r5 <- sqrt(5)
  for (k in seq_len(ncol(Xs))) {
    root <- sqrt(sm$d[k])
    if (!is.finite(root)) next
    diff <- outer(Xs[, k], sm$X[, k], "-") / root
    a <- abs(diff)
    slope <- -(5 / 3) * a * (1 + r5 * a) / (1 + r5 * a + 5 * a * a / 3)
    out[, k] <- mat_vec(C * slope * sign(diff) / root, alpha)
  }
  out
}

# A known noise (gp_fit(noise = v)): run j's noise variance v_j is given, in
# the response's squared units (R/sites.R), and the likelihood estimates the
# ranges and tau2 (as nug = g / tau2), with the noise held. The noise of a
# new run at x, which no run gives, is g r(x), log r the same smoother as a
# varying noise's of the sites' log r_i (or the sites' geometric mean g where
# they are too few, or r is the same at every site). tau2, when given, is
# held too (update()); trend as gp_estimate()'s.
gp_known <- function(X, y, v, kernel, iso, d, tau2 = NULL, start = NULL, trend = NULL) {
  nug <- if (is.null(tau2)) NULL else known_sites(X, y, v)$g / tau2
  fit <- gp_estimate(X, y, kernel, iso, d, nug, start = start, known = v, trend = trend)
  fit$runs$noise <- v
  z <- own_log(fit$shape)
  smoother <- NULL
  if (nrow(fit$X) >= noise_min_sites(ncol(X)) && !all(z == z[1L]))
    smoother <- tryCatch(suppressWarnings(gp_estimate(fit$X, z, "matern5_2", FALSE, NULL, NULL)),
                         error = function(e) NULL)
  fit$noise <- list(smoother = smoother, centre = 0, type = "known",
                    g = fit$tau2 * fit$nug)
  fit
}

# Whether a fit's noise was given.
noise_known <- function(fit) identical(.subset2(.subset2(fit, "noise"), "type"), "known")
