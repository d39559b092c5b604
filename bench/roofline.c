/* The machine's ceilings, measured for the roofline (bench/roofline.R):
 *  - roof_ceiling: multiply-add pairs per second of one instruction set on
 *    `threads` threads at once. Unfused: twelve independent chains, each a
 *    multiply (vmulpd, or mulpd for SSE2) followed by an add (vaddpd/addpd)
 *    into the chain's accumulator, the multiplier read from L1 as the
 *    kernel's Ki values are; the products do not depend on the chains, so
 *    only the adds' latency binds, and twelve chains cover it. Fused: the
 *    same chains as one vfmadd231pd each (for the 128-bit width the VEX
 *    form, where the CPU has FMA). Written in assembler so that the
 *    compiler's flags cannot change the instructions; wider sets only where
 *    the CPU has them, nothing here needs -m flags.
 *  - roof_bandwidth: a streaming read of a buffer far larger than the last
 *    level cache, each thread its own slice, bytes per second in all.
 *  - roof_exp: calls of the C library's exp (p = 0) or pow (p > 0, exponent
 *    p) per second, on arguments in the ranges the criterion sees;
 *    roof_own_exp: the library's own exp per second, in its vector form for
 *    one instruction set (bench/roofline_exp.cpp), on the same arguments.
 * Every measurement releases its threads at once and starts its clock when
 * all of them are running (each checks in and waits for the others), so that
 * the time threads take to be made and placed is not counted. The chains,
 * exp and pow share their work out as the library's pieces are: a count of
 * units (iterations, calls) that the threads take chunk by chunk until none
 * is left, so that a core slower than the others for a while (one just woken
 * from idle, or one that other work shares) does less of it instead of
 * holding the others' result back; the wall time runs from the first start
 * to the last end. The bandwidth's read keeps one slice per thread (the
 * pages lie where their reader runs). */
#define _GNU_SOURCE
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* ---- arithmetic */

/* Twelve 64-byte multipliers, aligned for every width. */
static double mult[12 * 8] __attribute__((aligned(64)));
static const double one = 1.0;

/* One step of chain c: for the unfused form a product into one of three
 * temporaries (renamed by the CPU) and its addition to accumulator c. */
#define STR_(x) #x
#define STR(x) STR_(x)
#define U512(c, t) "vmulpd " STR(c) "*64(%1), %%zmm12, %%zmm" STR(t) "\n\t" \
                   "vaddpd %%zmm" STR(t) ", %%zmm" STR(c) ", %%zmm" STR(c) "\n\t"
#define U256(c, t) "vmulpd " STR(c) "*64(%1), %%ymm12, %%ymm" STR(t) "\n\t" \
                   "vaddpd %%ymm" STR(t) ", %%ymm" STR(c) ", %%ymm" STR(c) "\n\t"
#define U128(c, t) "movapd " STR(c) "*64(%1), %%xmm" STR(t) "\n\t" \
                   "mulpd %%xmm12, %%xmm" STR(t) "\n\t"                 \
                   "addpd %%xmm" STR(t) ", %%xmm" STR(c) "\n\t"
#define F512(c, t) "vfmadd231pd " STR(c) "*64(%1), %%zmm12, %%zmm" STR(c) "\n\t"
#define F256(c, t) "vfmadd231pd " STR(c) "*64(%1), %%ymm12, %%ymm" STR(c) "\n\t"
#define F128(c, t) "vfmadd231pd " STR(c) "*64(%1), %%xmm12, %%xmm" STR(c) "\n\t"
#define CHAINS(S)                                                                     \
  S(0, 13) S(1, 14) S(2, 15) S(3, 13) S(4, 14) S(5, 15) S(6, 13) S(7, 14) S(8, 15) \
  S(9, 13) S(10, 14) S(11, 15)
#define CLOBBERS                                                                  \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", \
      "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory"

#define ZERO512 "vpxorq %%zmm0, %%zmm0, %%zmm0\n\t" "vmovapd %%zmm0, %%zmm1\n\t" \
  "vmovapd %%zmm0, %%zmm2\n\t" "vmovapd %%zmm0, %%zmm3\n\t" "vmovapd %%zmm0, %%zmm4\n\t" \
  "vmovapd %%zmm0, %%zmm5\n\t" "vmovapd %%zmm0, %%zmm6\n\t" "vmovapd %%zmm0, %%zmm7\n\t" \
  "vmovapd %%zmm0, %%zmm8\n\t" "vmovapd %%zmm0, %%zmm9\n\t" "vmovapd %%zmm0, %%zmm10\n\t" \
  "vmovapd %%zmm0, %%zmm11\n\t" "vbroadcastsd (%2), %%zmm12\n\t"
