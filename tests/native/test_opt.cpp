// The projected BFGS method, driven as its callers drive it: known problems
// (a quadratic with bounds that hold, Rosenbrock's valley, a minimum in a
// corner) solved, and each run's end point and counts pinned to the bit, so
// that every build of the library, whatever its flags, must take the same
// path. The functions are evaluated here, in the tests' own plain build.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "opt/bfgs.h"
#include "reference.h"

namespace {

using ref::bits;

// value and gradient at x (n coordinates)
using Function = std::function<double(const double* x, double* g)>;

struct Outcome {
  std::vector<double> x;
  double value;
  int code;
  double iterations, evaluations, gradients;
  std::uint64_t path;  // FNV-1a of the bits of every point asked for, in order
};

BfgsControl control(double maxit = 200, double step0 = 0.1) {
  return BfgsControl{maxit, 10000, 0.0, 1e-14, 1e-12, step0, 1e-300};
}

// Drives a search to its end. with_gradient: the gradient goes with every
// value; otherwise only where asked for.
Outcome minimise(const Function& fn, std::vector<double> x0, const std::vector<double>& lower,
             const std::vector<double>& upper, const BfgsControl& ctl,
             bool with_gradient = true) {
  const int n = static_cast<int>(x0.size());
  std::vector<double> state(bfgs_size(n));
  const std::vector<double> D(n, 1.0);
  int code = bfgs_init(state.data(), n, x0.data(), lower.data(), upper.data(), D.data(), &ctl);
  std::vector<double> g(n), p(n);
  std::uint64_t path = 14695981039346656037ull;
  while (code == kBfgsEvaluate || code == kBfgsGradient) {
    std::memcpy(p.data(), bfgs_point(state.data()), sizeof(double) * n);
    for (double v : p) {
      const std::uint64_t b = bits(v);
      for (int k = 0; k < 64; k += 8) path = (path ^ ((b >> k) & 0xff)) * 1099511628211ull;
    }
    const double f = fn(p.data(), g.data());
    if (code == kBfgsEvaluate && !with_gradient)
      code = bfgs_step(state.data(), f, nullptr);
    else
      code = bfgs_step(state.data(), f, g.data());
  }
  Outcome r;
  const double* x = bfgs_x(state.data());
  r.x.assign(x, x + n);
  r.value = bfgs_value(state.data());
  r.code = code;
  r.iterations = bfgs_iterations(state.data());
  r.evaluations = bfgs_evaluations(state.data());
  r.gradients = bfgs_gradients(state.data());
  r.path = path;
  EXPECT_EQ(bfgs_check(state.data(), state.size()), nullptr);
  EXPECT_EQ(std::memcmp(bfgs_point(state.data()), x, sizeof(double) * n), 0)
      << "a stopped search points at its end";
  return r;
}

// sum_i w_i (x_i - c_i)^2 + 0.5 (x_0 - c_0)(x_1 - c_1), every step rounded.
double quadratic(const double* x, double* g) {
  const double c[] = {0.5, -2.0, 3.0, 0.25};
  const double w[] = {1.0, 4.0, 2.0, 10.0};
  double f = 0.0;
  for (int i = 0; i < 4; ++i) {
    volatile double e = x[i] - c[i];
    volatile double we = w[i] * e;
    volatile double t = we * e;
    f = f + t;
    volatile double two = 2.0 * we;
    g[i] = two;
  }
  volatile double e0 = x[0] - c[0];
  volatile double e1 = x[1] - c[1];
  volatile double h0 = 0.5 * e0;
  volatile double t = h0 * e1;
  f = f + t;
  volatile double a = 0.5 * e1;
  g[0] = g[0] + a;
  g[1] = g[1] + h0;
  return f;
}

double rosenbrock(const double* x, double* g) {
  volatile double a = 1.0 - x[0];
  volatile double x2 = x[0] * x[0];
  volatile double b = x[1] - x2;
  volatile double aa = a * a;
  volatile double bb = b * b;
  volatile double hb = 100.0 * bb;
  volatile double m = 400.0 * x[0];
  volatile double mb = m * b;
  volatile double ta = 2.0 * a;
  g[0] = -ta - mb;
  g[1] = 200.0 * b;
  return aa + hb;
}

// Falls towards the corner (1, 1, 1) of the unit cube, with its minimum far
// beyond it: 1 / (1 + x0 + 2 x1) + (x2 - 3)^2.
double corner(const double* x, double* g) {
  volatile double s = 2.0 * x[1];
  volatile double a = 1.0 + x[0];
  volatile double u = a + s;
  volatile double r = 1.0 / u;
  volatile double r2 = r * r;
  volatile double d = x[2] - 3.0;
  volatile double dd = d * d;
  g[0] = -r2;
  g[1] = -2.0 * r2;
  g[2] = 2.0 * d;
  return r + dd;
}

struct Case {
  const char* name;
  Function fn;
  std::vector<double> x0, lower, upper;
  std::vector<double> want;  // the minimum in the box
  double tol;
  bool with_gradient;
  // pinned: the stop, the path, the counts
  int code;
  std::uint64_t path;
  double iterations, evaluations, gradients;
};

const double kInf = std::numeric_limits<double>::infinity();

std::vector<Case> cases() {
  return {
      // the bounds hold x1 at -1 and x3 at 0 (the free minimum lies beyond)
      {"quadratic", quadratic, {0.0, 0.0, 0.0, 1.0}, {-1.0, -1.0, -kInf, -1.0},
       {1.0, 1.0, kInf, 0.0}, {0.25, -1.0, 3.0, 0.0}, 1e-9, true, kBfgsFunction, 0x959f67721c10934bull, 11, 12, 12},
      {"quadratic, gradients when asked", quadratic, {0.0, 0.0, 0.0, 1.0},
       {-1.0, -1.0, -kInf, -1.0}, {1.0, 1.0, kInf, 0.0}, {0.25, -1.0, 3.0, 0.0}, 1e-9,
       false, kBfgsFunction, 0x9c21d5fd03eb6f7dull, 11, 12, 12},
      {"rosenbrock", rosenbrock, {-1.2, 1.0}, {-2.0, -2.0}, {2.0, 2.0}, {1.0, 1.0}, 1e-6,
       true, kBfgsProjected, 0xf97e2242bf4ed4e2ull, 43, 51, 44},
      // a bound that cuts the valley: the minimum is on x0 = 0.5
      {"rosenbrock, cut", rosenbrock, {-1.2, 1.0}, {-2.0, -2.0}, {0.5, 2.0}, {0.5, 0.25},
       1e-7, true, kBfgsProjected, 0x2c7483866d97a8caull, 23, 29, 24},
      {"corner", corner, {0.2, 0.7, 0.4}, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0},
       0.0, true, kBfgsProjected, 0x37174282f83b09daull, 5, 6, 6},
  };
}

