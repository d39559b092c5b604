#include "fpstrict.h"

#include "threads/pool.h"

#include <atomic>
#include <cstdlib>

#if CORVANE_THREADS
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace corvane {

#if CORVANE_THREADS

namespace {

// One worker: its job and the two conditions on it, under its own lock.
struct Slot {
  pthread_t id;
  pthread_mutex_t lock;
  pthread_cond_t wake;  // a job was given, or the end
  pthread_cond_t done;  // the job has returned
  void* (*fn)(void*);
  void* arg;
  int state;  // kIdle, kGiven, kRunning, kDone
  int quit;
  Slot* left;  // in a child of fork(): the next slot its parent left
};

constexpr int kIdle = 0, kGiven = 1, kRunning = 2, kDone = 3;

// owner is the process id of the holder's process, 0 when free; everything
// else belongs to the holder. pid: the process whose threads the slots are.
struct Pool {
  std::atomic<long> owner;
  long pid;
  int made;
  Slot* slots[kPoolThreads];
  Slot* left;  // the parents' slots, never used again
};

Pool pool{};

void* serve(void* data) {
  Slot& s = *static_cast<Slot*>(data);
  pthread_mutex_lock(&s.lock);
  for (;;) {
    while (s.state != kGiven && s.quit == 0) pthread_cond_wait(&s.wake, &s.lock);
    if (s.state != kGiven) break;
    void* (*fn)(void*) = s.fn;
    void* arg = s.arg;
    s.state = kRunning;
    pthread_mutex_unlock(&s.lock);
    fn(arg);
    pthread_mutex_lock(&s.lock);
    s.state = kDone;
    pthread_cond_signal(&s.done);
  }
  pthread_mutex_unlock(&s.lock);
  return nullptr;
}

Slot* make_slot() {
  Slot* s = static_cast<Slot*>(std::calloc(1, sizeof(Slot)));
  if (s == nullptr) return nullptr;
  if (pthread_mutex_init(&s->lock, nullptr) != 0) {
    std::free(s);
    return nullptr;
  }
  if (pthread_cond_init(&s->wake, nullptr) != 0) {
    pthread_mutex_destroy(&s->lock);
    std::free(s);
    return nullptr;
  }
  if (pthread_cond_init(&s->done, nullptr) != 0) {
    pthread_cond_destroy(&s->wake);
    pthread_mutex_destroy(&s->lock);
    std::free(s);
    return nullptr;
  }
  // The workers outlive the call, into the times when R waits for input:
  // they block every signal, so that the host's handlers (an interrupt, a
  // child's end) always run on a thread of the host's, never on theirs.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int made = pthread_create(&s->id, nullptr, serve, s);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (made != 0) {
    pthread_cond_destroy(&s->done);
    pthread_cond_destroy(&s->wake);
    pthread_mutex_destroy(&s->lock);
    std::free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

bool pool_claim() {
  const long me = static_cast<long>(getpid());
  long held = pool.owner.load(std::memory_order_acquire);
  for (;;) {
    // Held in this process: another caller's. Held by another process: a
    // claim the parent had when it forked, whose holder is not here.
    if (held == me) return false;
    if (pool.owner.compare_exchange_weak(held, me, std::memory_order_acq_rel)) break;
  }
  if (pool.pid != me) {
    // A child after fork(): the slots are the parent's, their threads and
    // locks not this process's to use. They are left as they are.
    for (int i = 0; i < pool.made; ++i) {
      pool.slots[i]->left = pool.left;
      pool.left = pool.slots[i];
      pool.slots[i] = nullptr;
    }
    pool.made = 0;
    pool.pid = me;
  }
  return true;
}

// R calls R_unload_Corvane only for libraries that allow dynamic lookup,
// which this one does not: a dyn.unload() would unmap the code that the
// parked workers return to. Once it has workers, the library stays mapped
// (a later load gets it back as it was, with its pool).
static void keep_mapped() {
  static int kept = 0;
  if (kept != 0) return;
  kept = 1;
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&keep_mapped), &self) != 0 && self.dli_fname != nullptr)
    dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

bool pool_start(int i, void* (*fn)(void*), void* arg) {
  if (i < 0 || i >= kPoolThreads || i > pool.made) return false;
  if (i == pool.made) {
    keep_mapped();
    Slot* s = make_slot();
    if (s == nullptr) return false;
    pool.slots[i] = s;
    pool.made = i + 1;
  }
  Slot& s = *pool.slots[i];
  pthread_mutex_lock(&s.lock);
  s.fn = fn;
  s.arg = arg;
  s.state = kGiven;
  pthread_cond_signal(&s.wake);
  pthread_mutex_unlock(&s.lock);
  return true;
}

void pool_wait(int i) {
  Slot& s = *pool.slots[i];
  pthread_mutex_lock(&s.lock);
  while (s.state != kDone) pthread_cond_wait(&s.done, &s.lock);
  s.state = kIdle;
  pthread_mutex_unlock(&s.lock);
}

void pool_cancel(int i) {
  Slot& s = *pool.slots[i];
  pthread_mutex_lock(&s.lock);
  if (s.state != kGiven)
    while (s.state != kDone) pthread_cond_wait(&s.done, &s.lock);
  s.state = kIdle;
  pthread_mutex_unlock(&s.lock);
}

void pool_release() { pool.owner.store(0, std::memory_order_release); }

void pool_end() {
  if (!pool_claim()) return;
  for (int i = 0; i < pool.made; ++i) {
    Slot* s = pool.slots[i];
    pthread_mutex_lock(&s->lock);
    s->quit = 1;
    pthread_cond_signal(&s->wake);
    pthread_mutex_unlock(&s->lock);
    pthread_join(s->id, nullptr);
    pthread_cond_destroy(&s->done);
    pthread_cond_destroy(&s->wake);
    pthread_mutex_destroy(&s->lock);
    std::free(s);
    pool.slots[i] = nullptr;
  }
  pool.made = 0;
  pool_release();
}

int pool_size() {
  // A claim makes the pool this process's.
  if (!pool_claim()) return -1;
  const int size = pool.made;
  pool_release();
  return size;
}

bool job_start(bool pooled, int i, pthread_t* id, void* (*fn)(void*), void* arg) {
  return pooled ? pool_start(i, fn, arg) : pthread_create(id, nullptr, fn, arg) == 0;
}

void job_wait(bool pooled, int i, pthread_t id) {
  if (pooled)
    pool_wait(i);
  else
    pthread_join(id, nullptr);
}

void job_cancel(bool pooled, int i, pthread_t id) {
  if (pooled)
    pool_cancel(i);
  else
    pthread_join(id, nullptr);
}

#else

bool pool_claim() { return false; }
bool pool_start(int, void* (*)(void*), void*) { return false; }
void pool_wait(int) {}
void pool_cancel(int) {}

void pool_release() {}
void pool_end() {}
int pool_size() { return 0; }

#endif

}  // namespace corvane
