#include "fpstrict.h"

#include "criterion/gradient.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "family/correlation.h"
#include "exp/exp.h"
#include "threads/fanout.h"

namespace {

using corvane::kFiveThirds;
using corvane::kSqrt3;
using corvane::kSqrt5;

// acc = acc - a * b, the product rounded on its own.
inline void sub_product(double& acc, double a, double b) {
  double p = a * b;
  CORVANE_KEEP(p);
  acc = acc - p;
}

// The family's correlation of a and b (the operations of
// corvane::family_correlation, with the library's own exp) and, with Slopes,
// slope[c], its derivative in a[c] divided by it. r = sqrt(d).
template <bool Slopes>
inline double corr_slopes(int family, const double* a, const double* b, int m, double d,
                          double r, double* slope) {
  if (family == CORVANE_MATERN5_2 || family == CORVANE_MATERN3_2) {
    double s = 0.0, poly = 1.0;
    for (int c = 0; c < m; ++c) {
      const double t = a[c] - b[c];
      const double x = std::fabs(t) / r;
      s = s + x;
      const double term = corvane::matern_factor(family, x);
      poly = poly * term;
      if (Slopes) {
        if (family == CORVANE_MATERN5_2) {
          double v = 1.0;
          add_product(v, kSqrt5, x);
          const double w = (kFiveThirds * t) * v;
          slope[c] = 0.0 - w / (term * d);
        } else {
          slope[c] = 0.0 - (3.0 * t) / (term * d);
        }
      }
    }
    double q = (family == CORVANE_MATERN5_2 ? kSqrt5 : kSqrt3) * s;
    CORVANE_KEEP(q);
    return poly * corvane::own_exp(0.0 - q);
  }
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    const double t = a[c] - b[c];
    add_product(s, t, t);
    if (Slopes) slope[c] = 0.0 - (t + t) / d;
  }
  const double q = s / d;
  return corvane::own_exp(0.0 - q);
}

// What every thread reads, and the counter of the pieces taken.
struct Shared {
  int family, m, n, nr, nc, w, B, pieces;
  double d, r, nug;
  const double* cand_nug;  // one per candidate, or null: nug for each
  const double* weights;   // one per reference point, or null: the plain mean
  double weight_sum;       // their sum, from +0 in increasing index
  const double* X;   // n x m by rows
  const double* Xr;  // nr x m by rows
  const double* R;   // n x n by columns
  const double* W;   // n x nr by columns
  const double* Xc;  // nc x m by columns
  const double* vr;
  double* value;
  double* grad;  // nc x m by columns, or null
  std::atomic<int>* next;
};

struct Part {
  const Shared* sh;
  double* work;
};

// Doubles of working storage a thread needs.
std::size_t work_size(int n, int m, int w, int B) {
  const std::size_t cols = static_cast<std::size_t>(w) * B;
  return static_cast<std::size_t>(n) * cols + 2 * cols + static_cast<std::size_t>(B) * m +
         static_cast<std::size_t>(m) + static_cast<std::size_t>(B) * m +
         static_cast<std::size_t>(B);
}

