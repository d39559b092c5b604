#include "fpstrict.h"

#include "threads/team.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#if CORVANE_THREADS
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

#include "criterion/criterion.h"
#include "threads/pool.h"
#include "criterion/run.h"

namespace corvane {

namespace {

constexpr int kMaxThreads = 256;
// Pieces of work stay well below a tenth of a second at any size: rows of k
// per piece as n and m allow, and rows of kx per piece.
constexpr long kCovarWork = 1L << 22;
constexpr int kKxRows = 256;
constexpr int kBlockPanels = 8;  // by candidates: the most panels of a block
// From this many design points on, Ki no longer fits a core's cache, and
// every block reads all of it from memory: one thread's blocks then take up
// to kLargePanels panels, whose slices of kx still fit the core's cache, in
// blocks of even size.
constexpr int kLargeDesign = 512;
constexpr int kLargePanels = 16;
constexpr int kTaskRows = 32;
constexpr int kTailRows = 16;
constexpr std::size_t kAlign = 64;
// A thread that finds the pieces it needs unfinished looks again this many
// times (some tens of microseconds) before it sleeps until they are done; the
// main thread wakes every kNap nanoseconds to answer the supervisor.
constexpr int kSpins = 2000;
constexpr long kNap = 10000000;


struct alignas(64) Stage {
  std::atomic<long> completed;
  long size;
};

struct Member {
  Team* team;
  int index;  // 0: the main thread
  Own own;
  Block buffers;  // by candidates: this thread's blocks; by rows: the shared one
};

}  // namespace

struct Team {
  const Batch* b;
  const Ops* ops;
  Plan plan;
  const Supervisor* sup;
  bool stop_if_Ki_bad;
  Member* members;
  double* kp;  // k in slivers, written by the first stage
  int started;  // workers started, to be taken back or joined
  int joined;
  bool pooled;  // the workers are the pool's, held until they are joined
#if CORVANE_THREADS
  pthread_t* ids;
#endif
  // Each on a cache line of its own: the pieces' counter changes all the
  // time, while the flags are read by every thread between its pieces.
  alignas(64) std::atomic<int> go;  // workers wait for it: size and members are final
  std::atomic<int> stop;            // abandon at the next piece
  alignas(64) std::atomic<int> sleepers;  // threads asleep on wake, or about to be
#if CORVANE_THREADS
  bool synced;  // lock and wake were made: threads that wait sleep, else they spin
  pthread_mutex_t lock;
  pthread_cond_t wake;  // a stage is complete, or the call is being abandoned
#endif
  alignas(64) std::atomic<long> ticket;   // the next piece, numbered through the whole call
  alignas(64) std::atomic<long> done;     // for the supervisor's fraction
  alignas(64) long total;
  long pieces;  // in all: every ticket from here on finds no work
  // Pieces completed, stage by stage, each count on a cache line of its own:
  // stage 0 the correlations k; by candidates stage 1 the blocks; by rows
  // stages 1 + 3 b, 2 + 3 b and 3 + 3 b the kx, g and finish of block b.
  Stage* stages;
  int stage_count;
};

namespace {

std::size_t round_up(std::size_t x, std::size_t to) { return (x + to - 1) / to * to; }

void supervise(Team& t) {
  if (t.sup != nullptr)
    t.sup->check(t.sup->ctx, t.total > 0 ? static_cast<double>(t.done.load(
                                                 std::memory_order_relaxed)) /
                                                 static_cast<double>(t.total)
                                           : 0.0);
}

void relax() {
#if CORVANE_THREADS
  sched_yield();
#endif
}

// A moment's pause in a loop that waits for other threads.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Wakes the threads asleep in wait_for. The orders are sequentially
// consistent on both sides (here the change that ends a wait, then sleepers;
// there sleepers, then the test of the change), so that either the sleeper
// sees the change or this sees the sleeper.
void wake_all(Team& t) {
#if CORVANE_THREADS
  if (t.synced && t.sleepers.load(std::memory_order_seq_cst) > 0) {
    pthread_mutex_lock(&t.lock);
    pthread_cond_broadcast(&t.wake);
    pthread_mutex_unlock(&t.lock);
  }
#else
  (void)t;
#endif
}

void halt(Team& t) {
  t.stop.store(1, std::memory_order_seq_cst);
  wake_all(t);
}

bool go_on(void* data) {
  Member& me = *static_cast<Member*>(data);
  Team& t = *me.team;
  if (me.index == 0) supervise(t);
  // Whoever meets a bad Ki first stops the others at their next piece, as
  // team_stop would.
  if (me.own.Ki_bad != 0 && t.stop_if_Ki_bad && t.stop.load(std::memory_order_relaxed) == 0)
    halt(t);
  return t.stop.load(std::memory_order_relaxed) == 0;
}

// The next piece: tickets are handed out in order, each once, and run on past
// the last piece (t.pieces) when there is nothing left to take.
long take(Member& me) {
  Team& t = *me.team;
  const long k = t.ticket.fetch_add(1, std::memory_order_relaxed);
  if (k < t.pieces && piece_hook != nullptr) piece_hook(me.index);
  return k;
}

// A piece of stage s is done: everything it wrote is seen by whoever then
// finds the stage complete; the piece that completes it wakes the sleepers.
void completed(Team& t, int s) {
  const long before = t.stages[s].completed.fetch_add(1, std::memory_order_seq_cst);
  if (before + 1 == t.stages[s].size) wake_all(t);
}

bool complete(const Team& t, int s) {
  return t.stages[s].completed.load(std::memory_order_seq_cst) == t.stages[s].size;
}

// Waits until done() holds, the main thread answering the supervisor
// meanwhile: a short while looking, then asleep until a stage is complete
// (the main thread waking to answer the supervisor). A thread that waits
// takes no time from the threads that work, on a machine shared with other
// work. False when the call is being abandoned.
template <class Done>
bool wait_for(Member& me, const Done& done) {
  Team& t = *me.team;
  for (int look = 0;; ++look) {
    if (t.stop.load(std::memory_order_relaxed) != 0) return false;
    if (done()) return true;
    if (me.index == 0) supervise(t);
    if (look < kSpins) {
      spin_pause();
      continue;
    }
#if CORVANE_THREADS
    if (t.synced) {
      // Nothing here may raise: the supervisor is asked outside the lock.
      pthread_mutex_lock(&t.lock);
      t.sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (t.stop.load(std::memory_order_seq_cst) == 0 && !done()) {
        if (me.index == 0) {
          timespec until;
          clock_gettime(CLOCK_REALTIME, &until);
          until.tv_nsec += kNap;
          if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            until.tv_sec += 1;
          }
          pthread_cond_timedwait(&t.wake, &t.lock, &until);
        } else {
          pthread_cond_wait(&t.wake, &t.lock);
        }
      }
      t.sleepers.fetch_sub(1, std::memory_order_seq_cst);
      pthread_mutex_unlock(&t.lock);
      continue;
    }
#endif
    relax();
  }
}

// Waits until stage s is complete. This waits for the pieces of the stage,
// never for threads: one that is slow to start, or held up between its
// pieces, holds up no one.
bool await(Member& me, int s) {
  const Team& t = *me.team;
  return wait_for(me, [&] { return complete(t, s); });
}

// The first row of g task k: head_tasks tasks of mc rows, then tasks of
// tail_rows, so that the stage ends on short tasks, which the threads that
// are done first share out while a slower one finishes its own.
int task_row(const Plan& P, int k, int n) {
  const long row = k <= P.head_tasks
                       ? static_cast<long>(k) * P.mc
                       : static_cast<long>(P.head_tasks) * P.mc +
                             static_cast<long>(k - P.head_tasks) * P.tail_rows;
  return row < n ? static_cast<int>(row) : n;
}

Block block_at(const Team& t, const Member& me, int index) {
  const Plan& P = t.plan;
  const Shape& sh = t.ops->shape;
  Block blk = me.buffers;
  const int first = index * P.block_panels;
  blk.c0 = first * sh.nrv * sh.lanes;
  blk.panels = P.panels - first < P.block_panels ? P.panels - first : P.block_panels;
  const std::size_t at = static_cast<std::size_t>(index % P.slots) * (P.block_doubles / 2);
  blk.kx += at;
  blk.g += at;
  return blk;
}

// By rows, the stages in the order their pieces are numbered: segment j is
// stage kind (0 kx, 1 g, 2 finish) of block index. In turn, kx, g and finish
// of each block; skewed, step i holds the kx of block i, the g of block
// i - 1 and the finish of block i - 2, so that the threads done with one
// stage go on to work that is ready (every piece waits only for pieces of
// earlier steps) rather than waiting for the last pieces of the stage before.
// False for a segment of no block (the skew's first and last steps).
bool segment(const Plan& P, int j, int* kind, int* index) {
  *kind = j % 3;
  *index = P.skew ? j / 3 - *kind : j / 3;
  return *index >= 0 && *index < P.blocks;
}

// One whole block on this thread. Its correlations with the design and g need
// nothing of the others; its finish needs k, all of it.
bool block_alone(Member& me, int index) {
  Team& t = *me.team;
  const Batch& b = *t.b;
  const Ops& ops = *t.ops;
  const Poll poll{go_on, &me};
  const Block blk = block_at(t, me, index);
  for (int q = 0; q < blk.panels; ++q)
    for (int j0 = 0; j0 < b.n; j0 += kKxRows) {
      ops.kx(b, blk, me.own, q, j0, b.n - j0 < kKxRows ? b.n : j0 + kKxRows);
      if (!go_on(&me)) return false;
    }
  if (!ops.g(b, blk, me.own, 0, b.n, 0, blk.panels, t.plan.mc, poll)) return false;
  if (!await(me, 0)) return false;
  for (int q = 0; q < blk.panels; q += t.plan.own_panels) {
    const int end = q + t.plan.own_panels < blk.panels ? q + t.plan.own_panels : blk.panels;
    if (!ops.finish(b, blk, me.own, q, end, poll)) return false;
  }
  return true;
}

// Takes pieces until none is left. Pieces are numbered stage after stage, so
// a thread's tickets only ever move forward through the stages; before the
// first piece of a stage it waits for the stages whose outputs that piece
// reads, and for nothing else.
void work(Member& me) {
  Team& t = *me.team;
  const Batch& b = *t.b;
  const Ops& ops = *t.ops;
  const Plan& P = t.plan;
  const Poll poll{go_on, &me};

  // k, rows split between the threads.
  const long covar_pieces = t.stages[0].size;
  long k = take(me);
  for (; k < covar_pieces; k = take(me)) {
    const int r0 = static_cast<int>(k) * P.covar_rows;
    const int count = b.nr - r0 < P.covar_rows ? b.nr - r0 : P.covar_rows;
    correlations(b, b.Xr + r0, count, b.k + r0);
    ops.pack_k(b, t.kp, r0, count);
    completed(t, 0);
    if (!go_on(&me)) return;
  }
  long base = covar_pieces;

  if (!P.by_rows) {
    for (; k < base + P.blocks; k = take(me)) {
      const int index = static_cast<int>(k - base);
      if (!block_alone(me, index)) return;
      completed(t, 1);
      t.done.fetch_add(block_at(t, me, index).panels, std::memory_order_relaxed);
    }
    return;
  }

  // By rows, stage after stage as segments (see segment), each kx in a slot
  // of the shared buffer: its kx waits until the finish of the block that
  // had the slot before has read it; its g until all of its kx is there; its
  // finish until all of its g and k is.
  const long kx_chunks = (b.n + P.kx_rows - 1) / P.kx_rows;
  const int segments = P.skew ? 3 * (P.blocks + 2) : 3 * P.blocks;
  for (int j = 0; j < segments && k < t.pieces; ++j) {
    int kind, index;
    if (!segment(P, j, &kind, &index)) continue;
    const Block blk = block_at(t, me, index);
    const int s = 1 + 3 * index + kind;
    const long size = t.stages[s].size;
    if (k >= base + size) {
      base += size;
      continue;
    }
    if (kind == 0) {
      if (index >= P.slots && !await(me, s - 3 * P.slots + 2)) return;
      for (; k < base + size; k = take(me)) {
        const int q = static_cast<int>((k - base) / kx_chunks);
        const int j0 = static_cast<int>((k - base) % kx_chunks) * P.kx_rows;
        const int j1 = b.n - j0 < P.kx_rows ? b.n : j0 + P.kx_rows;
        ops.kx(b, blk, me.own, q, j0, j1);
        completed(t, s);
        if (!go_on(&me)) return;
      }
    } else if (kind == 1) {
      if (!await(me, s - 1)) return;
      for (; k < base + size; k = take(me)) {
        const int i0 = task_row(P, static_cast<int>(k - base), b.n);
        const int i1 = task_row(P, static_cast<int>(k - base) + 1, b.n);
        if (!ops.g(b, blk, me.own, i0, i1, 0, blk.panels, P.mc, poll)) return;
        completed(t, s);
        t.done.fetch_add(static_cast<long>(blk.panels) * (i1 - i0),
                         std::memory_order_relaxed);
      }
    } else {
      if (!(await(me, s - 1) && await(me, 0))) return;
      for (; k < base + size; k = take(me)) {
        const int q = static_cast<int>(k - base);
        if (!ops.finish(b, blk, me.own, q, q + 1, poll)) return;
        completed(t, s);
      }
    }
    base += size;
  }
}

// Whether every piece of the call is done.
bool all_done(const Team& t) {
  for (int s = 0; s < t.stage_count; ++s)
    if (!complete(t, s)) return false;
  return true;
}

#if CORVANE_THREADS
void* worker(void* data) {
  Member& me = *static_cast<Member*>(data);
  Team& t = *me.team;
  while (t.go.load(std::memory_order_acquire) == 0) relax();
  work(me);
  return nullptr;
}
#endif

}  // namespace

