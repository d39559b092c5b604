# The continuous search of next_points() against the finite pools it
# replaces, on three standard test functions (Hartmann's of 3 and 6 inputs
# and the OTL circuit's 6), all in one run:
# 1. the pick: its value against the best of a 20,000-point random pool and
#    against a brute-force multistart (L-BFGS-B with finite differences of
#    alc() from that pool's 20 best points), on fits to Latin hypercubes of
#    10 and 20 points per input;
# 2. time: the search against scoring the pool with alc(), side by side with
#    interleaved repetitions, medians;
# 3. a sequential design from a Latin hypercube of 4 points per input to 12
#    per input, two points a round and a refit after each, with the
#    continuous search against a 1000-point random pool per step, and a Latin
#    hypercube of the final size; held-out error (RMSE / sd on 2000 uniform
#    points), the median over 20 seeds. (Over five, the medians moved more
#    from one set of seeds to the next than the designs differ: a design's
#    error changes by a third from any change to its chain of refits. The
#    medians over the first five seeds, the earlier protocol, are printed too.)
# Last, each target with its measured figure.
#
# Usage: Rscript bench/search.R [repetitions] (through bash bench/run search).
# CORVANE_BENCH_QUICK=1: one repetition, the fits to 10 points per input and
# two seeds.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
reps <- repetitions(5L)
threads <- ns$default_threads()
say_sources()
cat(sprintf("CPU: %s; %d threads for every method; %d repetitions, medians\n\n",
            cpu_name(), threads, reps))

# ---- the test functions, on [0, 1]^m

hartmann3 <- function(X) {
  a <- c(1, 1.2, 3, 3.2)
  A <- rbind(c(3, 10, 30), c(0.1, 10, 35), c(3, 10, 30), c(0.1, 10, 35))
  P <- 1e-4 * rbind(c(3689, 1170, 2673), c(4699, 4387, 7470), c(1091, 8732, 5547),
                    c(381, 5743, 8828))
  out <- 0
  for (i in 1:4) out <- out - a[i] * exp(-colSums(A[i, ] * (t(X) - P[i, ])^2))
  out
}
hartmann6 <- function(X) {
  a <- c(1, 1.2, 3, 3.2)
  A <- rbind(c(10, 3, 17, 3.5, 1.7, 8), c(0.05, 10, 17, 0.1, 8, 14),
             c(3, 3.5, 1.7, 10, 17, 8), c(17, 8, 0.05, 10, 0.1, 14))
  P <- 1e-4 * rbind(c(1312, 1696, 5569, 124, 8283, 5886), c(2329, 4135, 8307, 3736, 1004, 9991),
                    c(2348, 1451, 3522, 2883, 3047, 6650), c(4047, 8828, 8732, 5743, 1091, 381))
  out <- 0
  for (i in 1:4) out <- out - a[i] * exp(-colSums(A[i, ] * (t(X) - P[i, ])^2))
  out
}
# The output transformerless push-pull circuit's midpoint voltage, its six
# inputs mapped from their ranges onto [0, 1].
otl <- function(X) {
  lo <- c(50, 25, 0.5, 1.2, 0.25, 50)
  hi <- c(150, 70, 3, 2.5, 1.2, 300)
  x <- X * rep(hi - lo, each = nrow(X)) + rep(lo, each = nrow(X))
  vb1 <- 12 * x[, 2] / (x[, 1] + x[, 2])
  bc <- x[, 6] * (x[, 5] + 9)
  den <- bc + x[, 3]
  (vb1 + 0.74) * bc / den + 11.35 * x[, 3] / den + 0.74 * x[, 3] * bc / (den * x[, 4])
}
problems <- list(list(name = "Hartmann 3", m = 3L, f = hartmann3),
                 list(name = "Hartmann 6", m = 6L, f = hartmann6),
                 list(name = "OTL circuit", m = 6L, f = otl))
# The fits' own warnings (an estimate at a bound) are counted, not printed.
fit_warnings <- 0L
quiet <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    fit_warnings <<- fit_warnings + 1L
    invokeRestart("muffleWarning")
  })
}

fmt <- function(x, digits = 4) formatC(x, digits = digits, format = "g")

# ---- 1 and 2: the pick and its time

