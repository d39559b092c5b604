#include "fpstrict.h"

#include <cmath>
#include <cstddef>

#include "local/step.h"

#define CORVANE_STEP_LANES 2
#include "local/step_kernel.h"
#undef CORVANE_STEP_LANES

namespace corvane {
namespace local {

StepBest select_step_portable(const Step& s) { return step(s); }

}  // namespace local
}  // namespace corvane
