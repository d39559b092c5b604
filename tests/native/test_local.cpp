// The local designs: the tree's nearest neighbours against a brute-force
// search, the greedy selection (with and without its check of the picks)
// against a plain re-solve at every step and its step on every path against
// the step's plain form, the
// local likelihood's gradient against differences of its values, and the
// whole call on any number of threads, stopped by the supervisor.
#include "fpstrict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "family/correlation.h"
#include "dispatch/dispatch.h"
#include "exp/exp.h"
#include "fake_host.h"
#include "gp/gp.h"
#include "local/fit.h"
#include "local/knn.h"
#include "local/local.h"
#include "local/select.h"
#include "local/step.h"
#include "reference.h"

namespace {

using ref::bits;
namespace L = corvane::local;

// One rounded operation per step, as the library's order fixes them.
double plain_distance(const double* a, const double* b, int m) {
  // The volatile temporaries make the difference and the square each round to double before use,
  // so no fused multiply-add or wider register can change a bit. The sum runs in increasing c;
  // another order could round differently and break the exact comparisons built on it.
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    volatile double t = a[c] - b[c];
    volatile double t2 = t * t;
    s = s + t2;
  }
  return s;
}

// A count of 0 gives 0.0, which the factor and the solves below rely on: row 0 has nothing to
// subtract, so its first entry is just k / L[0,0].
double plain_dot(const double* a, const double* b, int count) {
  double s = 0.0;
  for (int i = 0; i < count; ++i) {
    volatile double p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

// k - a[0] b[0] - a[1] b[1] - ... over count entries, one product taken off
// at a time in increasing index.
double plain_less(double k, const double* a, const double* b, int count) {
  double s = k;
  for (int i = 0; i < count; ++i) {
    volatile double p = a[i] * b[i];
    s = s - p;
  }
  return s;
}

// There is no division by a range here, so the points must already be scaled. It uses the
// library's own exp because std::exp may differ in the last bit, which the exact comparisons would
// report.
double plain_gauss(const double* a, const double* b, int m) {
  volatile double s = plain_distance(a, b, m);
  volatile double e = 0.0 - s;
  return corvane::own_exp(e);
}

// Column-major n x m points on a coarse grid (many ties) or uniform.
std::vector<double> points(std::mt19937_64& rng, int n, int m, bool grid) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The grid values are 0, 0.25, 0.5, 0.75 and 1, all exact in binary, so points that share a
  // position tie exactly and not just nearly.
  std::uniform_int_distribution<int> g(0, 4);
  std::vector<double> X(static_cast<std::size_t>(n) * m);
  for (auto& x : X) x = grid ? g(rng) * 0.25 : u(rng);
  return X;
}

TEST(LocalNearest, TreeGivesTheBruteForceRowsAndDistancesTiesByRow) {
  std::mt19937_64 rng(11);
  struct Size {
    int n, m, k;
    bool grid;
  };
  const Size sizes[] = {{1, 1, 1, false},    {5, 2, 5, false},   {300, 1, 17, true},
                        {2000, 3, 100, false}, {1500, 2, 40, true}, {777, 5, 1, false},
                        {400, 4, 400, true},  {3000, 2, 600, true}};
  for (const Size& z : sizes) {
    const std::vector<double> X = points(rng, z.n, z.m, z.grid);
    std::vector<double> root(z.m);
    for (int c = 0; c < z.m; ++c) root[c] = std::sqrt(0.5 + c);
    L::KdTree tree;
    ASSERT_TRUE(L::kd_build(&tree, X.data(), z.n, z.m, root.data()));
    std::vector<double> U(static_cast<std::size_t>(z.n) * z.m);
    for (int i = 0; i < z.n; ++i)
      for (int c = 0; c < z.m; ++c) {
        volatile double v = X[i + static_cast<std::size_t>(c) * z.n] / root[c];
        U[static_cast<std::size_t>(i) * z.m + c] = v;
      }
    std::vector<int> stack(L::kd_stack_size(tree)), rows(z.k);
    std::vector<double> gap(L::kd_stack_size(tree));
    std::vector<double> dist(z.k);
    std::vector<L::KdPair> pool(L::kd_pool_size(z.k));
    for (int query = 0; query < 30; ++query) {
      std::vector<double> q = points(rng, 1, z.m, z.grid && query % 2 == 0);
      for (auto& v : q) v = v / 0.8;
      const int sorted = query % 3 == 0 ? 1 + z.k / 2 : z.k;
      L::kd_nearest(tree, q.data(), z.k, sorted, rows.data(), dist.data(), stack.data(),
                    gap.data(), pool.data());
      std::vector<std::pair<double, int>> all;
      for (int i = 0; i < z.n; ++i)
        all.emplace_back(plain_distance(&U[static_cast<std::size_t>(i) * z.m], q.data(), z.m), i);
      std::sort(all.begin(), all.end());
      // The first `sorted` in order, then the rest of the k nearest as a set.
      for (int j = 0; j < sorted; ++j) {
        ASSERT_EQ(rows[j], all[j].second) << "n " << z.n << " query " << query << " j " << j;
        ASSERT_EQ(bits(dist[j]), bits(all[j].first));
      }
      std::vector<std::pair<double, int>> rest;
      for (int j = sorted; j < z.k; ++j) rest.emplace_back(dist[j], rows[j]);
      std::sort(rest.begin(), rest.end());
      for (int j = sorted; j < z.k; ++j) {
        ASSERT_EQ(rest[j - sorted].second, all[j].second) << "n " << z.n << " query " << query;
        ASSERT_EQ(bits(rest[j - sorted].first), bits(all[j].first));
      }
    }
    L::kd_free(&tree);
  }
}

// Runs that all coincide: every distance the same, in pools past their
// cut-back size; the nearest are then the first rows, in order.
TEST(LocalNearest, EqualDistancesGiveTheFirstRowsInOrder) {
  for (int n : {700, 3000}) {
    const int m = 3, k = n / 3;
    std::vector<double> X(static_cast<std::size_t>(n) * m, 0.25), root(m, 1.0);
    L::KdTree tree;
    ASSERT_TRUE(L::kd_build(&tree, X.data(), n, m, root.data()));
    std::vector<int> stack(L::kd_stack_size(tree)), rows(k);
    std::vector<double> gap(L::kd_stack_size(tree)), dist(k);
    std::vector<L::KdPair> pool(L::kd_pool_size(k));
    for (int sorted : {1, k / 2, k}) {
      const double q[3] = {0.5, 0.0, 1.0};
      L::kd_nearest(tree, q, k, sorted, rows.data(), dist.data(), stack.data(), gap.data(),
                    pool.data());
      std::vector<int> got(rows);
      std::sort(got.begin() + sorted, got.end());
      for (int j = 0; j < k; ++j) ASSERT_EQ(got[j], j) << "n " << n << " sorted " << sorted;
    }
    L::kd_free(&tree);
  }
}

// The selection re-solved from scratch at every step: the design's factor by
// the row-by-row Cholesky, each candidate's solve in full.
struct Plain {
  // Candidate indices in the order they joined. There are fewer than size when the candidates run
  // out.
  std::vector<int> picks;
  std::vector<int> aside_at;  // per candidate: the design's size when set aside, or -1
};

// With dev, a pick past the seeds whose innovation (dev_p less its
// prediction from the design, over the root of its denominator) has a square
// above limit is set aside; the criterion never picks the excluded.
Plain plain_select(const std::vector<double>& C, int count, int m, const double* x, double nug,
                   int start, int size, const double* dev = nullptr, double limit = 0.0,
                   const unsigned char* excluded = nullptr) {
  const double kappa = 1.0 + nug;
  Plain out;
  out.aside_at.assign(count, -1);
  std::vector<char> taken(count, 0);
  int next_seed = 0;
  for (int j = 0; j < size; ++j) {
    const int n = j;
    // L of the design so far.
    std::vector<double> Lf(static_cast<std::size_t>(n) * n, 0.0);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < a; ++b) {
        const double k = plain_gauss(&C[out.picks[a] * m], &C[out.picks[b] * m], m);
        volatile double t = plain_less(k, &Lf[a * n], &Lf[b * n], b);
        Lf[a * n + b] = t / Lf[b * n + b];
      }
      volatile double t = plain_dot(&Lf[a * n], &Lf[a * n], a);
      Lf[a * n + a] = std::sqrt(kappa - t);
    }
    auto solve = [&](const double* p) {
      std::vector<double> v(n);
      for (int a = 0; a < n; ++a) {
        const double k = plain_gauss(&C[out.picks[a] * m], p, m);
        volatile double t = plain_less(k, &Lf[a * n], v.data(), a);
        v[a] = t / Lf[a * n + a];
      }
      return v;
    };
    const std::vector<double> w = solve(x);
    auto den_of = [&](int c) {
      const std::vector<double> v = solve(&C[c * m]);
      return std::make_pair(v, kappa - plain_dot(v.data(), v.data(), n));
    };
    int pick = -1;
    if (j < start)
      for (; next_seed < count && pick < 0; ++next_seed)
        if (!taken[next_seed] && den_of(next_seed).second > 0) pick = next_seed;
    if (pick < 0) {
      double best = 0.0;
      for (int c = 0; c < count; ++c) {
        if (taken[c] || (excluded != nullptr && excluded[c])) continue;
        const auto vd = den_of(c);
        if (!(vd.second > 0)) continue;
        volatile double num = plain_gauss(&C[c * m], x, m) - plain_dot(vd.first.data(), w.data(), n);
        volatile double sq = num * num;
        const double value = sq / vd.second;
        if (pick < 0 || value > best) {
          pick = c;
          best = value;
        }
      }
    }
    if (pick < 0) break;
    taken[pick] = 1;
    if (dev != nullptr && j >= start) {
      std::vector<double> z(n);
      for (int a = 0; a < n; ++a) {
        volatile double t = plain_dot(&Lf[a * n], z.data(), a);
        z[a] = (dev[out.picks[a]] - t) / Lf[a * n + a];
      }
      const auto vd = den_of(pick);
      volatile double resid = dev[pick] - plain_dot(vd.first.data(), z.data(), n);
      volatile double zp = resid / std::sqrt(vd.second);
      volatile double sq = zp * zp;
      if (sq > limit) {
        out.aside_at[pick] = n;
        --j;
        continue;
      }
    }
    out.picks.push_back(pick);
  }
  return out;
}

