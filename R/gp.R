# A Gaussian process with a constant mean: y = mu + Z, Cov(Z) = tau2 * K with
# K = C + nug on the diagonal, C the correlation of one of the families in
# R/correlation.R, with one range per input or one shared range. A fit keeps
# the Cholesky factor R (K = R'R) and no inverse: R gives the likelihood, the
# GLS estimate, the predictive variances and the criterion as sums of squares
# of triangular solves, which keep their digits near the design points where
# 1 - k'Ki k would cancel. fit_inverse() (or fit$Ki) forms Ki for callers who
# ask for it.

gp_fit <- function(X, y, d = NULL, nug = NULL, kernel = "gauss", iso = FALSE,
                   noise = "constant", trend = ~1) {
  check_design(X, "X", min_rows = 2L)
  mean_terms <- trend_terms(trend, X)
  check_response(y, nrow(X))
  check_kernel(kernel)
  if (!isTRUE(iso) && !isFALSE(iso)) stop_arg("iso", "TRUE or FALSE")
  m <- ncol(X)
  if (!is.null(d)) {
    check_ranges(d, m, iso)
    # One given value is one range shared by every input.
    iso <- length(d) == 1L
  }
  if (!is.null(nug)) check_nug(nug)
  if (all(y == y[1L]))
    stop_arg("y", "a vector that is not constant (its process variance would be 0)")
  check_noise(noise, nrow(X))
  d <- if (is.null(d)) NULL else as.double(d)
  nug <- if (is.null(nug)) NULL else as.double(nug)
  if (is.numeric(noise)) {
    if (!is.null(nug))
      stop_arg("nug", paste("NULL with a known noise: each run's noise variance is given by",
                            "`noise`, and nug follows from it and tau2"))
    return(gp_known(X, as.double(y), as.double(noise), kernel, iso, d,
                    trend = mean_terms))
  }
  if (noise == "constant")
    return(gp_estimate(X, as.double(y), kernel, iso, d, nug, trend = mean_terms))
  sites <- sum(!duplicated(site_keys(X)))
  need <- noise_min_sites(m)
  if (sites < need)
    stop_arg("noise", sprintf(paste("\"constant\" here: a varying noise is fitted from at least",
                                    "%d distinct sites with %d input%s, and `X` has %d"),
                              need, m, if (m == 1L) "" else "s", sites))
  if (!is.null(nug) && nug == 0)
    stop_arg("nug", "greater than 0 with noise = \"varying\" (the noise is nug times its shape)")
  gp_varying(X, as.double(y), kernel, iso, d, nug, trend = mean_terms)
}

check_noise <- function(noise, N) {
  if (is.numeric(noise) && !is.object(noise)) {
    if (length(noise) != N || anyNA(noise) || !all(is.finite(noise)) || any(noise <= 0))
      stop_arg("noise", sprintf(paste("\"constant\", \"varying\", or a vector of %d positive",
                                      "finite noise variances, one per row of `X`"), N))
    return(invisible(noise))
  }
  if (!is.character(noise) || length(noise) != 1L || is.na(noise) ||
      !noise %in% c("constant", "varying"))
    stop_arg("noise", sprintf(paste("\"constant\", \"varying\", or a vector of %d positive",
                                    "noise variances, one per row of `X`"), N))
  invisible(noise)
}

