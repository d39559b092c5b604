#include "fpstrict.h"

#include "local/fit.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "dispatch/dispatch.h"
#include "exp/exp.h"
#include "exp/log.h"
#include "gp/algebra.h"
#include "gp/gp.h"
#include "gp/lanes.h"
#include "opt/bfgs.h"

namespace corvane {
namespace local {
namespace {

// The fits run on the calling thread: one site is one thread's work.
constexpr int kOne = 1;

// The objective's storage: U (and Ut, by columns), K, R, Ki, then res, alpha, k, root, point, the
// GLS's and the gradient's scratch, and the workspaces of the factor and of
// the solves (the inverse's n right-hand sides).
struct State {
  double *U, *Ut, *K, *R, *Ki, *res, *alpha, *k, *root, *point, *gls, *terms, *chol, *solve;
  double mu, tau2;
};

std::size_t state_doubles(int n, int m) {
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  return 3 * N * M + 4 * N * N + 5 * N + 2 * M + gp_cholesky_work(n) + gp_solve_work(n, n);
}

State lay_out(double* work, int n, int m) {
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  State s;
  s.U = work;
  s.Ut = s.U + N * M;
  s.K = s.Ut + N * M;
  s.R = s.K + N * N;
  s.Ki = s.R + N * N;
  s.res = s.Ki + N * N;
  s.alpha = s.res + N;
  s.k = s.alpha + N;
  s.root = s.k + N;
  s.point = s.root + M;
  s.gls = s.point + M;
  s.terms = s.gls + 2 * N;
  s.chol = s.terms + N * M;
  s.solve = s.chol + gp_cholesky_work(n);
  s.mu = s.tau2 = 0.0;
  return s;
}

// Scales the design, forms C (in K) and the factor R of K = C + nug I, and
// makes mu, tau2 and the whitened residuals. K's diagonal holds 1 + nug
// afterwards, its strict upper triangle C. False when K has no factor or
// tau2 is not positive.
bool factor(const Design& D, const double* d, double nug, State& s) {
  const int n = D.n, m = D.m;
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  for (int c = 0; c < m; ++c) s.root[c] = std::sqrt(d[c]);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t c = 0; c < M; ++c) s.U[i * M + c] = D.X[i * M + c] / s.root[c];
  // In the scaled coordinates every range is 1. Column j's entries down to
  // the diagonal, the points side by side (from Ut, U by columns), and
  // their mirror images.
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t c = 0; c < M; ++c) s.Ut[i + c * N] = s.U[i * M + c];
  for (std::size_t j = 0; j < N; ++j) {
    double* col = s.K + j * N;
    gp_correlation_columns(D.family, s.Ut, n, static_cast<int>(j) + 1, m, s.U + j * M, 1.0, col);
    for (std::size_t i = 0; i < j; ++i) s.K[j + i * N] = col[i];
  }
  const double kappa = 1.0 + nug;
  for (std::size_t i = 0; i < N; ++i) s.K[i * N + i] = kappa;
  if (gp_cholesky(ALC_PATH_AUTO, s.K, n, kOne, s.chol, s.R) != 0) return false;
  gp_gls(s.R, n, D.y, s.gls, s.res, &s.mu, &s.tau2);
  return s.tau2 > 0 && std::isfinite(s.tau2);
}

// The objective's value from a factor().
double value_of(const Design& D, const State& s) {
  const std::size_t N = static_cast<std::size_t>(D.n);
  double logdet = 0.0;
  for (std::size_t i = 0; i < N; ++i) logdet = logdet + corvane::own_log(s.R[i * N + i]);
  double f = (0.5 * D.n) * corvane::own_log(s.tau2);
  CORVANE_KEEP(f);
  return f + logdet;
}

// The gradient (m + 1 entries) at the point of the last factor().
void gradient_of(const Design& D, double nug, State& s, double* gradient) {
  const int n = D.n, m = D.m;
  const std::size_t N = static_cast<std::size_t>(n);
  gp_inverse(ALC_PATH_AUTO, s.R, n, kOne, s.solve, s.Ki);
  gp_solve_upper(s.R, n, s.res, 1, kOne, s.alpha);
  // gp_gradient's terms are those of the log-likelihood: the objective's
  // are their negatives.
  gp_gradient(D.family, s.U, n, m, 1.0, s.K, s.Ki, s.alpha, s.tau2, kOne, s.terms, gradient);
  for (int c = 0; c < m; ++c) gradient[c] = -gradient[c];
  double trace = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    const double ai = s.alpha[i] / s.tau2;
    double p = ai * s.alpha[i];
    CORVANE_KEEP(p);
    trace = trace + (s.Ki[i * N + i] - p);
  }
  gradient[m] = (0.5 * nug) * trace;
}

