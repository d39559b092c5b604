#include "fpstrict.h"

#include <R_ext/Rdynload.h>

#include <cstddef>

#include "host/entry.h"

namespace {

// No argument types are declared: .C passes each array as a pointer to its
// first element, and the package's R code coerces before the call.
const R_CMethodDef c_methods[] = {
    {"alcTovik_R", reinterpret_cast<DL_FUNC>(&alcTovik_R), 15, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" void R_init_Corvane(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
