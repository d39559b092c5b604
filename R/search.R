# The continuous search of next_points(): the point of the box [lower, upper]
# with the smallest criterion given the design. The criterion has a local
# minimum between almost every few design points, so the search starts from
# many points spread over the box, scores them all with the criterion,
# and refines the best few, each in a different place, by a projected BFGS
# method, all of them together: one batched native call per iteration gives
# every active start its value and gradient. Values and gradients come from
# the fit's factor (sums of squares of triangular solves, which keep their
# digits at any nugget the fit allows). The pick is the best refined point,
# never worse than the best start.

# Bounds recycled to one per input, each finite, lower below upper.
check_box <- function(lower, upper, m) {
  for (name in c("lower", "upper")) {
    b <- get(name)
    if (!is.numeric(b) || !is.null(dim(b)) || !(length(b) %in% c(1L, m)))
      stop_arg(name, sprintf("one number or %d numbers, one per input", m))
    if (!all(is.finite(b))) stop_arg(name, "finite (no NA, NaN or infinite bound)")
  }
  lower <- rep_len(as.double(lower), m)
  upper <- rep_len(as.double(upper), m)
  if (any(lower >= upper)) {
    k <- which(lower >= upper)[1L]
    stop_arg("lower", sprintf("below `upper` for every input (input %d: %g >= %g)", k,
                              lower[k], upper[k]))
  }
  list(lower = lower, width = upper - lower, upper = upper)
}

# The reference points of a search: 100 per input, at least 500 and at most
# 2000; the points a search starts from: 200 per input, at least 1000.
reference_count <- function(m) as.integer(min(2000, max(500, 100 * m)))
start_count <- function(m) as.integer(max(1000, 200 * m))

# count points of a scrambled Halton sequence in the box: coordinate k takes
# the radical inverse of 1, 2, ... in the k-th prime base with its digits
# permuted at random (one permutation per base), and then a random shift
# modulo 1. The draws come from R's generator, so set.seed() fixes them.
box_points <- function(count, box) {
  m <- length(box$lower)
  bases <- first_primes(m)
  U <- matrix(0, count, m)
  for (k in seq_len(m)) {
    b <- bases[k]
    u <- radical_inverse(seq_len(count), b, sample.int(b) - 1L)
    U[, k] <- (u + stats::runif(1L)) %% 1
  }
  to_box(U, box)
}

# The radical inverses of the whole numbers i in base b, each digit d read as
# perm[d + 1] (the digits themselves by default), up to the largest i's
# number of digits.
radical_inverse <- function(i, b, perm = seq_len(b) - 1L) {
  force(perm)
  f <- 1 / b
  u <- double(length(i))
  while (any(i > 0)) {
    u <- u + f * perm[i %% b + 1L]
    i <- i %/% b
    f <- f / b
  }
  u
}

# Points of [0, 1]^m (rows of Z) at their place in the box.
to_box <- function(Z, box) sweep(sweep(Z, 2L, box$width, `*`), 2L, box$lower, `+`)

first_primes <- function(m) {
  p <- integer(0)
  k <- 2L
  while (length(p) < m) {
    if (all(k %% p[p * p <= k] != 0L)) p <- c(p, k)
    k <- k + 1L
  }
  p
}

# What a search reads of the fit, from its factor R: the design and the
# reference points in the fit's coordinates, W = R^-T Kref' (n x nr, Kref the
# correlations of the reference points with the design), formed once per
# search and grown by a row per pick, and vr, the column sums of W's squares
# (kref'Ki kref at each reference point); weights: NULL, or the reference
# points' weights (R/weights.R), in every mean over them.
search_space <- function(state, Xref, threads = default_threads(), weights = NULL) {
  K <- cross_correlation(Xref, state$X, state)
  W <- .Call(C_gp_cross_solve_R, state$R, K, as.integer(threads))
  space <- list(X = fit_space(state, state$X), Xref = fit_space(state, Xref), Xraw = Xref,
                R = state$R, W = W, vr = colSums(W * W), weights = weights)
  # A trend's criterion (R/trend.R) reads its own terms of the reference points.
  if (!is.null(.subset2(state, "trend"))) space$trend <- trend_space(state, Xref, weights, W)
  space
}

