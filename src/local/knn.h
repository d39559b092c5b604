// Exact k nearest neighbours of a query among n points, by squared Euclidean
// distance in scaled coordinates u_k = x_k / sqrt(d_k), from a k-d tree built
// once. Ties are broken by the row's index, so the answer is one set in one
// order, whatever the tree's shape: the k smallest (distance, row) pairs,
// ascending. A node is skipped only when the distance to its box exceeds the
// k-th best; that distance is formed like a point's (the same differences,
// squared and summed in increasing k from +0) from gaps no larger than any
// point's inside, so by the monotony of rounding it never exceeds the
// distance of a point in the box.
//
// Plain data: the tree's storage comes from malloc and goes with kd_free.
#ifndef CORVANE_LOCAL_KNN_H
#define CORVANE_LOCAL_KNN_H

namespace corvane {
namespace local {

struct KdTree {
  int n, m;
  double* u;      // n x m scaled coordinates in the tree's order, each leaf's points by
                  // coordinates: of the leaf from position b, of len points, its point
                  // i's coordinate c at u[b m + c len + i]
  int* row;       // the row of X at each position of the tree's order
  int nodes;
  int* begin;     // per node: its positions begin .. end - 1
  int* end;
  int* child;     // per node: its first child (the second follows); -1 at a leaf
  double* box;    // per node: m lower then m upper bounds
};

// The points of leaves at most this many.
constexpr int kLeafSize = 32;

// Builds the tree of the n rows of the column-major n x m matrix X scaled by
// root[k] = sqrt(d_k) (u = x / root). False, with nothing held, when memory
// is short.
bool kd_build(KdTree* t, const double* X, int n, int m, const double* root);
void kd_free(KdTree* t);

// A candidate of a query: its squared distance and its row.
struct KdPair {
  double dist;
  int row;
};

// The k (1 <= k <= n) nearest rows of the scaled query q: rows[0..k) and
// their squared distances dist[0..k), the first `sorted` (1 <= sorted <= k)
// ascending by (distance, row) and before the others, which follow in an
// order of their own (the same on every run).
// The nodes are taken nearest box first: stack and gap hold a heap of the
// nodes still to take and the distances to their boxes, kd_stack_size ints
// and as many doubles. pool holds kd_pool_size(k) pairs: the points met that
// may still be among the k nearest, cut back to the k best whenever its
// first 2 k + 1 fill (the rest is scratch).
void kd_nearest(const KdTree& t, const double* q, int k, int sorted, int* rows, double* dist,
                int* stack, double* gap, KdPair* pool);
int kd_stack_size(const KdTree& t);
int kd_pool_size(int k);

// Sorts count pairs (distances not negative and not NaN) ascending by
// (distance, row), as std::sort would with that order; spare holds count
// pairs of scratch.
void sort_pairs(KdPair* pairs, int count, KdPair* spare);

}  // namespace local
}  // namespace corvane

#endif  // CORVANE_LOCAL_KNN_H
