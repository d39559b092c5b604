// Candidates in blocks: the criterion evaluated for many candidates at once.
//
// Candidates occupy the lanes of a vector (2, 4 or 8 doubles, as the
// instruction set allows), so every sum of the criterion stays one sequential
// sum per candidate, formed in the same order and with the same roundings as
// the plain per-candidate composition; only independent sums run side by side.
// The Gaussian family's exp and pow remain the C library's scalar functions,
// called lane by lane; the Matern families take the library's own exp, lane
// by lane in vector registers (exp/exp.h), which gives its scalar form's bits.
// The results are therefore the plain composition's to the bit, non-finite
// values included. (Where two NaNs of different payload or sign meet in one
// addition or multiplication, which of them the result carries is not fixed
// by IEEE 754, nor by the compiler for the plain code either.)
//
// The products g = Ki kx and s = k g are matrix products over a block of
// candidates, blocked as a matrix-multiply kernel blocks them: Ki (or k) is
// packed, kc columns at a time, into slivers of mr rows that stay in cache
// while a register-blocked micro-kernel runs each sliver against nrv vectors
// of candidates. The partial sums live in memory between one panel of columns
// and the next, which comes in increasing j: each g[i] and each s is still
// one sum from +0 in increasing j.
//
// Layout of a block's candidate matrices (kx, g): panel by panel, each panel
// nrv vectors of candidates wide; within a panel, row j's nrv vectors are
// contiguous, and the rows follow each other. So a panel is one contiguous
// rows x nrv array of vectors, and mr consecutive rows of it are the tile that
// the micro-kernel keeps in registers.
#ifndef CORVANE_CRITERION_BATCH_H
#define CORVANE_CRITERION_BATCH_H

#include <cstddef>

#include "dispatch/dispatch.h"

namespace corvane {

// Everything a kernel reads; k is the reference-by-design correlation matrix,
// filled before the candidates are looked at. Ki is reached through its row
// pointers, or, when Ki_cols is set, as column-major storage: element (i, j)
// at Ki_cols[i + j * n]. alc[0 .. nc-1] is written. family is the
// correlation's (CORVANE_GAUSS ... of family/correlation.h) and root =
// sqrt(d), which the Matern families divide by.
struct Batch {
  int m;
  double** X;
  double** Ki;
  const double* Ki_cols;
  double d;
  double nug;
  int n;
  double scale;
  int nc;
  double** Xc;
  int nr;
  double** Xr;
  const double* vr;
  int p;
  double** k;
  double* alc;
  int family;
  double root;
};

// K[i][j] for i < na, j < b.n: the correlations of the points Xa with the
// design in b's family, as covar gives them for the Gaussian and
// matern_correlation (the library's own exp) for the Matern families.
void correlations(const Batch& b, double** Xa, int na, double** K);

// The blocking of one kernel copy. lanes: candidates per vector; mr x nrv
// vectors: the micro-kernel's register tile; kc: columns per packed panel;
// mc: rows packed at a time; rc: reference points per pass of the reduction
// (a multiple of mr, at most mc).
struct Shape {
  int lanes, mr, nrv, kc, mc, rc;
};

// The candidate matrices of one block, shared by the threads working on it.
// panels of rows x nrv vectors each (rows: n rounded up to mr). kp is k packed
// once per call into slivers of mr reference points over all n columns
// (see Ops::pack_k), read by every block.
struct Block {
  int c0;      // first candidate
  int panels;  // panels in use
  int rows;
  double* kx;
  double* g;
  const double* kp;
  // g reads Ki_cols where it is stored rather than packing it (but for a
  // last sliver of fewer than mr rows), and leaves its check to check_Ki.
  bool in_place;
};

// What one thread works in; sizes for the most panels one of its tasks takes
// (see Plan), all 64-byte aligned.
struct Own {
  double* pack;  // mc x kc doubles: the packed slivers
  double* xt;    // the candidates' coordinates, m vectors per vector of candidates
  double* s;     // rc x nrv vectors per panel: k . g of one pass
  double* term;  // rc x nrv vectors per panel: kxy, then the term, then its power
  double* mui;   // one vector per vector of candidates
  double* sum;   // one vector per vector of candidates
  // Set (never cleared) when a value of Ki_cols that this thread packed is
  // not finite: the kernels read every entry of Ki_cols in the g stage of
  // each block, or in a stage of their own (see Ops::check_Ki), so after the
  // first block, or that stage, it tells whether all of Ki is.
  int Ki_bad;
};

// Asked between pieces of work: false tells the kernel to stop where it is.
struct Poll {
  bool (*go_on)(void* data);
  void* data;
};

// The pieces of a block, each compiled for one instruction set. A block is
// evaluated by kx over every panel and all rows, then g over all rows and
// panels, then finish over every panel; pieces of one stage may run on
// different threads at the same time, as long as they cover disjoint panels
// (kx, finish) or rows (g, in steps of mr). g and finish return false when
// told to stop, leaving their outputs unfinished.
struct Ops {
  Shape shape;
  // Rows [r0, r0 + count) of k into kp, r0 a multiple of mr: the slivers of
  // those rows, kp[(s * n + j) * mr + r] = k(s * mr + r, j), the last
  // sliver's rows past nr repeating its last row.
  void (*pack_k)(const Batch& b, double* kp, int r0, int count);
  // 1 if a value in columns [j0, j1) of Ki_cols is not finite, 0 otherwise.
  int (*check_Ki)(const Batch& b, int j0, int j1);
  // kx of rows [j0, j1) of one panel.
  void (*kx)(const Batch& b, const Block& blk, Own& own, int panel, int j0, int j1);
  // g (before scaling) of rows [i0, i1) of panels [p0, p1), mc rows per packing.
  // With Ki_cols, every entry of its rows [i0, i1) is read, and own.Ki_bad set
  // if one of them is not finite, before poll is next asked; unless
  // blk.in_place, where only the rows of a last sliver of fewer than mr are
  // checked.
  bool (*g)(const Batch& b, const Block& blk, Own& own, int i0, int i1, int p0, int p1,
            int mc, const Poll& poll);
  // mui, the scaling of g, the reduction and the criterion of panels [p0, p1):
  // writes their candidates' alc. Reads k from blk.kp.
  bool (*finish)(const Batch& b, const Block& blk, Own& own, int p0, int p1,
                 const Poll& poll);
};

// The same kernel compiled for the portable baseline and, where
// CORVANE_X86_KERNELS, with AVX2 and AVX-512F enabled. Elsewhere the wider
// copies are absent and stand in for the portable one.
const Ops& ops_portable();
const Ops& ops_avx2();
const Ops& ops_avx512();

}  // namespace corvane

#endif  // CORVANE_CRITERION_BATCH_H
