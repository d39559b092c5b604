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

namespace {

// The criterion's pick among the open candidates (not taken, not excluded,
// den > 0): the first open one unless a later one has a larger value, else
// the first with the largest (NaN never larger); -1 when none is open. The
// scan that keeps the first open candidate and takes each later one whose
// value is larger than the best so far ends there too. The largest value is
// found by four running maxima side by side, then its first holder.
int best_open(const Selection& s, const double* den, const double* value) {
  const int count = s.count;
  const unsigned char* taken = s.taken;
  const unsigned char* excluded = s.excluded;
  auto open = [&](int c) {
    return !taken[c] && !(excluded != nullptr && excluded[c]) && den[c] > 0;
  };
  int c0 = 0;
  while (c0 < count && !open(c0)) ++c0;
  if (c0 == count) return -1;
  const double first = value[c0];
  double m0 = -HUGE_VAL, m1 = -HUGE_VAL, m2 = -HUGE_VAL, m3 = -HUGE_VAL;
  auto score = [&](int c) {
    const bool shut = taken[c] | (excluded != nullptr ? excluded[c] : 0) | !(den[c] > 0);
    return shut ? -HUGE_VAL : value[c];
  };
  int c = c0 + 1;
  for (; c + 4 <= count; c += 4) {
    const double v0 = score(c), v1 = score(c + 1), v2 = score(c + 2), v3 = score(c + 3);
    m0 = v0 > m0 ? v0 : m0;
    m1 = v1 > m1 ? v1 : m1;
    m2 = v2 > m2 ? v2 : m2;
    m3 = v3 > m3 ? v3 : m3;
  }
  for (; c < count; ++c) {
    const double v = score(c);
    m0 = v > m0 ? v : m0;
  }
  double top = m0;
  if (m1 > top) top = m1;
  if (m2 > top) top = m2;
  if (m3 > top) top = m3;
  if (!(top > first)) return c0;
  for (c = c0 + 1; c < count; ++c)
    if (open(c) && value[c] == top) return c;
  return c0;  // not reached: top is an open candidate's value
}

}  // namespace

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
    if (pick < 0) pick = best_open(s, den, value);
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
    // Its lanes past the candidates hold the zeros set above.
    double* row = s.V + static_cast<std::size_t>(j) * S;
    if (s.known != nullptr && pick < s.known_runs) {
      const double* from = s.known + P * static_cast<std::size_t>(count);
      for (int c = 0; c < count; ++c) row[c] = from[c];
    } else {
      gp_correlation_columns(s.family, s.Ct, count, count, m,
                             s.C + P * static_cast<std::size_t>(m), 1.0, row);
    }
    gp_subtract_column(ALC_PATH_AUTO, s.V, static_cast<std::ptrdiff_t>(S), j, vp, row, rows);
    gp_finish_row(ALC_PATH_AUTO, row, rows, r, ex, zp, s.kx, kappa, s.norm, s.along,
                  s.dev != nullptr ? s.fitted : nullptr, den, value);
  }
  return j;
}

}  // namespace local
}  // namespace corvane
