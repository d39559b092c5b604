// Short one-off jobs shared among threads: a pass over memory cut into
// parts, each part on a thread of the pool (or, while another caller holds
// it, of its own) for the length of the call. The threads run plain
// functions on plain memory and touch nothing of the host; the calling
// thread takes the first part, and any part no thread could be had for.
#ifndef CORVANE_THREADS_FANOUT_H
#define CORVANE_THREADS_FANOUT_H

#include <cstddef>

#include "threads/pool.h"
#include "threads/team.h"

#if CORVANE_THREADS
#include <pthread.h>
#endif

namespace corvane {

constexpr int kMaxParts = 64;

// How many parts a job of work units is worth at per_part units each, within
// the threads asked for and kMaxParts: at least 1, and 1 without threads.
inline int parts_for(int threads, std::size_t work, std::size_t per_part) {
  int T = threads < 1 ? 1 : threads > kMaxParts ? kMaxParts : threads;
  const std::size_t useful = work / per_part + 1;
  if (useful < static_cast<std::size_t>(T)) T = static_cast<int>(useful);
#if !CORVANE_THREADS
  T = 1;
#endif
  return T;
}

// fn(&parts[t]) for t < count (at most kMaxParts), returning once all are done.
template <class Part>
void run_parts(Part* parts, int count, void* (*fn)(void*)) {
  int started = 1;
#if CORVANE_THREADS
  pthread_t ids[kMaxParts];
  const bool pooled = count > 1 && pool_claim();
  for (; started < count; ++started)
    if (!job_start(pooled, started - 1, &ids[started], fn, &parts[started])) break;
#endif
  fn(&parts[0]);
  for (int t = started; t < count; ++t) fn(&parts[t]);
#if CORVANE_THREADS
  for (int t = 1; t < started; ++t) job_wait(pooled, t - 1, ids[t]);
  if (pooled) pool_release();
#endif
}

}  // namespace corvane

#endif  // CORVANE_THREADS_FANOUT_H
