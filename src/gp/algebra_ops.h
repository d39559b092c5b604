// The dense kernels of the fits' algebra, compiled once per instruction set
// (algebra_kernel.h), and the block product they share.
#ifndef CORVANE_GP_ALGEBRA_OPS_H
#define CORVANE_GP_ALGEBRA_OPS_H

#include <cstddef>

namespace corvane {

// A block product over a rows x cols block of C (C(r, j) at C[r + j * ldc]):
//   C(r, j) = C(r, j) -/+ A[t * sa + r] * B[t * sbk + j * sbj] for t < kc,
// each term taken off (or, with `add`, added) on its own in increasing t.
// A is readable for rows rounded up to the kernel's tile. With `upper`, only
// tiles that reach the upper triangle (row0 + r <= col0 + j) are formed
// (their entries below it are scratch), row0 and col0 being the block's
// first row and column in the whole matrix; with `skip` as well, a tile's
// terms start at t = max(its first row, its first column) in the whole
// matrix, the terms before being zeros.
struct Product {
  double* C;
  std::ptrdiff_t ldc;
  int rows, cols;
  const double* A;
  std::ptrdiff_t sa;
  const double* B;
  std::ptrdiff_t sbk, sbj;
  int kc;
  bool add, upper, skip;
  int row0, col0;
};

struct AlgebraOps {
  int rows;  // outputs along the lanes per tile: widths are padded to a multiple
  int cols;
  // Rows [r_begin, r_end) of p (r_begin a multiple of `rows`).
  void (*product)(const Product& p, int r_begin, int r_end);
  // The solve R' X = B on right-hand sides packed by rows: row i of P
  // (P[i * ldp + r], r < width, width a multiple of `rows`) becomes
  // (P_i - R[0,i] X_0 - ... - R[i-1,i] X_{i-1}) / R[i,i], each term taken
  // off on its own in increasing k; R[k + i * ldr], upper triangle read.
  void (*solve)(const double* R, std::ptrdiff_t ldr, int n, double* P, std::ptrdiff_t ldp,
                int width);
  // out[r] = the sum of P[i][r]^2 over i < n from +0 in increasing i.
  void (*sum_squares)(const double* P, std::ptrdiff_t ldp, int n, int width, double* out);
  // c[r] = c[r] - A[r] b[0] - A[sa + r] b[1] - ... for r < rows (a multiple
  // of kAlgebraPad), kc terms each taken off on its own in increasing t.
  void (*column)(const double* A, std::ptrdiff_t sa, int kc, const double* b, double* c,
                 int rows);
  // out[k] = family_correlation(family, A_k, b, m, d, r) for k < count,
  // coordinate c of point k at A[k + c * lda].
  void (*correlations)(int family, const double* A, std::ptrdiff_t lda, int count, int m,
                       const double* b, double d, double r, double* out);
  // acc[c] = the sum over i < j, in increasing i from +0, of
  // (((alpha_i alpha_j) / tau2 - Ki[i]) K[i]) h_c(U_i - U_j) for c < m
  // (gp_gradient's terms of column j; K and Ki that column's entries).
  void (*gradient_column)(int family, const double* U, int n, int m, int j, const double* K,
                          const double* Ki, const double* alpha, double tau2, double d,
                          double r, double* acc);
  // e = row[r] / piv into row[r], norm[r] + e e, along[r] + e ex, fitted[r]
  // + e zp (unless fitted is null), den[r] = kappa - norm[r] and value[r] =
  // (kx[r] - along[r])^2 / den[r], for r < rows (a multiple of kAlgebraPad).
  void (*finish_row)(double* row, int rows, double piv, double ex, double zp, const double* kx,
                     double kappa, double* norm, double* along, double* fitted, double* den,
                     double* value);
  // gp_cholesky of K (n <= kSmallOrder) in place of the blocked factor, to
  // the bit: W holds n * padded(n) doubles. R is written even on failure.
  int (*cholesky_small)(const double* K, int n, double* W, double* R);
  // gp_inverse of R (n <= kSmallOrder), to the bit: P holds n * (n rounded
  // up to 32) doubles.
  void (*inverse_small)(const double* R, int n, double* P, double* Ki);
};

// The order up to which the factor and the inverse take the small kernels:
// a local design's, whose blocked forms spend more on packing than on
// arithmetic.
constexpr int kSmallOrder = 64;

const AlgebraOps& algebra_portable();
const AlgebraOps& algebra_avx2();
const AlgebraOps& algebra_avx512();
// The copy for path (ALC_PATH_*): AUTO the widest the CPU has, PLAIN and
// PORTABLE the baseline, a wider one where the CPU has it (else the baseline).
const AlgebraOps& algebra_for(int path);

// Widths of packed right-hand sides are padded to a multiple of this, which
// every copy's tile rows divide.
constexpr int kAlgebraPad = 16;
inline int padded(int w) { return (w + kAlgebraPad - 1) / kAlgebraPad * kAlgebraPad; }

// The workspace from its first 64-byte boundary on, so that no vector of a
// packed row straddles two cache lines: workspaces have kAlignSlack doubles
// to spare for it.
constexpr std::size_t kAlignSlack = 8;
inline double* aligned(double* work) {
  const std::size_t a = reinterpret_cast<std::size_t>(work) % 64;
  return a == 0 ? work : work + (64 - a) / sizeof(double);
}

// Column boundaries at[0] = 0 < ... < at[T] = count for up to T parts
// (T <= kMaxParts) of about equal weight, weight(c) the work of column c,
// each boundary a multiple of step: returns the parts made.
int split_weighted(int count, int T, int step, double (*weight)(int c, const void* data),
                   const void* data, int* at);

}  // namespace corvane

#endif  // CORVANE_GP_ALGEBRA_OPS_H
