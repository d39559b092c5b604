alc <- function(X, ...) UseMethod("alc")

alc.default <- function(X, Ki, d, nug, Xcand, Xref, vr = 0, scale = 1, p = 1L, cl = NULL,
                        check_Ki = TRUE, threads = NULL, progress = NULL, ...) {
  check_dots_empty(...)
  alc_checked(X, Ki, d, nug, Xcand, Xref, vr, scale, p, cl, check_Ki, threads, progress)
}

# alc.default() for the correlation family with code `kernel`; the check of
# Ki against X, d and nug knows the Gaussian family only.
alc_checked <- function(X, Ki, d, nug, Xcand, Xref, vr, scale, p, cl, check_Ki, threads,
                        progress, kernel = 0L) {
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
  threads <- if (is.null(threads)) default_threads() else check_threads(threads, "threads")
  if (is.null(progress)) progress <- interactive()
  if (!isTRUE(progress) && !isFALSE(progress)) stop_arg("progress", "TRUE, FALSE or NULL")
  nc <- nrow(Xcand)
  check_sizes(n, m, nc, nr)
  # A non-finite value in the shared inputs spoils every candidate alike: the
  # values would all come back NaN and a design loop would add nothing. Ki,
  # by far the largest, is checked by the routine itself, on all its threads;
  # here only before it is sent to a cluster.
  check_finite(X, "X")
  if (!is.null(cl)) check_finite(Ki, "Ki")
  check_finite(Xref, "Xref")
  check_finite(vr, "vr")
  if (check_Ki && kernel == 0L) check_inverse(X, Ki, d, nug)

  vr <- rep_len(as.double(vr), nr)
  p <- as.integer(p)
  report <- NULL
  if (progress && is.null(cl)) {
    bar <- progress_bar()
    on.exit(bar$close(), add = TRUE)
    report <- bar$update
  }
  value <- if (is.null(cl) || nc == 0L) {
    alc_native(X, Ki, d, nug, Xcand, Xref, vr, scale, p, threads, report, kernel)
  } else {
    alc_cluster(cl, X, Ki, d, nug, Xcand, Xref, vr, scale, p, threads, kernel)
  }
  names(value) <- rownames(Xcand)
  value
}

# The call itself, on checked arguments. The routine reads R's column-major
# storage in place, so Ki (n x n, the largest input) is never copied; only
# integer matrices are turned into doubles first.
alc_native <- function(X, Ki, d, nug, Xcand, Xref, vr, scale, p, threads, progress = NULL,
                       kernel = 0L) {
  dbl <- function(A) {
    if (!is.double(A)) storage.mode(A) <- "double"
    A
  }
  .Call(C_alcTovik_call_R, dbl(X), dbl(Ki), as.double(d), as.double(nug), dbl(Xcand),
        dbl(Xref), as.double(scale), vr, p, as.integer(threads), progress, as.integer(kernel))
}

# The number of threads when none is asked for: the option Corvane.threads,
# otherwise every core of the machine; at most 2 where R CMD check limits
# cores, as CRAN asks.
default_threads <- function() {
  opt <- getOption("Corvane.threads")
  if (!is.null(opt)) return(check_threads(opt, "getOption(\"Corvane.threads\")"))
  n <- machine_cores()
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(toupper(limit), "FALSE")) n <- min(n, 2L)
  as.integer(n)
}

# detectCores() asks the system through a shell command, which costs more
# than a small call of alc() itself: the count is taken once per session.
machine_cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) {
      n <- suppressWarnings(parallel::detectCores())
      cores <<- if (is.na(n) || n < 1L) 1L else as.integer(n)
    }
    cores
  }
})

check_threads <- function(threads, name) {
  check_number(threads, name, "one whole number of at least 1",
               function(v) is.finite(v) && v == round(v) && v >= 1 && v <= 1024)
  as.integer(threads)
}

# A text progress bar that appears only once the call is expected to take
# more than a few seconds: the routine reports the fraction done from time to
# time, and the first reports tell how long the whole will take. close() ends
# the bar, also after an interrupt.
progress_bar <- function(after = 3) {
  start <- proc.time()[["elapsed"]]
  bar <- NULL
  update <- function(fraction) {
    if (is.null(bar)) {
      spent <- proc.time()[["elapsed"]] - start
      if (!(fraction > 0 && fraction < 1) || spent / fraction < after) return(invisible())
      bar <<- utils::txtProgressBar(min = 0, max = 1, style = 3)
    }
    utils::setTxtProgressBar(bar, fraction)
    invisible()
  }
  close <- function() {
    if (!is.null(bar)) {
      utils::setTxtProgressBar(bar, 1)
      base::close(bar)
      bar <<- NULL
    }
  }
  list(update = update, close = close)
}

# Each candidate's value depends on that candidate alone, so contiguous chunks
# evaluated on the workers and joined in order give the serial result bit for
# bit (with the same build of the package on every worker).
alc_cluster <- function(cl, X, Ki, d, nug, Xcand, Xref, vr, scale, p, threads, kernel = 0L) {
  chunks <- parallel::splitIndices(nrow(Xcand), length(cl))
  chunks <- chunks[lengths(chunks) > 0L]
  parts <- parallel::clusterApply(cl, lapply(chunks, function(i) Xcand[i, , drop = FALSE]),
                                  alc_worker, X = X, Ki = Ki, d = d, nug = nug, Xref = Xref,
                                  vr = vr, scale = scale, p = p, threads = threads,
                                  kernel = kernel)
  unlist(parts, use.names = FALSE)
}

# Runs on a worker: a function of the package's namespace, so that only a
# reference to it is sent, not an environment full of data.
alc_worker <- function(Xcand, X, Ki, d, nug, Xref, vr, scale, p, threads, kernel = 0L) {
  alc_native(X, Ki, d, nug, Xcand, Xref, vr, scale, p, threads, kernel = kernel)
}
