#include "fpstrict.h"
#include "target.h"

#include <cmath>
#include <cstddef>

#include "family/correlation.h"
#include "criterion/factor.h"
#include "exp/exp.h"

// The factor route's kernel again, once per wider instruction set, each copy
// in its own namespace and compiled for its target by pragma, as the block
// kernels are (batch_x86.cpp).
#if CORVANE_X86_KERNELS

// The AVX-512 copy's exp takes its table by permutes.
#define CORVANE_EXP_PERMUTE 1

CORVANE_TARGET_AVX2
namespace avx2_factor {
#define CORVANE_FACTOR_LANES 4
#include "criterion/factor_kernel.h"
#undef CORVANE_FACTOR_LANES
}  // namespace avx2_factor
CORVANE_TARGET_END

CORVANE_TARGET_AVX512
namespace avx512_factor {
#define CORVANE_FACTOR_LANES 8
#include "criterion/factor_kernel.h"
#undef CORVANE_FACTOR_LANES
}  // namespace avx512_factor
CORVANE_TARGET_END

const corvane::FactorOps& corvane::factor_ops_avx2() { return avx2_factor::kFactorOps; }
const corvane::FactorOps& corvane::factor_ops_avx512() { return avx512_factor::kFactorOps; }

#else

const corvane::FactorOps& corvane::factor_ops_avx2() { return factor_ops_portable(); }
const corvane::FactorOps& corvane::factor_ops_avx512() { return factor_ops_portable(); }

#endif
