// Included first by every translation unit of the library.
//
// Every result of the library is defined as one particular sequence of IEEE 754
// double operations, each rounded on its own. Compilers may otherwise fuse a
// multiply and an add into one FMA (GCC does so by default in GNU mode whenever
// the target has FMA, clang within expressions), and the user's R may have been
// built with any flags. Contraction is therefore switched off here, per
// compiler, rather than with a command-line flag that R would not let us set.
#ifndef CORVANE_FPSTRICT_H
#define CORVANE_FPSTRICT_H

#if defined(__FAST_MATH__) || defined(__ASSOCIATIVE_MATH__) || \
    (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "Corvane's results are defined to the bit: build it without -ffast-math, -fassociative-math or -ffinite-math-only."
#endif

#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "Corvane needs double arithmetic without extended precision (FLT_EVAL_METHOD 0, e.g. SSE2 on x86)."
#endif

#if defined(__clang__)
// clang ignores the GCC optimize pragma but honours the standard one.
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
// GCC ignores the standard pragma; the optimize pragma applies to every
// function defined after it in this translation unit, inline functions from
// later headers included.
#pragma GCC optimize("fp-contract=off")
#endif

#endif  // CORVANE_FPSTRICT_H
