#include "fpstrict.h"

#include "criterion/gradient.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "criterion/correlation.h"
#include "host/fanout.h"

namespace {

using corvane::kFiveThirds;
using corvane::kSqrt3;
using corvane::kSqrt5;

// The family's correlation of a and b (corvane::family_correlation's value,
// bit for bit) and slope[c], its derivative in a[c] divided by it. r = sqrt(d).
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
      if (family == CORVANE_MATERN5_2) {
        double v = 1.0;
        add_product(v, kSqrt5, x);
        const double w = (kFiveThirds * t) * v;
        slope[c] = 0.0 - w / (term * d);
      } else {
        slope[c] = 0.0 - (3.0 * t) / (term * d);
      }
    }
    double q = (family == CORVANE_MATERN5_2 ? kSqrt5 : kSqrt3) * s;
    CORVANE_KEEP(q);
    return poly * std::exp(0.0 - q);
  }
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    const double t = a[c] - b[c];
    add_product(s, t, t);
    slope[c] = 0.0 - (t + t) / d;
  }
  const double q = s / d;
  return std::exp(0.0 - q);
}

// What every part reads: the design and the reference points by rows, the
// rest as given.
struct Shared {
  int family, m, n, nr, nc, p;
  double d, r, nug, scale;
  const double* X;   // n x m by rows
  const double* Xr;  // nr x m by rows
  const double* K;   // nr x n by columns
  const double* Ki;  // n x n by columns
  const double* Xc;  // nc x m by columns
  const double* vr;
  double* value;
  double* grad;  // nc x m by columns
};

// Candidates [first, last) and the part's own storage: w = m + 1 doubles per
// design point for V (kx and its derivatives) and as many for G = Ki V, w per
// reference point for D = K G, and 3 m + w more.
struct Part {
  const Shared* sh;
  int first, last;
  double* work;
};

// Two doubles that may sit anywhere a double may: one SSE2 register on
// x86-64, and a register of the baseline's vectors elsewhere, where the
// compiler maps them; every lane sees exactly the scalar operation.
typedef double Pair __attribute__((vector_size(2 * sizeof(double)), aligned(sizeof(double)),
                                   may_alias));

// out[i] = out[i] + A(i, l) * v for i < rows, A's column l in col: one
// rounded product and one sum per element, so that each out[i] takes its
// terms in the order of the calls, whether two at a time or one.
inline void add_column(double* __restrict out, const double* __restrict col, double v,
                       int rows) {
  int i = 0;
  for (; i + 4 <= rows; i += 4) {
    Pair a = *reinterpret_cast<const Pair*>(col + i);
    Pair b = *reinterpret_cast<const Pair*>(col + i + 2);
    Pair pa = a * v;
    Pair pb = b * v;
    CORVANE_KEEP(pa);
    CORVANE_KEEP(pb);
    Pair* oa = reinterpret_cast<Pair*>(out + i);
    Pair* ob = reinterpret_cast<Pair*>(out + i + 2);
    *oa = *oa + pa;
    *ob = *ob + pb;
  }
  for (; i < rows; ++i) add_product(out[i], col[i], v);
}