# The criterion at the rows of Xs (points of the box) from the factor, and
# with gradient = TRUE its gradient in those points' fit coordinates.
# With a varying noise, each point's run carries its own noise nug * r(x);
# the native gradient holds it fixed, and the gradient of the noise joins
# afterwards (noise_slope()).
search_criterion <- function(state, space, Xs, threads, gradient = FALSE) {
  if (!is.null(space$trend))
    return(trend_search_criterion(state, space, Xs, threads, gradient))
  noise <- .subset2(state, "noise")
  nug <- if (is.null(noise)) as.double(state$nug) else noise_relative(state, Xs)
  out <- .Call(C_alc_gradient_call_R, space$X, space$R, space$W,
               as.double(fit_space_d(state)), nug, fit_space(state, Xs),
               space$Xref, space$vr, as.integer(threads), kernel_code(state$kernel),
               gradient, space$weights)
  if (gradient && !is.null(noise))
    out$noise_slope <- noise_slope(state, space, Xs, out$value, nug)
  out$value <- state$tau2 * out$value
  out
}

# The part of the criterion's gradient (in the inputs' units, correlation
# units) that comes from the noise of the run at x: the value is
# M - mean_i b_i^2 / mui with mui = 1 + g(x) - v'v and M = mean(1 - vr) (both
# means weighted where the reference points are), so d value / d g =
# (M - value) / mui, times dg/dx = g(x) grad h(x).
noise_slope <- function(state, space, Xs, value, g) {
  k <- cross_correlation(Xs, state$X, state)
  mui <- 1 + g - explained(state$R, k)
  M <- reference_mean(1 - space$vr, space$weights, ordered_mean)
  scale <- ifelse(mui > 0, (M - value) / mui * g, 0)
  noise_log_slope(state$noise, Xs) * scale
}

box_value <- function(state, space, Xs, threads) {
  search_criterion(state, space, Xs, threads)$value
}

# The criterion at the rows of Z (coordinates in [0, 1] across the box) and
# its gradient in Z: the fit's coordinates are x / sqrt(d_k) for one range per
# input, so d/dz_k = width_k / sqrt(d_k) d/du_k; tau2 multiplies both, as in
# criterion().
box_gradient <- function(state, box, Zs, space, threads) {
  k <- nrow(Zs)
  chain <- state$tau2 * box$width * (if (state$iso) 1 else 1 / sqrt(state$d))
  out <- search_criterion(state, space, to_box(Zs, box), threads, gradient = TRUE)
  grad <- out$gradient * rep(chain, each = k)
  if (!is.null(out$noise_slope))
    grad <- grad + out$noise_slope * rep(state$tau2 * box$width, each = k)
  list(value = out$value, gradient = grad)
}

# The threads of a search, from next_points()'s `...` (the arguments of
# alc() that a search has no use for are taken and left).
search_threads <- function(cl = NULL, check_Ki = TRUE, threads = NULL, progress = NULL, ...) {
  check_dots_empty(...)
  if (is.null(threads)) default_threads() else check_threads(threads, "threads")
}

# q points of the box, each the best for the design with the earlier ones
# added: list(picks = q x m, value = q). A pick joins the factor and W by one
# append, O(n (n + nr)), instead of a new factor or a new W.
search_batch <- function(fit, box, Xref, q, starts, weights = NULL, ...) {
  threads <- search_threads(...)
  m <- length(box$lower)
  space <- search_space(fit, Xref, threads, weights)
  state <- fit
  picks <- matrix(0, q, m)
  value <- double(q)
  replicate <- logical(q)
  for (step in seq_len(q)) {
    best <- search_box(state, box, space, starts, picks[seq_len(step - 1L), , drop = FALSE],
                       threads)
    picks[step, ] <- best$x
    value[step] <- best$value
    replicate[step] <- isTRUE(best$replicate)
    if (step == q) break
    x <- matrix(best$x, 1L)
    space <- append_pick(state, space, x, step, threads)
    state$X <- rbind(state$X, x)
    state$R <- space$R
    if (!is.null(space$trend)) {
      state$F <- rbind(state$F, trend_matrix(state$trend, x))
      space$trend <- trend_space(state, Xref, weights, space$W)
    }
  }
  list(picks = picks, value = value, replicate = replicate)
}

# The space with the point x (a 1 x m matrix) added to the design: the
# factor bordered by s = R^-T k and sqrt((1 + nug) - s's), W by the row
# (kref(x) - s'w_i) / that root, vr by its squares.
append_pick <- function(state, space, x, row, threads) {
  k <- cross_correlation(state$X, x, state)[, 1L]
  kr <- cross_correlation(space$Xraw, x, state)[, 1L]
  out <- .Call(C_gp_append_R, space$R, space$W, k, kr, noise_relative(state, x)[1L],
               as.integer(threads))
  if (is.null(out$R)) stop_pick_singular(row, "the search", state$nug)
  space$X <- rbind(space$X, fit_space(state, x))
  space$R <- out$R
  space$W <- out$W
  w <- out$W[nrow(out$W), ]
  space$vr <- space$vr + w * w
  space
}

