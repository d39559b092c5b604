# Runs at the same inputs (rows of X equal to the bit) are replicates of one
# site. With a_i runs at site i, site means ybar and W the runs' sum of
# squares about their site means, the N x N system of the runs,
# C_N + nug I_N, reduces to the sites' Lambda = C + diag(nug / a) and O(N)
# sums (the same model, not an approximation):
#   y'(C_N + nug I)^-1 y = W / nug + ybar' Lambda^-1 ybar (and alike with 1),
#   log |C_N + nug I| = (N - n) log nug + sum log a_i + log |Lambda|,
#   k_N'(C_N + nug I)^-1 k_N = k'Lambda^-1 k for a point's correlations k,
# so the GLS estimate, the predictions and the criterion are those of the
# sites with nug / a_i on the diagonal, and tau2 = (res'res + W / nug) / N.

# The sites of X and y, or NULL when no row repeats (the runs are the sites,
# and every result is the one of the plain system). The sites keep the order
# of their first run; each sum runs over the runs in their order.
gp_sites <- function(X, y) {
  key <- site_keys(X)
  first <- !duplicated(key)
  if (all(first)) return(NULL)
  site <- match(key, key[first])
  count <- tabulate(site, sum(first))
  mean <- ordered_sums(y, site) / count
  dev <- y - mean[site]
  ss <- ordered_sums(dev * dev, site)
  list(X = X[first, , drop = FALSE], mean = mean, count = count, ss = ss, site = site,
       N = length(y), W = ordered_sum(ss), log_count = ordered_sum(own_log(count)))
}

# One string per row that tells rows apart exactly when their bits differ.
site_keys <- function(X) {
  storage.mode(X) <- "double"
  do.call(paste, c(lapply(seq_len(ncol(X)), function(j) sprintf("%a", X[, j])), sep = " "))
}

# The sums of x by group, each in the order of x, in double precision
# (rowsum() adds in the order of its rows, with no wider accumulator): the
# same bits on every machine.
ordered_sums <- function(x, group) as.double(rowsum(as.double(x), group, reorder = FALSE))
# One sum in the fits' own fixed order (src/gp/algebra.h), for sums taken at
# every evaluation of the likelihood.
ordered_sum <- function(x) {
  if (!length(x)) return(0)
  mat_vec(matrix(as.double(x), 1L), rep.int(1, length(x)))
}
ordered_mean <- function(x) ordered_sum(x) / length(x)

# Noise that changes over the inputs is nug * r(x), with r a positive shape
# (R/noise.R): every run at site i has noise nug * r_i, so Lambda's diagonal
# holds nug * r_i / a_i, W becomes sum_i ss_i / r_i and the log-determinant
# gains sum_i (a_i - 1) log r_i. The sites of a model with such a shape
# (replicates or not), or NULL for constant noise without replicates.
shaped_sites <- function(X, y, shape) {
  sites <- gp_sites(X, y)
  if (is.null(shape)) return(sites)
  if (is.null(sites)) {
    n <- nrow(X)
    sites <- list(X = X, mean = y, count = rep.int(1L, n), ss = double(n), site = seq_len(n),
                  N = n)
  }
  r <- if (is.function(shape)) shape(sites$X) else shape
  sites$shape <- r
  sites$W <- ordered_sum(sites$ss / r)
  sites$log_count <- ordered_sum(own_log(sites$count) + (sites$count - 1L) * own_log(r))
  sites
}

# Each site's share of nug on the diagonal of Lambda: 1 / a_i, or r_i / a_i.
site_share <- function(sites) {
  if (is.null(sites$shape)) 1 / sites$count else sites$shape / sites$count
}

# The nugget of each site on the diagonal of Lambda.
site_nug <- function(model, nug) {
  s <- model$sites
  if (is.null(s)) nug else if (is.null(s$shape)) nug / s$count else nug * s$shape / s$count
}

# The runs of a fit, as given.
fit_runs <- function(fit) {
  runs <- .subset2(fit, "runs")
  if (is.null(runs)) list(X = .subset2(fit, "X"), y = .subset2(fit, "y")) else runs
}

# A known noise: run j carries noise variance v_j, in the response's squared
# units. Site i's runs (weights w_j = 1 / v_j) give it the weighted mean
# ybar_i = sum w_j y_j / sum w_j, of variance s_i = 1 / sum w_j, so that its
# a_i runs act as a_i runs of noise t_i = a_i s_i each (their harmonic mean).
# With g the geometric mean of t over the sites, r_i = t_i / g and rho_j =
# v_j / g, the runs' system tau2 (C_N + diag(nug rho)) with tau2 nug = g
# reduces as in the lines above: Lambda = C + diag(nug r_i / a_i),
#   y'(C_N + nug diag(rho))^-1 y = W / nug + ybar' Lambda^-1 ybar,
#     W = g sum_j w_j (y_j - ybar_i)^2,
#   log |C_N + nug diag(rho)| = (N - n) log nug + sum_j log rho_j
#     - sum_i log(r_i / a_i) + log |Lambda|.
# ss_i is kept so that ss_i / r_i is site i's share of W, as for the other
# sites (with equal noise at a site, its plain sum of squares).
known_sites <- function(X, y, v) {
  key <- site_keys(X)
  first <- !duplicated(key)
  site <- match(key, key[first])
  count <- tabulate(site, sum(first))
  w <- 1 / v
  total <- ordered_sums(w, site)
  mean <- ordered_sums(w * y, site) / total
  t <- count / total
  g <- own_exp(ordered_mean(own_log(t)))
  r <- t / g
  dev <- y - mean[site]
  ss <- t * ordered_sums(w * dev * dev, site)
  list(X = X[first, , drop = FALSE], mean = mean, count = count, ss = ss, site = site,
       N = length(y), shape = r, W = g * ordered_sum(ordered_sums(w * dev * dev, site)),
       log_count = ordered_sum(own_log(v / g)) - ordered_sum(own_log(r / count)),
       g = g, known = TRUE)
}