// The radix sort of (distance, row) pairs gives std::sort's order: few and
// many pairs, distances with many ties, spread over many binades, +0 and +Inf.
TEST(LocalNearest, PairSortIsTheOrderOfDistanceThenRow) {
  std::mt19937_64 rng(31);
  for (int count : {1, 5, 63, 64, 100, 1000, 2001}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<L::KdPair> pairs(count), spare(count);
      std::uniform_int_distribution<int> few(0, 9), row(0, 1 << 20);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      for (int i = 0; i < count; ++i) {
        double d = kind == 0   ? few(rng) * 0.125
                   : kind == 1 ? u(rng)
                               : std::ldexp(u(rng), few(rng) * 50 - 250);
        if (kind == 2 && i % 97 == 0) d = i % 2 == 0 ? 0.0 : HUGE_VAL;
        pairs[i].dist = d;
        pairs[i].row = kind == 0 ? row(rng) : i * 7919 % 100003;
      }
      std::vector<L::KdPair> want = pairs;
      std::sort(want.begin(), want.end(), [](const L::KdPair& a, const L::KdPair& b) {
        return a.dist < b.dist || (a.dist == b.dist && a.row < b.row);
      });
      L::sort_pairs(pairs.data(), count, spare.data());
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(bits(pairs[i].dist), bits(want[i].dist))
            << count << " kind " << kind << " at " << i;
        ASSERT_EQ(pairs[i].row, want[i].row) << count << " kind " << kind << " at " << i;
      }
    }
  }
}

