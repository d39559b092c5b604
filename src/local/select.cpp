#include "fpstrict.h"

#include "local/select.h"

#include <cmath>

#include "dispatch/dispatch.h"
#include "family/correlation.h"
#include "gp/algebra.h"
#include "gp/gp.h"
#include "local/step.h"

namespace corvane {
namespace local {

std::size_t selection_stride(int count) {
  const std::size_t c = static_cast<std::size_t>(count);
  return (c + kSelectionTile - 1) / kSelectionTile * kSelectionTile;
}

double* selection_solves(double* V) {
  const std::size_t a = reinterpret_cast<std::size_t>(V) % 64;
  return a == 0 ? V : V + (64 - a) / sizeof(double);
}

std::size_t selection_entry(int size, int k, int c) {
  const std::size_t C = static_cast<std::size_t>(c), T = kSelectionTile;
  return C / T * T * static_cast<std::size_t>(size) + static_cast<std::size_t>(k) * T + C % T;
}

// V's rows from its first 64-byte boundary (8 doubles to spare for it), then
// rows for the candidates' correlations with the pick, their criterion's
// denominators and values and which of them are shut, and the pick's solve;
// a multiple of 8 doubles, so that the rows after it keep V's boundary.
std::size_t selection_block(int count, int size) {
  const std::size_t z = static_cast<std::size_t>(size);
  return 8 + selection_stride(count) * (z + 4) + (z + 7) / 8 * 8;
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

// best_open() from a step's largest open value: the open candidates are
// those the step saw, so its first holder is the pick when it is larger than
// the first open candidate's value, and that candidate otherwise.
int best_of_step(const Selection& s, const double* den, const double* value, StepBest best) {
  const int count = s.count;
  int c0 = 0;
  while (c0 < count && (s.taken[c0] || (s.excluded != nullptr && s.excluded[c0]) || !(den[c0] > 0)))
    ++c0;
  if (c0 == count) return -1;
  return best.at >= 0 && best.top > value[c0] ? best.at : c0;
}

}  // namespace

int select_design(const Selection& s, int* picks) {
  const int m = s.m, count = s.count;
  const std::size_t S = selection_stride(count);
  const int rows = static_cast<int>(S);
  double* V = selection_solves(s.V);
  double* kp = V + S * static_cast<std::size_t>(s.size);    // S: k(c, pick)
  double* den = kp + S;                                      // S: 1 + nug - v_c . v_c
  double* value = den + S;                                   // S: the criterion
  double* shut = value + S;                                  // S: 1 where not open
  double* vp = shut + S;                                     // size: v_pick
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
  for (std::size_t c = 0; c < S; ++c)
    shut[c] = c >= static_cast<std::size_t>(count) || (s.excluded != nullptr && s.excluded[c]);
  const int path = s.path;
  StepBest best{-HUGE_VAL, -1};
  bool fresh = false;  // best is that of the open candidates as they stand
  for (int k = 0; k < s.size; ++k)
    for (int c = count; c < rows; ++c) V[selection_entry(s.size, k, c)] = 0.0;
  int next_seed = 0;  // the nearest candidate not yet considered as a seed
  int j = 0;
  for (; j < s.size; ++j) {
    int pick = -1;
    if (j < s.start) {
      for (; next_seed < count && pick < 0; ++next_seed)
        if (!s.taken[next_seed] && den[next_seed] > 0) pick = next_seed;
    }
    if (pick < 0) pick = fresh ? best_of_step(s, den, value, best) : best_open(s, den, value);
    fresh = false;
    if (pick < 0) break;
    s.taken[pick] = 1;
    shut[pick] = 1.0;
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
    for (int k = 0; k < j; ++k) vp[k] = V[selection_entry(s.size, k, pick)];
    double ex = s.kx[pick];
    for (int k = 0; k < j; ++k) {
      double q = s.w[k] * vp[k];
      CORVANE_KEEP(q);
      ex = ex - q;
    }
    ex = ex / r;
    s.w[j] = ex;
    // Row j of every candidate's solve at once (the taken ones' too, which
    // nothing reads), from the candidates' correlations with the pick in kp,
    // whose lanes past the candidates hold the zeros set above.
    if (s.known != nullptr && pick < s.known_runs) {
      const double* from = s.known + P * static_cast<std::size_t>(count);
      for (int c = 0; c < count; ++c) kp[c] = from[c];
    } else {
      gp_correlation_columns(s.family, s.Ct, count, count, m,
                             s.C + P * static_cast<std::size_t>(m), 1.0, kp);
    }
    const Step step{V,     static_cast<std::ptrdiff_t>(kSelectionTile) * s.size,
                    j,     vp,     kp,      rows,   r,      ex,
                    zp,    s.kx,   kappa,   s.norm, s.along,
                    s.dev != nullptr ? s.fitted : nullptr,
                    den,   value,  shut};
    best = select_step(path, step);
    fresh = true;
  }
  return j;
}

}  // namespace local
}  // namespace corvane
