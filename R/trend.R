# A trend: y = F(x) beta + Z, F(x) the row of a one-sided formula's model
# matrix at x, estimated by generalised least squares inside the likelihood
# (universal kriging). The constant mean (~ 1) is not a trend here: its
# fits take the one-column algebra of R/gp.R, whose bits they keep.
#
# With the fit's factor R (K = R'R), ZF = R^-T F and zy = R^-T y, the GLS
# estimate solves min |zy - ZF beta|. ZF = Q T by Gram-Schmidt with a second
# pass (Q orthonormal, T upper p x p, T'T = F'Ki F), each dot product one
# ordered sum; beta = T^-1 Q'zy, and the whitened residuals res = zy - Q Q'zy
# give tau2 = res'res / n as for the constant mean. The likelihood, its
# gradient (beta at its optimum: alpha = Ki (y - F beta)) and the bounds are
# those of the constant mean with these residuals.
#
# The coefficients' uncertainty: at a point with correlations k, s = R^-T k
# and h = f(x) - ZF's, the variance (correlation units) is
#   1 - s's + |T^-T h|^2,
# and the covariance of two points c(a, b) - s_a's_b + (T^-T h_a)'(T^-T h_b).

# The trend of a fit: NULL for the constant mean, else its formula, terms
# and the inputs' names it reads.
trend_terms <- function(trend, X) {
  if (!inherits(trend, "formula") || length(trend) != 2L)
    stop_arg("trend", "a one-sided formula in the inputs' columns, such as ~ 1 or ~ .")
  names <- coordinate_names(X)
  frame <- as.data.frame(matrix(0, 0L, ncol(X), dimnames = list(NULL, names)))
  tt <- tryCatch(stats::terms(trend, data = frame), error = function(e) e)
  if (inherits(tt, "error"))
    stop_arg("trend", sprintf("a formula in the inputs' columns (%s): %s",
                              paste(names, collapse = ", "), conditionMessage(tt)))
  used <- all.vars(stats::delete.response(tt))
  lacking <- setdiff(used, names)
  if (length(lacking))
    stop_arg("trend", sprintf(paste("a formula in the inputs' columns (%s); it names %s,",
                                    "which `X` lacks"), paste(names, collapse = ", "),
                              paste0("`", lacking, "`", collapse = ", ")))
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") == 1L
  if (!length(labels) && !intercept)
    stop_arg("trend", "a formula with at least one term (~ 1 for a constant mean)")
  if (!length(labels)) return(NULL)
  # The terms of the frame at X carry the variables as computed there
  # (predvars), so that terms that depend on the data, such as poly(x1, 2),
  # are the same functions of x at new points.
  data <- as.data.frame(X)
  names(data) <- names
  mf <- tryCatch(stats::model.frame(tt, data), error = function(e) e)
  if (inherits(mf, "error"))
    stop_arg("trend", sprintf("a formula whose terms can be computed at the rows of `X`: %s",
                              conditionMessage(mf)))
  list(formula = trend, terms = attr(mf, "terms"), names = names)
}

# The model matrix of the trend at the rows of X (doubles, one column per
# coefficient, named).
trend_matrix <- function(mean_terms, X) {
  frame <- as.data.frame(X)
  names(frame) <- mean_terms$names
  mf <- stats::model.frame(mean_terms$terms, frame, na.action = stats::na.pass)
  F <- stats::model.matrix(mean_terms$terms, mf)
  attr(F, "assign") <- NULL
  attr(F, "contrasts") <- NULL
  dimnames(F) <- list(NULL, colnames(F))
  storage.mode(F) <- "double"
  if (!all(is.finite(F)))
    stop_arg("trend", "a formula whose terms are finite at every row of `X`")
  F
}

