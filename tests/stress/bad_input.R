# Bad-input fuzzer of alc() and design_inverse(), and of the fits' functions
# (gp_fit() with replicates and its noise, varying or known, predict() with
# intervals, alc() and next_points() of a fit with weights, update(), loo(),
# simulate(), each also with a trend): random malformed arguments (types,
# shapes, lengths, NA, NULL, lists, data frames, formulas, huge and negative
# sizes, non-integer counts), each call must end in an R
# error or a valid result, never a crash or a hang. Usage:
#   Rscript tests/stress/bad_input.R [seconds] [seed]
args <- commandArgs(trailingOnly = TRUE)
seconds <- if (length(args) >= 1) as.numeric(args[[1]]) else 30
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
suppressPackageStartupMessages(library(Corvane))
set.seed(seed)

good <- local({
  X <- matrix(runif(12), 6)
  list(X = X, Ki = design_inverse(X, 0.5, 1e-6), d = 0.5, nug = 1e-6,
       Xcand = matrix(runif(10), 5), Xref = matrix(runif(8), 4), vr = 0, scale = 1, p = 1L)
})

big <- .Machine$integer.max
bad_values <- list(
  NULL, NA, NA_real_, NA_integer_, NaN, Inf, -Inf, 0, -0, -1, 1.5, 2^31, -2^31, 1e308,
  "1", TRUE, 1i, as.raw(1), list(1), list(), character(0), numeric(0), integer(0),
  1:3, c(1, NA), factor("a"), as.Date("2020-01-01"), function(x) x, new.env(), quote(x),
  data.frame(a = 1:3, b = 4:6), matrix("a", 2, 2), matrix(TRUE, 2, 2),
  matrix(1i, 2, 2), matrix(NA, 2, 2), matrix(NA_real_, 3, 2), matrix(NaN, 4, 2),
  matrix(Inf, 5, 2), matrix(0, 0, 0), matrix(0, 0, 2), matrix(0, 2, 0), matrix(0, 1, 1),
  matrix(numeric(0), 0, big), matrix(numeric(0), big, 0), array(1, c(2, 2, 2)),
  structure(list(1, 2), dim = c(1L, 2L)), matrix(1:6, 3), matrix(-1e300, 6, 2),
  diag(6), diag(3), matrix(1, 6, 6), structure(1:4, class = "foo"),
  matrix(runif(12), 6), matrix(runif(200), 100), matrix(c(NA, 1), 6, 6),
  list(matrix(1, 2, 2)), I(matrix(1, 2, 2)), ~ x9, y ~ x1, ~ 0, ~ x1 + I(2 * x1), ~ .
)

random_bad <- function() {
  v <- bad_values[[sample.int(length(bad_values), 1)]]
  # sometimes a plausible value broken in one attribute
  if (is.matrix(v) && runif(1) < 0.2) attr(v, "dim") <- rev(dim(v))
  v
}

mutate <- function(base, names) {
  out <- base
  k <- sample.int(min(3L, length(names)), 1)
  for (nm in sample(names, k)) {
    if (runif(1) < 0.15) out[nm] <- list(NULL) else out[[nm]] <- random_bad()
  }
  if (runif(1) < 0.05) out <- out[sample(names(out), length(out) - 1)]  # a missing argument
  out
}

valid_result <- function(value, args, fun) {
  if (fun == "alc") {
    is.double(value) && length(value) == nrow(args$Xcand)
  } else {
    is.double(value) && is.matrix(value) && all(dim(value) == nrow(args$X))
  }
}

