// The block kernel over all candidates, on one thread or several: its
// schedule as pieces of a team (threads/team.h).
//
// Work is cut into pieces (rows of k, a panel's correlations, rows of g over
// a block's candidates, a panel's pass over the reference points, a whole
// block), numbered through the call; whichever thread is idle takes the next
// number. The bits do not vary with the threads, because every output (an
// element of k, of g, a candidate's value) is computed whole by the thread
// that takes its piece, each sum in its one order. Two ways to share:
// - by candidates: each thread evaluates whole blocks of candidates on its
//   own buffers; where Ki comes by columns and stays in the cache, in blocks
//   of a panel or a few that read Ki where it is stored, with no copy, so
//   that no thread reads what another wrote but k;
// - by rows: all threads work on one block at a time, taking the row tasks
//   of Ki (the outputs g[i]) as they come free, so that Ki is read once per
//   block however many threads there are.
// Before the first piece of a stage, a thread waits until the pieces whose
// outputs it reads are done: by rows, the kx of a block for its g, its g and
// k for its finish, the finish of the block before for its kx; by
// candidates, k for a block's finish.
#ifndef CORVANE_CRITERION_SCHEDULE_H
#define CORVANE_CRITERION_SCHEDULE_H

#include <cstddef>

#include "criterion/batch.h"
#include "threads/team.h"

namespace corvane {

// How a call's candidates are cut up and shared, and where everything lives
// in its scratch.
struct Plan {
  bool by_rows;
  int threads;       // threads that work, the main thread included
  int panels;        // panels of candidates in all
  int block_panels;  // panels of a full block
  int blocks;
  int slots;         // by rows: blocks the shared buffer holds at once
  bool skew;         // by rows: the stages of successive blocks overlap (see schedule.cpp)
  bool in_place;     // by candidates: g reads Ki_cols in place, checked in a stage of its own
  int check_pieces;  // of that stage, check_cols columns each
  int check_cols;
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

}  // namespace corvane

#endif  // CORVANE_CRITERION_SCHEDULE_H
