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
// clang ignores the GCC optimize pragma but honours the standard one, except
// under -ffp-contract=fast, where it disregards every pragma: see
// CORVANE_KEEP below.
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
// GCC ignores the standard pragma; the optimize pragma applies to every
// function defined after it in this translation unit, inline functions from
// later headers included, and overrides -ffp-contract=fast.
#pragma GCC optimize("fp-contract=off")
#endif

// CORVANE_KEEP(p) pins the rounded product p: written between a product and
// the sum or difference that consumes it, it leaves the compiler no multiply
// to fuse with that add. GCC needs no help (its pragma holds under every
// flag); for clang, an empty asm statement that may change p in its register
// does it. Every product that feeds an addition or subtraction goes through it.
#if defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#define CORVANE_KEEP(p) __asm__("" : "+x"(p))
#elif defined(__clang__) && (defined(__aarch64__) || defined(__arm__))
#define CORVANE_KEEP(p) __asm__("" : "+w"(p))
#elif defined(__clang__)
#define CORVANE_KEEP(p) __asm__("" : "+m"(p))
#else
#define CORVANE_KEEP(p) ((void)0)
#endif

namespace {

// acc = acc + a * b, the product rounded on its own. Arguments by reference,
// so that vector types never cross a call by value.
template <class T, class U, class V>
inline void add_product(T& acc, const U& a, const V& b) {
  T p = a * b;
  CORVANE_KEEP(p);
  acc = acc + p;
}

}  // namespace

#endif  // CORVANE_FPSTRICT_H
