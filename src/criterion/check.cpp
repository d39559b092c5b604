#include "fpstrict.h"

#include <cmath>

#include "criterion/criterion.h"

// Entry (i, j) of K Ki - I, each term k(x_l, x_i) Ki[l, j], K the Gaussian
// correlations of the column-major X with nug on the diagonal. The pairs that
// share a row take each k(x_l, x_i) from one exp.
extern "C" double inverse_residual(const double* X, int n, int m, const double* Ki, double d,
                                   double nug, const int* rows, const int* cols, int pairs) {
  if (pairs > 64) pairs = 64;
  double worst = 0.0;
  bool done[64] = {};
  for (int r = 0; r < pairs; ++r) {
    if (done[r]) continue;
    const int i = rows[r];
    int share[64];
    int count = 0;
    for (int q = r; q < pairs; ++q) {
      if (rows[q] == i) {
        share[count++] = q;
        done[q] = true;
      }
    }
    double sum[64] = {};
    double size[64] = {};
    bool finite = true;
    for (int l = 0; l < n; ++l) {
      double s = 0.0;
      for (int c = 0; c < m; ++c) {
        const long long at = static_cast<long long>(c) * n;
        const double t = X[at + l] - X[at + i];
        add_product(s, t, t);
      }
      double k = std::exp(0.0 - s / d);
      if (l == i) k += nug;
      for (int q = 0; q < count; ++q) {
        double term = k * Ki[static_cast<long long>(cols[share[q]]) * n + l];
        CORVANE_KEEP(term);
        finite = finite && std::isfinite(term);
        sum[q] += term;
        size[q] += std::fabs(term);
      }
    }
    if (!finite) return NAN;
    for (int q = 0; q < count; ++q) {
      const double err = std::fabs(sum[q] - (cols[share[q]] == i ? 1.0 : 0.0)) / (1.0 + size[q]);
      if (err > worst) worst = err;
    }
  }
  return worst;
}
