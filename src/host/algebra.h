// The .Call routines of the fits' dense algebra (src/gp/algebra.h), behind
// the wrappers of R/algebra.R. Each checks every argument, raising an R error
// that names it before anything is allocated; threads is one integer of at
// least 1. Only the upper triangle of a factor R is read.
#ifndef CORVANE_HOST_ALGEBRA_H
#define CORVANE_HOST_ALGEBRA_H

#include <Rinternals.h>

extern "C" {

// .Call(C_algebra_chol_R, K, threads): the upper Cholesky factor of the
// square double matrix K (upper triangle read), or, where K has none, the
// column (from 1, an integer) where the factorisation failed.
SEXP algebra_chol_R(SEXP K, SEXP threads);

// .Call(C_algebra_solve_R, R, B, transpose, threads): R^-T B (transpose
// TRUE) or R^-1 B for the n x n double matrix R and B n doubles (a vector
// back) or a double matrix of n rows.
SEXP algebra_solve_R(SEXP R, SEXP B, SEXP transpose, SEXP threads);

// .Call(C_algebra_inverse_R, R, threads): R^-1 R^-T for a factor with
// finite entries and a positive diagonal.
SEXP algebra_inverse_R(SEXP R, SEXP threads);

// .Call(C_algebra_explained_R, R, k, threads): for each row of the double
// matrix k (n columns), the sum of squares of R^-T applied to it.
SEXP algebra_explained_R(SEXP R, SEXP k, SEXP threads);

// .Call(C_algebra_matvec_R, A, x, threads): A x for the double matrix A
// and ncol(A) doubles x.
SEXP algebra_matvec_R(SEXP A, SEXP x, SEXP threads);

// .Call(C_algebra_gls_R, R, y): list(mu, tau2, res) of gp_gls() for the
// factor R and n doubles y (n >= 1).
SEXP algebra_gls_R(SEXP R, SEXP y);

}  // extern "C"

#endif  // CORVANE_HOST_ALGEBRA_H
