// The .Call routines behind the continuous search of next_points(): the
// criterion of a fit and its gradient from the fit's factor, the reference
// solves W it reads, and the step that adds a pick to both.
#ifndef CORVANE_HOST_GRADIENT_H
#define CORVANE_HOST_GRADIENT_H

#include <Rinternals.h>

extern "C" {

// .Call(C_alc_gradient_call_R, X, R, W, d, nug, Xcand, Xref, vr, threads,
// kernel, gradient, weights): list(value = nc doubles, gradient = an nc x m matrix, or
// NULL when gradient is FALSE), the criterion of each row of Xcand and its
// derivatives in the row's coordinates (see criterion/gradient.h), for R's
// column-major double matrices X (n x m), R (n x n, the factor, upper
// triangle read), W (n x nr, R^-T Kref'), Xcand (nc x m) and Xref (nr x m,
// nr >= 1), double scalars d and nug, vr (nr doubles), integers threads
// (>= 1) and kernel (the family: 0, 1 or 2), gradient one TRUE or FALSE, and
// weights NULL (the plain mean over the reference points) or nr finite
// doubles >= 0 with a positive finite sum (the weighted mean). Checks every
// argument before it allocates.
SEXP alc_gradient_call_R(SEXP X, SEXP R, SEXP W, SEXP d, SEXP nug, SEXP Xcand, SEXP Xref,
                         SEXP vr, SEXP threads, SEXP kernel, SEXP gradient, SEXP weights);

// .Call(C_gp_cross_solve_R, R, K, threads): W = R^-T K', the n x nr double
// matrix of gp_cross_solve() for R n x n and K nr x n (a row per reference
// point), threads one integer >= 1.
SEXP gp_cross_solve_R(SEXP R, SEXP K, SEXP threads);

// .Call(C_gp_append_R, R, W, k, kr, nug, threads): list(R, W, s, mu) after
// adding a point with correlations k (n doubles) with the design and kr (nr
// doubles, nr = ncol(W)) with the reference points: s = R^-T k, mu = (1 +
// nug) - s's, and, when mu > 0, R = [R s; 0 sqrt(mu)] and W with the point's
// row appended (gp_append()); R and W are NULL when mu is not positive (or
// not a number), which the caller reports. W may have 0 columns.
SEXP gp_append_R(SEXP R, SEXP W, SEXP k, SEXP kr, SEXP nug, SEXP threads);

}  // extern "C"

#endif  // CORVANE_HOST_GRADIENT_H
