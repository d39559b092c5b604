// The block kernel over all candidates, on one thread or several.
//
// Work is cut into pieces (rows of k, a panel's correlations, rows of g over
// a block's candidates, a panel's pass over the reference points, a whole
// block), numbered through the call; whichever thread is idle takes the next
// number, so which thread computes what varies from run to run, and a thread
// that is slow (a core shared with other work) holds the call up by the piece
// it has at most. The bits do not vary, because every output (an element of
// k, of g, a candidate's value) is computed whole by the thread that takes
// its piece, each sum in its one order. Two ways to share:
// - by candidates: each thread evaluates whole blocks of candidates on its
//   own buffers;
// - by rows: all threads work on one block at a time, taking the row tasks
//   of Ki (the outputs g[i]) as they come free, so that Ki is read once per
//   block however many threads there are.
// Before the first piece of a stage, a thread waits until the pieces whose
// outputs it reads are done: by rows, the kx of a block for its g, its g and
// k for its finish, the finish of the block before for its kx; by
// candidates, k for a block's finish. It never waits for a thread: one that
// starts late joins the work where it stands, and a worker of the pool that
// has not begun when the last piece is done is taken back.
// The main thread works too, and between its pieces, and while it waits for
// the others, it calls the supervisor, which may raise the host's error; the
// owner then calls team_stop from its cleanup. Worker threads call nothing of
// the host.
//
// Everything here is plain data: atomics and POSIX threads, no destructors,
// so the host's error may pass through any frame of the main thread.
#ifndef CORVANE_CRITERION_TEAM_H
#define CORVANE_CRITERION_TEAM_H

#include <cstddef>

#include "criterion/batch.h"

#if !defined(CORVANE_NO_THREADS) && defined(__has_include)
#if __has_include(<pthread.h>)
#define CORVANE_THREADS 1
#endif
#endif
#ifndef CORVANE_THREADS
#define CORVANE_THREADS 0
#endif

namespace corvane {

// Called on the main thread between pieces of work, with the fraction of the
// work done (0 to 1); it may raise the host's error.
struct Supervisor {
  void (*check)(void* ctx, double done);
  void* ctx;
};

// How a call's candidates are cut up and shared, and where everything lives
// in its scratch.
struct Plan {
  bool by_rows;
  int threads;       // threads that work, the main thread included
  int panels;        // panels of candidates in all
  int block_panels;  // panels of a full block
  int blocks;
  int slots;         // by rows: blocks the shared buffer holds at once
  bool skew;         // by rows: the stages of successive blocks overlap (see team.cpp)
  int rows;          // n rounded up to the micro-kernel's rows
  int mc;            // rows of a g piece between two checks (by rows: of a task)
  int g_tasks;       // by rows: row tasks per block: head_tasks of mc rows, then
  int head_tasks;    // tasks of tail_rows rows
  int tail_rows;
  int kx_rows;       // by rows: rows per kx task
  int covar_rows;    // rows of k per piece, a multiple of the micro-kernel's rows
  int own_panels;    // panels one thread's finish takes at once
  int stages;        // of pieces, each waited for by the pieces that read its outputs
  std::size_t block_doubles, pack_doubles, xt_doubles, red_doubles, lane_doubles, kp_doubles;
  std::size_t bytes;  // of scratch, 64-byte aligned
};

struct Team;

// The plan for evaluating b with ops on at most `threads` threads. plan.bytes
// is 0 when the sizes do not fit in memory's address range.
Plan plan_team(const Ops& ops, const Batch& b, int threads);

// Evaluates b (fills k, then writes alc) on plan.bytes of scratch, 64-byte
// aligned. *team is set as soon as threads may exist: when sup raises, the
// owner's cleanup must call team_stop(*team) before it releases the scratch.
// sup may be null. With b.Ki_cols, returns false when a value of it is not
// finite (true otherwise, and always without Ki_cols or candidates); if
// stop_if_Ki_bad, the call then stops as soon as a thread meets one, and alc
// is left partly written.
bool run_team(const Ops& ops, const Batch& b, const Plan& plan, void* scratch,
              const Supervisor* sup, bool stop_if_Ki_bad, Team** team);

// Tells every worker to stop at its next piece and waits until all have
// ended; a worker of the pool that has not yet begun never does. A team that
// has finished is left as it is.
void team_stop(Team* team);

// Called by each thread as it takes a piece of work, with the thread's index
// in the team (0: the calling thread), when set; tests set one that holds up
// a thread.
extern void (*piece_hook)(int thread);

}  // namespace corvane

#endif  // CORVANE_CRITERION_TEAM_H
