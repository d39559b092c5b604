#include "fpstrict.h"

#include <R_ext/Rdynload.h>

#include <cstddef>

#include "threads/pool.h"
#include "host/call.h"
#include "host/entry.h"
#include "host/gp.h"
#include "host/gradient.h"
#include "host/opt.h"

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
    {"bfgs_start_R", reinterpret_cast<DL_FUNC>(&bfgs_start_R), 5},
    {"bfgs_step_R", reinterpret_cast<DL_FUNC>(&bfgs_step_R), 3},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" void R_init_Corvane(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

// The pool's threads run the library's code: they end before it goes (where
// the host calls this; see threads/pool.h).
extern "C" void R_unload_Corvane(DllInfo* /*dll*/) { corvane::pool_end(); }
