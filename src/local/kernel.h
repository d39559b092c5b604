// The correlations of the local designs, on coordinates already divided by
// the square roots of the ranges (u_k = x_k / sqrt(d_k)), so that every range
// is 1: the families of criterion/correlation.h with d = 1, their sums and
// products in the same order, through the library's own exp. Also the
// factor by which a correlation changes with the log of one range.
#ifndef CORVANE_LOCAL_KERNEL_H
#define CORVANE_LOCAL_KERNEL_H

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

#include <cmath>

#include "criterion/correlation.h"
#include "exp/exp.h"

namespace corvane {
namespace local {

// The correlation of a and b (m scaled coordinates each) under the family:
// gauss exp(0 - s), s the sum of the squared differences from +0 in
// increasing k; Matern the product of the factors of x_k = |a_k - b_k| from 1
// times exp(0 - c s), s the sum of the x_k from +0. The same bits for (a, b)
// as for (b, a).
inline double correlation(int family, const double* a, const double* b, int m) {
  if (family == CORVANE_GAUSS) {
    double s = 0.0;
    for (int k = 0; k < m; ++k) {
      const double t = a[k] - b[k];
      add_product(s, t, t);
    }
    return own_exp(0.0 - s);
  }
  double s = 0.0, poly = 1.0;
  for (int k = 0; k < m; ++k) {
    const double x = std::fabs(a[k] - b[k]);
    s = s + x;
    poly = poly * matern_factor(family, x);
  }
  double q = (family == CORVANE_MATERN5_2 ? kSqrt5 : kSqrt3) * s;
  CORVANE_KEEP(q);
  return poly * own_exp(0.0 - q);
}

// d C / d log d_k = C * slope(family, t_k), t_k = a_k - b_k in scaled
// coordinates: gauss t^2; matern5_2 (5/6) x^2 (1 + sqrt5 x) / f(x);
// matern3_2 (3/2) x^2 / f(x), with x = |t| and f the family's factor.
inline double slope(int family, double t) {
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

// The dot product of a and b over count entries, from +0 in increasing index.
inline double dot(const double* a, const double* b, int count) {
  double s = 0.0;
  for (int i = 0; i < count; ++i) add_product(s, a[i], b[i]);
  return s;
}

}  // namespace local
}  // namespace corvane

#endif  // CORVANE_LOCAL_KERNEL_H
