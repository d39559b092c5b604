#include "fpstrict.h"

#include "gp/algebra.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "gp/algebra_ops.h"
#include "threads/fanout.h"

// The Cholesky factor, right-looking by panels of columns. Entry (i, j) of R
// starts as K[i,j] and has the products R[k,i] R[k,j] taken off one at a
// time in increasing k: by the updates of the panels before its own (each in
// increasing k, the partial sum kept in place between panels), then within
// its own panel, by the solve of the panel's rows or, in the diagonal block,
// by the same algorithm on that block with smaller panels. So the panels'
// sizes, the tiles and the threads change no bit.
//
// Per panel of columns [j0, j1): the diagonal block is factored on the
// calling thread; the panel's rows to its right are packed by rows and
// solved, and the trailing upper triangle takes the panel's terms, both
// shared among threads by columns. The tiles along the diagonal write
// scratch values just below it, which are cleared at the end.

namespace {

constexpr int kPanelCols = 128;
constexpr int kInnerCols = 16;
constexpr int kScratchBand = 64;  // rows below the diagonal the tiles reach, at most

inline void sub_product(double& acc, double a, double b) {
  double p = a * b;
  CORVANE_KEEP(p);
  acc = acc - p;
}

inline bool good_pivot(double s) { return s > 0.0 && s < HUGE_VAL; }

// The n x n block at A in place, column by column: 0, or j + 1 for the
// first failed column.
int factor_small(double* A, std::ptrdiff_t ld, int n) {
  for (int j = 0; j < n; ++j) {
    double* cj = A + j * ld;
    for (int i = 0; i < j; ++i) {
      const double* ci = A + i * ld;
      double s = cj[i];
      for (int k = 0; k < i; ++k) sub_product(s, ci[k], cj[k]);
      cj[i] = s / ci[i];
    }
    double s = cj[j];
    for (int k = 0; k < j; ++k) sub_product(s, cj[k], cj[k]);
    if (!good_pivot(s)) return j + 1;
    cj[j] = std::sqrt(s);
  }
  return 0;
}

// A panel's rows right of its diagonal block, packed by rows in strips of
// kStrip columns: entry (k, c) at P[(c / kStrip) * nb * kStrip + k * kStrip +
// c % kStrip]. A strip is one contiguous block, which the solve and the
// tiles of the update read as rows of lanes; every tile's columns lie in one
// strip (kStrip is a multiple of every copy's tile).
constexpr int kStrip = 48;

inline int strips_of(int count) { return (count + kStrip - 1) / kStrip * kStrip; }

struct Step {
  const corvane::AlgebraOps* ops;
  double* A;
  std::ptrdiff_t ld;
  int n, j0, j1;
  double* P;
};

struct Part {
  const Step* s;
  bool update;
  int c0, c1;  // columns, from j1, multiples of kStrip (c1 may be the last)
};

void* run_part(void* data) {
  const Part& p = *static_cast<const Part*>(data);
  const Step& s = *p.s;
  const int nb = s.j1 - s.j0;
  const int rest = s.n - s.j1;
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(nb) * kStrip;
  if (!p.update) {
    for (int c0 = p.c0; c0 < p.c1; c0 += kStrip) {
      double* P = s.P + (c0 / kStrip) * size;
      const int w = rest - c0 < kStrip ? rest - c0 : kStrip;
      for (int c = 0; c < w; ++c) {
        const double* from = s.A + s.j0 + (s.j1 + c0 + c) * s.ld;
        for (int k = 0; k < nb; ++k) P[k * kStrip + c] = from[k];
      }
      for (int k = 0; k < nb; ++k)
        for (int c = w; c < kStrip; ++c) P[k * kStrip + c] = 0.0;
      s.ops->solve(s.A + s.j0 + s.j0 * s.ld, s.ld, nb, P, kStrip, kStrip);
      for (int c = 0; c < w; ++c) {
        double* to = s.A + s.j0 + (s.j1 + c0 + c) * s.ld;
        for (int k = 0; k < nb; ++k) to[k] = P[k * kStrip + c];
      }
    }
  } else {
    for (int cs = p.c0; cs < p.c1; cs += kStrip) {
      const int cols = rest - cs < kStrip ? rest - cs : kStrip;
      const double* B = s.P + (cs / kStrip) * size;
      for (int rs = 0; rs <= cs; rs += kStrip) {
        const int rows = rest - rs < kStrip ? rest - rs : kStrip;
        const corvane::Product q{s.A + s.j1 + rs + (s.j1 + cs) * s.ld, s.ld, rows, cols,
                                 s.P + (rs / kStrip) * size, kStrip, B, kStrip, 1, nb,
                                 false, rs == cs, false, 0, 0};
        s.ops->product(q, 0, rows);
      }
    }
  }
  return nullptr;
}

double triangle_weight(int c, const void*) { return c + 1.0; }
double flat_weight(int, const void*) { return 1.0; }

void fan_out(const Step& s, bool update, int count, int threads, std::size_t work) {
  int at[corvane::kMaxParts + 1];
  const int T = corvane::split_weighted(
      count, corvane::parts_for(threads, work, std::size_t(1) << 20), kStrip,
      update ? triangle_weight : flat_weight, nullptr, at);
  Part part[corvane::kMaxParts];
  for (int t = 0; t < T; ++t) part[t] = Part{&s, update, at[t], at[t + 1]};
  corvane::run_parts(part, T, run_part);
}

// The n x n block at A in place, by panels of nb columns; P holds a panel's
// packed rows (nb x n rounded up to kStrip), Q the diagonal blocks'
// (kInnerCols x kPanelCols rounded up).
int factor_blocked(const corvane::AlgebraOps& ops, double* A, std::ptrdiff_t ld, int n, int nb,
                   int threads, double* P, double* Q) {
  if (n <= kInnerCols) return factor_small(A, ld, n);
  for (int j0 = 0; j0 < n; j0 += nb) {
    const int j1 = n - j0 < nb ? n : j0 + nb;
    double* D = A + j0 + j0 * ld;
    const int failed = nb > kInnerCols
                           ? factor_blocked(ops, D, ld, j1 - j0, kInnerCols, 1, Q, nullptr)
                           : factor_small(D, ld, j1 - j0);
    if (failed) return j0 + failed;
    if (j1 == n) break;
    const Step s{&ops, A, ld, n, j0, j1, P};
    const int rest = n - j1;
    const std::size_t r = static_cast<std::size_t>(rest);
    const std::size_t b = static_cast<std::size_t>(j1 - j0);
    fan_out(s, false, rest, threads, b * b / 2 * r);
    fan_out(s, true, rest, threads, b * r * r / 2);
  }
  return 0;
}

struct CopyPart {
  const double* K;
  double* R;
  std::size_t n;
  int c0, c1;
  bool clear;  // clear the band below the diagonal instead of copying
};

void* copy_part(void* data) {
  const CopyPart& p = *static_cast<const CopyPart*>(data);
  const std::size_t n = p.n;
  for (int c = p.c0; c < p.c1; ++c) {
    const std::size_t j = static_cast<std::size_t>(c);
    double* col = p.R + j * n;
    if (p.clear) {
      const std::size_t end = n - j - 1 < kScratchBand ? n : j + 1 + kScratchBand;
      for (std::size_t i = j + 1; i < end; ++i) col[i] = 0.0;
    } else {
      std::memcpy(col, p.K + j * n, (j + 1) * sizeof(double));
      for (std::size_t i = j + 1; i < n; ++i) col[i] = 0.0;
    }
  }
  return nullptr;
}

void copy_all(const double* K, double* R, int n, int threads, bool clear) {
  const std::size_t nn = static_cast<std::size_t>(n);
  int at[corvane::kMaxParts + 1];
  const int T = corvane::split_weighted(
      n, corvane::parts_for(threads, clear ? nn * kScratchBand : nn * nn, std::size_t(1) << 18),
      16, flat_weight, nullptr, at);
  CopyPart part[corvane::kMaxParts];
  for (int t = 0; t < T; ++t) part[t] = CopyPart{K, R, nn, at[t], at[t + 1], clear};
  corvane::run_parts(part, T, copy_part);
}

}  // namespace

