# Run by test-local.R in a child R process: gp_local() on 10^6 sites. First
# the progress reports of a quick call (nearest runs, ranges and nugget
# given): how many, whether they rise, the last; then a long call (every
# site's own fit) interrupted twice by SIGINT (sent by a shell started just
# before the call) and twice by setTimeLimit(), one line per attempt with
# the seconds from the interrupt to the return, and the resident memory
# before and after.
library(Corvane)
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE)[[1L]])))
source(file.path(script_dir, "attempts.R"))
set.seed(1)
n <- 5000
X <- matrix(runif(2 * n), n)
y <- sin(5 * X[, 1]) + X[, 2] + rnorm(n, sd = 0.02)
Xn <- matrix(runif(2e6), ncol = 2)
ns <- asNamespace("Corvane")
args <- list(X = X, y = y, sizes = c(10L, 20L, 4L, 20L, 2L), family = 0L, method = 1L,
             d = c(0.1, 0.1), nug = 1e-4, fit = c(FALSE, FALSE),
             bounds = ns$local_bounds(list(d = c(0.1, 0.1), nug = 1e-4), 10L),
             threads = 2L, designs = FALSE)
seen <- numeric(0)
t0 <- proc.time()[["elapsed"]]
out <- ns$local_native(Xn, args, function(f) seen <<- c(seen, f))
cat(sprintf("progress: %d %s %.17g %.2f %s\n", length(seen), all(diff(seen) >= 0), seen[length(seen)],
            proc.time()[["elapsed"]] - t0, all(is.finite(out$mean))))
interrupt_attempts(function() gp_local(X, y, Xn, size = 20, close = 60, threads = 2L), 4, 2)
