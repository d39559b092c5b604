// One step of the greedy selection over every candidate at once (see
// select.h): the new row of the candidates' solves, the rest of their
// criterion's terms, and the largest value among the open candidates, in one
// pass over the candidates. One copy per instruction set (step_portable.cpp,
// step_x86.cpp), the candidates side by side in the vector lanes; each lane
// sees the same scalar operations, so every path gives the same bits.
#ifndef CORVANE_LOCAL_STEP_H
#define CORVANE_LOCAL_STEP_H

#include <cstddef>

#include "local/select.h"

namespace corvane {
namespace local {

// What one step works on, for r < rows (a multiple of kSelectionTile; the
// lanes past the candidates are scratch, every array readable and finite
// there). V holds the solves in tiles of kSelectionTile candidates (select.h),
// tile r / kSelectionTile at V + tile * that, its entry k of lane l at
// [k kSelectionTile + l]; with v_r[k] the entry k of candidate r,
//   x = from[r] - v_r[0] vp[0] - v_r[1] vp[1] - ... - v_r[j - 1] vp[j - 1],
// each product taken off on its own in increasing k; e = x / piv into
// v_r[j]; norm[r] = norm[r] + e e, along[r] = along[r] + e ex and, unless
// fitted is null, fitted[r] = fitted[r] + e zp (each product rounded on its
// own); den[r] = kappa - norm[r] and value[r] = ((kx[r] - along[r])^2) /
// den[r].
struct Step {
  double* V;
  std::ptrdiff_t tile;
  int j;
  const double* vp;
  const double* from;
  int rows;
  double piv, ex, zp;
  const double* kx;
  double kappa;
  double* norm;
  double* along;
  double* fitted;
  double* den;
  double* value;
  // Lane r is open when shut[r] is +0 and den[r] > 0 after the step.
  const double* shut;
};

// The step's largest value among its open lanes, NaN never larger, and the
// first lane that holds it; -HUGE_VAL and -1 when no open lane has a value
// that is not NaN.
struct StepBest {
  double top;
  int at;
};

// The copies; path as ALC_PATH_* of dispatch/dispatch.h (AUTO the widest the
// CPU has, a path it lacks the portable one).
StepBest select_step(int path, const Step& s);

// The copies by their lanes (tests compare them with a plain form).
StepBest select_step_portable(const Step& s);
StepBest select_step_avx2(const Step& s);
StepBest select_step_avx512(const Step& s);

}  // namespace local
}  // namespace corvane

#endif  // CORVANE_LOCAL_STEP_H
