# A Gaussian process with a constant mean: y = mu + Z, Cov(Z) = tau2 * K with
# K = exp(0 - s / d) + nug on the diagonal, the correlation the criterion uses.
# A fit keeps the Cholesky factor R (K = R'R) as well as Ki: R gives the
# likelihood, the GLS estimate and the predictive variances as sums of squares
# of triangular solves, which keep their digits near the design points where
# 1 - k'Ki k would cancel; Ki is what the criterion takes.

gp_fit <- function(X, y, d = NULL, nug = NULL) {
  check_design(X, "X", min_rows = 2L)
  check_response(y, nrow(X))
  if (!is.null(d)) check_d(d)
  if (!is.null(nug)) check_nug(nug)
  if (all(y == y[1L]))
    stop_arg("y", "a vector that is not constant (its process variance would be 0)")
  gp_estimate(X, as.double(y), d, nug)
}

# The bounds of the search: below the smallest squared distance no two design
# points are correlated by more than exp(-1), so the data say nothing about a
# shorter d; above the largest the whole design is correlated by more than
# exp(-1) and K is on its way to singular. The criterion works from Ki, whose
# quadratic forms carry errors of about eps * kappa(K) <= eps * n / nug, while
# the variance near a design point is about nug: a nugget of at least
# sqrt(100 * eps * n) keeps those errors below 1% of it, whatever d. Above 1
# the noise would outweigh the process.
gp_bounds <- function(S) {
  s <- S[upper.tri(S)]
  s <- s[s > 0]
  list(d = if (length(s)) range(s) else c(NA_real_, NA_real_),
       nug = c(sqrt(100 * .Machine$double.eps * nrow(S)), 1))
}

gp_estimate <- function(X, y, d, nug) {
  S <- squared_distances(X, X)
  bounds <- gp_bounds(S)
  free <- c(d = is.null(d), nug = is.null(nug))
  if (free[["d"]] && anyNA(bounds$d))
    stop_arg("X", "a matrix with at least two distinct points, to estimate `d`")
  search <- NULL
  if (any(free)) {
    search <- gp_search(S, y, d, nug, bounds, free)
    if (free[["d"]]) d <- search$par[["d"]]
    if (free[["nug"]]) nug <- search$par[["nug"]]
  }
  state <- gp_state(S, y, d, nug)
  if (is.null(state)) stop_not_positive_definite(nug)
  structure(list(X = X, y = y, d = d, nug = nug, Ki = chol2inv(state$R), R = state$R,
                 mu = state$mu, tau2 = state$tau2, estimated = free, bounds = bounds,
                 search = search),
            class = "corvane_gp")
}

