#include "fpstrict.h"

#include "criterion/factor.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>

#if CORVANE_THREADS
#include <pthread.h>
#include <sched.h>
#endif

#include "family/correlation.h"
#include "criterion/criterion.h"
#include "exp/exp.h"
#include "storage/guard.h"
#include "threads/pool.h"

// The factor route over all candidates, on one thread or several.
//
// The work is a list of pieces, numbered by one atomic counter that every
// thread takes its next piece from: first the reference points' pieces (W
// formed, or copied, its squared column norms vr and its packed slivers),
// then the candidates' blocks (each solved, then reduced against W). Every
// output (a column of W, an element of vr, a candidate's value) is computed
// whole in its one order by whichever thread works on its piece, so the bits
// do not depend on which thread that was, nor on how many there are.
//
// A thread that the system has set aside (a busy machine runs other work on
// the same cores) would hold the call up by what remains of its piece. So a
// piece may be worked on by more than one thread: a thread that has solved a
// block before W is complete takes on an unfinished reference piece in spare
// buffers, and a thread that finds no piece left to hand out takes on the
// unfinished candidate piece that the fewest threads are working on. Each
// attempt computes into its own buffers; the first to finish claims the
// piece (one compare-and-swap) and alone writes its outputs, and the others
// drop theirs at their next check. Readers of W wait for every reference
// piece to be claimed and written.
//
// The calling thread works too; between its pieces (and inside them, between
// groups of rows), and while it waits for the others, it calls the
// supervisor, which may raise the host's error: the cleanup then stops the
// workers at their next check and joins them before the scratch goes.

void* (*corvane::factor_alloc)(std::size_t) = std::malloc;

// Starting a pool thread and handing it its first piece costs tens of
// microseconds, about what this many multiply-adds take.
double corvane::factor_work_per_thread = 4e6;