# F at the design's sites, refused where it is rank-deficient there.
trend_design <- function(mean_terms, X) {
  F <- trend_matrix(mean_terms, X)
  p <- ncol(F)
  if (nrow(F) < p)
    stop_arg("trend", sprintf(paste("a formula with at most as many terms as the design has",
                                    "distinct points (%d), not %d"), nrow(F), p))
  dec <- qr(F, tol = 1e-9)
  if (dec$rank < p) {
    aliased <- colnames(F)[dec$pivot[(dec$rank + 1L):p]]
    stop_arg("trend", sprintf(paste("a formula whose design matrix has full rank on the design's",
                                    "points: %s %s linear combination%s of the other terms there"),
                              paste0("`", aliased, "`", collapse = ", "),
                              if (length(aliased) == 1L) "is a" else "are",
                              if (length(aliased) == 1L) "" else "s"))
  }
  F
}

# Q, T of A = Q T (A of full column rank), by Gram-Schmidt with a second
# pass, each dot product an ordered sum; NULL where a column vanishes.
trend_qr <- function(A) {
  p <- ncol(A)
  Q <- A
  Tm <- matrix(0, p, p)
  for (j in seq_len(p)) {
    v <- Q[, j]
    for (pass in 1:2) {
      for (i in seq_len(j - 1L)) {
        r <- ordered_sum(Q[, i] * v)
        v <- v - r * Q[, i]
        Tm[i, j] <- Tm[i, j] + r
      }
    }
    nv <- sqrt(ordered_sum(v * v))
    if (!(nv > 0) || !is.finite(nv)) return(NULL)
    Tm[j, j] <- nv
    Q[, j] <- v / nv
  }
  list(Q = Q, T = Tm)
}

# The GLS state for the factor R: beta, the trend at the sites (mu), the
# whitened residuals and tau2 = res'res / n; NULL where F'Ki F is singular
# at this precision.
gls_trend <- function(R, y, F) {
  ZF <- solve_lower(R, F)
  zy <- solve_lower(R, as.double(y))
  qt <- trend_qr(ZF)
  if (is.null(qt)) return(NULL)
  c <- as.double(crossprod_ordered(qt$Q, zy))
  beta <- solve_upper(qt$T, c)
  res <- zy - mat_vec(qt$Q, c)
  names(beta) <- colnames(F)
  list(beta = beta, mu = mat_vec(F, beta), res = res,
       tau2 = ordered_sum(res * res) / length(res), Q = qt$Q, T = qt$T)
}

# A'b for a matrix A and a vector b, each column's dot product an ordered sum.
crossprod_ordered <- function(A, b) mat_vec(t(A), b)

# Sum of the squares of each column of A (p x k), in row order.
column_squares <- function(A) {
  out <- double(ncol(A))
  for (j in seq_len(nrow(A))) out <- out + A[j, ] * A[j, ]
  out
}

# The whitened trend of a fit: Q and T for its factor and sites.
trend_whitened <- function(fit) {
  ZF <- solve_lower(.subset2(fit, "R"), .subset2(fit, "F"))
  qt <- trend_qr(ZF)
  if (is.null(qt)) stop_arg("trend", "a formula whose design matrix has full rank on the design")
  list(ZF = ZF, Q = qt$Q, T = qt$T)
}

# T^-T (f(x) - ZF's) for the points with trend rows Fx (k x p) and whitened
# correlations S = R^-T k (n x k): p x k.
trend_gap <- function(tw, Fx, S) {
  H <- t(Fx)
  for (j in seq_len(ncol(tw$ZF))) H[j, ] <- H[j, ] - mat_vec(t(S), tw$ZF[, j])
  solve_lower(tw$T, H)
}

# The fit's mean at the points (F(x) beta) and, given their correlations k,
# the coefficients' share of the variance in correlation units.
trend_at <- function(fit, Xs) mat_vec(trend_matrix(fit$trend, Xs), fit$beta)

trend_variance <- function(fit, Xs, k) {
  tw <- trend_whitened(fit)
  S <- solve_lower(.subset2(fit, "R"), t(k))
  column_squares(trend_gap(tw, trend_matrix(fit$trend, Xs), matrix(S, nrow(fit$X))))
}