box <- function(m) ns$check_box(0, 1, m)
pick_rows <- list()
for (pr in problems) {
  for (per in sized(c(10L, 20L), 10L)) {
    m <- pr$m
    n <- per * m
    set.seed(100 * m + per)
    X <- lhs(n, m)
    fit <- quiet(gp_fit(X, pr$f(X)))
    Xref <- ns$box_points(ns$reference_count(m), box(m))
    pool <- matrix(stats::runif(20000 * m), ncol = m)
    score <- alc(fit, pool, Xref)
    set.seed(7)
    pick <- next_points(fit, Xref = Xref)
    # The brute force: L-BFGS-B with optim's own finite differences.
    best20 <- pool[order(score)[1:20], , drop = FALSE]
    obj <- function(x) alc(fit, matrix(x, 1L), Xref)
    ms_time <- seconds(ms <- vapply(seq_len(20), function(i) {
      stats::optim(best20[i, ], obj, method = "L-BFGS-B", lower = 0, upper = 1,
                   control = list(factr = 10, pgtol = 0, maxit = 500))$value
    }, 0))
    # Time, interleaved: each repetition runs both once.
    times <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, c("search", "pool")))
    for (r in seq_len(reps)) {
      set.seed(7)
      times[r, "search"] <- seconds(next_points(fit, Xref = Xref))
      times[r, "pool"] <- seconds(alc(fit, pool, Xref))
    }
    med <- apply(times, 2L, stats::median)
    pick_rows[[length(pick_rows) + 1L]] <- data.frame(
      func = pr$name, m = m, n = n, nr = nrow(Xref), kernel = fit$kernel,
      search = pick$value, pool_best = min(score), multistart = min(ms),
      vs_pool = (pick$value - min(score)) / min(score),
      vs_multistart = (pick$value - min(ms)) / min(ms),
      search_s = med[["search"]], pool_s = med[["pool"]],
      ratio = med[["search"]] / med[["pool"]], multistart_s = ms_time)
  }
}
picks <- do.call(rbind, pick_rows)
cat("1-2. The pick's value (alc of a fit, nr reference points) and the time to find it\n")
cat("     (search: next_points() over the box; pool: alc() of 20,000 random points;\n")
cat("      multistart: L-BFGS-B from the pool's 20 best, finite differences)\n")
show <- picks
for (k in c("search", "pool_best", "multistart")) show[[k]] <- fmt(show[[k]], 7)
for (k in c("vs_pool", "vs_multistart")) show[[k]] <- sprintf("%+.2e", picks[[k]])
for (k in c("search_s", "pool_s", "multistart_s")) show[[k]] <- sprintf("%.3f", picks[[k]])
show$ratio <- sprintf("%.2f", picks$ratio)
print(show, row.names = FALSE)
cat("\n")

# ---- 3: sequential designs

heldout <- function(fit, f, test, ytest) {
  sqrt(mean((predict(fit, test)$mean - ytest)^2)) / stats::sd(ytest)
}
seeds <- sized(20L, 2L)
design_rows <- list()
curve_rows <- list()
for (pr in problems) {
  m <- pr$m
  n0 <- 4L * m
  nend <- 12L * m
  q <- 2L
  for (seed in seq_len(seeds)) {
    set.seed(1000 * m + seed)
    test <- matrix(stats::runif(2000 * m), ncol = m)
    ytest <- pr$f(test)
    X0 <- lhs(n0, m)
    run <- function(how) {
      fit <- quiet(gp_fit(X0, pr$f(X0)))
      err <- heldout(fit, pr$f, test, ytest)
      while (nrow(fit$X) < nend) {
        new <- if (how == "search") {
          as.matrix(next_points(fit, q = q)[seq_len(m)])
        } else {
          cand <- matrix(stats::runif(1000 * m), ncol = m)
          cand[next_points(fit, cand, q = q)$index, , drop = FALSE]
        }
        fit <- quiet(update(fit, new, pr$f(new), refit = TRUE))
        err <- c(err, heldout(fit, pr$f, test, ytest))
      }
      list(err = err, time = NA)
    }
    set.seed(seed)
    t_search <- seconds(s <- run("search"))
    set.seed(seed)
    t_pool <- seconds(p <- run("pool"))
    set.seed(seed)
    Xl <- lhs(nend, m)
    l <- heldout(quiet(gp_fit(Xl, pr$f(Xl))), pr$f, test, ytest)
    design_rows[[length(design_rows) + 1L]] <- data.frame(
      func = pr$name, m = m, seed = seed, n = nend, search = tail(s$err, 1L),
      pool = tail(p$err, 1L), lhs = l, search_s = t_search, pool_s = t_pool)
    curve_rows[[length(curve_rows) + 1L]] <- data.frame(
      func = pr$name, seed = seed, n = n0 + q * (seq_along(s$err) - 1L), search = s$err,
      pool = p$err)
  }
}
designs <- do.call(rbind, design_rows)
cat(sprintf(paste("3. Sequential designs: a Latin hypercube of 4 points per input, then %d",
                  "points a round with a refit,\n   to 12 points per input; held-out error",
                  "(RMSE / sd, 2000 uniform points)\n"), 2L))
