# The concentrated log-likelihood of a fit (mu and tau2 at their estimates
# for given ranges and nugget), its analytic gradient in the log parameters,
# and the search for its maximum.

# The search box and the box its starts are drawn from, on inputs as they
# come (scaled to the unit cube, ideally).
#   d, per input k (or, for one shared range, on whole squared distances):
#     from a 25th of the smallest positive squared difference, where no two
#     points are correlated through input k by more than exp(-25) (Gaussian)
#     or 0.0007 (Matern 5/2), so the data cannot tell a shorter range; to 10^6
#     times the largest, where every pair is correlated through k by more than
#     exp(-1e-6): the input hardly matters any more (the likelihood can rise
#     by several units between 100 and 10^5 times the largest, for an input
#     the response does not depend on). Where it still rises there, the range
#     becomes Inf: the input is left out (see beyond_upper()).
#     The starts lie between a 50th and twice the largest.
#   nug: from 100 * eps * n: the predictions, the criterion and its search
#     work from the factor R, as sums of squares of triangular solves, never
#     from Ki. A computed factor and its solves are exact for a perturbed K + E
#     with |E_ij| <= (n + 1) eps (1 + nug) (the entries of K are at most
#     1 + nug); the variance at x, 1 + nug - k'(K + E)^-1 k, then errs by
#     about g'E g with g = Ki k, and near design point j, where the variance
#     is about nug and cancellation is worst, g is about e_j: the error is
#     about |E_jj| <= (n + 1) eps. This floor keeps it below 1% of nug,
#     whatever d. (Ki's quadratic forms err by eps * kappa(K) <= eps * n / nug
#     instead, which needed sqrt(100 * eps * n).) To 100: noise a hundred
#     times the process. The starts lie between sqrt(100 * eps * n) and 0.1.
gp_bounds <- function(model) {
  X <- model$X
  # With replicates the diagonal holds nug / a_i: the floor holds for the
  # smallest of them.
  floor <- 100 * .Machine$double.eps * model$n *
    (if (is.null(model$sites)) 1 else 1 / min(site_share(model$sites)))
  nug <- c(floor, 100)
  start_floor <- sqrt(100 * .Machine$double.eps * model$n)
  nug_start <- c(start_floor, max(0.1, start_floor))
  if (isTRUE(model$sites$known)) {
    # nug = g / tau2 with the noise known: it is as large as the noise is
    # beside the process, and starts around g over the variance of the
    # sites' means.
    nug[2L] <- 1e8
    typical <- model$sites$g / max(stats::var(model$y), .Machine$double.xmin)
    nug_start <- pmin(pmax(typical * c(0.1, 10), nug[1L]), nug[2L])
  }
  S <- squared_distances(X, X)
  s <- S[upper.tri(S)]
  s <- s[s > 0]
  if (!length(s)) {
    d <- matrix(NA_real_, 2L, if (model$iso) 1L else model$m)
  } else if (model$iso) {
    d <- matrix(c(min(s) / 25, 1e6 * max(s)), 2L, 1L)
  } else {
    d <- vapply(seq_len(model$m), function(k) {
      v <- sort(unique(X[, k]))
      if (length(v) < 2L) return(c(1, 1))
      step <- diff(v)
      c(min(step * step) / 25, 1e6 * ((v[length(v)] - v[1L]) * (v[length(v)] - v[1L])))
    }, c(0, 0))
    d <- matrix(d, 2L)
  }
  dimnames(d) <- list(c("lower", "upper"), range_names(model))
  # the largest squared difference of each range: its upper bound / 1e6
  start <- d
  start["lower", ] <- pmax(d["upper", ] / 5e7, d["lower", ])
  start["upper", ] <- pmax(d["upper", ] / 5e5, start["lower", ])
  list(d = d, nug = c(lower = nug[1L], upper = nug[2L]), d_start = start,
       nug_start = nug_start)
}

range_names <- function(model) if (model$iso) "d" else paste0("d", seq_len(model$m))