// One candidate j. V[u * n + l] is kx[l] for u = 0 and its derivative in
// coordinate u - 1 after; G[u * n + i] = sum over l of Ki(i, l) V[u * n + l]
// and D[u * nr + i] = sum over l of K(i, l) G[u * n + l], each in increasing l.
void candidate(const Shared& s, int j, double* work) {
  const int m = s.m, n = s.n, nr = s.nr, w = m + 1;
  const std::size_t nn = static_cast<std::size_t>(n), rr = static_cast<std::size_t>(nr);
  double* V = work;
  double* G = V + nn * w;
  double* D = G + nn * w;
  double* x = D + rr * w;
  double* slope = x + m;
  double* dmui = slope + m;
  double* acc = dmui + m;  // w sums: the value's and the gradient's

  for (int c = 0; c < m; ++c) x[c] = s.Xc[j + static_cast<std::size_t>(c) * s.nc];
  for (int l = 0; l < n; ++l) {
    const double k = corr_slopes(s.family, x, s.X + static_cast<std::size_t>(l) * m, m, s.d,
                                 s.r, slope);
    V[l] = k;
    for (int c = 0; c < m; ++c) V[(1 + c) * nn + l] = k * slope[c];
  }
  for (std::size_t i = 0; i < nn * w; ++i) G[i] = 0.0;
  for (int l = 0; l < n; ++l) {
    const double* col = s.Ki + static_cast<std::size_t>(l) * nn;
    for (int u = 0; u < w; ++u) add_column(G + u * nn, col, V[u * nn + l], n);
  }
  // mui = (1 + nug) - kx'g and its derivatives 0 - (dkx'g + kx'(Ki dkx)).
  double q = 0.0;
  for (int l = 0; l < n; ++l) add_product(q, V[l], G[l]);
  const double mui = (s.nug + 1.0) - q;
  for (int c = 0; c < m; ++c) {
    const double* dv = V + (1 + c) * nn;
    const double* dg = G + (1 + c) * nn;
    double a = 0.0, b = 0.0;
    for (int l = 0; l < n; ++l) {
      add_product(a, dv[l], G[l]);
      add_product(b, V[l], dg[l]);
    }
    dmui[c] = 0.0 - (a + b);
  }
  for (std::size_t i = 0; i < rr * w; ++i) D[i] = 0.0;
  for (int l = 0; l < n; ++l) {
    const double* col = s.K + static_cast<std::size_t>(l) * rr;
    for (int u = 0; u < w; ++u) add_column(D + u * rr, col, G[u * nn + l], nr);
  }

  for (int u = 0; u < w; ++u) acc[u] = 0.0;
  const double e = static_cast<double>(s.p);
  for (int i = 0; i < nr; ++i) {
    const double kxy = corr_slopes(s.family, x, s.Xr + static_cast<std::size_t>(i) * m, m,
                                   s.d, s.r, slope);
    // rr = kxy[i] - k[i]'g; kt = rr^2 / mui; base = (1 - vr) - scale * kt.
    const double res = kxy - D[i];
    const double kt = (res * res) / mui;
    double scaled = kt * s.scale;
    CORVANE_KEEP(scaled);
    const double base = (1.0 - s.vr[i]) - scaled;
    // The term and f, its derivative in base times scale: the derivative of
    // the term in kt is 0 - f.
    double term, f;
    if (s.p == 1) {
      term = base;
      f = s.scale;
    } else if (s.p == 0) {
      term = 1.0;
      f = 0.0;
    } else {
      term = std::pow(base, e);
      f = (e * std::pow(base, e - 1.0)) * s.scale;
    }
    acc[0] = acc[0] + term;
    if (s.p == 0) continue;
    for (int c = 0; c < m; ++c) {
      // d rr = kxy * slope - k[i]'(Ki dkx); d kt = 2 rr d rr / mui - kt d mui / mui.
      double dk = kxy * slope[c];
      CORVANE_KEEP(dk);
      const double drr = dk - D[(1 + c) * rr + i];
      const double a = ((res + res) * drr) / mui;
      const double b = (kt * dmui[c]) / mui;
      const double dkt = a - b;
      double t = f * dkt;
      CORVANE_KEEP(t);
      acc[1 + c] = acc[1 + c] - t;
    }
  }
  const double count = static_cast<double>(nr);
  s.value[j] = acc[0] / count;
  for (int c = 0; c < m; ++c) s.grad[j + static_cast<std::size_t>(c) * s.nc] = acc[1 + c] / count;
}

void* run_part(void* data) {
  const Part& p = *static_cast<const Part*>(data);
  for (int j = p.first; j < p.last; ++j) candidate(*p.sh, j, p.work);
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
                            const double* Ki, const double* K, double d, double nug,
                            double scale, int nc, const double* Xc, int nr, const double* Xr,
                            const double* vr, int p, double* value, double* grad) {
  if (nc <= 0) return 1;
  if (m < 0) m = 0;
  if (n < 0) n = 0;
  if (nr < 0) nr = 0;
  if (family != CORVANE_MATERN5_2 && family != CORVANE_MATERN3_2) family = CORVANE_GAUSS;
  const std::size_t nn = static_cast<std::size_t>(n), mm = static_cast<std::size_t>(m);
  const std::size_t rr = static_cast<std::size_t>(nr), w = mm + 1;
  // Work per candidate, in multiply-adds: about (m + 1) (n^2 + nr n). A
  // thread costs about as much to start as 2^19 of them (a search's batch
  // of a dozen candidates at n = 60, nr = 500 runs fastest on one or two).
  const std::size_t per = w * (nn * nn + rr * nn + rr + nn) + 1;
  const int T = corvane::parts_for(threads, static_cast<std::size_t>(nc) * per,
                                   std::size_t(1) << 19);
  const std::size_t own = 2 * nn * w + rr * w + 3 * mm + w;
  const std::size_t total = nn * mm + rr * mm + static_cast<std::size_t>(T) * own;
  double* store = static_cast<double*>(std::malloc((total > 0 ? total : 1) * sizeof(double)));
  if (store == nullptr) return 0;

  Shared sh;
  sh.family = family, sh.m = m, sh.n = n, sh.nr = nr, sh.nc = nc, sh.p = p;
  sh.d = d, sh.r = std::sqrt(d), sh.nug = nug, sh.scale = scale;
  double* Xrows = store;
  double* Xrrows = Xrows + nn * mm;
  by_rows(X, n, m, Xrows);
  by_rows(Xr, nr, m, Xrrows);
  sh.X = Xrows, sh.Xr = Xrrows, sh.K = K, sh.Ki = Ki, sh.Xc = Xc, sh.vr = vr;
  sh.value = value, sh.grad = grad;

  double* own_base = Xrrows + rr * mm;
  Part part[corvane::kMaxParts];
  const std::size_t count = static_cast<std::size_t>(nc);
  for (int t = 0; t < T; ++t) {
    part[t].sh = &sh;
    part[t].first = static_cast<int>(count * static_cast<std::size_t>(t) / T);
    part[t].last = static_cast<int>(count * static_cast<std::size_t>(t + 1) / T);
    part[t].work = own_base + static_cast<std::size_t>(t) * own;
  }
  corvane::run_parts(part, T, run_part);
  std::free(store);
  return 1;
}