TEST(LocalSelection, IncrementalSolvesGiveThePlainRe_solvesPicksAndEntries) {
  std::mt19937_64 rng(5);
  // limit > 0: the picks are checked against a response with a step in the
  // first coordinate a little away from the site on both sides (dev), with
  // that limit on z^2; mask: every third candidate is excluded.
  struct Size {
    int count, m, start, size;
    double nug;
    bool grid;
    double limit;
    bool mask;
  };
  const Size sizes[] = {{40, 2, 1, 12, 1e-6, false, 0, false},
                        {120, 4, 6, 30, 1e-4, false, 0, false},
                        {60, 1, 3, 25, 1e-3, false, 0, false},
                        {50, 2, 6, 20, 1e-6, true, 0, false},
                        {8, 3, 8, 8, 1e-6, false, 0, false},
                        {120, 2, 4, 30, 1e-6, false, 16, false},
                        {200, 3, 6, 40, 1e-4, false, 9, false},
                        {60, 1, 2, 30, 1e-3, false, 1, false},
                        {90, 2, 3, 25, 1e-6, false, 0, true},
                        {150, 2, 4, 30, 1e-6, false, 16, true}};
  int set_aside = 0;
  for (const Size& z : sizes) {
    std::vector<double> C = points(rng, z.count, z.m, z.grid);
    for (auto& v : C) v = v * 3.0;  // ranges of about a third of the spread
    std::vector<double> x = points(rng, 1, z.m, false);
    for (auto& v : x) v = v * 3.0;
    std::vector<double> dev;
    for (int c = 0; c < z.count; ++c) {
      const double* u = &C[static_cast<std::size_t>(c) * z.m];
      dev.push_back(std::sin(u[0]) + (std::fabs(u[0] - x[0]) > 0.3 ? 0.5 : 0.0) - 0.3);
    }
    const bool check = z.limit > 0;
    std::vector<unsigned char> mask(z.count);
    for (int c = 0; c < z.count; ++c) mask[c] = c % 3 == 1;
    const unsigned char* excluded = z.mask ? mask.data() : nullptr;
    std::vector<double> work(L::selection_doubles(z.count, z.size));
    std::vector<unsigned char> taken(z.count);
    const std::size_t V = L::selection_block(z.count, z.size);
    const std::size_t S = L::selection_stride(z.count);
    std::vector<double> Ct(C.size());
    for (int c = 0; c < z.count; ++c)
      for (int k = 0; k < z.m; ++k) Ct[c + k * z.count] = C[c * z.m + k];
    // Every other case gives the correlations of the first size candidates
    // with all, which the picks among them take.
    const bool give = (&z - sizes) % 2 == 1;
    std::vector<double> known(static_cast<std::size_t>(z.count) * z.size);
    for (int p = 0; give && p < z.size; ++p)
      gp_correlation_columns(CORVANE_GAUSS, Ct.data(), z.count, z.count, z.m,
                             &C[static_cast<std::size_t>(p) * z.m], 1.0,
                             &known[static_cast<std::size_t>(p) * z.count]);
    const L::Selection s{CORVANE_GAUSS, z.m, z.count, C.data(), Ct.data(), x.data(), z.nug, z.start,
                         z.size, work.data(), work.data() + V, work.data() + V + S,
                         work.data() + V + 2 * S, work.data() + V + 3 * S,
                         taken.data(), check ? dev.data() : nullptr, z.limit,
                         work.data() + V + 3 * S + z.size, excluded,
                         give ? known.data() : nullptr, give ? z.size : 0};
    std::vector<int> picks(z.size);
    const int got = L::select_design(s, picks.data());
    const Plain want = plain_select(C, z.count, z.m, x.data(), z.nug, z.start, z.size,
                                    check ? dev.data() : nullptr, z.limit, excluded);
    ASSERT_EQ(got, static_cast<int>(want.picks.size()));
    for (int j = 0; j < got; ++j) ASSERT_EQ(picks[j], want.picks[j]) << "step " << j;
    if (check) {
      const Plain free = plain_select(C, z.count, z.m, x.data(), z.nug, z.start, z.size,
                                      nullptr, 0.0, excluded);
      set_aside += free.picks != want.picks;
    }
    // Past the seeds, no excluded candidate joins.
    for (int j = z.start; z.mask && j < got; ++j) ASSERT_FALSE(mask[picks[j]]) << "step " << j;
    // Each candidate's kept solve is the plain solve against the design's
    // first entries: as many as the design had when it joined or was set
    // aside, else size - 1.
    const int n = got;
    std::vector<double> Lf(static_cast<std::size_t>(n) * n, 0.0);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < a; ++b) {
        const double k = plain_gauss(&C[picks[a] * z.m], &C[picks[b] * z.m], z.m);
        volatile double t = plain_less(k, &Lf[a * n], &Lf[b * n], b);
        Lf[a * n + b] = t / Lf[b * n + b];
      }
      volatile double t = plain_dot(&Lf[a * n], &Lf[a * n], a);
      Lf[a * n + a] = std::sqrt((1.0 + z.nug) - t);
    }
    for (int c = 0; c < z.count; ++c) {
      int len = want.aside_at[c] >= 0 ? want.aside_at[c] : n - 1;
      for (int j = 0; j < n; ++j)
        if (picks[j] == c) len = j;
      std::vector<double> v(len);
      for (int a = 0; a < len; ++a) {
        const double k = plain_gauss(&C[picks[a] * z.m], &C[c * z.m], z.m);
        volatile double t = plain_less(k, &Lf[a * n], v.data(), a);
        v[a] = t / Lf[a * n + a];
        ASSERT_EQ(bits(L::selection_solves(work.data())[L::selection_entry(z.size, a, c)]),
                  bits(v[a]))
            << "candidate " << c << " entry " << a;
      }
    }
  }
  // The checks set picks aside in every case that has them.
  EXPECT_EQ(set_aside, 4);
}