# The factor, the GLS estimate mu and the ML estimate tau2 for one d and nug,
# or NULL when K has no Cholesky factor.
gp_state <- function(S, y, d, nug) {
  K <- exp(0 - S / d)
  diag(K) <- diag(K) + nug
  R <- tryCatch(chol(K), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  fit <- gls(R, y)
  fit$R <- R
  fit
}

gls <- function(R, y) {
  z1 <- backsolve(R, rep(1, length(y)), transpose = TRUE)
  zy <- backsolve(R, y, transpose = TRUE)
  mu <- sum(z1 * zy) / sum(z1 * z1)
  res <- zy - mu * z1
  list(mu = mu, tau2 = sum(res * res) / length(y))
}

# The log-likelihood with mu and tau2 at their estimates for this d and nug.
profile_loglik <- function(S, y, d, nug) {
  state <- gp_state(S, y, d, nug)
  if (is.null(state) || !(state$tau2 > 0)) return(-Inf)
  n <- length(y)
  -0.5 * n * (log(2 * pi) + log(state$tau2) + 1) - sum(log(diag(state$R)))
}

# The profile likelihood of a GP often has more than one mode (a smooth fit
# with a small nugget, a rough one or pure noise with a large nugget), so a
# local optimiser alone would return whichever mode its start lies in. A
# coarse grid over the log-scale box picks the start; optimize() (one free
# parameter, between the grid neighbours of the best point) or L-BFGS-B (two,
# within the box) then finishes.
gp_search <- function(S, y, d, nug, bounds, free) {
  lower <- log(c(d = bounds$d[1L], nug = bounds$nug[1L])[free])
  upper <- log(c(d = bounds$d[2L], nug = bounds$nug[2L])[free])
  fixed <- c(d = if (is.null(d)) NA_real_ else d, nug = if (is.null(nug)) NA_real_ else nug)
  objective <- function(theta) {
    par <- fixed
    par[free] <- exp(theta)
    profile_loglik(S, y, par[["d"]], par[["nug"]])
  }
  widths <- c(d = 9L, nug = 7L)[free]
  axes <- Map(function(lo, up, k) seq(lo, up, length.out = k), lower, upper, widths)
  grid <- as.matrix(expand.grid(axes))
  values <- apply(grid, 1L, objective)
  if (!any(is.finite(values)))
    stop(paste("The likelihood could not be evaluated anywhere in the search box:",
               "the correlation matrix has no Cholesky factor; give a larger `nug`."),
         call. = FALSE)
  best <- which.max(values)
  if (sum(free) == 1L) {
    axis <- axes[[1L]]
    lo <- axis[max(best - 1L, 1L)]
    up <- axis[min(best + 1L, length(axis))]
    if (lo == up) {
      theta <- lo
      res <- list(convergence = 0L, message = "degenerate interval", value = values[best])
    } else {
      opt <- stats::optimize(objective, c(lo, up), maximum = TRUE)
      theta <- opt$maximum
      res <- list(convergence = 0L, message = NULL, value = opt$objective)
    }
    method <- "optimize"
  } else {
    # L-BFGS-B wants finite values; a point without a factor gets a value
    # far below any attained one, so the line search backs away from it.
    worst <- min(values[is.finite(values)]) - 1e6
    opt <- stats::optim(grid[best, ], function(theta) {
      v <- objective(theta)
      if (is.finite(v)) -v else -worst
    }, method = "L-BFGS-B", lower = lower, upper = upper)
    theta <- opt$par
    res <- list(convergence = opt$convergence, message = opt$message, value = -opt$value)
    method <- "L-BFGS-B"
    if (opt$convergence != 0L)
      warning(sprintf("The likelihood search (L-BFGS-B) did not report convergence: %s.",
                      opt$message), call. = FALSE)
  }
  # The finish must not end below the grid point it started from.
  if (!(res$value >= values[best])) {
    theta <- grid[best, ]
    res$value <- values[best]
  }
  par <- stats::setNames(exp(pmin(pmax(theta, lower), upper)), names(which(free)))
  c(list(par = par, method = method, start = exp(grid[best, ]), grid_points = nrow(grid)),
    res)
}

stop_not_positive_definite <- function(nug) {
  stop(sprintf(paste("The correlation matrix of `X` (with nug = %g on its diagonal) is not",
                     "positive definite; try a larger `nug` (or remove coincident points",
                     "from `X`)."), nug), call. = FALSE)
}

# ---- checks

check_design <- function(x, name, min_rows = 0L, m = NULL) {
  if (is.numeric(x) && is.null(dim(x)))
    stop_arg(name, paste("a numeric matrix with one point per row; for a single point x",
                         "use matrix(x, nrow = 1)"))
  check_point_matrix(x, name)
  if (nrow(x) < min_rows)
    stop_arg(name, sprintf("a matrix of at least %d point%s", min_rows,
                           if (min_rows == 1L) "" else "s"))
  if (!is.null(m) && ncol(x) != m)
    stop_arg(name, sprintf("a matrix with %d columns, as many as the fit's inputs", m))
  check_finite(x, name)
}

check_response <- function(y, n) {
  if (!is.numeric(y) || !is.null(dim(y)) || length(y) != n)
    stop_arg("y", sprintf("a numeric vector of length %d, one value per point", n))
  check_finite(y, "y")
}

check_fit <- function(fit, name) {
  if (!inherits(fit, "corvane_gp")) stop_arg(name, "a fit from gp_fit()")
}

# ---- correlations

cross_correlation <- function(A, B, d) exp(0 - squared_distances(A, B) / d)

# For each row of k (the correlations of a point with the design), k'Ki k.
explained <- function(R, k) {
  if (nrow(R) == 0L) return(double(nrow(k)))
  w <- backsolve(R, t(k), transpose = TRUE)
  colSums(w * w)
}

# ---- adding points

# The partitioned inverse: with s = R^-T k, g = Ki k = R^-1 s and
# mu = 1 + nug - s's, the enlarged factor is [R s; 0 sqrt(mu)] and the
# enlarged inverse [Ki + g g'/mu, -g/mu; -g'/mu, 1/mu], O(n^2) for both.
# mu is also the variance the new point would have given the others (in
# correlation units), which is what tells how close to singular it makes K.
border <- function(state, x, row = 1L, name = "X") {
  X <- state$X
  kappa <- 1 + state$nug
  k <- cross_correlation(X, x, state$d)[, 1L]
  # Both solves in one call, each reading R along its contiguous columns.
  # backsolve() gives the same values to rounding (its BLAS orders the sums
  # its own way) but takes about twice as long at n = 2000.
  sg <- .Call(C_gp_solve_R, state$R, k)
  s <- sg$s
  g <- sg$g
  mu <- kappa - sum(s * s)
  if (!(mu > 0))
    stop(sprintf(paste("Row %d of `%s` makes the correlation matrix (with nug = %g on its",
                       "diagonal) not positive definite: it coincides with the design, or",
                       "nearly. Use a larger `nug` (refit with it) or drop the point."),
                 row, name, state$nug), call. = FALSE)
  if (mu < kappa * sqrt(.Machine$double.eps))
    warning(sprintf(paste("Row %d of `%s` makes the correlation matrix numerically",
                          "singular: its variance given the design is %.2g of the prior's,",
                          "so the updated inverse keeps fewer than half its digits. A",
                          "larger `nug` would help."), row, name, mu / kappa), call. = FALSE)
  # Each result is written once, column by column, into a new matrix, by
  # several threads: R's sub-assignments took five passes over n^2 doubles,
  # and at n = 2000 each pass costs about as much as the arithmetic. The
  # values are those of R's own Ki + tcrossprod(w, w) with w = g / sqrt(mu),
  # -g / mu and 1 / mu, whatever the threads.
  threads <- default_threads()
  enlarged <- .Call(C_gp_border_R, state$Ki, state$R, s, g, mu, threads)
  state$X <- rbind(X, x)
  state$R <- enlarged$R
  state$Ki <- enlarged$Ki
  state$g <- g
  state$mui <- mu
  state
}

# ---- methods

predict.corvane_gp <- function(object, newdata, ...) {
  check_dots_empty(...)
  if (missing(newdata)) newdata <- object$X
  check_design(newdata, "newdata", m = ncol(object$X))
  k <- cross_correlation(newdata, object$X, object$d)
  alpha <- object$Ki %*% (object$y - object$mu)
  # Rounding can take 1 - k'Ki k a little below 0 at and near design points.
  data.frame(mean = object$mu + drop(k %*% alpha),
             var = object$tau2 * pmax(1 - explained(object$R, k), 0),
             row.names = rownames(newdata))
}

update.corvane_gp <- function(object, X, y, refit = FALSE, ...) {
  check_dots_empty(...)
  check_design(X, "X", m = ncol(object$X))
  check_response(y, nrow(X))
  if (!isTRUE(refit) && !isFALSE(refit)) stop_arg("refit", "TRUE or FALSE")
  Xall <- rbind(object$X, X)
  yall <- c(object$y, as.double(y))
  if (refit) {
    est <- object$estimated
    return(gp_estimate(Xall, yall, if (est[["d"]]) NULL else object$d,
                       if (est[["nug"]]) NULL else object$nug))
  }
  state <- object
  for (i in seq_len(nrow(X))) state <- border(state, X[i, , drop = FALSE], row = i)
  object$X <- Xall
  object$R <- state$R
  object$Ki <- state$Ki
  object$y <- yall
  # d, nug and tau2 stay: the variances keep their scale from one update to
  # the next. mu is the GLS estimate given Ki, one more O(n^2) step.
  object$mu <- gls(object$R, yall)$mu
  object
}

logLik.corvane_gp <- function(object, ...) {
  check_dots_empty(...)
  n <- length(object$y)
  z <- backsolve(object$R, object$y - object$mu, transpose = TRUE)
  val <- -0.5 * (n * log(2 * pi * object$tau2) + sum(z * z) / object$tau2) -
    sum(log(diag(object$R)))
  structure(val, df = 2L + sum(object$estimated), nobs = n, class = "logLik")
}

coef.corvane_gp <- function(object, ...) {
  c(mu = object$mu, tau2 = object$tau2, d = object$d, nug = object$nug)
}

print.corvane_gp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Gaussian-process fit (Corvane): %d points, %d input%s\n", nrow(x$X),
              ncol(x$X), if (ncol(x$X) == 1L) "" else "s"))
  co <- coef(x)
  how <- c("", "", ifelse(x$estimated, " (estimated)", " (given)"))
  values <- vapply(co, format, "", digits = digits)
  cat(paste0("  ", format(names(co)), " = ", values, how), sep = "\n")
  cat(sprintf("  log-likelihood %s (df %d)\n", format(signif(as.numeric(logLik(x)), digits)),
              attr(logLik(x), "df")))
  invisible(x)
}

