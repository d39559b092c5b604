#include "fpstrict.h"

#include <cmath>
#include <cstddef>

#include "criterion/batch.h"
#include "family/correlation.h"
#include "exp/exp.h"
#include "exp/libc.h"
#include "criterion/batch_kernel.h"

const corvane::Ops& corvane::ops_portable() { return kOps; }
