# Row-major flat copy of a matrix, as the routine reads it.
rowmajor <- function(A) as.double(t(A))

# One call of the .C routine; returns the whole alc array.
call_entry <- function(X, Ki, d, nug, Xc, Xr, scale = 1, vr = rep(0, nrow(Xr)),
                       p = 1L, aux = 0L, alc = rep(-7, nrow(Xc))) {
  .C("alcTovik_R",
     X = rowmajor(X), n = nrow(X), m = ncol(X), Ki = rowmajor(Ki),
     d = as.double(d), nug = as.double(nug), nc = nrow(Xc), Xc = rowmajor(Xc),
     nr = nrow(Xr), Xr = rowmajor(Xr), scale = as.double(scale), vr = as.double(vr),
     p = as.integer(p), aux = as.integer(aux), alc = as.double(alc),
     NAOK = TRUE, PACKAGE = "Corvane")$alc
}

# Bit patterns, so that 0 and -0, NaN and NA (and NaN payloads) are told apart.
bits <- function(x) writeBin(as.double(x), raw())
expect_same_bits <- function(object, expected) {
  expect_identical(bits(object), bits(expected))
}

random_problem <- function(n, m, nc, nr, seed) {
  set.seed(seed)
  mat <- function(r, c) matrix(runif(r * c, -1, 1), r, c)
  list(X = mat(n, m), Ki = mat(n, n), d = runif(1, 0.2, 2), nug = runif(1, 0, 0.02),
       Xc = mat(nc, m), Xr = mat(nr, m), scale = runif(1, 0.5, 1.5), vr = runif(nr, -1, 1))
}

# The plain reference in C, compiled once per test run with R's own compiler
# but none of the user's flags.
reference_routine <- local({
  dll <- NULL
  function() {
    if (!is.null(dll)) return(dll)
    dir <- tempfile("corvane-ref")
    dir.create(dir)
    src <- file.path(dir, "alc_reference.c")
    file.copy(test_path("reference", "alc_reference.c"), src)
    empty <- file.path(dir, "Makevars")
    file.create(empty)
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
                   stdout = TRUE, stderr = TRUE,
                   env = c(paste0("R_MAKEVARS_USER=", empty), "PKG_CFLAGS=-ffp-contract=off"))
    so <- sub("\\.c$", .Platform$dynlib.ext, src)
    if (!file.exists(so)) stop("could not build the reference:\n", paste(out, collapse = "\n"))
    dll <<- getNativeSymbolInfo("ref_alc", dyn.load(so))
    dll
  }
})

reference_alc <- function(X, Ki, d, nug, Xc, Xr, scale = 1, vr = rep(0, nrow(Xr)), p = 1L,
                          kernel = 0L) {
  .C(reference_routine(),
     X = rowmajor(X), n = nrow(X), m = ncol(X), Ki = rowmajor(Ki),
     d = as.double(d), nug = as.double(nug), nc = nrow(Xc), Xc = rowmajor(Xc),
     nr = nrow(Xr), Xr = rowmajor(Xr), scale = as.double(scale), vr = as.double(vr),
     p = as.integer(p), alc = double(nrow(Xc)), kernel = as.integer(kernel), NAOK = TRUE)$alc
}

# Tests use at most 2 threads unless a test is about threads.
options(Corvane.threads = 2L)
