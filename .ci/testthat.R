# Runs the package's testthat suite against the installed package and prints
# "N passed, N failed" (test blocks) on its last line; exits non-zero on any
# failure or error.
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args)) args[[1]] else "R"
suppressPackageStartupMessages(library(testthat))
library(Corvane)
res <- test_dir("tests/testthat", package = "Corvane", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
cat(sprintf("%s: %d passed, %d failed\n", label, sum(!bad), sum(bad)))
if (any(bad)) quit(status = 1)