// The optimiser's storage past the objective's for P free parameters.
std::size_t search_doubles(int m) {
  const int P = m + 1;
  return bfgs_size(P) + 4 * static_cast<std::size_t>(P) + 2 * static_cast<std::size_t>(m) + 1;
}

// The search's tolerances: at most `iterations` steps, three values a step
// on average; a step stops it once it gains less than 1e-9 of |f| (or of 1),
// or the projected gradient falls to 1e-8 of that scale; a fresh step is
// steepest descent, shortened to at most two units of log in any entry.
BfgsControl control_of(int iterations) {
  BfgsControl c;
  c.maxit = iterations;
  c.maxeval = static_cast<double>(3 * iterations + 1);
  c.ftol = 1e-9;
  c.gtol = 1e-8;
  c.xtol = 1e-10;
  c.step0 = 2.0;
  c.fscale = 1.0;
  c.cap = 1.0;
  return c;
}

// The count points' rows of correlations with the design (count x n,
// column-major), their solves' scratch, and two count vectors.
std::size_t screen_extra(int n, int count) {
  if (count <= 0) return 0;
  const std::size_t N = static_cast<std::size_t>(n), Q = static_cast<std::size_t>(count);
  return Q * N + gp_solve_work(n, count) + 2 * Q;
}

}  // namespace

std::size_t fit_doubles(int n, int m, int count) {
  return state_doubles(n, m) + search_doubles(m) + screen_extra(n, count);
}

double objective(const Design& D, const double* d, double nug, double* gradient,
                 double* work) {
  State s = lay_out(work, D.n, D.m);
  if (!factor(D, d, nug, s)) return std::numeric_limits<double>::infinity();
  const double f = value_of(D, s);
  if (gradient != nullptr) gradient_of(D, nug, s, gradient);
  return f;
}

// The prior's share of the objective at theta t (the P free entries), 1/2
// sum w_k (t_k - c_k)^2, each term rounded as written, and its gradient
// w_k (t_k - c_k) added to g; nothing without a prior.
static int prior_place(const Box& box, int i, int m) { return box.fit_d && i < m ? i : m; }

static double prior_value(const Box& box, const double* t, int P, int m) {
  double f = 0.0;
  if (box.centre == nullptr) return f;
  for (int i = 0; i < P; ++i) {
    const int at = prior_place(box, i, m);
    const double off = t[i] - box.centre[at];
    double pull = box.weight[at] * off;
    CORVANE_KEEP(pull);
    double half = (0.5 * pull) * off;
    CORVANE_KEEP(half);
    f = f + half;
  }
  return f;
}

static void prior_gradient(const Box& box, const double* t, int P, int m, double* g) {
  if (box.centre == nullptr) return;
  for (int i = 0; i < P; ++i) {
    const int at = prior_place(box, i, m);
    const double off = t[i] - box.centre[at];
    double pull = box.weight[at] * off;
    CORVANE_KEEP(pull);
    g[i] = g[i] + pull;
  }
}

