// Room opt/: the optimiser of the fits and designs, driven by its caller. It
// includes nothing of the library but the files at the top of src/ (the
// rooms' order: tests/structure/rooms.sh).
//
// A projected BFGS method for smooth functions on a box, driven by its
// caller: reverse communication. The optimiser never calls the function; each
// bfgs_step() takes the value (and, where at hand, the gradient) at the point
// it asked for, updates the state and says what it needs next, or why it
// stopped. The caller evaluates, so the function may be anything the caller
// can run, and no frame of the optimiser is alive while it runs.
//
// Plain numerics on one flat array of doubles, the state: nothing here knows
// R, allocates or raises an error. Every result is one fixed sequence of IEEE
// 754 double operations (see fpstrict.h), every sum in increasing index.
//
// The method, from a point x with value f and gradient g in the box:
// - the coordinates held at a bound are those there whose gradient points out
//   of the box; the direction p is -H g over the others (0 on the held), with
//   H the estimate of the inverse Hessian on the free coordinates. A fresh H
//   (at the start, and whenever -H g does not descend) is the diagonal
//   preconditioner D, and its step is scaled to a largest coordinate of
//   step0 (with `cap`, only shortened to it: a shorter one is kept);
// - the trial point is the projection of x + t p onto the box, t = 1 first.
//   It is taken when its value is at most f + 1e-4 g'(x_t - x) (Armijo) with
//   g'(x_t - x) < 0; otherwise t shrinks by the minimum of the quadratic
//   through f, that slope and the trial's value, between 0.1 and 0.5 (0.1 for
//   a value that is not finite). A projected step that does not descend
//   starts again from a fresh H, or stops the search if H is fresh already;
// - a taken step updates H by the BFGS formula when s'y > 1e-10 |s| |y|
//   (s the step, y the change of the gradient); the first update starts from
//   (s'y / y'D y) D. A search may instead start from an estimate H0 that the
//   caller has (bfgs_warm(): that of an earlier search of a nearby problem);
//   its first step is then -H0 g, and a fresh H is taken only where that
//   does not descend.
// Stops: after a taken step, when f fell by at most ftol * max(|f|, fscale),
// when the projected gradient (the projection of x - g, less x) is at most
// gtol * max(|f|, fscale) in every coordinate, when the step moved no
// coordinate by more than xtol, or after maxit steps; when the line search
// has shrunk the step so far that its slope g'(x_t - x) promises a decrease
// of at most ftol * max(|f|, fscale) (as converged as a step that fell by
// that little), or to no more than xtol in every coordinate; when no
// direction descends; before an evaluation past maxeval.
#ifndef CORVANE_OPT_BFGS_H
#define CORVANE_OPT_BFGS_H

#include <cstddef>

extern "C" {

// What bfgs_step() (and bfgs_init()) ask for, and why they stopped.
enum BfgsCode {
  kBfgsEvaluate = 1,     // the value at bfgs_point(); the gradient too, if at hand
  kBfgsGradient = 2,     // the gradient at bfgs_point(), where the value was given
  kBfgsFunction = 10,    // converged: the decrease of f (or its promise) fell below ftol
  kBfgsProjected = 11,   // converged: the projected gradient vanished, or no direction descends
  kBfgsStep = 12,        // converged: the step fell below xtol
  kBfgsLineSearch = 13,  // the line search shrank the step below xtol without a lower value
  kBfgsIterations = 14,  // maxit steps taken
  kBfgsEvaluations = 15, // maxeval values taken
  kBfgsStart = 16,       // the value or the gradient at the start is not finite
};

// The tolerances and limits of one search.
struct BfgsControl {
  double maxit;    // steps, a whole number >= 0
  double maxeval;  // values, a whole number >= 1
  double ftol;     // relative decrease of f, >= 0
  double gtol;     // relative projected gradient, >= 0
  double xtol;     // step, in the box's coordinates, >= 0
  double step0;    // the largest coordinate of a fresh step, > 0
  double fscale;   // the least scale of |f| in the relative tests, >= 0
  double cap;      // 0: a fresh step is scaled to step0; 1: only shortened to it
};

// The number of doubles of the state for n coordinates (n >= 1); 0 where n is
// out of range (n < 1 or n > kBfgsMaxDimension).
constexpr int kBfgsMaxDimension = 4096;
std::size_t bfgs_size(int n);

// 0 when state[0, len) is a state of the optimiser that bfgs_step() can
// take; otherwise a description of its fault.
const char* bfgs_check(const double* state, std::size_t len);

// Fills state (bfgs_size(n) doubles) for a search from x0 (projected onto
// the box) within [lower, upper] (lower <= upper, infinite bounds allowed),
// with preconditioner D (n positive doubles) and control; returns
// kBfgsEvaluate (the value at the start).
int bfgs_init(double* state, int n, const double* x0, const double* lower,
              const double* upper, const double* D, const BfgsControl* control);

// Makes the search of a state that bfgs_init() has just filled start from
// the inverse-Hessian estimate H0 (n x n by columns, symmetric, finite)
// instead of a fresh one. Returns 0, or -1 (the state unchanged) where the
// search has already taken a value.
int bfgs_warm(double* state, const double* H0);

// Takes the value f (any double; one that is not finite counts as a failed
// evaluation) and the gradient g (n doubles, or nullptr) at the point asked
// for, and returns the next request or the stop code. Where the request was
// kBfgsGradient, f is ignored and g must be given. A stopped state returns
// its code and stays as it is.
int bfgs_step(double* state, double f, const double* g);

// Views of a state. The code: what the last call returned.
int bfgs_code(const double* state);
int bfgs_dimension(const double* state);
// The point to evaluate (while the code asks for one), or else the end point.
const double* bfgs_point(const double* state);
// The iterate (the best point taken), its value and gradient.
const double* bfgs_x(const double* state);
double bfgs_value(const double* state);
const double* bfgs_gradient(const double* state);
// The inverse-Hessian estimate (n x n by columns), or nullptr while the
// search holds none of its own yet (fresh: the preconditioner D stands in).
const double* bfgs_inverse_hessian(const double* state);
double bfgs_iterations(const double* state);
double bfgs_evaluations(const double* state);
double bfgs_gradients(const double* state);

// A sentence on a code.
const char* bfgs_message(int code);

}  // extern "C"

#endif  // CORVANE_OPT_BFGS_H
