/*
 * Factors a symmetric positive definite matrix in place, then solves with that factor: after
 * cholesky(), solve_lower() followed by solve_upper() on the same b leaves A^-1 b there.
 */
#include "fpstrict.h"

#include "local/dense.h"

#include <cmath>
#include <cstddef>

namespace corvane {
namespace local {

bool cholesky(double* A, int n, int lda) {
  const std::size_t s = static_cast<std::size_t>(lda);
  for (int i = 0; i < n; ++i) {
    double* Li = A + static_cast<std::size_t>(i) * s;
    for (int j = 0; j < i; ++j) {
      const double* Lj = A + static_cast<std::size_t>(j) * s;
      Li[j] = (Li[j] - dot(Li, Lj, j)) / Lj[j];
    }
    const double p = Li[i] - dot(Li, Li, i);
    // Written as a negation so that a NaN pivot fails too; p <= 0 would let it through.
    if (!(p > 0)) return false;
    Li[i] = std::sqrt(p);
  }
  return true;
}

void solve_lower(const double* L, int n, int lda, double* b) {
  const std::size_t s = static_cast<std::size_t>(lda);
  for (int i = 0; i < n; ++i) {
    const double* Li = L + static_cast<std::size_t>(i) * s;
    b[i] = (b[i] - dot(Li, b, i)) / Li[i];
  }
}

void solve_upper(const double* L, int n, int lda, double* b) {
  const std::size_t s = static_cast<std::size_t>(lda);
  for (int i = n - 1; i >= 0; --i) {
    double t = 0.0;
    // Row i of L^T is column i of L, hence the stride; b[l] is already solved for l > i.
    for (int l = i + 1; l < n; ++l) add_product(t, L[static_cast<std::size_t>(l) * s + i], b[l]);
    b[i] = (b[i] - t) / L[static_cast<std::size_t>(i) * s + i];
  }
}

}  // namespace local
}  // namespace corvane
