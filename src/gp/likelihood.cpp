#include "fpstrict.h"

#include "gp/gp.h"

#include <cmath>
#include <cstddef>

#include "dispatch/dispatch.h"
#include "family/correlation.h"
#include "gp/algebra_ops.h"
#include "threads/fanout.h"

// The correlation matrices of a fit and the gradient terms of its
// likelihood: O(n^2 m) passes over the pairs of points, shared among threads
// by columns. A column's entries (and its partial sums) depend on that column
// alone, so which thread takes it changes no bit.

namespace {

// Columns [j0, j1) of C; for a symmetric matrix, column j's entries above the
// diagonal, the diagonal and their mirror images in row j.
struct CorrPart {
  int family, na, m;
  const double* A;
  const double* B;  // nullptr: symmetric
  double d, r;
  double* C;
  int j0, j1;
};

// Entries [i0, i0 + count) of a column against point b (count <= kChunk),
// each corvane::family_correlation's value: the exps' arguments first, the
// exps of the chunk together, then the Matern products.
constexpr std::size_t kChunk = 64;

void corr_chunk(const CorrPart& p, const double* b, std::size_t i0, std::size_t count,
                double* out) {
  const std::size_t m = static_cast<std::size_t>(p.m);
  double e[kChunk], poly[kChunk];
  if (p.family == CORVANE_GAUSS) {
    for (std::size_t k = 0; k < count; ++k)
      e[k] = corvane::gauss_argument(p.A + (i0 + k) * m, b, p.m, p.d);
  } else {
    for (std::size_t k = 0; k < count; ++k)
      e[k] = corvane::matern_argument(p.family, p.A + (i0 + k) * m, b, p.m, p.r, poly[k]);
  }
  corvane::own_exp_n(e, static_cast<int>(count));
  if (p.family == CORVANE_GAUSS) {
    for (std::size_t k = 0; k < count; ++k) out[k] = e[k];
  } else {
    for (std::size_t k = 0; k < count; ++k) out[k] = poly[k] * e[k];
  }
}

void* corr_part(void* data) {
  const CorrPart& p = *static_cast<const CorrPart*>(data);
  const std::size_t na = static_cast<std::size_t>(p.na), m = static_cast<std::size_t>(p.m);
  for (int j = p.j0; j < p.j1; ++j) {
    const std::size_t jj = static_cast<std::size_t>(j);
    double* col = p.C + jj * na;
    const bool sym = p.B == nullptr;
    const double* b = (sym ? p.A : p.B) + jj * m;
    const std::size_t len = sym ? jj + 1 : na;
    for (std::size_t i0 = 0; i0 < len; i0 += kChunk) {
      const std::size_t count = len - i0 < kChunk ? len - i0 : kChunk;
      corr_chunk(p, b, i0, count, col + i0);
      if (sym)
        for (std::size_t i = i0; i < i0 + count; ++i) p.C[jj + i * na] = col[i];
    }
  }
  return nullptr;
}

// Column boundaries that give the parts about equal numbers of pairs: the
// first j columns of a triangle hold about j^2 / 2 of them.
int split_columns(int n, bool triangle, int threads, std::size_t work, int* at) {
  int T = corvane::parts_for(threads, work, std::size_t(1) << 16);
  if (T > n) T = n < 1 ? 1 : n;
  for (int t = 0; t <= T; ++t) {
    const double f = static_cast<double>(t) / T;
    double x = triangle ? std::sqrt(f) * n : f * n;
    int j = static_cast<int>(x);
    if (t == T || j > n) j = n;
    at[t] = j;
  }
  at[0] = 0;
  return T;
}

struct GradPart {
  int family, n, m;
  const double* U;
  double d, r;
  const double* K;
  const double* Ki;
  const double* alpha;
  double tau2;
  double* work;
  int j0, j1;
};

// Column j's m sums, by the kernel of the widest instruction set allowed
// (its lanes the inputs: the same bits on every one).
void* grad_part(void* data) {
  const GradPart& p = *static_cast<const GradPart*>(data);
  const std::size_t n = static_cast<std::size_t>(p.n), m = static_cast<std::size_t>(p.m);
  const corvane::AlgebraOps& ops = corvane::algebra_for(ALC_PATH_AUTO);
  for (int j = p.j0; j < p.j1; ++j) {
    const std::size_t jj = static_cast<std::size_t>(j);
    ops.gradient_column(p.family, p.U, p.n, p.m, j, p.K + jj * n, p.Ki + jj * n, p.alpha,
                        p.tau2, p.d, p.r, p.work + jj * m);
  }
  return nullptr;
}

}  // namespace

extern "C" void gp_correlation(int family, const double* A, int na, const double* B, int nb,
                               int m, double d, int threads, double* C) {
  const bool sym = B == nullptr;
  const int cols = sym ? na : nb;
  if (cols <= 0 || na <= 0) return;
  const std::size_t work = static_cast<std::size_t>(na) * static_cast<std::size_t>(cols) *
                           static_cast<std::size_t>(m > 0 ? m : 1) / (sym ? 2 : 1);
  int at[corvane::kMaxParts + 1];
  const int T = split_columns(cols, sym, threads, work, at);
  CorrPart part[corvane::kMaxParts];
  const double r = std::sqrt(d);
  for (int t = 0; t < T; ++t) part[t] = CorrPart{family, na, m, A, B, d, r, C, at[t], at[t + 1]};
  corvane::run_parts(part, T, corr_part);
}

extern "C" void gp_gradient(int family, const double* U, int n, int m, double d, const double* K,
                            const double* Ki, const double* alpha, double tau2, int threads,
                            double* work, double* out) {
  for (int c = 0; c < m; ++c) out[c] = 0.0;
  if (n <= 0 || m <= 0) return;
  const std::size_t pairs = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) / 2;
  int at[corvane::kMaxParts + 1];
  const int T = split_columns(n, true, threads, pairs * static_cast<std::size_t>(m), at);
  GradPart part[corvane::kMaxParts];
  const double r = std::sqrt(d);
  for (int t = 0; t < T; ++t)
    part[t] = GradPart{family, n, m, U, d, r, K, Ki, alpha, tau2, work, at[t], at[t + 1]};
  corvane::run_parts(part, T, grad_part);
  const std::size_t mm = static_cast<std::size_t>(m);
  for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
    for (std::size_t c = 0; c < mm; ++c) out[c] = out[c] + work[j * mm + c];
}

extern "C" void gp_correlation_columns(int family, const double* A, std::ptrdiff_t lda, int count,
                                       int m, const double* b, double d, double* out) {
  if (count <= 0) return;
  corvane::algebra_for(ALC_PATH_AUTO).correlations(family, A, lda, count, m, b, d, std::sqrt(d),
                                                   out);
}
