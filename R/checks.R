# Argument checks shared by the exported functions. Every refusal is an error
# that names the argument and says what was expected.

stop_arg <- function(name, expected) {
  stop(sprintf("`%s` must be %s.", name, expected), call. = FALSE)
}

check_point_matrix <- function(x, name, min_rows = 0L) {
  if (!is.matrix(x) || !(is.double(x) || is.integer(x)))
    stop_arg(name, "a numeric matrix (one point per row)")
  if (nrow(x) < min_rows)
    stop_arg(name, sprintf("a numeric matrix with at least %d row", min_rows))
  invisible(x)
}

check_number <- function(x, name, expected, ok) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !ok(x)) stop_arg(name, expected)
  invisible(x)
}

check_d <- function(d) check_number(d, "d", "one number greater than 0", function(v) v > 0)
check_nug <- function(nug) {
  check_number(nug, "nug", "one finite number of at least 0", function(v) is.finite(v) && v >= 0)
}

check_exponent <- function(p) {
  check_number(p, "p", "one whole number between -2147483647 and 2147483647",
               function(v) is.finite(v) && v == round(v) && abs(v) <= .Machine$integer.max)
}

# The native routine counts in 32-bit signed integers, lays row pointers with
# 32-bit unsigned offsets and allocates nr x n correlations as one block of at
# most 2^32 - 1 elements; .C passes no vector longer than .Machine$integer.max.
# Sizes beyond any of these would wrap, so they are refused here.
check_sizes <- function(n, m, nc, nr) {
  big <- .Machine$integer.max
  u32 <- 2^32 - 1
  counts <- c(`nrow(X)` = n, `ncol(X)` = m, `nrow(Xcand)` = nc, `nrow(Xref)` = nr)
  for (k in names(counts)) {
    if (counts[[k]] > big)
      stop(sprintf("%s is %.0f, above the largest count the routine takes (%d).",
                   k, counts[[k]], big), call. = FALSE)
  }
  arrays <- c(X = n * m, Ki = n * n, Xcand = nc * m, Xref = nr * m)
  for (k in names(arrays)) {
    if (arrays[[k]] > big)
      stop(sprintf("`%s` has %.0f elements, more than the routine can take (%d).",
                   k, arrays[[k]], big), call. = FALSE)
  }
  if (nr * n > u32)
    stop(sprintf(paste("nrow(Xref) * nrow(X) is %.0f, above the routine's largest",
                       "block of 2^32 - 1 correlations; use fewer reference points."),
                 nr * n), call. = FALSE)
  views <- c(Xref = (nr - 1) * m, Xcand = (nc - 1) * m, Ki = (n - 1) * n, X = (n - 1) * m)
  for (k in names(views)) {
    if (views[[k]] > u32)
      stop(sprintf("`%s` is too large: (rows - 1) * columns must be at most 2^32 - 1.", k),
           call. = FALSE)
  }
  invisible(TRUE)
}
