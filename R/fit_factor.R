# The criterion of a fit from its Cholesky factor R (K = R'R): for each
# candidate, v = R^-T kx, its variance mui = 1 + nug - v'v, and at each
# reference point the reduction (kxy_i - w_i'v)^2 / mui, with W = R^-T Kref
# formed once per call (or kept across the picks of a batch, a row added per
# pick). Sums of squares of triangular solves keep their digits near the
# design points, where 1 - k'Ki k cancels; see src/criterion/factor.h for
# the one order of operations.

# The native routine's view of a fit (or of a batch's growing design): the
# design in the fit's coordinates, its factor and family.
# fit_space() and fit_space_d() written out, the fit's elements taken
# without its `$` method (which every call of alc(fit) would pay for each).
factor_space <- function(fit) {
  X <- .subset2(fit, "X")
  d <- .subset2(fit, "d")
  iso <- .subset2(fit, "iso")
  root <- if (iso) NULL else sqrt(d)
  list(U = dbl_matrix(if (iso) X else X / rep(root, each = nrow(X))), R = .subset2(fit, "R"),
       code = kernel_code(.subset2(fit, "kernel")), d = as.double(if (iso) d[1L] else 1),
       nug = as.double(.subset2(fit, "nug")), root = if (iso) NULL else as.double(root), fit = fit)
}

dbl_matrix <- function(A) {
  if (!is.double(A)) storage.mode(A) <- "double"
  A
}

# W for the reference points Uref (fit coordinates).
factor_W <- function(space, Uref, threads) {
  .Call(C_factor_W_R, space$U, space$R, Uref, space$code, space$d, as.integer(threads))
}

# space with the point u (fit coordinates, one row) added to its design, and
# W grown by a row; `row` and `name` say which point, for the error. nug_new:
# the point's own nugget on its diagonal entry (NULL: the fit's).
factor_append <- function(space, W, u, Uref, row, name, nug_new = NULL) {
  if (!is.null(nug_new)) nug_new <- as.double(nug_new)
  out <- .Call(C_factor_append_R, space$U, space$R, W, as.double(u), Uref, space$code,
               space$d, space$nug, nug_new)
  if (is.null(out$R))
    stop(sprintf(paste("Row %d of `%s` makes the correlation matrix (with nug = %g on its",
                       "diagonal) not positive definite: it coincides with the design, or",
                       "nearly. Use a larger `nug` (refit with it) or drop the point."),
                 row, name, if (is.null(nug_new)) space$nug else nug_new), call. = FALSE)
  space$U <- rbind(space$U, u)
  space$R <- out$R
  list(space = space, W = out$W)
}

# The mean remaining variance of each candidate (tau2 times the routine's
# values, which are in correlation units), with W given or formed in the
# call. cl splits the candidates among a cluster's nodes, W formed once here.
# cand_nug: NULL, or each candidate's own nugget (the noise of a run there,
# in correlation units), in place of the fit's. weights: NULL, or the
# reference points' weights as check_weights() leaves them.
factor_criterion <- function(space, Xcand, Xref, W = NULL, cl = NULL, check_Ki = TRUE,
                             threads = NULL, progress = NULL, cand_nug = NULL,
                             weights = NULL, ...) {
  check_dots_empty(...)
  fit <- space$fit
  m <- ncol(space$U)
  if (ncol(Xcand) != m)
    stop_arg("Xcand", sprintf("a matrix with %d columns, as many as the fit's inputs", m))
  if (!is.null(cl) && !inherits(cl, "cluster"))
    stop_arg("cl", "NULL or a cluster made by the parallel package")
  # Accepted as alc() takes it; the factor route reads no Ki to check.
  if (!isTRUE(check_Ki) && !isFALSE(check_Ki)) stop_arg("check_Ki", "TRUE or FALSE")
  threads <- if (is.null(threads)) default_threads() else check_threads(threads, "threads")
  if (is.null(progress)) progress <- interactive()
  if (!isTRUE(progress) && !isFALSE(progress)) stop_arg("progress", "TRUE, FALSE or NULL")
  check_sizes(nrow(space$U), m, nrow(Xcand), nrow(Xref))
  if (!is.null(cand_nug)) {
    if (!is.numeric(cand_nug) || length(cand_nug) != nrow(Xcand) ||
        !all(is.finite(cand_nug) & cand_nug >= 0))
      stop_arg("cand_nug", sprintf("NULL or %d finite numbers of at least 0, one per candidate",
                                   nrow(Xcand)))
    cand_nug <- as.double(cand_nug)
  }
  # The native routine takes the points in the inputs' own units, refuses
  # values that are not finite, and divides by the ranges' roots itself.
  Xcand <- dbl_matrix(Xcand)
  Xref <- dbl_matrix(Xref)
  # tau2 times the routine's values in one expression, so that the product
  # takes the routine's vector in place rather than a new one of nc values.
  value <- fit$tau2 * if (is.null(cl) || nrow(Xcand) == 0L) {
    report <- NULL
    if (progress) {
      bar <- progress_bar()
      on.exit(bar$close(), add = TRUE)
      report <- bar$update
    }
    factor_native(space, W, Xcand, Xref, threads, report, cand_nug, weights)
  } else {
    check_finite(Xcand, "Xcand")
    check_finite(Xref, "Xref")
    if (is.null(W)) W <- factor_W(space, dbl_matrix(fit_space(fit, Xref)), threads)
    chunks <- parallel::splitIndices(nrow(Xcand), length(cl))
    chunks <- chunks[lengths(chunks) > 0L]
    space$fit <- NULL
    parts <- parallel::clusterApply(cl, lapply(chunks, function(i) {
      list(Xcand = Xcand[i, , drop = FALSE], cand_nug = cand_nug[i])
    }), factor_worker, space = space, W = W, Xref = Xref, threads = threads,
    weights = weights)
    unlist(parts, use.names = FALSE)
  }
  names(value) <- rownames(Xcand)
  value
}

