# Weights on the reference points: the criterion is then the weighted mean
# over the reference points, sum_i a_i term_i / sum_i a_i, each sum from +0
# in increasing i, each product rounded on its own (src/criterion/factor.h,
# src/criterion/gradient.h). NULL weighs every reference point the same and
# takes the plain mean, the bits of a call without weights.

# NULL, or the weights as doubles, for nr reference points: nr finite numbers
# of at least 0 whose sum is positive and finite. Weights whose positive
# values are all equal become 1 where positive and 0 where not (NULL when
# none is 0): the plain mean over the points of positive weight, to the bit
# (1 * t is t, a sum of ones is exact, and + 0 * t adds +0), so that equal
# weights give the bits of none and a weight of 0 those of the point left
# out, whatever the others.
# `given_ref`: whether the caller gave the reference points; weights are per
# reference point, so they need them.
check_weights <- function(weights, nr, given_ref = TRUE) {
  if (is.null(weights)) return(NULL)
  if (!given_ref)
    stop(paste("`weights` needs `Xref`: there is one weight per reference point, so give",
               "the reference points with the weights."), call. = FALSE)
  if (!is.numeric(weights) || !is.null(dim(weights)) || length(weights) != nr)
    stop_arg("weights", sprintf("NULL or %d numbers, one per row of `Xref`", nr))
  if (anyNA(weights))
    stop_arg("weights", sprintf("free of NA (element %d is NA)", which(is.na(weights))[1L]))
  if (!all(is.finite(weights)))
    stop_arg("weights", sprintf("finite (element %d is %g)", which(!is.finite(weights))[1L],
                                weights[!is.finite(weights)][1L]))
  if (any(weights < 0))
    stop_arg("weights", sprintf("at least 0 (element %d is %g)", which(weights < 0)[1L],
                                weights[weights < 0][1L]))
  weights <- as.double(weights)
  total <- ordered_sum(weights)
  if (!(total > 0))
    stop_arg("weights", "not all zero: at least one reference point needs a positive weight")
  if (!is.finite(total))
    stop_arg("weights", "of a finite sum (scale them down)")
  positive <- weights > 0
  if (all(weights[positive] == weights[positive][1L])) {
    if (all(positive)) return(NULL)
    weights <- as.double(positive)
  }
  weights
}

# The mean of x (one value per reference point) as the criterion takes it:
# mean() with no weights, else the weighted mean in the criterion's order.
reference_mean <- function(x, weights, plain = mean) {
  if (is.null(weights)) return(plain(x))
  ordered_sum(weights * x) / ordered_sum(weights)
}
