#include "fpstrict.h"

#include <R_ext/Rdynload.h>

#include <cstddef>

#include "threads/pool.h"
#include "host/algebra.h"
#include "host/call.h"
#include "exp/exp_c.h"
#include "host/entry.h"
#include "host/factor.h"
#include "host/exp.h"
#include "host/gp.h"
#include "host/gradient.h"
#include "host/local.h"
#include "host/opt.h"
#include "host/trend.h"

namespace {

// No argument types are declared: .C passes each array as a pointer to its
// first element, and the package's R code coerces before the call.
const R_CMethodDef c_methods[] = {
    {"alcTovik_R", reinterpret_cast<DL_FUNC>(&alcTovik_R), 15, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The .Call routines check their arguments themselves.
const R_CallMethodDef call_methods[] = {
    {"alcTovik_call_R", reinterpret_cast<DL_FUNC>(&alcTovik_call_R), 12},
    {"gp_border_R", reinterpret_cast<DL_FUNC>(&gp_border_R), 6},
    {"gp_solve_R", reinterpret_cast<DL_FUNC>(&gp_solve_R), 2},
    {"alc_gradient_call_R", reinterpret_cast<DL_FUNC>(&alc_gradient_call_R), 12},
    {"gp_correlation_R", reinterpret_cast<DL_FUNC>(&gp_correlation_R), 5},
    {"gp_gradient_R", reinterpret_cast<DL_FUNC>(&gp_gradient_R), 8},
    {"alc_path_limit_R", reinterpret_cast<DL_FUNC>(&alc_path_limit_R), 1},
    {"inverse_residual_R", reinterpret_cast<DL_FUNC>(&inverse_residual_R), 6},
    {"algebra_chol_R", reinterpret_cast<DL_FUNC>(&algebra_chol_R), 2},
    {"algebra_solve_R", reinterpret_cast<DL_FUNC>(&algebra_solve_R), 4},
    {"algebra_inverse_R", reinterpret_cast<DL_FUNC>(&algebra_inverse_R), 2},
    {"algebra_explained_R", reinterpret_cast<DL_FUNC>(&algebra_explained_R), 3},
    {"algebra_matvec_R", reinterpret_cast<DL_FUNC>(&algebra_matvec_R), 3},
    {"algebra_gls_R", reinterpret_cast<DL_FUNC>(&algebra_gls_R), 2},
    {"gp_local_R", reinterpret_cast<DL_FUNC>(&gp_local_R), 13},
    {"factor_alc_R", reinterpret_cast<DL_FUNC>(&factor_alc_R), 15},
    {"factor_W_R", reinterpret_cast<DL_FUNC>(&factor_W_R), 6},
    {"factor_append_R", reinterpret_cast<DL_FUNC>(&factor_append_R), 9},
    {"own_exp_R", reinterpret_cast<DL_FUNC>(&own_exp_R), 1},
    {"own_log_R", reinterpret_cast<DL_FUNC>(&own_log_R), 1},
    {"gp_cross_solve_R", reinterpret_cast<DL_FUNC>(&gp_cross_solve_R), 3},
    {"gp_append_R", reinterpret_cast<DL_FUNC>(&gp_append_R), 6},
    {"bfgs_start_R", reinterpret_cast<DL_FUNC>(&bfgs_start_R), 6},
    {"bfgs_step_R", reinterpret_cast<DL_FUNC>(&bfgs_step_R), 3},
    {"trend_alc_R", reinterpret_cast<DL_FUNC>(&trend_alc_R), 13},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" void R_init_Corvane(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  // The library's own exp for C code outside it (the tests' references).
  R_RegisterCCallable("Corvane", "own_exp_vector", reinterpret_cast<DL_FUNC>(&own_exp_vector));
}

// The pool's threads run the library's code: they end before it goes (where
// the host calls this; see threads/pool.h).
extern "C" void R_unload_Corvane(DllInfo* /*dll*/) { corvane::pool_end(); }
