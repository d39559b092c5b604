#include "fpstrict.h"

#include "criterion/correlation.h"
#include "criterion/criterion.h"

extern "C" void covar(int m, double** Xa, int na, double** Xb, int nb, double d,
                      double** K) {
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) K[i][j] = corvane::correlation(Xa[i], Xb[j], m, d);
  }
}