# The fit for X and y: what is NULL among d and nug is estimated (from the
# estimates of `start`, a fit of the same model, when given), the rest kept.
# trend: NULL for the constant mean, else trend_terms()'s (R/trend.R).
gp_estimate <- function(X, y, kernel, iso, d, nug, start = NULL, shape = NULL, trend = NULL,
                        known = NULL) {
  model <- gp_model(X, y, kernel, iso, shape, known)
  if (!is.null(trend)) model$F <- trend_design(trend, model$X)
  if (!is.null(model$sites) && !is.null(nug) && nug == 0)
    stop_arg("nug", paste("greater than 0 when rows of `X` repeat: runs at the same inputs",
                          "differ only by noise"))
  free <- c(d = is.null(d), nug = is.null(nug))
  bounds <- gp_bounds(model)
  if (free[["d"]] && anyNA(bounds$d))
    stop_arg("X", "a matrix with at least two distinct points, to estimate `d`")
  check_enough_points(model, free)
  search <- NULL
  state <- NULL
  if (any(free)) {
    search <- gp_search(model, d, nug, bounds, free, start)
    d <- search$d
    nug <- search$nug
    state <- search$state
    search$state <- NULL
  }
  if (is.null(state)) state <- gp_state(model, d, nug)
  if (is.null(state)) stop_not_positive_definite(nug)
  fit <- list(X = model$X, y = model$y, kernel = kernel, iso = iso,
              d = rep_len(d, ncol(X)), nug = nug, R = state$R,
              mu = state$mu, tau2 = state$tau2, estimated = free, bounds = bounds,
              search = search)
  if (!is.null(trend)) {
    fit$trend <- trend
    fit$F <- model$F
    fit$beta <- state$beta
  }
  # With replicates, X and y are the sites and their means; the runs, the
  # counts and the spread about the means are kept beside them.
  if (!is.null(model$sites)) {
    s <- model$sites
    fit$runs <- list(X = X, y = y, site = s$site)
    fit$count <- s$count
    fit$ss <- s$ss
    fit$shape <- s$shape
  }
  structure(fit, class = "corvane_gp")
}

# What the likelihood needs of a design and its responses.
# With replicates (R/sites.R), X and y are the sites and their means, n the
# sites' count and N the runs'.
gp_model <- function(X, y, kernel, iso, shape = NULL, known = NULL) {
  sites <- if (is.null(known)) shaped_sites(X, y, shape) else known_sites(X, y, known)
  if (!is.null(sites)) {
    X <- sites$X
    y <- sites$mean
  }
  list(X = X, y = y, kernel = kernel, code = kernel_code(kernel), iso = iso,
       n = nrow(X), m = ncol(X), N = if (is.null(sites)) nrow(X) else sites$N,
       sites = sites)
}

# The likelihood's parameters in the form fit_space() reads: d of length m,
# or one shared value.
model_ranges <- function(model, d) list(iso = model$iso, d = rep_len(d, model$m))

# The factor, the GLS estimate mu and the ML estimate tau2 for one d and nug,
# with the correlation matrix C of the design and its coordinates U, or NULL
# when K has no Cholesky factor.
gp_state <- function(model, d, nug) {
  ranges <- model_ranges(model, d)
  U <- fit_space(ranges, model$X)
  C <- design_correlation(U, model$code, fit_space_d(ranges))
  K <- C
  diag(K) <- diag(K) + site_nug(model, nug)
  R <- chol_factor(K)
  if (is.null(R)) return(NULL)
  state <- if (is.null(model$F)) gls(R, model$y) else gls_trend(R, model$y, model$F)
  if (is.null(state)) return(NULL)
  if (!is.null(model$sites)) {
    # With known noise, tau2 nug is the sites' noise scale g: tau2 follows
    # from nug rather than from the data.
    state$tau2 <- if (isTRUE(model$sites$known)) model$sites$g / nug else
      (ordered_sum(state$res * state$res) + model$sites$W / nug) / model$N
  }
  state$R <- R
  state$C <- C
  state$U <- U
  state
}

# mu and tau2 for the factor R, with the whitened residuals res = R^-T (y -
# mu) that the likelihood's gradient reuses; natively, from z1 = R^-T 1 and
# zy = R^-T y: mu = (z1 . zy) / (z1 . z1), res = zy - mu z1 and tau2 =
# (res . res) / n, each dot product one sum in increasing index.
gls <- function(R, y) .Call(C_algebra_gls_R, R, as.double(y))

stop_not_positive_definite <- function(nug) {
  stop(sprintf(paste("The correlation matrix of `X` (with nug = %g on its diagonal) is not",
                     "positive definite; try a larger `nug` (or remove coincident points",
                     "from `X`)."), nug), call. = FALSE)
}
