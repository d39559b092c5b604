// The .Call routines behind the bordering update of a fit (border() in
// R/gp.R): a design of n points grows by one in O(n^2).
#ifndef CORVANE_HOST_BORDER_H
#define CORVANE_HOST_BORDER_H

#include <Rinternals.h>

extern "C" {

// .Call(C_gp_solve_R, R, k): list(s = R^-T k, g = R^-1 s) for R an n x n
// upper-triangular double matrix (only its upper triangle is read) and k n
// doubles. Each element is one sum in a fixed order (see border.cpp); the
// values agree with backsolve()'s to rounding, not to the bit, since BLAS
// orders its sums its own way.
SEXP gp_solve_R(SEXP R, SEXP k);

// .Call(C_gp_border_R, Ki, R, s, g, mu, threads): list(Ki = the (n+1) x (n+1)
// matrix [Ki + w w', -g/mu; -g'/mu, 1/mu] with w = g / sqrt(mu), R = [R s; 0
// sqrt(mu)]) for Ki and R n x n double matrices, s and g n doubles, mu one
// positive finite double and threads one integer (0: the machine's cores, at
// most 8; fewer are used for small n). The same bits as R's arithmetic on
// the same inputs, whatever the threads. Checks every argument, raising an R
// error before it allocates.
SEXP gp_border_R(SEXP Ki, SEXP R, SEXP s, SEXP g, SEXP mu, SEXP threads);

}  // extern "C"

#endif  // CORVANE_HOST_BORDER_H