// One step of the selection on every path against its plain form, lane by
// lane: the new entries, the running sums, den and value to the bit, and the
// largest open value with its first holder, on values with ties, NaNs and
// shut or not positive lanes, for any number of earlier entries.
TEST(LocalSelection, StepOnEveryPathIsItsPlainForm) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  struct Case {
    int count, j;
    bool fitted;
    int ties;  // 0: none; 1: values in a few levels; 2: all equal
  };
  const Case cases[] = {{1, 0, true, 0},   {31, 3, true, 0},  {64, 12, false, 1},
                        {100, 1, true, 2}, {250, 40, true, 1}, {97, 25, false, 0}};
  const int paths[] = {ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512};
  for (const Case& z : cases) {
    const int size = z.j + 1;
    const int rows = static_cast<int>(L::selection_stride(z.count));
    std::vector<double> block(L::selection_block(z.count, size));
    double* V0 = L::selection_solves(block.data());
    std::vector<double> vp(size), from(rows), kx(rows), norm0(rows), along0(rows), fitted0(rows),
        shut(rows);
    for (int k = 0; k < z.j; ++k) {
      vp[k] = u(rng);
      for (int c = 0; c < rows; ++c) V0[L::selection_entry(size, k, c)] = c < z.count ? u(rng) : 0.0;
    }
    for (int c = 0; c < rows; ++c) {
      const bool real = c < z.count;
      from[c] = real ? u(rng) : 0.0;
      kx[c] = real ? u(rng) : 0.0;
      norm0[c] = real ? 0.5 * std::fabs(u(rng)) : 0.0;
      along0[c] = real ? u(rng) : 0.0;
      fitted0[c] = real ? u(rng) : 0.0;
      shut[c] = !real || c % 7 == 3 ? 1.0 : 0.0;
    }
    // A few lanes with den not positive, and a NaN among the values.
    if (z.count > 20) norm0[5] = 2.0;
    if (z.count > 20) kx[9] = std::nan("");
    double kappa = 1.0 + 1e-6;
    if (z.ties == 1)  // values from few distinct sums: equal ones on many lanes
      for (int c = 0; c < z.count; ++c) {
        kx[c] = (c % 4) * 0.25;
        along0[c] = 0.0;
        norm0[c] = 0.25;
      }
    if (z.ties == 2) {
      for (int c = 0; c < z.count; ++c) {
        kx[c] = 0.5;
        along0[c] = 0.0;
        norm0[c] = 0.0;
        from[c] = 0.0;
        for (int k = 0; k < z.j; ++k) V0[L::selection_entry(size, k, c)] = 0.0;
      }
    }
    const double piv = 0.75, ex = 0.3, zp = -0.2;
    // The plain form.
    std::vector<double> e(rows), norm(norm0), along(along0), fitted(fitted0), den(rows), value(rows);
    L::StepBest want{-HUGE_VAL, -1};
    for (int c = 0; c < rows; ++c) {
      double x = from[c];
      for (int k = 0; k < z.j; ++k) {
        volatile double p = V0[L::selection_entry(size, k, c)] * vp[k];
        x = x - p;
      }
      volatile double q = x / piv;
      e[c] = q;
      volatile double p2 = e[c] * e[c];
      norm[c] = norm[c] + p2;
      volatile double p3 = e[c] * ex;
      along[c] = along[c] + p3;
      volatile double p4 = e[c] * zp;
      if (z.fitted) fitted[c] = fitted[c] + p4;
      den[c] = kappa - norm[c];
      volatile double num = kx[c] - along[c];
      volatile double sq = num * num;
      value[c] = sq / den[c];
      const bool open = shut[c] == 0.0 && den[c] > 0;
      if (open && value[c] > want.top) {
        want.top = value[c];
        want.at = c;
      }
    }
    for (int path : paths) {
      std::vector<double> blk(block), n2(norm0), a2(along0), f2(fitted0), d2(rows), v2(rows);
      double* V = blk.data() + (V0 - block.data());
      const L::Step st{V,   static_cast<std::ptrdiff_t>(L::kSelectionTile) * size,
                       z.j, vp.data(), from.data(), rows, piv, ex, zp, kx.data(), kappa,
                       n2.data(), a2.data(), z.fitted ? f2.data() : nullptr, d2.data(), v2.data(),
                       shut.data()};
      const L::StepBest got = L::select_step(path, st);
      ASSERT_EQ(got.at, want.at) << "path " << path << " count " << z.count;
      ASSERT_EQ(bits(got.top), bits(want.top)) << "path " << path;
      for (int c = 0; c < rows; ++c) {
        ASSERT_EQ(bits(V[L::selection_entry(size, z.j, c)]), bits(e[c])) << "lane " << c;
        ASSERT_EQ(bits(n2[c]), bits(norm[c])) << "lane " << c;
        ASSERT_EQ(bits(a2[c]), bits(along[c])) << "lane " << c;
        ASSERT_EQ(bits(f2[c]), bits(z.fitted ? fitted[c] : fitted0[c])) << "lane " << c;
        ASSERT_EQ(bits(d2[c]), bits(den[c])) << "lane " << c;
        ASSERT_EQ(bits(v2[c]), bits(value[c])) << "lane " << c;
        for (int k = 0; k < z.j; ++k)
          ASSERT_EQ(bits(V[L::selection_entry(size, k, c)]),
                    bits(V0[L::selection_entry(size, k, c)]));
      }
    }
  }
}