summary.corvane_gp <- function(object, ...) {
  check_dots_empty(...)
  co <- coef(object)
  lower <- c(NA, NA, object$bounds$d[1L], object$bounds$nug[1L])
  upper <- c(NA, NA, object$bounds$d[2L], object$bounds$nug[2L])
  est <- c(TRUE, TRUE, object$estimated)
  lower[!est] <- upper[!est] <- NA
  # Closer than 1% (on the log scale of the box) to a bound is worth a word:
  # the likelihood would have gone further.
  at <- rep("", 4L)
  box <- which(est & !is.na(lower))
  width <- log(upper[box]) - log(lower[box])
  at[box][log(upper[box]) - log(co[box]) < 0.01 * width] <- "upper"
  at[box][log(co[box]) - log(lower[box]) < 0.01 * width] <- "lower"
  table <- data.frame(value = co, estimated = est, lower = lower, upper = upper,
                      at_bound = at, row.names = names(co))
  structure(list(n = nrow(object$X), m = ncol(object$X), parameters = table,
                 logLik = logLik(object), search = object$search,
                 y_range = range(object$y)),
            class = "summary.corvane_gp")
}

print.summary.corvane_gp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Gaussian-process fit (Corvane): %d points, %d inputs; y in [%s, %s]\n",
              x$n, x$m, format(signif(x$y_range[1L], digits)),
              format(signif(x$y_range[2L], digits))))
  cat("Correlation exp(-|x - x'|^2 / d), nug on the diagonal; variance tau2.\n\n")
  print(x$parameters, digits = digits)
  ll <- x$logLik
  cat(sprintf("\nlog-likelihood %s, df %d, AIC %s\n", format(signif(as.numeric(ll), digits)),
              attr(ll, "df"), format(signif(-2 * as.numeric(ll) + 2 * attr(ll, "df"), digits))))
  if (!is.null(x$search))
    cat(sprintf("search: %d grid points, then %s (convergence code %d)\n",
                x$search$grid_points, x$search$method, x$search$convergence))
  invisible(x)
}