#define ZERO256 "vxorpd %%ymm0, %%ymm0, %%ymm0\n\t" "vmovapd %%ymm0, %%ymm1\n\t" \
  "vmovapd %%ymm0, %%ymm2\n\t" "vmovapd %%ymm0, %%ymm3\n\t" "vmovapd %%ymm0, %%ymm4\n\t" \
  "vmovapd %%ymm0, %%ymm5\n\t" "vmovapd %%ymm0, %%ymm6\n\t" "vmovapd %%ymm0, %%ymm7\n\t" \
  "vmovapd %%ymm0, %%ymm8\n\t" "vmovapd %%ymm0, %%ymm9\n\t" "vmovapd %%ymm0, %%ymm10\n\t" \
  "vmovapd %%ymm0, %%ymm11\n\t" "vbroadcastsd (%2), %%ymm12\n\t"
#define ZERO128 "xorpd %%xmm0, %%xmm0\n\t" "movapd %%xmm0, %%xmm1\n\t" \
  "movapd %%xmm0, %%xmm2\n\t" "movapd %%xmm0, %%xmm3\n\t" "movapd %%xmm0, %%xmm4\n\t" \
  "movapd %%xmm0, %%xmm5\n\t" "movapd %%xmm0, %%xmm6\n\t" "movapd %%xmm0, %%xmm7\n\t" \
  "movapd %%xmm0, %%xmm8\n\t" "movapd %%xmm0, %%xmm9\n\t" "movapd %%xmm0, %%xmm10\n\t" \
  "movapd %%xmm0, %%xmm11\n\t" "movsd (%2), %%xmm12\n\t" "unpcklpd %%xmm12, %%xmm12\n\t"

#define LOOP(ZERO, BODY, TAIL)                                              \
  __asm__ volatile(ZERO "1:\n\t" CHAINS(BODY) "dec %0\n\t" "jnz 1b\n\t" TAIL \
                   : "+r"(iters)                                            \
                   : "r"(mult), "r"(&one)                                   \
                   : CLOBBERS)

/* isa: 0 SSE2, 1 AVX2, 2 AVX-512F; lanes per vector 2, 4, 8. */
static void run_chains(int isa, int fused, long iters) {
  if (isa == 2 && fused) LOOP(ZERO512, F512, "vzeroupper\n\t");
  else if (isa == 2) LOOP(ZERO512, U512, "vzeroupper\n\t");
  else if (isa == 1 && fused) LOOP(ZERO256, F256, "vzeroupper\n\t");
  else if (isa == 1) LOOP(ZERO256, U256, "vzeroupper\n\t");
  else if (fused) LOOP(ZERO256, F128, "vzeroupper\n\t");
  else LOOP(ZERO128, U128, "");
}

/* ---- the threads */

/* bench/roofline_exp.cpp */
double roof_own_exp_sum(int isa, long calls, long* done);

struct job {
  int kind;  /* 0 chains, 1 read, 2 exp/pow, 3 the own exp, 4 chains until `until` */
  int isa, fused, p;
  long count;  /* units per thread; afterwards, the units this thread did */
  const double* from;
  size_t len;
  double out;  /* a value that keeps the work */
  double t0, t1;
  const int* go;     /* the threads spin until it is set */
  const int* team;   /* the threads running, final once go is set */
  int* arrived;      /* threads checked in */
  long* next;        /* the shared count of units taken (NULL: count each) */
  long total, chunk; /* units in all, and per take */
  double until;      /* kind 4: the clock's time to stop at */
};

/* Chunks per measurement kind: some tens of microseconds of work each. */
static long chunk_of(int kind) {
  return kind == 0 ? 20000 : kind == 3 ? 50000 : 10000;
}

/* Units for this thread: a chunk from the shared count, or all of its own
 * count at once where the work is not shared; 0 when none is left. */
static long take(struct job* j, long* own) {
  if (j->next == NULL) {
    const long c = *own;
    *own = 0;
    return c;
  }
  const long k = __atomic_fetch_add(j->next, j->chunk, __ATOMIC_RELAXED);
  if (k >= j->total) return 0;
  return j->total - k < j->chunk ? j->total - k : j->chunk;
}