TEST(LocalFit, GradientMatchesDifferencesOfTheObjectiveForEveryFamily) {
  std::mt19937_64 rng(3);
  const int n = 25, m = 3;
  std::vector<double> X = points(rng, n, m, false);  // used as row-major here
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = std::sin(4 * X[i * m]) + X[i * m + 1] * X[i * m + 2];
  std::vector<double> work(L::fit_doubles(n, m));
  for (int family : {CORVANE_GAUSS, CORVANE_MATERN5_2, CORVANE_MATERN3_2}) {
    const L::Design D{family, n, m, X.data(), y.data()};
    double d[m] = {0.3, 0.8, 2.0};
    const double nug = 1e-3;
    double g[m + 1];
    const double f = L::objective(D, d, nug, g, work.data());
    ASSERT_TRUE(std::isfinite(f));
    for (int k = 0; k <= m; ++k) {
      const double h = 1e-5;
      double dp[m], dm[m];
      std::copy(d, d + m, dp);
      std::copy(d, d + m, dm);
      double np = nug, nm = nug;
      if (k < m) {
        dp[k] = d[k] * std::exp(h);
        dm[k] = d[k] * std::exp(-h);
      } else {
        np = nug * std::exp(h);
        nm = nug * std::exp(-h);
      }
      const double fd = (L::objective(D, dp, np, nullptr, work.data()) -
                         L::objective(D, dm, nm, nullptr, work.data())) / (2 * h);
      EXPECT_NEAR(g[k], fd, 1e-5 * (1 + std::fabs(fd))) << "family " << family << " k " << k;
    }
    // The fit moves downhill and stays in its box.
    const double lower[m + 1] = {std::log(0.01), std::log(0.01), std::log(0.01), std::log(1e-6)};
    const double upper[m + 1] = {std::log(10.0), std::log(10.0), std::log(10.0), std::log(1.0)};
    const L::Box box{true, true, lower, upper, 20, nullptr, nullptr};
    double nf = nug;
    L::fit_local(D, box, d, &nf, work.data());
    EXPECT_LT(L::objective(D, d, nf, nullptr, work.data()), f);
    for (int k = 0; k < m; ++k) {
      EXPECT_GE(std::log(d[k]), lower[k] - 1e-12);
      EXPECT_LE(std::log(d[k]), upper[k] + 1e-12);
    }
  }
}

