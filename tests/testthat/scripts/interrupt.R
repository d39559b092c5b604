# Run by test-threads.R in a child R process: a long alc() is interrupted
# three times by SIGINT (sent by a shell started just before the call) and
# three times by setTimeLimit(); prints one line per attempt with the seconds
# from the interrupt to the return, and the resident memory before and after.
library(Corvane)
threads <- as.integer(commandArgs(trailingOnly = TRUE)[[1]])
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE)[[1L]])))
source(file.path(script_dir, "attempts.R"))
set.seed(1)
n <- 1500
X <- matrix(runif(2 * n), n)
Ki <- diag(n)  # any Ki: the check is off and only the time matters
Xc <- matrix(runif(2 * 40000), ncol = 2)
Xr <- matrix(runif(2 * 2000), ncol = 2)
long <- function() alc(X, Ki, 0.01, 1e-4, Xc, Xr, threads = threads, check_Ki = FALSE)
interrupt_attempts(long, 6, 3)
