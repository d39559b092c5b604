#include "fpstrict.h"

#include "gp/algebra.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "dispatch/dispatch.h"
#include "gp/algebra_ops.h"
#include "threads/fanout.h"

// Triangular solves with a Cholesky factor, the inverse from it and the
// products of predictions. Many right-hand sides are packed by rows, so that
// the lanes run over independent right-hand sides, and cut into strips of
// whole tiles, one set of strips per thread: no two threads ever write the
// same output, and no output's sum depends on the strip it is in.

namespace {

// Right-hand sides are packed by rows in strips of kStrip lanes, each strip
// one contiguous block of n rows: lane r of row i at P[(r / kStrip) * n *
// kStrip + i * kStrip + r % kStrip]. A strip is solved as a whole; every
// tile's columns lie in one strip (kStrip is a multiple of every copy's
// tile and of kBlock).
constexpr int kStrip = 240;

// Two doubles side by side in the baseline's vectors, in memory aligned as a
// double.
typedef double Pair2 __attribute__((vector_size(2 * sizeof(double)), aligned(sizeof(double)),
                                    may_alias));

constexpr int kBlock = 48;  // columns of the inverse's product per block

inline int strips_of(int w) { return (w + kStrip - 1) / kStrip * kStrip; }

inline void sub_product(double& acc, double a, double b) {
  double p = a * b;
  CORVANE_KEEP(p);
  acc = acc - p;
}

// x = R^-T b for one right-hand side, the packed solve's order.
void lower_one(const double* R, std::size_t n, const double* b, double* x) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* c = R + i * n;
    double t = b[i];
    for (std::size_t k = 0; k < i; ++k) sub_product(t, c[k], x[k]);
    x[i] = t / c[i];
  }
}

// x = R^-1 b: by columns of R from the last, so that x[i] takes its terms in
// decreasing k.
void upper_one(const double* R, std::size_t n, const double* b, double* x) {
  for (std::size_t i = 0; i < n; ++i) x[i] = b[i];
  for (std::size_t j = n; j-- > 0;) {
    const double* c = R + j * n;
    const double xj = x[j] / c[j];
    x[j] = xj;
    for (std::size_t i = 0; i < j; ++i) sub_product(x[i], c[i], xj);
  }
}

// x = R^-T b and y = R^-T c together, each element the order of
// lower_one(): four rows at a time for both right-hand sides, so that eight
// independent sums share the loop over the solved entries; each stays one
// sum in increasing k.
void lower_two(const double* R, std::size_t n, const double* b, const double* c, double* x,
               double* y) {
  std::size_t i0 = 0;
  for (; i0 + 4 <= n; i0 += 4) {
    const double* c0 = R + i0 * n;
    const double* c1 = c0 + n;
    const double* c2 = c1 + n;
    const double* c3 = c2 + n;
    double s0 = b[i0], s1 = b[i0 + 1], s2 = b[i0 + 2], s3 = b[i0 + 3];
    double t0 = c[i0], t1 = c[i0 + 1], t2 = c[i0 + 2], t3 = c[i0 + 3];
    for (std::size_t k = 0; k < i0; ++k) {
      const double xk = x[k], yk = y[k];
      sub_product(s0, c0[k], xk);
      sub_product(t0, c0[k], yk);
      sub_product(s1, c1[k], xk);
      sub_product(t1, c1[k], yk);
      sub_product(s2, c2[k], xk);
      sub_product(t2, c2[k], yk);
      sub_product(s3, c3[k], xk);
      sub_product(t3, c3[k], yk);
    }
    x[i0] = s0 / c0[i0];
    y[i0] = t0 / c0[i0];
    sub_product(s1, c1[i0], x[i0]);
    sub_product(t1, c1[i0], y[i0]);
    sub_product(s2, c2[i0], x[i0]);
    sub_product(t2, c2[i0], y[i0]);
    sub_product(s3, c3[i0], x[i0]);
    sub_product(t3, c3[i0], y[i0]);
    x[i0 + 1] = s1 / c1[i0 + 1];
    y[i0 + 1] = t1 / c1[i0 + 1];
    sub_product(s2, c2[i0 + 1], x[i0 + 1]);
    sub_product(t2, c2[i0 + 1], y[i0 + 1]);
    sub_product(s3, c3[i0 + 1], x[i0 + 1]);
    sub_product(t3, c3[i0 + 1], y[i0 + 1]);
    x[i0 + 2] = s2 / c2[i0 + 2];
    y[i0 + 2] = t2 / c2[i0 + 2];
    sub_product(s3, c3[i0 + 2], x[i0 + 2]);
    sub_product(t3, c3[i0 + 2], y[i0 + 2]);
    x[i0 + 3] = s3 / c3[i0 + 3];
    y[i0 + 3] = t3 / c3[i0 + 3];
  }
  for (std::size_t i = i0; i < n; ++i) {
    const double* ci = R + i * n;
    double s = b[i], t = c[i];
    for (std::size_t k = 0; k < i; ++k) {
      sub_product(s, ci[k], x[k]);
      sub_product(t, ci[k], y[k]);
    }
    x[i] = s / ci[i];
    y[i] = t / ci[i];
  }
}

