// The library's own exp for the roofline (bench/roofline.R): its vector form
// as each kernel copy compiles it, SSE2 (the baseline, 2 lanes), AVX2 (4) and
// AVX-512 (8), each copy under its target pragma as src/criterion/batch_x86.cpp
// compiles the kernels'. Built with bench/roofline.c, with the package's src/
// on the include path; roofline.c runs the threads.
#include "fpstrict.h"
#include "target.h"

#include <cstring>

#include "exp/exp.h"

namespace {

// One argument cycle, as roof_exp's: -0.5 down by 0.013.
constexpr int kLen = 1024;
void arguments(double* x) {
  for (int i = 0; i < kLen; ++i) x[i] = -0.5 - 0.013 * static_cast<double>(i);
}

#define CORVANE_ROOF_SUM                                                      \
  template <class V, class W>                                                 \
  double sum(long calls, long* done) {                                        \
    constexpr int L = sizeof(V) / sizeof(double);                             \
    double x[kLen];                                                           \
    arguments(x);                                                             \
    V acc = {};                                                               \
    long n = 0;                                                               \
    while (n < calls) {                                                       \
      for (int i = 0; i < kLen; i += L) {                                     \
        V v;                                                                  \
        std::memcpy(&v, x + i, sizeof v);                                     \
        own_exp_lanes<V, W>(v);                                               \
        acc = acc + v;                                                        \
      }                                                                       \
      n += kLen;                                                              \
    }                                                                         \
    *done = n;                                                                \
    double s = 0;                                                             \
    for (int l = 0; l < L; ++l) s = s + acc[l];                               \
    return s;                                                                 \
  }

namespace sse2 {
typedef double V __attribute__((vector_size(16)));
typedef unsigned long long W __attribute__((vector_size(16)));
using corvane::own_exp_lanes;
CORVANE_ROOF_SUM
double run(long calls, long* done) { return sum<V, W>(calls, done); }
}  // namespace sse2

#if defined(__x86_64__)
#define CORVANE_EXP_PERMUTE 1
CORVANE_TARGET_AVX2
namespace avx2 {
typedef double V __attribute__((vector_size(32)));
typedef unsigned long long W __attribute__((vector_size(32)));
#include "exp/exp_lanes.h"
CORVANE_ROOF_SUM
double run(long calls, long* done) { return sum<V, W>(calls, done); }
}  // namespace avx2
CORVANE_TARGET_END

CORVANE_TARGET_AVX512
namespace avx512 {
typedef double V __attribute__((vector_size(64)));
typedef unsigned long long W __attribute__((vector_size(64)));
#include "exp/exp_lanes.h"
CORVANE_ROOF_SUM
double run(long calls, long* done) { return sum<V, W>(calls, done); }
}  // namespace avx512
CORVANE_TARGET_END
#endif

}  // namespace

// At least `calls` exps of the copy for isa (0 SSE2, 1 AVX2, 2 AVX-512, which
// the caller has checked the CPU runs); *done gets their number, and the
// result is their sum, which keeps the work.
extern "C" double roof_own_exp_sum(int isa, long calls, long* done) {
#if defined(__x86_64__)
  if (isa == 2) return avx512::run(calls, done);
  if (isa == 1) return avx2::run(calls, done);
#endif
  return sse2::run(calls, done);
}
