#include "fpstrict.h"

#include "local/select.h"

#include <cmath>

#include "dispatch/dispatch.h"
#include "family/correlation.h"
#include "gp/algebra.h"
#include "gp/gp.h"

namespace corvane {
namespace local {

std::size_t selection_stride(int count) {
  const std::size_t c = static_cast<std::size_t>(count);
  return (c + 15) / 16 * 16;
}

// V's rows, then rows for the candidates' correlations with the pick, their
// criterion's denominators and values, and the pick's solve.
std::size_t selection_block(int count, int size) {
  const std::size_t z = static_cast<std::size_t>(size);
  return selection_stride(count) * (z + 3) + z;
}

std::size_t selection_doubles(int count, int size) {
  const std::size_t z = static_cast<std::size_t>(size);
  return selection_block(count, size) + 4 * selection_stride(count) + z;
}

int select_design(const Selection& s, int* picks) {
  const int m = s.m, count = s.count;
  const std::size_t S = selection_stride(count);
  const int rows = static_cast<int>(S);
  double* kp = s.V + S * static_cast<std::size_t>(s.size);  // S: k(c, pick)
  double* den = kp + S;                                      // S: 1 + nug - v_c . v_c
  double* value = den + S;                                   // S: the criterion
  double* vp = value + S;                                    // size: v_pick
  const double kappa = 1.0 + s.nug;
  gp_correlation_columns(s.family, s.Ct, count, count, m, s.x, 1.0, s.kx);
  // The lanes past the candidates are scratch, held finite.
  for (std::size_t c = static_cast<std::size_t>(count); c < S; ++c) {
    kp[c] = 0.0;
    s.kx[c] = 0.0;
  }
  for (std::size_t c = 0; c < S; ++c) {
    s.norm[c] = 0.0;
    s.along[c] = 0.0;
    if (s.dev != nullptr) s.fitted[c] = 0.0;
    den[c] = kappa - s.norm[c];
    const double num = s.kx[c] - s.along[c];
    double sq = num * num;
    CORVANE_KEEP(sq);
    value[c] = sq / den[c];
  }
  for (int c = 0; c < count; ++c) s.taken[c] = 0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(s.size); ++k)
    for (std::size_t c = static_cast<std::size_t>(count); c < S; ++c) s.V[k * S + c] = 0.0;
  int next_seed = 0;  // the nearest candidate not yet considered as a seed
  int j = 0;
  for (; j < s.size; ++j) {
    int pick = -1;
    if (j < s.start) {
      for (; next_seed < count && pick < 0; ++next_seed)
        if (!s.taken[next_seed] && den[next_seed] > 0) pick = next_seed;
    }
    if (pick < 0) {
      double best = 0.0;
      for (int c = 0; c < count; ++c) {
        if (s.taken[c] || (s.excluded != nullptr && s.excluded[c])) continue;
        if (!(den[c] > 0)) continue;
        if (pick < 0 || value[c] > best) {
          pick = c;
          best = value[c];
        }
      }
    }
    if (pick < 0) break;
    s.taken[pick] = 1;
    const double r = std::sqrt(den[pick]);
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
    const std::size_t P = static_cast<std::size_t>(pick);
    for (int k = 0; k < j; ++k) vp[k] = s.V[static_cast<std::size_t>(k) * S + P];
    double ex = s.kx[pick];
    for (int k = 0; k < j; ++k) {
      double q = s.w[k] * vp[k];
      CORVANE_KEEP(q);
      ex = ex - q;
    }
    ex = ex / r;
    s.w[j] = ex;
    // Row j of every candidate's solve at once (the taken ones' too, which
    // nothing reads).
    gp_correlation_columns(s.family, s.Ct, count, count, m, s.C + P * static_cast<std::size_t>(m),
                           1.0, kp);
    double* row = s.V + static_cast<std::size_t>(j) * S;
    for (std::size_t c = 0; c < S; ++c) row[c] = kp[c];
    gp_subtract_column(ALC_PATH_AUTO, s.V, static_cast<std::ptrdiff_t>(S), j, vp, row, rows);
    gp_finish_row(ALC_PATH_AUTO, row, rows, r, ex, zp, s.kx, kappa, s.norm, s.along,
                  s.dev != nullptr ? s.fitted : nullptr, den, value);
  }
  return j;
}

}  // namespace local
}  // namespace corvane
