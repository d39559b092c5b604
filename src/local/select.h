// The greedy choice of a local design for one site by the criterion with the
// site as its single reference point.
//
// The candidates are the site's nearest runs, in order of distance; the
// first `start` of them (skipping any that the design already holds to
// within rounding) seed the design. Then, until it has `size` runs, the
// candidate that most reduces the predictive variance at the site x joins
// it. With the design's factor K = L L' (K = C + nug I) and, for each
// candidate c, v_c = L^-1 k(D, c) and w = L^-1 k(D, x), that reduction is
//   (k(c, x) - v_c . w)^2 / (1 + nug - v_c . v_c).
// A pick p appends the row v_p, r = sqrt(1 + nug - v_p . v_p) to L; each
// candidate's solve then grows by one entry, (k(c, p) - v_c[0] v_p[0] - ...
// - v_c[j-1] v_p[j-1]) / r, the products taken off one at a time in
// increasing index (w's entries alike), and its two dot products by one term
// each: O(current size) per candidate and step, the candidates side by side
// in the vector lanes, the row finished and the largest value found in the
// same pass over the candidates (select_step, step.h). The largest
// reduction wins, the nearer candidate on a tie.
//
// Given the responses, each pick past the seeds is checked against the
// local model first. Its innovation, its residual from the prediction of
// the design so far whitened by the factor,
//   z_p = (y_p - mu - v_p . z) / sqrt(1 + nug - v_p . v_p),
// z = L^-1 (y_D - mu), is N(0, tau2) under the model, and the likelihood of
// the design is the product of these terms. A pick with z_p^2 above the
// limit is a run the model does not describe (across a kink or a front that
// the runs it was fitted on do not reach): it is set aside and the next
// best taken instead. Each candidate's v_c . z grows by one term per pick,
// as its other two dot products do. Candidates may also be excluded from
// the criterion's picks beforehand (the seeds are not affected).
#ifndef CORVANE_LOCAL_SELECT_H
#define CORVANE_LOCAL_SELECT_H

#include <cstddef>

namespace corvane {
namespace local {

// What one selection works on, all of it the caller's.
struct Selection {
  int family;
  int m;
  int count;          // candidates
  const double* C;    // count x m scaled coordinates, row-major, nearest first
  const double* Ct;   // the same by columns: coordinate k of candidate c at Ct[c + k count]
  const double* x;    // the site, scaled
  double nug;
  int start, size;    // 1 <= start <= size <= count
  // working storage
  double* V;          // selection_block(count, size): entry k of v_c at
                      // selection_solves(V)[selection_entry(size, k, c)], then scratch
  double* kx;         // stride: k(c, x) (the stride: selection_stride(count))
  double* norm;       // stride: v_c . v_c
  double* along;      // stride: v_c . w
  double* w;          // size
  unsigned char* taken;  // count
  // The check of the picks, when dev is not null: dev[c] = y_c - mu.
  const double* dev;  // count, or null
  double limit;       // of z_p^2
  double* fitted;     // stride: v_c . z
  const unsigned char* excluded;  // count, or null: not for the criterion to pick
  // Correlations already formed, or null: k(c, p) at known[c + p count] for
  // the first known_runs candidates p, as gp_correlation_columns() gives
  // them from Ct and p's row of C; a pick among them takes its row from here.
  const double* known = nullptr;
  int known_runs = 0;
  // The instruction set of the steps (ALC_PATH_* of dispatch/dispatch.h).
  int path = 0;
};

// V holds the candidates' solves in tiles of kSelectionTile candidates, each
// tile its size rows of that many entries one after the other: a step reads
// each tile's rows in one stream.
constexpr int kSelectionTile = 64;

// The stride of the rows over all candidates (kx, norm, ...: count rounded
// up to a multiple of kSelectionTile), the place in V of entry k of
// candidate c's solve, the doubles of V (with the scratch rows), and the
// doubles of all the working storage (V, kx, norm, along, w and fitted) for
// count candidates and size runs.
std::size_t selection_stride(int count);
std::size_t selection_entry(int size, int k, int c);
// The solves' first entry in a block V: its first 64-byte boundary.
double* selection_solves(double* V);
std::size_t selection_block(int count, int size);
std::size_t selection_doubles(int count, int size);

// Writes the design (indices into the candidates, in the order they joined)
// to picks[0..size) and returns how many runs it got: fewer than size only
// when no other candidate can join without making K singular or, with the
// check, failing it.
int select_design(const Selection& s, int* picks);

}  // namespace local
}  // namespace corvane

#endif  // CORVANE_LOCAL_SELECT_H
