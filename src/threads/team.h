// A team of threads that works through one call's pieces of work.
//
// Room threads/: the library's thread machinery, which knows nothing of what
// the pieces compute: the pool of worker threads kept between calls
// (pool.h), the team of numbered pieces in stages that wait for each other
// (here), and the fan-out of short one-off jobs (fanout.h). It includes
// nothing of the library but the files at the top of src/ (the rooms' order:
// tests/structure/rooms.sh).
//
// The pieces are numbered through the call, stage after stage; whichever
// thread is idle takes the next number (team_take), so which thread computes
// what varies from run to run, and a thread that is slow (a core shared with
// other work) holds the call up by the piece it has at most. Before the first
// piece of a stage, a thread waits until the pieces whose outputs it reads
// are done (team_await): it never waits for a thread, so one that starts late
// joins the work where it stands, and a worker of the pool that has not begun
// when the last piece is done is taken back. Results that each piece computes
// whole, each sum in its one order, therefore do not depend on the threads.
// The main thread works too, and between its pieces, and while it waits for
// the others, it calls the supervisor, which may raise the host's error; the
// owner then calls team_stop from its cleanup. Worker threads call nothing of
// the host.
//
// Everything here is plain data: atomics and POSIX threads, no destructors,
// so the host's error may pass through any frame of the main thread.
#ifndef CORVANE_THREADS_TEAM_H
#define CORVANE_THREADS_TEAM_H

#include <cstddef>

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

struct Team;

// What every thread of a team runs, with its index in the team (0: the
// calling thread) and the owner's ctx: it takes pieces until none is left.
typedef void (*TeamWork)(Team& team, int index, void* ctx);

// The bytes at the start of a team's scratch that the team itself takes, a
// multiple of 64.
std::size_t team_bytes(int threads, int stages);

// A team of `threads` threads (the calling one included) for pieces in
// `stages` stages, made in scratch (64-byte aligned, team_bytes(threads,
// stages) bytes of it); no thread starts yet. total: the work that the
// supervisor's fraction is of (see team_progress). sup may be null.
Team* team_make(void* scratch, int threads, int stages, const Supervisor* sup, long total,
                TeamWork work, void* ctx);

// Stage s has `size` pieces, numbered on from those of the stages before it.
// For every stage in turn, before team_run.
void team_stage(Team* team, int s, long size);

// Every thread, the calling one included, runs the team's work; returns when
// every piece is done or the team is stopped, every worker joined. Threads
// that cannot be had leave their share of the pieces to the others. The
// owner's cleanup must call team_stop when the supervisor raises.
void team_run(Team* team);

// Tells every worker to stop at its next piece and waits until all have
// ended; a worker of the pool that has not yet begun never does. A team that
// has finished is left as it is; null is ignored.
void team_stop(Team* team);

// For the work: the next piece's number, each handed out once, in order; at
// or past team_pieces when there is nothing left to take.
long team_take(Team& team, int index);
long team_pieces(const Team& team);
long team_stage_size(const Team& team, int s);
// A piece of stage s is done: everything it wrote is seen by whoever then
// finds the stage complete.
void team_completed(Team& team, int s);
// Waits until stage s is complete, the main thread answering the supervisor
// meanwhile; false when the team is being stopped.
bool team_await(Team& team, int index, int s);
// Asks the supervisor (the main thread only).
void team_supervise(Team& team);
// Whether the team is being stopped; team_halt stops it, from any thread.
bool team_stopping(const Team& team);
void team_halt(Team& team);
// Adds to the work done, of the total.
void team_progress(Team& team, long amount);

// Called by each thread as it takes a piece of work, with the thread's index
// in the team (0: the calling thread), when set; tests set one that holds up
// a thread.
extern void (*piece_hook)(int thread);

}  // namespace corvane

#endif  // CORVANE_THREADS_TEAM_H
