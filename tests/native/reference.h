// Plain references for the criterion, written from its formulas on flat
// row-major arrays, one rounded IEEE 754 operation per step. Built without
// contraction or optimisation, they are what the library must match bit for bit.
// The Gaussian correlation of the criterion takes the C library's exp; the
// Matern families and the fits' correlations take the library's own
// (exp/exp.h, itself tested against MPFR in test_exp.cpp).
#ifndef CORVANE_TESTS_REFERENCE_H
#define CORVANE_TESTS_REFERENCE_H

#include "fpstrict.h"

#include "exp/exp.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ref {

// The row-major n x n matrix A stored by columns, as R holds it.
inline std::vector<double> by_columns(const std::vector<double>& A, int n) {
  std::vector<double> out(A.size(), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      out[i + static_cast<std::size_t>(j) * n] = A[static_cast<std::size_t>(i) * n + j];
  return out;
}

inline std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Row pointers over a flat row-major vector (at least one entry, so that an
// empty matrix still has a valid handle).
struct Rows {
  std::vector<double*> p;
  Rows(std::vector<double>& v, int rows, int cols) : p(rows > 0 ? rows : 1, v.data()) {
    for (int i = 0; i < rows; ++i) p[i] = v.data() + static_cast<std::size_t>(i) * cols;
  }
  double** get() { return p.data(); }
};

// 0 - s / d, s the squared distance from +0.
inline double gauss_argument(const double* a, const double* b, int m, double d) {
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    volatile double t = a[c] - b[c];
    volatile double t2 = t * t;
    s = s + t2;
  }
  volatile double q = s / d;
  volatile double e = 0.0 - q;
  return e;
}

inline double corr(const double* a, const double* b, int m, double d) {
  return std::exp(gauss_argument(a, b, m, d));
}

// The Matern correlations (family 1: 5/2, 2: 3/2) as products over the
// inputs of the factors 1 + x (sqrt5 + 5/3 x) or 1 + sqrt3 x, from 1, times
// exp(0 - k s) (the library's own exp), with x = |a - b| / sqrt(d) per input
// and s their sum from +0.
inline double corr_matern(int family, const double* a, const double* b, int m, double d) {
  const double k = family == 1 ? std::sqrt(5.0) : std::sqrt(3.0);
  volatile double r = std::sqrt(d);
  double s = 0.0, poly = 1.0;
  for (int c = 0; c < m; ++c) {
    volatile double t = a[c] - b[c];
    volatile double x = std::fabs(t) / r;
    s = s + x;
    double f;
    if (family == 1) {
      volatile double p1 = (5.0 / 3.0) * x;
      volatile double h = k + p1;
      volatile double p2 = x * h;
      f = 1.0 + p2;
    } else {
      volatile double p1 = k * x;
      f = 1.0 + p1;
    }
    poly = poly * f;
  }
  volatile double q = k * s;
  volatile double e = corvane::own_exp(0.0 - q);
  return poly * e;
}

// The correlation of a problem's family: 0 Gaussian, 1 and 2 Matern.
inline double corr(int family, const double* a, const double* b, int m, double d) {
  return family == 0 ? corr(a, b, m, d) : corr_matern(family, a, b, m, d);
}

// The fits' correlation of each family: every exp the library's own.
inline double fit_corr(int family, const double* a, const double* b, int m, double d) {
  return family == 0 ? corvane::own_exp(gauss_argument(a, b, m, d))
                     : corr_matern(family, a, b, m, d);
}

struct Problem {
  int family = 0;
  int m = 1, n = 0, nc = 0, nr = 1, p = 1;
  double d = 1, nug = 0, scale = 1;
  std::vector<double> X, Ki, Xc, Xr, vr;
};

// Sizes as given, every coordinate and every entry of Ki (not symmetric) and
// vr uniform on (-1, 1), d above d_low, nug and scale in plausible ranges;
// tests put their special values in afterwards. Every array has at least one
// element, so data() is never null.
inline Problem random_problem(std::mt19937_64& rng, int n, int m, int nc, int nr, int p,
                              double d_low) {
  std::uniform_real_distribution<double> u(-1, 1);
  Problem P;
  P.n = n, P.m = m, P.nc = nc, P.nr = nr, P.p = p;
  P.d = d_low + (u(rng) + 1), P.nug = (u(rng) + 1) * 0.01, P.scale = 1 + u(rng) * 0.5;
  auto fill = [&](std::vector<double>& v, std::size_t len) {
    v.assign(len > 0 ? len : 1, 0.0);
    for (double& x : v) x = u(rng);
  };
  fill(P.X, std::size_t(n) * m);
  fill(P.Ki, std::size_t(n) * n);
  fill(P.Xc, std::size_t(nc) * m);
  fill(P.Xr, std::size_t(nr) * m);
  fill(P.vr, nr);
  return P;
}

// The criterion of one candidate x.
inline double alc_one(const Problem& P, const double* x) {
  const int n = P.n, m = P.m, nr = P.nr;
  std::vector<double> kx(n > 0 ? n : 0), g(n > 0 ? n : 0), kxy(nr > 0 ? nr : 0);
  const int F = P.family;
  for (int i = 0; i < n; ++i) kx[i] = corr(F, x, &P.X[std::size_t(i) * m], m, P.d);
  for (int i = 0; i < nr; ++i) kxy[i] = corr(F, x, &P.Xr[std::size_t(i) * m], m, P.d);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) {
      volatile double t = P.Ki[std::size_t(i) * n + j] * kx[j];
      s = s + t;
    }
    g[i] = s;
  }
  volatile double t0 = P.nug + 1.0;
  double q = 0.0;
  for (int j = 0; j < n; ++j) {
    volatile double t = kx[j] * g[j];
    q = q + t;
  }
  volatile double mui = t0 - q;
  volatile double recip = 1.0 / mui;
  volatile double f = 0.0 - recip;
  for (int i = 0; i < n; ++i) g[i] = g[i] * f;
  double sum = 0.0;
  for (int i = 0; i < nr; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) {
      volatile double k =
          corr(F, &P.Xr[std::size_t(i) * m], &P.X[std::size_t(j) * m], m, P.d);
      volatile double t = k * g[j];
      s = s + t;
    }
    volatile double ss = s * s;
    volatile double b = ss * mui;
    volatile double s2 = s + s;
    volatile double s2k = s2 * kxy[i];
    volatile double t = s2k + b;
    volatile double kk = kxy[i] * kxy[i];
    volatile double kkm = kk / mui;
    volatile double red = kkm + t;
    volatile double one = 1.0 - P.vr[i];
    volatile double sc = red * P.scale;
    volatile double base = one - sc;
    sum = sum + std::pow(base, static_cast<double>(P.p));
  }
  return sum / static_cast<double>(nr);
}

inline std::vector<double> alc_all(const Problem& P) {
  std::vector<double> out(P.nc);
  for (int i = 0; i < P.nc; ++i) out[i] = alc_one(P, &P.Xc[std::size_t(i) * P.m]);
  return out;
}

}  // namespace ref

#endif  // CORVANE_TESTS_REFERENCE_H
