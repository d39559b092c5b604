# The criterion of a fit: from its factor for alc(fit, ...), or alc() on its
# design, inverse and parameters (criterion()).

alc.corvane_gp <- function(X, Xcand, Xref = NULL, weights = NULL, ...) {
  fit_alc(X, Xcand, Xref, weights = weights, ...)
}

# From the fit's factor (R/fit_factor.R); Xref = NULL takes the pool's
# default reference points (R/reference.R). weights: NULL, or one per row of
# Xref (R/weights.R), which must then be given.
fit_alc <- function(fit, Xcand, Xref, weights = NULL, ...) {
  check_fit(fit, "X")
  check_reserved(...)
  check_candidates(Xcand)
  check_design(Xcand, "Xcand", m = ncol(fit$X), finite = FALSE)
  given_ref <- !is.null(Xref)
  if (!given_ref) Xref <- pool_reference(Xcand)
  check_design(Xref, "Xref", min_rows = 1L, m = ncol(fit$X), finite = FALSE)
  weights <- check_weights(weights, nrow(Xref), given_ref)
  # A varying noise: each candidate's run carries its own, nug * r(x).
  cand_nug <- NULL
  if (!is.null(.subset2(fit, "noise"))) {
    check_finite(Xcand, "Xcand")
    cand_nug <- noise_relative(fit, Xcand)
  }
  # A trend's coefficients change the reductions (R/trend.R).
  if (!is.null(.subset2(fit, "trend")))
    return(trend_criterion(fit, Xcand, Xref, weights = weights, ...))
  factor_criterion(factor_space(fit), Xcand, Xref, NULL, cand_nug = cand_nug,
                   weights = weights, ...)
}

# In correlation units, 1 - vr is the current variance at each reference
# point and the routine's value the mean variance that would remain; tau2
# multiplies afterwards rather than through `scale` and `vr`, since
# 1 - (1 - tau2 * v) would lose digits whenever tau2 is far below 1. The
# routine gets the fit's coordinates (inputs divided by the square roots of
# their ranges, with d = 1, for one range per input).
criterion <- function(fit, Xcand, Xref, vr, cl = NULL, check_Ki = TRUE, threads = NULL,
                      progress = NULL, ...) {
  check_dots_empty(...)
  if (ncol(Xcand) != ncol(fit$X))
    stop_arg("Xcand", sprintf("a matrix with %d columns, as many as the fit's inputs",
                              ncol(fit$X)))
  fit$tau2 * alc_checked(fit_space(fit, fit$X), fit$Ki, fit_space_d(fit), fit$nug,
                         fit_space(fit, Xcand), fit_space(fit, Xref), vr, 1, 1L, cl,
                         check_Ki, threads, progress, kernel_code(fit$kernel))
}

check_reserved <- function(...) {
  if (...length() == 0L) return(invisible())
  given <- names(list(...))
  reserved <- c("Ki", "d", "nug", "vr", "scale", "p", "cand_nug")
  if (!any(given %in% reserved)) return(invisible())
  taken <- intersect(given, reserved)
  if (length(taken))
    stop(sprintf(paste("%s %s set by the fit; for other settings call alc() on",
                       "the fit's design, Ki, d and nug (see ?alc.corvane_gp)."),
                 paste0("`", taken, "`", collapse = ", "),
                 if (length(taken) == 1L) "is" else "are"), call. = FALSE)
}