show <- designs
for (k in c("search", "pool", "lhs")) show[[k]] <- sprintf("%.4f", designs[[k]])
for (k in c("search_s", "pool_s")) show[[k]] <- sprintf("%.1f", designs[[k]])
print(show, row.names = FALSE)
med <- aggregate(cbind(search, pool, lhs) ~ func + m + n, designs, stats::median)
cat(sprintf("\n   Medians over the %d seeds:\n", seeds))
print(med, row.names = FALSE, digits = 4)
med5 <- aggregate(cbind(search, pool, lhs) ~ func + m + n, designs[designs$seed <= 5L, ],
                  stats::median)
cat("\n   Medians over seeds 1 to 5 (the earlier protocol):\n")
print(med5, row.names = FALSE, digits = 4)
wins <- aggregate(cbind(pool = search < pool, lhs = search < lhs) ~ func, designs, sum)
cat(sprintf("\n   Seeds (of %d) where the search's design ends lower than the pool's and the\n", seeds),
    "   Latin hypercube's:\n", sep = "")
print(wins, row.names = FALSE)
curves <- do.call(rbind, curve_rows)
cat("\n   Held-out error per round, median over the seeds (n: the design's size):\n")
for (fn in unique(curves$func)) {
  cur <- aggregate(cbind(search, pool) ~ n, curves[curves$func == fn, ], stats::median)
  cat(sprintf("   %s\n", fn))
  print(t(as.matrix(data.frame(n = cur$n, search = round(cur$search, 3),
                               pool = round(cur$pool, 3)))), quote = FALSE)
}

# ---- the targets

met <- function(ok) if (all(ok)) "met" else "not met"
targets <- data.frame(
  target = c("pick <= best of a 20,000-point pool",
             "pick within 1e-4 (relative) of the multistart",
             "search time <= 2 x alc() of the pool",
             "design with the search: lower held-out error than a 1000-point pool per step",
             "design with the search: lower held-out error than a Latin hypercube"),
  measured = c(sprintf("worst (pick - pool) / pool: %+.2e", max(picks$vs_pool)),
               sprintf("worst (pick - multistart) / multistart: %+.2e",
                       max(picks$vs_multistart)),
               sprintf("ratios %s", paste(sprintf("%.2f", picks$ratio), collapse = ", ")),
               paste(sprintf("%s: %.4g vs %.4g", med$func, med$search, med$pool),
                     collapse = "; "),
               paste(sprintf("%s: %.4g vs %.4g", med$func, med$search, med$lhs),
                     collapse = "; ")),
  status = c(met(picks$vs_pool <= 0), met(picks$vs_multistart <= 1e-4),
             met(picks$ratio <= 2), met(med$search < med$pool), met(med$search < med$lhs)))
cat("\nTargets\n")
print(targets, row.names = FALSE, right = FALSE)

# The same as markdown, for the README.
cat("\nMarkdown\n\n| target | measured | |\n|---|---|---|\n")
cat(sprintf("| %s | %s | %s |\n", targets$target, targets$measured, targets$status), sep = "")
cat("\n| function | m | n | search | best of the pool | multistart | (search - pool) / pool |",
    "(search - multistart) / multistart | search, s | pool `alc()`, s | ratio |\n",
    "|---|---|---|---|---|---|---|---|---|---|---|\n", sep = "")
cat(sprintf("| %s | %d | %d | %s | %s | %s | %+.1e | %+.1e | %.3f | %.3f | %.2f |\n",
            picks$func, picks$m, picks$n, fmt(picks$search, 7), fmt(picks$pool_best, 7),
            fmt(picks$multistart, 7), picks$vs_pool, picks$vs_multistart, picks$search_s,
            picks$pool_s, picks$ratio), sep = "")
cat(sprintf("\nSequential designs, final held-out error, medians over %d seeds and over seeds 1 to 5:\n",
            seeds))
cat("\n| function | m | n | search | 1000-point pool | Latin hypercube |",
    " search, seeds 1-5 | pool, seeds 1-5 | Latin hypercube, seeds 1-5 |",
    " search < pool | search < Latin hypercube |\n",
    "|---|---|---|---|---|---|---|---|---|---|---|\n", sep = "")
cat(sprintf("| %s | %d | %d | %.4g | %.4g | %.4g | %.4g | %.4g | %.4g | %d of %d | %d of %d |\n",
            med$func, med$m, med$n, med$search, med$pool, med$lhs, med5$search, med5$pool,
            med5$lhs, wins$pool[match(med$func, wins$func)], seeds,
            wins$lhs[match(med$func, wins$func)], seeds), sep = "")
cat(sprintf("\nWarnings of the fits (counted, not shown): %d\n", fit_warnings))
cat(sprintf("bench/search.R took %.0f s\n", proc.time()[["elapsed"]] - started))