double uniform_weight(int, const void*) { return 1.0; }

// The work of a strip of the inverse's solve from column c on: its rows
// before c are zeros.
double tail_weight(int c, const void* data) {
  const double rest = *static_cast<const int*>(data) - c;
  return rest * rest;
}

// The product Z'Z's column c: c rows of terms from c on.
double syrk_weight(int c, const void* data) {
  const double n = *static_cast<const int*>(data);
  return (c + 1.0) * (n - c);
}

enum Kind { kSolveB, kSolveZ, kZZ, kMirror, kExplain, kUpper, kMatvec };

struct Part {
  Kind kind;
  const corvane::AlgebraOps* ops;
  const double* R;
  int n;
  const double* B;  // right-hand sides, k of gp_explained, A of gp_matvec
  int nrhs;
  double* P;        // strips of kStrip lanes (see above)
  double* out;
  const double* x;
  int c0, c1;
};

inline double* strip(const Part& p, int r) {
  return p.P + static_cast<std::size_t>(r / kStrip) * static_cast<std::size_t>(p.n) * kStrip;
}

// Lanes [c0, c1) (multiples of kBlock but for the end, which is a multiple
// of kAlgebraPad), strip by strip (a part may take a piece of one), packed
// by `fill`, solved; for the inverse (from_lane) in pieces of one tile's
// rows of lanes, each from its first lane's row on, the rows before being
// zeros.
template <class Fill>
void solve_strips(const Part& p, bool from_lane, Fill fill) {
  const std::size_t n = static_cast<std::size_t>(p.n);
  const std::ptrdiff_t ld = p.n;
  for (int s = p.c0; s < p.c1;) {
    const int end = (s / kStrip + 1) * kStrip;
    const int e = p.c1 < end ? p.c1 : end;
    const int w = e - s;
    double* P = strip(p, s) + s % kStrip;
    for (std::size_t i = 0; i < n; ++i) fill(P + i * kStrip, i, s, w);
    if (!from_lane) {
      p.ops->solve(p.R, ld, p.n, P, kStrip, w);
    } else {
      const int step = p.ops->rows;  // divides every piece's width (kAlgebraPad)
      for (int f = s; f < e && f < p.n; f += step)
        p.ops->solve(p.R + f + f * ld, ld, p.n - f,
                     P + (f - s) + static_cast<std::size_t>(f) * kStrip, kStrip, step);
    }
    s = e;
  }
}