int fit_local(const Design& D, const Box& box, double* d, double* nug, double* work) {
  const int m = D.m;
  // The free parameters, in order: the ranges (when free), then the nugget.
  const int P = (box.fit_d ? m : 0) + (box.fit_nug ? 1 : 0);
  if (P == 0) return 0;
  auto place_of = [&](int i) { return box.fit_d && i < m ? i : m; };
  State st = lay_out(work, D.n, m);
  double* state = work + state_doubles(D.n, m);
  double* x0 = state + bfgs_size(P);
  double* lower = x0 + P;
  double* upper = lower + P;
  double* scale = upper + P;
  double* dn = scale + P;      // m
  double* full = dn + m;       // m + 1
  for (int i = 0; i < P; ++i) {
    const int at = place_of(i);
    x0[i] = at == m ? corvane::own_log(*nug) : corvane::own_log(d[at]);
    lower[i] = box.lower[at];
    upper[i] = box.upper[at];
    scale[i] = 1.0;
  }
  const BfgsControl control = control_of(box.iterations);
  int code = bfgs_init(state, P, x0, lower, upper, scale, &control);
  double nu = *nug;
  while (code == kBfgsEvaluate || code == kBfgsGradient) {
    if (code == kBfgsEvaluate) {
      // The value alone at a trial; the gradient too at the start, which
      // always needs it.
      const double* t = bfgs_point(state);
      nu = *nug;
      for (int c = 0; c < m; ++c) dn[c] = d[c];
      for (int i = 0; i < P; ++i) {
        if (place_of(i) == m) nu = own_exp(t[i]);
        else dn[place_of(i)] = own_exp(t[i]);
      }
      const bool first = bfgs_evaluations(state) == 0.0;
      double f = std::numeric_limits<double>::infinity();
      bool good = factor(D, dn, nu, st);
      if (good) f = value_of(D, st);
      if (good && std::isfinite(f)) f = f + prior_value(box, t, P, m);
      if (good && first && std::isfinite(f)) {
        gradient_of(D, nu, st, full);
        for (int i = 0; i < P; ++i) x0[i] = full[place_of(i)];
        prior_gradient(box, t, P, m, x0);
        code = bfgs_step(state, f, x0);
      } else {
        code = bfgs_step(state, f, nullptr);
      }
    } else {
      // At the point whose value came last: its factor is still in st.
      gradient_of(D, nu, st, full);
      for (int i = 0; i < P; ++i) x0[i] = full[place_of(i)];
      prior_gradient(box, bfgs_point(state), P, m, x0);
      code = bfgs_step(state, 0.0, x0);
    }
  }
  const int steps = static_cast<int>(bfgs_iterations(state));
  if (steps > 0) {
    const double* x = bfgs_x(state);
    for (int i = 0; i < P; ++i) {
      if (place_of(i) == m) *nug = own_exp(x[i]);
      else d[place_of(i)] = own_exp(x[i]);
    }
  }
  return steps;
}

int fit_lanes() { return gp_lanes_width(); }

namespace {

// The storage of a stream of fits: the lanes' arrays (U, K, R, Ki, Z, y,
// res, alpha, the GLS's scratch, kappa, mu, tau2, the gradient's sums, the
// raw designs X and the roots of the ranges), then each lane's search (see
// LaneSearch).
struct Lanes {
  double *U, *K, *R, *Ki, *Z, *y, *res, *alpha, *gls, *kappa, *mu, *tau2, *grad, *X, *root;
  double* lane;  // the lanes' searches, lane_doubles() each
};

std::size_t lane_doubles(int m) {
  const std::size_t P = static_cast<std::size_t>(m) + 1;
  return bfgs_size(m + 1) + 4 * P + 2 * static_cast<std::size_t>(m) + 1;
}

// The lanes' arrays start on a 64-byte boundary, the work's first such
// place: each entry of a group is then one cache line, never split between
// two in the kernels' vector loads. kAlignSlack doubles of work ahead of it
// at most.
constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kAlignSlack = kLineBytes / sizeof(double) - 1;

double* line_aligned(double* work) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(work);
  const std::uintptr_t skip = (kLineBytes - at % kLineBytes) % kLineBytes;
  return work + skip / sizeof(double);
}

Lanes lay_out_lanes(double* work, int n, int m) {
  const std::size_t G = static_cast<std::size_t>(gp_lanes_width());
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  Lanes s;
  s.U = line_aligned(work);
  s.K = s.U + N * M * G;
  s.R = s.K + N * N * G;
  s.Ki = s.R + N * N * G;
  s.Z = s.Ki + N * N * G;
  s.y = s.Z + N * N * G;
  s.res = s.y + N * G;
  s.alpha = s.res + N * G;
  s.gls = s.alpha + N * G;
  s.kappa = s.gls + 2 * N * G;
  s.mu = s.kappa + G;
  s.tau2 = s.mu + G;
  s.grad = s.tau2 + G;
  s.X = s.grad + M * G;
  s.root = s.X + N * M * G;
  s.lane = s.root + M * G;
  return s;
}

}  // namespace

