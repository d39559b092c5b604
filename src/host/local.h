// The .Call routine behind gp_local() (R/local.R).
#ifndef CORVANE_HOST_LOCAL_H
#define CORVANE_HOST_LOCAL_H

#include <Rinternals.h>

extern "C" {

// .Call(C_gp_local_R, X, y, Xnew, sizes, family, method, d, nug, fit, bounds,
//       threads, designs, progress):
// X an n x m and Xnew a sites x m double matrix, y n doubles, sizes the
// integers (size, close, start, iterations, passes: 1 or 2) with 1 <= start <= size <=
// close <= n, family and method integer codes, d m positive finite doubles,
// nug one finite double >= 0, fit two logicals (estimate d, estimate nug),
// bounds a 2 x (m + 1) double matrix (lower and upper log d_k, then log
// nug), threads >= 1, designs one logical, progress NULL or a function of
// the fraction done. Returns list(mean, var, rows, d, nug): rows a sites x
// size integer matrix of 1-based rows (NA past a design's end) when designs
// is TRUE, else NULL; d an m x sites matrix and nug sites doubles, the local
// estimates. Every argument is checked before anything is allocated.
SEXP gp_local_R(SEXP X, SEXP y, SEXP Xnew, SEXP sizes, SEXP family, SEXP method, SEXP d,
                SEXP nug, SEXP fit, SEXP bounds, SEXP threads, SEXP designs, SEXP progress);

}  // extern "C"

#endif  // CORVANE_HOST_LOCAL_H