void* run_part(void* data) {
  const Part& p = *static_cast<const Part*>(data);
  const std::size_t n = static_cast<std::size_t>(p.n);
  switch (p.kind) {
    case kSolveB: {
      const int nrhs = p.nrhs;
      const double* B = p.B;
      solve_strips(p, false, [&](double* row, std::size_t i, int s, int w) {
        for (int l = 0; l < w; ++l)
          row[l] = s + l < nrhs ? B[i + static_cast<std::size_t>(s + l) * n] : 0.0;
      });
      const int last = p.c1 < p.nrhs ? p.c1 : p.nrhs;
      for (int r = p.c0; r < last; ++r) {
        const double* P = strip(p, r) + r % kStrip;
        double* col = p.out + static_cast<std::size_t>(r) * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = P[i * kStrip];
      }
      break;
    }
    case kSolveZ:
      solve_strips(p, true, [](double* row, std::size_t i, int s, int w) {
        for (int l = 0; l < w; ++l) row[l] = static_cast<std::size_t>(s + l) == i ? 1.0 : 0.0;
      });
      break;
    case kZZ: {
      // Columns [c0, c1) of Ki's upper triangle, kBlock at a time, against
      // the strips of rows up to them.
      for (int c = p.c0; c < p.c1; ++c)
        std::memset(p.out + static_cast<std::size_t>(c) * n, 0, n * sizeof(double));
      for (int c = p.c0; c < p.c1; c += kBlock) {
        const int cols = p.c1 - c < kBlock ? p.c1 - c : kBlock;
        const double* B = strip(p, c) + c % kStrip;
        for (int rs = 0; rs < c + cols; rs += kStrip) {
          const int rows = p.n - rs < kStrip ? p.n - rs : kStrip;
          const corvane::Product q{p.out + rs + static_cast<std::size_t>(c) * n,
                                   static_cast<std::ptrdiff_t>(n), rows, cols, strip(p, rs),
                                   kStrip, B, kStrip, 1, p.n, true, true, true, rs, c};
          p.ops->product(q, 0, rows);
        }
      }
      break;
    }
    case kMirror:
      for (int c = p.c0; c < p.c1; ++c) {
        double* col = p.out + static_cast<std::size_t>(c) * n;
        for (std::size_t i = static_cast<std::size_t>(c) + 1; i < n; ++i)
          col[i] = p.out[c + i * n];
      }
      break;
    case kExplain: {
      const std::size_t rows = static_cast<std::size_t>(p.nrhs);
      const int nr = p.nrhs;
      const double* k = p.B;
      solve_strips(p, false, [&](double* row, std::size_t i, int s, int w) {
        const double* col = k + i * rows + s;
        const int real = nr - s < w ? (nr - s > 0 ? nr - s : 0) : w;
        if (real > 0) std::memcpy(row, col, static_cast<std::size_t>(real) * sizeof(double));
        for (int l = real; l < w; ++l) row[l] = 0.0;
      });
      double sums[kStrip];
      for (int s = p.c0; s < p.c1;) {
        const int end = (s / kStrip + 1) * kStrip;
        const int e = p.c1 < end ? p.c1 : end;
        p.ops->sum_squares(strip(p, s) + s % kStrip, kStrip, p.n, e - s, sums);
        for (int r = s; r < e && r < nr; ++r) p.out[r] = sums[r - s];
        s = e;
      }
      break;
    }
    case kUpper:
      for (int r = p.c0; r < p.c1; ++r)
        upper_one(p.R, n, p.B + static_cast<std::size_t>(r) * n,
                  p.out + static_cast<std::size_t>(r) * n);
      break;
    case kMatvec: {
      // Rows [c0, c1) of A (nrhs rows) in chunks whose sums stay in the
      // first-level cache as out: the chunk's part of each column streamed
      // in turn, each row's terms added in increasing column from +0.
      const std::size_t rows = static_cast<std::size_t>(p.nrhs);
      constexpr int kChunk = 512;
      double* o = p.out;
      for (int i0 = p.c0; i0 < p.c1; i0 += kChunk) {
        const int i1 = p.c1 - i0 < kChunk ? p.c1 : i0 + kChunk;
        for (int i = i0; i < i1; ++i) o[i] = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          const double* a = p.B + j * rows;
          const double xj = p.x[j];
          int i = i0;
          for (; i + 4 <= i1; i += 4) {
            Pair2 q0 = *reinterpret_cast<const Pair2*>(a + i) * xj;
            CORVANE_KEEP(q0);
            Pair2 q1 = *reinterpret_cast<const Pair2*>(a + i + 2) * xj;
            CORVANE_KEEP(q1);
            *reinterpret_cast<Pair2*>(o + i) = *reinterpret_cast<const Pair2*>(o + i) + q0;
            *reinterpret_cast<Pair2*>(o + i + 2) = *reinterpret_cast<const Pair2*>(o + i + 2) + q1;
          }
          for (; i < i1; ++i) add_product(o[i], a[i], xj);
        }
      }
      break;
    }
  }
  return nullptr;
}