// Piece q: candidates j0 = q B, ..., j0 + nb - 1. Column b w + u of V holds,
// for candidate j0 + b, kx (u = 0) and its derivative in coordinate u - 1,
// row l for design point l; the solves turn them into v and dv in place.
// Each column is computed on its own: which piece or thread a candidate
// falls in changes none of its bits.
template <bool Slopes>
void piece(const Shared& s, int q, double* work) {
  const int m = s.m, n = s.n, nr = s.nr, w = s.w;
  const int j0 = q * s.B;
  const int nb = s.nc - j0 < s.B ? s.nc - j0 : s.B;
  const std::size_t cols = static_cast<std::size_t>(nb) * w;
  const std::size_t nn = static_cast<std::size_t>(n);
  double* V = work;
  double* D = V + nn * cols;
  double* acc = D + cols;
  double* x = acc + cols;
  double* slope = x + static_cast<std::size_t>(s.B) * m;
  double* dmui = slope + m;
  double* mui = dmui + static_cast<std::size_t>(s.B) * m;

  for (int b = 0; b < nb; ++b)
    for (int c = 0; c < m; ++c)
      x[b * m + c] = s.Xc[(j0 + b) + static_cast<std::size_t>(c) * s.nc];
  for (int l = 0; l < n; ++l) {
    double* Vl = V + l * cols;
    for (int b = 0; b < nb; ++b) {
      const double k = corr_slopes<Slopes>(s.family, x + b * m,
                                           s.X + static_cast<std::size_t>(l) * m, m, s.d,
                                           s.r, slope);
      Vl[b * w] = k;
      if (Slopes)
        for (int c = 0; c < m; ++c) Vl[b * w + 1 + c] = k * slope[c];
    }
  }
  // R' V = [kx dkx], by rows of R' (columns of R, contiguous).
  for (int l = 0; l < n; ++l) {
    const double* col = s.R + l * nn;
    double* Vl = V + l * cols;
    for (int k = 0; k < l; ++k) {
      const double rk = col[k];
      const double* Vk = V + k * cols;
      for (std::size_t u = 0; u < cols; ++u) sub_product(Vl[u], rk, Vk[u]);
    }
    const double piv = col[l];
    for (std::size_t u = 0; u < cols; ++u) Vl[u] = Vl[u] / piv;
  }
  for (int b = 0; b < nb; ++b) {
    double vv = 0.0;
    for (int l = 0; l < n; ++l) {
      const double v = V[l * cols + b * w];
      add_product(vv, v, v);
    }
    mui[b] = (1.0 + (s.cand_nug != nullptr ? s.cand_nug[j0 + b] : s.nug)) - vv;
    if (Slopes)
      for (int c = 0; c < m; ++c) {
        double a = 0.0;
        for (int l = 0; l < n; ++l) add_product(a, V[l * cols + b * w], V[l * cols + b * w + 1 + c]);
        dmui[b * m + c] = 0.0 - (a + a);
      }
  }

  for (std::size_t u = 0; u < cols; ++u) acc[u] = 0.0;
  for (int i = 0; i < nr; ++i) {
    const double* Wi = s.W + static_cast<std::size_t>(i) * nn;
    for (std::size_t u = 0; u < cols; ++u) D[u] = 0.0;
    for (int l = 0; l < n; ++l) {
      const double wl = Wi[l];
      const double* Vl = V + l * cols;
      for (std::size_t u = 0; u < cols; ++u) add_product(D[u], wl, Vl[u]);
    }
    const double left = 1.0 - s.vr[i];
    const double* xr = s.Xr + static_cast<std::size_t>(i) * m;
    const bool weighted = s.weights != nullptr;
    const double wt = weighted ? s.weights[i] : 1.0;
    for (int b = 0; b < nb; ++b) {
      double* a = acc + b * w;
      const double mu = mui[b];
      if (!(mu > 0.0)) {
        if (weighted)
          add_product(a[0], wt, left);
        else
          a[0] = a[0] + left;
        continue;
      }
      const double kxy = corr_slopes<Slopes>(s.family, x + b * m, xr, m, s.d, s.r, slope);
      const double res = kxy - D[b * w];
      const double red = (res * res) / mu;
      if (weighted)
        add_product(a[0], wt, left - red);
      else
        a[0] = a[0] + (left - red);
      if (Slopes)
        for (int c = 0; c < m; ++c) {
          double dk = kxy * slope[c];
          CORVANE_KEEP(dk);
          const double dres = dk - D[b * w + 1 + c];
          const double t1 = ((res + res) * dres) / mu;
          const double t2 = (red * dmui[b * m + c]) / mu;
          if (weighted)
            sub_product(a[1 + c], wt, t1 - t2);
          else
            a[1 + c] = a[1 + c] - (t1 - t2);
        }
    }
  }
  const double count = s.weights != nullptr ? s.weight_sum : static_cast<double>(nr);
  for (int b = 0; b < nb; ++b) {
    s.value[j0 + b] = acc[b * w] / count;
    if (Slopes)
      for (int c = 0; c < m; ++c)
        s.grad[(j0 + b) + static_cast<std::size_t>(c) * s.nc] = acc[b * w + 1 + c] / count;
  }
}

// A thread takes the next piece nobody has taken until none is left.
void* run_part(void* data) {
  const Part& p = *static_cast<const Part*>(data);
  const Shared& s = *p.sh;
  for (;;) {
    const int q = s.next->fetch_add(1, std::memory_order_relaxed);
    if (q >= s.pieces) break;
    if (s.grad != nullptr)
      piece<true>(s, q, p.work);
    else
      piece<false>(s, q, p.work);
  }
  return nullptr;
}

