// The driver with everything alcTovik leaves fixed: the evaluation path, the
// number of threads, Ki in column-major storage and a supervisor. alcTovik is
// this on one thread with the automatic path; the .Call entry uses all of it.
#ifndef CORVANE_CRITERION_RUN_H
#define CORVANE_CRITERION_RUN_H

#include <cstddef>

#include "threads/team.h"

namespace corvane {

struct Options {
  int path;                // ALC_PATH_*
  int threads;             // 1: the calling thread alone
  const double* Ki_cols;   // if set, Ki(i, j) = Ki_cols[i + j * n] and Ki is not read
  const Supervisor* sup;   // may be null
  int family;              // CORVANE_GAUSS (0), CORVANE_MATERN5_2 or CORVANE_MATERN3_2
  // If set, with Ki_cols: *Ki_bad is set to 1 when a value of Ki_cols is not
  // finite, and 0 otherwise. The kernel checks Ki as it reads it, so the
  // answer comes only from a call that evaluated candidates (nc > 0 and true
  // returned); a bad value stops the call early, with alc partly written.
  int* Ki_bad;
};

// alcTovik's arguments but aux. The storage requests and releases of the host
// allocator are alcTovik's, in its order; the block kernels' scratch is taken
// with scratch_alloc after them, before any work starts. If it cannot be had,
// the plain composition runs instead, on the calling thread, except when Ki
// comes as columns, which the building blocks cannot read: the call then
// returns false, with nothing written to alc. The building blocks are
// Gaussian: for the other families the block kernel runs on every path, and
// without its scratch the call returns false as well.
bool alc_run(const Options& opt, int m, double** X, double** Ki, double d, double nug,
             int n, double scale, int nc, double** Xc, int nr, double** Xr,
             const double* vr, const int* p, double* alc);

// The least work (multiply-adds) worth a thread of its own; tests set 0 so
// that small problems run on every thread they ask for.
extern double min_work_per_thread;

// Sharing the rows of Ki, the bytes of kx and g that a block may take (above
// its least size); tests set 0 so that small problems take several blocks.
extern std::size_t by_rows_block_bytes;

// Sharing the rows of Ki, the bytes of Ki up to which the stages of
// successive blocks overlap; tests set 0 to have them one after the other.
extern double cached_Ki_bytes;

// The bytes of Ki by columns up to which a call on several threads shares
// candidates and reads Ki in place; tests set 0 to have the threads share
// rows, or every block pack what it reads.
extern double in_place_Ki_bytes;

// Where the scratch comes from (malloc); tests put a failing one in its place.
extern void* (*scratch_alloc)(std::size_t bytes);

}  // namespace corvane

#endif  // CORVANE_CRITERION_RUN_H
