// The C library's exp and pow, as the routines of the criterion on X and Ki
// take them, called straight at their core where that is safe.
//
// glibc's exp() and pow() (symbol version GLIBC_2.29, as x86-64 builds it)
// are wrappers: each calls the function that computes the value (exported as
// __exp_finite and __pow_finite, version GLIBC_2.15, and chosen by the CPU
// at load time), then tests the value for a range error, setting errno, and
// returns that value unchanged. Nothing here reads errno, so the kernels call
// the core itself and skip the wrapper's test and its second call, a quarter
// of the time of an exp call on the 15-core EPYC.
//
// The core stands in only where the exp (pow) that this library calls by
// name is glibc's wrapper itself, found by its address in the loaded libm;
// anywhere else (another C library, or an exp that a preloaded library puts
// in its place) the functions return the plain exp and pow. Either way every
// value is the one that exp(x) and pow(x, y) give in this process.
#ifndef CORVANE_EXP_LIBC_H
#define CORVANE_EXP_LIBC_H

namespace corvane {

typedef double (*UnaryFn)(double);
typedef double (*BinaryFn)(double, double);

// Resolved once per process, on first use; safe to call from any thread.
UnaryFn libc_exp();
BinaryFn libc_pow();

}  // namespace corvane

#endif  // CORVANE_EXP_LIBC_H
