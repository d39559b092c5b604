#include "fpstrict.h"
#include "target.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "exp/exp.h"
#include "exp/log.h"
#include "family/correlation.h"

#include "dispatch/dispatch.h"
#include "gp/algebra_ops.h"
#include "gp/lanes_ops.h"

// The fits' kernels again, once per wider instruction set, each copy in its
// own namespace and compiled for its target by pragma; they are called only
// on a CPU that has it.
#if CORVANE_X86_KERNELS

// The AVX-512 copy's exp takes its table by permutes (the same entries).
#define CORVANE_EXP_PERMUTE 1

CORVANE_TARGET_AVX2
namespace avx2_algebra {
#define CORVANE_ALGEBRA_LANES 4
#include "gp/algebra_kernel.h"
#include "gp/lanes_kernel.h"
#undef CORVANE_ALGEBRA_LANES
}  // namespace avx2_algebra
CORVANE_TARGET_END

CORVANE_TARGET_AVX512
namespace avx512_algebra {
#define CORVANE_ALGEBRA_LANES 8
// This copy may use AVX-512 intrinsics directly (the lanes' square roots).
#define CORVANE_ALGEBRA_AVX512 1
#include "gp/algebra_kernel.h"
#include "gp/lanes_kernel.h"
#undef CORVANE_ALGEBRA_AVX512
#undef CORVANE_ALGEBRA_LANES
}  // namespace avx512_algebra
CORVANE_TARGET_END

const corvane::AlgebraOps& corvane::algebra_avx2() { return avx2_algebra::kAlgebraOps; }
const corvane::AlgebraOps& corvane::algebra_avx512() { return avx512_algebra::kAlgebraOps; }
const corvane::LanesOps& corvane::lanes_avx2() { return avx2_algebra::kLanesOps; }
const corvane::LanesOps& corvane::lanes_avx512() { return avx512_algebra::kLanesOps; }

#else

const corvane::AlgebraOps& corvane::algebra_avx2() { return algebra_portable(); }
const corvane::AlgebraOps& corvane::algebra_avx512() { return algebra_portable(); }
const corvane::LanesOps& corvane::lanes_avx2() { return lanes_portable(); }
const corvane::LanesOps& corvane::lanes_avx512() { return lanes_portable(); }

#endif
