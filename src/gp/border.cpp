#include "fpstrict.h"

#include "gp/gp.h"

#include <cmath>
#include <atomic>
#include <cstddef>

#include "threads/fanout.h"

// An update by bordering is a few passes over n^2 doubles and no more, so
// what it costs is memory traffic: at n = 2000 R's sub-assignments (a zero
// matrix, a copy of the old one into it, a temporary w w') took five times
// the passes needed. Here each result is written once, and the writing is
// shared among threads, since the first touch of a freshly allocated matrix
// (the kernel's page faults) costs as much again as the copy and spreads
// across cores as well as the copy does.

namespace {

// Columns [j0, j1) of both enlarged matrices; column n is the new point's.
struct Piece {
  const double* Ki;
  const double* R;
  const double* s;
  const double* g;
  const double* w;  // g / sqrt(mu)
  double mu, root;  // mu, sqrt(mu)
  std::size_t n, j0, j1;
  double* Ki_new;
  double* R_new;
};

// Ki_new = [Ki + w w', -g/mu; -g'/mu, 1/mu]: entry (i, j) of w w' is the one
// rounded product w[i] * w[j], and IEEE multiplication commutes, so (j, i)
// gets the same bits and a symmetric Ki stays symmetric. These are the
// operations of R's Ki + tcrossprod(w, w) (one product per entry), -g / mu
// and 1 / mu. R_new = [R s; 0 sqrt(mu)], R's lower triangle (the zeros of
// chol()) copied as it is. Without Ki (null), the factor alone.
void* write_piece(void* data) {
  const Piece& p = *static_cast<const Piece*>(data);
  const std::size_t n = p.n, n1 = n + 1;
  const std::size_t end = p.j1 < n ? p.j1 : n;
  for (std::size_t j = p.j0; j < end; ++j) {
    const double* rf = p.R + j * n;
    double* rt = p.R_new + j * n1;
    for (std::size_t i = 0; i < n; ++i) rt[i] = rf[i];
    rt[n] = 0.0;
    if (p.Ki == nullptr) continue;
    const double* from = p.Ki + j * n;
    double* to = p.Ki_new + j * n1;
    const double wj = p.w[j];
    for (std::size_t i = 0; i < n; ++i) {
      double v = from[i];
      add_product(v, p.w[i], wj);
      to[i] = v;
    }
    to[n] = -p.g[j] / p.mu;
  }
  if (p.j1 > n) {
    if (p.Ki != nullptr) {
      double* to = p.Ki_new + n * n1;
      for (std::size_t i = 0; i < n; ++i) to[i] = -p.g[i] / p.mu;
      to[n] = 1.0 / p.mu;
    }
    double* rt = p.R_new + n * n1;
    for (std::size_t i = 0; i < n; ++i) rt[i] = p.s[i];
    rt[n] = p.root;
  }
  return nullptr;
}

// Each thread gets whole columns and at least about 2^18 doubles (2 MB) of
// output: below that a thread costs more to start than it saves. Which
// thread writes a column changes nothing in it.
void write_all(Piece whole, int threads) {
  const std::size_t cols = whole.n + 1;
  int T = corvane::parts_for(threads, 2 * cols * cols, std::size_t(1) << 18);
  if (static_cast<std::size_t>(T) > cols) T = static_cast<int>(cols);
  Piece part[corvane::kMaxParts];
  for (int t = 0; t < T; ++t) {
    part[t] = whole;
    part[t].j0 = cols * static_cast<std::size_t>(t) / static_cast<std::size_t>(T);
    part[t].j1 = cols * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(T);
  }
  corvane::run_parts(part, T, write_piece);
}

// acc = acc - a * b, the product rounded on its own (see fpstrict.h).
inline void sub_product(double& acc, double a, double b) {
  double p = a * b;
  CORVANE_KEEP(p);
  acc = acc - p;
}

// R's transpose solve R' s = k by rows of R', that is by columns of R, which
// are contiguous: s[i] = (k[i] - R[0,i] s[0] - R[1,i] s[1] - ... - R[i-1,i]
// s[i-1]) / R[i,i], one sum in increasing j. Four columns go together so that
// four independent sums hide the latency of the adds; each stays whole.
void solve_transposed(const double* R, const double* k, std::size_t n, double* s) {
  constexpr std::size_t B = 4;
  std::size_t i0 = 0;
  for (; i0 + B <= n; i0 += B) {
    const double* c0 = R + i0 * n;
    const double* c1 = c0 + n;
    const double* c2 = c1 + n;
    const double* c3 = c2 + n;
    double t0 = k[i0], t1 = k[i0 + 1], t2 = k[i0 + 2], t3 = k[i0 + 3];
    for (std::size_t j = 0; j < i0; ++j) {
      const double sj = s[j];
      sub_product(t0, c0[j], sj);
      sub_product(t1, c1[j], sj);
      sub_product(t2, c2[j], sj);
      sub_product(t3, c3[j], sj);
    }
    s[i0] = t0 / c0[i0];
    sub_product(t1, c1[i0], s[i0]);
    sub_product(t2, c2[i0], s[i0]);
    sub_product(t3, c3[i0], s[i0]);
    s[i0 + 1] = t1 / c1[i0 + 1];
    sub_product(t2, c2[i0 + 1], s[i0 + 1]);
    sub_product(t3, c3[i0 + 1], s[i0 + 1]);
    s[i0 + 2] = t2 / c2[i0 + 2];
    sub_product(t3, c3[i0 + 2], s[i0 + 2]);
    s[i0 + 3] = t3 / c3[i0 + 3];
  }
  for (std::size_t i = i0; i < n; ++i) {
    const double* c = R + i * n;
    double t = k[i];
    for (std::size_t j = 0; j < i; ++j) sub_product(t, c[j], s[j]);
    s[i] = t / c[i];
  }
}

// R g = s by columns of R, from the last: once g[j] is known, column j is
// taken off every row above, so that g[i] = (s[i] - R[i,n-1] g[n-1] - ... -
// R[i,i+1] g[i+1]) / R[i,i], one sum in decreasing j, and R is read along its
// contiguous columns. Four columns go together, so that g is loaded and
// stored once per four of them; each g[i] still takes its terms one by one
// in decreasing j.
void solve_upper(const double* __restrict R, const double* __restrict s, std::size_t n,
                 double* __restrict g) {
  for (std::size_t i = 0; i < n; ++i) g[i] = s[i];
  std::size_t done = n;  // g[done], g[done + 1], ... are final
  for (; done >= 4; done -= 4) {
    const std::size_t a = done - 4;
    const double* c0 = R + a * n;
    const double* c1 = c0 + n;
    const double* c2 = c1 + n;
    const double* c3 = c2 + n;
    const double g3 = g[a + 3] / c3[a + 3];
    g[a + 3] = g3;
    sub_product(g[a + 2], c3[a + 2], g3);
    const double g2 = g[a + 2] / c2[a + 2];
    g[a + 2] = g2;
    sub_product(g[a + 1], c3[a + 1], g3);
    sub_product(g[a + 1], c2[a + 1], g2);
    const double g1 = g[a + 1] / c1[a + 1];
    g[a + 1] = g1;
    sub_product(g[a], c3[a], g3);
    sub_product(g[a], c2[a], g2);
    sub_product(g[a], c1[a], g1);
    const double g0 = g[a] / c0[a];
    g[a] = g0;
    for (std::size_t i = 0; i < a; ++i) {
      double v = g[i];
      sub_product(v, c3[i], g3);
      sub_product(v, c2[i], g2);
      sub_product(v, c1[i], g1);
      sub_product(v, c0[i], g0);
      g[i] = v;
    }
  }
  for (std::size_t j = done; j-- > 0;) {
    const double* c = R + j * n;
    const double gj = g[j] / c[j];
    g[j] = gj;
    for (std::size_t i = 0; i < j; ++i) sub_product(g[i], c[i], gj);
  }
}

// Columns [c0, c1) of W = R^-T K' for the cross solve, each on its own.
struct Cross {
  const double* R;
  const double* K;  // nr x n by columns
  std::size_t n, nr;
  std::size_t cols;  // columns per piece
  std::size_t pieces;
  std::atomic<std::size_t>* next;
  double* W;
  double* buf;  // n doubles of the part's own
};

void* cross_part(void* data) {
  const Cross& c = *static_cast<const Cross*>(data);
  for (;;) {
    const std::size_t q = c.next->fetch_add(1, std::memory_order_relaxed);
    if (q >= c.pieces) break;
    const std::size_t i1 = (q + 1) * c.cols < c.nr ? (q + 1) * c.cols : c.nr;
    for (std::size_t i = q * c.cols; i < i1; ++i) {
      for (std::size_t l = 0; l < c.n; ++l) c.buf[l] = c.K[i + l * c.nr];
      solve_transposed(c.R, c.buf, c.n, c.W + i * c.n);
    }
  }
  return nullptr;
}

}  // namespace

