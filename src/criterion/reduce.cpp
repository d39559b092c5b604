#include "fpstrict.h"

#include <cmath>

#include "criterion/criterion.h"

extern "C" void calc_ktKikx(const void* /*unused1*/, int nr, double** k, int n,
                            const double* g, double mui, const double* kxy,
                            const void* /*unused8*/, const void* /*unused9*/,
                            double* ktKikx) {
  for (int i = 0; i < nr; ++i) {
    const double* row = k[i];
    double s = 0.0;
    for (int j = 0; j < n; ++j) s = s + row[j] * g[j];
    // Every product stays, also when s is +0: an infinite mui or kxy[i] must
    // give NaN here, not 0 or infinity.
    const double b = (s * s) * mui;
    const double t = ((s + s) * kxy[i]) + b;
    ktKikx[i] = ((kxy[i] * kxy[i]) / mui) + t;
  }
}

extern "C" double calc_alc(int nr, const double* ktKikx, const void* /*unused3*/,
                           const double* vr, const int* p, double scale) {
  const double e = static_cast<double>(*p);
  double sum = 0.0;
  for (int i = 0; i < nr; ++i) {
    const double base = (1.0 - vr[i]) - (ktKikx[i] * scale);
    sum = sum + std::pow(base, e);
  }
  return sum / static_cast<double>(nr);
}
