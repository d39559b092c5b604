// The library's own exp from R (R/exp.R), for the tests' plain compositions
// of the routes that take it.
#ifndef CORVANE_HOST_EXP_H
#define CORVANE_HOST_EXP_H

#include <Rinternals.h>

extern "C" {

// .Call(C_own_exp_R, x): a new double vector of e^x[i], with the bits of
// corvane::own_exp, for a double vector x (attributes dropped).
SEXP own_exp_R(SEXP x);

}  // extern "C"

#endif  // CORVANE_HOST_EXP_H
