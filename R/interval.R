# interval as one of its choices, with level checked when it matters.
check_interval <- function(interval, level) {
  choices <- c("none", "confidence", "prediction")
  if (identical(interval, choices)) interval <- "none"
  if (!is.character(interval) || length(interval) != 1L || is.na(interval) ||
      !interval %in% choices)
    stop_arg("interval", "one of \"none\", \"confidence\" and \"prediction\"")
  check_number(level, "level", "one number between 0 and 1 (exclusive)",
               function(v) is.finite(v) && v > 0 && v < 1)
  interval
}

# lower and upper: for the latent mean (var), or for a new run (var + noise).
with_interval <- function(out, interval, level) {
  z <- stats::qnorm(0.5 + level / 2)
  v <- if (interval == "prediction") out$var + out$noise else out$var
  half <- z * sqrt(v)
  out$lower <- out$mean - half
  out$upper <- out$mean + half
  out
}
