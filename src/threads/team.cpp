#include "fpstrict.h"

#include "threads/team.h"

#include <atomic>
#include <cstddef>
#include <new>

#if CORVANE_THREADS
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

#include "threads/pool.h"

namespace corvane {

namespace {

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
};

}  // namespace

struct Team {
  int threads;
  TeamWork work;
  void* ctx;
  const Supervisor* sup;
  Member* members;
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
  // Pieces completed, stage by stage, each count on a cache line of its own.
  Stage* stages;
  int stage_count;
};

namespace {

std::size_t round_up(std::size_t x, std::size_t to) { return (x + to - 1) / to * to; }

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

bool complete(const Team& t, int s) {
  return t.stages[s].completed.load(std::memory_order_seq_cst) == t.stages[s].size;
}

// Waits until done() holds, the main thread answering the supervisor
// meanwhile: a short while looking, then asleep until a stage is complete
// (the main thread waking to answer the supervisor). A thread that waits
// takes no time from the threads that work, on a machine shared with other
// work. False when the call is being abandoned.
template <class Done>
bool wait_for(Team& t, int index, const Done& done) {
  for (int look = 0;; ++look) {
    if (t.stop.load(std::memory_order_relaxed) != 0) return false;
    if (done()) return true;
    if (index == 0) team_supervise(t);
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
        if (index == 0) {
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
  t.work(t, me.index, t.ctx);
  return nullptr;
}
#endif

}  // namespace

void (*piece_hook)(int) = nullptr;

std::size_t team_bytes(int threads, int stages) {
  std::size_t at = round_up(sizeof(Team), kAlign);
  at += round_up(sizeof(Stage) * stages, kAlign);
  at += round_up(sizeof(Member) * threads, kAlign);
#if CORVANE_THREADS
  at += round_up(sizeof(pthread_t) * threads, kAlign);
#endif
  return at;
}

Team* team_make(void* scratch, int threads, int stages, const Supervisor* sup, long total,
                TeamWork work, void* ctx) {
  char* base = static_cast<char*>(scratch);
  std::size_t at = 0;
  auto carve = [&](std::size_t bytes) {
    char* p = base + at;
    at += round_up(bytes, kAlign);
    return p;
  };
  Team* tp = new (carve(sizeof(Team))) Team;
  Team& t = *tp;
  t.threads = threads;
  t.work = work;
  t.ctx = ctx;
  t.sup = sup;
  t.started = 0;
  t.joined = 0;
  t.pooled = false;
  t.go.store(0, std::memory_order_relaxed);
  t.stop.store(0, std::memory_order_relaxed);
  t.ticket.store(0, std::memory_order_relaxed);
  t.done.store(0, std::memory_order_relaxed);
  t.total = total;
  t.pieces = 0;
  t.stage_count = stages;
  t.stages = reinterpret_cast<Stage*>(carve(sizeof(Stage) * stages));
  for (int s = 0; s < stages; ++s) {
    Stage* st = new (&t.stages[s]) Stage;
    st->completed.store(0, std::memory_order_relaxed);
    st->size = 0;
  }
  t.members = reinterpret_cast<Member*>(carve(sizeof(Member) * threads));
#if CORVANE_THREADS
  t.ids = reinterpret_cast<pthread_t*>(carve(sizeof(pthread_t) * threads));
#endif
  for (int i = 0; i < threads; ++i) {
    t.members[i].team = &t;
    t.members[i].index = i;
  }
  t.sleepers.store(0, std::memory_order_relaxed);
#if CORVANE_THREADS
  t.synced = false;
  if (threads > 1 && pthread_mutex_init(&t.lock, nullptr) == 0) {
    if (pthread_cond_init(&t.wake, nullptr) == 0)
      t.synced = true;
    else
      pthread_mutex_destroy(&t.lock);
  }
#endif
  return &t;
}

void team_stage(Team* t, int s, long size) {
  t->stages[s].size = size;
  t->pieces += size;
}

void team_run(Team* tp) {
  Team& t = *tp;
  // The workers start as they are made, while the others are being made.
  t.go.store(1, std::memory_order_release);
#if CORVANE_THREADS
  // The pool's threads, unless another caller holds it: then threads of the
  // call's own.
  t.pooled = t.threads > 1 && pool_claim();
  for (int i = 1; i < t.threads; ++i) {
    if (!job_start(t.pooled, i - 1, &t.ids[i], worker, &t.members[i])) break;
    t.started = i;
  }
#endif
  // Threads that could not be made leave their share of the pieces to the
  // others.
  team_supervise(t);
  t.work(t, 0, t.ctx);
  // Until the others have done their last pieces, the main thread keeps
  // answering for them. Workers that have not yet begun are not waited for:
  // team_stop takes their jobs back.
  wait_for(t, 0, [&] { return all_done(t); });
  team_stop(&t);
}

void team_stop(Team* t) {
  if (t == nullptr) return;
  team_halt(*t);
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

long team_take(Team& t, int index) {
  const long k = t.ticket.fetch_add(1, std::memory_order_relaxed);
  if (k < t.pieces && piece_hook != nullptr) piece_hook(index);
  return k;
}

long team_pieces(const Team& t) { return t.pieces; }

long team_stage_size(const Team& t, int s) { return t.stages[s].size; }

// The piece that completes a stage wakes the sleepers.
void team_completed(Team& t, int s) {
  const long before = t.stages[s].completed.fetch_add(1, std::memory_order_seq_cst);
  if (before + 1 == t.stages[s].size) wake_all(t);
}

// This waits for the pieces of the stage, never for threads: one that is
// slow to start, or held up between its pieces, holds up no one.
bool team_await(Team& t, int index, int s) {
  return wait_for(t, index, [&] { return complete(t, s); });
}

void team_supervise(Team& t) {
  if (t.sup != nullptr)
    t.sup->check(t.sup->ctx, t.total > 0 ? static_cast<double>(t.done.load(
                                                 std::memory_order_relaxed)) /
                                                 static_cast<double>(t.total)
                                           : 0.0);
}

bool team_stopping(const Team& t) { return t.stop.load(std::memory_order_relaxed) != 0; }

void team_halt(Team& t) {
  t.stop.store(1, std::memory_order_seq_cst);
  wake_all(t);
}

void team_progress(Team& t, long amount) {
  t.done.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace corvane
