# Argument checks shared by the exported functions. Every refusal is an error
# that names the argument and says what was expected.

stop_arg <- function(name, expected) {
  stop(sprintf("`%s` must be %s.", name, expected), call. = FALSE)
}

check_point_matrix <- function(x, name, min_rows = 0L) {
  if (is.data.frame(x))
    stop_arg(name, "a numeric matrix (one point per row), not a data frame; use as.matrix()")
  if (!is.matrix(x) || !(is.double(x) || is.integer(x)))
    stop_arg(name, "a numeric matrix (one point per row)")
  if (nrow(x) < min_rows)
    stop_arg(name, sprintf("a numeric matrix with at least %d row", min_rows))
  invisible(x)
}

# One candidate given as a plain vector is the commonest slip: say how to pass it.
check_candidates <- function(Xcand) {
  if (is.numeric(Xcand) && is.null(dim(Xcand)))
    stop_arg("Xcand", paste("a numeric matrix with one candidate per row; for a single",
                            "candidate x use matrix(x, nrow = 1)"))
  check_point_matrix(Xcand, "Xcand")
}

check_finite <- function(x, name) {
  if (!all(is.finite(x)))
    stop_arg(name, "free of NA, NaN and infinite values")
  invisible(x)
}

check_dots_empty <- function(...) {
  if (...length() > 0L) {
    dots <- names(list(...))
    what <- if (is.null(dots) || all(dots == "")) "unnamed arguments" else
      paste0("`", dots[dots != ""], "`", collapse = ", ")
    stop(sprintf("Unknown arguments: %s.", what), call. = FALSE)
  }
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
  # Counts arrive as integers; their products would overflow R's integers.
  n <- as.double(n); m <- as.double(m); nc <- as.double(nc); nr <- as.double(nr)
  big <- .Machine$integer.max
  u32 <- 2^32 - 1
  # The common case at once: every count and array within bounds (which
  # bounds every view too), and the block of correlations.
  if (max(n, m, nc, nr, n * m, n * n, nc * m, nr * m) <= big && nr * n <= u32)
    return(invisible(TRUE))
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

# Ki must be the inverse of the correlation matrix of X for this d and nug;
# an inverse of another matrix (K itself, its Cholesky factor, another d, d
# and nug swapped) gives values without meaning, above 1 for the default
# criterion. A few entries of K %*% Ki, each O(n m), are compared with the
# identity; the tolerance grows with the size of the terms summed, so that an
# ill-conditioned but correct inverse passes.
check_inverse <- function(X, Ki, d, nug) {
  n <- nrow(X)
  if (n == 0L) return(invisible(TRUE))
  rows <- unique(as.integer(round(seq(1, n, length.out = min(n, 4L)))))
  cols <- c(rows, rows[c(length(rows), seq_len(length(rows) - 1L))])
  rows <- c(rows, rows)
  dbl <- function(A) {
    if (!is.double(A)) storage.mode(A) <- "double"
    A
  }
  # A non-finite Ki is refused by the routine, with its own message.
  worst <- .Call(C_inverse_residual_R, dbl(X), dbl(Ki), as.double(d), as.double(nug),
                 rows - 1L, cols - 1L)
  if (is.na(worst)) return(invisible(NA_real_))
  if (!(worst <= sqrt(.Machine$double.eps)))
    warning(paste("`Ki` does not look like the inverse of the correlation matrix of `X`",
                  sprintf("for d = %g and nug = %g (K %%*%% Ki is off the identity by",
                          d, nug),
                  sprintf("%.2g relative). Was it made with another `d` or `nug`, are", worst),
                  "`d` and `nug` swapped, or is it K itself or a Cholesky factor? Use",
                  "design_inverse(X, d, nug); pass check_Ki = FALSE for a deliberate `Ki`."),
            call. = FALSE)
  invisible(worst)
}

# ---- fits

# finite = FALSE leaves the scan for values that are not finite to a native
# routine that refuses them with the same error.
check_design <- function(x, name, min_rows = 0L, m = NULL, finite = TRUE) {
  if (is.numeric(x) && is.null(dim(x)))
    stop_arg(name, paste("a numeric matrix with one point per row; for a single point x",
                         "use matrix(x, nrow = 1)"))
  check_point_matrix(x, name)
  if (nrow(x) < min_rows)
    stop_arg(name, sprintf("a matrix of at least %d point%s", min_rows,
                           if (min_rows == 1L) "" else "s"))
  if (!is.null(m) && ncol(x) != m)
    stop_arg(name, sprintf("a matrix with %d columns, as many as the fit's inputs", m))
  if (finite) check_finite(x, name)
  invisible(x)
}

check_response <- function(y, n) {
  if (!is.numeric(y) || !is.null(dim(y)) || length(y) != n)
    stop_arg("y", sprintf("a numeric vector of length %d, one value per point", n))
  check_finite(y, "y")
}

check_fit <- function(fit, name) {
  if (!inherits(fit, "corvane_gp")) stop_arg(name, "a fit from gp_fit()")
}

# A given d of a fit: one range shared by every input, or one per input. A
# range of Inf (an input left out, as the search may find) is allowed among
# ranges per input, not for all of them.
check_ranges <- function(d, m, iso) {
  if (!is.numeric(d) || !is.null(dim(d)) || length(d) == 0L || anyNA(d) ||
      !all(d > 0) || !any(is.finite(d)) || (length(d) == 1L && m > 1L && !is.finite(d)))
    stop_arg("d", sprintf(paste("one number or ncol(X) = %d numbers (one per input), each",
                                "finite and greater than 0"), m))
  if (isTRUE(iso) && length(d) != 1L)
    stop_arg("d", paste("one number when `iso = TRUE` (one range shared by every input);",
                        "for one range per input leave `iso = FALSE`"))
  if (length(d) != 1L && length(d) != m)
    stop_arg("d", sprintf(paste("one number (shared by every input) or ncol(X) = %d numbers",
                                "(one per input), not %d"), m, length(d)))
  invisible(d)
}

# The likelihood has no maximum inside the box when the points are too few
# for the parameters: with n points, mu and tau2 take two of them, and each
# range and the nugget another, with one left over.
check_enough_points <- function(model, free) {
  ranges <- if (free[["d"]]) (if (model$iso) 1L else model$m) else 0L
  p <- ranges + free[["nug"]]
  mean <- if (is.null(model$F)) 1L else ncol(model$F)
  need <- p + mean + 2L
  if (p > 0L && model$n < need) {
    what <- c(if (free[["d"]]) if (ranges == 1L) "d" else sprintf("%d ranges", ranges),
              if (free[["nug"]]) "nug")
    stop_arg("X", sprintf(paste("a matrix of at least %d points to estimate %s (with %s",
                                "and tau2, %d parameters), not %d: give %s, add points%s"),
                          need, paste(what, collapse = " and "),
                          if (mean == 1L) "mu" else sprintf("the trend's %d coefficients", mean),
                          p + mean + 1L, model$n,
                          paste0("`", c(if (free[["d"]]) "d", if (free[["nug"]]) "nug"), "`",
                                 collapse = " or "),
                          if (free[["d"]] && ranges > 1L) ", or use iso = TRUE" else ""))
  }
  invisible(TRUE)
}