TEST(Bfgs, KnownProblemsEndAtTheirMinimumWithPinnedBits) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome r = minimise(c.fn, c.x0, c.lower, c.upper, control(), c.with_gradient);
    EXPECT_EQ(r.code, c.code) << bfgs_message(r.code);
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(r.x[i], c.want[i], c.tol) << i;
    for (std::size_t i = 0; i < c.x0.size(); ++i) {
      EXPECT_GE(r.x[i], c.lower[i]);
      EXPECT_LE(r.x[i], c.upper[i]);
    }
    EXPECT_EQ(r.path, c.path) << std::hex << r.path;
    EXPECT_EQ(r.iterations, c.iterations);
    EXPECT_EQ(r.evaluations, c.evaluations);
    EXPECT_EQ(r.gradients, c.gradients);
  }
}

// ---- limits, failures and states

double bowl(const double* x, double* g) {
  volatile double e = x[0] - 1.0;
  g[0] = 2.0 * e;
  return e * e;
}

TEST(Bfgs, LimitsAndFailedValuesStopOrShrinkTheStep) {
  const std::vector<double> lo{-4.0}, up{4.0};
  // no value at the start
  auto none = [](const double*, double* g) {
    g[0] = 0.0;
    return std::numeric_limits<double>::quiet_NaN();
  };
  Outcome r = minimise(none, {0.0}, lo, up, control());
  EXPECT_EQ(r.code, kBfgsStart);
  EXPECT_EQ(r.evaluations, 1);
  EXPECT_EQ(r.x[0], 0.0);
  // no value beyond 0.6: the steps there are refused, the search ends below
  auto cliff = [](const double* x, double* g) {
    return x[0] > 0.6 ? std::numeric_limits<double>::infinity() : bowl(x, g);
  };
  r = minimise(cliff, {-3.0}, lo, up, control(200, 1.0));
  EXPECT_TRUE(std::isfinite(r.value));
  EXPECT_LE(r.x[0], 0.6);
  EXPECT_GT(r.x[0], 0.5);
  // the limits, in Rosenbrock's valley
  BfgsControl ctl = control(2);
  r = minimise(rosenbrock, {-1.2, 1.0}, {-2.0, -2.0}, {2.0, 2.0}, ctl);
  EXPECT_EQ(r.code, kBfgsIterations);
  EXPECT_EQ(r.iterations, 2);
  ctl = control();
  ctl.maxeval = 3;
  r = minimise(rosenbrock, {-1.2, 1.0}, {-2.0, -2.0}, {2.0, 2.0}, ctl);
  EXPECT_EQ(r.code, kBfgsEvaluations);
  EXPECT_EQ(r.evaluations, 3);
  // a start out of the box is projected onto it
  r = minimise(bowl, {9.0}, {-4.0}, {0.5}, control());
  EXPECT_EQ(r.x[0], 0.5);
}

