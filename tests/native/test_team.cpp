// The block kernels at every size, on any number of threads, with Ki by rows
// or by columns, against the plain composition; the scratch that the kernels
// take outside the host's allocator, and the supervisor.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "criterion/criterion.h"
#include "criterion/schedule.h"
#include "threads/pool.h"
#include "criterion/run.h"
#include "fake_host.h"
#include "reference.h"

namespace {

// The sizes here are small: every one of them must still be shared among all
// the threads a test asks for.
class EveryThread : public ::testing::Environment {
 public:
  void SetUp() override {
    corvane::min_work_per_thread = 0;
    corvane::by_rows_block_bytes = 0;
  }
};
const auto* const every_thread = ::testing::AddGlobalTestEnvironment(new EveryThread);

using ref::bits;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct Case : ref::Problem {
  std::vector<double> Ki_cols;  // Ki as R stores it
};

Case make(std::mt19937_64& rng, int n, int m, int nc, int nr, int p, int variant) {
  Case c{ref::random_problem(rng, n, m, nc, nr, p, 0.3), {}};
  if (variant % 2 == 0 && nc > 2 && m > 0) {
    c.Xc[(nc / 2) * m] = nan;
    c.Xc[(nc - 1) * m] = inf;
  }
  if (variant % 3 == 1 && n > 3) c.Ki[3 * n + 1] = -inf;
  if (variant % 5 == 2 && n > 0 && nc > 1)  // a candidate on a design point
    for (int k = 0; k < m; ++k) c.Xc[m + k] = c.X[k];
  c.Ki_cols = ref::by_columns(c.Ki, n);
  return c;
}

// alc through the driver; written past alc[nc - 1] is an error.
std::vector<double> run(Case& c, int path, int threads, bool by_columns,
                        const corvane::Supervisor* sup = nullptr, bool* ok = nullptr) {
  ref::Rows X(c.X, c.n, c.m), Ki(c.Ki, c.n, c.n), Xc(c.Xc, c.nc, c.m), Xr(c.Xr, c.nr, c.m);
  std::vector<double> alc(c.nc + 1, -7.0);
  const corvane::Options opt{path, threads, by_columns ? c.Ki_cols.data() : nullptr, sup};
  // By columns, the row pointers of Ki must not be used.
  double* no_rows[1] = {nullptr};
  const bool done = corvane::alc_run(opt, c.m, X.get(), by_columns ? no_rows : Ki.get(), c.d,
                                     c.nug, c.n, c.scale, c.nc, Xc.get(), c.nr, Xr.get(),
                                     c.vr.data(), &c.p, alc.data());
  if (ok != nullptr) *ok = done;
  EXPECT_EQ(alc[c.nc], -7.0) << "written past alc[nc - 1]";
  alc.pop_back();
  return alc;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i]))
        << what << " candidate " << i << ": " << got[i] << " vs " << want[i];
}

int threads_alive() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// A joined thread can stay listed for a moment while the kernel reaps it.
int threads_settled(int want) {
  for (int i = 0; i < 200 && threads_alive() != want; ++i) usleep(5000);
  return threads_alive();
}

// ---- every size

struct Size {
  int n, m, nc, nr;
};

// Around the micro-kernel's rows (4, 8) and vectors of candidates (4, 8, 24
// candidates a panel), the rows packed at a time (96) and the columns of a
// panel (256), the reference points of a pass (32), the panels of a block
// (8 or 16), n beyond 512 and m beyond 64, and a large design whose
// candidates fill several blocks of its larger size; with 8 threads the
// small designs share candidates and the larger ones rows.
const Size kSizes[] = {{0, 2, 30, 5},    {1, 1, 25, 1},    {7, 3, 49, 33},
                       {40, 2, 193, 31}, {95, 4, 24, 32},  {97, 3, 385, 65},
                       {100, 2, 800, 9}, {255, 2, 23, 40}, {257, 5, 47, 17},
                       {520, 70, 13, 3}, {600, 3, 30, 33}, {530, 2, 900, 7}};

const int kPaths[] = {ALC_PATH_PORTABLE, ALC_PATH_AVX2, ALC_PATH_AVX512, ALC_PATH_AUTO};

