// The criterion of a fit at a batch of candidates, with its gradient in each
// candidate's coordinates, from the fit's Cholesky factor: what a search over
// the input box needs at each of its steps, for every correlation family.
//
// K = R'R is the design's correlation matrix (nugget on the diagonal), R upper
// triangular. For a candidate x with kx its correlations with the design and
// kxy[i] those with reference point i:
//   v = R^-T kx,  mui = (1 + nug) - v'v,
//   res[i] = kxy[i] - w_i'v,  red[i] = res[i]^2 / mui,
//   value = mean over i of ((1 - vr[i]) - red[i]),
// or, with weights a[i] >= 0 on the reference points (their sum positive),
//   value = (sum over i of a[i] ((1 - vr[i]) - red[i])) / (sum over i of a[i]),
// its derivatives weighted alike.
// where w_i, column i of W = R^-T Kref' (n x nr), comes from the caller, formed
// once (gp_cross_solve in gp/gp.h). mui is the variance x has given the
// design, red[i] the reduction of the variance at reference point i that
// adding x would bring: sums of squares of triangular solves, which keep
// their digits near design points where 1 - kx'Ki kx would cancel.
//
// The derivatives follow from the same solves: with dkx the derivative of kx
// in coordinate c, dv = R^-T dkx, dmui = 0 - (v'dv + v'dv) and
//   d red[i] = ((res + res) dres) / mui - (red dmui) / mui,
//   dres = kxy[i] slope_c(x, Xr_i) - w_i'dv.
//
// The correlation of points a and b (m coordinates, a scalar d > 0) is that
// of the family: 0 Gaussian exp(-|a - b|^2 / d), 1 Matern 5/2 and 2 Matern
// 3/2 as products over the coordinates of the scaled distances |a_c - b_c| /
// sqrt(d), each exp the library's own (exp/exp.h). Per coordinate, its
// derivative in a_c is corr * slope_c with
//   Gaussian    slope_c = 0 - (t + t) / d
//   Matern 5/2  slope_c = 0 - (5/3 * t * (1 + sqrt5 * x)) / (term * d)
//   Matern 3/2  slope_c = 0 - (3 * t) / (term * d)
// for t = a_c - b_c, x = |t| / sqrt(d) and term the coordinate's factor of
// the family's polynomial: smooth in t, and 0 at t = 0 for every family.
//
// One fixed evaluation order: each element of a solve is
// (kx[l] - R[0,l] v[0] - ... - R[l-1,l] v[l-1]) / R[l,l], terms taken one by
// one in increasing index, as gp_solve() takes them; every other sum runs
// from +0 in increasing index; each product is rounded on its own. With
// weights, each term of the value and of each derivative is multiplied by
// its a[i] (rounded on its own) before it joins its sum, and the sums are
// divided by the weights' sum, from +0 in increasing i, where without them
// they are divided by nr. The same bits for every thread count and every
// flag set.
#ifndef CORVANE_CRITERION_GRADIENT_H
#define CORVANE_CRITERION_GRADIENT_H

extern "C" {

// For each candidate j < nc (row j of the column-major nc x m matrix Xc):
// value[j], and, when grad is not null, grad[j + c * nc], the derivative of
// value[j] in coordinate c. X is the column-major n x m design, R its n x n
// factor (column-major, upper triangle read), W the column-major n x nr matrix
// R^-T Kref', Xr the column-major nr x m reference points (nr >= 1), vr nr
// doubles, family 0, 1 or 2 (anything else is taken as 0). A candidate whose
// variance given the design comes out at or below 0 (it coincides with a
// design point at a nugget below double precision's reach) is taken to reduce
// nothing: value mean(1 - vr), gradient +0.
//
// Candidates go in small pieces to up to `threads` threads (the calling one
// included), each taking the next piece not yet taken; the working storage
// comes from malloc and is released before it returns. Returns 1, or 0
// (writing nothing) when the storage could not be had.
int alc_gradient(int threads, int family, int m, const double* X, int n, const double* R,
                 const double* W, double d, double nug, int nc, const double* Xc, int nr,
                 const double* Xr, const double* vr, double* value, double* grad);

// The same with each candidate's own nugget, cand_nug[j] (nc finite doubles
// >= 0) in place of nug, for noise that changes over the inputs: candidate j's
// variance given the design is (1 + cand_nug[j]) - v'v, and its gradient is
// the one at that nugget held fixed. With cand_nug null it is alc_gradient.
int alc_gradient_noise(int threads, int family, int m, const double* X, int n,
                       const double* R, const double* W, double d, double nug,
                       const double* cand_nug, int nc, const double* Xc, int nr,
                       const double* Xr, const double* vr, double* value, double* grad);

// The same with the weights a[0 .. nr - 1] of the reference points (finite,
// >= 0, their sum positive and finite): the weighted mean in place of the
// mean, for the value and every derivative (a candidate without variance
// then has the weighted mean of 1 - vr, gradient +0). With weights null it
// is alc_gradient_noise.
int alc_gradient_weighted(int threads, int family, int m, const double* X, int n,
                          const double* R, const double* W, double d, double nug,
                          const double* cand_nug, const double* weights, int nc,
                          const double* Xc, int nr, const double* Xr, const double* vr,
                          double* value, double* grad);

}  // extern "C"

#endif  // CORVANE_CRITERION_GRADIENT_H
