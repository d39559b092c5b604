// The correlation of two points, shared by covar, the candidate terms, the
// block kernels and the fits' correlation matrices, so that all of them
// produce the same bits. The Gaussian correlation of the criterion on X and
// Ki takes the C library's exp; the Matern families, and every family of the
// fits' matrices, take the library's own (family_correlation).
#ifndef CORVANE_CRITERION_CORRELATION_H
#define CORVANE_CRITERION_CORRELATION_H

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

// The Gaussian correlation's argument 0 - s / d with s = sum over c < m of
// (a[c] - b[c])^2, summed from +0 in increasing c. The order of the
// difference matters for no value but is kept as a - b; the quotient is
// subtracted from +0 after the division, so that a zero quotient of either
// sign gives exp(+0) = 1. correlation() takes the C library's exp of it.
inline double gauss_argument(const double* a, const double* b, int m, double d) {
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    const double t = a[c] - b[c];
    add_product(s, t, t);
  }
  const double q = s / d;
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
// of points. matern_argument gives 0 - k s and the product.
inline double matern_argument(int family, const double* a, const double* b, int m, double r,
                              double& poly) {
  double s = 0.0, pr = 1.0;
  for (int c = 0; c < m; ++c) {
    const double x = std::fabs(a[c] - b[c]) / r;
    s = s + x;
    pr = pr * matern_factor(family, x);
  }
  double q = (family == CORVANE_MATERN5_2 ? kSqrt5 : kSqrt3) * s;
  CORVANE_KEEP(q);
  poly = pr;
  return 0.0 - q;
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

}  // namespace corvane

#endif  // CORVANE_CRITERION_CORRELATION_H