TEST(LocalFit, PriorPullsTheEstimateToItsCentreAndNoneOfZeroWeightChangesTheBits) {
  // Noisy runs on one line in two inputs.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0.0, 0.05);
  const int n = 40, m = 2;
  std::vector<double> X(n * m), y(n);
  for (int i = 0; i < n; ++i) {
    X[i * m] = 0.02 * i;
    X[i * m + 1] = 0.5;
    y[i] = std::sin(3 * X[i * m]) + noise(rng);
  }
  std::vector<double> work(L::fit_doubles(n, m));
  const L::Design D{CORVANE_GAUSS, n, m, X.data(), y.data()};
  const double lower[m + 1] = {std::log(0.002), std::log(0.002), std::log(1e-10)};
  const double upper[m + 1] = {std::log(20.0), std::log(20.0), std::log(1.0)};
  const double centre[m + 1] = {std::log(0.2), std::log(0.2), std::log(1e-3)};
  const double zero[m + 1] = {0.0, 0.0, 0.0};
  const double strong[m + 1] = {1e6, 1e6, 1e6};
  const double some[m + 1] = {2.0, 2.0, 2.0};
  auto fit = [&](const double* c, const double* w, double* d, double* nug) {
    d[0] = d[1] = 0.2;
    *nug = 1e-3;
    const L::Box box{true, true, lower, upper, 20, c, w};
    L::fit_local(D, box, d, nug, work.data());
  };
  double d0[m], n0, d1[m], n1, d2[m], n2, d3[m], n3;
  fit(nullptr, nullptr, d0, &n0);
  fit(centre, zero, d1, &n1);
  EXPECT_EQ(std::memcmp(d0, d1, sizeof d0), 0);
  EXPECT_EQ(std::memcmp(&n0, &n1, sizeof n0), 0);
  fit(centre, strong, d2, &n2);
  for (int k = 0; k < m; ++k) EXPECT_NEAR(std::log(d2[k]), centre[k], 1e-4);
  EXPECT_NEAR(std::log(n2), centre[m], 1e-4);
  // A prior of some weight: the range along the line ends between the
  // centre and the estimate without a prior (which moved well away), and
  // the one across it, which the runs say nothing about, stays.
  fit(centre, some, d3, &n3);
  const double free_off = std::log(d0[0]) - centre[0], held_off = std::log(d3[0]) - centre[0];
  EXPECT_GT(std::fabs(free_off), 0.5);
  EXPECT_GT(held_off * free_off, 0.0);
  EXPECT_LT(std::fabs(held_off), 0.8 * std::fabs(free_off));
  EXPECT_EQ(d3[1], 0.2);
}

