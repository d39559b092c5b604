#include "fpstrict.h"

#include <cmath>
#include <cstddef>

#include "family/correlation.h"
#include "criterion/factor.h"
#include "exp/exp.h"
#include "criterion/factor_kernel.h"

const corvane::FactorOps& corvane::factor_ops_portable() { return kFactorOps; }
