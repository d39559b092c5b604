// Candidates in blocks: the criterion evaluated for several candidates at once.
//
// Each block's candidates occupy the lanes of a vector (2, 4 or 8 doubles, as
// the instruction set allows), so every sum of the criterion stays one
// sequential sum per candidate, formed in the same order and with the same
// roundings as the plain per-candidate composition; only independent sums run
// side by side. exp and pow remain the C library's scalar functions, called
// lane by lane. The results are therefore the plain composition's to the bit,
// non-finite values included. (Where two NaNs of different payload or sign
// meet in one addition or multiplication, which of them the result carries is
// not fixed by IEEE 754, nor by the compiler for the plain code either.)
//
// The kernels keep their per-block state in fixed-size stack buffers, so they
// take designs of at most kMaxDesign points and kMaxInputs inputs; the driver
// evaluates larger problems with the plain composition.
#ifndef CORVANE_CRITERION_BATCH_H
#define CORVANE_CRITERION_BATCH_H

namespace corvane {

constexpr int kMaxDesign = 512;  // n
constexpr int kMaxInputs = 64;   // m

// Everything a kernel reads; k is the reference-by-design correlation matrix
// the driver has already filled. alc[0 .. nc-1] is written.
struct Batch {
  int m;
  double** X;
  double** Ki;
  double d;
  double nug;
  int n;
  double scale;
  int nc;
  double** Xc;
  int nr;
  double** Xr;
  const double* vr;
  int p;
  double** k;
  double* alc;
};

inline bool batch_fits(int n, int m) {
  return n >= 0 && n <= kMaxDesign && m <= kMaxInputs;
}

// The same kernel compiled for the portable baseline and, on x86-64 with
// GCC or clang, with AVX2 and AVX-512F enabled. Elsewhere the wider copies are
// absent and stand in for the portable one.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_X86_KERNELS 1
#else
#define CORVANE_X86_KERNELS 0
#endif
void score_portable(const Batch& b);
void score_avx2(const Batch& b);
void score_avx512(const Batch& b);

}  // namespace corvane

#endif  // CORVANE_CRITERION_BATCH_H
