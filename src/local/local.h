// Room local/: the local designs, from the nearest runs of each site to its
// prediction. It may include the rooms below it (exp/, storage/, opt/,
// dispatch/, threads/, family/, gp/ and criterion/), not host/ (the rooms'
// order: tests/structure/rooms.sh): its fits take gp/'s algebra and opt/'s
// optimiser.
//
// Predictions from local designs: for each site, a small GP on runs chosen
// around it (see select.h and fit.h), the sites shared among threads.
//
// Each site's result is a function of the site alone, computed whole by the
// thread that takes it: threads take sites one at a time as they come free,
// so which thread computes what varies from run to run and the bits do not.
// The main thread takes sites too and, between them and while it waits for
// the others, calls the supervisor, which may raise the host's error; the
// call's cleanup then stops the workers at their next site and waits for
// them before it frees anything.
#ifndef CORVANE_LOCAL_LOCAL_H
#define CORVANE_LOCAL_LOCAL_H

#include <cstddef>

#include "threads/team.h"

namespace corvane {
namespace local {

enum { LOCAL_ALC = 0, LOCAL_NN = 1 };

struct Problem {
  int n, m;
  const double* X;     // n x m, column-major (as R holds it)
  const double* y;     // n
  int sites;
  const double* Xnew;  // sites x m, column-major
  int size, close, start;  // 1 <= start <= size <= close <= n
  int family;
  int method;          // LOCAL_ALC or LOCAL_NN
  const double* d;     // m ranges: the neighbourhoods' scaling, the selection's and
  double nug;          //   the local fits' start, with this nugget
  bool fit_d, fit_nug; // which of them each local fit estimates
  const double* lower; // m + 1 bounds of log d_k and log nug
  const double* upper;
  const double* centre; // null, or m + 1 centres of a normal prior on the local
  const double* weight; //   fits' log d_k and log nug, and its precisions
  int iterations;      // of each local fit
  int passes;          // with LOCAL_ALC and a fit: 2 takes the size nearest again
                       // under the ranges of their first fit and fits them again
  int threads;
};

struct Result {
  double* mean;        // sites
  double* var;         // sites
  int* rows;           // null, or sites x size, site by site: each design's rows
                       // (0-based) in the order they joined, -1 past its end
  double* d;           // null, or sites x m, site by site: the local ranges
  double* nug;         // null, or sites: the local nuggets
  double* tau2;        // null, or sites: the local process variances, whose
                       // product with nug is the noise variance of a new run
};

// Fills the result; false when the working memory could not be had (nothing
// is then held). sup may be null.
bool local_run(const Problem& p, const Result& r, const Supervisor* sup);

}  // namespace local
}  // namespace corvane

#endif  // CORVANE_LOCAL_LOCAL_H
