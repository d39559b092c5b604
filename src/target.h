// Regions of a translation unit compiled for a wider instruction set than
// the package's flags, by pragma (GCC's target options, clang's attribute
// on every function), so that the flags stay portable and the code of each
// region runs only on a CPU that has its instruction set:
//
//   CORVANE_TARGET_AVX2   (or CORVANE_TARGET_AVX512)
//   namespace avx2_... { ... }
//   CORVANE_TARGET_END
//
// The headers the region needs come before it.
#ifndef CORVANE_TARGET_H
#define CORVANE_TARGET_H

#if defined(__clang__)
#define CORVANE_TARGET_AVX2 \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define CORVANE_TARGET_AVX512 \
  _Pragma("clang attribute push(__attribute__((target(\"avx512f\"))), apply_to = function)")
#define CORVANE_TARGET_END _Pragma("clang attribute pop")
#else
#define CORVANE_TARGET_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define CORVANE_TARGET_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f\")")
#define CORVANE_TARGET_END _Pragma("GCC pop_options")
#endif

#endif  // CORVANE_TARGET_H
