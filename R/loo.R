# Leave-one-out predictions of a fit in closed form, and the methods of R's
# model generics that read them: fitted(), residuals(), nobs().
#
# The fit's system is Lambda = C + diag(D), D_i = nug r_i / a_i, with Ki =
# Lambda^-1, e = y - mu (the sites' means less the GLS mu), and
#   u = Ki 1, w = Ki e, q = diag(Ki), A = 1'Ki 1, B = 1'Ki e, Q = e'Ki e.
# Everything the other points' fit (d and nug given, mu and tau2 estimated
# again) predicts at a left-out point is a downdate of these, O(1) per point
# once they are formed (O(n^3), the inverse's diagonal), and O(n) for the
# spread W of the replicates that remain.
#
# A site left out (every run of it): Lambda loses row and column i, and for
# any vectors s, t, s'Lambda_-i^-1 t = s'Ki t - (Ki s)_i (Ki t)_i / q_i. So
#   A' = A - u_i^2 / q_i, B' = B - u_i w_i / q_i, mu' = mu + B' / A',
#   Q' = Q - w_i^2 / q_i - B'^2 / A' (the others' whitened residuals),
# and, since the correlations of x_i with the others are column i of Lambda
# without its diagonal, the prediction at x_i from the others with the mean
# m is y_i - (Ki (y - m))_i / q_i, its variance in correlation units
# Lambda_ii - 1 / q_i less the nugget, 1 / q_i - D_i:
#   mean = y_i - (w_i - (mu' - mu) u_i) / q_i, var = tau2' (1 / q_i - D_i).
#
# One run j left out of a site of a_i >= 2 runs: the site stays, with a_i - 1
# runs, its mean moved by Delta = (ybar_i - y_j) / (a_i - 1) and its sum of
# squares less (y_j - ybar_i)^2 a_i / (a_i - 1); its diagonal grows by
# delta = nug r_i / (a_i (a_i - 1)) to D'_i = nug r_i / (a_i - 1). With
# Sherman-Morrison, g = 1 + delta q_i and t = w_i + Delta q_i:
#   A' = A - delta u_i^2 / g, mu' - mu = (B + u_i (Delta - delta w_i) / g) / A',
#   Q' = Q - w_i^2 / q_i + t^2 / (q_i g) - (mu' - mu)^2 A',
# and, the correlations of x_i with the sites being column i of Lambda' less
# D'_i on the diagonal,
#   mean = ybar'_i - D'_i (t - (mu' - mu) u_i) / g,
#   var = tau2' D'_i (1 - D_i q_i) / g.
# A run that is its site's only one leaves its site out.
#
# In both, tau2' = (Q' + W' / nug) / N' as the others' fit estimates it, W'
# the others' sum of ss / r and N' their runs; the noise of a new run at the
# left-out point is tau2' nug r_i, the shape r held at the fit's.
#
# With the noise known run by run (R/sites.R), the others' fit holds the
# ranges and tau2 (nug = g / tau2 moves with the noise scale g of the runs
# that remain): D_i = s_i / tau2, s_i = 1 / sum w the variance of site i's
# weighted mean. Run j left out leaves s'_i = 1 / (sum w - w_j) and the mean
# (ybar_i sum w - w_j y_j) s'_i, so that delta = D'_i - D_i in the lines
# above, and the noise of the left-out run is its own v_j.

loo <- function(fit, by = c("run", "site")) {
  check_fit(fit, "fit")
  by <- check_by(by)
  parts <- loo_parts(fit)
  if (by == "site") return(loo_sites(parts, seq_len(parts$n)))
  site <- parts$site
  runs <- fit_runs(fit)
  single <- parts$count[site] == 1L
  out <- data.frame(mean = double(length(site)), var = 0, noise = 0)
  if (any(single)) out[single, ] <- loo_sites(parts, site[single])
  if (any(!single)) out[!single, ] <- loo_runs(parts, which(!single))
  if (parts$known) out$noise <- runs$noise
  out
}

check_by <- function(by) {
  if (identical(by, c("run", "site"))) by <- "run"
  if (!is.character(by) || length(by) != 1L || is.na(by) || !by %in% c("run", "site"))
    stop_arg("by", "\"run\" (leave out one run at a time) or \"site\" (all runs of a site)")
  by
}

# What every left-out point's downdate reads, from the fit's factor.
loo_parts <- function(fit) {
  R <- .subset2(fit, "R")
  n <- nrow(R)
  runs <- fit_runs(fit)
  count <- .subset2(fit, "count")
  if (is.null(count)) count <- rep.int(1L, n)
  site <- .subset2(runs, "site")
  if (is.null(site)) site <- seq_len(n)
  ss <- .subset2(fit, "ss")
  if (is.null(ss)) ss <- double(n)
  r <- .subset2(fit, "shape")
  if (is.null(r)) r <- rep(1, n)
  nug <- fit$nug
  known <- noise_known(fit)
  parts <- list(n = n, nug = nug, y = fit$y, runs_y = as.double(runs$y), site = site,
                count = count, ss = ss, r = r, D = nug * r / count, spread = ss / r,
                N = length(runs$y), replicated = any(count > 1L),
                known = known, tau2 = fit$tau2,
                weight = if (known) ordered_sums(1 / runs$noise, site), v = runs$noise)
  if (!is.null(.subset2(fit, "trend"))) return(loo_trend_parts(fit, parts))
  e <- fit$y - fit$mu
  z1 <- solve_lower(R, rep(1, n))
  ze <- solve_lower(R, e)
  c(parts, list(mu = fit$mu, u = solve_upper(R, z1), w = solve_upper(R, ze),
                q = diag(factor_inverse(R)), A = ordered_sum(z1 * z1),
                B = ordered_sum(z1 * ze), Q = ordered_sum(ze * ze)))
}