class Sizes : public ::testing::TestWithParam<Size> {};

TEST_P(Sizes, EveryPathAndThreadCountMatchesThePlainComposition) {
  const Size s = GetParam();
  std::mt19937_64 rng(s.n * 1009 + s.nc * 31 + s.nr);
  const int p = s.nr % 4 - 1;
  Case c = make(rng, s.n, s.m, s.nc, s.nr, p, s.n + s.nc);
  fake_host::reset();
  const auto want = run(c, ALC_PATH_PLAIN, 1, false);
  // Every thread count and both layouts of Ki on the automatic path, a
  // serial and a threaded run of each on every forced one.
  for (int path : kPaths) {
    if (!alc_path_available(path)) continue;
    for (int threads : {1, 2, 3, 8})
      for (bool by_columns : {false, true}) {
        if (path != ALC_PATH_AUTO && (threads == 2 || threads == 8 || by_columns != (threads == 3)))
          continue;
        const std::string what = "path " + std::to_string(path) + ", " +
                                 std::to_string(threads) + " threads" +
                                 (by_columns ? ", Ki by columns" : "");
        expect_same(run(c, path, threads, by_columns), want, what);
      }
  }
  EXPECT_EQ(fake_host::live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Sizes, ::testing::ValuesIn(kSizes), [](const auto& info) {
  const Size& s = info.param;
  return "n" + std::to_string(s.n) + "m" + std::to_string(s.m) + "nc" +
         std::to_string(s.nc) + "nr" + std::to_string(s.nr);
});

// Sharing rows in the blocks a call takes by default: for n = 530 and 900
// candidates one block of all 38 panels on AVX-512, several on the narrower
// copies. (With Ki by columns, AVX-512 reads it in place and shares
// candidates instead, unless told not to.)
TEST(Threads, TheDefaultBlocksByRowsMatchThePlainComposition) {
  const std::size_t least = corvane::by_rows_block_bytes;
  const double in_place = corvane::in_place_Ki_bytes;
  corvane::by_rows_block_bytes = std::size_t(16) << 20;
  corvane::in_place_Ki_bytes = 0;
  std::mt19937_64 rng(21);
  Case c = make(rng, 530, 2, 900, 7, 2, 1);
  const auto want = run(c, ALC_PATH_PLAIN, 1, false);
  const double cached = corvane::cached_Ki_bytes;
  for (double overlap : {cached, 0.0}) {
    corvane::cached_Ki_bytes = overlap;
    for (int path : kPaths) {
      if (!alc_path_available(path) || (overlap == 0 && path != ALC_PATH_AUTO)) continue;
      for (bool by_columns : {false, true})
        expect_same(run(c, path, 8, by_columns), want,
                    "path " + std::to_string(path) + (by_columns ? ", Ki by columns" : "") +
                        (overlap > 0 ? "" : ", stages in turn"));
    }
  }
  corvane::cached_Ki_bytes = cached;
  corvane::by_rows_block_bytes = least;
  corvane::in_place_Ki_bytes = in_place;
}

// The sizes of a call, for its plan alone.
corvane::Batch plan_batch(int m, int n, int nc, int nr, int p) {
  corvane::Batch b{};
  b.m = m;
  b.n = n;
  b.nc = nc;
  b.nr = nr;
  b.p = p;
  return b;
}

// The same call's plan on AVX-512: the buffer's 38 panels in blocks of 10
// with skewed stages, every block in a slot of its own (the last slot three
// quarters full), so that no block's kx waits for another's finish.
TEST(Threads, SkewedBlocksOfOneBufferEachHaveASlot) {
  if (!alc_path_available(ALC_PATH_AVX512)) GTEST_SKIP() << "no AVX-512 here";
  const std::size_t least = corvane::by_rows_block_bytes;
  corvane::by_rows_block_bytes = std::size_t(16) << 20;
  const corvane::Plan P =
      corvane::plan_team(corvane::ops_avx512(), plan_batch(2, 530, 900, 7, 2), 8);
  corvane::by_rows_block_bytes = least;
  EXPECT_TRUE(P.by_rows);
  EXPECT_TRUE(P.skew);
  EXPECT_EQ(P.panels, 38);
  EXPECT_EQ(P.block_panels, 10);
  EXPECT_EQ(P.blocks, 4);
  EXPECT_EQ(P.slots, 4);
}

// With Ki by columns in the cache, AVX-512 shares candidates a panel at a
// time and reads Ki in place, checking it in pieces of its own; a Ki beyond
// the cache, too few candidates for the threads or four rows a sliver (AVX2)
// share rows as before.
TEST(Threads, KiByColumnsInTheCacheIsReadInPlaceByCandidates) {
  if (!alc_path_available(ALC_PATH_AVX512)) GTEST_SKIP() << "no AVX-512 here";
  const std::size_t least = corvane::by_rows_block_bytes;
  corvane::by_rows_block_bytes = std::size_t(16) << 20;
  const double one = 1.0;
  corvane::Batch b = plan_batch(4, 1024, 1000, 100, 1);
  b.Ki_cols = &one;  // only its presence counts here
  const corvane::Plan P = corvane::plan_team(corvane::ops_avx512(), b, 15);
  EXPECT_TRUE(P.in_place);
  EXPECT_FALSE(P.by_rows);
  EXPECT_EQ(P.panels, 42);
  EXPECT_EQ(P.block_panels, 1);
  EXPECT_EQ(P.threads, 15);
  EXPECT_EQ(P.check_cols, 64);
  EXPECT_EQ(P.check_pieces, 16);
  EXPECT_FALSE(corvane::plan_team(corvane::ops_avx512(), b, 1).in_place);
  if (alc_path_available(ALC_PATH_AVX2)) {
    const corvane::Plan Q = corvane::plan_team(corvane::ops_avx2(), b, 15);
    EXPECT_FALSE(Q.in_place);
    EXPECT_TRUE(Q.by_rows);
  }
  b.nc = 300;  // 13 panels for 15 threads
  EXPECT_TRUE(corvane::plan_team(corvane::ops_avx512(), b, 15).by_rows);
  b.nc = 1000;
  b.n = 2048;  // 32 MiB of Ki
  EXPECT_TRUE(corvane::plan_team(corvane::ops_avx512(), b, 15).by_rows);
  b.n = 1024;
  b.Ki_cols = nullptr;
  EXPECT_TRUE(corvane::plan_team(corvane::ops_avx512(), b, 15).by_rows);
  corvane::by_rows_block_bytes = least;
}

// One thread held up in every piece it takes (the main thread, a worker, the
// last one): the others take the pieces it would have, and the values keep
// their bits, sharing candidates (n = 97) or rows (n = 530, in several
// blocks), with Ki by rows and by columns.
int slow_thread = -1;
std::atomic<int> pieces_taken[8];

void hold_up(int thread) {
  pieces_taken[thread].fetch_add(1, std::memory_order_relaxed);
  if (thread == slow_thread) usleep(2000);
}

TEST(Threads, OneSlowThreadLeavesItsPiecesToTheOthersWithTheSameBits) {
  for (const Size s : {Size{97, 3, 385, 65}, Size{530, 2, 400, 7}}) {
    std::mt19937_64 rng(s.n + 5);
    Case c = make(rng, s.n, s.m, s.nc, s.nr, 2, 1);
    const auto want = run(c, ALC_PATH_PLAIN, 1, false);
    for (int slow : {0, 1, 3}) {
      slow_thread = slow;
      for (auto& p : pieces_taken) p.store(0);
      corvane::piece_hook = hold_up;
      // Sharing rows, the stages of successive blocks overlapping or in turn.
      const double cached = corvane::cached_Ki_bytes;
      for (bool by_columns : {false, true}) {
        corvane::cached_Ki_bytes = by_columns ? 0.0 : cached;
        expect_same(run(c, ALC_PATH_AUTO, 4, by_columns), want,
                    "n=" + std::to_string(s.n) + ", thread " + std::to_string(slow) +
                        " slow" + (by_columns ? ", Ki by columns" : ""));
      }
      corvane::cached_Ki_bytes = cached;
      corvane::piece_hook = nullptr;
      int taken = 0;
      for (auto& p : pieces_taken) taken += p.load();
      EXPECT_GT(taken, 2 * 4);
      EXPECT_EQ(pieces_taken[4].load(), 0);
    }
  }
  slow_thread = -1;
}

TEST(Threads, TheHostSeesAlcTovikSequenceWhateverTheThreads) {
  std::mt19937_64 rng(4);
  Case c = make(rng, 70, 2, 60, 9, 2, 1);
  fake_host::reset();
  run(c, ALC_PATH_AUTO, 1, false);
  const auto alone = fake_host::events();
  for (int threads : {3, 8}) {
    fake_host::reset();
    run(c, ALC_PATH_AUTO, threads, true);
    const auto& ev = fake_host::events();
    ASSERT_EQ(ev.size(), alone.size());
    for (std::size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].request, alone[i].request) << i;
      EXPECT_EQ(ev[i].count, alone[i].count) << i;
    }
  }
  EXPECT_EQ(fake_host::live(), 0u);
}

