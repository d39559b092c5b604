// The choice of instruction set: which copies of a kernel this build has and
// which of them the CPU can run. The kernels of the criterion, of the factor
// route and of the fits' algebra come in one copy for the portable baseline
// and, on x86-64 with GCC or clang, one each with AVX2 and AVX-512F enabled
// (by pragma, see target.h); each room picks its copy by a path below, and
// every path gives the same bits.
//
// Room dispatch/: the paths and their availability alone. It includes
// nothing of the library but the files at the top of src/ (the rooms' order:
// tests/structure/rooms.sh).
#ifndef CORVANE_DISPATCH_DISPATCH_H
#define CORVANE_DISPATCH_DISPATCH_H

// Whether the wider copies exist. Elsewhere they are absent and stand in for
// the portable one.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_X86_KERNELS 1
#else
#define CORVANE_X86_KERNELS 0
#endif

extern "C" {

// The ways a kernel can run: for alcTovik the plain per-candidate composition
// (ALC_PATH_PLAIN), and every kernel's copy for the portable baseline or for
// a wider x86-64 instruction set. ALC_PATH_AUTO leaves the choice to the
// kernel. A path this build or CPU cannot run falls back to the portable copy.
enum {
  ALC_PATH_AUTO = 0,
  ALC_PATH_PLAIN = 1,
  ALC_PATH_PORTABLE = 2,
  ALC_PATH_AVX2 = 3,
  ALC_PATH_AVX512 = 4
};
int alc_path_available(int path);
// Makes every path wider than `widest` (ALC_PATH_PORTABLE, ALC_PATH_AVX2 or
// ALC_PATH_AVX512) unavailable to every kernel of the library that dispatches
// by instruction set, from the next call on; another value changes nothing.
// Returns the widest path allowed before. For tests that compare the paths
// from R.
int alc_path_limit(int widest);

}  // extern "C"

#endif  // CORVANE_DISPATCH_DISPATCH_H