# The log-likelihood at the state of gp_state(), -Inf for none; with
# replicates, that of the N runs (see R/sites.R).
state_loglik <- function(state, model, nug) {
  if (is.null(state) || !(state$tau2 > 0) || !is.finite(state$tau2)) return(-Inf)
  if (is.null(model$sites))
    return(-0.5 * model$n * (own_log(2 * pi) + own_log(state$tau2) + 1) -
             sum(own_log(diag(state$R))))
  N <- model$N
  if (isTRUE(model$sites$known)) {
    # tau2 is not the maximum of the likelihood given Lambda here: the
    # quadratic form over tau2 is not N.
    Q <- ordered_sum(state$res * state$res) + model$sites$W / nug
    return(-0.5 * (N * (own_log(2 * pi) + own_log(state$tau2)) + Q / state$tau2) -
             ordered_sum(own_log(diag(state$R))) -
             0.5 * ((N - model$n) * own_log(nug) + model$sites$log_count))
  }
  -0.5 * N * (own_log(2 * pi) + own_log(state$tau2) + 1) - ordered_sum(own_log(diag(state$R))) -
    0.5 * ((N - model$n) * own_log(nug) + model$sites$log_count)
}

# The gradient of the log-likelihood at a state, in log d (one value per
# range: m, or 1 for a shared range) and log nug:
#   dl/dtheta = 1/2 sum_ij W_ij dK_ij/dtheta,  W = alpha alpha' / tau2 - Ki,
# with alpha = Ki (y - mu). The terms in the ranges are O(n^2 m) sums over
# the pairs of points, native and threaded; the nugget's is
# nug / 2 (alpha'alpha / tau2 - tr Ki). Also sets state$Ki.
state_gradient <- function(state, model, d, nug) {
  if (is.null(state$Ki)) state$Ki <- factor_inverse(state$R)
  alpha <- solve_upper(state$R, state$res)
  ranges <- model_ranges(model, d)
  gd <- .Call(C_gp_gradient_R, state$U, state$C, state$Ki, alpha, state$tau2,
              model$code, as.double(fit_space_d(ranges)), default_threads())
  if (model$iso) gd <- sum(gd)
  s <- model$sites
  gn <- if (is.null(s)) {
    0.5 * nug * (sum(alpha * alpha) / state$tau2 - sum(diag(state$Ki)))
  } else if (isTRUE(s$known)) {
    # tau2 = g / nug: d/d log nug of -(N/2) log tau2 is N/2, and the
    # quadratic form over tau2 is (nug res'res + W) / g.
    share <- site_share(s)
    0.5 * (model$n - nug * ordered_sum(diag(state$Ki) * share) -
             nug / s$g * (ordered_sum(state$res * state$res) -
                            nug * ordered_sum(alpha * alpha * share)))
  } else {
    # d/d log nug of the runs' likelihood, with Lambda's diagonal nug / a
    # (nug r / a with a shape).
    share <- site_share(s)
    0.5 * ((s$W / nug + nug * ordered_sum(alpha * alpha * share)) / state$tau2 -
             (model$N - model$n) - nug * ordered_sum(diag(state$Ki) * share))
  }
  list(d = gd, nug = gn, Ki = state$Ki)
}

# The likelihood as a function of the free log parameters theta (the log
# ranges, then the log nugget), with each point's state kept so that the
# gradient at the point just evaluated costs no second factorisation.
gp_objective <- function(model, d, nug, free) {
  nd <- if (free[["d"]]) (if (model$iso) 1L else model$m) else 0L
  last <- NULL
  unpack <- function(theta) {
    list(d = if (nd > 0L) own_exp(theta[seq_len(nd)]) else d,
         nug = if (free[["nug"]]) own_exp(theta[[length(theta)]]) else nug)
  }
  evaluate <- function(theta) {
    if (!is.null(last) && identical(last$theta, theta)) return(last)
    par <- unpack(theta)
    state <- gp_state(model, par$d, par$nug)
    last <<- list(theta = theta, par = par, state = state,
                  value = state_loglik(state, model, par$nug), grad = NULL)
    last
  }
  gradient <- function(theta) {
    point <- evaluate(theta)
    if (is.null(point$grad)) {
      if (!is.finite(point$value)) {
        point$grad <- rep(0, length(theta))
      } else {
        g <- state_gradient(point$state, model, point$par$d, point$par$nug)
        point$state$Ki <- g$Ki
        point$grad <- c(if (nd > 0L) g$d, if (free[["nug"]]) g$nug)
      }
      last <<- point
    }
    point$grad
  }
  list(evaluate = evaluate, gradient = gradient, unpack = unpack, nd = nd)
}

# The first k points of the Halton sequence in p dimensions, in (0, 1)^p: a
# space-filling set that is the same on every call.
halton <- function(k, p) {
  bases <- first_primes(p)
  H <- matrix(0, k, p)
  for (j in seq_len(p)) H[, j] <- radical_inverse(seq_len(k), bases[j])
  H
}