namespace {

constexpr int kMaxThreads = 256;
constexpr int kMostPanels = 16;  // panels of one piece
constexpr int kMostAttempts = 3;  // threads working on one piece at once, at most
constexpr std::size_t kAlign = 64;

std::size_t round_up(std::size_t x, std::size_t to) { return (x + to - 1) / to * to; }

struct Shared;

struct Worker {
  Shared* sh;
  int index;  // 0: the calling thread
  double* V;
  double* C;
  double* xt;
  double* F;  // the Matern factors of V's correlations (null: none needed)
  double* mui;
  double* S;
  double* T;
  double* sum;
  double* out;  // the values of the candidate piece worked on
  double* V2;   // spare buffers for a reference piece taken on while waiting
  double* C2;
  double* xt2;
  double* F2;
  int piece;    // the piece worked on; -1: none
};

struct Shared {
  const corvane::Factor* f;
  const corvane::FactorOps* ops;
  const corvane::Supervisor* sup;
  bool clamp;
  int threads;
  int ref_pieces, ref_per;    // pieces and points per piece
  int cand_pieces, cand_per;
  double* W;   // n x nr, column-major: formed here, or f->W
  double* kp;  // W in slivers
  double* vr;
  double* alc;
  Worker* workers;
  int started, joined;
  bool pooled;
#if CORVANE_THREADS
  pthread_t ids[kMaxThreads];
#endif
  std::atomic<int>* claimed;   // per piece: 1 once an attempt has finished it
  std::atomic<int>* attempts;  // per piece: the attempts begun
  alignas(64) std::atomic<int> ticket;
  alignas(64) std::atomic<int> refs_done;
  alignas(64) std::atomic<int> stop;
  std::atomic<int> bad;  // the first candidate with mui not > 0; INT_MAX: none
  alignas(64) std::atomic<long> done;
  std::atomic<int> finished;
  long total;
};

void supervise(Shared& sh) {
  if (sh.sup != nullptr)
    sh.sup->check(sh.sup->ctx, sh.total > 0 ? static_cast<double>(sh.done.load(
                                                  std::memory_order_relaxed)) /
                                                  static_cast<double>(sh.total)
                                            : 0.0);
}

bool stopped(const Shared& sh) { return sh.stop.load(std::memory_order_relaxed) != 0; }

// False when the call stops, or when another attempt has claimed the piece.
bool go_on(void* data) {
  Worker& me = *static_cast<Worker*>(data);
  if (me.index == 0) supervise(*me.sh);
  if (stopped(*me.sh)) return false;
  return me.piece < 0 || me.sh->claimed[me.piece].load(std::memory_order_relaxed) == 0;
}

// The first attempt to finish piece k claims it.
bool claim(Shared& sh, int k) {
  int open = 0;
  return sh.claimed[k].compare_exchange_strong(open, 1, std::memory_order_acq_rel);
}

// The unclaimed piece in [from, to) with the fewest attempts (the first of
// them), if fewer than kMostAttempts, its attempts counted up; else -1.
int least_tried(Shared& sh, int from, int to) {
  int best = -1, fewest = kMostAttempts;
  for (int k = from; k < to; ++k) {
    if (sh.claimed[k].load(std::memory_order_acquire) != 0) continue;
    const int a = sh.attempts[k].load(std::memory_order_relaxed);
    if (a < fewest) best = k, fewest = a;
  }
  if (best >= 0) sh.attempts[best].fetch_add(1, std::memory_order_relaxed);
  return best;
}

void relax() {
#if CORVANE_THREADS
  sched_yield();
#endif
}

// Reference piece k, points [first, first + count): their columns of W
// (solved into V, C, xt, unless given), vr and slivers, written if this
// attempt claims the piece; the piece that ends the points also fills the
// last sliver's rows past nr. False when the call stops or another attempt
// claimed the piece first.
bool ref_piece(Worker& me, int k, double* V, double* C, double* xt, double* F) {
  Shared& sh = *me.sh;
  const corvane::Factor& f = *sh.f;
  const corvane::FactorOps& ops = *sh.ops;
  const std::size_t n = static_cast<std::size_t>(f.n);
  const int first = k * sh.ref_per;
  const int count = f.nr - first < sh.ref_per ? f.nr - first : sh.ref_per;
  const int was = me.piece;
  me.piece = k;
  const corvane::Poll poll{go_on, &me};
  const bool solved = f.W != nullptr || ops.solve(f, f.Uref, first, count, V, C, xt, F, nullptr, poll);
  me.piece = was;
  if (!solved || !claim(sh, k)) return false;
  if (f.W == nullptr) {
    const int per = ops.lanes * ops.nrv;
    for (int c = 0; c < count; ++c) {
      const int q = c / per, v = (c % per) / ops.lanes, l = c % ops.lanes;
      const double* from = V + (static_cast<std::size_t>(q) * n * ops.nrv + v) * ops.lanes + l;
      double* to = sh.W + static_cast<std::size_t>(first + c) * n;
      for (std::size_t j = 0; j < n; ++j) to[j] = from[j * ops.nrv * ops.lanes];
    }
  }
  for (int c = first; c < first + count; ++c) {
    const double* w = sh.W + static_cast<std::size_t>(c) * n;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) add_product(s, w[j], w[j]);
    sh.vr[c] = s;
  }
  const int mr = ops.mr;
  const int end = first + count == f.nr ? static_cast<int>(round_up(f.nr, mr)) : first + count;
  for (int r = first; r < end; ++r) {
    const int from = r < f.nr ? r : f.nr - 1;
    const double* w = sh.W + static_cast<std::size_t>(from) * n;
    double* to = sh.kp + static_cast<std::size_t>(r / mr) * n * mr + r % mr;
    for (std::size_t j = 0; j < n; ++j) to[j * mr] = w[j];
  }
  sh.refs_done.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

// Candidate piece k: solved, then, once W is complete, reduced into out,
// and written to alc if this attempt claims the piece. While W is not
// complete, the thread takes on its least tried unclaimed reference piece in
// its spare buffers. False when the call stops or another attempt claimed
// the piece first.
bool cand_piece(Worker& me, int k) {
  Shared& sh = *me.sh;
  const corvane::Factor& f = *sh.f;
  const corvane::FactorOps& ops = *sh.ops;
  const int first = k * sh.cand_per;
  const int count = f.nc - first < sh.cand_per ? f.nc - first : sh.cand_per;
  const int piece = sh.ref_pieces + k;
  me.piece = piece;
  const corvane::Poll poll{go_on, &me};
  if (!ops.solve(f, f.Ucand, first, count, me.V, me.C, me.xt, me.F, me.mui, poll)) return false;
  // mui[(q * nrv + v) * lanes + l] is candidate q * lanes * nrv + v * lanes + l
  // of the piece: candidate c at mui[c].
  for (int c = 0; c < count; ++c) {
    const double mu = me.mui[c];
    if (!(mu > 0)) {
      int seen = sh.bad.load(std::memory_order_relaxed);
      while (first + c < seen &&
             !sh.bad.compare_exchange_weak(seen, first + c, std::memory_order_relaxed)) {
      }
      break;
    }
  }
  while (sh.refs_done.load(std::memory_order_acquire) < sh.ref_pieces) {
    if (!go_on(&me)) return false;
    const int r = me.V2 != nullptr ? least_tried(sh, 0, sh.ref_pieces) : -1;
    if (r >= 0)
      ref_piece(me, r, me.V2, me.C2, me.xt2, me.F2);
    else
      relax();
  }
  if (!ops.reduce(f, sh.kp, sh.vr, sh.clamp, 0, count, me.V, me.mui, me.xt, me.S, me.T, me.sum,
                  me.out, poll) ||
      !claim(sh, piece))
    return false;
  for (int c = 0; c < count; ++c) sh.alc[first + c] = me.out[c];
  sh.done.fetch_add(count, std::memory_order_relaxed);
  return true;
}

void work(Worker& me) {
  Shared& sh = *me.sh;
  const int pieces = sh.ref_pieces + sh.cand_pieces;
  for (;;) {
    me.piece = -1;
    if (!go_on(&me)) return;
    int k = sh.ticket.fetch_add(1, std::memory_order_relaxed);
    if (k < pieces) {
      sh.attempts[k].fetch_add(1, std::memory_order_relaxed);
    } else {
      // Every piece is handed out: another attempt at an unfinished one.
      k = least_tried(sh, sh.ref_pieces, pieces);
      if (k < 0) return;
    }
    if (k < sh.ref_pieces)
      ref_piece(me, k, me.V, me.C, me.xt, me.F);
    else
      cand_piece(me, k - sh.ref_pieces);
    if (stopped(sh)) return;
  }
}

#if CORVANE_THREADS
void* worker(void* data) {
  Worker& me = *static_cast<Worker*>(data);
  work(me);
  me.sh->finished.fetch_add(1, std::memory_order_release);
  return nullptr;
}
#endif

void stop_all(Shared* sh) {
  if (sh == nullptr) return;
  sh->stop.store(1, std::memory_order_relaxed);
#if CORVANE_THREADS
  for (int i = sh->joined + 1; i <= sh->started; ++i) {
    corvane::job_wait(sh->pooled, i - 1, sh->ids[i]);
    sh->joined = i;
  }
  if (sh->pooled) {
    sh->pooled = false;
    corvane::pool_release();
  }
#endif
}

const corvane::FactorOps& kernel(int path) {
  if (path == ALC_PATH_AUTO) {
    if (alc_path_available(ALC_PATH_AVX512)) return corvane::factor_ops_avx512();
    if (alc_path_available(ALC_PATH_AVX2)) return corvane::factor_ops_avx2();
    return corvane::factor_ops_portable();
  }
  if (path == ALC_PATH_AVX512 && alc_path_available(path)) return corvane::factor_ops_avx512();
  if (path == ALC_PATH_AVX2 && alc_path_available(path)) return corvane::factor_ops_avx2();
  return corvane::factor_ops_portable();
}

// Points per piece: whole panels, at most kMostPanels; with several threads
// about three pieces per thread, so that the last ones even out. (Fewer,
// larger pieces would read less of R from the shared cache, but measured
// slower on one machine, idle and busy alike.)
int piece_points(int points, int per, int threads) {
  const int panels = (points + per - 1) / per;
  int pp = threads == 1 ? panels : panels / (3 * threads);
  pp = pp < 1 ? 1 : pp > kMostPanels ? kMostPanels : pp;
  return pp * per;
}

// One call: what it reads and the storage it holds, released by release()
// however far the call got.
struct Call {
  const corvane::Factor* f;
  int path, threads;
  const corvane::Supervisor* sup;
  double* W_out;
  double* alc;
  int status;
  int bad;
  void* scratch;
  Shared* sh;
};

void evaluate(void* data) {
  Call& c = *static_cast<Call*>(data);
  const corvane::Factor& f = *c.f;
  const corvane::FactorOps& ops = kernel(c.path);
  const std::size_t n = static_cast<std::size_t>(f.n > 0 ? f.n : 0);
  const std::size_t m = static_cast<std::size_t>(f.m > 0 ? f.m : 0);
  const int per = ops.lanes * ops.nrv;
  int T = c.threads < 1 ? 1 : c.threads > kMaxThreads ? kMaxThreads : c.threads;
  {
    // Only an estimate, but pinned like every product of the library, so that
    // no build of it holds a fused multiply-add.
    const double nd = static_cast<double>(n), half = nd * nd / 2;
    double reduce = nd * f.nr;
    CORVANE_KEEP(reduce);
    const double cand = half + reduce;
    double work = f.nc * cand;
    CORVANE_KEEP(work);
    double refs = f.nr * half;
    CORVANE_KEEP(refs);
    work = work + refs;
    const double per_thread = corvane::factor_work_per_thread;
    const double useful = per_thread > 0 ? work / per_thread + 1 : T;
    if (useful < T) T = static_cast<int>(useful);
  }
#if !CORVANE_THREADS
  T = 1;
#endif
  const int ref_per = piece_points(f.nr, per, T);
  const int cand_per = f.nc > 0 ? piece_points(f.nc, per, T) : per;
  const int ref_pieces = (f.nr + ref_per - 1) / ref_per;
  const int cand_pieces = (f.nc + cand_per - 1) / cand_per;
  if (T > ref_pieces + cand_pieces) T = ref_pieces + cand_pieces;
  if (T < 1) T = 1;
  {
    // No more threads than it takes to work through the pieces in as many
    // rounds: 16 pieces take two rounds on 8 threads as on 15, and the 7
    // more would only compete with the machine's other work.
    const int units = ref_pieces + cand_pieces;
    const int rounds = (units + T - 1) / T;
    T = (units + rounds - 1) / rounds;
  }

  const int most = ref_per > cand_per ? ref_per : cand_per;
  const std::size_t panels = static_cast<std::size_t>((most + per - 1) / per);
  const std::size_t vec = static_cast<std::size_t>(ops.lanes) * sizeof(double);
  const std::size_t nr = static_cast<std::size_t>(f.nr);
  const std::size_t sizes[] = {
      panels * n * ops.nrv * vec,                // V
      panels * ops.mc * ops.nrv * vec,           // C
      panels * ops.nrv * (m > 0 ? m : 1) * vec,  // xt
      panels * ops.nrv * vec,                    // mui
      32 * static_cast<std::size_t>(ops.nrv) * vec,  // S
      32 * static_cast<std::size_t>(ops.nrv) * vec,  // T
      ops.nrv * vec,                             // sum
      panels * per * sizeof(double),             // out
      f.family == CORVANE_GAUSS || n > static_cast<std::size_t>(corvane::kFactorDeferRows)
          ? 0
          : panels * n * ops.nrv * vec};  // F
  // Spare buffers, for reference pieces taken on while waiting, where there
  // are other threads and reference pieces to solve.
  const bool spare = T > 1 && f.W == nullptr;
  std::size_t own = 0;
  for (std::size_t s : sizes) own += round_up(s, kAlign);
  if (spare)
    for (int i : {0, 1, 2, 8}) own += round_up(sizes[i], kAlign);
  const int pieces = ref_pieces + cand_pieces;
  const std::size_t flags = round_up(sizeof(std::atomic<int>) * pieces, kAlign);
  const bool form = f.W == nullptr && c.W_out == nullptr;
  std::size_t bytes = round_up(sizeof(Shared), kAlign) + round_up(sizeof(Worker) * T, kAlign) +
                      2 * flags +
                      T * own + round_up(round_up(nr, ops.mr) * n * sizeof(double), kAlign) +
                      round_up(nr * sizeof(double), kAlign) +
                      (form ? round_up(n * nr * sizeof(double), kAlign) : 0);
  c.scratch = corvane::factor_alloc(bytes + kAlign);
  if (c.scratch == nullptr) {
    c.status = FACTOR_NO_MEMORY;
    return;
  }
  char* at = reinterpret_cast<char*>(
      round_up(reinterpret_cast<std::uintptr_t>(c.scratch), kAlign));
  auto carve = [&](std::size_t b) {
    char* p = at;
    at += round_up(b, kAlign);
    return p;
  };
  Shared* sh = new (carve(sizeof(Shared))) Shared;
  sh->f = &f;
  sh->ops = &ops;
  sh->sup = c.sup;
  sh->clamp = f.scale >= 0 && f.scale <= 1;
  sh->threads = T;
  sh->ref_pieces = ref_pieces;
  sh->ref_per = ref_per;
  sh->cand_pieces = cand_pieces;
  sh->cand_per = cand_per;
  sh->alc = c.alc;
  sh->started = 0;
  sh->joined = 0;
  sh->pooled = false;
  sh->ticket.store(0, std::memory_order_relaxed);
  sh->refs_done.store(0, std::memory_order_relaxed);
  sh->stop.store(0, std::memory_order_relaxed);
  sh->bad.store(INT_MAX, std::memory_order_relaxed);
  sh->done.store(0, std::memory_order_relaxed);
  sh->finished.store(0, std::memory_order_relaxed);
  sh->total = f.nc;
  sh->claimed = reinterpret_cast<std::atomic<int>*>(carve(sizeof(std::atomic<int>) * pieces));
  sh->attempts = reinterpret_cast<std::atomic<int>*>(carve(sizeof(std::atomic<int>) * pieces));
  for (int k = 0; k < pieces; ++k) {
    new (&sh->claimed[k]) std::atomic<int>(0);
    new (&sh->attempts[k]) std::atomic<int>(0);
  }
  sh->workers = reinterpret_cast<Worker*>(carve(sizeof(Worker) * T));
  for (int i = 0; i < T; ++i) {
    Worker& w = sh->workers[i];
    w.sh = sh;
    w.index = i;
    w.V = reinterpret_cast<double*>(carve(sizes[0]));
    w.C = reinterpret_cast<double*>(carve(sizes[1]));
    w.xt = reinterpret_cast<double*>(carve(sizes[2]));
    w.mui = reinterpret_cast<double*>(carve(sizes[3]));
    w.S = reinterpret_cast<double*>(carve(sizes[4]));
    w.T = reinterpret_cast<double*>(carve(sizes[5]));
    w.sum = reinterpret_cast<double*>(carve(sizes[6]));
    w.out = reinterpret_cast<double*>(carve(sizes[7]));
    w.F = sizes[8] > 0 ? reinterpret_cast<double*>(carve(sizes[8])) : nullptr;
    w.V2 = spare ? reinterpret_cast<double*>(carve(sizes[0])) : nullptr;
    w.C2 = spare ? reinterpret_cast<double*>(carve(sizes[1])) : nullptr;
    w.xt2 = spare ? reinterpret_cast<double*>(carve(sizes[2])) : nullptr;
    w.F2 = spare && sizes[8] > 0 ? reinterpret_cast<double*>(carve(sizes[8])) : nullptr;
    w.piece = -1;
  }
  sh->kp = reinterpret_cast<double*>(carve(round_up(nr, ops.mr) * n * sizeof(double)));
  sh->vr = reinterpret_cast<double*>(carve(nr * sizeof(double)));
  if (f.W != nullptr) {
    sh->W = const_cast<double*>(f.W);  // read only: no piece writes a given W
  } else {
    sh->W = form ? reinterpret_cast<double*>(carve(n * nr * sizeof(double))) : c.W_out;
  }
  c.sh = sh;

#if CORVANE_THREADS
  sh->pooled = T > 1 && corvane::pool_claim();
  for (int i = 1; i < T; ++i) {
    if (!corvane::job_start(sh->pooled, i - 1, &sh->ids[i], worker, &sh->workers[i])) break;
    sh->started = i;
  }
#endif
  supervise(*sh);
  work(sh->workers[0]);
  while (sh->finished.load(std::memory_order_acquire) < sh->started) {
    supervise(*sh);
    relax();
  }
  stop_all(sh);
  if (f.W != nullptr && c.W_out != nullptr)
    for (std::size_t x = 0; x < n * nr; ++x) c.W_out[x] = f.W[x];
  const int bad = sh->bad.load(std::memory_order_relaxed);
  if (bad != INT_MAX) {
    c.status = FACTOR_NOT_POSITIVE;
    c.bad = bad;
  }
}

void release(void* data) {
  Call& c = *static_cast<Call*>(data);
  stop_all(c.sh);
  std::free(c.scratch);
}

// The correlation of x with y as the kernels form it, with the library's own exp.
double correlate(const corvane::Factor& f, const double* x, const double* y, double root) {
  const int m = f.m;
  if (f.family == CORVANE_GAUSS) {
    double s = 0.0;
    for (int c = 0; c < m; ++c) {
      const double t = x[c] - y[c];
      add_product(s, t, t);
    }
    const double q = s / f.d;
    return corvane::own_exp(0.0 - q);
  }
  double s = 0.0, poly = 1.0;
  for (int c = 0; c < m; ++c) {
    const double a = std::fabs(x[c] - y[c]) / root;
    s = s + a;
    poly = poly * corvane::matern_factor(f.family, a);
  }
  double q = (f.family == CORVANE_MATERN5_2 ? corvane::kSqrt5 : corvane::kSqrt3) * s;
  CORVANE_KEEP(q);
  return poly * corvane::own_exp(0.0 - q);
}

}  // namespace

