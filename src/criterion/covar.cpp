/*
 * Fills K with correlations between two point sets, the Gaussian through std::exp and the Matern
 * families through own_exp.
 */
#include "fpstrict.h"

#include "criterion/batch.h"
#include "family/correlation.h"
#include "criterion/criterion.h"

extern "C" void covar(int m, double** Xa, int na, double** Xb, int nb, double d,
                      double** K) {
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) K[i][j] = corvane::correlation(Xa[i], Xb[j], m, d);
  }
}

void corvane::correlations(const Batch& b, double** Xa, int na, double** K) {
  if (b.family == CORVANE_GAUSS) {
    covar(b.m, Xa, na, b.X, b.n, b.d, K);
    return;
  }
  // Matern divides each coordinate difference by sqrt(d), so b.root goes where covar takes d.
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < b.n; ++j)
      K[i][j] = corvane::matern_correlation(b.family, Xa[i], b.X[j], b.m, b.root);
}
