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
  if (!(spread > 0)) return;  // all its points coincide: a leaf
  const int mid = lo + (hi - lo) / 2;
  std::nth_element(t.row + lo, t.row + mid, t.row + hi, ByCoordinate{b.tmp, m, widest});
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
// point's.
double box_distance(const double* q, const double* box, int m) {
  const double* low = box;
  const double* high = box + m;
  double s = 0.0;
  for (int c = 0; c < m; ++c) {
    double t = 0.0;
    if (q[c] < low[c]) t = low[c] - q[c];
    else if (q[c] > high[c]) t = q[c] - high[c];
    add_product(s, t, t);
  }
  return s;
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
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t c = 0; c < M; ++c)
      t->u[i * M + c] = tmp[static_cast<std::size_t>(t->row[i]) * M + c];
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

int kd_stack_size(const KdTree& t) { return 2 * (t.child[t.nodes] + 2); }

int kd_pool_size(int k) { return 2 * k + 1; }

// A distance that is not negative and not NaN orders as its bits do, read as
// an unsigned integer (+0 lowest, +Inf highest): a stable radix sort by the
// bits' bytes from the lowest (passes whose byte all pairs share are left
// out), then each run of equal distances by row.
void sort_pairs(KdPair* pairs, int count, KdPair* spare) {
  if (count < 64) {
    std::sort(pairs, pairs + count, PairBefore{});
    return;
  }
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

// The pool gathers every point met that is before the bound, the k-th best
// pair of the pool when it was last cut back (none until it first holds k):
// a point after it cannot be among the k nearest, nor can any point of a
// node whose box lies farther than its distance. When the pool fills, its
// k best are kept and the bound tightens to the k-th of them.
void kd_nearest(const KdTree& t, const double* q, int k, int sorted, int* rows, double* dist,
                int* stack, double* gap, KdPair* pool) {
  const int m = t.m;
  const int cap = kd_pool_size(k);
  int count = 0, top = 0;
  bool bounded = false;
  double bound = 0.0;
  int bound_row = 0;
  // The stack holds nodes with the distances to their boxes, formed once,
  // when the node is pushed; the bound may have tightened since.
  if (t.nodes > 0) {
    stack[top] = 0;
    gap[top++] = 0.0;
  }
  while (top > 0) {
    --top;
    const int id = stack[top];
    if (bounded && gap[top] > bound) continue;
    const int first = t.child[id];
    if (first < 0) {
      const int e = t.end[id];
      for (int i = t.begin[id]; i < e; ++i) {
        const double s = square_distance(t.u + static_cast<std::size_t>(i) * m, q, m);
        const int r = t.row[i];
        if (bounded && !before(s, r, bound, bound_row)) continue;
        pool[count].dist = s;
        pool[count].row = r;
        ++count;
        if (!bounded && count == k) {
          // The k-th best so far is the largest of the first k.
          int worst = 0;
          for (int j = 1; j < k; ++j)
            if (before(pool[worst].dist, pool[worst].row, pool[j].dist, pool[j].row)) worst = j;
          bound = pool[worst].dist;
          bound_row = pool[worst].row;
          bounded = true;
        } else if (count == cap) {
          std::nth_element(pool, pool + (k - 1), pool + count, PairBefore{});
          bound = pool[k - 1].dist;
          bound_row = pool[k - 1].row;
          count = k;
        }
      }
      continue;
    }
    // The nearer child is taken first: pushed last.
    const double* b0 = t.box + static_cast<std::size_t>(first) * 2 * m;
    const double* b1 = b0 + 2 * m;
    const double g0 = box_distance(q, b0, m), g1 = box_distance(q, b1, m);
    const bool second_nearer = g1 < g0;
    // A child already beyond the bound is not pushed.
    const double far = second_nearer ? g0 : g1, near = second_nearer ? g1 : g0;
    if (!(bounded && far > bound)) {
      stack[top] = second_nearer ? first : first + 1;
      gap[top++] = far;
    }
    if (!(bounded && near > bound)) {
      stack[top] = second_nearer ? first + 1 : first;
      gap[top++] = near;
    }
  }
  if (count > k) {
    std::nth_element(pool, pool + (k - 1), pool + count, PairBefore{});
    count = k;
  }
  if (sorted < count) {
    std::nth_element(pool, pool + (sorted - 1), pool + count, PairBefore{});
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