// Runs kind over columns [0, count) in parts of about equal weight.
void fan_out(Part whole, int count, int threads, std::size_t work, std::size_t per_part,
             int step, double (*weight)(int, const void*), const void* data) {
  if (count <= 0) return;
  int at[corvane::kMaxParts + 1];
  const int T = corvane::split_weighted(count, corvane::parts_for(threads, work, per_part),
                                        step, weight, data, at);
  Part part[corvane::kMaxParts];
  for (int t = 0; t < T; ++t) {
    part[t] = whole;
    part[t].c0 = at[t];
    part[t].c1 = at[t + 1];
  }
  corvane::run_parts(part, T, run_part);
}

constexpr std::size_t kPerPart = std::size_t(1) << 20;  // multiply-adds worth a thread

}  // namespace

const corvane::AlgebraOps& corvane::algebra_for(int path) {
  if (path == ALC_PATH_AUTO) {
    if (alc_path_available(ALC_PATH_AVX512)) return algebra_avx512();
    if (alc_path_available(ALC_PATH_AVX2)) return algebra_avx2();
    return algebra_portable();
  }
  if (path == ALC_PATH_AVX512 && alc_path_available(path)) return algebra_avx512();
  if (path == ALC_PATH_AVX2 && alc_path_available(path)) return algebra_avx2();
  return algebra_portable();
}

int corvane::split_weighted(int count, int T, int step, double (*weight)(int, const void*),
                            const void* data, int* at) {
  if (T < 1) T = 1;
  const int groups = (count + step - 1) / step;
  if (T > groups) T = groups < 1 ? 1 : groups;
  at[0] = 0;
  if (T == 1) {
    at[1] = count;
    return 1;
  }
  // The weights are products: each is pinned before it joins a sum (see
  // fpstrict.h), though they only place the boundaries.
  double total = 0.0;
  for (int c = 0; c < count; ++c) {
    double w = weight(c, data);
    CORVANE_KEEP(w);
    total = total + w;
  }
  int t = 1;
  double acc = 0.0;
  for (int g = 0; g < groups && t < T; ++g) {
    const int e = (g + 1) * step < count ? (g + 1) * step : count;
    for (int c = g * step; c < e; ++c) {
      double w = weight(c, data);
      CORVANE_KEEP(w);
      acc = acc + w;
    }
    if (acc >= total * t / T && e < count) at[t++] = e;
  }
  at[t] = count;
  return t;
}

extern "C" std::size_t gp_solve_work(int n, int width) {
  const std::size_t w = static_cast<std::size_t>(strips_of(width > 0 ? width : 1));
  return static_cast<std::size_t>(n > 0 ? n : 1) * w + corvane::kAlignSlack;
}

extern "C" void gp_solve_lower(int path, const double* R, int n, const double* B, int nrhs,
                               int threads, double* work, double* X) {
  if (n <= 0 || nrhs <= 0) return;
  const std::size_t nn = static_cast<std::size_t>(n);
  if (nrhs < 4) {
    // Too few right-hand sides to fill a vector: the scalar solve, same order.
    for (int r = 0; r < nrhs; ++r)
      lower_one(R, nn, B + static_cast<std::size_t>(r) * nn, X + static_cast<std::size_t>(r) * nn);
    return;
  }
  const corvane::AlgebraOps& ops = corvane::algebra_for(path);
  const int w = corvane::padded(nrhs);
  const Part whole{kSolveB, &ops, R, n, B, nrhs, corvane::aligned(work), X, nullptr, 0, 0};
  fan_out(whole, w, threads, nn * nn / 2 * static_cast<std::size_t>(w), kPerPart, kBlock,
          uniform_weight, nullptr);
}

extern "C" void gp_solve_upper(const double* R, int n, const double* B, int nrhs, int threads,
                               double* X) {
  if (n <= 0 || nrhs <= 0) return;
  const std::size_t nn = static_cast<std::size_t>(n);
  const Part whole{kUpper, nullptr, R, n, B, nrhs, nullptr, X, nullptr, 0, 0};
  fan_out(whole, nrhs, threads, nn * nn / 2 * static_cast<std::size_t>(nrhs), kPerPart, 1,
          uniform_weight, nullptr);
}

