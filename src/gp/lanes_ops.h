// The kernels of the fits of several small designs side by side, one design
// to a lane (gp/lanes.h), compiled once per instruction set
// (lanes_kernel.h).
#ifndef CORVANE_GP_LANES_OPS_H
#define CORVANE_GP_LANES_OPS_H

namespace corvane {

// Designs side by side: entry e of every design's array at [e * kFitLanes +
// lane], whatever the instruction set (its vectors split a group evenly).
constexpr int kFitLanes = 8;

struct LanesOps {
  void (*scale)(const double* X, const double* root, int n, int m, double* U);
  void (*correlation)(int family, const double* U, int n, int m, const double* kappa,
                      double* K);
  void (*cholesky)(const double* K, int n, double* R, int* fail);
  void (*gls)(const double* R, int n, const double* y, double* work, double* res, double* mu,
              double* tau2);
  void (*inverse)(const double* R, int n, double* Z, double* Ki);
  void (*solve_upper)(const double* R, int n, const double* b, double* x);
  void (*gradient)(int family, const double* U, int n, int m, const double* K,
                   const double* Ki, const double* alpha, const double* tau2, double* out);
  void (*logdet)(const double* R, int n, double* out);
};

const LanesOps& lanes_portable();
const LanesOps& lanes_avx2();
const LanesOps& lanes_avx512();
const LanesOps& lanes_for(int path);

}  // namespace corvane

#endif  // CORVANE_GP_LANES_OPS_H