# The likelihood has several local maxima often enough (a smooth fit with a
# small nugget, a rough one or pure noise with a large nugget), so the search
# looks first: the likelihood at a small space-filling set of starts in the
# log start box, then the projected BFGS method of R/optimise.R with the
# analytic gradient within the search box: a few steps from each of the three
# best starts, and the best of them on to the end. Only the factorisation is
# needed at a start and at a trial point; a step taken also takes the
# inverse, for the gradient. A refit (`start`, the
# estimates of a fit to fewer points and its search's inverse-Hessian
# estimate H) goes from those estimates, which a few new points move little,
# in a few steps; only up to 200 points from the three best starts as well.
# The result's H is the search's estimate at its end, for the next refit.
gp_search <- function(model, d, nug, bounds, free, start = NULL) {
  obj <- gp_objective(model, d, nug, free)
  nd <- obj$nd
  lower <- c(if (nd > 0L) own_log(bounds$d["lower", ]), if (free[["nug"]]) own_log(bounds$nug[[1L]]))
  upper <- c(if (nd > 0L) own_log(bounds$d["upper", ]), if (free[["nug"]]) own_log(bounds$nug[[2L]]))
  s_lower <- c(if (nd > 0L) own_log(bounds$d_start["lower", ]),
               if (free[["nug"]]) own_log(bounds$nug_start[1L]))
  s_upper <- c(if (nd > 0L) own_log(bounds$d_start["upper", ]),
               if (free[["nug"]]) own_log(bounds$nug_start[2L]))
  names(lower) <- names(upper) <- c(if (nd > 0L) range_names(model), if (free[["nug"]]) "nug")
  p <- length(lower)
  origins <- list()
  values <- double()
  k <- 0L
  if (!is.null(start)) {
    current <- pmin(pmax(own_log(c(if (nd > 0L) start$d[seq_len(nd)],
                               if (free[["nug"]]) start$nug)), lower), upper)
    now <- obj$evaluate(unname(current))$value
    if (is.finite(now)) {
      origins <- list(unname(current))
      values <- now
    }
  }
  from_start <- length(origins) > 0L
  # Below a few hundred points the starts cost little beside a refit's own
  # steps, and a few new points can move the maximum to another mode.
  if (!length(origins) || model$n <= 200L) {
    k <- max(5L, 2L * p + 1L)
    H <- halton(k, p)
    starts <- t(s_lower + t(H) * (s_upper - s_lower))
    at_starts <- apply(starts, 1L, function(theta) obj$evaluate(theta)$value)
    if (any(is.finite(at_starts))) {
      top <- order(at_starts, decreasing = TRUE)[seq_len(min(3L, sum(is.finite(at_starts))))]
      origins <- c(origins, lapply(top, function(i) starts[i, ]))
    }
    values <- c(values, at_starts)
  }
  runs <- length(origins)
  if (!length(origins))
    stop(paste("The likelihood could not be evaluated anywhere in the search box:",
               "the correlation matrix has no Cholesky factor; give a larger `nug`."),
         call. = FALSE)
  fn <- function(theta) {
    v <- obj$evaluate(theta)$value
    if (is.finite(v)) -v else NA_real_
  }
  gr <- function(theta) -obj$gradient(theta)
  # The relative tests take |loglik| down to 1; steps of 1e-10 in the log
  # parameters change nothing of a fit.
  control <- bfgs_control(maxit = 200, maxeval = 2000, ftol = 1e-10, gtol = 1e-8,
                          xtol = 1e-10, step0 = 1, fscale = 1)
  # A refit's search from the old estimates also starts from the old search's
  # estimate of the inverse Hessian: a few new points change the likelihood's
  # curvature little, and a fresh start would spend its first steps learning
  # it again.
  H0 <- if (from_start && !is.null(start$H) &&
            identical(dim(start$H), c(p, p))) unname(start$H)
  searches <- lapply(seq_along(origins), function(i) {
    bfgs_start(as.double(origins[[i]]), unname(lower), unname(upper), control = control,
               H0 = if (i == 1L) H0)
  })
  # A few steps from each origin, then the best of them on to the end.
  evaluations <- 0
  if (length(searches) > 1L) {
    searches <- lapply(searches, bfgs_run, fn, gr, maxit = 4)
    at <- vapply(searches, function(run) run$value, 0)
    evaluations <- sum(vapply(searches, function(run) run$evaluations, 0))
    searches <- searches[which.min(at)]
    evaluations <- evaluations - searches[[1L]]$evaluations
  }
  best <- bfgs_run(searches[[1L]], fn, gr)
  evaluations <- as.integer(evaluations + best$evaluations)
  best$par <- best$x
  best$convergence <- if (bfgs_converged(best$code)) 0L else
    if (best$code %in% c(14L, 15L)) 1L else 52L
  theta <- pmin(pmax(best$par, unname(lower)), unname(upper))
  grad <- obj$gradient(theta)
  point <- obj$evaluate(theta)
  names(theta) <- names(grad) <- names(lower)
  left_out <- character()
  if (!model$iso) {
    limit <- beyond_upper(model, point, theta, grad, upper, nd)
    if (!is.null(limit)) {
      point <- limit$point
      left_out <- limit$names
      grad[left_out] <- 0
    }
  }
  report_search(best, theta, grad, lower, upper, free, bounds)
  list(d = point$par$d, nug = point$par$nug, state = point$state, value = point$value,
       gradient = grad, convergence = best$convergence, message = best$message,
       evaluations = evaluations, starts = k, runs = runs, refit = !is.null(start),
       left_out = left_out, method = "projected BFGS", H = best$H)
}

