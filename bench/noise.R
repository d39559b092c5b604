# Noisy simulators, side by side in one run (`bash bench/run noise [seeds]`):
#
# 1. Replicates: 100 sites x 40 runs (N = 4000) in 2 and 4 inputs. gp_fit()
#    on the runs against gp_fit() on the 100 site means alone (interleaved,
#    medians), and, with CORVANE_BENCH_BASE=REV (bench/run installs that
#    commit into a library of its own), the same fit by that commit, in a
#    child R process: its time, its log-likelihood at the same given
#    parameters (the same model: equal to 1e-8) and at its own estimates.
# 2. Varying noise: two functions (2 and 4 inputs) whose noise sd changes
#    30-fold across the box, 100 sites x 10 and x 40 runs, and the 4-input
#    one with constant noise. Held-out error (RMSE of the predictive mean
#    against the noiseless function at 2000 uniform points) of gp_fit() with
#    constant and with varying noise, DiceKriging's km() given the true noise
#    variance of each site mean (noise.var), and km() estimating one nugget
#    (on all runs at 10 per site; on the site means at 40, the same model
#    when every site has as many runs); the varying fit's noise against the
#    truth at the median site; the coverage of 95% prediction intervals of
#    2000 new runs; and gp_fit(noise = v) given each run's true noise
#    variance, beside km() given the site means'. Medians over the seeds (5
#    by default).
# 3. gp_local(interval = "prediction") on 5 * 10^4 noisy runs in 3 inputs:
#    the coverage of 2000 new runs.
# 4. Sequential designs with replicates allowed, by next_points() on a pool
#    and the design's sites with the varying noise refitted after each round,
#    against Latin hypercubes with as many runs spread as replicates, on the
#    two functions with the varying noise, over 20 seeds.
# Last, the measured ratios against the targets.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
seeds <- repetitions(5L)

install_peer("DiceKriging")
suppressPackageStartupMessages(library(DiceKriging))
blas_threads(1L)
say_sources()
cat(sprintf("CPU: %s; %d cores; R %s; Corvane %s, DiceKriging %s; %d seeds\n", cpu_name(),
            cores, getRversion(), utils::packageVersion("Corvane"),
            utils::packageVersion("DiceKriging"), seeds))
cat(sprintf("Load average at the start: %s\n\n", load_average()))

f2 <- function(X) sin(6 * X[, 1]) + cos(4 * X[, 2])
f4 <- function(X) sin(6 * X[, 1]) + X[, 2]^2 + cos(3 * X[, 3]) * X[, 4]
sd_varying <- function(X) 0.02 * exp(3.4 * X[, 1])  # 30-fold across the box
sd_constant <- function(X) rep(0.2, nrow(X))

# Sites, runs and responses of one case.
noisy_case <- function(f, m, sites, reps, sdf, seed) {
  set.seed(seed)
  S <- matrix(runif(sites * m), sites)
  X <- S[rep(seq_len(sites), each = reps), , drop = FALSE]
  list(S = S, X = X, y = f(X) + rnorm(nrow(X), sd = sdf(X)), reps = reps,
       ybar = NULL, f = f, sdf = sdf, m = m)
}
site_means <- function(P) as.vector(rowsum(P$y, rep(seq_len(nrow(P$S)), each = P$reps))) / P$reps

# ---- 1. replicates

cat("1. Replicates: 100 sites x 40 runs (N = 4000)\n")
base_lib <- Sys.getenv("CORVANE_BENCH_BASE_LIB")
base_desc <- Sys.getenv("CORVANE_BENCH_BASE_DESC", "the base commit")
# The base's fit in a child R process: its time, and its log-likelihood at
# its estimates and at the parameters given.
base_fit <- function(P, d, nug) {
  data <- tempfile(fileext = ".rds")
  saveRDS(list(X = P$X, y = P$y, d = d, nug = nug), data)
  code <- paste0(
    "suppressPackageStartupMessages(library(Corvane)); D <- readRDS('", data, "'); ",
    "t <- system.time(fit <- gp_fit(D$X, D$y))[['elapsed']]; ",
    "given <- gp_fit(D$X, D$y, d = D$d, nug = D$nug); ",
    "cat(sprintf('%.17g %.17g %.17g\\n', t, as.numeric(logLik(fit)), as.numeric(logLik(given))))")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = c(paste0("R_LIBS=", base_lib), "OPENBLAS_NUM_THREADS=1"))
  as.numeric(strsplit(tail(out, 1L), " ")[[1L]])
}
widths <- c(3, 11, 11, 8, 11, 9, 13, 13)
line(c("m", "runs (s)", "means (s)", "ratio", "base (s)", "base/runs", "ll given rel", "ll est - base"),
     widths)