// A fresh step is scaled to step0, or with `cap` only shortened to it: from
// a gradient of 0.5 (below step0 = 1) the first trial is x - g under cap and
// x - 1 without; from one above it, x - 1 under both.
TEST(Bfgs, ACappedFreshStepKeepsAShortSteepestDescent) {
  const std::vector<double> lo{-10.0}, up{10.0};
  auto line = [](const double* x, double* g) {
    g[0] = 0.5;
    return 0.5 * x[0];
  };
  auto steep = [](const double* x, double* g) {
    g[0] = 3.0;
    return 3.0 * x[0];
  };
  for (double cap : {0.0, 1.0}) {
    for (bool short_gradient : {true, false}) {
      BfgsControl ctl = control(200, 1.0);
      ctl.cap = cap;
      std::vector<double> state(bfgs_size(1));
      const double x0 = 2.0, D = 1.0;
      ASSERT_EQ(bfgs_init(state.data(), 1, &x0, lo.data(), up.data(), &D, &ctl), kBfgsEvaluate);
      double g = 0.0;
      const double f = (short_gradient ? Function(line) : Function(steep))(&x0, &g);
      ASSERT_EQ(bfgs_step(state.data(), f, &g), kBfgsEvaluate);
      const double want = short_gradient && cap != 0.0 ? 1.5 : 1.0;
      EXPECT_EQ(bfgs_point(state.data())[0], want) << "cap " << cap;
    }
  }
}

