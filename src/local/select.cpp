#include "fpstrict.h"

#include "local/select.h"

#include <cmath>

#include "family/correlation.h"
#include "local/dense.h"

namespace corvane {
namespace local {

std::size_t selection_doubles(int count, int size) {
  const std::size_t c = static_cast<std::size_t>(count), z = static_cast<std::size_t>(size);
  return c * z + 4 * c + z;
}

int select_design(const Selection& s, int* picks) {
  const int m = s.m, count = s.count;
  const std::size_t S = static_cast<std::size_t>(s.size);
  const double kappa = 1.0 + s.nug;
  for (int c = 0; c < count; ++c) {
    s.kx[c] = scaled_correlation(s.family, s.C + static_cast<std::size_t>(c) * m, s.x, m);
    s.norm[c] = 0.0;
    s.along[c] = 0.0;
    s.taken[c] = 0;
    if (s.dev != nullptr) s.fitted[c] = 0.0;
  }
  int next_seed = 0;  // the nearest candidate not yet considered as a seed
  int j = 0;
  for (; j < s.size; ++j) {
    int pick = -1;
    if (j < s.start) {
      for (; next_seed < count && pick < 0; ++next_seed)
        if (!s.taken[next_seed] && kappa - s.norm[next_seed] > 0) pick = next_seed;
    }
    if (pick < 0) {
      double best = 0.0;
      for (int c = 0; c < count; ++c) {
        if (s.taken[c] || (s.excluded != nullptr && s.excluded[c])) continue;
        const double den = kappa - s.norm[c];
        if (!(den > 0)) continue;
        const double num = s.kx[c] - s.along[c];
        const double value = (num * num) / den;
        if (pick < 0 || value > best) {
          pick = c;
          best = value;
        }
      }
    }
    if (pick < 0) break;
    s.taken[pick] = 1;
    const double* vp = s.V + static_cast<std::size_t>(pick) * S;
    const double r = std::sqrt(kappa - s.norm[pick]);
    double zp = 0.0;
    if (s.dev != nullptr) {
      zp = (s.dev[pick] - s.fitted[pick]) / r;
      if (j >= s.start && zp * zp > s.limit) {
        // Set aside; step j is taken again.
        --j;
        continue;
      }
    }
    picks[j] = pick;
    if (j + 1 == s.size) {
      ++j;
      break;
    }
    const double* cp = s.C + static_cast<std::size_t>(pick) * m;
    const double ex = (s.kx[pick] - dot(s.w, vp, j)) / r;
    s.w[j] = ex;
    for (int c = 0; c < count; ++c) {
      if (s.taken[c]) continue;
      double* vc = s.V + static_cast<std::size_t>(c) * S;
      const double k =
          scaled_correlation(s.family, s.C + static_cast<std::size_t>(c) * m, cp, m);
      const double e = (k - dot(vc, vp, j)) / r;
      vc[j] = e;
      add_product(s.norm[c], e, e);
      add_product(s.along[c], e, ex);
      if (s.dev != nullptr) add_product(s.fitted[c], e, zp);
    }
  }
  return j;
}

}  // namespace local
}  // namespace corvane
