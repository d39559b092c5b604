#include "fpstrict.h"

#include "criterion/schedule.h"

#include <cstddef>
#include <new>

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

struct Schedule;

// One thread of the team, with what it works in.
struct Member {
  Schedule* sc;
  Team* team;
  int index;  // 0: the main thread
  Own own;
  Block buffers;  // by candidates: this thread's blocks; by rows: the shared one
};

// What the pieces read, in the scratch after the team's own part: workers
// still read it while the owner's cleanup stops them. The team's stages: 0
// the correlations k; by candidates 1 the blocks, or, with Ki read in
// place, 1 its check and 2 the blocks; by rows 1 + 3 b, 2 + 3 b and 3 + 3 b
// the kx, g and finish of block b.
struct Schedule {
  const Batch* b;
  const Ops* ops;
  Plan plan;
  bool stop_if_Ki_bad;
  double* kp;  // k in slivers, written by the first stage
  Member* members;
};

std::size_t round_up(std::size_t x, std::size_t to) { return (x + to - 1) / to * to; }

bool go_on(void* data) {
  Member& me = *static_cast<Member*>(data);
  Team& t = *me.team;
  if (me.index == 0) team_supervise(t);
  // Whoever meets a bad Ki first stops the others at their next piece, as
  // team_stop would.
  if (me.own.Ki_bad != 0 && me.sc->stop_if_Ki_bad && !team_stopping(t)) team_halt(t);
  return !team_stopping(t);
}

long take(Member& me) { return team_take(*me.team, me.index); }

bool await(Member& me, int s) { return team_await(*me.team, me.index, s); }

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

Block block_at(const Schedule& t, const Member& me, int index) {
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
  const Schedule& t = *me.sc;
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
  const Schedule& sc = *me.sc;
  const Batch& b = *sc.b;
  const Ops& ops = *sc.ops;
  const Plan& P = sc.plan;
  const Poll poll{go_on, &me};

  // k, rows split between the threads.
  const long covar_pieces = team_stage_size(t, 0);
  long k = take(me);
  for (; k < covar_pieces; k = take(me)) {
    const int r0 = static_cast<int>(k) * P.covar_rows;
    const int count = b.nr - r0 < P.covar_rows ? b.nr - r0 : P.covar_rows;
    correlations(b, b.Xr + r0, count, b.k + r0);
    ops.pack_k(b, sc.kp, r0, count);
    team_completed(t, 0);
    if (!go_on(&me)) return;
  }
  long base = covar_pieces;

  if (!P.by_rows) {
    int stage = 1;
    if (P.in_place) {
      // g reads Ki in place without checking it: its values are checked
      // here, in pieces of columns, and no block waits for them.
      for (; k < base + P.check_pieces; k = take(me)) {
        const int j0 = static_cast<int>(k - base) * P.check_cols;
        me.own.Ki_bad |= ops.check_Ki(b, j0, b.n - j0 < P.check_cols ? b.n : j0 + P.check_cols);
        team_completed(t, 1);
        if (!go_on(&me)) return;
      }
      base += P.check_pieces;
      stage = 2;
    }
    for (; k < base + P.blocks; k = take(me)) {
      const int index = static_cast<int>(k - base);
      if (!block_alone(me, index)) return;
      team_completed(t, stage);
      team_progress(t, block_at(sc, me, index).panels);
    }
    return;
  }

  // By rows, stage after stage as segments (see segment), each kx in a slot
  // of the shared buffer: its kx waits until the finish of the block that
  // had the slot before has read it; its g until all of its kx is there; its
  // finish until all of its g and k is.
  const long kx_chunks = (b.n + P.kx_rows - 1) / P.kx_rows;
  const int segments = P.skew ? 3 * (P.blocks + 2) : 3 * P.blocks;
  for (int j = 0; j < segments && k < team_pieces(t); ++j) {
    int kind, index;
    if (!segment(P, j, &kind, &index)) continue;
    const Block blk = block_at(sc, me, index);
    const int s = 1 + 3 * index + kind;
    const long size = team_stage_size(t, s);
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
        team_completed(t, s);
        if (!go_on(&me)) return;
      }
    } else if (kind == 1) {
      if (!await(me, s - 1)) return;
      for (; k < base + size; k = take(me)) {
        const int i0 = task_row(P, static_cast<int>(k - base), b.n);
        const int i1 = task_row(P, static_cast<int>(k - base) + 1, b.n);
        if (!ops.g(b, blk, me.own, i0, i1, 0, blk.panels, P.mc, poll)) return;
        team_completed(t, s);
        team_progress(t, static_cast<long>(blk.panels) * (i1 - i0));
      }
    } else {
      if (!(await(me, s - 1) && await(me, 0))) return;
      for (; k < base + size; k = take(me)) {
        const int q = static_cast<int>(k - base);
        if (!ops.finish(b, blk, me.own, q, q + 1, poll)) return;
        team_completed(t, s);
      }
    }
    base += size;
  }
}


