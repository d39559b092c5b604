// The .Call routine behind the continuous search of next_points().
#ifndef CORVANE_HOST_GRADIENT_H
#define CORVANE_HOST_GRADIENT_H

#include <Rinternals.h>

extern "C" {

// .Call(C_alc_gradient_call_R, X, Ki, K, d, nug, Xcand, Xref, scale, vr, p,
// threads, kernel): list(value = nc doubles, gradient = an nc x m matrix), the
// criterion of each row of Xcand and its derivatives in the row's
// coordinates (see criterion/gradient.h), for R's column-major double
// matrices X (n x m), Ki (n x n), K (nr x n, the correlations of the
// reference points with the design), Xcand (nc x m) and Xref (nr x m, nr >= 1),
// double scalars d, nug and scale, vr (nr doubles), integers p, threads (>= 1)
// and kernel (the family: 0, 1 or 2). Checks every argument before it
// allocates.
SEXP alc_gradient_call_R(SEXP X, SEXP Ki, SEXP K, SEXP d, SEXP nug, SEXP Xcand, SEXP Xref,
                         SEXP scale, SEXP vr, SEXP p, SEXP threads, SEXP kernel);

}  // extern "C"

#endif  // CORVANE_HOST_GRADIENT_H