# The best point of the box for this state, not one of taken (the earlier
# picks of a batch): list(x, value).
search_box <- function(state, box, space, starts, taken, threads) {
  m <- length(box$lower)

  S <- box_points(starts, box)
  score <- box_value(state, space, S, threads)
  order_s <- order(score)
  Z0 <- sweep(sweep(S, 2L, box$lower, `-`), 2L, box$width, `/`)
  first <- spread_starts(Z0[order_s, , drop = FALSE], refine_count(m))
  Z <- pmin(pmax(Z0[order_s[first], , drop = FALSE], 0), 1)

  # A round's batch is a dozen points at most, each a fraction of a
  # millisecond: two or more to a thread, since a thread that gets one only
  # adds its start to the round (10 points at n = 120 and 600 reference
  # points took 1.55 ms on 8 threads and 0.53 ms on 5).
  evaluate <- function(Zs) {
    box_gradient(state, box, Zs, space, min(threads, (nrow(Zs) + 1L) %/% 2L))
  }
  # The inputs' lengthscales across the box: steps start in proportion, the
  # long ones (up to 10 times the shortest) taking longer steps.
  c <- sqrt(if (state$iso) state$d[1L] else state$d) / box$width
  c <- pmin(c / min(c), 10)
  c[is.na(c)] <- 1  # every range infinite: no input matters
  refined <- projected_bfgs(Z, evaluate, c * c)

  # The criterion decides, between the refined points and the best start; a
  # point already in the batch never wins.
  Xr <- to_box(refined$Z, box)
  exact <- box_value(state, space, Xr, threads)
  cand <- rbind(Xr, S[order_s[1L], , drop = FALSE])
  val <- c(exact, score[order_s[1L]])
  keep <- !duplicated(cand) & !is_taken(cand, taken)
  if (!any(keep)) {
    # Every refined point is an earlier pick: the best start not taken.
    free <- order_s[!is_taken(S[order_s, , drop = FALSE], taken)]
    return(list(x = S[free[1L], ], value = score[free[1L]]))
  }
  best <- which(keep)[which.min(val[keep])]
  pick <- spread_flat(state, box, cand[best, ], val[best], space, taken, threads)
  with_replicate(state, space, pick, threads)
}

# A run at a site of the design (an earlier pick of the batch included)
# reduces the variance through that run's noise alone; where it reduces the
# mean variance more than the box's best new point, it is the pick.
with_replicate <- function(state, space, pick, threads) {
  if (!(state$nug > 0)) return(pick)
  at_sites <- box_value(state, space, state$X, threads)
  j <- which.min(at_sites)
  if (!length(j) || !(at_sites[j] < pick$value)) return(pick)
  list(x = state$X[j, ], value = at_sites[j], replicate = TRUE)
}

# Along an input whose range is long beside the box (or infinite: the input
# left out), the criterion hardly changes, and the search leaves the pick's
# coordinate wherever its start happened to lie, often near the middle of the
# box: a design would pile its points there along an input that the fit, from
# few points, may have wrongly judged not to matter. Where moving the pick's
# coordinate to the middle of the design's widest gap along that input keeps
# at least 1 - 1e-3 of the pick's reduction of the mean variance, the pick
# moves there. Returns list(x, value), value the exact criterion at x.
spread_flat <- function(state, box, x, value, space, taken, threads) {
  m <- length(x)
  # With a trend, the current variances hold the coefficients' share too.
  current <- if (is.null(space$trend)) 1 - space$vr else space$trend$V
  gain <- state$tau2 * reference_mean(current, space$weights) - value
  if (!(gain > 0)) return(list(x = x, value = value))
  slack <- 1e-3 * gain
  target <- vapply(seq_len(m), function(k) {
    v <- sort(unique(c(box$lower[k], state$X[, k], box$upper[k])))
    v <- v[v >= box$lower[k] & v <= box$upper[k]]
    g <- which.max(diff(v))
    (v[g] + v[g + 1L]) / 2
  }, 0)
  moved <- matrix(x, m, m, byrow = TRUE)
  diag(moved) <- target
  loss <- box_value(state, space, moved, threads) - value
  flat <- which(loss <= slack & target != x)
  if (!length(flat)) return(list(x = x, value = value))
  # All the flat inputs at once, or else the one that costs least.
  trial <- x
  trial[flat] <- target[flat]
  v <- box_value(state, space, matrix(trial, 1L), threads)
  if (!(v - value <= slack)) {
    k <- flat[which.min(loss[flat])]
    trial <- x
    trial[k] <- target[k]
    v <- value + loss[k]
  }
  if (is_taken(matrix(trial, 1L), taken)) return(list(x = x, value = value))
  list(x = trial, value = v)
}

