// The Gaussian correlation of two points, shared by covar, the candidate terms
// and the driver so that all of them produce the same bits.
#ifndef CORVANE_CRITERION_CORRELATION_H
#define CORVANE_CRITERION_CORRELATION_H

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

#include <cmath>

namespace corvane {

// exp(0 - s / d) with s = sum over c < m of (a[c] - b[c])^2, summed from +0 in
// increasing c. The order of the difference matters for no value but is kept
// as a - b; the quotient is subtracted from +0 after the division, so that a
// zero quotient of either sign gives exp(+0) = 1.
inline double correlation(const double* a, const double* b, int m, double d) {
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    const double t = a[c] - b[c];
    add_product(s, t, t);
  }
  const double q = s / d;
  return std::exp(0.0 - q);
}

}  // namespace corvane

#endif  // CORVANE_CRITERION_CORRELATION_H
