next_points <- function(fit, Xcand, Xref = Xcand, q = 1, ...) {
  check_fit(fit, "fit")
  check_reserved(...)
  check_candidates(Xcand)
  check_design(Xcand, "Xcand", m = ncol(fit$X))
  check_design(Xref, "Xref", min_rows = 1L, m = ncol(fit$X))
  nc <- nrow(Xcand)
  check_number(q, "q", sprintf("one whole number from 1 to nrow(Xcand) = %d", nc),
               function(v) is.finite(v) && v == round(v) && v >= 1 && v <= nc)

  # The variance does not depend on the response, so each pick joins the
  # design by the bordering update alone. vr (k'Ki k at each reference point)
  # then grows by that pick's reduction, O(nr n) per step, instead of being
  # recomputed against the new inverse.
  kref <- cross_correlation(Xref, fit$X, fit)
  vr <- explained(fit$R, kref)
  left <- seq_len(nc)
  index <- integer(q)
  value <- double(q)
  state <- fit
  for (step in seq_len(q)) {
    score <- criterion(state, Xcand[left, , drop = FALSE], Xref, vr, ...)
    best <- which.min(score)
    index[step] <- left[best]
    value[step] <- score[best]
    if (step == q) break
    x <- Xcand[left[best], , drop = FALSE]
    state <- border(state, x, row = left[best], name = "Xcand")
    kx <- cross_correlation(Xref, x, state)[, 1L]
    r <- kx - drop(kref %*% state$g)
    vr <- vr + r * r / state$mui
    kref <- cbind(kref, kx)
    left <- left[-best]
  }
  data.frame(index = index, value = value)
}