// The column-major rows x cols matrix A by rows into out.
void by_rows(const double* A, int rows, int cols, double* out) {
  const std::size_t r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t k = 0; k < c; ++k) out[i * c + k] = A[i + k * r];
}

}  // namespace

extern "C" int alc_gradient(int threads, int family, int m, const double* X, int n,
                            const double* R, const double* W, double d, double nug, int nc,
                            const double* Xc, int nr, const double* Xr, const double* vr,
                            double* value, double* grad) {
  return alc_gradient_noise(threads, family, m, X, n, R, W, d, nug, nullptr, nc, Xc, nr, Xr, vr,
                            value, grad);
}

extern "C" int alc_gradient_noise(int threads, int family, int m, const double* X, int n,
                                  const double* R, const double* W, double d, double nug,
                                  const double* cand_nug, int nc, const double* Xc, int nr,
                                  const double* Xr, const double* vr, double* value,
                                  double* grad) {
  return alc_gradient_weighted(threads, family, m, X, n, R, W, d, nug, cand_nug, nullptr,
                               nc, Xc, nr, Xr, vr, value, grad);
}

extern "C" int alc_gradient_weighted(int threads, int family, int m, const double* X,
                                     int n, const double* R, const double* W, double d,
                                     double nug, const double* cand_nug,
                                     const double* weights, int nc, const double* Xc,
                                     int nr, const double* Xr, const double* vr,
                                     double* value, double* grad) {
  if (nc <= 0) return 1;
  if (m < 0) m = 0;
  if (n < 0) n = 0;
  if (nr < 0) nr = 0;
  if (family != CORVANE_MATERN5_2 && family != CORVANE_MATERN3_2) family = CORVANE_GAUSS;
  const int w = grad != nullptr ? m + 1 : 1;
  // Pieces of about 16 columns (candidates times their m + 1 right-hand
  // sides), at most 8 candidates: enough independent sums in each inner loop.
  int B = 16 / w;
  if (B < 1) B = 1;
  if (B > 8) B = 8;
  const int pieces = (nc + B - 1) / B;
  const std::size_t nn = static_cast<std::size_t>(n), mm = static_cast<std::size_t>(m);
  const std::size_t rr = static_cast<std::size_t>(nr);
  // Multiply-adds per piece: the solves, the products with W and the
  // correlations. A thread costs about as much to start as 2^19 of them.
  const std::size_t cols = static_cast<std::size_t>(w) * B;
  const std::size_t per = cols * (nn * nn / 2 + rr * nn + nn) + B * (nn + rr) * (mm + 1) + 1;
  int T = corvane::parts_for(threads, static_cast<std::size_t>(pieces) * per,
                             std::size_t(1) << 19);
  if (T > pieces) T = pieces;
  const std::size_t own = work_size(n, m, w, B);
  const std::size_t total = nn * mm + rr * mm + static_cast<std::size_t>(T) * own;
  double* store = static_cast<double*>(std::malloc((total > 0 ? total : 1) * sizeof(double)));
  if (store == nullptr) return 0;

  std::atomic<int> next(0);
  Shared sh;
  sh.family = family, sh.m = m, sh.n = n, sh.nr = nr, sh.nc = nc, sh.w = w, sh.B = B;
  sh.pieces = pieces;
  sh.d = d, sh.r = std::sqrt(d), sh.nug = nug, sh.cand_nug = cand_nug;
  sh.weights = weights;
  sh.weight_sum = 0.0;
  if (weights != nullptr)
    for (int i = 0; i < nr; ++i) sh.weight_sum = sh.weight_sum + weights[i];
  double* Xrows = store;
  double* Xrrows = Xrows + nn * mm;
  by_rows(X, n, m, Xrows);
  by_rows(Xr, nr, m, Xrrows);
  sh.X = Xrows, sh.Xr = Xrrows, sh.R = R, sh.W = W, sh.Xc = Xc, sh.vr = vr;
  sh.value = value, sh.grad = grad, sh.next = &next;

  double* own_base = Xrrows + rr * mm;
  Part part[corvane::kMaxParts];
  for (int t = 0; t < T; ++t) {
    part[t].sh = &sh;
    part[t].work = own_base + static_cast<std::size_t>(t) * own;
  }
  corvane::run_parts(part, T, run_part);
  std::free(store);
  return 1;
}