# The mean of a fit after its factor or its responses changed: the GLS
# estimate given R, beta with the trend, mu without.
fit_mean <- function(object) {
  mean_terms <- .subset2(object, "trend")
  if (is.null(mean_terms)) {
    object$mu <- gls(object$R, object$y)$mu
    return(object)
  }
  F <- trend_design(mean_terms, object$X)
  state <- gls_trend(object$R, object$y, F)
  if (is.null(state)) stop_arg("trend", "a formula whose design matrix has full rank on the design")
  object$F <- F
  object$beta <- state$beta
  object$mu <- state$mu
  object
}

# ---- the criterion of a fit with a trend
#
# Adding a run at x with noise nug_x (correlation units) to the design lowers
# the variance at a reference point r by c(r, x)^2 / (v(x) + nug_x), c and v
# the covariance and variance given the design with the coefficients
# estimated (universal kriging is the limit of a flat prior on beta, for
# which this is the Gaussian update). With the whitened quantities above
# (w_r = R^-T k_r, s = R^-T k_x, a_r, a_x the trend gaps):
#   c = k(r, x) - w_r's + a_r'a_x,  v(x) + nug_x = 1 + nug_x - s's + a_x'a_x,
# and the criterion is the (weighted) mean over r of
#   (1 - w_r'w_r + a_r'a_r) - c^2 / (v(x) + nug_x).

# What the criterion reads of the reference points, for a state (a fit or a
# grown design: X, R, F, trend, kernel, d, iso).
trend_space <- function(state, Xref, weights = NULL, W = NULL) {
  tw <- trend_whitened(state)
  if (is.null(W))
    W <- solve_lower(.subset2(state, "R"), t(cross_correlation(Xref, state$X, state)))
  W <- matrix(W, nrow(state$X))
  Ar <- trend_gap(tw, trend_matrix(state$trend, Xref), W)
  list(tw = tw, W = W, Ar = Ar, V = 1 - column_squares(W) + column_squares(Ar),
       Xref = Xref, weights = weights)
}

# The criterion (correlation units) at the rows of Xs, their runs' noise
# cand_nug (one per row): the sums over the design and the trend's terms
# and the correlations with the reference points are the native code's
# (src/criterion/trend.h), each in one fixed order.
trend_values <- function(state, ts, Xs, cand_nug, threads = default_threads(),
                         progress = NULL) {
  k <- cross_correlation(Xs, state$X, state)
  S <- matrix(solve_lower(.subset2(state, "R"), t(k)), nrow(state$X))
  Ax <- trend_gap(ts$tw, trend_matrix(state$trend, Xs), S)
  dbl <- function(A) {
    if (!is.double(A)) storage.mode(A) <- "double"
    A
  }
  .Call(C_trend_alc_R, dbl(fit_space(state, Xs)), dbl(fit_space(state, ts$Xref)),
        kernel_code(state$kernel), as.double(fit_space_d(state)), S, dbl(Ax),
        as.double(cand_nug), ts$W, dbl(ts$Ar), as.double(ts$V),
        if (is.null(ts$weights)) NULL else as.double(ts$weights), as.integer(threads),
        progress)
}

# The runs' noise at the rows of Xs, relative to tau2.
trend_cand_nug <- function(state, Xs) {
  if (is.null(.subset2(state, "noise"))) rep(as.double(state$nug), nrow(Xs)) else
    noise_relative(state, Xs)
}

# alc(fit, ...) and next_points() on a candidate set, for a fit with a trend:
# tau2 times the values above.
trend_criterion <- function(fit, Xcand, Xref, weights = NULL, ...) {
  threads <- search_threads(...)
  progress <- trend_progress(...)
  check_finite(Xcand, "Xcand")
  check_finite(Xref, "Xref")
  if (nrow(Xcand) == 0L) return(double(0))
  ts <- trend_space(fit, Xref, weights)
  report <- NULL
  if (progress) {
    bar <- progress_bar()
    on.exit(bar$close(), add = TRUE)
    report <- bar$update
  }
  value <- fit$tau2 * trend_values(fit, ts, Xcand, trend_cand_nug(fit, Xcand), threads,
                                   report)
  names(value) <- rownames(Xcand)
  value
}

