// The .Call routines of the factor route (criterion/factor.h): the criterion
// of a fit from its Cholesky factor, the matrix W it reads, and a pick added
// to the factor and to W. Points come as R's double matrices in the fit's
// coordinates; family is the correlation's integer code (0 gauss, 1
// matern5_2, 2 matern3_2), d the one range (> 0), nug the nugget (>= 0).
// Each checks every argument and raises an R error naming it before it
// allocates.
#ifndef CORVANE_HOST_FACTOR_H
#define CORVANE_HOST_FACTOR_H

#include <Rinternals.h>

extern "C" {

// .Call(C_factor_alc_R, U, R, W, Ucand, Uref, family, d, nug, scale, p,
// threads, progress, root, cand_nug, weights): the nrow(Ucand) values of
// factor_alc() for the design U (n x m), its factor R (n x n upper
// triangular, K = R'R, diagonal positive), W (NULL: formed in the call; or
// n x nr, as factor_W_R gives it), candidates Ucand (nc x m) and reference
// points Uref (nr x m, nr >= 1); scale one finite double, p one integer
// from 0 to 1024, threads one integer >= 1, progress NULL or a function
// called now and then on the main thread with the fraction done. A candidate without a positive variance
// given the design raises an error that suggests a larger nugget. root:
// NULL, or the square roots of the ranges by which the call divides each
// coordinate of Ucand and Uref, given in the inputs' own units, as R divides
// them. A value of Ucand or Uref that is not finite is refused as R's
// checks of `Xcand` and `Xref` refuse it. cand_nug: NULL (every candidate's
// nugget is nug), or nrow(Ucand) finite doubles >= 0, each candidate's own
// nugget in its variance; the error for a candidate without a positive
// variance names its nugget. weights: NULL (the plain mean over the
// reference points), or nrow(Uref) finite doubles >= 0 with a positive
// finite sum, the reference points' weights in the weighted mean.
SEXP factor_alc_R(SEXP U, SEXP R, SEXP W, SEXP Ucand, SEXP Uref, SEXP family, SEXP d,
                  SEXP nug, SEXP scale, SEXP p, SEXP threads, SEXP progress, SEXP root,
                  SEXP cand_nug, SEXP weights);

// .Call(C_factor_W_R, U, R, Uref, family, d, threads): W = R^-T Kref, the
// n x nr double matrix whose column i is R^-T times the correlations of the
// design with reference point i, each element what factor_alc_R forms.
SEXP factor_W_R(SEXP U, SEXP R, SEXP Uref, SEXP family, SEXP d, SEXP threads);

// .Call(C_factor_append_R, U, R, W, x, Uref, family, d, nug, nug_new):
// list(R, W, mu) for the design with the point x (m doubles) added: R (n +
// 1) x (n + 1) and W (n + 1) x nr, as factor_append() gives them, and mu its
// variance given the design (its nugget included); R and W are NULL when mu
// is not > 0. nug_new: the new point's own nugget on its diagonal entry
// (one finite double >= 0), or NULL for nug.
SEXP factor_append_R(SEXP U, SEXP R, SEXP W, SEXP x, SEXP Uref, SEXP family, SEXP d,
                     SEXP nug, SEXP nug_new);

}  // extern "C"

#endif  // CORVANE_HOST_FACTOR_H
