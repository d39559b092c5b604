// The criterion of a batch of candidates together with its gradient in each
// candidate's coordinates, for every correlation family: what a search over
// the input box needs at each of its steps.
//
// With kx the candidate's correlations with the design, kxy those with the
// reference points, k[i] the correlations of reference point i with the
// design, g = Ki kx and mui = (1 + nug) - kx'g, the reduction at reference
// point i is ktKikx[i] = (kxy[i] - k[i]'g)^2 / mui, and
//   value = mean over i of ((1 - vr[i]) - scale * ktKikx[i])^p,
// the criterion of alcTovik (whose terms it equals to rounding, not to the
// bit: the sums are arranged for the derivatives here). The derivatives use
// Ki as it is, symmetric or not: d(kx'Ki kx) = dkx'(Ki kx) + kx'(Ki dkx).
//
// The correlation of points a and b (m coordinates, a scalar d > 0) is that
// of the family: 0 Gaussian exp(-|a - b|^2 / d), 1 Matern 5/2 and 2 Matern
// 3/2 as products over the coordinates of the scaled distances |a_c - b_c| /
// sqrt(d). Per coordinate, its derivative in a_c is corr * slope_c with
//   Gaussian    slope_c = 0 - (t + t) / d
//   Matern 5/2  slope_c = 0 - (5/3 * t * (1 + sqrt5 * x)) / (term * d)
//   Matern 3/2  slope_c = 0 - (3 * t) / (term * d)
// for t = a_c - b_c, x = |t| / sqrt(d) and term the coordinate's factor of
// the family's polynomial: smooth in t, and 0 at t = 0 for every family.
//
// One fixed evaluation order (sums from +0 in increasing index, products
// rounded on their own, exp, sqrt and pow from the C library): the same bits
// for every thread count.
#ifndef CORVANE_CRITERION_GRADIENT_H
#define CORVANE_CRITERION_GRADIENT_H

extern "C" {

// For each candidate j < nc (row j of the column-major nc x m matrix Xc):
// value[j], and grad[j + c * nc] the derivative of value[j] in coordinate c.
// X is the column-major n x m design, Ki its n x n inverse correlation matrix
// (column-major), Xr the column-major nr x m reference points (nr >= 1), K
// the nr x n correlations of the reference points with the design (column-
// major, k[i] its rows: the correlations the criterion uses), vr
// nr doubles, family 0, 1 or 2 (anything else is taken as 0). Runs on up to
// `threads` threads (the calling one included), whole candidates to each;
// the working storage comes from malloc and is released before it returns.
// Returns 1, or 0 (writing nothing) when the storage could not be had. p = 0
// gives values of 1 and gradients of +0.
int alc_gradient(int threads, int family, int m, const double* X, int n, const double* Ki,
                 const double* K, double d, double nug, double scale, int nc,
                 const double* Xc, int nr, const double* Xr, const double* vr, int p,
                 double* value, double* grad);

}  // extern "C"

#endif  // CORVANE_CRITERION_GRADIENT_H
