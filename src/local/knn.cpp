#include "fpstrict.h"

#include "local/knn.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "family/correlation.h"

namespace corvane {
namespace local {
namespace {

struct Builder {
  KdTree* t;
  const double* tmp;  // scaled coordinates in X's row order
  int depth;
};

// Orders rows by one coordinate, then by row: a total order, so the split is
// the same on every run.
struct ByCoordinate {
  const double* u;
  int m, c;
  bool operator()(int a, int b) const {
    const double x = u[static_cast<std::size_t>(a) * m + c];
    const double y = u[static_cast<std::size_t>(b) * m + c];
    return x < y || (x == y && a < b);
  }
};

// Node id holds positions lo .. hi - 1; its two children, if it splits, get
// the next two free ids.
void fill(Builder& b, int id, int lo, int hi, int level) {
  KdTree& t = *b.t;
  const int m = t.m;
  if (level > b.depth) b.depth = level;
  t.begin[id] = lo;
  t.end[id] = hi;
  t.child[id] = -1;
  double* low = t.box + static_cast<std::size_t>(id) * 2 * m;
  double* high = low + m;
  for (int c = 0; c < m; ++c) {
    // The box starts as the first point, so a node must hold at least one position: the root is
    // filled only for n > 0, and a split leaves both halves non-empty.
    low[c] = b.tmp[static_cast<std::size_t>(t.row[lo]) * m + c];
    high[c] = low[c];
  }
  for (int i = lo + 1; i < hi; ++i) {
    const double* x = b.tmp + static_cast<std::size_t>(t.row[i]) * m;
    for (int c = 0; c < m; ++c) {
      if (x[c] < low[c]) low[c] = x[c];
      if (x[c] > high[c]) high[c] = x[c];
    }
  }
  if (hi - lo <= kLeafSize) return;
  int widest = 0;
  double spread = high[0] - low[0];
  for (int c = 1; c < m; ++c)
    if (high[c] - low[c] > spread) {
      spread = high[c] - low[c];
      widest = c;
    }
  // The negated test also makes a leaf when the spread is NaN.
  if (!(spread > 0)) return;  // all its points coincide: a leaf
  // With 13 positions the halves get 6 and 7, so a split never makes a node of fewer than
  // kLeafSize / 2 points.
  const int mid = lo + (hi - lo) / 2;
  std::nth_element(t.row + lo, t.row + mid, t.row + hi, ByCoordinate{b.tmp, m, widest});
  // Both ids are reserved before the recursion, because the first child's descendants take the ids
  // that follow; child can then store one id for the pair.
  const int first = t.nodes;
  t.nodes += 2;
  t.child[id] = first;
  fill(b, first, lo, mid, level + 1);
  fill(b, first + 1, mid, hi, level + 1);
}

// The order of (distance, row) pairs: a before b. A total order on the
// points (rows are distinct), so the k smallest pairs are one set in one
// order however they are found.
inline bool before(double da, int ra, double db, int rb) {
  return da < db || (da == db && ra < rb);
}

struct PairBefore {
  bool operator()(const KdPair& a, const KdPair& b) const {
    return before(a.dist, a.row, b.dist, b.row);
  }
};

// The squared distance of q to a node's box, as square_distance forms a
// point's: the gap below the box, above it, or 0 inside (chosen, not
// branched on).
double box_distance(const double* q, const double* box, int m) {
  const double* low = box;
  const double* high = box + m;
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    const double below = low[c] - q[c], above = q[c] - high[c];
    double t = q[c] < low[c] ? below : 0.0;
    t = q[c] > high[c] ? above : t;
    add_product(s, t, t);
  }
  return s;
}

// The squared distances to q of the n0 points from position i0 of the leaf
// of positions b .. e - 1 (u by coordinates within the leaf), each formed as
// square_distance forms it: the points side by side, in pairs in the lanes
// of the baseline's vectors, four at a time.
typedef double Pair2 __attribute__((vector_size(2 * sizeof(double)), aligned(sizeof(double)),
                                    may_alias));

inline void leaf_distances(const KdTree& t, int b, int e, int i0, int n0, const double* q,
                           double* near) {
  const int m = t.m;
  const std::size_t len = static_cast<std::size_t>(e - b);
  const double* u = t.u + static_cast<std::size_t>(b) * m + (i0 - b);
  int i = 0;
  for (; i + 4 <= n0; i += 4) {
    Pair2 s0 = Pair2{} + 0.0, s1 = s0;
    for (int c = 0; c < m; ++c) {
      const double* uc = u + static_cast<std::size_t>(c) * len + i;
      const Pair2 d0 = *reinterpret_cast<const Pair2*>(uc) - q[c];
      const Pair2 d1 = *reinterpret_cast<const Pair2*>(uc + 2) - q[c];
      Pair2 p0 = d0 * d0;
      CORVANE_KEEP(p0);
      s0 = s0 + p0;
      Pair2 p1 = d1 * d1;
      CORVANE_KEEP(p1);
      s1 = s1 + p1;
    }
    *reinterpret_cast<Pair2*>(near + i) = s0;
    *reinterpret_cast<Pair2*>(near + i + 2) = s1;
  }
  for (; i < n0; ++i) {
    double s = 0.0;
    for (int c = 0; c < m; ++c) {
      const double d = u[static_cast<std::size_t>(c) * len + i] - q[c];
      add_product(s, d, d);
    }
    near[i] = s;
  }
}

// before() without a branch.
inline bool pair_before(const KdPair& a, const KdPair& b) {
  return (a.dist < b.dist) | ((a.dist == b.dist) & (a.row < b.row));
}

// Puts the pair of rank nth (from 0) of a[0..count) at a[nth], the pairs
// before it ahead of it and the others behind, as std::nth_element does (the
// order is total, so the same pairs; only their order on each side may
// differ): a quickselect whose partition moves every pair without a branch
// on the comparison, its order within each side fixed by the input.
void select_compare(KdPair* a, int count, int nth) {
  int lo = 0, hi = count;  // nth is in [lo, hi)
  for (int round = 0; hi - lo > 16; ++round) {
    if (round == 48) {  // a bad run of pivots: the library's worst case bound
      std::nth_element(a + lo, a + nth, a + hi, PairBefore{});
      return;
    }
    // The median of the first, middle and last as the pivot, at lo.
    const int mid = lo + (hi - lo) / 2;
    KdPair* x = a + lo;
    KdPair* y = a + mid;
    KdPair* z = a + hi - 1;
    if (pair_before(*y, *x)) std::swap(*x, *y);
    if (pair_before(*z, *y)) std::swap(*y, *z);
    if (pair_before(*y, *x)) std::swap(*x, *y);
    std::swap(*x, *y);
    const KdPair pivot = *x;
    KdPair* p = a + lo + 1;
    for (KdPair* r = a + lo + 1; r < a + hi; ++r) {
      const KdPair v = *r;
      const bool ahead = pair_before(v, pivot);
      *r = *p;
      *p = v;
      p += ahead;
    }
    const int at = static_cast<int>(p - a) - 1;
    std::swap(a[lo], a[at]);
    if (at == nth) return;
    if (nth < at) hi = at;
    else lo = at + 1;
  }
  std::sort(a + lo, a + hi, PairBefore{});
}

// A distance's bits read as an unsigned integer: for distances not negative
// and not NaN, in the distances' order.
inline std::uint64_t key_of(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// The buckets of count pairs' distances by their bits: the least key *lo,
// and the shift that cuts the keys' range into *buckets of at most 2^bits.
// False for a NaN or a negative distance (whose bits lie above +Inf's) and
// for a single distance throughout: those are left to comparisons.
bool key_buckets(const KdPair* a, int count, int bits, std::uint64_t* lo, int* shift,
                 int* buckets) {
  std::uint64_t least = key_of(a[0].dist), most = least;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t u = key_of(a[i].dist);
    least = u < least ? u : least;
    most = u > most ? u : most;
  }
  if (most > 0x7ff0000000000000u || least == most) return false;
  int sh = 0;
  while (((most - least) >> sh) >= (std::uint64_t{1} << bits)) ++sh;
  *lo = least;
  *shift = sh;
  *buckets = static_cast<int>((most - least) >> sh) + 1;
  return true;
}

// select_compare()'s result (the same pairs on each side; their order within
// a side its own) for count pairs, with spare holding count pairs of scratch:
// by the distances' bits, their range cut into at most 2048 buckets; the
// pairs of the buckets below the one that holds rank nth go first, those
// above it last, each side in the input's order, and the bucket itself is
// put in order as select_compare() would. A NaN, a negative distance or a
// single distance throughout leaves it all to select_compare().
void select_pairs(KdPair* a, int count, int nth, KdPair* spare) {
  constexpr int kBits = 11;
  if (count < 256) {
    select_compare(a, count, nth);
    return;
  }
  std::uint64_t lo;
  int shift, buckets;
  if (!key_buckets(a, count, kBits, &lo, &shift, &buckets)) {
    select_compare(a, count, nth);
    return;
  }
  int hist[1 << kBits];
  std::memset(hist, 0, static_cast<std::size_t>(buckets) * sizeof(int));
  for (int i = 0; i < count; ++i) ++hist[(key_of(a[i].dist) - lo) >> shift];
  int B = 0, below = 0;
  while (below + hist[B] <= nth) below += hist[B++];
  const std::uint64_t bucket = static_cast<std::uint64_t>(B);
  int low = 0, mid = below, high = below + hist[B];
  for (int i = 0; i < count; ++i) {
    const std::uint64_t b = (key_of(a[i].dist) - lo) >> shift;
    const bool lt = b < bucket, eq = b == bucket;
    const int at = lt ? low : eq ? mid : high;
    spare[at] = a[i];
    low += lt;
    mid += eq;
    high += !lt & !eq;
  }
  std::memcpy(a, spare, static_cast<std::size_t>(count) * sizeof(KdPair));
  select_compare(a + below, hist[B], nth - below);
}

}  // namespace

bool kd_build(KdTree* t, const double* X, int n, int m, const double* root) {
  *t = KdTree{n, m, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  const std::size_t max_nodes = 4 * (N / (kLeafSize / 2) + 1);
  double* tmp = static_cast<double*>(std::malloc((N * M > 0 ? N * M : 1) * sizeof(double)));
  t->u = static_cast<double*>(std::malloc((N * M > 0 ? N * M : 1) * sizeof(double)));
  t->row = static_cast<int*>(std::malloc((N > 0 ? N : 1) * sizeof(int)));
  t->begin = static_cast<int*>(std::malloc(max_nodes * sizeof(int)));
  t->end = static_cast<int*>(std::malloc(max_nodes * sizeof(int)));
  t->child = static_cast<int*>(std::malloc(max_nodes * sizeof(int)));
  t->box = static_cast<double*>(std::malloc(max_nodes * 2 * (M > 0 ? M : 1) * sizeof(double)));
  if (tmp == nullptr || t->u == nullptr || t->row == nullptr || t->begin == nullptr ||
      t->end == nullptr || t->child == nullptr || t->box == nullptr) {
    std::free(tmp);
    kd_free(t);
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    t->row[i] = static_cast<int>(i);
    for (std::size_t c = 0; c < M; ++c) tmp[i * M + c] = X[i + c * N] / root[c];
  }
  Builder b{t, tmp, 0};
  if (n > 0) {
    t->nodes = 1;
    fill(b, 0, 0, n, 0);
  }
  // Each leaf's points by coordinates: coordinate c of its point i (from
  // the leaf's first position b, of len) at u[b m + c len + i].
  for (int id = 0; id < t->nodes; ++id) {
    if (t->child[id] >= 0) continue;
    const std::size_t b = static_cast<std::size_t>(t->begin[id]);
    const std::size_t len = static_cast<std::size_t>(t->end[id]) - b;
    for (std::size_t i = 0; i < len; ++i)
      for (std::size_t c = 0; c < M; ++c)
        t->u[b * M + c * len + i] = tmp[static_cast<std::size_t>(t->row[b + i]) * M + c];
  }
  std::free(tmp);
  // The depth, kept in the unused slot past the last node's child.
  t->child[t->nodes] = b.depth;
  return true;
}

void kd_free(KdTree* t) {
  std::free(t->u);
  std::free(t->row);
  std::free(t->begin);
  std::free(t->end);
  std::free(t->child);
  std::free(t->box);
  t->u = nullptr;
  t->row = t->begin = t->end = t->child = nullptr;
  t->box = nullptr;
}

// Each pop of a node with children pushes at most two: the heap never holds
// more than one node more than the tree has nodes with children.
int kd_stack_size(const KdTree& t) { return t.nodes / 2 + 2; }

// The pool proper (2 k + 1 pairs), then as many of scratch for select_pairs.
int kd_pool_size(int k) { return 2 * (2 * k + 1); }

namespace {

// A distance that is not negative and not NaN orders as its bits do, read as
// an unsigned integer (+0 lowest, +Inf highest): a stable radix sort by the
// bits' bytes from the lowest (passes whose byte all pairs share are left
// out), then each run of equal distances by row.
void sort_by_bytes(KdPair* pairs, int count, KdPair* spare) {
  auto key = [](const KdPair& p) {
    std::uint64_t u;
    std::memcpy(&u, &p.dist, sizeof u);
    return u;
  };
  int hist[8][256] = {};
  for (int i = 0; i < count; ++i) {
    const std::uint64_t u = key(pairs[i]);
    for (int b = 0; b < 8; ++b) ++hist[b][(u >> (8 * b)) & 255u];
  }
  KdPair* from = pairs;
  KdPair* to = spare;
  const std::uint64_t first = key(pairs[0]);
  for (int b = 0; b < 8; ++b) {
    if (hist[b][(first >> (8 * b)) & 255u] == count) continue;
    int at[256];
    int sum = 0;
    for (int v = 0; v < 256; ++v) {
      at[v] = sum;
      sum += hist[b][v];
    }
    for (int i = 0; i < count; ++i) to[at[(key(from[i]) >> (8 * b)) & 255u]++] = from[i];
    std::swap(from, to);
  }
  if (from != pairs) std::memcpy(pairs, from, static_cast<std::size_t>(count) * sizeof(KdPair));
  for (int i = 0; i < count;) {
    int j = i + 1;
    while (j < count && pairs[j].dist == pairs[i].dist) ++j;
    if (j - i > 1)
      std::sort(pairs + i, pairs + j, [](const KdPair& a, const KdPair& b) { return a.row < b.row; });
    i = j;
  }
}

}  // namespace

// By the distances' bits (see sort_by_bytes): their range cut into at most
// 2048 buckets, the pairs spread to their buckets in one pass, then each
// bucket put in order by comparison, by insertion when it is small.
void sort_pairs(KdPair* pairs, int count, KdPair* spare) {
  constexpr int kBits = 11;
  if (count < 64) {
    std::sort(pairs, pairs + count, PairBefore{});
    return;
  }
  std::uint64_t lo;
  int shift, buckets;
  if (!key_buckets(pairs, count, kBits, &lo, &shift, &buckets)) {
    sort_by_bytes(pairs, count, spare);
    return;
  }
  int at[(1 << kBits) + 1];
  std::memset(at, 0, static_cast<std::size_t>(buckets + 1) * sizeof(int));
  for (int i = 0; i < count; ++i) ++at[((key_of(pairs[i].dist) - lo) >> shift) + 1];
  for (int b = 0; b < buckets; ++b) at[b + 1] += at[b];
  // at[b]: bucket b's first place; advanced as its pairs are placed, it ends
  // at the next bucket's first place.
  for (int i = 0; i < count; ++i) spare[at[(key_of(pairs[i].dist) - lo) >> shift]++] = pairs[i];
  int from = 0;
  for (int b = 0; b < buckets; ++b) {
    const int to = at[b];
    if (to - from > 16) {
      std::sort(spare + from, spare + to, PairBefore{});
    } else {
      for (int i = from + 1; i < to; ++i) {
        const KdPair v = spare[i];
        int j = i;
        for (; j > from && before(v.dist, v.row, spare[j - 1].dist, spare[j - 1].row); --j)
          spare[j] = spare[j - 1];
        spare[j] = v;
      }
    }
    from = to;
  }
  std::memcpy(pairs, spare, static_cast<std::size_t>(count) * sizeof(KdPair));
}

// The pool gathers every point met that is before the bound, the k-th best
// pair of the pool when it was last cut back (none until it first holds k):
// a point after it cannot be among the k nearest, nor can any point of a
// node whose box lies farther than its distance. When the pool fills, its
// k best are kept and the bound tightens to the k-th of them.
void kd_nearest(const KdTree& t, const double* q, int k, int sorted, int* rows, double* dist,
                int* stack, double* gap, KdPair* pool) {
  const int m = t.m;
  const int cap = 2 * k + 1;
  KdPair* spare = pool + cap;
  int count = 0, top = 0;
  bool bounded = false;
  double bound = 0.0;
  int bound_row = 0;
  // The heap holds nodes with the distances to their boxes, formed once,
  // when the node is pushed, the nearest box on top: the nodes are taken in
  // order of their distance, so the first k points met are near the k
  // nearest and the bound is tight early. Once the nearest box left lies
  // beyond the bound, so do all.
  auto push = [&](int id, double g) {
    int at = top++;
    while (at > 0) {
      const int up = (at - 1) / 2;
      if (!(g < gap[up])) break;
      stack[at] = stack[up];
      gap[at] = gap[up];
      at = up;
    }
    stack[at] = id;
    gap[at] = g;
  };
  auto pop = [&]() {
    const int id = stack[--top];
    const double g = gap[top];
    int at = 0;
    for (;;) {
      int down = 2 * at + 1;
      if (down >= top) break;
      if (down + 1 < top && gap[down + 1] < gap[down]) ++down;
      if (!(gap[down] < g)) break;
      stack[at] = stack[down];
      gap[at] = gap[down];
      at = down;
    }
    stack[at] = id;
    gap[at] = g;
  };
  if (t.nodes > 0) push(0, 0.0);
  while (top > 0) {
    if (bounded && gap[0] > bound) break;
    int id = stack[0];
    pop();
    // Down to a leaf by the nearer children, the farther ones to the heap.
    bool beyond = false;
    for (int first = t.child[id]; first >= 0; first = t.child[id]) {
      const double* b0 = t.box + static_cast<std::size_t>(first) * 2 * m;
      const double* b1 = b0 + 2 * m;
      const double g0 = box_distance(q, b0, m), g1 = box_distance(q, b1, m);
      const bool second_nearer = g1 < g0;
      const double far = second_nearer ? g0 : g1, near = second_nearer ? g1 : g0;
      // A child already beyond the bound is not taken.
      if (!(bounded && far > bound)) push(second_nearer ? first : first + 1, far);
      if (bounded && near > bound) {
        beyond = true;
        break;
      }
      id = second_nearer ? first + 1 : first;
    }
    if (beyond) continue;
    // A leaf: its points.
    const int b = t.begin[id], e = t.end[id];
    double near[kLeafSize];
    for (int i0 = b; i0 < e; i0 += kLeafSize) {
      const int n0 = e - i0 < kLeafSize ? e - i0 : kLeafSize;
      leaf_distances(t, b, e, i0, n0, q, near);
      for (int i = i0; i < i0 + n0; ++i) {
        const double s = near[i - i0];
        const int r = t.row[i];
        // Written in any case (the pool has room), kept only if before the
        // bound.
        pool[count].dist = s;
        pool[count].row = r;
        count += !bounded | (s < bound) | ((s == bound) & (r < bound_row));
        if (!bounded && count == k) {
          // The k-th best so far is the largest of the first k: without a
          // NaN, the largest distance and, of the pairs at it, the largest
          // row.
          double most = pool[0].dist;
          bool nan = false;
          for (int j = 0; j < k; ++j) {
            const double v = pool[j].dist;
            most = v > most ? v : most;
            nan = nan | (v != v);
          }
          if (!nan) {
            int last = -1;
            for (int j = 0; j < k; ++j) {
              const int r = pool[j].row;
              last = (pool[j].dist == most) & (r > last) ? r : last;
            }
            bound = most;
            bound_row = last;
          } else {
            int worst = 0;
            for (int j = 1; j < k; ++j)
              if (pair_before(pool[worst], pool[j])) worst = j;
            bound = pool[worst].dist;
            bound_row = pool[worst].row;
          }
          bounded = true;
        } else if (count == cap) {
          select_pairs(pool, count, k - 1, spare);
          bound = pool[k - 1].dist;
          bound_row = pool[k - 1].row;
          count = k;
        }
      }
    }
  }
  if (count > k) {
    select_pairs(pool, count, k - 1, spare);
    count = k;
  }
  if (sorted < count) {
    select_pairs(pool, count, sorted - 1, spare);
    std::sort(pool, pool + sorted, PairBefore{});
  } else {
    sort_pairs(pool, count, pool + count);  // count <= k: the pool has room
  }
  for (int j = 0; j < k; ++j) {
    dist[j] = pool[j].dist;
    rows[j] = pool[j].row;
  }
}

}  // namespace local
}  // namespace corvane