// ---- the check of Ki

// alc through the driver asking for the check of Ki by columns; -1 when the
// call failed.
int Ki_bad(Case& c, int path, int threads, std::vector<double>* alc = nullptr) {
  ref::Rows X(c.X, c.n, c.m), Xc(c.Xc, c.nc, c.m), Xr(c.Xr, c.nr, c.m);
  std::vector<double> out(c.nc + 1, -7.0);
  int bad = -5;
  const corvane::Options opt{path, threads, c.Ki_cols.data(), nullptr, 0 /* Gaussian */,
                             &bad};
  double* no_rows[1] = {nullptr};
  const bool done = corvane::alc_run(opt, c.m, X.get(), no_rows, c.d, c.nug, c.n, c.scale,
                                     c.nc, Xc.get(), c.nr, Xr.get(), c.vr.data(), &c.p,
                                     out.data());
  EXPECT_EQ(out[c.nc], -7.0) << "written past alc[nc - 1]";
  out.pop_back();
  if (alc != nullptr) *alc = out;
  return done ? bad : -1;
}

// Every entry of Ki, wherever it sits (the first, a last row's, the last
// column's, a row past the micro-kernel's and the packing's multiples), is
// checked on every path and thread count, sharing candidates (n = 97, and
// n = 530 with 600 candidates, where AVX-512 reads Ki in place on several
// threads) or rows (n = 530 and 60 candidates). Finite extremes pass, with
// the plain composition's values.
TEST(KiCheck, ANonFiniteValueAnywhereIsFoundOnEveryPathAndThreadCount) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double huge = std::numeric_limits<double>::max();
  for (const Size s : {Size{97, 3, 385, 65}, Size{530, 2, 60, 7}, Size{530, 2, 600, 7}}) {
    std::mt19937_64 rng(s.n);
    Case c = make(rng, s.n, s.m, s.nc, s.nr, 2, 3);
    c.Ki[1] = tiny;
    c.Ki[2] = -huge;
    c.Ki[3] = -0.0;
    c.Ki_cols = ref::by_columns(c.Ki, s.n);
    const auto want = run(c, ALC_PATH_PLAIN, 1, false);
    const std::size_t n = s.n, last = n * n - 1;
    const std::size_t spots[] = {0, n - 1, 96 * n + 95, (n - 1) * n + 1, last - n / 2, last};
    for (int path : kPaths) {
      if (!alc_path_available(path)) continue;
      for (int threads : {1, 3, 8}) {
        const std::string what = "n=" + std::to_string(s.n) + ", path " +
                                 std::to_string(path) + ", " + std::to_string(threads) +
                                 " threads";
        std::vector<double> got;
        ASSERT_EQ(Ki_bad(c, path, threads, &got), 0) << what;
        expect_same(got, want, what);
        for (std::size_t at : spots)
          for (double bad : {nan, inf, -inf}) {
            const double keep = c.Ki_cols[at];
            c.Ki_cols[at] = bad;
            EXPECT_EQ(Ki_bad(c, path, threads), 1) << what << ", at " << at << ": " << bad;
            c.Ki_cols[at] = keep;
          }
      }
    }
  }
}

