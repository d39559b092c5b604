# Run by test-threads.R in a child R process. A threaded alc() leaves the
# pool's workers asleep; then, for each worker, a shell sends SIGINT to that
# worker's thread id while R sleeps. Linux hands a signal sent to a thread id
# to that thread unless it blocks the signal, and then to another thread of
# the process that does not. Prints each worker's blocked-signal mask and,
# for each signal, how the sleep ended and after how many seconds.
library(Corvane)
tasks <- function() list.files("/proc/self/task")
before <- tasks()
set.seed(1)
n <- 400
X <- matrix(runif(2 * n), n)
Xc <- matrix(runif(2 * 4000), ncol = 2)
Xr <- matrix(runif(2 * 200), ncol = 2)
invisible(alc(X, diag(n), 0.01, 1e-4, Xc, Xr, threads = 4L, check_Ki = FALSE))
workers <- setdiff(tasks(), before)
cat(sprintf("workers: %d\n", length(workers)))
for (w in workers) {
  status <- readLines(file.path("/proc/self/task", w, "status"))
  cat(sprintf("mask %s: %s\n", w, sub("^SigBlk:\\s*", "", grep("^SigBlk:", status, value = TRUE))))
}
for (w in workers[seq_len(min(2L, length(workers)))]) {
  system2("sh", c("-c", shQuote(sprintf("sleep 0.3; kill -INT %s", w))), wait = FALSE)
  t0 <- proc.time()[["elapsed"]]
  how <- tryCatch({ Sys.sleep(6); "slept" }, interrupt = function(e) "interrupt")
  cat(sprintf("signal %s: %s %.3f\n", w, how, proc.time()[["elapsed"]] - t0))
}
cat("session goes on\n")
