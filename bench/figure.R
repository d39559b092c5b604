# Redraws the README's figure, man/figures/sequential-design.png, from the
# demo as it stands in the sources benchmarked: `bash bench/run figure`. The
# demo runs in a scratch folder; only its figure is kept.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", file_arg[[1L]])))
source(file.path(here, "helpers.R"))
out <- Sys.getenv("CORVANE_DEMO_FIGURE")
if (!nzchar(out)) stop("CORVANE_DEMO_FIGURE names no file (bench/run sets it)")
scratch <- tempfile("demo-")
dir.create(scratch)
old <- setwd(scratch)
demo("sequential-design", package = "Corvane", ask = FALSE, echo = FALSE)
setwd(old)
if (!file.copy(file.path(scratch, "sequential-design.png"), out, overwrite = TRUE))
  stop("could not write ", out)
cat(sprintf("figure written to %s\n", out))
