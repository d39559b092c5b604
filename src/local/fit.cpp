#include "fpstrict.h"

#include "local/fit.h"

#include <cmath>
#include <limits>

#include "exp/exp.h"
#include "exp/log.h"
#include "family/correlation.h"
#include "local/dense.h"

namespace corvane {
namespace local {
namespace {

// The objective's storage: U, C, L, Ki, then z1, zy, res, a, k, root and
// point.
std::size_t objective_doubles(int n, int m) {
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  return N * M + 3 * N * N + 5 * N + 2 * M;
}

struct State {
  double *U, *C, *L, *Ki, *z1, *zy, *res, *a, *k, *root, *point;
  double mu, tau2;
};

State lay_out(double* work, int n, int m) {
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  State s;
  s.U = work;
  s.C = s.U + N * M;
  s.L = s.C + N * N;
  s.Ki = s.L + N * N;
  s.z1 = s.Ki + N * N;
  s.zy = s.z1 + N;
  s.res = s.zy + N;
  s.a = s.res + N;
  s.k = s.a + N;
  s.root = s.k + N;
  s.point = s.root + M;
  s.mu = s.tau2 = 0.0;
  return s;
}

// Scales the design, forms C and K, factors K and makes mu, tau2 and the
// whitened residuals. False when K has no factor or tau2 is not positive.
bool factor(const Design& D, const double* d, double nug, State& s) {
  const int n = D.n, m = D.m;
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  for (int c = 0; c < m; ++c) s.root[c] = std::sqrt(d[c]);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t c = 0; c < M; ++c) s.U[i * M + c] = D.X[i * M + c] / s.root[c];
  const double kappa = 1.0 + nug;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double v = scaled_correlation(D.family, s.U + i * M, s.U + j * M, m);
      s.C[i * N + j] = v;
      s.L[i * N + j] = v;
    }
    s.C[i * N + i] = 1.0;
    s.L[i * N + i] = kappa;
  }
  if (!cholesky(s.L, n, n)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    s.z1[i] = 1.0;
    s.zy[i] = D.y[i];
  }
  solve_lower(s.L, n, n, s.z1);
  solve_lower(s.L, n, n, s.zy);
  s.mu = dot(s.z1, s.zy, n) / dot(s.z1, s.z1, n);
  for (std::size_t i = 0; i < N; ++i) {
    double p = s.mu * s.z1[i];
    CORVANE_KEEP(p);
    s.res[i] = s.zy[i] - p;
  }
  s.tau2 = dot(s.res, s.res, n) / n;
  return s.tau2 > 0 && std::isfinite(s.tau2);
}

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

std::size_t fit_doubles(int n, int m) {
  const std::size_t P = static_cast<std::size_t>(m) + 1;
  return objective_doubles(n, m) + P * P + 8 * P + static_cast<std::size_t>(m);
}

double objective(const Design& D, const double* d, double nug, double* gradient,
                 double* work) {
  const int n = D.n, m = D.m;
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  State s = lay_out(work, n, m);
  if (!factor(D, d, nug, s)) return std::numeric_limits<double>::infinity();
  double logdet = 0.0;
  for (std::size_t i = 0; i < N; ++i) logdet = logdet + corvane::own_log(s.L[i * N + i]);
  double f = (0.5 * n) * corvane::own_log(s.tau2);
  CORVANE_KEEP(f);
  f = f + logdet;
  if (gradient == nullptr) return f;

  // Ki = L^-T L^-1 (its lower half): first L^-1, lower triangular, column
  // by column from row j down, then Ki[i][j] = sum over l >= i of
  // L^-1[l][i] L^-1[l][j], from +0 in increasing l. L^-1 goes where C's
  // upper half and diagonal are unused: it is kept in Ki's upper half
  // transposed, Ki[j][i] = L^-1[i][j] for i >= j, so row j of that half is
  // column j of L^-1.
  for (std::size_t j = 0; j < N; ++j) {
    double* col = s.Ki + j * N;  // col[i] = L^-1[i][j], i >= j
    for (std::size_t i = j; i < N; ++i) {
      const double* Li = s.L + i * N;
      double t = 0.0;
      for (std::size_t l = j; l < i; ++l) add_product(t, Li[l], col[l]);
      col[i] = ((i == j ? 1.0 : 0.0) - t) / Li[i];
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    const double* ci = s.Ki + i * N;
    for (std::size_t j = 0; j <= i; ++j) {
      const double* cj = s.Ki + j * N;
      double t = 0.0;
      for (std::size_t l = i; l < N; ++l) add_product(t, ci[l], cj[l]);
      s.k[j] = t;
    }
    // Row i's lower half shares only its diagonal slot with L^-1 (column
    // i's first entry), which no later row reads: the row is staged in k
    // and written once it is complete.
    for (std::size_t j = 0; j <= i; ++j) s.Ki[i * N + j] = s.k[j];
  }
  for (std::size_t i = 0; i < N; ++i) s.a[i] = s.res[i];
  solve_upper(s.L, n, n, s.a);

  for (int c = 0; c <= m; ++c) gradient[c] = 0.0;
  double trace = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    const double ai = s.a[i] / s.tau2;
    for (std::size_t j = 0; j < i; ++j) {
      // Both triangles of W: twice the lower one, halved by the 1/2.
      double p = ai * s.a[j];
      CORVANE_KEEP(p);
      const double wc = (s.Ki[i * N + j] - p) * s.C[i * N + j];
      for (std::size_t c = 0; c < M; ++c) {
        const double t = s.U[i * M + c] - s.U[j * M + c];
        add_product(gradient[c], wc, scaled_slope(D.family, t));
      }
    }
    double p = ai * s.a[i];
    CORVANE_KEEP(p);
    trace = trace + (s.Ki[i * N + i] - p);
  }
  gradient[m] = (0.5 * nug) * trace;
  return f;
}

