/*
 * Tells whether a kernel path can run, checking first a process-wide ceiling that callers can
 * move, then the build and the CPU's features.
 */
#include "fpstrict.h"

#include "dispatch/dispatch.h"

#include <atomic>

// The widest path any kernel may take: ALC_PATH_AVX512 unless a test has
// lowered it (alc_path_limit).
static std::atomic<int> path_ceiling{ALC_PATH_AVX512};

extern "C" int alc_path_limit(int widest) {
  const int before = path_ceiling.load(std::memory_order_relaxed);
  // A value outside this range leaves the ceiling alone, so such a call just reads it.
  if (widest >= ALC_PATH_PORTABLE && widest <= ALC_PATH_AVX512)
    path_ceiling.store(widest, std::memory_order_relaxed);
  return before;
}

extern "C" int alc_path_available(int path) {
  if (path > path_ceiling.load(std::memory_order_relaxed)) return 0;
  switch (path) {
    case ALC_PATH_AUTO:
    case ALC_PATH_PLAIN:
    case ALC_PATH_PORTABLE:
      return 1;
#if CORVANE_X86_KERNELS
    case ALC_PATH_AVX2:
      return __builtin_cpu_supports("avx2");
    case ALC_PATH_AVX512:
      return __builtin_cpu_supports("avx512f");
#endif
    // Without the x86 kernels, AVX2 and AVX512 land here too.
    default:
      return 0;
  }
}
