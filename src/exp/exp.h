// The exponential of the routes that fix their own order (the fits'
// correlations, the Matern families, the criterion from a fit's factor, the
// gradients, the local designs): one function of the library's own, so that
// those results do not depend on the C library that the process happens to
// load. The routines of the criterion on X and Ki keep the C library's exp.
//
// For now this forwards to the C library's exp; the callers go through it
// already, so that its body alone changes when it becomes the library's own.
//
// Everything here has internal linkage: each translation unit, whatever
// instruction set it is compiled for, gets its own copy, and none can stand
// in for another at link time.
#ifndef CORVANE_EXP_EXP_H
#define CORVANE_EXP_EXP_H

#ifndef CORVANE_FPSTRICT_H
#error "fpstrict.h must be the first include of a file that includes this one"
#endif

#include <cmath>

namespace corvane {
namespace {

// e^x for one double.
inline double own_exp(double x) { return std::exp(x); }

// x[i] = own_exp(x[i]) for i < count, in place; the same bits as the scalar
// form for every element.
inline void own_exp_n(double* x, int count) {
  for (int i = 0; i < count; ++i) x[i] = own_exp(x[i]);
}

}  // namespace
}  // namespace corvane

#endif  // CORVANE_EXP_EXP_H
