#include "fpstrict.h"

#include "exp/exp_c.h"

#include "exp/exp.h"

extern "C" void own_exp_vector(double* x, int count) {
  if (count > 0) corvane::own_exp_n(x, count);
}
