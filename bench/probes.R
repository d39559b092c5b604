# The machine's ceilings as bench/roofline.c measures them: builds that file
# (with bench/roofline_exp.cpp, the library's own exp in its vector forms)
# with R CMD SHLIB in a temporary directory and loads it. Sourced by the
# sections that put their times beside the least time the arithmetic allows.
#
# load_probes(here) takes the bench/ directory; afterwards:
#   probe_isas()                 the instruction sets (0 SSE2, 1 AVX2,
#                                2 AVX-512F) the probes can run here;
#   probe_ceiling(isa, threads)  unfused multiply-add pairs per second (twelve
#                                chains of a multiply and then an add);
#   probe_own_exp(isa, threads)  calls per second of the own exp's vector form.
probe_isa_names <- c("SSE2", "AVX2", "AVX-512")

load_probes <- function(here) {
  probe_dir <- tempfile("roofline")
  dir.create(probe_dir)
  invisible(file.copy(file.path(here, c("roofline.c", "roofline_exp.cpp")), probe_dir))
  # The own exp's probe includes the package's headers.
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I'%s'", normalizePath(file.path(here, "..", "src")))),
             file.path(probe_dir, "Makevars"))
  old <- setwd(probe_dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", paste0("roofline", .Platform$dynlib.ext),
                      "roofline.c", "roofline_exp.cpp"),
                    stdout = "shlib.log", stderr = "shlib.log")
  if (status != 0) {
    cat(readLines("shlib.log"), sep = "\n")
    stop("could not build bench/roofline.c")
  }
  invisible(dyn.load(file.path(probe_dir, paste0("roofline", .Platform$dynlib.ext))))
}

probe_has <- function(isa, fused) {
  .C("roof_has", as.integer(isa), as.integer(fused), ok = 0L)$ok == 1L
}
probe_isas <- function() Filter(function(i) probe_has(i, 0L), 0:2)
probe_ceiling <- function(isa, threads, iters = 2e7) {
  .C("roof_ceiling", as.integer(isa), 0L, as.integer(threads), iters, rate = 0)$rate
}
probe_own_exp <- function(isa, threads, calls = 2e7) {
  .C("roof_own_exp", as.integer(isa), as.integer(threads), calls, rate = 0)$rate
}