# Xcand and Xref in the inputs' own units; space$root, the square roots of
# the ranges (NULL with one shared range), takes them to the fit's.
# cand_nug: NULL, or each candidate's own nugget; weights: NULL, or one per
# reference point.
factor_native <- function(space, W, Xcand, Xref, threads, progress = NULL, cand_nug = NULL,
                          weights = NULL) {
  .Call(C_factor_alc_R, space$U, space$R, W, Xcand, Xref, space$code, space$d, space$nug,
        1, 1L, as.integer(threads), progress, space$root, cand_nug, weights)
}

# Runs on a cluster's node: a function of the package's namespace, so that
# only a reference to it is sent. chunk: some of the candidates (Xcand)
# and their nuggets (cand_nug, NULL for the fit's).
factor_worker <- function(chunk, space, W, Xref, threads, weights = NULL) {
  factor_native(space, W, chunk$Xcand, Xref, threads, cand_nug = chunk$cand_nug,
                weights = weights)
}

# next_points() on a candidate set: the greedy batch. Each pick joins the
# design through its factor and W alone (the variance does not depend on the
# response), O(n (n + nr)) per pick. weights: NULL, or the reference
# points' weights as check_weights() leaves them.
pool_points <- function(fit, Xcand, Xref, q, weights = NULL, ...) {
  if (!is.null(.subset2(fit, "trend")))
    return(trend_pool_points(fit, Xcand, Xref, q, weights = weights, ...))
  space <- factor_space(fit)
  dots <- list(...)
  threads <- if (is.null(dots$threads)) default_threads() else
    check_threads(dots$threads, "threads")
  Uref <- dbl_matrix(fit_space(fit, Xref))
  W <- NULL
  m <- ncol(fit$X)
  picks <- matrix(0, q, m)
  index <- integer(q)
  value <- double(q)
  left <- seq_len(nrow(Xcand))
  # A varying noise: each candidate's run carries its own, nug * r(x), and a
  # pick joins the design with it.
  g <- if (!is.null(.subset2(fit, "noise"))) noise_relative(fit, Xcand)
  for (step in seq_len(q)) {
    if (is.null(W)) W <- factor_W(space, Uref, threads)
    score <- factor_criterion(space, Xcand[left, , drop = FALSE], Xref, W,
                              cand_nug = g[left], weights = weights, ...)
    best <- which.min(score)
    index[step] <- left[best]
    value[step] <- score[best]
    picks[step, ] <- Xcand[left[best], ]
    if (step < q) {
      u <- fit_space(fit, Xcand[left[best], , drop = FALSE])
      grown <- factor_append(space, W, u, Uref, left[best], "Xcand", nug_new = g[left[best]])
      space <- grown$space
      W <- grown$W
    }
    left <- left[-best]
  }
  pool_picks(fit, picks, value, index)
}

# The greedy batch's result on a pool: the picks, their values and rows of
# the pool, and which are replicates (a pick at a site of the fit, or at an
# earlier pick, is a replicate there).
pool_picks <- function(fit, picks, value, index) {
  colnames(picks) <- coordinate_names(fit$X)
  out <- data.frame(picks, value = value, check.names = FALSE)
  out$index <- index
  keys <- site_keys(picks)
  out$replicate <- keys %in% site_keys(fit$X) | duplicated(keys)
  out
}
