// Small dense algebra of the local designs (a few hundred runs at most):
// row-major arrays with a row stride, every sum from +0 in increasing index.
#ifndef CORVANE_LOCAL_DENSE_H
#define CORVANE_LOCAL_DENSE_H

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

namespace corvane {
namespace local {

// The dot product of a and b over count entries, from +0 in increasing index.
inline double dot(const double* a, const double* b, int count) {
  double s = 0.0;
  for (int i = 0; i < count; ++i) add_product(s, a[i], b[i]);
  return s;
}

// The lower Cholesky factor of the n x n symmetric matrix whose lower half A
// holds, in place, row by row: L[i][j] = (A[i][j] - L_i . L_j) / L[j][j] over
// the first j entries, L[i][i] = sqrt(A[i][i] - L_i . L_i). False when a
// pivot is not positive (A is then partly overwritten).
bool cholesky(double* A, int n, int lda);

// b = L^-1 b in place: b[i] = (b[i] - L_i . b) / L[i][i] over the first i.
void solve_lower(const double* L, int n, int lda, double* b);

// b = L^-T b in place: b[i] = (b[i] - sum_{l > i} L[l][i] b[l]) / L[i][i],
// the sum from +0 in increasing l.
void solve_upper(const double* L, int n, int lda, double* b);

}  // namespace local
}  // namespace corvane

#endif  // CORVANE_LOCAL_DENSE_H
