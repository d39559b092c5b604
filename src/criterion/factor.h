// The criterion of a fit from the Cholesky factor of its correlation matrix.
//
// For a design U (n points of m inputs, in the fit's coordinates), its
// correlation matrix with nugget K = C + nug I = R'R (R upper triangular),
// reference points Uref (nr of them) and W = R^-T Kref (n x nr, Kref the
// correlations of the design with the reference points), each candidate x
// gets, with kx its correlations with the design and kxy_i with reference i:
//   v      = R^-T kx
//   mui    = (nug + 1) - v'v                 its variance given the design
//                                            plus the noise of a run at x
//   vr_i   = w_i'w_i                         (w_i: column i of W)
//   red_i  = (kxy_i - w_i'v)^2 / mui          the reduction at reference i
//   term_i = (1 - vr_i) - red_i * scale
//   alc(x) = mean over i of term_i^p
// or, with weights a_i on the reference points (a_i >= 0, their sum > 0),
//   alc(x) = (sum over i of a_i * term_i^p) / (sum over i of a_i).
// Each candidate may carry its own nugget (noise that changes over the
// inputs): then its mui is (cand_nug_x + 1) - v'v, in that order.
// The solves keep the digits that 1 - k'Ki k loses near the design points.
//
// One fixed order of IEEE 754 double operations, whatever the threads and
// the instruction set:
// - correlations as in family/correlation.h, with the library's own exp
//   (exp/exp.h);
// - v_i = (kx_i - d_i) / R_ii, d_i = sum over j < i of R_ji v_j, from +0 in
//   increasing j; W is formed the same way, reference point by reference
//   point; every other sum (v'v, w_i'w_i, w_i'v, the mean) from +0 in
//   increasing index;
// - term_i is set to +0 where it is <= 0 and 0 <= scale <= 1 (there its exact
//   value is a variance, >= 0, and only rounding can take it below);
// - term^p by repeated multiplication, t, t * t, (t * t) * t, ..., and
//   term^0 = 1;
// - the mean is the sum divided by nr;
// - with weights, each a_i * term_i^p is rounded on its own and joins the
//   sum from +0 in increasing i, and the sum is divided by that of the
//   weights, also from +0 in increasing i (so weights of 1 give the bits of
//   no weights, and a weight of +0 on a finite term adds +0: the bits of that
//   reference point left out).
// The candidates' correlations take the coordinates of the candidate first,
// the design's second; the families are symmetric, so this fixes no bit.
#ifndef CORVANE_CRITERION_FACTOR_H
#define CORVANE_CRITERION_FACTOR_H

#include <cstddef>

#include "criterion/batch.h"
#include "threads/team.h"

