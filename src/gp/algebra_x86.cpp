#include "fpstrict.h"

#include <cstddef>

#include "criterion/batch.h"
#include "gp/algebra_ops.h"

// The fits' kernels again, once per wider instruction set, each copy in its
// own namespace and compiled for its target by pragma; they are called only
// on a CPU that has it.
#if CORVANE_X86_KERNELS

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2_algebra {
#define CORVANE_ALGEBRA_LANES 4
#include "gp/algebra_kernel.h"
#undef CORVANE_ALGEBRA_LANES
}  // namespace avx2_algebra
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512_algebra {
#define CORVANE_ALGEBRA_LANES 8
#include "gp/algebra_kernel.h"
#undef CORVANE_ALGEBRA_LANES
}  // namespace avx512_algebra
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const corvane::AlgebraOps& corvane::algebra_avx2() { return avx2_algebra::kAlgebraOps; }
const corvane::AlgebraOps& corvane::algebra_avx512() { return avx512_algebra::kAlgebraOps; }

#else

const corvane::AlgebraOps& corvane::algebra_avx2() { return algebra_portable(); }
const corvane::AlgebraOps& corvane::algebra_avx512() { return algebra_portable(); }

#endif
