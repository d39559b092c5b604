#include "fpstrict.h"
#include "target.h"

#include <cmath>
#include <cstddef>

#include "dispatch/dispatch.h"
#include "local/step.h"

// The step again, once per wider instruction set, each copy in its own
// namespace and compiled for its target by pragma; it is called only on a
// CPU that has it.
#if CORVANE_X86_KERNELS

CORVANE_TARGET_AVX2
namespace avx2_step {
#define CORVANE_STEP_LANES 4
#include "local/step_kernel.h"
#undef CORVANE_STEP_LANES
}  // namespace avx2_step
CORVANE_TARGET_END

CORVANE_TARGET_AVX512
namespace avx512_step {
#define CORVANE_STEP_LANES 8
#include "local/step_kernel.h"
#undef CORVANE_STEP_LANES
}  // namespace avx512_step
CORVANE_TARGET_END

namespace corvane {
namespace local {

StepBest select_step_avx2(const Step& s) { return avx2_step::step(s); }
StepBest select_step_avx512(const Step& s) { return avx512_step::step(s); }

}  // namespace local
}  // namespace corvane

#else

namespace corvane {
namespace local {

StepBest select_step_avx2(const Step& s) { return select_step_portable(s); }
StepBest select_step_avx512(const Step& s) { return select_step_portable(s); }

}  // namespace local
}  // namespace corvane

#endif

namespace corvane {
namespace local {

StepBest select_step(int path, const Step& s) {
  if (path == ALC_PATH_AUTO) {
    if (alc_path_available(ALC_PATH_AVX512)) return select_step_avx512(s);
    if (alc_path_available(ALC_PATH_AVX2)) return select_step_avx2(s);
    return select_step_portable(s);
  }
  if (path == ALC_PATH_AVX512 && alc_path_available(path)) return select_step_avx512(s);
  if (path == ALC_PATH_AVX2 && alc_path_available(path)) return select_step_avx2(s);
  return select_step_portable(s);
}

}  // namespace local
}  // namespace corvane
