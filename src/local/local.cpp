#include "fpstrict.h"

#include "local/local.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>

#include "threads/fanout.h"
#include "local/fit.h"
#include "local/knn.h"
#include "local/select.h"
#include "storage/guard.h"
#include "threads/pool.h"

#if CORVANE_THREADS
#include <pthread.h>
#endif

namespace corvane {
namespace local {
namespace {

struct Run;

// One thread's share: its working storage.
struct Part {
  Run* run;
  double* q;       // m: the site, scaled
  double* x;       // m: the site, raw
  double* C;       // close x m: the candidates, scaled, row-major
  double* Ct;      // the same by columns: coordinate c of candidate j at Ct[j + c close]
  double* dist;    // close
  double* sel;     // selection_doubles(close, size)
  double* Xd;      // size x m: the design, raw
  double* yd;      // size
  double* fit;     // fit_doubles(size, m, close)
  double* d;       // m
  double* root;    // m
  double* dev;     // close: the candidates' y - mu, for the selection's check
  int* rows;       // close
  int* picks;      // size
  int* order;      // close
  int* spare;      // close
  int* stack;
  double* gap;     // kd_stack_size: the stack's distances to the boxes
  KdPair* pool;    // kd_pool_size(close)
  unsigned char* taken;     // close
  unsigned char* excluded;  // close
  // The sites in the lanes of the fits, one to a lane: each one's x, d (m),
  // rows (close), Xd (size x m), yd (size) and nugget; the site arrays above
  // point at one lane's (to_lane()). Then the fits' storage.
  double* lane_x;
  double* lane_d;
  int* lane_rows;
  double* lane_Xd;
  double* lane_yd;
  double* lane_nug;
  double* lanes;
};

// The most sites in the lanes of a thread's fits.
constexpr int kMaxLanes = kMaxFitLanes;

struct Run {
  const Problem* p;
  const Result* r;
  const Supervisor* sup;
  KdTree tree;
  bool built;
  double* root;    // m
  int* order;      // sites: the order in which the sites are taken
  double* runs;    // n x (m + 1): each run's coordinates then its response, row by row
  void* scratch;
  int parts;
  Part part[kMaxParts];
  std::atomic<std::int64_t> next;  // the first place in order not yet handed out
  std::atomic<int> done;
  std::atomic<int> finished;  // workers whose loop has ended
  std::atomic<int> stop;
  int started;     // parts running on threads of their own: 1 .. started - 1
  bool pooled;
#if CORVANE_THREADS
  pthread_t ids[kMaxParts];
#endif
  bool ok;
};

// A pick of the criterion joins the design only if its residual from the
// local model's prediction, by the nearest runs and by the design so far, is
// within this many of its standard deviations (see select.h).
constexpr double kCheckSd = 4.0;

// Run r's coordinates and response, side by side: a site's candidates are
// read from here, one record each, rather than from X's columns.
inline const double* run_of(const Run& run, int r) {
  const std::size_t M = static_cast<std::size_t>(run.p->m);
  return run.runs + static_cast<std::size_t>(r) * (M + 1);
}

// Orders the candidates by their distance to the site under the ranges d,
// ties by row.
void order_candidates(const Problem& p, Part& w, const double* d) {
  const int m = p.m, close = p.close;
  const std::size_t M = static_cast<std::size_t>(m);
  for (std::size_t c = 0; c < M; ++c) {
    w.root[c] = std::sqrt(d[c]);
    w.q[c] = w.x[c] / w.root[c];
  }
  for (int j = 0; j < close; ++j) {
    const double* rec = run_of(*w.run, w.rows[j]);
    double s = 0.0;
    for (std::size_t c = 0; c < M; ++c) {
      const double t = rec[c] / w.root[c] - w.q[c];
      add_product(s, t, t);
    }
    w.pool[j].dist = s;
    w.pool[j].row = w.rows[j];
  }
  // (distance, row) is a total order on distinct rows: one order, however
  // sorted. The pool holds twice close pairs and more.
  sort_pairs(w.pool, close, w.pool + close);
  for (int j = 0; j < close; ++j) w.rows[j] = w.pool[j].row;
}

// The rows picks[0..count) of the candidates, raw, as the design.
void load_design(const Problem& p, Part& w, int count) {
  const std::size_t M = static_cast<std::size_t>(p.m);
  for (int j = 0; j < count; ++j) {
    const double* rec = run_of(*w.run, w.rows[w.picks[j]]);
    for (std::size_t c = 0; c < M; ++c) w.Xd[static_cast<std::size_t>(j) * M + c] = rec[c];
    w.yd[j] = rec[M];
  }
}

// Points w's site arrays (x, rows, Xd, yd, d) at lane l's.
void to_lane(const Problem& p, Part& w, int l) {
  const std::size_t L = static_cast<std::size_t>(l), M = static_cast<std::size_t>(p.m);
  const std::size_t close = static_cast<std::size_t>(p.close), size = static_cast<std::size_t>(p.size);
  w.x = w.lane_x + L * M;
  w.d = w.lane_d + L * M;
  w.rows = w.lane_rows + L * close;
  w.Xd = w.lane_Xd + L * size * M;
  w.yd = w.lane_yd + L * size;
}

// Site i up to its first fit: its nearest runs, the size nearest as the
// design, and the fit's start.
void begin_site(const Run& run, Part& w, int i) {
  const Problem& p = *run.p;
  const int m = p.m, close = p.close, size = p.size;
  const std::size_t M = static_cast<std::size_t>(m);
  const std::size_t S = static_cast<std::size_t>(p.sites);
  for (std::size_t c = 0; c < M; ++c) {
    w.x[c] = p.Xnew[static_cast<std::size_t>(i) + c * S];
    w.q[c] = w.x[c] / run.root[c];
  }
  const bool fit = p.fit_d || p.fit_nug;
  // With a second pass the candidates are ordered again (order_candidates):
  // only the size nearest, the first fit's design, need their order here.
  const bool again = p.method == LOCAL_ALC && fit && p.passes == 2;
  kd_nearest(run.tree, w.q, close, again ? size : close, w.rows, w.dist, w.stack, w.gap,
             w.pool);
  for (std::size_t c = 0; c < M; ++c) w.d[c] = p.d[c];
  // The size nearest runs and, unless d and nug are both given, their fit:
  // the nearest runs' design and estimates, and the criterion's start.
  for (int j = 0; j < size; ++j) w.picks[j] = j;
  load_design(p, w, size);
}

// Site i from its fits on: the selection and the prediction.
void finish_site(const Run& run, Part& w, int i, double nug) {
  const Problem& p = *run.p;
  const int m = p.m, close = p.close, size = p.size;
  const std::size_t M = static_cast<std::size_t>(m);
  const Design near{p.family, size, m, w.Xd, w.yd};
  int got = size;
  if (p.method == LOCAL_ALC) {
    for (int j = 0; j < size; ++j) w.picks[j] = j;
    for (std::size_t c = 0; c < M; ++c) {
      w.root[c] = std::sqrt(w.d[c]);
      w.q[c] = w.x[c] / w.root[c];
    }
    const std::size_t K = static_cast<std::size_t>(close);
    for (std::size_t j = 0; j < K; ++j) {
      const double* rec = run_of(run, w.rows[j]);
      for (std::size_t c = 0; c < M; ++c) {
        const double u = rec[c] / w.root[c];
        w.C[j * M + c] = u;
        w.Ct[j + c * K] = u;
      }
      w.dev[j] = rec[M];
    }
    // The checks of the picks under the estimates: first the nearest runs'
    // prediction of every candidate, which excludes those it puts beyond
    // the limit; then, as the design grows, its own prediction of each pick
    // (see select.h), with mu and tau2 of the nearest runs.
    double mu = 0.0, tau2 = 0.0;
    const double* known = nullptr;
    const double* dev = nullptr;
    const unsigned char* excluded = nullptr;
    double limit = 0.0;
    const double sd2 = kCheckSd * kCheckSd;
    if (screen_local(near, w.d, nug, w.Ct, w.dev, close, sd2, w.excluded, &mu, &tau2, w.fit)) {
      for (int j = 0; j < close; ++j) w.dev[j] = w.dev[j] - mu;
      dev = w.dev;
      excluded = w.excluded;
      limit = sd2 * tau2;
      // Its design is the size nearest candidates, scaled as the selection's
      // C: their correlations with every candidate are the selection's rows.
      known = screen_correlations(size, m, w.fit);
    }
    const std::size_t V = selection_block(close, size);
    const std::size_t S = selection_stride(close);
    const std::size_t Z = static_cast<std::size_t>(size);
    const Selection s{p.family, m,        close,         w.C,          w.Ct,        w.q,
                      nug,      p.start,  size,          w.sel,        w.sel + V,
                      w.sel + V + S,      w.sel + V + 2 * S, w.sel + V + 3 * S, w.taken,
                      dev,      limit,    w.sel + V + 3 * S + Z, excluded,
                      known,    known != nullptr ? size : 0};
    got = select_design(s, w.picks);
    load_design(p, w, got);
  }
  const Design D{p.family, got, m, w.Xd, w.yd};
  double mean, var, tau2;
  if (!predict_local(D, w.d, nug, w.x, &mean, &var, &tau2, w.fit)) {
    mean = std::numeric_limits<double>::quiet_NaN();
    var = mean;
    tau2 = mean;
  }
  const Result& r = *run.r;
  r.mean[i] = mean;
  r.var[i] = var;
  if (r.rows != nullptr) {
    int* out = r.rows + static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
    for (int j = 0; j < size; ++j) out[j] = j < got ? w.rows[w.picks[j]] : -1;
  }
  if (r.d != nullptr)
    for (std::size_t c = 0; c < M; ++c) r.d[static_cast<std::size_t>(i) * M + c] = w.d[c];
  if (r.nug != nullptr) r.nug[i] = nug;
  if (r.tau2 != nullptr) r.tau2[i] = tau2;
}

// Whether the sites' fits run side by side: designs of at most
// kMaxLaneRuns runs, when there is a fit.
bool lanes_of(const Problem& p) { return (p.fit_d || p.fit_nug) && p.size <= kMaxLaneRuns; }

// Site i's fits one at a time, from its first design: the fit, and with a
// second pass the candidates ordered again under its ranges and the new
// nearest fitted again.
void fit_alone(const Problem& p, Part& w, bool again, double* nug) {
  const Box box{p.fit_d, p.fit_nug, p.lower, p.upper, p.iterations, p.centre, p.weight};
  const Design near{p.family, p.size, p.m, w.Xd, w.yd};
  fit_local(near, box, w.d, nug, w.fit);
  if (!again) return;
  order_candidates(p, w, w.d);
  for (int j = 0; j < p.size; ++j) w.picks[j] = j;
  load_design(p, w, p.size);
  fit_local(near, box, w.d, nug, w.fit);
}

// A thread takes up to this many sites at a time, neighbours in the sites'
// order, for the lanes of its fits: fewer when there are few sites a thread,
// so that the threads still share them evenly.
constexpr int kTake = kMaxLanes;

// Takes sites until none is left or the call is stopped. Each site's fits
// run in a lane of a stream of fits (fit.h): a lane whose site has its fits
// goes on to the site's selection and prediction and takes the next site.
void take_sites(Run& run, Part& w, bool main) {
  const Problem& p = *run.p;
  const int sites = p.sites;
  const int G = fit_lanes();
  const bool fit = p.fit_d || p.fit_nug;
  const bool again = p.method == LOCAL_ALC && fit && p.passes == 2;
  const Box box{p.fit_d, p.fit_nug, p.lower, p.upper, p.iterations, p.centre, p.weight};
  const bool lanes = lanes_of(p);
  Stream st;
  if (lanes) stream_open(st, p.family, p.size, p.m, box, w.lanes);
  int site[kMaxLanes], pass[kMaxLanes], steps[kMaxLanes];
  for (int l = 0; l < G; ++l) site[l] = -1;
  bool more = true;
  int busy = 0;
  int from = 0, to = 0;  // the places in order taken and not yet begun
  const int share = sites / (4 * (run.parts > 0 ? run.parts : 1));
  const int take = share < 1 ? 1 : share < kTake ? share : kTake;
  auto finished = [&](int l) {
    to_lane(p, w, l);
    finish_site(run, w, site[l], w.lane_nug[l]);
    site[l] = -1;
    const int done = run.done.fetch_add(1, std::memory_order_relaxed) + 1;
    if (main && run.sup != nullptr) run.sup->check(run.sup->ctx, double(done) / sites);
  };
  while (run.stop.load(std::memory_order_relaxed) == 0) {
    // Free lanes take the next sites, up to their first fits.
    for (int l = 0; l < G && more; ++l) {
      while (site[l] < 0 && more && run.stop.load(std::memory_order_relaxed) == 0) {
        if (from == to) {
          const std::int64_t k = run.next.fetch_add(take, std::memory_order_relaxed);
          if (k >= sites) {
            more = false;
            break;
          }
          from = static_cast<int>(k);
          to = sites - from < take ? sites : from + take;
        }
        const int i = run.order[from++];
        to_lane(p, w, l);
        site[l] = i;
        begin_site(run, w, i);
        w.lane_nug[l] = p.nug;
        pass[l] = 1;
        if (lanes && stream_start(st, l, w.Xd, w.yd, w.d, &w.lane_nug[l])) {
          ++busy;
        } else {
          if (fit && !lanes) fit_alone(p, w, again, &w.lane_nug[l]);
          finished(l);
        }
      }
    }
    if (busy == 0) break;
    const unsigned ended = stream_round(st, steps);
    for (int l = 0; l < G; ++l) {
      if ((ended >> l & 1u) == 0) continue;
      --busy;
      if (again && pass[l] == 1) {
        // The neighbourhood taken again under the local ranges, in which
        // the runs most correlated with the site are the nearest, and
        // fitted again from them. The criterion's seeds are its nearest
        // runs, runs that this fit has seen.
        to_lane(p, w, l);
        order_candidates(p, w, w.d);
        for (int j = 0; j < p.size; ++j) w.picks[j] = j;
        load_design(p, w, p.size);
        pass[l] = 2;
        stream_start(st, l, w.Xd, w.yd, w.d, &w.lane_nug[l]);
        ++busy;
      } else {
        finished(l);
      }
    }
  }
}

void* worker(void* data) {
  Part& w = *static_cast<Part*>(data);
  take_sites(*w.run, w, false);
  w.run->finished.fetch_add(1, std::memory_order_release);
  return nullptr;
}

// Waits for the workers started and gives the pool back; once.
void join(Run& run) {
#if CORVANE_THREADS
  for (int t = 1; t < run.started; ++t) job_wait(run.pooled, t - 1, run.ids[t]);
  if (run.pooled) pool_release();
#endif
  run.started = 1;
  run.pooled = false;
}

std::size_t align8(std::size_t bytes) { return (bytes + 7) / 8 * 8; }

struct Keyed {
  std::uint64_t key;
  int site;
};

// The sites in the order of a Morton key of their coordinates (each
// on the sites' range, in bits interleaved from the highest): neighbouring
// sites come one after another, so that their neighbourhoods, much the same
// runs and leaves of the tree, are still in the caches. Every site's result
// is its own whatever the order; the order only spares memory traffic.
// False when memory is short.
bool order_sites(Run& run) {
  const Problem& p = *run.p;
  const int sites = p.sites, m = p.m;
  const std::size_t S = static_cast<std::size_t>(sites > 0 ? sites : 1);
  run.order = static_cast<int*>(std::malloc(S * sizeof(int)));
  if (run.order == nullptr) return false;
  for (int i = 0; i < sites; ++i) run.order[i] = i;
  if (sites < 3 || m < 1) return true;
  Keyed* keyed = static_cast<Keyed*>(std::malloc(S * sizeof(Keyed)));
  double* low = static_cast<double*>(std::malloc(2 * static_cast<std::size_t>(m) * sizeof(double)));
  if (keyed == nullptr || low == nullptr) {
    // Taken in their own order.
    std::free(keyed);
    std::free(low);
    return true;
  }
  double* span = low + m;
  const std::size_t Z = static_cast<std::size_t>(sites);
  for (int c = 0; c < m; ++c) {
    const double* x = p.Xnew + static_cast<std::size_t>(c) * Z;
    double lo = x[0], hi = x[0];
    for (int i = 1; i < sites; ++i) {
      lo = x[i] < lo ? x[i] : lo;
      hi = x[i] > hi ? x[i] : hi;
    }
    low[c] = lo;
    span[c] = hi - lo;
  }
  // Bits per coordinate: all m within 63, at most 21.
  int bits = 63 / m;
  if (bits > 21) bits = 21;
  if (bits < 1) bits = 1;
  const int used = 63 / bits < m ? 63 / bits : m;  // coordinates in the key
  const double top = static_cast<double>((std::uint64_t{1} << bits) - 1);
  for (int i = 0; i < sites; ++i) {
    std::uint64_t key = 0;
    std::uint32_t cell[64];
    for (int c = 0; c < used; ++c) {
      const double x = p.Xnew[static_cast<std::size_t>(i) + static_cast<std::size_t>(c) * Z];
      double t = span[c] > 0 ? (x - low[c]) / span[c] * top : 0.0;
      if (!(t >= 0)) t = 0;  // NaN too
      if (t > top) t = top;
      cell[c] = static_cast<std::uint32_t>(t);
    }
    for (int b = bits - 1; b >= 0; --b)
      for (int c = 0; c < used; ++c) key = key << 1 | ((cell[c] >> b) & 1u);
    keyed[i] = Keyed{key, i};
  }
  std::sort(keyed, keyed + sites, [](const Keyed& a, const Keyed& b) {
    return a.key < b.key || (a.key == b.key && a.site < b.site);
  });
  for (int i = 0; i < sites; ++i) run.order[i] = keyed[i].site;
  std::free(keyed);
  std::free(low);
  return true;
}

void body(void* data) {
  Run& run = *static_cast<Run*>(data);
  const Problem& p = *run.p;
  const int m = p.m;
  const std::size_t M = static_cast<std::size_t>(m);
  run.root = static_cast<double*>(std::malloc((M > 0 ? M : 1) * sizeof(double)));
  if (run.root == nullptr) return;
  for (std::size_t c = 0; c < M; ++c) run.root[c] = std::sqrt(p.d[c]);
  if (!kd_build(&run.tree, p.X, p.n, m, run.root)) return;
  run.built = true;
  {
    const std::size_t N = static_cast<std::size_t>(p.n);
    run.runs = static_cast<double*>(std::malloc((N > 0 ? N : 1) * (M + 1) * sizeof(double)));
    if (run.runs == nullptr) return;
    for (std::size_t c = 0; c <= M; ++c) {
      const double* from = c < M ? p.X + c * N : p.y;
      for (std::size_t r = 0; r < N; ++r) run.runs[r * (M + 1) + c] = from[r];
    }
  }
  if (!order_sites(run)) return;

  int T = p.threads < 1 ? 1 : p.threads;
  if (T > kMaxParts) T = kMaxParts;
  if (T > p.sites) T = p.sites > 0 ? p.sites : 1;
#if !CORVANE_THREADS
  T = 1;
#endif
  const std::size_t close = static_cast<std::size_t>(p.close);
  const std::size_t size = static_cast<std::size_t>(p.size);
  const std::size_t G = static_cast<std::size_t>(fit_lanes());
  if (G > static_cast<std::size_t>(kMaxLanes)) return;
  const std::size_t lane_doubles = G * (2 * M + size * M + size + 1) +
                                   (lanes_of(p) ? fit_lanes_doubles(p.size, m) : 0);
  // The selection's storage from a 64-byte boundary (8 doubles to spare).
  const std::size_t doubles = 2 * M + 2 * close * M + close + 8 + selection_doubles(p.close, p.size) +
                              size * M + size + fit_doubles(p.size, m, p.close) + 2 * M + close +
                              static_cast<std::size_t>(kd_stack_size(run.tree)) + lane_doubles;
  const std::size_t ints = 3 * close + size + static_cast<std::size_t>(kd_stack_size(run.tree)) +
                           G * close;
  const std::size_t pairs = static_cast<std::size_t>(kd_pool_size(p.close)) * sizeof(KdPair);
  const std::size_t per = align8(doubles * sizeof(double)) + align8(ints * sizeof(int)) +
                          align8(pairs) + align8(2 * close);
  run.scratch = std::malloc(per * static_cast<std::size_t>(T));
  if (run.scratch == nullptr) return;
  for (int t = 0; t < T; ++t) {
    char* at = static_cast<char*>(run.scratch) + per * static_cast<std::size_t>(t);
    double* v = reinterpret_cast<double*>(at);
    Part& w = run.part[t];
    w.run = &run;
    w.q = v;
    w.x = w.q + M;
    w.C = w.x + M;
    w.Ct = w.C + close * M;
    w.dist = w.Ct + close * M;
    w.sel = selection_solves(w.dist + close);
    w.Xd = w.sel + selection_doubles(p.close, p.size);
    w.yd = w.Xd + size * M;
    w.fit = w.yd + size;
    w.d = w.fit + fit_doubles(p.size, m, p.close);
    w.root = w.d + M;
    w.dev = w.root + M;
    w.gap = w.dev + close;
    w.lane_x = w.gap + static_cast<std::size_t>(kd_stack_size(run.tree));
    w.lane_d = w.lane_x + G * M;
    w.lane_Xd = w.lane_d + G * M;
    w.lane_yd = w.lane_Xd + G * size * M;
    w.lane_nug = w.lane_yd + G * size;
    w.lanes = w.lane_nug + G;
    int* iv = reinterpret_cast<int*>(at + align8(doubles * sizeof(double)));
    w.rows = iv;
    w.picks = iv + close;
    w.order = w.picks + size;
    w.spare = w.order + close;
    w.stack = w.spare + close;
    w.lane_rows = w.stack + kd_stack_size(run.tree);
    w.pool = reinterpret_cast<KdPair*>(at + align8(doubles * sizeof(double)) +
                                       align8(ints * sizeof(int)));
    w.taken = reinterpret_cast<unsigned char*>(at + align8(doubles * sizeof(double)) +
                                               align8(ints * sizeof(int)) + align8(pairs));
    w.excluded = w.taken + close;
  }
  run.parts = T;
  run.ok = true;

#if CORVANE_THREADS
  run.pooled = T > 1 && pool_claim();
  for (run.started = 1; run.started < T; ++run.started)
    if (!job_start(run.pooled, run.started - 1, &run.ids[run.started], worker,
                   &run.part[run.started]))
      break;
#endif
  take_sites(run, run.part[0], true);
  if (run.sup != nullptr) {
    // The others finish their last sites; the supervisor is asked meanwhile.
    while (run.finished.load(std::memory_order_acquire) < run.started - 1) {
      run.sup->check(run.sup->ctx, double(run.done.load(std::memory_order_relaxed)) / p.sites);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  join(run);
}

void release(void* data) {
  Run& run = *static_cast<Run*>(data);
  run.stop.store(1, std::memory_order_relaxed);
  join(run);
  std::free(run.scratch);
  std::free(run.order);
  std::free(run.runs);
  if (run.built) kd_free(&run.tree);
  std::free(run.root);
}

}  // namespace

bool local_run(const Problem& p, const Result& r, const Supervisor* sup) {
  // Plain data on this frame (atomics have no destructor of their own), so
  // that the host's error may pass through it once the cleanup has run.
  Run run;
  run.p = &p;
  run.r = &r;
  run.sup = sup;
  run.built = false;
  run.root = nullptr;
  run.order = nullptr;
  run.runs = nullptr;
  run.scratch = nullptr;
  run.parts = 0;
  run.next.store(0);
  run.done.store(0);
  run.finished.store(0);
  run.stop.store(0);
  run.started = 1;
  run.pooled = false;
  run.ok = false;
  with_release(body, release, &run);
  return run.ok;
}

}  // namespace local
}  // namespace corvane
