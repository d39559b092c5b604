#include "fpstrict.h"

#include "criterion/trend.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "family/correlation.h"
#include "threads/fanout.h"

namespace {

// Two doubles in one register of every target (SSE2, NEON, or a pair of
// scalars elsewhere): each lane its own sum, so the lanes change no order.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
typedef std::uint64_t PairWords __attribute__((vector_size(2 * sizeof(double))));

inline Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reference points are taken eight at a time, in four pairs of lanes.
constexpr int kBlock = 8;

inline std::size_t padded_refs(int nr) {
  return (static_cast<std::size_t>(nr) + kBlock - 1) / kBlock * kBlock;
}

struct Shared {
  int family, m, n, p, nr;
  double d, root;
  const double* Xc;
  const double* Xr;
  const double* S;
  const double* A;
  const double* nug;
  const double* Wp;  // W by rows, nrp values a row (zeros past nr)
  const double* Ap;  // Ar likewise
  std::size_t nrp;
  const double* V;
  const double* weights;  // null: each weight 1
  double divisor;         // the weights' sum, or nr
  double* out;
};

// acc[q] = acc[q] + s * row[2q, 2q + 1] for q < 4, each lane's product
// rounded on its own.
inline void add_row(Pair& a0, Pair& a1, Pair& a2, Pair& a3, double s, const double* row) {
  const Pair b = {s, s};
  const Pair w0 = load_pair(row), w1 = load_pair(row + 2), w2 = load_pair(row + 4),
             w3 = load_pair(row + 6);
  add_product(a0, b, w0);
  add_product(a1, b, w1);
  add_product(a2, b, w2);
  add_product(a3, b, w3);
}

inline double lane(const Pair (&v)[4], int k) { return v[k / 2][k % 2]; }

// kxr[k] = family_correlation() of x and reference point r0 + k for the k <
// count (at most kBlock), the exps taken two at a time (the same bits as
// one by one).
inline void block_correlations(const Shared& sh, const double* x, std::size_t r0,
                               int count, double* kxr) {
  const std::size_t m = static_cast<std::size_t>(sh.m);
  double arg[kBlock], poly[kBlock];
  for (int k = 0; k < kBlock; ++k) {
    arg[k] = 0.0;
    poly[k] = 1.0;
    if (k >= count) continue;
    const double* xr = sh.Xr + (r0 + static_cast<std::size_t>(k)) * m;
    arg[k] = sh.family == CORVANE_GAUSS
                 ? corvane::gauss_argument(x, xr, sh.m, sh.d)
                 : corvane::matern_argument(sh.family, x, xr, sh.m, sh.root, poly[k]);
  }
  for (int q = 0; q < kBlock / 2; ++q) {
    Pair e = load_pair(arg + 2 * q);
    corvane::own_exp_lanes<Pair, PairWords>(e);
    for (int l = 0; l < 2 && 2 * q + l < count; ++l) {
      // The product is rounded before its subtraction (see fpstrict.h).
      double v = e[l];
      if (sh.family != CORVANE_GAUSS) {
        v = poly[2 * q + l] * v;
        CORVANE_KEEP(v);
      }
      kxr[2 * q + l] = v;
    }
  }
}

// mui = ((1 + nug) - s's) + a'a, each sum from +0 in increasing index.
inline double candidate_mui(const Shared& sh, int i) {
  const std::size_t n = static_cast<std::size_t>(sh.n),
                    p = static_cast<std::size_t>(sh.p);
  const double* s = sh.S + static_cast<std::size_t>(i) * n;
  const double* a = sh.A + static_cast<std::size_t>(i) * p;
  double ss = 0.0, aa = 0.0;
  for (std::size_t j = 0; j < n; ++j) add_product(ss, s[j], s[j]);
  for (std::size_t j = 0; j < p; ++j) add_product(aa, a[j], a[j]);
  return ((1.0 + sh.nug[i]) - ss) + aa;
}

// Candidates i0 and i1 (i1 == i0 for a last odd one) against every
// reference point, block by block, the values' sums in increasing r.
void candidate_pair(const Shared& sh, int i0, int i1) {
  const std::size_t n = static_cast<std::size_t>(sh.n),
                    p = static_cast<std::size_t>(sh.p);
  const std::size_t m = static_cast<std::size_t>(sh.m), nrp = sh.nrp;
  const double* s0 = sh.S + static_cast<std::size_t>(i0) * n;
  const double* s1 = sh.S + static_cast<std::size_t>(i1) * n;
  const double* a0 = sh.A + static_cast<std::size_t>(i0) * p;
  const double* a1 = sh.A + static_cast<std::size_t>(i1) * p;
  const double* x0 = sh.Xc + static_cast<std::size_t>(i0) * m;
  const double* x1 = sh.Xc + static_cast<std::size_t>(i1) * m;
  const double mui0 = candidate_mui(sh, i0);
  const double mui1 = i1 == i0 ? mui0 : candidate_mui(sh, i1);
  double acc0 = 0.0, acc1 = 0.0;
  for (std::size_t r0 = 0; r0 < nrp; r0 += kBlock) {
    Pair w0[4] = {}, w1[4] = {}, t0[4] = {}, t1[4] = {};
    for (std::size_t j = 0; j < n; ++j) {
      const double* row = sh.Wp + j * nrp + r0;
      add_row(w0[0], w0[1], w0[2], w0[3], s0[j], row);
      add_row(w1[0], w1[1], w1[2], w1[3], s1[j], row);
    }
    for (std::size_t j = 0; j < p; ++j) {
      const double* row = sh.Ap + j * nrp + r0;
      add_row(t0[0], t0[1], t0[2], t0[3], a0[j], row);
      add_row(t1[0], t1[1], t1[2], t1[3], a1[j], row);
    }
    const std::size_t left = static_cast<std::size_t>(sh.nr) - r0;
    const int count =
        left < static_cast<std::size_t>(kBlock) ? static_cast<int>(left) : kBlock;
    double k0[kBlock], k1[kBlock];
    block_correlations(sh, x0, r0, count, k0);
    if (i1 != i0) block_correlations(sh, x1, r0, count, k1);
    for (int k = 0; k < count; ++k) {
      const std::size_t r = r0 + static_cast<std::size_t>(k);
      const double wr = sh.weights == nullptr ? 1.0 : sh.weights[r];
      const double vr = sh.V[r];
      {
        const double c = (k0[k] - lane(w0, k)) + lane(t0, k);
        const double t = vr - (c * c) / mui0;
        add_product(acc0, t, wr);
      }
      if (i1 != i0) {
        const double c = (k1[k] - lane(w1, k)) + lane(t1, k);
        const double t = vr - (c * c) / mui1;
        add_product(acc1, t, wr);
      }
    }
  }
  sh.out[i0] = acc0 / sh.divisor;
  if (i1 != i0) sh.out[i1] = acc1 / sh.divisor;
}

struct Part {
  const Shared* sh;
  int c0, c1;  // candidates [c0, c1), c0 even within the call
};

void* run_part(void* data) {
  const Part& part = *static_cast<const Part*>(data);
  for (int i = part.c0; i < part.c1; i += 2)
    candidate_pair(*part.sh, i, i + 1 < part.c1 ? i + 1 : i);
  return nullptr;
}

}  // namespace