# The progress argument of alc() among the arguments of the criterion's
# calls: NULL (a bar in interactive sessions), TRUE or FALSE.
trend_progress <- function(cl = NULL, check_Ki = TRUE, threads = NULL, progress = NULL, ...) {
  if (is.null(progress)) progress <- interactive()
  if (!isTRUE(progress) && !isFALSE(progress)) stop_arg("progress", "TRUE, FALSE or NULL")
  progress
}

# The greedy batch on a candidate set: each pick joins the design (its
# factor bordered with the run's noise, F a row longer) before the next.
trend_pool_points <- function(fit, Xcand, Xref, q, weights = NULL, ...) {
  threads <- search_threads(...)
  m <- ncol(fit$X)
  picks <- matrix(0, q, m)
  index <- integer(q)
  value <- double(q)
  left <- seq_len(nrow(Xcand))
  state <- fit
  state$Ki <- NULL
  g <- trend_cand_nug(fit, Xcand)
  for (step in seq_len(q)) {
    ts <- trend_space(state, Xref, weights)
    score <- fit$tau2 * trend_values(state, ts, Xcand[left, , drop = FALSE], g[left], threads)
    best <- which.min(score)
    index[step] <- left[best]
    value[step] <- score[best]
    picks[step, ] <- Xcand[left[best], ]
    if (step < q) state <- trend_grow(state, Xcand[left[best], , drop = FALSE], g[left[best]],
                                      left[best], "Xcand")
    left <- left[-best]
  }
  pool_picks(fit, picks, value, index)
}

# The state with a run at x (1 x m) of noise nug_x added: a new row of the
# factor (a replicate too: the runs' system is the same model) and of F.
trend_grow <- function(state, x, nug_x, row, name) {
  # border()'s warning of a nearly singular matrix is about an inverse this
  # route never forms: a run at a site of a fit with a small nugget.
  grown <- suppressWarnings(border(state, x, row = row, name = name, nug = nug_x))
  state$X <- grown$X
  state$R <- grown$R
  state$Ki <- NULL
  state$F <- rbind(state$F, trend_matrix(state$trend, x))
  state
}

# The box search's criterion for a state with a trend: the values above,
# and their gradient in the fit's coordinates by central differences of
# those values (step 1e-6 of each coordinate, at least 1e-6), the noise of a
# varying-noise run moving with the point.
trend_search_criterion <- function(state, space, Xs, threads = default_threads(),
                                   gradient = FALSE) {
  ts <- space$trend
  value <- trend_values(state, ts, Xs, trend_cand_nug(state, Xs), threads)
  out <- list(value = state$tau2 * value)
  if (!gradient) return(out)
  k <- nrow(Xs)
  m <- ncol(Xs)
  G <- matrix(0, k, m)
  for (j in seq_len(m)) {
    h <- 1e-6 * pmax(1, abs(Xs[, j]))
    up <- Xs
    up[, j] <- up[, j] + h
    down <- Xs
    down[, j] <- down[, j] - h
    both <- rbind(up, down)
    v <- trend_values(state, ts, both, trend_cand_nug(state, both), threads)
    G[, j] <- (v[seq_len(k)] - v[k + seq_len(k)]) / ((up[, j] - down[, j]))
  }
  # d/du_k = sqrt(d_k) d/dx_k in the fit's coordinates u = x / sqrt(d).
  if (!state$iso) {
    root <- sqrt(state$d)
    G <- G * rep(ifelse(is.finite(root), root, 0), each = k)
  }
  out$gradient <- G
  out
}