extern "C" std::size_t gp_cholesky_work(int n) {
  const int nb = n < kPanelCols ? (n > 0 ? n : 1) : kPanelCols;
  const std::size_t cols = static_cast<std::size_t>(strips_of(n > 0 ? n : 1));
  return static_cast<std::size_t>(nb) * cols +
         kInnerCols * static_cast<std::size_t>(strips_of(nb)) + corvane::kAlignSlack;
}

extern "C" int gp_cholesky(int path, const double* K, int n, int threads, double* work,
                           double* R) {
  if (n <= 0) return 0;
  const corvane::AlgebraOps& ops = corvane::algebra_for(path);
  // A small matrix in registers, by the same operations (n * padded(n)
  // doubles fit the workspace: padded(n) <= strips_of(n)).
  if (n <= corvane::kSmallOrder) return ops.cholesky_small(K, n, corvane::aligned(work), R);
  static_assert(kScratchBand >= 2 * corvane::kAlgebraPad + 12, "the tiles' scratch band");
  copy_all(K, R, n, threads, false);
  work = corvane::aligned(work);
  const int nb = n < kPanelCols ? n : kPanelCols;
  double* Q = work + static_cast<std::size_t>(nb) * strips_of(n);
  const int failed = factor_blocked(ops, R, n, n, kPanelCols, threads, work, Q);
  if (failed) return failed;
  copy_all(K, R, n, threads, true);
  return 0;
}