extern "C" std::size_t trend_alc_work(int n, int p, int nr) {
  const std::size_t rows =
      static_cast<std::size_t>(n > 0 ? n : 0) + static_cast<std::size_t>(p > 0 ? p : 0);
  const std::size_t cells = rows * padded_refs(nr > 0 ? nr : 0);
  return cells > 0 ? cells : 1;
}

extern "C" void trend_alc(int family, int m, double d, const double* Xc, int nc,
                          const double* Xr, int nr, int n, int p, const double* S,
                          const double* A, const double* nug, const double* W,
                          const double* Ar, const double* V, const double* weights,
                          int threads, const corvane::Supervisor* sup, double* work,
                          double* out) {
  if (nc <= 0) return;
  if (n < 0) n = 0;
  if (p < 0) p = 0;
  if (m < 0) m = 0;
  const std::size_t nrp = padded_refs(nr);
  const std::size_t nn = static_cast<std::size_t>(n), pp = static_cast<std::size_t>(p);
  const std::size_t nrr = static_cast<std::size_t>(nr);
  // W and Ar by rows, so that one row holds a block's eight values.
  double* Wp = work;
  double* Ap = work + nn * nrp;
  for (std::size_t j = 0; j < nn; ++j)
    for (std::size_t r = 0; r < nrp; ++r) Wp[j * nrp + r] = r < nrr ? W[j + r * nn] : 0.0;
  for (std::size_t j = 0; j < pp; ++j)
    for (std::size_t r = 0; r < nrp; ++r)
      Ap[j * nrp + r] = r < nrr ? Ar[j + r * pp] : 0.0;
  double divisor = static_cast<double>(nr);
  if (weights != nullptr) {
    divisor = 0.0;
    for (std::size_t r = 0; r < nrr; ++r) add_product(divisor, weights[r], 1.0);
  }
  const Shared sh{family, m,   n,  p,  nr,  d, std::sqrt(d), Xc,      Xr, S,
                  A,      nug, Wp, Ap, nrp, V, weights,      divisor, out};

  // The candidates in chunks of about 2^24 products per thread, the
  // supervisor answered between them.
  const std::size_t per_candidate = nrr * (nn + pp + static_cast<std::size_t>(m) + 16);
  const std::size_t total = static_cast<std::size_t>(nc) * per_candidate;
  const int T = corvane::parts_for(threads, total, std::size_t(1) << 18);
  std::size_t chunk = (std::size_t(1) << 24) / (per_candidate > 0 ? per_candidate : 1);
  chunk = (chunk < 2 ? 2 : chunk) * static_cast<std::size_t>(T);
  chunk += chunk % 2;
  for (std::size_t begin = 0; begin < static_cast<std::size_t>(nc); begin += chunk) {
    const std::size_t end = begin + chunk < static_cast<std::size_t>(nc)
                                ? begin + chunk
                                : static_cast<std::size_t>(nc);
    const std::size_t pairs = (end - begin + 1) / 2;
    const int parts = pairs < static_cast<std::size_t>(T) ? static_cast<int>(pairs) : T;
    Part part[corvane::kMaxParts];
    for (int t = 0; t < parts; ++t) {
      const std::size_t a = begin + 2 * (pairs * static_cast<std::size_t>(t) / parts);
      const std::size_t b = begin + 2 * (pairs * static_cast<std::size_t>(t + 1) / parts);
      part[t] = Part{&sh, static_cast<int>(a), static_cast<int>(b < end ? b : end)};
    }
    corvane::run_parts(part, parts, run_part);
    if (sup != nullptr)
      sup->check(sup->ctx, static_cast<double>(end) / static_cast<double>(nc));
  }
}
