# Run by test-threads.R in a child R process: a long alc() is interrupted
# three times by SIGINT (sent by a shell started just before the call) and
# three times by setTimeLimit(); prints one line per attempt with the seconds
# from the interrupt to the return, and the resident memory before and after.
library(Corvane)
threads <- as.integer(commandArgs(trailingOnly = TRUE)[[1]])
rss <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
}
set.seed(1)
n <- 1500
X <- matrix(runif(2 * n), n)
Ki <- diag(n)  # any Ki: the check is off and only the time matters
Xc <- matrix(runif(2 * 40000), ncol = 2)
Xr <- matrix(runif(2 * 2000), ncol = 2)
long <- function() alc(X, Ki, 0.01, 1e-4, Xc, Xr, threads = threads, check_Ki = FALSE)
delay <- 0.7
before <- NA
for (attempt in 1:6) {
  if (attempt <= 3) {
    system2("sh", c("-c", shQuote(sprintf("sleep %g; kill -INT %d", delay, Sys.getpid()))),
            wait = FALSE)
  } else {
    setTimeLimit(elapsed = delay, transient = TRUE)
  }
  t0 <- proc.time()[["elapsed"]]
  how <- tryCatch({ long(); "finished" },
                  interrupt = function(e) "interrupt",
                  error = function(e) if (grepl("time limit", conditionMessage(e))) "limit" else
                    conditionMessage(e))
  setTimeLimit()
  late <- proc.time()[["elapsed"]] - t0 - delay
  if (attempt == 1) {
    invisible(gc())
    before <- rss()
  }
  cat(sprintf("attempt %d: %s %.3f\n", attempt, how, late))
}
invisible(gc())
cat(sprintf("memory: %.1f %.1f\n", before, rss()))
cat("session goes on\n")
