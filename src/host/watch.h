// The supervisor of the .Call routines' long calls, on the main thread
// between pieces of work: interrupts (and setTimeLimit) about 50 times a
// second; progress, once the call has run for half a second, every 0.2 s,
// through an R function of the fraction done. Both may raise an R error,
// which the native code's unwind protection lets through after its cleanup.
#ifndef CORVANE_HOST_WATCH_H
#define CORVANE_HOST_WATCH_H

#define R_NO_REMAP
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <chrono>

namespace corvane {
namespace host {

struct Watch {
  SEXP progress;  // R_NilValue or a function
  double start, checked, reported;
  bool shown;
};

inline double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline Watch new_watch(SEXP progress) {
  const double t0 = now();
  return Watch{progress, t0, t0, t0, false};
}

inline void report(SEXP progress, double done) {
  SEXP value = PROTECT(Rf_ScalarReal(done));
  SEXP call = PROTECT(Rf_lang2(progress, value));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

// The Supervisor's check (threads/team.h); ctx is a Watch.
inline void check(void* ctx, double done) {
  Watch& w = *static_cast<Watch*>(ctx);
  const double t = now();
  if (t - w.checked < 0.02) return;
  w.checked = t;
  R_CheckUserInterrupt();
  if (w.progress != R_NilValue && t - w.start >= 0.5 && t - w.reported >= 0.2) {
    w.reported = t;
    w.shown = true;
    report(w.progress, done < 0 ? 0.0 : done > 1 ? 1.0 : done);
  }
}

// After a call: a bar once shown ends at 1.
inline void finish(const Watch& w) {
  if (w.shown) report(w.progress, 1.0);
}

}  // namespace host
}  // namespace corvane

#endif  // CORVANE_HOST_WATCH_H