rep_rows <- list()
for (m in c(2L, 4L)) {
  P <- noisy_case(if (m == 2L) f2 else f4, m, sized(100L, 30L), sized(40L, 5L), sd_constant,
                  100L + m)
  ybar <- site_means(P)
  t <- bench(list(runs = function() gp_fit(P$X, P$y), means = function() gp_fit(P$S, ybar)),
             reps = sized(7L, 1L), keep_values = FALSE)$median
  fit <- gp_fit(P$X, P$y)
  row <- list(m = m, runs = t[["runs"]], means = t[["means"]], base = NA, ll_rel = NA, ll_gain = NA)
  if (nzchar(base_lib)) {
    b <- base_fit(P, fit$d, fit$nug)
    given <- as.numeric(logLik(gp_fit(P$X, P$y, d = fit$d, nug = fit$nug)))
    row$base <- b[1L]
    row$ll_rel <- abs(given - b[3L]) / abs(b[3L])
    row$ll_gain <- as.numeric(logLik(fit)) - b[2L]
  }
  rep_rows[[length(rep_rows) + 1L]] <- row
  line(c(m, fmt_s(row$runs), fmt_s(row$means), fmt_r(row$runs / row$means), fmt_s(row$base),
         fmt_r(row$base / row$runs, 0), if (is.na(row$ll_rel)) "-" else sprintf("%.1e", row$ll_rel),
         if (is.na(row$ll_gain)) "-" else sprintf("%.2g", row$ll_gain)), widths)
}
if (!nzchar(base_lib)) cat("(no base: set CORVANE_BENCH_BASE=REV for the base's columns)\n")
cat("\n")

# ---- 2. varying noise

rmse <- function(mean, truth) sqrt(mean((mean - truth)^2))
noise_case <- function(f, m, reps, sdf, seed) {
  P <- noisy_case(f, m, sized(100L, 30L), reps, sdf, seed)
  Xt <- matrix(runif(2000 * m), 2000)
  truth <- f(Xt)
  new_run <- truth + rnorm(2000, sd = sdf(Xt))
  fc <- gp_fit(P$X, P$y)
  fv <- gp_fit(P$X, P$y, noise = "varying")
  fk <- gp_fit(P$X, P$y, noise = sdf(P$X)^2)
  pc <- predict(fc, Xt, interval = "prediction")
  pv <- predict(fv, Xt, interval = "prediction")
  ybar <- site_means(P)
  design <- data.frame(P$S)
  known <- km(design = design, response = ybar, covtype = "gauss",
              noise.var = sdf(P$S)^2 / reps, control = list(trace = FALSE))
  nug_design <- if (reps <= 10L) data.frame(P$X) else design
  nug_y <- if (reps <= 10L) P$y else ybar
  one_nugget <- km(design = nug_design, response = nug_y, covtype = "gauss",
                   nugget.estim = TRUE, control = list(trace = FALSE))
  peer <- function(k) predict(k, data.frame(Xt), type = "UK", checkNames = FALSE)$mean
  noise_v <- predict(fv, P$S, interval = "prediction")$noise
  cover <- function(p) mean(new_run >= p$lower & new_run <= p$upper)
  pk <- predict(fk, Xt, interval = "prediction")
  c(constant = rmse(pc$mean, truth), varying = rmse(pv$mean, truth),
    known = rmse(pk$mean, truth), cover_k = cover(pk),
    km_known = rmse(peer(known), truth), km_nugget = rmse(peer(one_nugget), truth),
    noise_ratio = stats::median(noise_v / sdf(P$S)^2), cover_c = cover(pc), cover_v = cover(pv))
}
cat(sprintf("2. Varying noise: 100 sites, held-out RMSE (medians over %d seeds)\n", seeds))
widths <- c(10, 5, 9, 9, 9, 9, 8, 8, 8, 8, 8, 9, 8, 8)
line(c("case", "runs", "constant", "varying", "km known", "km nug", "v/c", "v/best km",
       "noise", "cov c", "cov v", "known", "k/km k", "cov k"), widths)
cases <- list(list("f2 varying", f2, 2L, sd_varying), list("f4 varying", f4, 4L, sd_varying),
              list("f4 const", f4, 4L, sd_constant))