int fit_local(const Design& D, const Box& box, double* d, double* nug, double* work) {
  const int m = D.m;
  double* obj = work;
  double* H = work + objective_doubles(D.n, m);
  // The free parameters, in order: the ranges (when free), then the nugget.
  const int P = (box.fit_d ? m : 0) + (box.fit_nug ? 1 : 0);
  if (P == 0) return 0;
  auto place_of = [&](int i) { return box.fit_d && i < m ? i : m; };
  const std::size_t Q = static_cast<std::size_t>(P);
  double* x = H + Q * Q;
  double* g = x + Q;
  double* xn = g + Q;
  double* gn = xn + Q;
  double* dir = gn + Q;
  double* full = dir + Q;           // m + 1
  double* dn = full + (m + 1);      // m
  double* s = dn + m;               // Q
  double* yv = s + Q;               // Q

  auto theta_of = [&](int i) { return place_of(i) == m ? corvane::own_log(*nug) : corvane::own_log(d[place_of(i)]); };
  for (int i = 0; i < P; ++i)
    x[i] = clamp(theta_of(i), box.lower[place_of(i)], box.upper[place_of(i)]);
  // Evaluates the objective at theta t (free entries), writing its gradient.
  auto evaluate = [&](const double* t, double* grad) {
    double nu = *nug;
    for (int c = 0; c < m; ++c) dn[c] = d[c];
    for (int i = 0; i < P; ++i) {
      if (place_of(i) == m) nu = own_exp(t[i]);
      else dn[place_of(i)] = own_exp(t[i]);
    }
    double f = objective(D, dn, nu, full, obj);
    for (int i = 0; i < P; ++i) grad[i] = full[place_of(i)];
    if (box.centre != nullptr && std::isfinite(f)) {
      for (int i = 0; i < P; ++i) {
        const double w = box.weight[place_of(i)];
        const double off = t[i] - box.centre[place_of(i)];
        double pull = w * off;
        CORVANE_KEEP(pull);
        double half = (0.5 * pull) * off;
        CORVANE_KEEP(half);
        f = f + half;
        grad[i] = grad[i] + pull;
      }
    }
    return f;
  };
  double f = evaluate(x, g);
  if (!std::isfinite(f)) return 0;
  for (std::size_t i = 0; i < Q * Q; ++i) H[i] = 0.0;
  for (int i = 0; i < P; ++i) H[i * Q + i] = 1.0;

  int steps = 0;
  bool moved = false;
  for (; steps < box.iterations; ++steps) {
    // The free set: entries not pressed against their bound.
    double worst = 0.0;
    for (int i = 0; i < P; ++i) {
      const bool held = (x[i] <= box.lower[place_of(i)] && g[i] > 0) ||
                        (x[i] >= box.upper[place_of(i)] && g[i] < 0);
      dir[i] = held ? 0.0 : 1.0;
      if (!held && std::fabs(g[i]) > worst) worst = std::fabs(g[i]);
    }
    if (!(worst > 1e-6)) break;
    double slope_dir = 0.0;
    for (int i = 0; i < P; ++i) {
      if (dir[i] == 0.0) continue;
      double t = 0.0;
      for (int j = 0; j < P; ++j)
        if (dir[j] != 0.0) add_product(t, H[i * Q + j], g[j]);
      s[i] = 0.0 - t;
    }
    for (int i = 0; i < P; ++i) {
      if (dir[i] == 0.0) s[i] = 0.0;
      add_product(slope_dir, s[i], g[i]);
    }
    if (!(slope_dir < 0)) {
      // Not a descent direction: start the curvature over.
      for (std::size_t i = 0; i < Q * Q; ++i) H[i] = 0.0;
      for (int i = 0; i < P; ++i) {
        H[i * Q + i] = 1.0;
        s[i] = dir[i] == 0.0 ? 0.0 : 0.0 - g[i];
      }
    }
    // At most one unit of log per step in any entry.
    double longest = 0.0;
    for (int i = 0; i < P; ++i)
      if (std::fabs(s[i]) > longest) longest = std::fabs(s[i]);
    const double cap = longest > 1.0 ? 1.0 / longest : 1.0;
    double t = cap, fn = 0.0;
    bool accepted = false;
    for (int tries = 0; tries < 30; ++tries, t = t * 0.5) {
      double decrease = 0.0;
      for (int i = 0; i < P; ++i) {
        double step = t * s[i];
        CORVANE_KEEP(step);
        xn[i] = clamp(x[i] + step, box.lower[place_of(i)], box.upper[place_of(i)]);
        add_product(decrease, g[i], xn[i] - x[i]);
      }
      fn = evaluate(xn, gn);
      double want = 1e-4 * decrease;
      CORVANE_KEEP(want);
      if (fn <= f + want) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    moved = true;
    double sy = 0.0, ss = 0.0;
    for (int i = 0; i < P; ++i) {
      s[i] = xn[i] - x[i];
      yv[i] = gn[i] - g[i];
      add_product(sy, s[i], yv[i]);
      add_product(ss, s[i], s[i]);
    }
    const double change = f - fn;
    for (int i = 0; i < P; ++i) {
      x[i] = xn[i];
      g[i] = gn[i];
    }
    f = fn;
    if (sy > 1e-10 * ss) {
      // H <- (I - rho s y') H (I - rho y s') + rho s s', rho = 1 / s'y,
      // through Hy = H y and yHy = y' H y.
      const double rho = 1.0 / sy;
      double* Hy = dir;
      for (int i = 0; i < P; ++i) Hy[i] = dot(H + i * Q, yv, P);
      const double yHy = dot(yv, Hy, P);
      double coef = 1.0;
      add_product(coef, rho, yHy);
      coef = coef * rho;
      for (int i = 0; i < P; ++i)
        for (int j = 0; j < P; ++j) {
          double h = H[i * Q + j];
          double p1 = rho * (Hy[i] * s[j]);
          CORVANE_KEEP(p1);
          double p2 = rho * (s[i] * Hy[j]);
          CORVANE_KEEP(p2);
          double p3 = coef * (s[i] * s[j]);
          CORVANE_KEEP(p3);
          H[i * Q + j] = ((h - p1) - p2) + p3;
        }
    }
    if (!(change > 1e-9 * (1.0 + std::fabs(f)))) {
      ++steps;
      break;
    }
  }
  for (int i = 0; moved && i < P; ++i) {
    if (place_of(i) == m) *nug = own_exp(x[i]);
    else d[place_of(i)] = own_exp(x[i]);
  }
  return steps;
}

bool screen_local(const Design& D, const double* d, double nug, const double* C,
                  const double* y, int count, double limit, unsigned char* out, double* mu,
                  double* tau2, double* work) {
  const int n = D.n, m = D.m;
  State s = lay_out(work, n, m);
  if (!factor(D, d, nug, s)) return false;
  const double bound = limit * s.tau2;
  for (int c = 0; c < count; ++c) {
    const double* u = C + static_cast<std::size_t>(c) * static_cast<std::size_t>(m);
    for (int i = 0; i < n; ++i)
      s.k[i] = scaled_correlation(D.family, s.U + static_cast<std::size_t>(i) * m, u, m);
    solve_lower(s.L, n, n, s.k);
    const double den = (1.0 + nug) - dot(s.k, s.k, n);
    double z = 0.0;
    if (den > 0) {
      double fitted = s.mu + dot(s.k, s.res, n);
      CORVANE_KEEP(fitted);
      z = (y[c] - fitted) / std::sqrt(den);
    }
    out[c] = z * z > bound ? 1 : 0;
  }
  *mu = s.mu;
  *tau2 = s.tau2;
  return true;
}

bool predict_local(const Design& D, const double* d, double nug, const double* x,
                   double* mean, double* var, double* tau2, double* work) {
  const int n = D.n, m = D.m;
  State s = lay_out(work, n, m);
  if (!factor(D, d, nug, s)) return false;
  double* scaled = s.point;
  for (int c = 0; c < m; ++c) scaled[c] = x[c] / s.root[c];
  for (int i = 0; i < n; ++i)
    s.k[i] =
        scaled_correlation(D.family, s.U + static_cast<std::size_t>(i) * m, scaled, m);
  solve_lower(s.L, n, n, s.k);
  *mean = s.mu + dot(s.k, s.res, n);
  const double explained = dot(s.k, s.k, n);
  const double left = 1.0 - explained;
  *var = s.tau2 * (left > 0 ? left : 0.0);
  if (tau2 != nullptr) *tau2 = s.tau2;
  return true;
}

}  // namespace local
}  // namespace corvane
