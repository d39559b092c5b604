// Worker threads kept from one call to the next. Making and joining a thread
// costs 40 to 70 us on the 8-core EPYC VM, as much as a small call's work:
// the pool makes its threads on first use, as many as a call asks for, and
// keeps them asleep on a condition variable between calls. Its threads run
// plain functions on plain memory and call nothing of the host.
//
// One caller holds the pool at a time (pool_claim); another caller meanwhile
// (a second thread of the program) is told so and makes threads of its own.
// A child of fork() has none of its parent's threads: the pool notices the
// new process and makes the child its own, never waiting for the parent's.
// pool_end ends and joins them all: R_unload_Corvane calls it. (R looks that
// routine up only in libraries that allow dynamic lookup, which this one does
// not; once the pool has threads the library therefore stays mapped, so that
// a dyn.unload() cannot take away the code its workers wait in.)
//
// Plain data and POSIX threads only, no destructors: the host's error may
// pass through the frames of the caller between pool_claim and pool_release,
// whose cleanup then waits for the jobs it started and releases the pool.
#ifndef CORVANE_THREADS_POOL_H
#define CORVANE_THREADS_POOL_H

#include "threads/team.h"

#if CORVANE_THREADS
#include <pthread.h>
#endif

namespace corvane {

constexpr int kPoolThreads = 256;

// True when the calling thread now holds the pool; false when another thread
// of the process does (or without threads).
bool pool_claim();

// Worker i (0, 1, ... in turn; i < kPoolThreads) starts fn(arg), its thread
// made if it has none. False, with nothing started, when no thread could be
// had. The holder only.
bool pool_start(int i, void* (*fn)(void*), void* arg);

// Waits until the job of worker i has returned. The holder only.
void pool_wait(int i);

// Takes the job of worker i back if the worker has not yet begun it (the job
// then never runs), else waits until it has returned. The holder only.
void pool_cancel(int i);

// Gives the pool up; every job started must have been waited for.
void pool_release();

// Ends and joins every worker of this process (none may be working).
void pool_end();

// Workers alive in this process's pool.
int pool_size();

#if CORVANE_THREADS
// The job fn(arg) of a caller's worker i: on the pool's worker i when the
// caller holds the pool (pooled), else on a thread of its own, whose id goes
// to *id. False when it could not be started.
bool job_start(bool pooled, int i, pthread_t* id, void* (*fn)(void*), void* arg);

// Waits until the job that job_start(pooled, i, &id, ...) started has returned.
void job_wait(bool pooled, int i, pthread_t id);

// The same, except that a job of the pool that its worker has not yet begun
// is taken back and never runs.
void job_cancel(bool pooled, int i, pthread_t id);
#endif

}  // namespace corvane

#endif  // CORVANE_THREADS_POOL_H
