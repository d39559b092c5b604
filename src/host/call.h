// The routine the package's R code calls through .Call.
#ifndef CORVANE_HOST_CALL_H
#define CORVANE_HOST_CALL_H

#include <Rinternals.h>

extern "C" {

// .Call(C_alcTovik_call_R, X, Ki, d, nug, Xcand, Xref, scale, vr, p, threads,
// progress, kernel): the values of alcTovik_R for R's own (column-major) matrices X
// (n x m), Ki (n x n, read in place), Xcand (nc x m) and Xref (nr x m, nr >= 1),
// double scalars d, nug and scale, vr (nr doubles), integers p and threads
// (>= 1), and progress, NULL or a function called now and then on the main
// thread with the fraction done; kernel, the correlation family's integer
// code (0 Gaussian as alcTovik_R, 1 Matern 5/2, 2 Matern 3/2). Checks every argument and raises an R error
// for anything amiss, before it takes any storage. Returns a new double
// vector of nc values.
SEXP alcTovik_call_R(SEXP X, SEXP Ki, SEXP d, SEXP nug, SEXP Xcand, SEXP Xref, SEXP scale,
                     SEXP vr, SEXP p, SEXP threads, SEXP progress, SEXP kernel);

// .Call(C_inverse_residual_R, X, Ki, d, nug, rows, cols): inverse_residual()
// for R's double matrices X (n x m) and Ki (n x n), double scalars d and nug,
// and integer vectors rows and cols of the pairs' indices from 0 (at most 64).
SEXP inverse_residual_R(SEXP X, SEXP Ki, SEXP d, SEXP nug, SEXP rows, SEXP cols);

// .Call(C_alc_path_limit_R, widest): makes the instruction sets wider than
// widest (2 portable, 3 AVX2, 4 AVX-512) unavailable to every kernel, for
// tests that compare the paths; returns the limit before.
SEXP alc_path_limit_R(SEXP widest);

}  // extern "C"

#endif  // CORVANE_HOST_CALL_H