# The ranges stopped at their upper bound with the likelihood still rising
# there, for an input the response does not depend on: the likelihood is
# then highest in the limit, with the input left out (a range of Inf, which
# puts it at 0 in the fit's coordinates), often by several units when the
# nugget is near its floor. The limit, where it is higher, with its state.
beyond_upper <- function(model, point, theta, grad, upper, nd) {
  j <- seq_len(nd)
  hit <- j[upper[j] - theta[j] < 1e-3 & grad[j] > 0]
  if (!length(hit)) return(NULL)
  par <- point$par
  par$d[hit] <- Inf
  state <- gp_state(model, par$d, par$nug)
  value <- state_loglik(state, model, par$nug)
  if (!(value > point$value)) return(NULL)
  state$Ki <- factor_inverse(state$R)
  list(point = list(par = par, state = state, value = value), names = names(theta)[hit])
}

# Warnings for estimates the box stopped while the likelihood still rose,
# and for a search that ended without reaching a stationary point. The
# nugget's lower bound is the numerical floor, not a limit of the search:
# there the data look noise-free, which needs no warning. (A range at its
# upper bound whose input is better left out has become Inf and its gradient
# 0 by then.)
report_search <- function(opt, theta, grad, lower, upper, free, bounds) {
  tol <- 1e-3
  rising <- 0.01
  at_upper <- upper - theta < tol & grad > rising
  at_lower <- theta - lower < tol & grad < -rising
  if (free[["nug"]]) at_lower[["nug"]] <- FALSE
  for (j in which(at_upper | at_lower)) {
    name <- names(theta)[j]
    side <- if (at_upper[j]) "upper" else "lower"
    value <- own_exp(if (at_upper[j]) upper[j] else lower[j])
    advice <- if (name == "nug") {
      "the data look like noise around a constant; check the response, or give `nug`"
    } else if (side == "upper") {
      paste("the response hardly changes along", if (name == "d") "the inputs" else
            sprintf("input %s", substring(name, 2L)), "at this scale; rescale the inputs",
            "to the unit cube, drop an input that does not matter, or give `d`")
    } else {
      paste("the response varies faster than the design resolves", if (name != "d")
            sprintf("along input %s", substring(name, 2L)) else "",
            "; add points, rescale the inputs to the unit cube, or give `d`")
    }
    warning(sprintf(paste("The likelihood search stopped at the %s bound of `%s` (%.3g)",
                          "while the likelihood still rose: %s."),
                    side, if (name == "nug") "nug" else
                      if (name == "d") "d" else sprintf("d[%s]", substring(name, 2L)),
                    value, gsub(" ;", ";", advice)), call. = FALSE)
  }
  inside <- !(upper - theta < tol & grad > 0) & !(theta - lower < tol & grad < 0)
  if (opt$convergence != 0L && any(abs(grad[inside]) > 0.05))
    warning(sprintf("The likelihood search (projected BFGS) did not reach a maximum: %s.",
                    opt$message), call. = FALSE)
  invisible(TRUE)
}