// ---- the scratch

void* no_memory(std::size_t) { return nullptr; }

TEST(Scratch, WithoutItThePlainCompositionAnswersAndByColumnsNothingIsWritten) {
  std::mt19937_64 rng(8);
  Case c = make(rng, 30, 3, 40, 7, 2, 0);
  const auto want = run(c, ALC_PATH_PLAIN, 1, false);
  corvane::scratch_alloc = no_memory;
  fake_host::reset();
  for (int path : kPaths)
    for (int threads : {1, 3}) {
      bool ok = false;
      expect_same(run(c, path, threads, false, nullptr, &ok), want, "no scratch");
      EXPECT_TRUE(ok);
      const auto untouched = run(c, path, threads, true, nullptr, &ok);
      EXPECT_FALSE(ok);
      for (double a : untouched) EXPECT_EQ(a, -7.0);
    }
  corvane::scratch_alloc = std::malloc;
  EXPECT_EQ(fake_host::live(), 0u);
}

// ---- the supervisor

struct Seen {
  int calls = 0, raise_at = -1;
  double last = 0;
  bool ordered = true;
};

void watch(void* ctx, double done) {
  Seen& s = *static_cast<Seen*>(ctx);
  if (done < s.last || done < 0 || done > 1) s.ordered = false;
  s.last = done;
  if (++s.calls == s.raise_at) fake_host::raise();
}

