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
    for (int j = 0; j < n; ++j) add_product(s, row[j], g[j]);
    // Every product stays, also when s is +0: an infinite mui or kxy[i] must
    // give NaN here, not 0 or infinity.
    double b = (s * s) * mui;
    CORVANE_KEEP(b);
    double u = (s + s) * kxy[i];
    CORVANE_KEEP(u);
    const double t = u + b;
    ktKikx[i] = ((kxy[i] * kxy[i]) / mui) + t;
  }
}

extern "C" double calc_alc(int nr, const double* ktKikx, const void* /*unused3*/,
                           const double* vr, const int* p, double scale) {
  const double e = static_cast<double>(*p);
  double sum = 0.0;
  for (int i = 0; i < nr; ++i) {
    double scaled = ktKikx[i] * scale;
    CORVANE_KEEP(scaled);
    const double base = (1.0 - vr[i]) - scaled;
    sum = sum + std::pow(base, e);
  }
  return sum / static_cast<double>(nr);
}
