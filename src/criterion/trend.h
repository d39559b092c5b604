// The criterion of a fit with a trend (R/trend.R), from the whitened terms
// its R code forms: for each candidate x (s = R^-T k_x, n values; a_x its
// trend gap, p values; nug_x its run's noise) and each reference point r
// (w_r = R^-T k_r, a_r, V_r),
//   mui = ((1 + nug_x) - s's) + a_x'a_x,
//   c   = (k(x, r) - w_r's) + a_r'a_x,
//   t_r = V_r - (c c) / mui,
// and the value is the sum over r of t_r w_r divided by the sum of the
// weights w_r, or, without weights, the sum of t_r 1 divided by nr. Every
// sum starts at +0 and adds its terms, each product rounded on its own, in
// increasing index order: s's over j < n, a_x'a_x and a_r'a_x over j < p,
// the values over r < nr. k(x, r) is family_correlation() of the
// coordinates (the library's own exp). The value of a candidate depends on
// nothing but its own inputs and the shared ones, so its bits are the same
// whatever the threads.
#ifndef CORVANE_CRITERION_TREND_H
#define CORVANE_CRITERION_TREND_H

#include <cstddef>

#include "threads/team.h"

extern "C" {

// The doubles of work that trend_alc takes for nr reference points, n
// design points and p trend terms.
std::size_t trend_alc_work(int n, int p, int nr);

// out[i] for i < nc as above. Xc (nc x m) and Xr (nr x m, nr >= 1) hold the
// points row by row in the coordinates of family_correlation() with range d;
// S (n x nc), A (p x nc), W (n x nr) and Ar (p x nr) by columns (column i
// of S is candidate i's s); nug nc doubles, V nr doubles, weights nr doubles
// or null. work: trend_alc_work(n, p, nr) doubles. Up to `threads` threads
// over the candidates; between pieces of work sup (may be null) is called
// on the calling thread with the fraction done, with no other thread
// running, and may raise the host's error.
void trend_alc(int family, int m, double d, const double* Xc, int nc, const double* Xr,
               int nr, int n, int p, const double* S, const double* A, const double* nug,
               const double* W, const double* Ar, const double* V, const double* weights,
               int threads, const corvane::Supervisor* sup, double* work, double* out);

}  // extern "C"

#endif  // CORVANE_CRITERION_TREND_H