// Workers held up 1 ms in each piece, so that the main thread takes pieces
// of its own however busy the machine is and the threads are scheduled.
void hold_up_workers(int thread) {
  if (thread != 0) usleep(1000);
}

TEST(Supervisor, IsAskedBetweenPiecesWithTheFractionDone) {
  std::mt19937_64 rng(12);
  for (int threads : {1, 4}) {
    Case c = make(rng, 300, 2, 1000, 40, 1, 1);
    Seen seen;
    const corvane::Supervisor sup{watch, &seen};
    corvane::piece_hook = hold_up_workers;
    const auto got = run(c, ALC_PATH_AUTO, threads, true, &sup);
    corvane::piece_hook = nullptr;
    expect_same(got, run(c, ALC_PATH_PLAIN, 1, false), "supervised");
    EXPECT_GT(seen.calls, 5) << threads << " threads";
    EXPECT_TRUE(seen.ordered);
  }
}

TEST(Supervisor, AHostErrorStopsAndJoinsEveryThreadAndReleasesEverything) {
  std::mt19937_64 rng(13);
  // Sanitizer runtimes start a thread of their own with the first one made,
  // and the pool keeps the 7 workers of a call on 8 threads.
  Case warm = make(rng, 30, 2, 300, 5, 1, 1);
  run(warm, ALC_PATH_AUTO, 8, false);
  const int before = threads_alive();
  // Small designs share candidates, the large one rows.
  for (int n : {30, 600})
    for (int threads : {1, 2, 8})
      for (int raise_at : {1, 3, 40}) {
        Case c = make(rng, n, 2, n > 100 ? 60 : 300, 50, 2, 1);
        Seen seen;
        seen.raise_at = raise_at;
        const corvane::Supervisor sup{watch, &seen};
        // Nothing with a destructor inside the jump.
        ref::Rows X(c.X, c.n, c.m), Ki(c.Ki, c.n, c.n), Xc(c.Xc, c.nc, c.m),
            Xr(c.Xr, c.nr, c.m);
        std::vector<double> alc(c.nc, -7.0);
        const corvane::Options opt{ALC_PATH_AUTO, threads, n > 100 ? c.Ki_cols.data() : nullptr,
                                   &sup};
        fake_host::reset();
        const bool raised = fake_host::call([&] {
          corvane::alc_run(opt, c.m, X.get(), Ki.get(), c.d, c.nug, c.n, c.scale, c.nc,
                           Xc.get(), c.nr, Xr.get(), c.vr.data(), &c.p, alc.data());
        });
        const std::string what = "n=" + std::to_string(n) + ", " + std::to_string(threads) +
                                 " threads, raised at call " + std::to_string(raise_at);
        // How many pieces the main thread takes varies from run to run.
        EXPECT_EQ(raised, seen.calls >= raise_at) << what;
        if (raise_at == 1) EXPECT_TRUE(raised) << what;
        EXPECT_EQ(fake_host::live(), 0u) << what;
        EXPECT_EQ(threads_settled(before), before) << what;
      }
  fake_host::reset();
}

