#include "fpstrict.h"
#include "target.h"

#include <cmath>
#include <cstddef>

#include "criterion/batch.h"
#include "family/correlation.h"
#include "exp/exp.h"
#include "exp/libc.h"

// The block kernel again, once per wider instruction set, each copy in its own
// namespace and compiled for its target by pragma: the package's flags stay
// portable, and the driver calls a copy only on a CPU that has its target.
#if CORVANE_X86_KERNELS

// The AVX-512 copy's exp takes its table by permutes.
#define CORVANE_EXP_PERMUTE 1

CORVANE_TARGET_AVX2
namespace avx2_kernel {
#define CORVANE_KERNEL_LANES 4
#include "criterion/batch_kernel.h"
#undef CORVANE_KERNEL_LANES
}  // namespace avx2_kernel
CORVANE_TARGET_END

CORVANE_TARGET_AVX512
namespace avx512_kernel {
#define CORVANE_KERNEL_LANES 8
#include "criterion/batch_kernel.h"
#undef CORVANE_KERNEL_LANES
}  // namespace avx512_kernel
CORVANE_TARGET_END

const corvane::Ops& corvane::ops_avx2() { return avx2_kernel::kOps; }
const corvane::Ops& corvane::ops_avx512() { return avx512_kernel::kOps; }

#else

const corvane::Ops& corvane::ops_avx2() { return ops_portable(); }
const corvane::Ops& corvane::ops_avx512() { return ops_portable(); }

#endif
