# The fits, their criterion, the searches and the predictions fix their own
# order, take the library's own exp and call no BLAS: from the same data and
# seed they give the same bits under the C library's other exp, under another
# BLAS and on the portable path as on the machine's own. Each run is a child
# R process (scripts/same-bits.R) that writes every double of its results.

same_bits_run <- function(env = character(), path = 0L) {
  out_file <- tempfile(fileext = ".bin")
  script <- test_path("scripts", "same-bits.R")
  lib <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  log <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), shQuote(out_file), as.character(path)),
                 stdout = TRUE, stderr = TRUE, env = c(lib, "OPENBLAS_NUM_THREADS=1", env))
  list(bits = if (file.exists(out_file)) readBin(out_file, "raw", file.size(out_file)),
       digest = sub("^libm-digest ", "", grep("^libm-digest", log, value = TRUE)),
       log = paste(log, collapse = "\n"))
}

test_that("fits, criterion, searches and predictions keep their bits on other machines", {
  # Under AddressSanitizer the preloaded runtimes would have to be preloaded
  # again beside the BLAS; that build runs the rest of the suite.
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")))
  base <- same_bits_run()
  expect_gt(length(base$bits), 8 * 2500)
  # The portable path: every kernel without the wider instruction sets.
  expect_identical(same_bits_run(path = 2L)$bits, base$bits)
  # The C library's other exp, where glibc has one (it picks an FMA or a
  # plain exp by CPU; the tunable takes the FMA one away).
  tuned <- same_bits_run("GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA")
  expect_identical(tuned$bits, base$bits, info = tuned$log)
  if (identical(tuned$digest, base$digest))
    message("the C library's exp is the same under the tunable here: nothing to compare")
  # Each BLAS that is installed, preloaded with its LAPACK.
  lib <- "/usr/lib/x86_64-linux-gnu"
  blas <- list(reference = file.path(lib, c("blas/libblas.so.3", "lapack/liblapack.so.3")),
               openblas = file.path(lib, c("openblas-pthread/libblas.so.3",
                                           "openblas-pthread/liblapack.so.3")))
  for (b in names(blas)) {
    if (!all(file.exists(blas[[b]]))) next
    other <- same_bits_run(paste0("LD_PRELOAD=", paste(blas[[b]], collapse = ":")))
    expect_identical(other$bits, base$bits, info = paste(b, other$log))
  }
})