extern "C" void gp_inverse(int path, const double* R, int n, int threads, double* work,
                           double* Ki) {
  if (n <= 0) return;
  const std::size_t nn = static_cast<std::size_t>(n);
  const corvane::AlgebraOps& ops = corvane::algebra_for(path);
  // A small factor in registers, by the same operations (n rows of n
  // rounded up to 32 fit the workspace of n right-hand sides).
  if (n <= corvane::kSmallOrder) {
    ops.inverse_small(R, n, corvane::aligned(work), Ki);
    return;
  }
  const int w = corvane::padded(n);
  const std::size_t cube = nn * nn * nn / 6;
  // Z = R^-T I, in strips in work; its column r is 0 above row r, which the
  // solve of a strip from r on skips (the terms it leaves out are products
  // with those zeros, taken off an entry that is still its first value).
  Part whole{kSolveZ, &ops, R, n, nullptr, n, corvane::aligned(work), Ki, nullptr, 0, 0};
  fan_out(whole, w, threads, cube, kPerPart, kBlock, tail_weight, &n);
  // Ki = Z'Z, its upper triangle by tiles (each one's terms from its first
  // row or column on: Z is 0 above), then mirrored.
  whole.kind = kZZ;
  fan_out(whole, n, threads, cube, kPerPart, kBlock, syrk_weight, &n);
  whole.kind = kMirror;
  fan_out(whole, n, threads, nn * nn / 2, std::size_t(1) << 18, 16, uniform_weight, nullptr);
}

extern "C" void gp_explained(int path, const double* R, int n, const double* k, int rows,
                             int threads, double* work, double* out) {
  if (rows <= 0) return;
  if (n <= 0) {
    for (int r = 0; r < rows; ++r) out[r] = 0.0;
    return;
  }
  const std::size_t nn = static_cast<std::size_t>(n);
  const corvane::AlgebraOps& ops = corvane::algebra_for(path);
  const int w = corvane::padded(rows);
  const Part whole{kExplain, &ops, R, n, k, rows, corvane::aligned(work), out, nullptr, 0, 0};
  fan_out(whole, w, threads, nn * nn / 2 * static_cast<std::size_t>(w), kPerPart, kBlock,
          uniform_weight, nullptr);
}

extern "C" void gp_matvec(const double* A, int rows, int cols, const double* x, int threads,
                          double* out) {
  if (rows <= 0) return;
  const Part whole{kMatvec, nullptr, nullptr, cols > 0 ? cols : 0, A, rows, nullptr, out, x,
                   0, 0};
  fan_out(whole, rows, threads,
          static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols > 0 ? cols : 0),
          std::size_t(1) << 18, 64, uniform_weight, nullptr);
}

extern "C" void gp_gls(const double* R, int n, const double* y, double* work, double* res,
                       double* mu, double* tau2) {
  const std::size_t nn = static_cast<std::size_t>(n > 0 ? n : 0);
  double* z1 = work;
  double* zy = work + nn;
  for (std::size_t i = 0; i < nn; ++i) res[i] = 1.0;
  lower_two(R, nn, res, y, z1, zy);
  double a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < nn; ++i) {
    add_product(a, z1[i], zy[i]);
    add_product(b, z1[i], z1[i]);
  }
  const double m = a / b;
  double s = 0.0;
  for (std::size_t i = 0; i < nn; ++i) {
    double p = m * z1[i];
    CORVANE_KEEP(p);
    const double e = zy[i] - p;
    res[i] = e;
    add_product(s, e, e);
  }
  *mu = m;
  *tau2 = s / static_cast<double>(n);
}

extern "C" void gp_subtract_column(int path, const double* A, std::ptrdiff_t sa, int kc,
                                   const double* b, double* c, int rows) {
  if (rows <= 0 || kc <= 0) return;
  corvane::algebra_for(path).column(A, sa, kc, b, c, rows);
}

extern "C" void gp_finish_row(int path, double* c, int rows, double piv, double ex, double zp,
                              const double* kx, double kappa, double* norm, double* along,
                              double* fitted, double* den, double* value) {
  if (rows <= 0) return;
  corvane::algebra_for(path).finish_row(c, rows, piv, ex, zp, kx, kappa, norm, along, fitted,
                                        den, value);
}
