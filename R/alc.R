alc <- function(X, ...) UseMethod("alc")

alc.default <- function(X, Ki, d, nug, Xcand, Xref, vr = 0, scale = 1, p = 1L, cl = NULL,
                        check_Ki = TRUE, ...) {
  check_dots_empty(...)
  check_point_matrix(X, "X")
  check_candidates(Xcand)
  check_point_matrix(Xref, "Xref", min_rows = 1L)
  m <- ncol(X)
  if (ncol(Xcand) != m) stop_arg("Xcand", sprintf("a matrix with ncol(X) = %d columns", m))
  if (ncol(Xref) != m) stop_arg("Xref", sprintf("a matrix with ncol(X) = %d columns", m))
  n <- nrow(X)
  if (!is.matrix(Ki) || !(is.double(Ki) || is.integer(Ki)) || nrow(Ki) != n || ncol(Ki) != n)
    stop_arg("Ki", sprintf("a numeric %d x %d matrix (nrow(X) rows and columns)", n, n))
  check_d(d)
  check_nug(nug)
  check_number(scale, "scale", "one finite number", is.finite)
  nr <- nrow(Xref)
  if (!is.numeric(vr) || !(length(vr) == 1L || length(vr) == nr) || anyNA(vr))
    stop_arg("vr", sprintf("a numeric vector of length 1 or nrow(Xref) = %d, without NA", nr))
  check_exponent(p)
  if (!is.null(cl) && !inherits(cl, "cluster"))
    stop_arg("cl", "NULL or a cluster made by the parallel package")
  if (!isTRUE(check_Ki) && !isFALSE(check_Ki)) stop_arg("check_Ki", "TRUE or FALSE")
  nc <- nrow(Xcand)
  check_sizes(n, m, nc, nr)
  # A non-finite value in the shared inputs spoils every candidate alike: the
  # values would all come back NaN and a design loop would add nothing.
  check_finite(X, "X")
  check_finite(Ki, "Ki")
  check_finite(Xref, "Xref")
  check_finite(vr, "vr")
  if (check_Ki) check_inverse(X, Ki, d, nug)

  vr <- rep_len(as.double(vr), nr)
  p <- as.integer(p)
  value <- if (is.null(cl) || nc == 0L) {
    alc_native(X, Ki, d, nug, Xcand, Xref, vr, scale, p)
  } else {
    alc_cluster(cl, X, Ki, d, nug, Xcand, Xref, vr, scale, p)
  }
  names(value) <- rownames(Xcand)
  value
}

# The call itself, on checked arguments. R matrices are column-major and the
# routine reads row-major, hence the transposed copies: Ki[i, j] stays row i,
# column j, which matters since Ki need not be symmetric.
alc_native <- function(X, Ki, d, nug, Xcand, Xref, vr, scale, p) {
  .C(C_alcTovik_R,
     X = as.double(t(X)), n = nrow(X), m = ncol(X), Ki = as.double(t(Ki)),
     d = as.double(d), nug = as.double(nug), nc = nrow(Xcand), Xc = as.double(t(Xcand)),
     nr = nrow(Xref), Xr = as.double(t(Xref)), scale = as.double(scale), vr = vr,
     p = p, aux = 0L, alc = double(nrow(Xcand)),
     NAOK = TRUE)$alc
}

# Each candidate's value depends on that candidate alone, so contiguous chunks
# evaluated on the workers and joined in order give the serial result bit for
# bit (with the same build of the package on every worker).
alc_cluster <- function(cl, X, Ki, d, nug, Xcand, Xref, vr, scale, p) {
  chunks <- parallel::splitIndices(nrow(Xcand), length(cl))
  chunks <- chunks[lengths(chunks) > 0L]
  parts <- parallel::clusterApply(cl, lapply(chunks, function(i) Xcand[i, , drop = FALSE]),
                                  alc_worker, X = X, Ki = Ki, d = d, nug = nug, Xref = Xref,
                                  vr = vr, scale = scale, p = p)
  unlist(parts, use.names = FALSE)
}

# Runs on a worker: a function of the package's namespace, so that only a
# reference to it is sent, not an environment full of data.
alc_worker <- function(Xcand, X, Ki, d, nug, Xref, vr, scale, p) {
  alc_native(X, Ki, d, nug, Xcand, Xref, vr, scale, p)
}
