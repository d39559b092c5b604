#include "fpstrict.h"

#include "opt/bfgs.h"

#include <cmath>
#include <cstddef>

// The state: a header of scalars, then the arrays, each n doubles, and H,
// n x n by columns. Counts are held as doubles (exact up to 2^53).
//
// await says what the last request was: the value at the start, its
// gradient, the value at a trial point, its gradient, or nothing (stopped).

namespace {

enum Slot {
  kMagic, kDim, kAwait, kCode, kIter, kEvals, kGrads, kFresh, kT, kF, kFt,
  kMaxit, kMaxeval, kFtol, kGtol, kXtol, kStep0, kFscale, kCap,
  kHeader = 20
};

enum Await { kStopped = 0, kStartValue = 1, kStartGradient = 2, kTrialValue = 3,
             kTrialGradient = 4 };

// Marks a state of this layout.
constexpr double kMagicValue = 80917.25;
constexpr int kArrays = 9;  // lower, upper, D, x, g, p, xt, y, hy

struct View {
  double* s;
  int n;
  double* lower;
  double* upper;
  double* D;
  double* x;
  double* g;
  double* p;
  double* xt;
  double* y;
  double* hy;
  double* H;
};

View view(double* s) {
  View v;
  v.s = s;
  v.n = static_cast<int>(s[kDim]);
  const std::size_t n = static_cast<std::size_t>(v.n);
  double* a = s + kHeader;
  v.lower = a;
  v.upper = a + n;
  v.D = a + 2 * n;
  v.x = a + 3 * n;
  v.g = a + 4 * n;
  v.p = a + 5 * n;
  v.xt = a + 6 * n;
  v.y = a + 7 * n;
  v.hy = a + 8 * n;
  v.H = a + kArrays * n;
  return v;
}

double dot(const double* a, const double* b, int n) {
  double acc = 0.0;
  for (int i = 0; i < n; ++i) add_product(acc, a[i], b[i]);
  return acc;
}

double clamp(double v, double lo, double hi) {
  const double up = v < lo ? lo : v;
  return up > hi ? hi : up;
}

bool whole(double v, double lo, double hi) {
  return v >= lo && v <= hi && v == std::floor(v);
}

int stop(View& v, int code) {
  v.s[kAwait] = kStopped;
  v.s[kCode] = code;
  for (int i = 0; i < v.n; ++i) v.xt[i] = v.x[i];
  return code;
}

int ask(View& v, int await, int code) {
  v.s[kAwait] = await;
  v.s[kCode] = code;
  return code;
}

// The direction at x: false where none descends (every free coordinate's
// gradient 0, or -H g not descending from a fresh H).
bool direction(View& v) {
  const int n = v.n;
  for (int pass = 0; pass < 2; ++pass) {
    const bool fresh = v.s[kFresh] != 0.0;
    bool any = false;
    if (fresh) {
      double big = 0.0;
      for (int i = 0; i < n; ++i) {
        const bool held = (v.x[i] <= v.lower[i] && v.g[i] > 0.0) ||
                          (v.x[i] >= v.upper[i] && v.g[i] < 0.0);
        v.p[i] = held ? 0.0 : -(v.D[i] * v.g[i]);
        const double a = std::fabs(v.p[i]);
        if (a > big) big = a;
      }
      if (big > 0.0 && (v.s[kCap] == 0.0 || big > v.s[kStep0])) {
        const double scale = v.s[kStep0] / big;
        for (int i = 0; i < n; ++i) v.p[i] = v.p[i] * scale;
      }
    } else {
      // y is free here: it marks the held coordinates.
      for (int i = 0; i < n; ++i) {
        const bool held = (v.x[i] <= v.lower[i] && v.g[i] > 0.0) ||
                          (v.x[i] >= v.upper[i] && v.g[i] < 0.0);
        v.y[i] = held ? 1.0 : 0.0;
      }
      for (int i = 0; i < n; ++i) {
        if (v.y[i] != 0.0) {
          v.p[i] = 0.0;
          continue;
        }
        double acc = 0.0;
        const double* Hi = v.H + i;
        for (int j = 0; j < n; ++j)
          if (v.y[j] == 0.0) add_product(acc, Hi[static_cast<std::size_t>(j) * n], v.g[j]);
        v.p[i] = -acc;
      }
      if (!(dot(v.p, v.g, n) < 0.0)) {
        v.s[kFresh] = 1.0;
        continue;
      }
    }
    for (int i = 0; i < n; ++i) any = any || v.p[i] != 0.0;
    return any;
  }
  return false;
}

// g'(xt - x), the slope of the step to the trial point.
double slope(const View& v) {
  double acc = 0.0;
  for (int i = 0; i < v.n; ++i) {
    const double dz = v.xt[i] - v.x[i];
    add_product(acc, v.g[i], dz);
  }
  return acc;
}

// ftol * max(|f|, fscale): the decrease below which a step does not count.
double least_decrease(const View& v) {
  const double af = std::fabs(v.s[kF]);
  const double scale = af > v.s[kFscale] ? af : v.s[kFscale];
  return v.s[kFtol] * scale;
}

// The trial point for the current t and p, or a stop where no projected
// step descends, or where a shortened step could lower f by no more than
// ftol (its slope says so): near the minimum the rounding of f refuses
// trials that cannot gain anything that counts, and would otherwise be
// shortened on to xtol.
int propose(View& v) {
  for (;;) {
    const double t = v.s[kT];
    for (int i = 0; i < v.n; ++i) {
      double z = v.x[i];
      add_product(z, t, v.p[i]);
      v.xt[i] = clamp(z, v.lower[i], v.upper[i]);
    }
    const double dec = slope(v);
    if (dec < 0.0) {
      if (t < 1.0 && -dec <= least_decrease(v)) return stop(v, kBfgsFunction);
      break;
    }
    // The projection turned the step away from descent: start again from
    // the preconditioned steepest descent, or stop where there is none.
    if (v.s[kFresh] != 0.0) return stop(v, kBfgsProjected);
    v.s[kFresh] = 1.0;
    v.s[kT] = 1.0;
    if (!direction(v)) return stop(v, kBfgsProjected);
  }
  if (v.s[kEvals] >= v.s[kMaxeval]) return stop(v, kBfgsEvaluations);
  return ask(v, kTrialValue, kBfgsEvaluate);
}

// A trial refused: t shrinks (by `shrink`), and the next trial, or a stop
// where the step has become too short.
int shrink_step(View& v, double shrink) {
  const double t = v.s[kT] * shrink;
  v.s[kT] = t;
  double big = 0.0;
  for (int i = 0; i < v.n; ++i) {
    const double a = std::fabs(v.p[i]);
    if (a > big) big = a;
  }
  if (t * big < v.s[kXtol]) return stop(v, kBfgsLineSearch);
  return propose(v);
}

bool all_finite(const double* a, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}

// The trial point taken, with its value s[kFt] and gradient gt.
int accept(View& v, const double* gt) {
  const int n = v.n;
  const std::size_t nn = static_cast<std::size_t>(n);
  v.s[kGrads] += 1.0;
  if (!all_finite(gt, n)) return shrink_step(v, 0.1);
  // p becomes the step s, y the change of the gradient.
  double* s = v.p;
  double step = 0.0;
  for (int i = 0; i < n; ++i) {
    s[i] = v.xt[i] - v.x[i];
    v.y[i] = gt[i] - v.g[i];
    const double a = std::fabs(s[i]);
    if (a > step) step = a;
  }
  const double sy = dot(s, v.y, n);
  const double ss = dot(s, s, n);
  const double yy = dot(v.y, v.y, n);
  const double sizes = ss * yy;
  if (sy > 1e-10 * std::sqrt(sizes)) {
    if (v.s[kFresh] != 0.0) {
      double yDy = 0.0;
      for (int i = 0; i < n; ++i) {
        const double yd = v.y[i] * v.D[i];
        add_product(yDy, yd, v.y[i]);
      }
      const double scale = sy / yDy;
      for (std::size_t k = 0; k < nn * nn; ++k) v.H[k] = 0.0;
      for (std::size_t i = 0; i < nn; ++i) v.H[i + i * nn] = scale * v.D[i];
    }
    const double rho = 1.0 / sy;
    for (std::size_t i = 0; i < nn; ++i) {
      double acc = 0.0;
      for (std::size_t j = 0; j < nn; ++j) add_product(acc, v.H[i + j * nn], v.y[j]);
      v.hy[i] = acc;
    }
    const double yhy = dot(v.y, v.hy, n);
    double c = rho * rho;
    c = c * yhy;
    CORVANE_KEEP(c);
    c = c + rho;
    for (std::size_t j = 0; j < nn; ++j) {
      for (std::size_t i = 0; i < nn; ++i) {
        double a = s[i] * v.hy[j];
        CORVANE_KEEP(a);
        double b = v.hy[i] * s[j];
        CORVANE_KEEP(b);
        double u = rho * (a + b);
        CORVANE_KEEP(u);
        double w = s[i] * s[j];
        CORVANE_KEEP(w);
        double z = c * w;
        CORVANE_KEEP(z);
        v.H[i + j * nn] = (v.H[i + j * nn] - u) + z;
      }
    }
    v.s[kFresh] = 0.0;
  }
  const double ft = v.s[kFt];
  const double drop = v.s[kF] - ft;
  for (int i = 0; i < n; ++i) {
    v.x[i] = v.xt[i];
    v.g[i] = gt[i];
  }
  v.s[kF] = ft;
  v.s[kT] = 1.0;
  v.s[kIter] += 1.0;
  const double af = std::fabs(ft);
  const double scale = af > v.s[kFscale] ? af : v.s[kFscale];
  if (drop <= least_decrease(v)) return stop(v, kBfgsFunction);
  double pg = 0.0;
  for (int i = 0; i < n; ++i) {
    const double a = std::fabs(clamp(v.x[i] - v.g[i], v.lower[i], v.upper[i]) - v.x[i]);
    if (a > pg) pg = a;
  }
  if (pg <= v.s[kGtol] * scale) return stop(v, kBfgsProjected);
  if (step <= v.s[kXtol]) return stop(v, kBfgsStep);
  if (v.s[kIter] >= v.s[kMaxit]) return stop(v, kBfgsIterations);
  if (!direction(v)) return stop(v, kBfgsProjected);
  return propose(v);
}

// The gradient at the start: the first direction.
int start(View& v, const double* g) {
  v.s[kGrads] += 1.0;
  for (int i = 0; i < v.n; ++i) v.g[i] = g[i];
  if (!all_finite(v.g, v.n)) return stop(v, kBfgsStart);
  if (v.s[kMaxit] <= 0.0) return stop(v, kBfgsIterations);
  if (!direction(v)) return stop(v, kBfgsProjected);
  return propose(v);
}

}  // namespace