// A warm start from the exact inverse Hessian of the quadratic takes the
// Newton step at once; a start from one that does not descend falls back on
// a fresh estimate; a state that has taken a value can no longer be warmed.
TEST(Bfgs, AWarmStartTakesItsEstimateAndFallsBackWhereItDoesNotDescend) {
  const int n = 4;
  const std::vector<double> x0{0.0, 0.0, 0.0, 1.0}, lo(n, -kInf), up(n, kInf), D(n, 1.0);
  const double want[] = {0.5, -2.0, 3.0, 0.25};
  // the Hessian of quadratic(): diag(2 w) with 0.5 at (0, 1) and (1, 0)
  const double h00 = 2.0, h11 = 8.0, h01 = 0.5, det = h00 * h11 - h01 * h01;
  std::vector<double> exact(n * n, 0.0), wrong(n * n, 0.0);
  exact[0] = h11 / det;
  exact[5] = h00 / det;
  exact[1] = exact[4] = -h01 / det;
  exact[10] = 1.0 / 4.0;
  exact[15] = 1.0 / 20.0;
  for (int i = 0; i < n; ++i) wrong[i + i * n] = -1.0;
  const BfgsControl ctl = control();
  for (const std::vector<double>* H0 : {&exact, &wrong}) {
    std::vector<double> s(bfgs_size(n));
    bfgs_init(s.data(), n, x0.data(), lo.data(), up.data(), D.data(), &ctl);
    EXPECT_EQ(bfgs_inverse_hessian(s.data()), nullptr);
    ASSERT_EQ(bfgs_warm(s.data(), H0->data()), 0);
    EXPECT_EQ(bfgs_check(s.data(), s.size()), nullptr);
    ASSERT_NE(bfgs_inverse_hessian(s.data()), nullptr);
    EXPECT_EQ(std::memcmp(bfgs_inverse_hessian(s.data()), H0->data(), sizeof(double) * n * n), 0);
    std::vector<double> g(n);
    int code = kBfgsEvaluate;
    bool first = true;
    while (code == kBfgsEvaluate || code == kBfgsGradient) {
      std::vector<double> p(bfgs_point(s.data()), bfgs_point(s.data()) + n);
      const double f = quadratic(p.data(), g.data());
      code = bfgs_step(s.data(), f, g.data());
      if (first) EXPECT_EQ(bfgs_warm(s.data(), exact.data()), -1);
      first = false;
      if (H0 == &exact && bfgs_iterations(s.data()) == 1.0) {
        for (int i = 0; i < n; ++i) EXPECT_NEAR(bfgs_x(s.data())[i], want[i], 1e-12) << i;
      }
    }
    EXPECT_TRUE(code == kBfgsFunction || code == kBfgsProjected || code == kBfgsStep)
        << bfgs_message(code);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(bfgs_x(s.data())[i], want[i], 1e-9) << i;
    if (H0 == &exact) EXPECT_LE(bfgs_evaluations(s.data()), 3);
  }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// Rosenbrock's function with noise of 1e-8 from the bits of x, its gradient
// exact, as rounding does to a value: near the minimum the noise refuses
// trials. With ftol, the line search stops as converged once a shortened
// step's slope promises less than ftol; without, it shrinks the step on to
// xtol.
double noisy_rosenbrock(const double* x, double* g) {
  const double f = rosenbrock(x, g);
  std::uint64_t h = (bits(x[0]) ^ (bits(x[1]) >> 7)) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 29;
  const double u = static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
  volatile double noise = 1e-8 * (2.0 * u - 1.0);
  return f + noise;
}

TEST(Bfgs, NoiseNearTheMinimumEndsTheLineSearchAtFtol) {
  BfgsControl ctl = control();
  ctl.ftol = 1e-9;
  ctl.fscale = 1.0;
  const std::vector<double> x0{-1.2, 1.0}, lo{-2.0, -2.0}, up{2.0, 2.0};
  const Outcome with = minimise(noisy_rosenbrock, x0, lo, up, ctl);
  ctl.ftol = 0.0;
  const Outcome without = minimise(noisy_rosenbrock, x0, lo, up, ctl);
  EXPECT_EQ(with.code, kBfgsFunction) << bfgs_message(with.code);
  EXPECT_EQ(without.code, kBfgsLineSearch) << bfgs_message(without.code);
  for (double v : with.x) EXPECT_NEAR(v, 1.0, 1e-3);
  // the same steps taken; only the trials the noise refused at the end are
  // saved
  EXPECT_TRUE(same_bits(with.x, without.x));
  EXPECT_EQ(with.iterations, without.iterations);
  EXPECT_LT(with.evaluations, without.evaluations);
}

TEST(Bfgs, StatesAreCheckedAndStoppedOnesStayAsTheyAre) {
  EXPECT_EQ(bfgs_size(0), 0u);
  EXPECT_EQ(bfgs_size(kBfgsMaxDimension + 1), 0u);
  const int n = 2;
  std::vector<double> s(bfgs_size(n));
  const double x0[] = {0.5, 0.5}, lo[] = {0.0, 0.0}, up[] = {1.0, 1.0}, D[] = {1.0, 1.0};
  const BfgsControl ctl = control();
  EXPECT_EQ(bfgs_init(s.data(), n, x0, lo, up, D, &ctl), kBfgsEvaluate);
  EXPECT_EQ(bfgs_check(s.data(), s.size()), nullptr);
  EXPECT_NE(bfgs_check(s.data(), s.size() - 1), nullptr);
  EXPECT_NE(bfgs_check(s.data(), 3), nullptr);
  struct Fault {
    std::size_t slot;
    double value;
  };
  // the marker, the dimension, the request, its code, a count, a tolerance
  for (const Fault f : {Fault{0, 1.0}, Fault{1, 3.0}, Fault{1, 1.5}, Fault{2, 7.0},
                        Fault{3, 2.0}, Fault{4, -1.0}, Fault{13, -1.0}}) {
    std::vector<double> bad = s;
    bad[f.slot] = f.value;
    EXPECT_NE(bfgs_check(bad.data(), bad.size()), nullptr) << f.slot;
  }
  // the value without the gradient: the gradient is asked for, and the
  // state waits for it
  EXPECT_EQ(bfgs_step(s.data(), 1.0, nullptr), kBfgsGradient);
  const std::vector<double> waiting = s;
  EXPECT_EQ(bfgs_step(s.data(), 1.0, nullptr), kBfgsGradient);
  EXPECT_TRUE(same_bits(s, waiting));
  // a zero gradient in the middle of the box: stationary
  const double g0[] = {0.0, 0.0};
  EXPECT_EQ(bfgs_step(s.data(), 0.0, g0), kBfgsProjected);
  const std::vector<double> stopped = s;
  EXPECT_EQ(bfgs_step(s.data(), 2.0, g0), kBfgsProjected);
  EXPECT_TRUE(same_bits(s, stopped));
  EXPECT_EQ(bfgs_check(s.data(), s.size()), nullptr);
}

}  // namespace
