// The likelihood of one local design and the prediction at its site.
//
// The model is the fits' own: y = mu + Z, Cov(Z) = tau2 (C + nug I), with
// one range d_k per input, mu by GLS and tau2 by ML given the ranges and
// the nugget. The objective is the negative concentrated log-likelihood
//   f = (n / 2) log tau2 + sum log L_ii       (K = L L'),
// over theta = (log d_1 .. log d_m, log nug), or those of them that are
// free, with the gradient
//   df / dtheta = 1/2 sum_ij W_ij dK_ij / dtheta,  W = Ki - a a' / tau2,
// a = Ki (y - mu). A few steps of the library's projected BFGS method
// (opt/bfgs.h, a box in theta) from the given values move it towards the
// maximum. The algebra is gp/'s: the correlation matrix, its factor K = R'R
// (R upper, column-major: the memory of L = R' row-major), the GLS
// estimates, the inverse and the gradient terms, each in its fixed order.
// With a prior, each free theta_k also has a normal prior of its own centre
// c_k and precision w_k, and the fit moves towards the mode of the
// posterior: f gains 1/2 sum w_k (theta_k - c_k)^2.
#ifndef CORVANE_LOCAL_FIT_H
#define CORVANE_LOCAL_FIT_H

#include <cstddef>

namespace corvane {
namespace local {

struct Design {
  int family;
  int n, m;
  const double* X;  // n x m raw coordinates, row-major
  const double* y;  // n
};

struct Box {
  bool fit_d, fit_nug;
  const double* lower;  // m + 1: log d_k bounds, then log nug's
  const double* upper;
  int iterations;       // at most this many BFGS steps
  const double* centre; // null (no prior), or m + 1 prior centres, as the bounds
  const double* weight; //   and their precisions (0 leaves that entry free)
};

// Working storage of a design of n runs in m inputs, and of screen_local()
// of up to count points.
std::size_t fit_doubles(int n, int m, int count = 0);

// The objective and its gradient (m + 1 entries: each log d_k, then log nug)
// at the ranges d and nugget nug; +Inf when K has no Cholesky factor or tau2
// is not positive. gradient may be null.
double objective(const Design& D, const double* d, double nug, double* gradient,
                 double* work);

// Moves d (m entries) and nug to the estimate; returns the number of steps
// taken (d and nug change only if it is not 0). Only the free ones change.
int fit_local(const Design& D, const Box& box, double* d, double* nug, double* work);

// fit_local() of count (<= fit_lanes()) designs of the same n, m and family
// side by side, one to a vector lane (gp/lanes.h): each design's search and
// algebra are those fit_local() gives it alone, to the bit. d[l] and nug[l]
// are design l's, moved as fit_local() moves them; steps[l] its return
// value. work: fit_lanes_doubles(n, m) doubles.
// Designs of more than kMaxLaneRuns runs are best fitted one at a time
// (fit_local()): the lanes' storage grows as 4 w n^2 doubles.
constexpr int kMaxFitLanes = 16;
constexpr int kMaxLaneRuns = 128;
int fit_lanes();
std::size_t fit_lanes_doubles(int n, int m);
void fit_local_lanes(const Design* D, int count, const Box& box, double* const* d, double* nug,
                     int* steps, double* work);

// The same fits as a stream: a lane takes a new design as soon as its last
// search has stopped, so that the lanes stay busy while the searches take
// their own numbers of steps. Each search still has the bits of
// fit_local() alone. Plain data: the lanes' estimates and searches' codes;
// the rest is in work (fit_lanes_doubles(n, m) doubles).
struct Stream {
  int family, n, m, P;
  Box box;
  double* work;
  double* d[kMaxFitLanes];
  double* nug[kMaxFitLanes];
  bool busy[kMaxFitLanes];
  int code[kMaxFitLanes], pend[kMaxFitLanes];
  double f[kMaxFitLanes], nu[kMaxFitLanes];
};

// Sets up a stream of fits of designs of n runs in m inputs under box, every
// lane free.
void stream_open(Stream& s, int family, int n, int m, const Box& box, double* work);

// Starts lane l's (free) fit of the design X (n x m, row-major), y from d
// and *nug, which its end moves as fit_local() would; d and nug stay in
// place until then (X and y are copied). False (the lane stays free) when the box fits
// nothing.
bool stream_start(Stream& s, int l, const double* X, const double* y, double* d, double* nug);

// Takes every busy lane's search one value further (and its gradient, where
// it asks for one). Returns the lanes whose searches stopped (bit l for lane
// l), whose estimates are then written and steps[l] set to fit_local()'s
// return value; those lanes are free again.
unsigned stream_round(Stream& s, int* steps);

// mu and tau2 of the design under d and nug, and the screen of count (at most
// fit_doubles()' count) other points, C (count x m by columns: coordinate k
// of point c at C[c + k count]) in the coordinates scaled by sqrt(d) and
// their responses y: out[c] = 1 when the square of y_c less its prediction,
// over the root of 1 + nug - k' Ki k, exceeds limit tau2, else 0 (also when
// that denominator is not positive). False when K has no factor or tau2 is
// not positive (out is then untouched).
bool screen_local(const Design& D, const double* d, double nug, const double* C,
                  const double* y, int count, double limit, unsigned char* out, double* mu,
                  double* tau2, double* work);

// After a screen_local() that returned true, until work is used again: the
// correlations of its point c with the design's run i at [c + i count].
const double* screen_correlations(int n, int m, const double* work);

// The mean and variance at the raw point x under d and nug: mu + k' Ki
// (y - mu) and tau2 max(1 - k' Ki k, 0), and tau2 itself unless that is
// null. False when K has no factor.
bool predict_local(const Design& D, const double* d, double nug, const double* x,
                   double* mean, double* var, double* tau2, double* work);

}  // namespace local
}  // namespace corvane

#endif  // CORVANE_LOCAL_FIT_H