is_taken <- function(A, taken) {
  if (nrow(taken) == 0L) return(logical(nrow(A)))
  apply(A, 1L, function(a) any(colSums(t(taken) == a) == ncol(taken)))
}

# How many starts are refined: 4 + 1 per input, at most 12.
refine_count <- function(m) as.integer(min(12, 4 + m))

# Of the starts in order of their value, the first k that lie apart: each
# farther than 0.1 of the box's diagonal (in [0, 1] coordinates) from the
# ones taken before it; the best start is always taken. Fewer only when the
# starts are fewer.
spread_starts <- function(Z, k) {
  chosen <- 1L
  gap <- 0.01 * ncol(Z)  # (0.1 of the diagonal)^2
  for (i in seq_len(nrow(Z))[-1L]) {
    if (length(chosen) >= k) break
    d2 <- colSums((t(Z[chosen, , drop = FALSE]) - Z[i, ])^2)
    if (all(d2 > gap)) chosen <- c(chosen, i)
  }
  if (length(chosen) < k)
    chosen <- c(chosen, setdiff(seq_len(nrow(Z)), chosen)[seq_len(min(k - length(chosen),
                                                                        nrow(Z) - length(chosen)))])
  chosen
}

# Minimises over [0, 1]^m from each row of Z at once, each start a search of
# the projected BFGS method of R/optimise.R (native, without the BLAS): its
# direction is -H g over the coordinates not held at a bound (those at a
# bound whose gradient points out of the box), a trial point is the
# projection of x + t p onto the box, taken when it lowers the value by at
# least 1e-4 of the gradient's prediction (Armijo), t otherwise shrinking by
# a quadratic fit. D, a diagonal preconditioner, shapes the first step (its
# largest coordinate 0.1) and the first estimate of H. Every round evaluates
# the trial points of all starts still running in one call of evaluate(Z) ->
# list(value, gradient). A start stops when a step lowers its value by less
# than 1e-9 of it, when its projected gradient vanishes, when its step (taken
# or tried) moves it by no more than 1e-7 of the box, when it comes within
# 1e-3 of a start with a lower value, or after ten rounds when it is still
# more than 1e-3 (relative) above the best. (The criterion's rounding, some
# 1e-8 of its value at n = 60, is larger than the decrease of steps below
# 1e-7: such steps went on for dozens of rounds, taken or refused by the
# rounding alone.)
projected_bfgs <- function(Z, evaluate, D = rep(1, ncol(Z)), rounds = 60L) {
  k <- nrow(Z)
  m <- ncol(Z)
  ev <- evaluate(Z)
  control <- bfgs_control(maxit = rounds, maxeval = rounds, ftol = 1e-9, gtol = 1e-12,
                          xtol = 1e-7, step0 = 0.1, fscale = 1e-300)
  lower <- double(m)
  upper <- rep(1, m)
  D <- as.double(D)
  runs <- lapply(seq_len(k), function(s) {
    run <- bfgs_start(as.double(Z[s, ]), lower, upper, D, control)
    bfgs_step(run, as.double(ev$value[s]), as.double(ev$gradient[s, ]))
  })
  calls <- 1L
  # Every evaluation gives the gradient too: a search asks for values only.
  running <- vapply(runs, bfgs_running, NA)
  while (any(running) && calls < rounds) {
    act <- which(running)
    Zt <- matrix(vapply(runs[act], function(run) run$point, double(m)), ncol = m, byrow = TRUE)
    ev <- evaluate(Zt)
    calls <- calls + 1L
    for (j in seq_along(act)) {
      runs[[act[j]]] <- bfgs_step(runs[[act[j]]], as.double(ev$value[j]),
                                  as.double(ev$gradient[j, ]))
    }
    running <- vapply(runs, bfgs_running, NA)
    # Two starts that have met are in one basin: the worse one stops. After
    # ten rounds, so does a start still more than 1e-3 above the best.
    act <- which(running)
    if (length(act) && k > 1L) {
      Z <- matrix(vapply(runs, function(run) run$x, double(m)), ncol = m, byrow = TRUE)
      f <- vapply(runs, function(run) run$value, 0)
      best <- min(f, na.rm = TRUE)
      for (s in act) {
        near <- colSums((t(Z) - Z[s, ])^2) < 1e-6
        near[s] <- FALSE
        if (any(near & f < f[s], na.rm = TRUE) || (calls > 10L && f[s] - best > 1e-3 * abs(best)))
          running[s] <- FALSE
      }
    }
  }
  Z <- matrix(vapply(runs, function(run) run$x, double(m)), ncol = m, byrow = TRUE)
  f <- vapply(runs, function(run) run$value, 0)
  list(Z = Z, value = f, calls = calls)
}
