// The .Call routine behind the criterion of a fit with a trend
// (trend_values() in R/trend.R).
#ifndef CORVANE_HOST_TREND_H
#define CORVANE_HOST_TREND_H

#include <Rinternals.h>

extern "C" {

// .Call(C_trend_alc_R, Xc, Xr, family, d, S, A, nug, W, Ar, V, weights,
// threads, progress): trend_alc()'s nc values (src/criterion/trend.h) for
// the double matrices Xc (nc x m) and Xr (nr x m, nr >= 1) in fit
// coordinates, one integer family code, one positive double d, the double
// matrices S (n x nc), A (p x nc), W (n x nr) and Ar (p x nr), nug (nc
// doubles), V (nr doubles), weights (NULL or nr doubles), an integer
// threads >= 1 and progress, NULL or a function called now and then on the
// main thread with the fraction done. Checks every argument, raising an R
// error before it takes any storage.
SEXP trend_alc_R(SEXP Xc, SEXP Xr, SEXP family, SEXP d, SEXP S, SEXP A, SEXP nug, SEXP W,
                 SEXP Ar, SEXP V, SEXP weights, SEXP threads, SEXP progress);

}  // extern "C"

#endif  // CORVANE_HOST_TREND_H
