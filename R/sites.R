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

# The nugget of each site on the diagonal of Lambda.
site_nug <- function(model, nug) if (is.null(model$sites)) nug else nug / model$sites$count

# The runs of a fit, as given.
fit_runs <- function(fit) {
  runs <- .subset2(fit, "runs")
  if (is.null(runs)) list(X = .subset2(fit, "X"), y = .subset2(fit, "y")) else runs
}