// Waking a thread of the pool and taking it back (tens of microseconds each,
// more on a busy machine), and waiting for the last pieces of a stage, cost
// hundreds of microseconds, about what this many multiply-adds take: a call
// gets no more threads than it has such shares of work. (At n = 128 and 2000 candidates
// that is 5 threads, there 1.1 ms against 1.4 to 1.8 ms on the 7 that 8
// million gave; at n = 256 and 1000 candidates 7 threads, 1.7 ms against
// 2.1 ms on 8.)
double min_work_per_thread = 12e6;

void (*piece_hook)(int) = nullptr;


// By rows, the threads wait at the end of a block's stages for their last
// pieces (with barriers there, on 8 threads a third of the call at n = 1024
// in blocks of 16 panels). The shared buffer therefore holds as many panels
// as their kx and g fit in this many bytes (a share of the cache that all
// cores have in common), but at least kLargePanels and at most
// kByRowsPanels.
std::size_t by_rows_block_bytes = std::size_t(16) << 20;

// Sharing rows, a Ki of at most this many bytes stays in the cache that all
// cores share (32 MiB on the 15-core EPYC, with kx and g beside it).
double cached_Ki_bytes = 12.0 * (1 << 20);
constexpr int kByRowsPanels = 64;

Plan plan_team(const Ops& ops, const Batch& b, int threads) {
  const Shape& s = ops.shape;
  Plan P{};
  const long per_panel = static_cast<long>(s.lanes) * s.nrv;
  P.panels = static_cast<int>((b.nc + per_panel - 1) / per_panel);
  P.rows = static_cast<int>(round_up(b.n > 0 ? b.n : 0, s.mr));
  int T = threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
  {
    const double n = b.n > 0 ? b.n : 0, nr = b.nr > 0 ? b.nr : 0, m = b.m > 0 ? b.m : 0;
    const double nc = b.nc > 0 ? b.nc : 0;
    // Only an estimate, but pinned like every product of the library, so that
    // no build of it holds a fused multiply-add.
    double square = n * n, reduce = nr * n, dist = (n + nr) * (m + 1), k = reduce * (m + 1);
    CORVANE_KEEP(square);
    CORVANE_KEEP(reduce);
    CORVANE_KEEP(dist);
    CORVANE_KEEP(k);
    double work = nc * ((square + reduce) + dist);
    CORVANE_KEEP(work);
    work = work + k;
    const double useful = min_work_per_thread > 0 ? work / min_work_per_thread : T;
    if (useful < T) T = useful < 1 ? 1 : static_cast<int>(useful);
  }
#if !CORVANE_THREADS
  T = 1;
#endif
  // Few candidates for the threads, or a Ki too large for the caches of all
  // of them: share the rows of Ki.
  P.by_rows = T > 1 && b.n >= 64 && (b.n >= kLargeDesign || P.panels < 4 * T);
  // The panels in equal blocks of at most `most` panels.
  auto even = [&](int most) {
    const int blocks = (P.panels + most - 1) / most;
    return blocks > 0 ? (P.panels + blocks - 1) / blocks : 1;
  };
  if (!P.by_rows) {
    // Large blocks amortise the packing of Ki; smaller ones keep the threads
    // evenly loaded.
    int bp = T == 1 ? kBlockPanels : P.panels / (3 * T);
    bp = bp < 1 ? 1 : bp > kBlockPanels ? kBlockPanels : bp;
    if (T == 1 && b.n >= kLargeDesign) bp = even(kLargePanels);
    P.block_panels = bp;
    P.blocks = (P.panels + bp - 1) / bp;
    if (T > P.blocks) T = P.blocks;
    P.mc = s.mc;
    P.own_panels = bp < kBlockPanels ? bp : kBlockPanels;
    P.slots = 1;
  } else {
    // The shared buffer: blocks of equal size, at least a panel for every
    // thread in the finishing stage.
    const std::size_t panel_bytes =
        2 * static_cast<std::size_t>(P.rows) * s.nrv * s.lanes * sizeof(double);
    const std::size_t fit = by_rows_block_bytes / panel_bytes;
    int most = fit < static_cast<std::size_t>(kLargePanels) ? kLargePanels
               : fit > static_cast<std::size_t>(kByRowsPanels) ? kByRowsPanels
                                                               : static_cast<int>(fit);
    if (most < T) most = T;
    const int buffer = even(most);
    // Where Ki stays in the cache that all cores share, reading it once per
    // block costs little: the buffer's panels then go in blocks of a quarter,
    // in slots of their own, and the blocks' stages are skewed.
    P.block_panels = buffer;
    P.slots = 1;
    const double Ki_bytes = static_cast<double>(b.n) * b.n * sizeof(double);
    if (Ki_bytes <= cached_Ki_bytes) {
      const int quarter = (buffer + 3) / 4;
      if (buffer / quarter >= 3) {
        P.block_panels = quarter;
        P.slots = buffer / quarter;
        P.skew = true;
      }
    }
    P.blocks = (P.panels + P.block_panels - 1) / P.block_panels;
    // Row tasks of whole slivers, two or more per thread, so that a thread
    // held up elsewhere is made up for, of at most s.mc rows and at least
    // kTaskRows, since every task reads the slices of kx of all panels: of
    // those, the size that gives the most loaded thread the fewest rows,
    // the larger on a tie.
    int mc = s.mr;
    long least = -1;
    for (int k = 2; k <= 12; ++k) {
      int rows = static_cast<int>(round_up((b.n + k * T - 1) / (k * T), s.mr));
      rows = rows < kTaskRows ? kTaskRows : rows > s.mc ? s.mc : rows;
      const long tasks = (b.n + rows - 1) / rows;
      const long most = (tasks + T - 1) / T * rows;
      if (least < 0 || most < least) least = most, mc = rows;
    }
    P.mc = mc;
    // The last rows, about two short tasks per thread, in tasks of tail_rows.
    const int tail = static_cast<int>(round_up(kTailRows, s.mr));
    P.tail_rows = tail < mc ? tail : mc;
    const long tail_total = 2L * T * P.tail_rows;
    P.head_tasks = b.n > tail_total ? static_cast<int>((b.n - tail_total) / mc) : 0;
    const int head = P.head_tasks * mc;
    P.g_tasks = P.head_tasks + (b.n - head + P.tail_rows - 1) / P.tail_rows;
    P.kx_rows = kKxRows;
    P.own_panels = 1;
  }
  P.threads = T < 1 ? 1 : T;
  const long cell = (static_cast<long>(b.n > 0 ? b.n : 0) + 1) * ((b.m > 0 ? b.m : 0) + 1);
  // Whole slivers of k per piece, which packs them.
  const long covar_rows = kCovarWork / cell / s.mr * s.mr;
  P.covar_rows = covar_rows < s.mr ? s.mr : covar_rows > 16 ? 16 : static_cast<int>(covar_rows);
  P.kp_doubles = round_up(b.nr > 0 ? b.nr : 0, s.mr) * static_cast<std::size_t>(b.n > 0 ? b.n : 0);

  const std::size_t vec = static_cast<std::size_t>(s.lanes);
  P.block_doubles = 2 * static_cast<std::size_t>(P.block_panels) * P.rows * s.nrv * vec;
  P.pack_doubles = static_cast<std::size_t>(s.mc) * s.kc;
  const std::size_t own_vecs = static_cast<std::size_t>(P.own_panels) * s.nrv;
  P.xt_doubles = (b.m > 0 ? static_cast<std::size_t>(b.m) : 1) * own_vecs * vec;
  P.red_doubles = static_cast<std::size_t>(s.rc) * own_vecs * vec;
  P.lane_doubles = own_vecs * vec;

  const std::size_t d = sizeof(double);
  // By rows one buffer of all slots; by candidates one block's for each thread.
  const std::size_t buffers = P.by_rows ? static_cast<std::size_t>(P.slots)
                                        : static_cast<std::size_t>(P.threads);
  P.stages = P.by_rows ? 1 + 3 * P.blocks : 2;
  std::size_t at = round_up(sizeof(Team), kAlign);
  at += round_up(sizeof(Stage) * P.stages, kAlign);
  at += round_up(sizeof(Member) * P.threads, kAlign);
#if CORVANE_THREADS
  at += round_up(sizeof(pthread_t) * P.threads, kAlign);
#endif
  at += buffers * round_up(P.block_doubles * d, kAlign);
  at += round_up(P.kp_doubles * d, kAlign);
  at += P.threads * (round_up(P.pack_doubles * d, kAlign) + round_up(P.xt_doubles * d, kAlign) +
                     2 * round_up(P.red_doubles * d, kAlign) +
                     2 * round_up(P.lane_doubles * d, kAlign));
  P.bytes = at;
  return P;
}

