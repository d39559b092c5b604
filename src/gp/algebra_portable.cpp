#include "fpstrict.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "exp/exp.h"
#include "exp/log.h"
#include "family/correlation.h"

#include "gp/algebra_ops.h"
#include "gp/lanes_ops.h"
#include "gp/algebra_kernel.h"
#include "gp/lanes_kernel.h"

const corvane::AlgebraOps& corvane::algebra_portable() { return kAlgebraOps; }
const corvane::LanesOps& corvane::lanes_portable() { return kLanesOps; }