TEST(LocalFit, ScreenFlagsThePointsThatThePredictionPutsBeyondTheLimit) {
  std::mt19937_64 rng(9);
  const int n = 30, m = 2, count = 200;
  std::vector<double> X = points(rng, n, m, false);  // row-major here
  std::vector<double> y(n);
  auto f = [](const double* u) { return std::sin(3 * u[0]) + u[1] * u[1]; };
  for (int i = 0; i < n; ++i) y[i] = f(&X[i * m]);
  const double d[m] = {0.2, 0.5};
  const double nug = 1e-6;
  // Points over a wider box, their responses with a step beyond x1 = 0.8.
  std::vector<double> P = points(rng, count, m, false), U(count * m), yp(count);
  for (int c = 0; c < count; ++c) {
    for (int k = 0; k < m; ++k) {
      P[c * m + k] = P[c * m + k] * 1.4 - 0.2;
      U[c * m + k] = P[c * m + k] / std::sqrt(d[k]);
    }
    yp[c] = f(&P[c * m]) + (P[c * m] > 0.8 ? 0.3 : 0.0);
  }
  const L::Design D{CORVANE_GAUSS, n, m, X.data(), y.data()};
  std::vector<double> work(L::fit_doubles(n, m, count));
  std::vector<unsigned char> out(count, 7);
  double mu = 0.0, tau2 = 0.0;
  const double limit = 16.0;
  std::vector<double> Ut(U.size());  // the screen takes its points by columns
  for (int c = 0; c < count; ++c)
    for (int k = 0; k < m; ++k) Ut[c + k * count] = U[c * m + k];
  ASSERT_TRUE(L::screen_local(D, d, nug, Ut.data(), yp.data(), count, limit, out.data(), &mu,
                              &tau2, work.data()));
  ASSERT_GT(tau2, 0.0);
  int flagged = 0, kept = 0;
  for (int c = 0; c < count; ++c) {
    double mean, var, scale;
    ASSERT_TRUE(L::predict_local(D, d, nug, &P[c * m], &mean, &var, &scale, work.data()));
    ASSERT_EQ(bits(scale), bits(tau2));
    const double z2 = (yp[c] - mean) * (yp[c] - mean) / (var + tau2 * nug);
    if (std::fabs(z2 / limit - 1.0) < 1e-6) continue;
    ASSERT_EQ(out[c], z2 > limit ? 1 : 0) << "point " << c;
    flagged += out[c];
    kept += 1 - out[c];
  }
  EXPECT_GT(flagged, 0);
  EXPECT_GT(kept, 0);
}

// Owns the storage that problem_of hands out as bare pointers, so a Call must outlive the problems
// made from it.
struct Call {
  std::vector<double> X, y, Xnew, d, lower, upper;
  int n, m, sites;
};

