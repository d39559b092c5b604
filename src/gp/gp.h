// Room gp/: the algebra of a Gaussian-process fit, and the dense algebra of
// its predictions and search (algebra.h). It may include the rooms below it
// (exp/, storage/, opt/, dispatch/, threads/, family/), not criterion/ beside
// it, nor local/ or host/ above it (the rooms' order: tests/structure/rooms.sh).
//
// The algebra of a Gaussian-process fit: the correlation matrices of its
// families, the gradient terms of its likelihood and the bordering update of
// its factor and inverse. Plain numerics on plain arrays: nothing here knows
// R, allocates or raises an error. Every result is one fixed order of IEEE
// 754 double operations (see fpstrict.h), the same for every thread count.
//
// Points come row-major: point i of a set of m inputs is p[i * m], ...,
// p[i * m + m - 1]. Matrices n x n come column-major, as R stores them.
#ifndef CORVANE_GP_GP_H
#define CORVANE_GP_GP_H

#include <cstddef>

extern "C" {

// C[i + j * na] = the correlation of family (0 gauss, 1 matern5_2, 2
// matern3_2) between A's point i and B's point j for the range d (> 0), for
// i < na, j < nb, each entry as corvane::family_correlation(family, A_i, B_j,
// m, d, sqrt(d)) gives it, with the library's own exp. B == nullptr means B = A (nb = na): the matrix is
// symmetric, and each pair is evaluated once and written twice.
void gp_correlation(int family, const double* A, int na, const double* B, int nb, int m,
                    double d, int threads, double* C);

// out[k] = the correlation of family between point k of A and the point b for
// the range d, as gp_correlation() gives it, for k < count, with A's points
// by columns: coordinate c of point k at A[k + c * lda]. The points side by
// side in the vector lanes of the widest instruction set allowed (the same
// bits on every one).
void gp_correlation_columns(int family, const double* A, std::ptrdiff_t lda, int count, int m,
                            const double* b, double d, double* out);

// The gradient terms of the concentrated log-likelihood in the log ranges:
// out[c] = sum over pairs i < j, in increasing j and then i, of
//   ((alpha[i] * alpha[j]) / tau2 - Ki[i + j n]) * K[i + j n] * h_c(i, j),
// where h_c is the derivative of log correlation in log d_c, with a_c =
// |U_ic - U_jc| / sqrt(d) on U's n points of m inputs:
//   gauss a_c^2; matern5_2 (5/6) a_c^2 (1 + sqrt5 a_c) / (1 + sqrt5 a_c + 5 a_c^2 / 3);
//   matern3_2 (3/2) a_c^2 / (1 + sqrt3 a_c).
// Only the strict upper triangles of K and Ki are read. Each column's m sums
// go to work[j * m + c] (n * m doubles) first and are added up in increasing
// j, so the bits do not depend on the threads.
void gp_gradient(int family, const double* U, int n, int m, double d, const double* K,
                 const double* Ki, const double* alpha, double tau2, int threads,
                 double* work, double* out);

// The two solves of a bordering step with R (n x n, upper triangle read):
// s = R^-T k and g = R^-1 s, each element one sum in a fixed order.
void gp_solve(const double* R, const double* k, std::size_t n, double* s, double* g);

// The enlarged inverse [Ki + w w', -g/mu; -g'/mu, 1/mu] (w = g / sqrt(mu),
// w supplied; Ki null: the factor alone) into Ki_new and the enlarged factor [R s; 0 sqrt(mu)] into
// R_new, both (n + 1) x (n + 1), each written once by columns among up to
// `threads` threads, with the bits of R's own arithmetic on the same inputs.
void gp_border(const double* Ki, const double* R, const double* s, const double* g,
               const double* w, double mu, std::size_t n, int threads, double* Ki_new,
               double* R_new);

// W = R^-T K' (n x nr, column-major) for K the column-major nr x n
// correlations of nr reference points with the design: column i is the solve
// R' w = (row i of K) of gp_solve(), in the same order, on up to `threads`
// threads, each taking the next columns not yet taken; work holds
// min(threads, 64) * n doubles.
void gp_cross_solve(const double* R, std::size_t n, const double* K, std::size_t nr,
                    int threads, double* work, double* W);

// The first step of adding a point with correlations k (n) to the design:
// s = R^-T k as gp_solve() has it, and the return value (1 + nug) - s's (the
// sum from +0 in increasing index), the square of the new diagonal entry of
// the factor: the variance the point has given the design.
double gp_append_variance(const double* R, const double* k, std::size_t n, double nug,
                          double* s);

// The second: R_new = [R s; 0 sqrt(mu)] ((n + 1) x (n + 1)) and W_new, W (n x nr)
// with the row (kr[i] - s[0] W[0,i] - ... - s[n-1] W[n-1,i]) / sqrt(mu)
// appended, kr the point's correlations with the reference points: the row a
// new cross solve with R_new would give, to the bit. O(n (n + nr)).
void gp_append(const double* R, const double* W, const double* s, const double* kr, double mu,
               std::size_t n, std::size_t nr, int threads, double* R_new, double* W_new);

}  // extern "C"

#endif  // CORVANE_GP_GP_H