extern "C" int factor_alc(const corvane::Factor* f, int path, int threads,
                          const corvane::Supervisor* sup, double* W_out, double* alc,
                          int* bad) {
  Call c{f, path, threads, sup, W_out, alc, FACTOR_OK, -1, nullptr, nullptr};
  corvane::with_release(evaluate, release, &c);
  if (bad != nullptr) *bad = c.bad;
  return c.status;
}

extern "C" int factor_append(const corvane::Factor* f, const double* x, double* R_new,
                             double* W_new, double* mu_out) {
  const std::size_t n = static_cast<std::size_t>(f->n), n1 = n + 1;
  const std::size_t nr = static_cast<std::size_t>(f->nr);
  const double root = std::sqrt(f->d);
  // The new column of R first, in R_new's last column: s = R^-T k.
  double* s = R_new + n * n1;
  for (std::size_t i = 0; i < n; ++i) {
    const double* col = f->R + i * n;
    double acc = 0.0;
    for (std::size_t j = 0; j < i; ++j) add_product(acc, col[j], s[j]);
    const double k = correlate(*f, x, f->U + i * f->m, root);
    s[i] = (k - acc) / col[i];
  }
  double q = 0.0;
  for (std::size_t j = 0; j < n; ++j) add_product(q, s[j], s[j]);
  const double mu = (f->nug + 1.0) - q;
  *mu_out = mu;
  if (!(mu > 0)) return FACTOR_NOT_POSITIVE;
  const double r = std::sqrt(mu);
  s[n] = r;
  for (std::size_t j = 0; j < n; ++j) {
    const double* from = f->R + j * n;
    double* to = R_new + j * n1;
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    to[n] = 0.0;
  }
  for (std::size_t i = 0; i < nr; ++i) {
    const double* w = f->W + i * n;
    double* to = W_new + i * n1;
    double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      to[j] = w[j];
      add_product(acc, w[j], s[j]);
    }
    const double k = correlate(*f, f->Uref + i * f->m, x, root);
    to[n] = (k - acc) / r;
  }
  return FACTOR_OK;
}