static void* run_job(void* data) {
  struct job* j = data;
  while (!__atomic_load_n(j->go, __ATOMIC_ACQUIRE)) {
  }
  const int team = *j->team;
  __atomic_add_fetch(j->arrived, 1, __ATOMIC_ACQ_REL);
  while (__atomic_load_n(j->arrived, __ATOMIC_ACQUIRE) < team) {
  }
  j->t0 = now();
  long own = j->count, done = 0, c;
  if (j->kind == 0) {
    while ((c = take(j, &own)) > 0) {
      run_chains(j->isa, j->fused, c);
      done += c;
    }
  } else if (j->kind == 1) {
    /* Eight sums side by side; the compiler vectorises nothing without
     * reassociation, but the loads, not the adds, bind here. */
    double s[8] = {0};
    for (long rep = 0; rep < j->count; ++rep)
      for (size_t i = 0; i + 8 <= j->len; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += j->from[i + k];
    j->out = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
    done = j->count;
  } else if (j->kind == 4) {
    while (now() < j->until) {
      run_chains(j->isa, 0, chunk_of(0));
      done += chunk_of(0);
    }
  } else if (j->kind == 3) {
    double s = 0;
    while ((c = take(j, &own)) > 0) {
      long d = 0;
      s += roof_own_exp_sum(j->isa, c, &d);
      done += d;
    }
    j->out = s;
  } else {
    double s = 0, x = j->p == 0 ? -0.5 : 0.9;
    const double e = (double)j->p;
    while ((c = take(j, &own)) > 0) {
      if (j->p == 0) {
        for (long i = 0; i < c; ++i) {
          s += exp(x);
          x = x < -20 ? -0.5 : x - 0.013;
        }
      } else {
        for (long i = 0; i < c; ++i) {
          s += pow(x, e);
          x = x < 0.1 ? 0.9 : x - 0.0007;
        }
      }
      done += c;
    }
    j->out = s;
  }
  j->count = done;
  j->t1 = now();
  return NULL;
}

/* Runs the jobs, jobs[0] on this thread; returns the wall time, or -1 when
 * a thread could not be made (the others still run, and are joined). */
static double run_jobs(struct job* jobs, int threads) {
  pthread_t* ids = malloc(sizeof(pthread_t) * (size_t)threads);
  int go = 0, made = 0, team = 0, arrived = 0;
  long next = 0;
  if (ids == NULL) return -1;
  for (int i = 0; i < threads; ++i) {
    jobs[i].go = &go;
    jobs[i].team = &team;
    jobs[i].arrived = &arrived;
    if (jobs[i].kind != 1 && jobs[i].kind != 4) {
      jobs[i].next = &next;
      jobs[i].total = jobs[i].count * threads;
      jobs[i].chunk = chunk_of(jobs[i].kind);
    }
  }
  for (int i = 1; i < threads; ++i) {
    if (pthread_create(&ids[i], NULL, run_job, &jobs[i]) != 0) break;
    made = i;
  }
  team = made + 1;
  __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
  run_job(&jobs[0]);
  for (int i = 1; i <= made; ++i) pthread_join(ids[i], NULL);
  free(ids);
  if (made < threads - 1) return -1;
  double t0 = jobs[0].t0, t1 = jobs[0].t1;
  for (int i = 1; i < threads; ++i) {
    if (jobs[i].t0 < t0) t0 = jobs[i].t0;
    if (jobs[i].t1 > t1) t1 = jobs[i].t1;
  }
  return t1 - t0;
}

/* `threads` copies of proto. */
static double run_all(const struct job* proto, int threads, struct job* jobs) {
  for (int i = 0; i < threads; ++i) jobs[i] = *proto;
  return run_jobs(jobs, threads);
}

/* 1 where the CPU has the instruction set (and, fused, FMA). */
void roof_has(int* isa, int* fused, int* ok) {
  __builtin_cpu_init();
  int has = *isa == 2 ? __builtin_cpu_supports("avx512f")
          : *isa == 1 ? __builtin_cpu_supports("avx2")
                      : 1;
  if (*fused && *isa < 2) has = has && __builtin_cpu_supports("fma");
  if (*fused && *isa == 0) has = has && __builtin_cpu_supports("avx");
  *ok = has != 0;
}

void roof_ceiling(int* isa, int* fused, int* threads, double* iters, double* rate) {
  int ok;
  roof_has(isa, fused, &ok);
  *rate = NAN;
  if (!ok || *threads < 1) return;
  for (int i = 0; i < 12 * 8; ++i) mult[i] = 1e-3;
  struct job proto = {.kind = 0, .isa = *isa, .fused = *fused, .count = (long)*iters};
  struct job* jobs = malloc(sizeof(struct job) * (size_t)*threads);
  if (jobs == NULL) return;
  const double wall = run_all(&proto, *threads, jobs);
  const double lanes = *isa == 2 ? 8 : *isa == 1 ? 4 : 2;
  if (wall > 0) *rate = 12.0 * lanes * (double)(long)*iters * *threads / wall;
  free(jobs);
}

/* The buffer is filled by the threads that read it, so that each slice's
 * pages lie where its reader runs. */
static void* fill(void* data) {
  struct job* j = data;
  double* to = (double*)j->from;
  for (size_t i = 0; i < j->len; ++i) to[i] = 1.0 / (double)(i + 1);
  return NULL;
}

void roof_bandwidth(int* threads, double* mib, int* reps, double* rate) {
  const int T = *threads;
  const size_t len = (size_t)(*mib * 1048576.0 / 8.0) / (size_t)T / 8 * 8;
  double* buf = NULL;
  *rate = NAN;
  if (T < 1 || posix_memalign((void**)&buf, 64, len * (size_t)T * sizeof(double)) != 0) return;
  struct job* jobs = malloc(sizeof(struct job) * (size_t)T);
  pthread_t* ids = malloc(sizeof(pthread_t) * (size_t)T);
  if (jobs == NULL || ids == NULL) {
    free(buf), free(jobs), free(ids);
    return;
  }
  int made = 0;
  for (int i = 0; i < T; ++i) {
    jobs[i].from = buf + (size_t)i * len;
    jobs[i].len = len;
    if (pthread_create(&ids[i], NULL, fill, &jobs[i]) != 0) break;
    made = i + 1;
  }
  for (int i = 0; i < made; ++i) pthread_join(ids[i], NULL);
  if (made == T) {
    for (int i = 0; i < T; ++i) {
      struct job j = {.kind = 1, .count = *reps, .from = buf + (size_t)i * len, .len = len};
      jobs[i] = j;
    }
    const double wall = run_jobs(jobs, T);
    if (wall > 0) *rate = (double)len * T * sizeof(double) * *reps / wall;
  }
  free(buf), free(jobs), free(ids);
}

void roof_exp(int* threads, double* calls, int* p, double* rate) {
  struct job proto = {.kind = 2, .p = *p, .count = (long)*calls};
  struct job* jobs = malloc(sizeof(struct job) * (size_t)*threads);
  *rate = NAN;
  if (jobs == NULL) return;
  const double wall = run_all(&proto, *threads, jobs);
  if (wall > 0) *rate = (double)(long)*calls * *threads / wall;
  free(jobs);
}

void roof_own_exp(int* isa, int* threads, double* calls, double* rate) {
  int fused = 0, ok;
  roof_has(isa, &fused, &ok);
  *rate = NAN;
  if (!ok || *threads < 1) return;
  struct job proto = {.kind = 3, .isa = *isa, .count = (long)*calls};
  struct job* jobs = malloc(sizeof(struct job) * (size_t)*threads);
  if (jobs == NULL) return;
  const double wall = run_all(&proto, *threads, jobs);
  double total = 0;
  for (int i = 0; i < *threads; ++i) total += (double)jobs[i].count;
  if (wall > 0) *rate = total / wall;
  free(jobs);
}

/* Keeps `threads` threads busy with the unfused chains of one instruction set
 * for `seconds`: run before a measurement on all cores, it has every core
 * awake and at its working speed when the measurement starts, as a run of
 * work just before leaves them. */
void roof_warm(int* isa, int* threads, double* seconds) {
  int fused = 0, ok;
  roof_has(isa, &fused, &ok);
  if (!ok || *threads < 1) return;
  struct job proto = {.kind = 4, .isa = *isa, .until = now() + *seconds};
  struct job* jobs = malloc(sizeof(struct job) * (size_t)*threads);
  if (jobs == NULL) return;
  run_all(&proto, *threads, jobs);
  free(jobs);
}