Call make_call(int n, int m, int sites) {
  std::mt19937_64 rng(17);
  // The elements of a braced list are evaluated in order, so X is drawn before Xnew and the fixed
  // seed gives the same data at each call.
  Call c{points(rng, n, m, false), {}, points(rng, sites, m, false), {}, {}, {}, n, m, sites};
  c.y.resize(n);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int k = 0; k < m; ++k) s += std::sin(3 * c.X[i + static_cast<std::size_t>(k) * n] + k);
    c.y[i] = s;
  }
  for (int k = 0; k < m; ++k) {
    c.d.push_back(0.2 + 0.1 * k);
    c.lower.push_back(std::log(0.002));
    c.upper.push_back(std::log(20.0));
  }
  // The nugget's bounds come after the m ranges, also as logs: 1e-6 up to 1, whose log is 0. The
  // starting nugget of 1e-5 in problem_of lies inside them.
  c.lower.push_back(std::log(1e-6));
  c.upper.push_back(0.0);
  return c;
}

L::Problem problem_of(const Call& c, int method, int threads) {
  return L::Problem{c.n,  c.m,  c.X.data(), c.y.data(), c.sites, c.Xnew.data(),
                    20,   150,  4,          CORVANE_GAUSS, method, c.d.data(),
                    1e-5, true, true,       c.lower.data(), c.upper.data(), nullptr, nullptr, 8, 2,
                    threads};
}

TEST(LocalRun, EveryThreadCountGivesTheSameBits) {
  const Call c = make_call(3000, 3, 61);
  for (int method : {L::LOCAL_ALC, L::LOCAL_NN}) {
    std::vector<double> mean1(c.sites), var1(c.sites), d1(c.sites * c.m), nug1(c.sites);
    std::vector<double> tau21(c.sites);
    std::vector<int> rows1(c.sites * 20);
    const L::Problem p1 = problem_of(c, method, 1);
    ASSERT_TRUE(L::local_run(p1, {mean1.data(), var1.data(), rows1.data(), d1.data(),
                                  nug1.data(), tau21.data()}, nullptr));
    for (int i = 0; i < c.sites; ++i) {
      ASSERT_TRUE(std::isfinite(mean1[i]));
      ASSERT_GE(var1[i], 0.0);
      ASSERT_GE(tau21[i], var1[i]);
    }
    for (int threads : {2, 3, 8}) {
      std::vector<double> mean(c.sites), var(c.sites), d(c.sites * c.m), nug(c.sites);
      std::vector<double> tau2(c.sites);
      std::vector<int> rows(c.sites * 20);
      const L::Problem p = problem_of(c, method, threads);
      ASSERT_TRUE(L::local_run(p, {mean.data(), var.data(), rows.data(), d.data(), nug.data(),
                                   tau2.data()}, nullptr));
      for (int i = 0; i < c.sites; ++i) {
        ASSERT_EQ(bits(mean[i]), bits(mean1[i]));
        ASSERT_EQ(bits(var[i]), bits(var1[i]));
        ASSERT_EQ(bits(nug[i]), bits(nug1[i]));
        ASSERT_EQ(bits(tau2[i]), bits(tau21[i]));
      }
      ASSERT_EQ(rows, rows1);
      for (std::size_t i = 0; i < d.size(); ++i) ASSERT_EQ(bits(d[i]), bits(d1[i]));
    }
  }
}

struct Stopper {
  int calls;
  int at;
};

void stop_at(void* ctx, double) {
  Stopper& s = *static_cast<Stopper*>(ctx);
  // The count goes up before the test, so at = 1 raises on the first poll. The test then expects
  // calls to be still 1, meaning that nothing polled again after the error.
  if (++s.calls == s.at) fake_host::raise();
}

TEST(LocalRun, TheSupervisorsErrorStopsEveryThreadAndReleasesAll) {
  const Call c = make_call(2000, 2, 200);
  std::vector<double> mean(c.sites), var(c.sites);
  for (int threads : {1, 4}) {
    // The first poll raises: the main thread polls after each site of its
    // own, and under valgrind the others may take all but one of them.
    Stopper s{0, 1};
    const corvane::Supervisor sup{stop_at, &s};
    const L::Problem p = problem_of(c, L::LOCAL_ALC, threads);
    const L::Result r{mean.data(), var.data(), nullptr, nullptr, nullptr, nullptr};
    fake_host::reset();
    EXPECT_TRUE(fake_host::call([&] { L::local_run(p, r, &sup); }));
    EXPECT_EQ(s.calls, 1);
    // The call can be made again at once: the pool was given back.
    ASSERT_TRUE(L::local_run(p, r, nullptr));
  }
}

}  // namespace