std::size_t fit_lanes_doubles(int n, int m) {
  const std::size_t G = static_cast<std::size_t>(gp_lanes_width());
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  return kAlignSlack + G * (2 * N * M + 4 * N * N + 5 * N + 2 * M + 3) + G * lane_doubles(m);
}

void stream_open(Stream& st, int family, int n, int m, const Box& box, double* work) {
  st.family = family;
  st.n = n;
  st.m = m;
  st.box = box;
  st.P = (box.fit_d ? m : 0) + (box.fit_nug ? 1 : 0);
  st.work = work;
  const int G = gp_lanes_width();
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  const std::size_t W = static_cast<std::size_t>(G);
  Lanes s = lay_out_lanes(work, n, m);
  for (int l = 0; l < G; ++l) {
    st.busy[l] = false;
    st.code[l] = 0;
    st.pend[l] = 0;
    // No design yet: one of coincident points, with a valid factor.
    for (std::size_t e = 0; e < N * M; ++e) s.U[e * W + l] = 0.0;
    for (std::size_t e = 0; e < N * M; ++e) s.X[e * W + l] = 0.0;
    for (std::size_t c = 0; c < M; ++c) s.root[c * W + l] = 1.0;
    for (std::size_t i = 0; i < N; ++i) s.y[i * W + l] = 0.0;
    s.kappa[l] = 2.0;
  }
}

namespace {

// Lane l's search storage: its state, x0 (also the free parameters'
// gradient), bounds, scale, trial ranges and full gradient.
struct LaneSearch {
  double *state, *x0, *lower, *upper, *scale, *dn, *full;
};

LaneSearch search_of(const Stream& st, int l) {
  Lanes s = lay_out_lanes(st.work, st.n, st.m);
  LaneSearch q;
  q.state = s.lane + static_cast<std::size_t>(l) * lane_doubles(st.m);
  q.x0 = q.state + bfgs_size(st.P);
  q.lower = q.x0 + st.P;
  q.upper = q.lower + st.P;
  q.scale = q.upper + st.P;
  q.dn = q.scale + st.P;
  q.full = q.dn + st.m;
  return q;
}

}  // namespace

bool stream_start(Stream& st, int l, const double* X, const double* y, double* d,
                  double* nug) {
  const int m = st.m, P = st.P;
  if (P == 0) return false;
  const Box& box = st.box;
  auto place_of = [&](int i) { return box.fit_d && i < m ? i : m; };
  Lanes s = lay_out_lanes(st.work, st.n, m);
  const LaneSearch q = search_of(st, l);
  const std::size_t N = static_cast<std::size_t>(st.n), W = static_cast<std::size_t>(gp_lanes_width());
  st.d[l] = d;
  st.nug[l] = nug;
  for (std::size_t i = 0; i < N; ++i) s.y[i * W + l] = y[i];
  const std::size_t M = static_cast<std::size_t>(m);
  for (std::size_t e = 0; e < N * M; ++e) s.X[e * W + l] = X[e];
  for (int i = 0; i < P; ++i) {
    const int at = place_of(i);
    q.x0[i] = at == m ? corvane::own_log(*nug) : corvane::own_log(d[at]);
    q.lower[i] = box.lower[at];
    q.upper[i] = box.upper[at];
    q.scale[i] = 1.0;
  }
  const BfgsControl control = control_of(box.iterations);
  st.code[l] = bfgs_init(q.state, P, q.x0, q.lower, q.upper, q.scale, &control);
  st.nu[l] = *nug;
  st.pend[l] = 0;
  st.busy[l] = true;
  return true;
}

