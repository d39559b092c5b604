#include "fpstrict.h"

#include "exp/libc.h"

#include <cmath>

#if defined(__GLIBC__) && defined(__x86_64__)
#include <dlfcn.h>
#endif

namespace {

double plain_exp(double x) { return std::exp(x); }
double plain_pow(double x, double y) { return std::pow(x, y); }

// The core named `core` of libm's function `name` when this library's calls
// of `name` reach glibc's wrapper `mine`; null otherwise.
void* core_of(void* mine, const char* name, const char* core) {
#if defined(__GLIBC__) && defined(__x86_64__)
  void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libm == nullptr) return nullptr;
  void* wrapper = dlvsym(libm, name, "GLIBC_2.29");
  void* inner = dlvsym(libm, core, "GLIBC_2.15");
  // The handle only marks libm as in use once more; it stays loaded.
  dlclose(libm);
  return wrapper != nullptr && wrapper == mine ? inner : nullptr;
#else
  (void)mine;
  (void)name;
  (void)core;
  return nullptr;
#endif
}

corvane::UnaryFn find_exp() {
  const corvane::UnaryFn mine = &::exp;
  void* core = core_of(reinterpret_cast<void*>(mine), "exp", "__exp_finite");
  return core != nullptr ? reinterpret_cast<corvane::UnaryFn>(core) : plain_exp;
}

corvane::BinaryFn find_pow() {
  const corvane::BinaryFn mine = &::pow;
  void* core = core_of(reinterpret_cast<void*>(mine), "pow", "__pow_finite");
  return core != nullptr ? reinterpret_cast<corvane::BinaryFn>(core) : plain_pow;
}

}  // namespace

corvane::UnaryFn corvane::libc_exp() {
  static const UnaryFn f = find_exp();
  return f;
}

corvane::BinaryFn corvane::libc_pow() {
  static const BinaryFn f = find_pow();
  return f;
}