void work_of(Team&, int index, void* ctx) {
  Schedule& sc = *static_cast<Schedule*>(ctx);
  work(sc.members[index]);
}

}  // namespace
// Waking a thread of the pool and taking it back (about ten microseconds
// each on the 15-core EPYC, more on a busy machine) costs about what this
// many multiply-adds take: a call gets no more threads than it has such
// shares of work. A thread that starts late holds no one up, as the others
// take its pieces. (On the 15-core EPYC (Zen 5), asking for 15 threads, with
// 2 million: n = 64 and 20000 candidates 0.65 ms against 0.85 to 0.93 with
// the 12 million of an earlier 8-core machine, n = 128 and 2000 candidates
// 0.35 against 0.60 to 0.63, n = 128 and 200 candidates 0.20 against 0.32;
// on AVX2 0.82 against 1.14, 0.47 against 0.92, 0.28 against 0.44; 1 million
// gave the same within the runs' spread.)
double min_work_per_thread = 2e6;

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

// Where Ki comes by columns and takes at most this many bytes, the threads
// share the candidates in blocks of a panel or a few (at least
// kInPlaceCandidates candidates), and each block's g reads Ki where it is
// stored, from the cache that all cores share, with no copy: a block's kx
// and g stay in its core's own cache, and no thread reads what another wrote
// but k. Sharing rows, every thread's rows read the whole block's kx from
// the other cores; packing Ki once for every block, each thread read a Ki
// that the others had just written (on 15 threads at n = 1024 and 1000
// candidates, 0.77 to 0.85 and 0.93 to 1.03 of the time that sharing rows
// took). Only where a sliver's values of a column fill a cache line
// (AVX-512's 8 rows): with 4 rows every line of Ki is fetched for two
// slivers, and the AVX2 copy took 1.15 to 1.33 times as long as with its
// rows shared. A larger Ki would be
// read from memory by every block: there the threads share rows.
double in_place_Ki_bytes = 12.0 * (1 << 20);
constexpr int kInPlaceCandidates = 24;
constexpr std::size_t kInPlaceBlockBytes = std::size_t(512) << 10;
constexpr std::size_t kLine = 64;
// Columns of Ki per piece of its check: about 64 Ki values.
constexpr long kCheckValues = 1L << 16;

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
  const int place_panels = static_cast<int>((kInPlaceCandidates + per_panel - 1) / per_panel);
  {
    const double Ki_bytes = static_cast<double>(b.n) * b.n * sizeof(double);
    P.in_place = T > 1 && b.Ki_cols != nullptr && b.n > 0 && Ki_bytes <= in_place_Ki_bytes &&
                 s.mr * sizeof(double) >= kLine && P.panels >= 2L * T * place_panels;
    if (P.in_place) P.by_rows = false;
  }
  // kx and g of one panel, as the blocks' buffers hold them.
  const std::size_t panel_bytes =
      2 * static_cast<std::size_t>(P.rows) * s.nrv * s.lanes * sizeof(double);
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
    if (P.in_place) {
      // As many panels as balance the threads, whose kx and g fit in a
      // core's cache beside what it reads, but enough candidates that a
      // block's pass over Ki is worth it.
      const std::size_t fit = kInPlaceBlockBytes / panel_bytes;
      int most = P.panels / (3 * T);
      if (fit < static_cast<std::size_t>(most)) most = static_cast<int>(fit);
      bp = most < place_panels ? place_panels : most > kBlockPanels ? kBlockPanels : most;
    }
    P.block_panels = bp;
    P.blocks = (P.panels + bp - 1) / bp;
    if (T > P.blocks) T = P.blocks;
    P.mc = s.mc;
    P.own_panels = bp < kBlockPanels ? bp : kBlockPanels;
    P.slots = 1;
  } else {
    // The shared buffer: blocks of equal size, at least a panel for every
    // thread in the finishing stage.
    const std::size_t fit = by_rows_block_bytes / panel_bytes;
    int most = fit < static_cast<std::size_t>(kLargePanels) ? kLargePanels
               : fit > static_cast<std::size_t>(kByRowsPanels) ? kByRowsPanels
                                                               : static_cast<int>(fit);
    if (most < T) most = T;
    const int buffer = even(most);
    // Where Ki stays in the cache that all cores share, reading it once per
    // block costs little: the buffer's panels then go in blocks of a quarter,
    // in slots of their own, and the blocks' stages are skewed. The slots
    // hold the whole buffer, the last one a part-filled quarter: with a slot
    // too few, the kx of the block that takes the first slot again waits for
    // the finish of the block before it there, and so does every thread
    // that has taken a piece of it (on 15 threads at n = 1024 and 1000
    // candidates, a sixth of the call).
    P.block_panels = buffer;
    P.slots = 1;
    const double Ki_bytes = static_cast<double>(b.n) * b.n * sizeof(double);
    if (Ki_bytes <= cached_Ki_bytes) {
      const int quarter = (buffer + 3) / 4;
      if (buffer / quarter >= 3) {
        P.block_panels = quarter;
        P.slots = (buffer + quarter - 1) / quarter;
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
  if (P.in_place) {
    const long cols = kCheckValues / b.n;
    P.check_cols = cols < 1 ? 1 : cols > b.n ? b.n : static_cast<int>(cols);
    P.check_pieces = (b.n + P.check_cols - 1) / P.check_cols;
  }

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
  P.stages = P.by_rows ? 1 + 3 * P.blocks : P.in_place ? 3 : 2;
  std::size_t at = team_bytes(P.threads, P.stages);
  at += round_up(sizeof(Schedule), kAlign);
  at += round_up(sizeof(Member) * P.threads, kAlign);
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
  std::size_t at = team_bytes(P.threads, P.stages);
  auto carve = [&](std::size_t bytes) {
    char* p = base + at;
    at += round_up(bytes, kAlign);
    return p;
  };
  Schedule* scp = new (carve(sizeof(Schedule))) Schedule;
  Schedule& sc = *scp;
  const long total = P.by_rows ? static_cast<long>(P.panels) * b.n : P.panels;
  Team* tp = team_make(scratch, P.threads, P.stages, sup, total, work_of, &sc);
  sc.b = &b;
  sc.ops = &ops;
  sc.plan = P;
  sc.stop_if_Ki_bad = stop_if_Ki_bad;
  team_stage(tp, 0, (b.nr + P.covar_rows - 1) / P.covar_rows);
  if (!P.by_rows) {
    if (P.in_place) team_stage(tp, 1, P.check_pieces);
    team_stage(tp, P.in_place ? 2 : 1, P.blocks);
  } else {
    const long kx_chunks = (b.n + P.kx_rows - 1) / P.kx_rows;
    for (int index = 0; index < P.blocks; ++index) {
      const int first = index * P.block_panels;
      const int panels = P.panels - first < P.block_panels ? P.panels - first : P.block_panels;
      team_stage(tp, 1 + 3 * index, panels * kx_chunks);
      team_stage(tp, 2 + 3 * index, P.g_tasks);
      team_stage(tp, 3 + 3 * index, panels);
    }
  }
  sc.members = reinterpret_cast<Member*>(carve(sizeof(Member) * P.threads));
  sc.kp = reinterpret_cast<double*>(carve(P.kp_doubles * sizeof(double)));
  double* shared = nullptr;
  for (int i = 0; i < P.threads; ++i) {
    Member& me = *new (&sc.members[i]) Member;
    me.sc = &sc;
    me.team = tp;
    me.index = i;
    if (!P.by_rows || i == 0) {
      const std::size_t doubles = P.by_rows ? P.slots * P.block_doubles : P.block_doubles;
      shared = reinterpret_cast<double*>(carve(doubles * sizeof(double)));
      me.buffers = Block{0, 0, P.rows, shared, shared + doubles / 2, sc.kp, P.in_place};
    } else {
      me.buffers = sc.members[0].buffers;
    }
  }
  for (int i = 0; i < P.threads; ++i) {
    Own& own = sc.members[i].own;
    own.pack = reinterpret_cast<double*>(carve(P.pack_doubles * sizeof(double)));
    own.xt = reinterpret_cast<double*>(carve(P.xt_doubles * sizeof(double)));
    own.s = reinterpret_cast<double*>(carve(P.red_doubles * sizeof(double)));
    own.term = reinterpret_cast<double*>(carve(P.red_doubles * sizeof(double)));
    own.mui = reinterpret_cast<double*>(carve(P.lane_doubles * sizeof(double)));
    own.sum = reinterpret_cast<double*>(carve(P.lane_doubles * sizeof(double)));
    own.Ki_bad = 0;
  }
  *handle = tp;
  team_run(tp);
  // Every worker has been joined: their flags are final.
  int bad = 0;
  for (int i = 0; i < P.threads; ++i) bad |= sc.members[i].own.Ki_bad;
  return bad == 0;
}

}  // namespace corvane