unsigned stream_round(Stream& st, int* steps) {
  const int G = gp_lanes_width();
  const int n = st.n, m = st.m, P = st.P, family = st.family;
  const Box& box = st.box;
  auto place_of = [&](int i) { return box.fit_d && i < m ? i : m; };
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  const std::size_t W = static_cast<std::size_t>(G);
  Lanes s = lay_out_lanes(st.work, n, m);
  // Every busy lane asks for a value here: its trial point, scaled as
  // factor() scales it.
  bool any = false;
  for (int l = 0; l < G; ++l) {
    if (!st.busy[l]) continue;
    any = true;
    const LaneSearch q = search_of(st, l);
    const double* t = bfgs_point(q.state);
    st.nu[l] = *st.nug[l];
    for (int c = 0; c < m; ++c) q.dn[c] = st.d[l][c];
    for (int i = 0; i < P; ++i) {
      if (place_of(i) == m) st.nu[l] = own_exp(t[i]);
      else q.dn[place_of(i)] = own_exp(t[i]);
    }
    for (std::size_t c = 0; c < M; ++c) s.root[c * W + l] = std::sqrt(q.dn[c]);
    s.kappa[l] = 1.0 + st.nu[l];
  }
  if (!any) return 0;
  // Every lane's design by the roots of its ranges (a free lane's by its
  // last ones, or by 1).
  gp_lanes_scale(ALC_PATH_AUTO, s.X, s.root, n, m, s.U);
  int fail[kMaxFitLanes];
  gp_lanes_correlation(ALC_PATH_AUTO, family, s.U, n, m, s.kappa, s.K);
  gp_lanes_cholesky(ALC_PATH_AUTO, s.K, n, s.R, fail);
  gp_lanes_gls(ALC_PATH_AUTO, s.R, n, s.y, s.gls, s.res, s.mu, s.tau2);
  // value_of()'s sum of the logs of the factor's diagonal.
  double logdet[kMaxFitLanes];
  gp_lanes_logdet(ALC_PATH_AUTO, s.R, n, logdet);
  bool wanted = false;
  for (int l = 0; l < G; ++l) {
    if (!st.busy[l]) continue;
    const LaneSearch q = search_of(st, l);
    const double* t = bfgs_point(q.state);
    const double tau2 = s.tau2[l];
    const bool good = fail[l] == 0 && tau2 > 0 && std::isfinite(tau2);
    double v = std::numeric_limits<double>::infinity();
    if (good) {
      // value_of()
      double h = (0.5 * n) * corvane::own_log(tau2);
      CORVANE_KEEP(h);
      v = h + logdet[l];
    }
    if (good && std::isfinite(v)) v = v + prior_value(box, t, P, m);
    st.f[l] = v;
    if (good && bfgs_evaluations(q.state) == 0.0 && std::isfinite(v)) {
      st.pend[l] = 1;  // the start: the gradient with the value
      wanted = true;
    } else {
      st.code[l] = bfgs_step(q.state, v, nullptr);
      if (st.code[l] == kBfgsGradient) {
        st.pend[l] = 2;
        wanted = true;
      }
    }
  }
  while (wanted) {
    // gradient_of(), at each lane's point of this round's factor.
    gp_lanes_inverse(ALC_PATH_AUTO, s.R, n, s.Z, s.Ki);
    gp_lanes_solve_upper(ALC_PATH_AUTO, s.R, n, s.res, s.alpha);
    gp_lanes_gradient(ALC_PATH_AUTO, family, s.U, n, m, s.K, s.Ki, s.alpha, s.tau2, s.grad);
    wanted = false;
    for (int l = 0; l < G; ++l) {
      if (!st.busy[l] || st.pend[l] == 0) continue;
      const LaneSearch q = search_of(st, l);
      double* g = q.full;
      for (int c = 0; c < m; ++c) g[c] = -s.grad[static_cast<std::size_t>(c) * W + l];
      const double tau2 = s.tau2[l];
      double trace = 0.0;
      for (std::size_t i = 0; i < N; ++i) {
        const double a = s.alpha[i * W + l];
        const double ai = a / tau2;
        double p = ai * a;
        CORVANE_KEEP(p);
        trace = trace + (s.Ki[(i * N + i) * W + l] - p);
      }
      g[m] = (0.5 * st.nu[l]) * trace;
      for (int i = 0; i < P; ++i) q.x0[i] = g[place_of(i)];
      prior_gradient(box, bfgs_point(q.state), P, m, q.x0);
      st.code[l] = bfgs_step(q.state, st.pend[l] == 1 ? st.f[l] : 0.0, q.x0);
      st.pend[l] = 0;
      if (st.code[l] == kBfgsGradient) {
        st.pend[l] = 2;
        wanted = true;
      }
    }
  }
  // The searches that stopped: their estimates, as fit_local() leaves them.
  unsigned ended = 0;
  for (int l = 0; l < G; ++l) {
    if (!st.busy[l] || st.code[l] == kBfgsEvaluate) continue;
    const LaneSearch q = search_of(st, l);
    st.busy[l] = false;
    ended |= 1u << l;
    steps[l] = static_cast<int>(bfgs_iterations(q.state));
    if (steps[l] > 0) {
      const double* x = bfgs_x(q.state);
      for (int i = 0; i < P; ++i) {
        if (place_of(i) == m) *st.nug[l] = own_exp(x[i]);
        else st.d[l][place_of(i)] = own_exp(x[i]);
      }
    }
  }
  return ended;
}

