# Sourced by the interrupt scripts of this folder: the resident memory, and
# a long call interrupted again and again, by SIGINT (sent by a shell started
# just before the call) for the first `sigint` attempts and by setTimeLimit()
# for the rest. Prints one line per attempt with how the call ended and the
# seconds from the interrupt to the return, then the resident memory after
# the first attempt and at the end, and that the session goes on.
rss <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
}

interrupt_attempts <- function(long, attempts, sigint, delay = 0.7) {
  before <- NA
  for (attempt in seq_len(attempts)) {
    if (attempt <= sigint) {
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
}