namespace corvane {

// What the factor route reads. Points are row-major (point i at U + i * m);
// R is n x n column-major (R(i, j) at R[i + j * n]), its upper triangle read;
// W, when given, n x nr column-major. nr >= 1.
struct Factor {
  int family;  // CORVANE_GAUSS, CORVANE_MATERN5_2 or CORVANE_MATERN3_2
  int m;
  double d;  // the one range (fit coordinates)
  double nug;
  int n;
  const double* U;
  const double* R;
  int nr;
  const double* Uref;
  const double* W;  // null: formed by the call
  double scale;
  int p;  // >= 0
  int nc;
  const double* Ucand;
  // Candidate i's own nugget at cand_nug[i] (nc of them), in mui in place of
  // nug; null: every candidate takes nug. R and W carry the design's.
  const double* cand_nug;
  // Reference point i's weight at weights[i] (nr of them, finite, >= 0,
  // with a positive finite sum); null: every reference point weighs the
  // same, and the mean is the plain one.
  const double* weights;
  // True: Ucand is column-major instead (candidate i's coordinate c at
  // Ucand[c * nc + i]), each coordinate divided by cand_root[c] as the
  // kernels read it (cand_root null: as it is); the host's matrix read in
  // place.
  bool cand_by_column;
  const double* cand_root;
};

// The kernel of one instruction set (criterion/factor_kernel.h). A block is
// `count` consecutive points from `first` on, laid out in panels of nrv
// vectors of `lanes` points each; its buffers are sized for `panels` =
// ceil(count / (lanes * nrv)) panels (see factor.cpp).
struct FactorOps {
  int lanes, mr, nrv;
  int mc;  // rows of R^T per group of the solve
  // V = R^-T k for the block's points of P (row-major, f.m inputs): V holds
  // panels * n * nrv vectors, point (q, v, l) row j at
  // V[((q * n + j) * nrv + v) * lanes + l]; C panels * mc * nrv vectors of
  // partial sums; xt panels * nrv * m vectors, the points' coordinates
  // (kept for reduce); F as many vectors as V, the Matern families' factors
  // of the correlations (not read for the Gaussian family, nor beyond
  // kFactorDeferRows design points). With mui (P then f.Ucand), mui[(q * nrv + v) * lanes +
  // l] = (nug + 1) - v'v, nug that candidate's own (f.cand_nug[first + (q *
  // nrv + v) * lanes + l]) when given; the lanes past the block's end take
  // its last candidate's. False when poll said stop.
  bool (*solve)(const Factor& f, const double* P, int first, int count, double* V, double* C,
                double* xt, double* F, double* mui, const Poll& poll);
  // The values alc[first .. first + count - 1] of the block solve left in V,
  // mui and xt, from kp (W packed in slivers of mr reference points:
  // kp[(s * n + j) * mr + r] = W(j, s * mr + r), the rows past nr repeating
  // the last) and vr. S, T: 32 * nrv vectors each; sum: nrv vectors.
  bool (*reduce)(const Factor& f, const double* kp, const double* vr, bool clamp, int first,
                 int count, const double* V, const double* mui, const double* xt, double* S,
                 double* T, double* sum, double* alc, const Poll& poll);
};

// Up to this many design points the solve takes the exps of its
// correlations in the shadow of its divisions, and F holds the Matern
// factors meanwhile; beyond, the exps come first and F is not needed.
constexpr int kFactorDeferRows = 256;

const FactorOps& factor_ops_portable();
const FactorOps& factor_ops_avx2();
const FactorOps& factor_ops_avx512();

// Where the factor route's scratch comes from (malloc); tests put a failing
// one in its place.
extern void* (*factor_alloc)(std::size_t bytes);

// The least work (multiply-adds) worth a thread of its own; tests set 0 so
// that small problems run on every thread they ask for.
extern double factor_work_per_thread;

}  // namespace corvane

extern "C" {

enum { FACTOR_OK = 0, FACTOR_NOT_POSITIVE = 1, FACTOR_NO_MEMORY = 2 };

// alc[0 .. nc - 1] for f on `path` (ALC_PATH_PORTABLE, ALC_PATH_AVX2,
// ALC_PATH_AVX512, or ALC_PATH_AUTO for the widest this CPU has; a path it
// lacks falls back to the portable one) and up to `threads` threads, the
// calling one included, which alone calls sup (may be null) between pieces
// of work; sup may raise the host's error, and the call then releases all it
// holds on the way out. With W_out (n * nr doubles), W is written there
// (formed, or copied from f->W). Returns FACTOR_OK; FACTOR_NOT_POSITIVE when
// a candidate's mui is not > 0 (NaN included), *bad then the first such
// candidate, every value still written; FACTOR_NO_MEMORY, with nothing
// written, when the scratch cannot be had.
int factor_alc(const corvane::Factor* f, int path, int threads,
               const corvane::Supervisor* sup, double* W_out, double* alc, int* bad);

// Adds the point x (m coordinates) to the design of f (f->W must be given):
// with s = R^-T k (k: the correlations of x with the design) and mu = (nug +
// 1) - s's (f->nug is the new point's own nugget here; R and W carry the
// design's; f->cand_nug is not read), R_new = [R s; 0 sqrt(mu)] ((n + 1) x (n + 1)) and W_new = W with
// the row (kxy_i - s'w_i) / sqrt(mu) below it ((n + 1) x nr), each element
// what forming W afresh from R_new gives, to the bit. *mu is set; when it is
// not > 0 the call returns FACTOR_NOT_POSITIVE, with s in R_new's last
// column and nothing else written.
// O(n (n + nr)) operations; nothing is allocated.
int factor_append(const corvane::Factor* f, const double* x, double* R_new, double* W_new,
                  double* mu);

}  // extern "C"

#endif  // CORVANE_CRITERION_FACTOR_H
