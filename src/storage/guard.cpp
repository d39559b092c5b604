#include "fpstrict.h"

#include "storage/guard.h"

#define R_NO_REMAP
#include <Rinternals.h>

namespace corvane {
namespace {

struct Guarded {
  void (*body)(void*);
  void (*release)(void*);
  void* data;
};

SEXP run_body(void* p) {
  Guarded* g = static_cast<Guarded*>(p);
  g->body(g->data);
  return R_NilValue;
}

void run_release(void* p, Rboolean /*jump*/) {
  Guarded* g = static_cast<Guarded*>(p);
  g->release(g->data);
}

}  // namespace

void with_release(void (*body)(void*), void (*release)(void*), void* data) {
  Guarded g{body, release, data};
  // Made before anything is taken: if the host cannot make it, nothing leaks.
  SEXP cont = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(run_body, &g, run_release, &g, cont);
  UNPROTECT(1);
}

}  // namespace corvane