noise_rows <- list()
for (case in cases) {
  for (reps in sized(c(10L, 40L), 5L)) {
    if (case[[1]] == "f4 const" && reps > 10L) next
    runs <- sapply(seq_len(seeds), function(s) noise_case(case[[2]], case[[3]], reps, case[[4]],
                                                       1000L * s + reps + case[[3]]))
    med <- apply(runs, 1L, stats::median)
    ratio_vc <- stats::median(runs["varying", ] / runs["constant", ])
    ratio_km <- stats::median(runs["varying", ] / pmin(runs["km_known", ], runs["km_nugget", ]))
    ratio_kk <- stats::median(runs["known", ] / runs["km_known", ])
    noise_rows[[length(noise_rows) + 1L]] <- list(case = case[[1]], reps = reps, vc = ratio_vc,
                                                  vkm = ratio_km, noise = med[["noise_ratio"]],
                                                  cover = med[["cover_v"]])
    line(c(case[[1]], reps, fmt_r(med[["constant"]], 4), fmt_r(med[["varying"]], 4),
           fmt_r(med[["km_known"]], 4), fmt_r(med[["km_nugget"]], 4), fmt_r(ratio_vc),
           fmt_r(ratio_km), fmt_r(med[["noise_ratio"]]), fmt_r(med[["cover_c"]], 3),
           fmt_r(med[["cover_v"]], 3), fmt_r(med[["known"]], 4), fmt_r(ratio_kk),
           fmt_r(med[["cover_k"]], 3)), widths)
  }
}
cat("(v/c and v/best km: medians of the per-seed ratios; noise: the varying fit's noise",
    "variance over the truth at the median site; known: gp_fit(noise = v) given each run's",
    "true noise variance, k/km k its median ratio to km() given the site means)\n\n")

# ---- 3. gp_local's prediction intervals

cat("3. gp_local(interval = \"prediction\"): 3 inputs, noise sd 10% of the response's\n")
set.seed(77)
N <- sized(50000L, 5000L)
fl <- function(X) sin(5 * X[, 1]) + X[, 2] * X[, 3] + cos(4 * X[, 3])
XL <- matrix(runif(N * 3), N)
sdl <- 0.1 * stats::sd(fl(XL))
yL <- fl(XL) + rnorm(N, sd = sdl)
Xn <- matrix(runif(2000 * 3), 2000)
yn <- fl(Xn) + rnorm(2000, sd = sdl)
t_local <- seconds(pl <- gp_local(XL, yL, Xn, interval = "prediction", threads = cores))
local_cover <- mean(yn >= pl$lower & yn <= pl$upper)
latent <- gp_local(XL, yL, Xn, interval = "confidence", threads = cores)
cat(sprintf("N = %d, 2000 new runs, %d threads (%.1f s): 95%% prediction intervals cover %.3f,",
            N, cores, t_local, local_cover),
    sprintf("the latent mean's %.3f\n\n", mean(yn >= latent$lower & yn <= latent$upper)))

# ---- 4. sequential designs with replicates

# A design of `budget` runs: a Latin hypercube of n0 sites with r0 runs each,
# then rounds of q runs chosen by next_points() from a pool of new candidates
# and the design's own sites (a pick at a site is a replicate there), each
# followed by update(refit = TRUE); against a Latin hypercube of budget / r0
# sites with r0 runs each. Held-out error as above, and how the runs follow
# the noise: the mean noise sd at the runs over the mean at the sites.
design_case <- function(f, m, budget, n0, r0, q, seed) {
  set.seed(seed)
  Xt <- matrix(runif(2000 * m), 2000)
  truth <- f(Xt)
  run <- function(X) f(X) + rnorm(nrow(X), sd = sd_varying(X))
  S0 <- lhs(n0, m)
  X <- S0[rep(seq_len(n0), each = r0), , drop = FALSE]
  y <- run(X)
  fit <- gp_fit(X, y, noise = "varying")
  pool <- lhs(sized(100L, 40L) * m, m)
  while (nrow(X) < budget) {
    k <- min(q, budget - nrow(X))
    picks <- next_points(fit, rbind(pool, fit$X), q = k, threads = 1L)
    Xn <- as.matrix(picks[, seq_len(m)])
    yn <- run(Xn)
    X <- rbind(X, Xn)
    y <- c(y, yn)
    fit <- update(fit, Xn, yn, refit = TRUE)
  }
  nl <- budget %/% r0
  SL <- lhs(nl, m)
  XL <- SL[rep(seq_len(nl), each = r0), , drop = FALSE]
  fitL <- gp_fit(XL, run(XL), noise = "varying")
  follow <- mean(sd_varying(X)) / mean(sd_varying(fit$X))
  c(seq = rmse(predict(fit, Xt)$mean, truth), lhs = rmse(predict(fitL, Xt)$mean, truth),
    follow = follow, sites = nrow(fit$X))
}
design_seeds <- sized(20L, 2L)
cat(sprintf("4. Sequential designs with replicates against Latin hypercubes (%d seeds, medians)\n",
            design_seeds))
