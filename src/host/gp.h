// The .Call routines behind the fits: their correlation matrices and
// likelihood gradients (R/correlation.R, R/likelihood.R) and the bordering
// update (border() in R/update.R), by which a design of n points grows by
// one in O(n^2).
#ifndef CORVANE_HOST_GP_H
#define CORVANE_HOST_GP_H

#include <Rinternals.h>

extern "C" {

// .Call(C_gp_solve_R, R, k): list(s = R^-T k, g = R^-1 s) for R an n x n
// upper-triangular double matrix (only its upper triangle is read) and k n
// doubles. Each element is one sum in a fixed order (see src/gp/border.cpp); the
// values agree with backsolve()'s to rounding, not to the bit, since BLAS
// orders its sums its own way.
SEXP gp_solve_R(SEXP R, SEXP k);

// .Call(C_gp_border_R, Ki, R, s, g, mu, threads): list(Ki = the (n+1) x (n+1)
// matrix [Ki + w w', -g/mu; -g'/mu, 1/mu] with w = g / sqrt(mu), R = [R s; 0
// sqrt(mu)]) for Ki and R n x n double matrices (Ki NULL: the factor alone,
// and Ki = NULL in the result), s and g n doubles, mu one
// positive finite double and threads one integer (0: the machine's cores, at
// most 8; fewer are used for small n). The same bits as R's arithmetic on
// the same inputs, whatever the threads. Checks every argument, raising an R
// error before it allocates.
SEXP gp_border_R(SEXP Ki, SEXP R, SEXP s, SEXP g, SEXP mu, SEXP threads);

// .Call(C_gp_correlation_R, U, V, family, d, threads): the nrow(U) x nrow(V)
// matrix of gp_correlation() between the rows of the double matrices U and V
// (V NULL: U with itself), for one integer family code, one positive double
// d and an integer threads >= 1.
SEXP gp_correlation_R(SEXP U, SEXP V, SEXP family, SEXP d, SEXP threads);

// .Call(C_gp_gradient_R, U, K, Ki, alpha, tau2, family, d, threads): the m
// sums of gp_gradient() for the n x m double matrix U, K and Ki n x n double
// matrices, alpha n doubles, tau2 and d positive doubles.
SEXP gp_gradient_R(SEXP U, SEXP K, SEXP Ki, SEXP alpha, SEXP tau2, SEXP family, SEXP d,
                   SEXP threads);

}  // extern "C"

#endif  // CORVANE_HOST_GP_H
