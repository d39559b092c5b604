#include "fpstrict.h"

// Compile-time checks of what the whole library assumes of the platform: the
// host passes 32-bit integers and IEEE 754 doubles, and row pointers and
// element counts are formed as 32-bit unsigned values zero-extended to sizes.
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>

static_assert(sizeof(int) == 4, "the host passes 32-bit integers");
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559,
              "doubles must be IEEE 754 binary64");
static_assert(DBL_MANT_DIG == 53, "doubles must have a 53-bit significand");
static_assert(sizeof(std::size_t) >= sizeof(std::uint32_t),
              "sizes must hold every 32-bit element count");
static_assert(sizeof(double*) == sizeof(std::uintptr_t), "flat pointers expected");
