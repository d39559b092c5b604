#include "fpstrict.h"

#include <cmath>

#include "criterion/batch.h"
#include "criterion/batch_kernel.h"

void corvane::score_portable(const Batch& b) { score_all(b); }
