// The fits' algebra for a group of small designs side by side: design l of
// the group in lane l of every vector, gp_lanes_width() of them. Each lane
// sees exactly the operations, in the same order, that the one-design
// routine named with each function gives its design, so that a design has
// the same bits in a group as alone, in any lane, with any neighbours, on
// every path (portable, AVX2, AVX-512: `path` as ALC_PATH_* of
// dispatch/dispatch.h). Plain numerics on plain arrays: nothing here knows R,
// allocates or raises an error.
//
// Storage is by lanes: entry e of every design's array at [e * w + l], w =
// gp_lanes_width(), l the lane. A design's points U are row-major (entry i
// * m + c: coordinate c of point i), its n x n matrices column-major (entry
// i + j * n), its vectors by index. Lanes that hold no design may hold any
// finite values; their results are not to be used.
#ifndef CORVANE_GP_LANES_H
#define CORVANE_GP_LANES_H

extern "C" {

// The number of lanes of a group: 8 on every path.
int gp_lanes_width(void);

// U = X / root (X n x m points, root m), lane by lane: the points in the
// coordinates scaled by the roots of the ranges, each entry one quotient.
void gp_lanes_scale(int path, const double* X, const double* root, int n, int m, double* U);

// K's entries i < j = the correlation of family between points i and j of U
// under the unit range, each as gp_correlation_columns(family, A, lda, j, m,
// U_j, 1.0, ...) gives it with A the points by columns (U_i's coordinates
// less U_j's); its diagonal = kappa (w doubles, one a lane). Its strict
// lower triangle is left as it is.
void gp_lanes_correlation(int path, int family, const double* U, int n, int m,
                          const double* kappa, double* K);

// R = gp_cholesky(K) (its upper triangle; below it R is left as it is) for
// n <= 64, and fail[l] = its return value for lane l. A lane that fails has
// no factor: its R is then not a result.
void gp_lanes_cholesky(int path, const double* K, int n, double* R, int* fail);

// gp_gls(R, n, y, ...) of each lane: res (n), mu and tau2 (one a lane).
// work: 2 n w doubles.
void gp_lanes_gls(int path, const double* R, int n, const double* y, double* work,
                  double* res, double* mu, double* tau2);

// Ki = gp_inverse(R)'s upper triangle (i <= j; below it Ki is left as it
// is) for n <= 64. Z: n n w doubles of workspace.
void gp_lanes_inverse(int path, const double* R, int n, double* Z, double* Ki);

// x = gp_solve_upper(R, n, b, 1, ...) of each lane.
void gp_lanes_solve_upper(int path, const double* R, int n, const double* b, double* x);

// out[c w + l] = gp_gradient(family, U, n, m, 1.0, K, Ki, alpha, tau2, ...)'s
// out[c] of lane l, c < m (tau2 one a lane; the strict upper triangles of K
// and Ki read).
void gp_lanes_gradient(int path, int family, const double* U, int n, int m, const double* K,
                       const double* Ki, const double* alpha, const double* tau2, double* out);

// out[l] = the sum over i < n of own_log(R(i, i)) (exp/log.h) of lane l,
// from +0 in increasing i: the log-determinant of the factor.
void gp_lanes_logdet(int path, const double* R, int n, double* out);

}  // extern "C"

#endif  // CORVANE_GP_LANES_H
