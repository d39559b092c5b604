// A plain reference of the factor route, written from its formulas on flat
// arrays, one rounded IEEE 754 operation per step (see criterion/factor.h),
// with the library's own exp (each candidate with its own nugget, and the
// reference points' weights, where given). Built without contraction or
// optimisation, it is what the kernels must match bit for bit; and a problem
// maker: a design, its correlation matrix with nugget and a Cholesky factor
// of it.
#ifndef CORVANE_TESTS_FACTOR_REFERENCE_H
#define CORVANE_TESTS_FACTOR_REFERENCE_H

#include "fpstrict.h"

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "criterion/factor.h"
#include "exp/exp.h"
#include "reference.h"

namespace fref {

// The fits' correlation of the family, the library's own exp in every one.
inline double corr(int family, const double* a, const double* b, int m, double d) {
  return ref::fit_corr(family, a, b, m, d);
}

struct Problem {
  int family = 0, m = 2, n = 0, nr = 1, nc = 0, p = 1;
  double d = 0.3, nug = 1e-3, scale = 1;
  std::vector<double> U, R, Uref, Ucand;  // R: n x n column-major
  std::vector<double> cand_nug;           // empty: every candidate takes nug
  std::vector<double> weights;            // empty: the plain mean

  corvane::Factor factor(const double* W = nullptr) const {
    return corvane::Factor{family, m,     d,     nug, n,  U.data(),     R.data(),
                           nr,     Uref.data(), W, scale, p, nc, Ucand.data(),
                           cand_nug.empty() ? nullptr : cand_nug.data(),
                           weights.empty() ? nullptr : weights.data()};
  }

  double nug_of(int c) const { return cand_nug.empty() ? nug : cand_nug[c]; }
};

// v = R^-T k: v_i = (k_i - sum_{j<i} R_ji v_j) / R_ii, the sum from +0.
inline std::vector<double> solve(const Problem& P, const std::vector<double>& k) {
  const std::size_t n = P.n;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < i; ++j) {
      volatile double t = P.R[j + i * n] * v[j];
      s = s + t;
    }
    volatile double top = k[i] - s;
    v[i] = top / P.R[i + i * n];
  }
  return v;
}

inline std::vector<double> correlations(const Problem& P, const double* x) {
  std::vector<double> k(P.n);
  for (int j = 0; j < P.n; ++j) k[j] = corr(P.family, x, &P.U[std::size_t(j) * P.m], P.m, P.d);
  return k;
}

// W, n x nr column-major.
inline std::vector<double> form_W(const Problem& P) {
  std::vector<double> W(std::size_t(P.n) * P.nr);
  for (int i = 0; i < P.nr; ++i) {
    const auto w = solve(P, correlations(P, &P.Uref[std::size_t(i) * P.m]));
    for (int j = 0; j < P.n; ++j) W[j + std::size_t(i) * P.n] = w[j];
  }
  return W;
}

inline double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    volatile double t = a[j] * b[j];
    s = s + t;
  }
  return s;
}

// mui of the candidate x.
inline double mui(const Problem& P, const double* x) {
  const auto v = solve(P, correlations(P, x));
  volatile double q = dot(v.data(), v.data(), v.size());
  volatile double one = P.nug + 1.0;
  return one - q;
}

inline double alc_one(const Problem& P, const std::vector<double>& W, const double* x,
                      double nug) {
  const std::size_t n = P.n;
  const auto v = solve(P, correlations(P, x));
  volatile double q = dot(v.data(), v.data(), n);
  volatile double one = nug + 1.0;
  volatile double mu = one - q;
  const bool clamp = P.scale >= 0 && P.scale <= 1;
  double sum = 0.0;
  for (int i = 0; i < P.nr; ++i) {
    const double* w = &W[std::size_t(i) * n];
    volatile double vr = dot(w, w, n);
    volatile double s = dot(w, v.data(), n);
    volatile double kxy = corr(P.family, x, &P.Uref[std::size_t(i) * P.m], P.m, P.d);
    volatile double e = kxy - s;
    volatile double e2 = e * e;
    volatile double red = e2 / mu;
    volatile double sc = red * P.scale;
    volatile double left = 1.0 - vr;
    volatile double term = left - sc;
    if (clamp && term <= 0) term = 0.0;
    double r = 1.0;
    if (P.p > 0) r = term;
    for (int k = 1; k < P.p; ++k) r = r * term;
    if (P.weights.empty()) {
      sum = sum + r;
    } else {
      volatile double a = P.weights[i] * r;
      sum = sum + a;
    }
  }
  if (P.weights.empty()) return sum / static_cast<double>(P.nr);
  double total = 0.0;
  for (int i = 0; i < P.nr; ++i) total = total + P.weights[i];
  return sum / total;
}

inline std::vector<double> alc_all(const Problem& P) {
  const auto W = form_W(P);
  std::vector<double> out(P.nc);
  for (int c = 0; c < P.nc; ++c)
    out[c] = alc_one(P, W, &P.Ucand[std::size_t(c) * P.m], P.nug_of(c));
  return out;
}

// The factor of K = C + nug I for the design U, by the plain column
// algorithm (R_jj = sqrt(K_jj - sum_k R_kj^2), R_ij = (K_ij - sum_k R_ki R_kj) /
// R_ii); false when a pivot is not positive.
inline bool factorize(Problem& P) {
  const std::size_t n = P.n;
  P.R.assign(n * n > 0 ? n * n : 1, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i <= j; ++i) {
      double K = corr(P.family, &P.U[i * P.m], &P.U[j * P.m], P.m, P.d);
      if (i == j) K = K + P.nug;
      const double s = dot(&P.R[i * n], &P.R[j * n], i);
      if (i == j) {
        const double piv = K - s;
        if (!(piv > 0)) return false;
        P.R[j + j * n] = std::sqrt(piv);
      } else {
        P.R[i + j * n] = (K - s) / P.R[i + i * n];
      }
    }
  }
  return true;
}

inline void fill(std::mt19937_64& rng, std::vector<double>& v, std::size_t len, double lo,
                 double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  v.assign(len > 0 ? len : 1, 0.0);
  for (std::size_t i = 0; i < len; ++i) v[i] = u(rng);
}

// A problem with points uniform on the unit cube, factored.
inline Problem random_problem(std::mt19937_64& rng, int family, int n, int m, int nc, int nr,
                              int p, double scale) {
  Problem P;
  P.family = family, P.n = n, P.m = m, P.nc = nc, P.nr = nr, P.p = p, P.scale = scale;
  std::uniform_real_distribution<double> u(0, 1);
  P.d = 0.2 + u(rng);
  P.nug = 1e-3 + 1e-2 * u(rng);
  fill(rng, P.U, std::size_t(n) * m, 0, 1);
  fill(rng, P.Uref, std::size_t(nr) * m, 0, 1);
  fill(rng, P.Ucand, std::size_t(nc) * m, 0, 1);
  factorize(P);
  return P;
}

}  // namespace fref

#endif  // CORVANE_TESTS_FACTOR_REFERENCE_H
