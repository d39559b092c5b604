// The dense linear algebra of a fit, of its predictions and of the search:
// the Cholesky factor, triangular solves, the inverse from the factor and a
// few products. Plain numerics on plain arrays, nothing here knows R or
// allocates: the caller passes the workspace. Matrices come column-major, as
// R stores them.
//
// Every result is one fixed sequence of IEEE 754 double operations (see
// fpstrict.h), written below for each routine: each sum runs in increasing
// index from its starting value, one rounded product at a time. Blocking,
// vector lanes (portable, AVX2, AVX-512: `path` as ALC_PATH_* of
// dispatch/dispatch.h, ALC_PATH_AUTO the widest the CPU has) and threads
// only decide which independent outputs are formed together, so every path
// and thread count gives the same bits.
#ifndef CORVANE_GP_ALGEBRA_H
#define CORVANE_GP_ALGEBRA_H

#include <cstddef>

extern "C" {

// Doubles of workspace that gp_cholesky needs for n.
std::size_t gp_cholesky_work(int n);

// The upper triangular R with K = R'R (K n x n, its upper triangle read; R's
// lower triangle is set to 0). Entry (i, j), i <= j, is
//   s = K[i,j] - R[0,i] R[0,j] - R[1,i] R[1,j] - ... - R[i-1,i] R[i-1,j],
// each product taken off on its own in increasing k, then s / R[i,i] above
// the diagonal and sqrt(s) on it. Returns 0, or j + 1 for the first column j
// whose s on the diagonal is not positive and finite (K not positive
// definite, or not finite): R is then not a result. A success has only
// finite entries.
int gp_cholesky(int path, const double* K, int n, int threads, double* work, double* R);

// Doubles of workspace for width right-hand sides of n rows (gp_solve_lower,
// gp_inverse with width = n, gp_explained with width = rows).
std::size_t gp_solve_work(int n, int width);

// X = R^-T B (B n x nrhs): X[i,r] = (B[i,r] - R[0,i] X[0,r] - ... -
// R[i-1,i] X[i-1,r]) / R[i,i], products taken off in increasing k.
void gp_solve_lower(int path, const double* R, int n, const double* B, int nrhs, int threads,
                    double* work, double* X);

// X = R^-1 B: X[i,r] = (B[i,r] - R[i,n-1] X[n-1,r] - ... - R[i,i+1] X[i+1,r]) /
// R[i,i], products taken off in decreasing k, as gp_solve's g.
void gp_solve_upper(const double* R, int n, const double* B, int nrhs, int threads,
                    double* X);

// Ki = R^-1 R^-T for a factor with finite entries and a positive diagonal:
// Z = R^-T I by gp_solve_lower, then Ki[i,j] = the sum over k of Z[k,i]
// Z[k,j] from +0 in increasing k. Ki is symmetric to the bit.
void gp_inverse(int path, const double* R, int n, int threads, double* work, double* Ki);

// out[r] = the sum over i of W[i,r]^2 from +0 in increasing i, W = R^-T k'
// for the rows x n matrix k (so k'Ki k for each row of k).
void gp_explained(int path, const double* R, int n, const double* k, int rows, int threads,
                  double* work, double* out);

// out[i] = the sum over j of A[i,j] x[j] from +0 in increasing j (A rows x
// cols).
void gp_matvec(const double* A, int rows, int cols, const double* x, int threads,
               double* out);

// c[r] = c[r] - A[r] b[0] - A[sa + r] b[1] - ... - A[(kc - 1) sa + r] b[kc - 1]
// for r < rows, each product taken off on its own in increasing t: one new
// row of many solves against the same factor (A's rows the rows solved so
// far, b the factor's column). rows must be a multiple of 16 (the rows past
// the caller's are scratch, A readable there); any alignment.
void gp_subtract_column(int path, const double* A, std::ptrdiff_t sa, int kc, const double* b,
                        double* c, int rows);

// The rest of that row, for a greedy choice among the right-hand sides, lane
// by lane for r < rows (a multiple of 16): e = c[r] / piv into c[r], then
// norm[r] = norm[r] + e e, along[r] = along[r] + e ex and, unless fitted is
// null, fitted[r] = fitted[r] + e zp (each product rounded on its own); den[r]
// = kappa - norm[r] and value[r] = ((kx[r] - along[r])^2) / den[r].
void gp_finish_row(int path, double* c, int rows, double piv, double ex, double zp,
                   const double* kx, double kappa, double* norm, double* along, double* fitted,
                   double* den, double* value);

// The GLS estimates of a constant mean from the factor R of K: z1 = R^-T 1
// and zy = R^-T y (gp_solve_lower), mu = (z1 . zy) / (z1 . z1), the
// whitened residuals res = zy - mu z1 and tau2 = (res . res) / n, each dot
// product from +0 in increasing index. work: 2 n doubles.
void gp_gls(const double* R, int n, const double* y, double* work, double* res, double* mu,
            double* tau2);

}  // extern "C"

#endif  // CORVANE_GP_ALGEBRA_H
