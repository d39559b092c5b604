# The reference points a pool of candidates takes when Xref is not given: the
# candidates themselves up to pool_reference_size() of them, and beyond that
# a subset of that many, stratified along a space-filling curve, so that the
# cost of a call grows with the pool rather than with its square.
#
# The subset orders the candidates along the Z-order (Morton) curve of the
# pool's bounding box, each input scaled to [0, 1], and takes the middle
# candidate of each of `size` runs of equal length along that order. Each
# run covers a compact part of the box holding an equal share of the pool, so
# the subset is spread over the pool as the pool is spread over the box: the
# mean over it approximates the mean over every candidate, where the pool is
# dense as where it is sparse (a farthest-point subset spreads evenly over
# the pool's extent instead, and on a pool crowded into part of the box
# ranked the candidates far from how every candidate does).
#
# Only subtraction, division by the range, a multiplication by a power of two,
# floor() and integer bit operations reach the order, and R's radix order is
# stable, so the subset is the same on every machine and depends on the
# candidates (and their order) alone; no random numbers are drawn.

# 1000 reference points keep a ranking of the candidates near that of every
# candidate as reference (bench/reference.R: on pools of 10^4, fits of 200
# points in 4 inputs, rank correlation 0.97 to 0.99, the pick a median 4th to
# 8th of the 10^4 by the full criterion; 250 points gave 0.83 to 0.96), and
# the cost of a call grows linearly with the pool beyond: 2000 would rank a
# little closer (0.99 to 1.00) at twice the cost.
pool_reference_size <- function() 1000L

# The reference points for the candidates Xcand (already checked): Xcand
# itself for a pool of at most `size` rows, or one with values that are not
# finite (left to the routine's own checks), and otherwise the subset.
pool_reference <- function(Xcand, size = pool_reference_size()) {
  if (nrow(Xcand) <= size || !all(is.finite(Xcand))) return(Xcand)
  Xcand[reference_rows(Xcand, size), , drop = FALSE]
}

# The rows of the subset, increasing. The curve has `levels` bits per input,
# enough for about four cells per candidate; the key of a level is the
# interleaved bits of up to 30 inputs (an integer), so that order() sorts by
# the levels in turn, coarsest first, and candidates in one finest cell keep
# their order in the pool.
reference_rows <- function(X, size) {
  N <- nrow(X)
  m <- ncol(X)
  levels <- as.integer(max(1, min(30, ceiling(log2(N) / m) + 2)))
  top <- 2^levels
  cells <- vector("list", m)
  for (k in seq_len(m)) {
    x <- X[, k]
    lo <- min(x)
    hi <- max(x)
    u <- if (hi > lo) (x - lo) / (hi - lo) else double(N)
    cells[[k]] <- as.integer(pmin(floor(u * top), top - 1))
  }
  groups <- split(seq_len(m), (seq_len(m) - 1L) %/% 30L)
  keys <- vector("list", levels * length(groups))
  i <- 0L
  for (l in seq_len(levels)) {
    bit <- as.integer(2^(levels - l))
    for (g in groups) {
      key <- integer(N)
      for (j in seq_along(g))
        key <- key + (bitwAnd(cells[[g[[j]]]], bit) != 0L) * as.integer(2^(j - 1L))
      i <- i + 1L
      keys[[i]] <- key
    }
  }
  ord <- do.call(order, c(unname(keys), list(method = "radix")))
  # The middle of run j of `size` equal runs: floor((j - 1/2) N / size) + 1.
  at <- ((2 * seq_len(size) - 1) * N) %/% (2 * size) + 1
  sort(ord[at])
}
