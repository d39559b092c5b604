// The library's own exp and log from R (R/exp.R): the fits' likelihood and
// log-parameters take them, and the tests' plain compositions of the routes
// that take the exp.
#ifndef CORVANE_HOST_EXP_H
#define CORVANE_HOST_EXP_H

#include <Rinternals.h>

extern "C" {

// .Call(C_own_exp_R, x): a new double vector of e^x[i], with the bits of
// corvane::own_exp, for a double vector x (attributes dropped).
SEXP own_exp_R(SEXP x);

// .Call(C_own_log_R, x): the same with corvane::own_log.
SEXP own_log_R(SEXP x);

}  // extern "C"

#endif  // CORVANE_HOST_EXP_H