# ---- the criterion of a fit

alc.corvane_gp <- function(X, Xcand, Xref = Xcand, ...) {
  fit_alc(X, Xcand, Xref, ...)
}

fit_alc <- function(fit, Xcand, Xref, ...) {
  check_fit(fit, "X")
  check_reserved(...)
  check_candidates(Xcand)
  check_design(Xref, "Xref", min_rows = 1L, m = ncol(fit$X))
  vr <- explained(fit$R, cross_correlation(Xref, fit$X, fit$d))
  criterion(fit, Xcand, Xref, vr, ...)
}

# In correlation units, 1 - vr is the current variance at each reference
# point and the routine's value the mean variance that would remain; tau2
# multiplies afterwards rather than through `scale` and `vr`, since
# 1 - (1 - tau2 * v) would lose digits whenever tau2 is far below 1.
criterion <- function(fit, Xcand, Xref, vr, ...) {
  fit$tau2 * alc.default(fit$X, fit$Ki, fit$d, fit$nug, Xcand, Xref, vr = vr, scale = 1,
                         p = 1L, ...)
}

check_reserved <- function(...) {
  given <- names(list(...))
  taken <- intersect(given, c("Ki", "d", "nug", "vr", "scale", "p"))
  if (length(taken))
    stop(sprintf(paste("%s %s set by the fit; for other settings call alc() on",
                       "fit$X, fit$Ki, fit$d and fit$nug."),
                 paste0("`", taken, "`", collapse = ", "),
                 if (length(taken) == 1L) "is" else "are"), call. = FALSE)
}
