/*
 * Serves memory requests, error jumps and unwind protection from file-level state, so a test can
 * watch and steer what the library does with its host. Each protected call pushes a jump buffer on
 * one handler stack, and every error is a longjmp to the top of that stack. The handler that is
 * landed on pops itself, which lets nested protections unwind one level at a time. An allocation
 * runs the hook, then the failure check, then the real calloc, and is recorded only if it
 * succeeds.
 */
#include "fake_host.h"

#include <R_ext/RS.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstdlib>
#include <set>

namespace fake_host {
namespace {

std::vector<Event> log_;
// Not cleared by reset, so a block taken before a reset counts as live until it is freed.
std::set<const void*> live_;
long fail_at_ = -1;
long requests_ = 0;
std::vector<std::jmp_buf*> handlers_;  // innermost last
Registration registration_;
std::function<void()> hook_;

[[noreturn]] void jump() {
  // Needs at least one handler on the stack. The entry stays there; the code after setjmp removes
  // it.
  std::jmp_buf* top = handlers_.back();
  std::longjmp(*top, 1);
}

}  // namespace

void reset(long fail_at) {
  log_.clear();
  fail_at_ = fail_at;
  requests_ = 0;
  hook_ = nullptr;
}
void on_request(std::function<void()> hook) { hook_ = std::move(hook); }
const std::vector<Event>& events() { return log_; }
std::size_t live() { return live_.size(); }
const Registration& registration() { return registration_; }

void raise() { jump(); }

bool call(const std::function<void()>& f) {
  std::jmp_buf here;
  // The buffer lives in this frame, so its pointer has to come off the stack on both ways out, or
  // a later jump would land in a dead frame.
  handlers_.push_back(&here);
  if (setjmp(here) != 0) {
    handlers_.pop_back();
    return true;
  }
  f();
  handlers_.pop_back();
  return false;
}

}  // namespace fake_host

using namespace fake_host;

SEXP R_NilValue = nullptr;

extern "C" {

void* R_chk_calloc(size_t nelem, size_t elsize) {
  if (hook_) hook_();
  // The count goes up even when the request fails. With reset(2), requests 0 and 1 are served, the
  // third jumps, and later ones are served again.
  if (requests_++ == fail_at_) jump();
  // Like glibc: a request for nothing still gets a unique pointer.
  void* p = std::calloc(nelem == 0 ? 1 : nelem, elsize == 0 ? 1 : elsize);
  if (p == nullptr) jump();
  // Logs the sizes as asked: a request for 0 elements of 8 bytes is logged as 0 and 8, though 8
  // bytes were allocated.
  log_.push_back({true, nelem, elsize, p});
  live_.insert(p);
  return p;
}

void R_chk_free(void* p) {
  // Logged before the null test, so releasing null leaves an event too.
  log_.push_back({false, 0, 0, p});
  if (p == nullptr) return;
  live_.erase(p);
  std::free(p);
}

SEXP Rf_protect(SEXP s) { return s; }
void Rf_unprotect(int) {}

SEXP R_MakeUnwindCont(void) {
  // Only the address matters: it gives a non-null token, which R_ContinueUnwind ignores.
  static int token;
  return reinterpret_cast<SEXP>(&token);
}

void R_ContinueUnwind(SEXP) { jump(); }

SEXP R_UnwindProtect(SEXP (*fun)(void* data), void* data,
                     void (*cleanfun)(void* data, Rboolean jump), void* cleandata,
                     SEXP cont) {
  std::jmp_buf here;
  handlers_.push_back(&here);
  if (setjmp(here) != 0) {
    // Popped before the cleanup runs, so that an error raised there, like the continued unwind
    // below, goes to the next outer handler and not back here.
    handlers_.pop_back();
    cleanfun(cleandata, TRUE);
    R_ContinueUnwind(cont);
  }
  SEXP result = fun(data);
  handlers_.pop_back();
  cleanfun(cleandata, FALSE);
  return result;
}

int R_registerRoutines(DllInfo*, const R_CMethodDef* const c,
                       const R_CallMethodDef* const call,
                       const R_FortranMethodDef* const fortran,
                       const R_ExternalMethodDef* const external) {
  registration_.calls++;
  // Keeps pointers to the tables, not copies, so the tables must outlive any look at them.
  registration_.c_methods = c;
  registration_.others[0] = call;
  registration_.others[1] = fortran;
  registration_.others[2] = external;
  return 1;
}

Rboolean R_useDynamicSymbols(DllInfo*, Rboolean value) {
  registration_.dynamic_calls++;
  // Starts at -1 in Registration, which tells a call with FALSE (0) from no call at all.
  registration_.use_dynamic = value;
  return TRUE;
}

void R_RegisterCCallable(const char* package, const char* name, DL_FUNC fptr) {
  registration_.callables++;
  // A further call overwrites the names and the pointer; only the counter shows that there were
  // several.
  registration_.callable_package = package;
  registration_.callable_name = name;
  registration_.callable = reinterpret_cast<const void*>(fptr);
}

// The .Call routines, which the native build leaves out (see CMakeLists.txt),
// so that the registration table can still name them.
SEXP alcTovik_call_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  return R_NilValue;
}
SEXP gp_border_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP gp_solve_R(SEXP, SEXP) { return R_NilValue; }
SEXP alc_gradient_call_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                         SEXP) {
  return R_NilValue;
}
SEXP gp_cross_solve_R(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP gp_append_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP gp_correlation_R(SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP gp_gradient_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP alc_path_limit_R(SEXP) { return R_NilValue; }
SEXP inverse_residual_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP algebra_chol_R(SEXP, SEXP) { return R_NilValue; }
SEXP algebra_solve_R(SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP algebra_inverse_R(SEXP, SEXP) { return R_NilValue; }
SEXP algebra_explained_R(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP algebra_matvec_R(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP algebra_gls_R(SEXP, SEXP) { return R_NilValue; }
// With C linkage the symbol carries no parameter types, so a parameter count that differs from a
// declaration elsewhere can still link.
SEXP gp_local_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  return R_NilValue;
}
SEXP factor_alc_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                  SEXP, SEXP, SEXP) {
  return R_NilValue;
}
SEXP factor_W_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP factor_append_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  return R_NilValue;
}
SEXP own_exp_R(SEXP) { return R_NilValue; }
SEXP own_log_R(SEXP) { return R_NilValue; }
SEXP bfgs_start_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP bfgs_step_R(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP trend_alc_R(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  return R_NilValue;
}

}  // extern "C"