void fit_local_lanes(const Design* D, int count, const Box& box, double* const* d, double* nug,
                     int* steps, double* work) {
  const int G = gp_lanes_width();
  for (int l = 0; l < count; ++l) steps[l] = 0;
  if (count <= 0 || count > G) return;
  Stream st;
  stream_open(st, D[0].family, D[0].n, D[0].m, box, work);
  bool any = false;
  for (int l = 0; l < count; ++l) any = stream_start(st, l, D[l].X, D[l].y, d[l], nug + l) || any;
  while (any) {
    stream_round(st, steps);
    any = false;
    for (int l = 0; l < count; ++l) any = any || st.busy[l];
  }
}

bool screen_local(const Design& D, const double* d, double nug, const double* C,
                  const double* y, int count, double limit, unsigned char* out, double* mu,
                  double* tau2, double* work) {
  const int n = D.n, m = D.m;
  State s = lay_out(work, n, m);
  if (!factor(D, d, nug, s)) return false;
  const std::size_t N = static_cast<std::size_t>(n), Q = static_cast<std::size_t>(count);
  double* Kc = work + state_doubles(n, m) + search_doubles(m);
  double* scratch = Kc + Q * N;
  double* explained = scratch + gp_solve_work(n, count);
  double* along = explained + Q;
  // Kc[c + i count] = the correlation of point c with the design's run i;
  // k' Ki k of each point, and k' Ki (y - mu) = k' alpha.
  for (std::size_t i = 0; i < N; ++i)
    gp_correlation_columns(D.family, C, count, count, m, s.U + i * static_cast<std::size_t>(m),
                           1.0, Kc + i * Q);
  gp_explained(ALC_PATH_AUTO, s.R, n, Kc, count, kOne, scratch, explained);
  gp_solve_upper(s.R, n, s.res, 1, kOne, s.alpha);
  gp_matvec(Kc, count, n, s.alpha, kOne, along);
  const double bound = limit * s.tau2;
  for (int c = 0; c < count; ++c) {
    const double den = (1.0 + nug) - explained[c];
    double z = 0.0;
    if (den > 0) {
      const double fitted = s.mu + along[c];
      z = (y[c] - fitted) / std::sqrt(den);
    }
    out[c] = z * z > bound ? 1 : 0;
  }
  *mu = s.mu;
  *tau2 = s.tau2;
  return true;
}

const double* screen_correlations(int n, int m, const double* work) {
  return work + state_doubles(n, m) + search_doubles(m);
}

bool predict_local(const Design& D, const double* d, double nug, const double* x,
                   double* mean, double* var, double* tau2, double* work) {
  const int n = D.n, m = D.m;
  State s = lay_out(work, n, m);
  if (!factor(D, d, nug, s)) return false;
  double* scaled = s.point;
  for (int c = 0; c < m; ++c) scaled[c] = x[c] / s.root[c];
  gp_correlation(D.family, s.U, n, scaled, 1, m, 1.0, kOne, s.k);
  // w = R^-T k, the scalar solve (one right-hand side), in s.alpha.
  gp_solve_lower(ALC_PATH_AUTO, s.R, n, s.k, 1, kOne, s.solve, s.alpha);
  double along = 0.0, explained = 0.0;
  for (int i = 0; i < n; ++i) {
    add_product(along, s.alpha[i], s.res[i]);
    add_product(explained, s.alpha[i], s.alpha[i]);
  }
  *mean = s.mu + along;
  const double left = 1.0 - explained;
  *var = s.tau2 * (left > 0 ? left : 0.0);
  if (tau2 != nullptr) *tau2 = s.tau2;
  return true;
}

}  // namespace local
}  // namespace corvane
