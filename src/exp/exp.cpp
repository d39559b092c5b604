/*
 * Replaces each array element in place by its own_exp or own_log; a count of zero or less changes
 * nothing.
 */
#include "fpstrict.h"

#include "exp/exp_c.h"

#include "exp/exp.h"
#include "exp/log.h"

extern "C" void own_exp_vector(double* x, int count) {
  if (count > 0) corvane::own_exp_n(x, count);
}

extern "C" void own_log_vector(double* x, int count) {
  for (int i = 0; i < count; ++i) x[i] = corvane::own_log(x[i]);
}