bool run_team(const Ops& ops, const Batch& b, const Plan& P, void* scratch,
              const Supervisor* sup, bool stop_if_Ki_bad, Team** handle) {
  char* base = static_cast<char*>(scratch);
  std::size_t at = 0;
  auto carve = [&](std::size_t bytes) {
    char* p = base + at;
    at += round_up(bytes, kAlign);
    return p;
  };
  Team* tp = new (carve(sizeof(Team))) Team;
  Team& t = *tp;
  t.b = &b;
  t.ops = &ops;
  t.plan = P;
  t.sup = sup;
  t.stop_if_Ki_bad = stop_if_Ki_bad;
  t.started = 0;
  t.joined = 0;
  t.pooled = false;
  t.go.store(0, std::memory_order_relaxed);
  t.stop.store(0, std::memory_order_relaxed);
  t.ticket.store(0, std::memory_order_relaxed);
  t.done.store(0, std::memory_order_relaxed);
  t.total = P.by_rows ? static_cast<long>(P.panels) * b.n : P.panels;
  t.stage_count = P.stages;
  t.stages = reinterpret_cast<Stage*>(carve(sizeof(Stage) * P.stages));
  {
    auto stage = [&](int s, long size) {
      Stage* st = new (&t.stages[s]) Stage;
      st->completed.store(0, std::memory_order_relaxed);
      st->size = size;
    };
    stage(0, (b.nr + P.covar_rows - 1) / P.covar_rows);
    long pieces = t.stages[0].size;
    if (!P.by_rows) {
      stage(1, P.blocks);
      pieces += P.blocks;
    } else {
      const long kx_chunks = (b.n + P.kx_rows - 1) / P.kx_rows;
      for (int index = 0; index < P.blocks; ++index) {
        const int first = index * P.block_panels;
        const int panels = P.panels - first < P.block_panels ? P.panels - first : P.block_panels;
        stage(1 + 3 * index, panels * kx_chunks);
        stage(2 + 3 * index, P.g_tasks);
        stage(3 + 3 * index, panels);
        pieces += panels * kx_chunks + P.g_tasks + panels;
      }
    }
    t.pieces = pieces;
  }
  t.members = reinterpret_cast<Member*>(carve(sizeof(Member) * P.threads));
#if CORVANE_THREADS
  t.ids = reinterpret_cast<pthread_t*>(carve(sizeof(pthread_t) * P.threads));
#endif
  t.kp = reinterpret_cast<double*>(carve(P.kp_doubles * sizeof(double)));
  double* shared = nullptr;
  for (int i = 0; i < P.threads; ++i) {
    Member& me = t.members[i];
    me.team = &t;
    me.index = i;
    if (!P.by_rows || i == 0) {
      const std::size_t doubles = P.by_rows ? P.slots * P.block_doubles : P.block_doubles;
      shared = reinterpret_cast<double*>(carve(doubles * sizeof(double)));
      me.buffers = Block{0, 0, P.rows, shared, shared + doubles / 2, t.kp};
    } else {
      me.buffers = t.members[0].buffers;
    }
  }
  for (int i = 0; i < P.threads; ++i) {
    Own& own = t.members[i].own;
    own.pack = reinterpret_cast<double*>(carve(P.pack_doubles * sizeof(double)));
    own.xt = reinterpret_cast<double*>(carve(P.xt_doubles * sizeof(double)));
    own.s = reinterpret_cast<double*>(carve(P.red_doubles * sizeof(double)));
    own.term = reinterpret_cast<double*>(carve(P.red_doubles * sizeof(double)));
    own.mui = reinterpret_cast<double*>(carve(P.lane_doubles * sizeof(double)));
    own.sum = reinterpret_cast<double*>(carve(P.lane_doubles * sizeof(double)));
    own.Ki_bad = 0;
  }
  t.sleepers.store(0, std::memory_order_relaxed);
#if CORVANE_THREADS
  t.synced = false;
  if (P.threads > 1 && pthread_mutex_init(&t.lock, nullptr) == 0) {
    if (pthread_cond_init(&t.wake, nullptr) == 0)
      t.synced = true;
    else
      pthread_mutex_destroy(&t.lock);
  }
#endif
  *handle = &t;

  // The workers start as they are made, while the others are being made.
  t.go.store(1, std::memory_order_release);
#if CORVANE_THREADS
  // The pool's threads, unless another caller holds it: then threads of the
  // call's own.
  t.pooled = P.threads > 1 && pool_claim();
  for (int i = 1; i < P.threads; ++i) {
    if (!job_start(t.pooled, i - 1, &t.ids[i], worker, &t.members[i])) break;
    t.started = i;
  }
#endif
  // Threads that could not be made leave their share of the pieces to the
  // others.
  supervise(t);
  work(t.members[0]);
  // Until the others have done their last pieces, the main thread keeps
  // answering for them. Workers that have not yet begun are not waited for:
  // team_stop takes their jobs back.
  wait_for(t.members[0], [&] { return all_done(t); });
  team_stop(&t);
  // Every worker has been joined: their flags are final.
  int bad = 0;
  for (int i = 0; i < P.threads; ++i) bad |= t.members[i].own.Ki_bad;
  return bad == 0;
}

void team_stop(Team* t) {
  if (t == nullptr) return;
  halt(*t);
  t->go.store(1, std::memory_order_release);
#if CORVANE_THREADS
  for (int i = t->joined + 1; i <= t->started; ++i) {
    job_cancel(t->pooled, i - 1, t->ids[i]);
    t->joined = i;
  }
  if (t->pooled) {
    t->pooled = false;
    pool_release();
  }
  if (t->synced) {
    t->synced = false;
    pthread_cond_destroy(&t->wake);
    pthread_mutex_destroy(&t->lock);
  }
#endif
}

}  // namespace corvane