extern "C" void gp_cross_solve(const double* R, std::size_t n, const double* K, std::size_t nr,
                               int threads, double* work, double* W) {
  if (nr == 0) return;
  const std::size_t cols = 8;
  const std::size_t pieces = (nr + cols - 1) / cols;
  // Work in multiply-adds: n^2 / 2 per column; a thread is worth 2^19.
  int T = corvane::parts_for(threads, nr * (n * n / 2 + n), std::size_t(1) << 19);
  if (static_cast<std::size_t>(T) > pieces) T = static_cast<int>(pieces);
  std::atomic<std::size_t> next(0);
  Cross part[corvane::kMaxParts];
  for (int t = 0; t < T; ++t)
    part[t] = Cross{R, K, n, nr, cols, pieces, &next, W, work + static_cast<std::size_t>(t) * n};
  corvane::run_parts(part, T, cross_part);
}

extern "C" double gp_append_variance(const double* R, const double* k, std::size_t n,
                                     double nug, double* s) {
  solve_transposed(R, k, n, s);
  double ss = 0.0;
  for (std::size_t l = 0; l < n; ++l) add_product(ss, s[l], s[l]);
  return (1.0 + nug) - ss;
}

extern "C" void gp_append(const double* R, const double* W, const double* s, const double* kr,
                          double mu, std::size_t n, std::size_t nr, int threads, double* R_new,
                          double* W_new) {
  const double root = std::sqrt(mu);
  const Piece whole{nullptr, R, s, nullptr, nullptr, mu, root, n, 0, n + 1, nullptr, R_new};
  write_all(whole, threads);
  const std::size_t n1 = n + 1;
  for (std::size_t i = 0; i < nr; ++i) {
    const double* from = W + i * n;
    double* to = W_new + i * n1;
    double t = kr[i];
    for (std::size_t l = 0; l < n; ++l) {
      to[l] = from[l];
      sub_product(t, s[l], from[l]);
    }
    to[n] = t / root;
  }
}

extern "C" void gp_border(const double* Ki, const double* R, const double* s, const double* g,
                          const double* w, double mu, std::size_t n, int threads,
                          double* Ki_new, double* R_new) {
  const double root = std::sqrt(mu);
  const Piece whole{Ki, R, s, g, w, mu, root, n, 0, n + 1, Ki_new, R_new};
  write_all(whole, threads);
}

extern "C" void gp_solve(const double* R, const double* k, std::size_t n, double* s,
                         double* g) {
  solve_transposed(R, k, n, s);
  solve_upper(R, s, n, g);
}