extern "C" {

std::size_t bfgs_size(int n) {
  if (n < 1 || n > kBfgsMaxDimension) return 0;
  const std::size_t nn = static_cast<std::size_t>(n);
  return kHeader + kArrays * nn + nn * nn;
}

const char* bfgs_check(const double* s, std::size_t len) {
  if (len < static_cast<std::size_t>(kHeader) || s[kMagic] != kMagicValue)
    return "is not a state of the optimiser";
  if (!whole(s[kDim], 1, kBfgsMaxDimension)) return "has a dimension out of range";
  const int n = static_cast<int>(s[kDim]);
  if (len != bfgs_size(n)) return "has the wrong length for its dimension";
  const double await = s[kAwait];
  const double code = s[kCode];
  if (!whole(await, kStopped, kTrialGradient)) return "has an unknown request";
  if (await == kStopped ? !whole(code, kBfgsFunction, kBfgsStart)
                        : code != ((await == kStartValue || await == kTrialValue)
                                       ? kBfgsEvaluate : kBfgsGradient))
    return "has a code that does not fit its request";
  const double big = 9007199254740992.0;  // 2^53
  if (!whole(s[kIter], 0, big) || !whole(s[kEvals], 0, big) || !whole(s[kGrads], 0, big) ||
      !whole(s[kMaxit], 0, big) || !whole(s[kMaxeval], 1, big))
    return "has a count or a limit that is not a whole number";
  if (!(s[kFresh] == 0.0 || s[kFresh] == 1.0) || !(s[kCap] == 0.0 || s[kCap] == 1.0))
    return "has an unknown flag";
  if (!(s[kFtol] >= 0) || !(s[kGtol] >= 0) || !(s[kXtol] >= 0) || !(s[kFscale] >= 0) ||
      !(s[kStep0] > 0) || !std::isfinite(s[kStep0]) || !(s[kT] > 0))
    return "has a tolerance out of range";
  return nullptr;
}

int bfgs_init(double* s, int n, const double* x0, const double* lower, const double* upper,
              const double* D, const BfgsControl* control) {
  const std::size_t len = bfgs_size(n);
  for (std::size_t k = 0; k < len; ++k) s[k] = 0.0;
  s[kMagic] = kMagicValue;
  s[kDim] = n;
  s[kFresh] = 1.0;
  s[kT] = 1.0;
  s[kF] = NAN;
  s[kFt] = NAN;
  s[kMaxit] = control->maxit;
  s[kMaxeval] = control->maxeval;
  s[kFtol] = control->ftol;
  s[kGtol] = control->gtol;
  s[kXtol] = control->xtol;
  s[kStep0] = control->step0;
  s[kFscale] = control->fscale;
  s[kCap] = control->cap != 0.0 ? 1.0 : 0.0;
  View v = view(s);
  for (int i = 0; i < n; ++i) {
    v.lower[i] = lower[i];
    v.upper[i] = upper[i];
    v.D[i] = D[i];
    v.x[i] = clamp(x0[i], lower[i], upper[i]);
    v.xt[i] = v.x[i];
  }
  return ask(v, kStartValue, kBfgsEvaluate);
}

int bfgs_warm(double* s, const double* H0) {
  if (s[kAwait] != kStartValue || s[kEvals] != 0.0) return -1;
  View v = view(s);
  const std::size_t nn = static_cast<std::size_t>(v.n);
  for (std::size_t k = 0; k < nn * nn; ++k) v.H[k] = H0[k];
  s[kFresh] = 0.0;
  return 0;
}

int bfgs_step(double* s, double f, const double* g) {
  View v = view(s);
  switch (static_cast<int>(s[kAwait])) {
    case kStartValue:
      s[kEvals] += 1.0;
      s[kF] = f;
      if (!std::isfinite(f)) return stop(v, kBfgsStart);
      if (g == nullptr) return ask(v, kStartGradient, kBfgsGradient);
      return start(v, g);
    case kStartGradient:
      if (g == nullptr) return kBfgsGradient;
      return start(v, g);
    case kTrialValue: {
      s[kEvals] += 1.0;
      const double dec = slope(v);
      double bound = s[kF];
      add_product(bound, 1e-4, dec);
      if (std::isfinite(f) && f <= bound) {
        s[kFt] = f;
        if (g == nullptr) return ask(v, kTrialGradient, kBfgsGradient);
        return accept(v, g);
      }
      double shrink = 0.1;
      if (std::isfinite(f)) {
        // The minimum of the quadratic through f, the slope dec and the
        // trial's value.
        const double curv = (f - s[kF]) - dec;
        shrink = curv > 0.0 ? -dec / (2.0 * curv) : 0.1;
        shrink = shrink < 0.1 ? 0.1 : shrink;
        shrink = shrink > 0.5 ? 0.5 : shrink;
      }
      return shrink_step(v, shrink);
    }
    case kTrialGradient:
      if (g == nullptr) return kBfgsGradient;
      return accept(v, g);
    default:
      return static_cast<int>(s[kCode]);
  }
}

int bfgs_code(const double* s) { return static_cast<int>(s[kCode]); }
int bfgs_dimension(const double* s) { return static_cast<int>(s[kDim]); }

const double* bfgs_point(const double* s) {
  return s + kHeader + 6 * static_cast<std::size_t>(s[kDim]);
}
const double* bfgs_x(const double* s) {
  return s + kHeader + 3 * static_cast<std::size_t>(s[kDim]);
}
double bfgs_value(const double* s) { return s[kF]; }
const double* bfgs_gradient(const double* s) {
  return s + kHeader + 4 * static_cast<std::size_t>(s[kDim]);
}
const double* bfgs_inverse_hessian(const double* s) {
  if (s[kFresh] != 0.0) return nullptr;
  return s + kHeader + kArrays * static_cast<std::size_t>(s[kDim]);
}
double bfgs_iterations(const double* s) { return s[kIter]; }
double bfgs_evaluations(const double* s) { return s[kEvals]; }
double bfgs_gradients(const double* s) { return s[kGrads]; }

const char* bfgs_message(int code) {
  switch (code) {
    case kBfgsEvaluate: return "the value is wanted at the point";
    case kBfgsGradient: return "the gradient is wanted at the point";
    case kBfgsFunction: return "converged: the decrease of the value fell below ftol";
    case kBfgsProjected: return "converged: the projected gradient vanished";
    case kBfgsStep: return "converged: the step fell below xtol";
    case kBfgsLineSearch: return "the line search found no lower value";
    case kBfgsIterations: return "the iteration limit was reached";
    case kBfgsEvaluations: return "the evaluation limit was reached";
    case kBfgsStart: return "the value or the gradient at the start is not finite";
    default: return "unknown code";
  }
}

}  // extern "C"