// ---- the pool of workers

extern "C" void R_unload_Corvane(void* dll);

// The pool's workers stay from call to call, as many as the most a call
// took, and end with the library.
TEST(Pool, KeepsItsWorkersAcrossCallsAndEndsThemOnUnload) {
  std::mt19937_64 rng(31);
  Case c = make(rng, 90, 2, 300, 20, 2, 1);
  const auto want = run(c, ALC_PATH_PLAIN, 1, false);
  // Sanitizer runtimes start a thread of their own with the first one made.
  run(c, ALC_PATH_AUTO, 2, true);
  const int workers = corvane::pool_size(), all = threads_alive();
  corvane::pool_end();
  const int alone = threads_settled(all - workers);
  // threads, then workers in the pool
  const int steps[][2] = {{3, 2}, {8, 7}, {2, 7}, {8, 7}};
  for (const auto& step : steps) {
    expect_same(run(c, ALC_PATH_AUTO, step[0], true), want, std::to_string(step[0]));
    EXPECT_EQ(corvane::pool_size(), step[1]) << step[0] << " threads";
  }
  EXPECT_EQ(threads_alive(), alone + 7);
  R_unload_Corvane(nullptr);
  EXPECT_EQ(corvane::pool_size(), 0);
  EXPECT_EQ(threads_settled(alone), alone);
  expect_same(run(c, ALC_PATH_AUTO, 4, true), want, "after the unload");
  EXPECT_EQ(corvane::pool_size(), 3);
}

// While one caller holds the pool, another call makes threads of its own,
// with the same bits.
TEST(Pool, ACallWhileItIsHeldMakesItsOwnThreads) {
  std::mt19937_64 rng(32);
  Case c = make(rng, 90, 2, 300, 20, 2, 1);
  const auto want = run(c, ALC_PATH_PLAIN, 1, false);
  run(c, ALC_PATH_AUTO, 2, true);  // the sanitizers' thread, if any
  ASSERT_TRUE(corvane::pool_claim());
  const int before = threads_alive();
  expect_same(run(c, ALC_PATH_AUTO, 5, true), want, "pool held");
  EXPECT_EQ(threads_settled(before), before);
  corvane::pool_release();
  expect_same(run(c, ALC_PATH_AUTO, 5, true), want, "pool free");
}

// A child of fork() has none of its parent's threads: it must not wait for
// them, and gets workers of its own; the parent's pool goes on. (The thread
// sanitizer does not support threads made after a fork of a threaded
// process.)
TEST(Pool, AForkedChildGetsWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() with threads under ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "fork() with threads under ThreadSanitizer";
#endif
#endif
  std::mt19937_64 rng(33);
  Case c = make(rng, 90, 2, 300, 20, 2, 1);
  const auto want = run(c, ALC_PATH_PLAIN, 1, false);
  expect_same(run(c, ALC_PATH_AUTO, 6, true), want, "parent before");
  for (bool held : {false, true}) {
    // held: the fork comes while the parent's pool is claimed.
    if (held) ASSERT_TRUE(corvane::pool_claim());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);  // a hang ends the child, and fails the test
      bool same = true;
      for (int threads : {6, 8}) {
        const auto got = run(c, ALC_PATH_AUTO, threads, true);
        for (std::size_t i = 0; i < got.size(); ++i) same = same && bits(got[i]) == bits(want[i]);
      }
      _exit(same && corvane::pool_size() == 7 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "held " << held << ", status " << status;
    if (held) corvane::pool_release();
  }
  expect_same(run(c, ALC_PATH_AUTO, 6, true), want, "parent after");
}

// ---- the path choice

TEST(PathChoice, TheBlockKernelServesEverySize) {
  for (int n : {513, 2048, 60000})
    EXPECT_NE(alc_path_chosen(ALC_PATH_AUTO, n, 4, 100, 1), ALC_PATH_PLAIN) << n;
  EXPECT_NE(alc_path_chosen(ALC_PATH_AUTO, 4, 65, 4, 1), ALC_PATH_PLAIN);
  EXPECT_EQ(alc_path_chosen(ALC_PATH_PORTABLE, 513, 2, 4, 1), ALC_PATH_PORTABLE);
}

}  // namespace
