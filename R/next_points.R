next_points <- function(fit, Xcand = NULL, Xref = NULL, q = 1, lower = 0, upper = 1,
                        weights = NULL, ...) {
  check_fit(fit, "fit")
  check_reserved(...)
  m <- ncol(fit$X)
  given_ref <- !is.null(Xref)
  if (is.null(Xcand)) {
    box <- check_box(lower, upper, m)
    if (!given_ref) {
      Xref <- box_points(reference_count(m), box)
    } else {
      check_design(Xref, "Xref", min_rows = 1L, m = m)
    }
    weights <- check_weights(weights, nrow(Xref), given_ref)
    starts <- start_count(m)
    check_number(q, "q", sprintf(paste("one whole number from 1 to %d (the points a search",
                                       "of the box starts from)"), starts),
                 function(v) is.finite(v) && v == round(v) && v >= 1 && v <= starts)
  } else {
    check_candidates(Xcand)
    check_design(Xcand, "Xcand", m = m)
    if (!given_ref) Xref <- pool_reference(Xcand)
    check_design(Xref, "Xref", min_rows = 1L, m = m)
    weights <- check_weights(weights, nrow(Xref), given_ref)
    nc <- nrow(Xcand)
    check_number(q, "q", sprintf("one whole number from 1 to nrow(Xcand) = %d", nc),
                 function(v) is.finite(v) && v == round(v) && v >= 1 && v <= nc)
    return(pool_points(fit, Xcand, Xref, q, weights = weights, ...))
  }

  found <- search_batch(fit, box, Xref, q, starts, weights = weights, ...)
  colnames(found$picks) <- coordinate_names(fit$X)
  data.frame(found$picks, value = found$value, replicate = found$replicate,
             check.names = FALSE)
}

coordinate_names <- function(X) {
  nm <- colnames(X)
  if (is.null(nm) || anyNA(nm) || any(nm == "")) paste0("x", seq_len(ncol(X))) else nm
}
