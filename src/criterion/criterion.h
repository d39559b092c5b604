// Room criterion/: the averaged criterion on X and Ki, its block kernels and
// their schedule on the threads, the criterion from a fit's factor
// (factor.h) and its gradient (gradient.h). It may include the rooms below
// it (exp/, storage/, opt/, dispatch/, threads/, family/), not gp/ or local/
// beside it, nor host/ (the rooms' order: tests/structure/rooms.sh).
//
// The averaged criterion and its building blocks.
//
// For a design X (n points of m inputs), the inverse Ki of its correlation
// matrix, a lengthscale divisor d and a nugget nug, each candidate x gets
//   alc(x) = mean over reference points i of ((1 - vr[i]) - scale * ktKikx[i])^p
// where ktKikx[i] is the reduction of the variance at reference point i that
// adding x to the design would bring. Every function evaluates its formula in
// one fixed order of IEEE 754 double operations (see fpstrict.h): sums start at
// +0 and add terms in increasing index order, exp and pow are the C library's.
//
// Nothing is validated: counts of zero or less make their loops run no times,
// and non-finite values flow through by the IEEE 754 rules.
#ifndef CORVANE_CRITERION_CRITERION_H
#define CORVANE_CRITERION_CRITERION_H

#include "dispatch/dispatch.h"

extern "C" {

// K[i][j] = exp(0 - s / d), s the squared distance between Xa[i] and Xb[j]
// (coordinates of Xa minus those of Xb), for i < na, j < nb; nothing else is
// touched.
void covar(int m, double** Xa, int na, double** Xb, int nb, double d, double** K);

// The terms of one candidate x: kx (its correlations with the design), kxy
// (with the reference points), mui = (1 + nug) - kx.Ki.kx and
// g = (Ki.kx) * (0 - 1 / mui). The outputs' contents on entry do not matter.
void calc_g_mui_kxy(int m, const double* x, double** X, int n, double** Ki, double** Xr,
                    int nr, double d, double nug, double* g, double* mui, double* kx,
                    double* kxy);

// ktKikx[i] = ((kxy[i] * kxy[i]) / mui) + (((s + s) * kxy[i]) + ((s * s) * mui))
// with s = k[i] . g. The first, eighth and ninth arguments are not read.
void calc_ktKikx(const void* unused1, int nr, double** k, int n, const double* g,
                 double mui, const double* kxy, const void* unused8, const void* unused9,
                 double* ktKikx);

// The mean over i < nr of pow((1 - vr[i]) - (ktKikx[i] * scale), *p). The third
// argument is not read. nr == 0 gives NaN.
double calc_alc(int nr, const double* ktKikx, const void* unused3, const double* vr,
                const int* p, double scale);

// alc[i] for every candidate i < nc (rows of Xc), against the reference points
// Xr (nr >= 1 rows). Takes its working storage from the host allocator and
// releases all of it, also when the host raises an error part way. aux is not
// read. Only alc[0 .. nc-1] is written.
void alcTovik(int m, double** X, double** Ki, double d, double nug, int n, double scale,
              int nc, double** Xc, int nr, double** Xr, const double* vr, const int* p,
              int aux, double* alc);

// The ways alcTovik can evaluate its candidates (ALC_PATH_* of
// dispatch/dispatch.h), all giving the same bits: the plain per-candidate
// composition of the functions above, and the block kernel compiled for the
// portable baseline or for a wider x86-64 instruction set, which serves every
// size. alcTovik picks the one expected to be fastest among those this CPU
// can run (alc_path_chosen); alcTovik_path runs a given one, for tests and
// benchmarks. A path this build or CPU cannot run falls back to the portable
// kernel.
int alc_path_chosen(int path, int n, int m, int nr, int p);
void alcTovik_path(int path, int m, double** X, double** Ki, double d, double nug, int n,
                   double scale, int nc, double** Xc, int nr, double** Xr,
                   const double* vr, const int* p, int aux, double* alc);

// alcTovik on up to `threads` threads (the calling one included), with the
// same bits for every count.
// The worst relative error of `pairs` entries (rows[r], cols[r], from 0) of
// K Ki - I for the Gaussian correlation matrix K of the column-major n x m X
// with nug on its diagonal and column-major Ki: |(K Ki)_ij - [i == j]| / (1 +
// the sum of the entry's absolute terms), of the first 64 pairs at most; NaN
// where a term is not finite.
double inverse_residual(const double* X, int n, int m, const double* Ki, double d, double nug,
                        const int* rows, const int* cols, int pairs);

void alcTovik_threads(int threads, int m, double** X, double** Ki, double d, double nug,
                      int n, double scale, int nc, double** Xc, int nr, double** Xr,
                      const double* vr, const int* p, int aux, double* alc);

}  // extern "C"

#endif  // CORVANE_CRITERION_CRITERION_H