# With a trend, the downdates read P = Ki - Ki F (F'Ki F)^-1 F'Ki in place of
# Ki (the top left block of the inverse of [Lambda F; F' 0]: leaving a site
# out, or changing its diagonal, downdates that inverse as it does Ki), and
# P y = Ki (y - F beta) in place of w: the coefficients are estimated again
# through P itself, so the terms in u, A and B (mu's re-estimation) drop out:
# u = 0, A = 1, B = 0. diag(P) = diag(Ki) - the row sums of (R^-1 Q)^2 (ZF =
# Q T), P y = R^-1 res and y'P y = res'res.
loo_trend_parts <- function(fit, parts) {
  R <- .subset2(fit, "R")
  tw <- trend_whitened(fit)
  zy <- solve_lower(R, fit$y)
  res <- zy - mat_vec(tw$Q, crossprod_ordered(tw$Q, zy))
  RQ <- solve_upper(R, tw$Q)
  q <- diag(factor_inverse(R)) - column_squares(t(RQ))
  n <- parts$n
  c(parts, list(mu = fit$mu, u = double(n), w = solve_upper(R, res), q = q, A = 1, B = 0,
                Q = ordered_sum(res * res)))
}

# tau2 of the others' fit: (Q' + W' / nug) / N', W' their replicates' spread;
# without replicates among them, Q' / N'.
loo_tau2 <- function(Q, W, N, nug) {
  Q <- pmax(Q, 0)
  ifelse(W > 0, (Q + W / nug) / N, Q / N)
}

# Sites i left out, one at a time.
loo_sites <- function(p, i) {
  u <- p$u[i]; w <- p$w[i]; q <- p$q[i]
  A <- p$A - u * u / q
  B <- p$B - u * w / q
  shift <- B / A
  Q <- p$Q - w * w / q - shift * shift * A
  W <- if (p$replicated) vapply(i, function(k) ordered_sum(p$spread[-k]), 0) else double(length(i))
  tau2 <- if (p$known) rep(p$tau2, length(i)) else loo_tau2(Q, W, p$N - p$count[i], p$nug)
  data.frame(mean = p$y[i] - (w - shift * u) / q,
             var = tau2 * pmax(1 / q - p$D[i], 0),
             noise = tau2 * p$nug * p$r[i])
}

# Runs j left out of their sites, each of at least two runs.
loo_runs <- function(p, j) {
  i <- p$site[j]
  a <- p$count[i]
  ybar <- p$y[i]
  dev <- p$runs_y[j] - ybar
  r <- p$r[i]
  D <- p$D[i]
  if (p$known) {
    wj <- 1 / p$v[j]
    rest <- p$weight[i] - wj
    delta_y <- (ybar * p$weight[i] - wj * p$runs_y[j]) / rest - ybar
    Dnew <- 1 / (rest * p$tau2)
    delta <- Dnew - D
  } else {
    delta_y <- -dev / (a - 1)
    Dnew <- p$nug * r / (a - 1)
    delta <- p$nug * r / (a * (a - 1))
  }
  # The site's sum of squares without run j; with one run left, none.
  ss <- ifelse(a == 2L, 0, pmax(p$ss[i] - dev * dev * a / (a - 1), 0))
  u <- p$u[i]; w <- p$w[i]; q <- p$q[i]
  g <- 1 + delta * q
  t <- w + delta_y * q
  A <- p$A - delta * u * u / g
  shift <- (p$B + u * (delta_y - delta * w) / g) / A
  Q <- p$Q - w * w / q + t * t / (q * g) - shift * shift * A
  W <- vapply(seq_along(j), function(k) {
    s <- p$spread
    s[i[k]] <- ss[k] / r[k]
    ordered_sum(s)
  }, 0)
  tau2 <- if (p$known) rep(p$tau2, length(j)) else loo_tau2(Q, W, p$N - 1L, p$nug)
  data.frame(mean = ybar + delta_y - Dnew * (t - shift * u) / g,
             var = tau2 * pmax(Dnew * (1 - D * q) / g, 0),
             noise = tau2 * p$nug * r)
}

# ---- R's model generics

# The predictive mean at each run: its site's, repeated per run.
fitted.corvane_gp <- function(object, ...) {
  check_dots_empty(...)
  m <- predict(object)$mean
  site <- .subset2(fit_runs(object), "site")
  if (is.null(site)) m else m[site]
}

residuals.corvane_gp <- function(object, type = c("response", "loo"), ...) {
  check_dots_empty(...)
  if (identical(type, c("response", "loo"))) type <- "response"
  if (!is.character(type) || length(type) != 1L || is.na(type) ||
      !type %in% c("response", "loo"))
    stop_arg("type", "\"response\" (y less the fitted values) or \"loo\" (standardised leave-one-out)")
  y <- as.double(fit_runs(object)$y)
  if (type == "response") return(y - fitted(object))
  p <- loo(object, by = "run")
  (y - p$mean) / sqrt(p$var + p$noise)
}

nobs.corvane_gp <- function(object, ...) length(fit_runs(object)$y)