widths <- c(6, 7, 10, 10, 8, 8, 8)
line(c("inputs", "runs", "next_pts", "LHS", "ratio", "sites", "follow"), widths)
design_rows <- list()
for (dc in list(list(f2, 2L, sized(200L, 100L), sized(20L, 12L), 5L, 10L),
                list(f4, 4L, sized(400L, 160L), sized(40L, 16L), 5L, 20L))) {
  t0 <- now()
  runs <- sapply(seq_len(design_seeds), function(s)
    design_case(dc[[1]], dc[[2]], dc[[3]], dc[[4]], dc[[5]], dc[[6]], 500L + s))
  ratio <- stats::median(runs["seq", ] / runs["lhs", ])
  follow <- stats::median(runs["follow", ])
  design_rows[[length(design_rows) + 1L]] <- list(m = dc[[2]], ratio = ratio, follow = follow)
  line(c(dc[[2]], dc[[3]], fmt_r(stats::median(runs["seq", ]), 4),
         fmt_r(stats::median(runs["lhs", ]), 4), fmt_r(ratio), fmt_r(stats::median(runs["sites", ]), 0),
         fmt_r(follow)), widths)
  cat(sprintf("  (%.0f s)\n", now() - t0))
}
cat("(ratio: median of the per-seed error ratios; follow: the mean noise sd at the runs over",
    "the mean at the sites, above 1 where the runs go where the noise is larger)\n\n")

# ---- targets

for (row in rep_rows) {
  target(sprintf("replicates, %d inputs: runs / site means alone <= 2", row$m),
         row$runs / row$means, 2, row$runs / row$means <= 2)
  if (!is.na(row$base)) {
    target(sprintf("replicates, %d inputs: base / runs >= 50", row$m), row$base / row$runs, 50,
           row$base / row$runs >= 50)
    target(sprintf("replicates, %d inputs: log-likelihood at given parameters, rel. <= 1e-8",
                   row$m), row$ll_rel, 1e-8, row$ll_rel <= 1e-8)
    target(sprintf("replicates, %d inputs: estimated log-likelihood >= base's", row$m),
           row$ll_gain, 0, row$ll_gain >= -1e-6)
  }
}
for (row in noise_rows) {
  if (grepl("const", row$case)) {
    target(sprintf("%s x %d: varying / constant <= 1.05", row$case, row$reps), row$vc, 1.05,
           row$vc <= 1.05)
  } else {
    target(sprintf("%s x %d: varying / constant <= 0.8", row$case, row$reps), row$vc, 0.8,
           row$vc <= 0.8)
    target(sprintf("%s x %d: varying / better km <= 1", row$case, row$reps), row$vkm, 1,
           row$vkm <= 1)
    target(sprintf("%s x %d: noise within 1.5x at the median site", row$case, row$reps),
           row$noise, 1.5, row$noise <= 1.5 && row$noise >= 1 / 1.5)
  }
  target(sprintf("%s x %d: 95%% prediction intervals cover 93-97%%", row$case, row$reps),
         row$cover, 0.95, row$cover >= 0.93 && row$cover <= 0.97)
}
for (row in design_rows) {
  target(sprintf("design, %d inputs: next_points() / Latin hypercube error < 1", row$m),
         row$ratio, 1, row$ratio < 1)
  target(sprintf("design, %d inputs: runs follow the noise (follow > 1)", row$m), row$follow, 1,
         row$follow > 1)
}
target("gp_local, 5e4 runs: 95% prediction intervals cover 93-97%", local_cover, 0.95,
       local_cover >= 0.93 && local_cover <= 0.97)
print_targets()
cat(sprintf("Load average at the end: %s; %.0f s in all\n", load_average(),
            proc.time()[["elapsed"]] - started))