# A fit with replicates and a varying noise, and the arguments of its
# functions, each good as it stands.
fit_good <- local({
  S <- matrix(runif(40), 20)
  X <- S[rep(1:20, each = 3), ]
  y <- sin(4 * X[, 1]) + X[, 2] + rnorm(60, sd = 0.05 * (1 + 3 * X[, 1]))
  fit <- suppressWarnings(gp_fit(X, y, noise = "varying"))
  Xc <- matrix(runif(10), 5)
  Xr <- matrix(runif(8), 4)
  v <- (0.05 * (1 + 3 * X[, 1]))^2
  known <- suppressWarnings(gp_fit(X, y, noise = v))
  list(
    gp_fit_known = list(X = X, y = y, noise = v),
    update_known = list(object = known, X = rbind(S[2, ], c(0.5, 0.5)), y = c(0, 1),
                        noise = c(0.01, 0.02)),
    gp_fit = list(X = X, y = y, d = NULL, nug = NULL, kernel = "gauss", iso = FALSE,
                  noise = "varying"),
    predict = list(object = fit, newdata = Xc, interval = "prediction", level = 0.9),
    alc = list(X = fit, Xcand = Xc, Xref = Xr, weights = c(1, 2, 0, 1), threads = 2L),
    next_points = list(fit = fit, Xcand = rbind(Xc, S[1:3, ]), Xref = Xr, q = 2,
                       weights = c(1, 1, 2, 1), threads = 2L),
    update = list(object = fit, X = rbind(S[2, ], c(0.5, 0.5)), y = c(0, 1)),
    loo = list(fit = fit, by = "site"),
    simulate = list(object = fit, nsim = 2, seed = 3, newdata = Xc, noise = TRUE))
})

# The same with a trend linear in the inputs.
fit_trend <- local({
  args <- fit_good
  args$gp_fit$trend <- ~ .
  args$gp_fit_known$trend <- ~ .
  fit <- suppressWarnings(do.call(gp_fit, args$gp_fit))
  for (fun in setdiff(names(args), c("gp_fit", "gp_fit_known", "update_known"))) {
    slot <- intersect(c("object", "fit", "X"), names(args[[fun]]))[1L]
    args[[fun]][[slot]] <- fit
  }
  args$update_known$object <- suppressWarnings(do.call(gp_fit, args$gp_fit_known))
  args
})

fit_valid <- function(value, args, fun) {
  switch(sub("_known$", "", fun),
         gp_fit = , update = inherits(value, "corvane_gp"),
         predict = is.data.frame(value) && all(c("mean", "var") %in% names(value)),
         alc = is.double(value),
         next_points = is.data.frame(value) && "value" %in% names(value),
         loo = , simulate = is.data.frame(value))
}

calls <- 0L; errors <- 0L; results <- 0L
deadline <- Sys.time() + seconds
di_names <- c("X", "d", "nug")
while (Sys.time() < deadline) {
  u <- runif(1)
  of_fit <- u >= 0.7
  if (u < 0.5) {
    fun <- "alc"
    args <- mutate(good, names(good))
    if (runif(1) < 0.3) args$cl <- random_bad()
  } else if (!of_fit) {
    fun <- "design_inverse"
    args <- mutate(good[di_names], di_names)
  } else {
    fun <- sample(names(fit_good), 1)
    base <- if (runif(1) < 0.5) fit_good[[fun]] else fit_trend[[fun]]
    # The fit itself stays good most of the time, so that the other
    # arguments reach the checks past it.
    names_to_break <- names(base)
    if (runif(1) < 0.8) names_to_break <- setdiff(names_to_break, c("object", "fit", "X")[
      c("object", "fit", "X") %in% names(base) & !startsWith(fun, "gp_fit")])
    args <- mutate(base, names_to_break)
  }
  calls <- calls + 1L
  outcome <- tryCatch(list(ok = TRUE, value = suppressWarnings(do.call(sub("_known$", "", fun), args))),
                      error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  if (!outcome$ok) {
    errors <- errors + 1L
  } else if (if (of_fit) fit_valid(outcome$value, args, fun) else
               valid_result(outcome$value, args, fun)) {
    results <- results + 1L
  } else {
    cat("Invalid result from", fun, "with\n")
    str(args)
    quit(status = 1)
  }
}
cat(sprintf("bad-input fuzzer: %d calls in %.0f s (seed %d): %d errors, %d valid results\n",
            calls, seconds, seed, errors, results))
