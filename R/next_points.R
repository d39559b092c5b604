next_points <- function(fit, Xcand = NULL, Xref = NULL, q = 1, lower = 0, upper = 1, ...) {
  check_fit(fit, "fit")
  check_reserved(...)
  m <- ncol(fit$X)
  if (is.null(Xcand)) {
    box <- check_box(lower, upper, m)
    if (is.null(Xref)) {
      Xref <- box_points(reference_count(m), box)
    } else {
      check_design(Xref, "Xref", min_rows = 1L, m = m)
    }
    starts <- start_count(m)
    check_number(q, "q", sprintf(paste("one whole number from 1 to %d (the points a search",
                                       "of the box starts from)"), starts),
                 function(v) is.finite(v) && v == round(v) && v >= 1 && v <= starts)
  } else {
    check_candidates(Xcand)
    check_design(Xcand, "Xcand", m = m)
    if (is.null(Xref)) Xref <- Xcand
    check_design(Xref, "Xref", min_rows = 1L, m = m)
    nc <- nrow(Xcand)
    check_number(q, "q", sprintf("one whole number from 1 to nrow(Xcand) = %d", nc),
                 function(v) is.finite(v) && v == round(v) && v >= 1 && v <= nc)
  }

  if (is.null(Xcand)) {
    found <- search_batch(fit, box, Xref, q, starts, ...)
    colnames(found$picks) <- coordinate_names(fit$X)
    return(data.frame(found$picks, value = found$value, check.names = FALSE))
  }

  # The variance does not depend on the response, so each pick joins the
  # design by the bordering update alone. vr (k'Ki k at each reference point)
  # then grows by that pick's reduction, O(nr n) per step, instead of being
  # recomputed against the new inverse.
  kref <- cross_correlation(Xref, fit$X, fit)
  vr <- explained(fit$R, kref)
  picks <- matrix(0, q, m)
  index <- integer(q)
  value <- double(q)
  left <- seq_len(nrow(Xcand))
  state <- fit
  state$Ki <- fit_inverse(fit)  # the pool's criterion reads Ki, bordered by each pick
  for (step in seq_len(q)) {
    score <- criterion(state, Xcand[left, , drop = FALSE], Xref, vr, ...)
    best <- which.min(score)
    index[step] <- left[best]
    value[step] <- score[best]
    x <- Xcand[left[best], , drop = FALSE]
    row <- left[best]
    left <- left[-best]
    picks[step, ] <- x
    if (step == q) break
    state <- border(state, x, row = row, name = "Xcand")
    kx <- cross_correlation(Xref, x, state)[, 1L]
    r <- kx - drop(kref %*% state$g)
    vr <- vr + r * r / state$mui
    kref <- cbind(kref, kx)
  }
  colnames(picks) <- coordinate_names(fit$X)
  out <- data.frame(picks, value = value, check.names = FALSE)
  out$index <- index
  out
}

coordinate_names <- function(X) {
  nm <- colnames(X)
  if (is.null(nm) || anyNA(nm) || any(nm == "")) paste0("x", seq_len(ncol(X))) else nm
}
