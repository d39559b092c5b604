// The correlation families, by the code the R code passes, and the
// correlation of two points in each, shared by covar, the candidate terms,
// the block kernels, the fits' correlation matrices and the local designs, so
// that all of them produce the same bits. The Gaussian correlation of the
// criterion on X and Ki takes the C library's exp; the Matern families, and
// every family of the fits' matrices and of the local designs, take the
// library's own (family_correlation, scaled_correlation).
//
// Room family/: the families' arithmetic alone. It includes the library's
// own exp (exp/) and the files at the top of src/, nothing else (the rooms'
// order: tests/structure/rooms.sh).
#ifndef CORVANE_FAMILY_CORRELATION_H
#define CORVANE_FAMILY_CORRELATION_H

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

#include <cmath>

#include "exp/exp.h"

// The correlation families, by the codes the R code passes.
#define CORVANE_GAUSS 0
#define CORVANE_MATERN5_2 1
#define CORVANE_MATERN3_2 2

namespace corvane {

// The constants of the Matern families, each the double nearest its value.
constexpr double kSqrt5 = 2.23606797749978969640917366873128;
constexpr double kSqrt3 = 1.73205080756887729352744634150587;
constexpr double kFiveThirds = 5.0 / 3.0;

// s = sum over c < m of (a[c] - b[c])^2, summed from +0 in increasing c. The
// order of the difference matters for no value but is kept as a - b.
inline double square_distance(const double* a, const double* b, int m) {
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    const double t = a[c] - b[c];
    add_product(s, t, t);
  }
  return s;
}

// The Gaussian correlation's argument 0 - s / d with s the square distance.
// The quotient is subtracted from +0 after the division, so that a zero
// quotient of either sign gives exp(+0) = 1. correlation() takes the C
// library's exp of it.
inline double gauss_argument(const double* a, const double* b, int m, double d) {
  const double q = square_distance(a, b, m) / d;
  return 0.0 - q;
}

inline double correlation(const double* a, const double* b, int m, double d) {
  return std::exp(gauss_argument(a, b, m, d));
}

// One input's factor of a Matern correlation, x = |a[c] - b[c]| / r:
// 1 + x (sqrt5 + 5/3 x) for 5/2 and 1 + sqrt3 x for 3/2.
inline double matern_factor(int family, double x) {
  if (family == CORVANE_MATERN5_2) {
    double h = kSqrt5;
    add_product(h, kFiveThirds, x);
    double f = 1.0;
    add_product(f, x, h);
    return f;
  }
  double f = 1.0;
  add_product(f, kSqrt3, x);
  return f;
}

// The Matern correlations as products over the inputs: with
// x_c = |a[c] - b[c]| / r and r = sqrt(d), the product of the factors from 1
// in increasing c, times exp(0 - k s) with s the sum of the x_c from +0 in
// increasing c and k = sqrt5 or sqrt3. One exp (the library's own) per pair
// of points. matern_sums gives 0 - k s and the product for x_c =
// scaled(|a[c] - b[c]|); matern_argument for x_c = |a[c] - b[c]| / r.
template <class Scaled>
inline double matern_sums(int family, const double* a, const double* b, int m,
                          const Scaled& scaled, double& poly) {
  double s = 0.0, pr = 1.0;
  for (int c = 0; c < m; ++c) {
    const double x = scaled(std::fabs(a[c] - b[c]));
    s = s + x;
    pr = pr * matern_factor(family, x);
  }
  double q = (family == CORVANE_MATERN5_2 ? kSqrt5 : kSqrt3) * s;
  CORVANE_KEEP(q);
  poly = pr;
  return 0.0 - q;
}

inline double matern_argument(int family, const double* a, const double* b, int m, double r,
                              double& poly) {
  return matern_sums(family, a, b, m, [r](double t) { return t / r; }, poly);
}

inline double matern_correlation(int family, const double* a, const double* b, int m,
                                 double r) {
  double poly;
  const double e = own_exp(matern_argument(family, a, b, m, r, poly));
  return poly * e;
}

// The correlation of the family with code `family` with the library's own
// exp, as the fits take it; r = sqrt(d), which the caller takes once (the
// Gaussian family does not read it).
inline double family_correlation(int family, const double* a, const double* b, int m,
                                 double d, double r) {
  if (family == CORVANE_GAUSS) return own_exp(gauss_argument(a, b, m, d));
  return matern_correlation(family, a, b, m, r);
}

// The correlation of a and b in coordinates already divided by the square
// roots of the ranges (u_c = x_c / sqrt(d_c)), so that every range is 1, as
// the local designs take it: gauss exp(0 - s), s the square distance; Matern
// the product of the factors of x_c = |a_c - b_c| from 1 times exp(0 - k s),
// s the sum of the x_c from +0; the library's own exp. The same bits for
// (a, b) as for (b, a).
inline double scaled_correlation(int family, const double* a, const double* b, int m) {
  if (family == CORVANE_GAUSS) return own_exp(0.0 - square_distance(a, b, m));
  double poly;
  const double x = matern_sums(family, a, b, m, [](double t) { return t; }, poly);
  const double e = own_exp(x);
  return poly * e;
}

// The factor by which a scaled correlation changes with the log of one range:
// d C / d log d_c = C * scaled_slope(family, t_c), t_c = a_c - b_c in scaled
// coordinates: gauss t^2; matern5_2 (5/6) x^2 (1 + sqrt5 x) / f(x);
// matern3_2 (3/2) x^2 / f(x), with x = |t| and f the family's factor.
inline double scaled_slope(int family, double t) {
  if (family == CORVANE_GAUSS) return t * t;
  const double x = std::fabs(t);
  const double xx = x * x;
  if (family == CORVANE_MATERN5_2) {
    double g = 1.0;
    add_product(g, kSqrt5, x);
    return ((5.0 / 6.0) * xx) * g / matern_factor(family, x);
  }
  return (1.5 * xx) / matern_factor(family, x);
}

}  // namespace corvane

#endif  // CORVANE_FAMILY_CORRELATION_H
