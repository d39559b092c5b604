/*
 * Runs the whole criterion through both of its doors, the .C entry alcTovik_R, which takes flat
 * arrays and pointers to scalars, and alcTovik, which takes row pointers, and compares the results
 * by bits with ref::alc_all. A fake host stands in for R: it logs the requests and releases of
 * memory, can make a chosen request fail, and records what the library registers. Its state is
 * shared between tests, so those that look at the log call fake_host::reset first. The last test
 * pins the registration tables entry by entry.
 */
#include <R_ext/Rdynload.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "criterion/criterion.h"
#include "exp/exp_c.h"
#include "fake_host.h"
#include "host/algebra.h"
#include "host/call.h"
#include "host/factor.h"
#include "host/entry.h"
#include "host/exp.h"
#include "host/gp.h"
#include "host/gradient.h"
#include "host/local.h"
#include "host/opt.h"
#include "host/trend.h"
#include "reference.h"

// Declared here with C linkage so that the registration test can call the load hook itself, with a
// null DllInfo, as the fake host does the recording.
extern "C" void R_init_Corvane(DllInfo* dll);

namespace {

using fake_host::events;
using ref::bits;
using ref::Problem;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

Problem random_problem(std::mt19937_64& rng, int n, int m, int nc, int nr, int p) {
  return ref::random_problem(rng, n, m, nc, nr, p, 0.2);
}

// alc through the .C entry; extra elements of alc beyond nc keep their fill.
std::vector<double> run_entry(Problem P, int aux = 0, std::size_t extra = 0) {
  // P is a copy, so the entry gets pointers into storage that belongs to this call. The fill of -7
  // makes elements that were not written stand out.
  std::vector<double> alc(P.nc + extra, -7.0);
  // With nc = 0 an empty vector's data() might be null. The added element gives the entry a real
  // address and is dropped again before returning.
  alc.push_back(0);  // never empty
  alcTovik_R(P.X.data(), &P.n, &P.m, P.Ki.data(), &P.d, &P.nug, &P.nc, P.Xc.data(), &P.nr,
             P.Xr.data(), &P.scale, P.vr.data(), &P.p, &aux, alc.data());
  alc.pop_back();
  return alc;
}

// ASSERT_EQ leaves only this function, so the loop never indexes past the shorter vector, but the
// calling test goes on.
void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(bits(got[i]), bits(want[i]))
        << "candidate " << i << ": " << got[i] << " vs " << want[i];
}

// ---- against the reference

struct Size {
  int n, m, nc, nr, p;
};

void PrintTo(const Size& s, std::ostream* os) {
  *os << "n=" << s.n << " m=" << s.m << " nc=" << s.nc << " nr=" << s.nr << " p=" << s.p;
}

class Driver : public ::testing::TestWithParam<Size> {};

TEST_P(Driver, MatchesTheReferenceBitForBit) {
  const Size s = GetParam();
  // The seed depends only on the sizes, so a failing case can be repeated: n3m2nc9nr4p2 uses 1000
  // + 93 + 14 + 27 + 4 = 1138.
  std::mt19937_64 rng(1000 + s.n * 31 + s.m * 7 + s.nc * 3 + s.nr);
  Problem P = random_problem(rng, s.n, s.m, s.nc, s.nr, s.p);
  // Some non-finite coordinates in the candidates and the design.
  if (s.nc > 3 && s.m > 0) {
    // Xc holds m values per candidate, so these are the first coordinates of candidates 0, 2 and
    // 3. The condition nc > 3 keeps the index m * 3 in range, and candidate 1 stays finite between
    // them.
    P.Xc[0] = nan;
    P.Xc[std::size_t(s.m) * 2] = inf;
    P.Xc[std::size_t(s.m) * 3] = -inf;
  }
  fake_host::reset();
  expect_bits(run_entry(P), ref::alc_all(P));
  EXPECT_EQ(fake_host::live(), 0u);
}

// The sizes include an empty design (n = 0), no coordinates (m = 0), no candidates (nc = 0) and
// the exponents 0 and -1.
INSTANTIATE_TEST_SUITE_P(Sizes, Driver,
                         ::testing::Values(Size{0, 2, 5, 3, 1}, Size{1, 1, 4, 1, 1},
                                           Size{3, 2, 9, 4, 2}, Size{8, 3, 17, 5, 3},
                                           Size{17, 4, 6, 9, -1}, Size{5, 0, 5, 2, 1},
                                           Size{33, 2, 7, 16, 2}, Size{4, 3, 0, 2, 1},
                                           Size{9, 8, 12, 31, 0}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so a minus
                           // sign is written as m: p = -1 ends the name with pm1.
                           const Size& s = info.param;
                           return "n" + std::to_string(s.n) + "m" + std::to_string(s.m) +
                                  "nc" + std::to_string(s.nc) + "nr" +
                                  std::to_string(s.nr) + "p" + (s.p < 0 ? "m" : "") +
                                  std::to_string(std::abs(s.p));
                         });

TEST(Driver, EdgeValuesOfDAndTheNugget) {
  std::mt19937_64 rng(7);
  for (double d : {0.0, -1.0, inf, nan, 1e-300}) {
    Problem P = random_problem(rng, 4, 2, 6, 3, 1);
    P.d = d;
    // This makes one squared distance exactly 0, so the exponent 0 - 0 / d is NaN for d = 0 and 0
    // for d = -1, inf or 1e-300.
    P.Xc[0] = P.X[0], P.Xc[1] = P.X[1];  // a candidate on a design point
    expect_bits(run_entry(P), ref::alc_all(P));
  }
}

TEST(Driver, ACandidateWithMuiZeroChangesNoOtherCandidate) {
  std::mt19937_64 rng(3);
  Problem P = random_problem(rng, 1, 1, 4, 3, 1);
  // With one design point, Ki = 1 and no nugget, mui is 1 + 0 - 1 = 0 for the candidate placed on
  // that point. Its g is then -inf, and the product of an infinite square with mui = 0 gives the
  // NaN expected below.
  P.Ki = {1.0};
  P.nug = 0;
  P.Xc[1] = P.X[0];  // mui = 0 exactly
  const auto all = run_entry(P);
  EXPECT_TRUE(std::isnan(all[1]));
  // Each other candidate is run again alone and must give the same bits, so neither the NaN nor
  // the way candidates are grouped may leak into a neighbour. nc and Xc shrink together because nc
  // tells the driver how many candidates to read.
  for (int i : {0, 2, 3}) {
    Problem one = P;
    one.nc = 1;
    one.Xc = {P.Xc[i]};
    EXPECT_EQ(bits(run_entry(one)[0]), bits(all[i])) << i;
  }
}

TEST(Driver, CallableDirectlyWithRowPointerMatrices) {
  std::mt19937_64 rng(11);
  Problem P = random_problem(rng, 6, 3, 5, 4, 2);
  ref::Rows X(P.X, P.n, P.m), Ki(P.Ki, P.n, P.n), Xc(P.Xc, P.nc, P.m),
      Xr(P.Xr, P.nr, P.m);
  std::vector<double> alc(P.nc);
  fake_host::reset();
  // The 12345 sits where other calls pass 0, and the result must still match the reference, so
  // that argument has no influence on alc.
  alcTovik(P.m, X.get(), Ki.get(), P.d, P.nug, P.n, P.scale, P.nc, Xc.get(), P.nr,
           Xr.get(), P.vr.data(), &P.p, 12345, alc.data());
  expect_bits(alc, ref::alc_all(P));
  // The entry alcTovik_R makes ten requests; the four absent here are its row-pointer views, which
  // this caller supplies itself.
  EXPECT_EQ(events().size(), 12u);  // 6 requests, 6 releases
  EXPECT_EQ(fake_host::live(), 0u);
}

// ---- the host's allocator

TEST(HostAllocator, RequestsAndReleasesInTheirFixedOrder) {
  std::mt19937_64 rng(5);
  const int n = 3, m = 2, nc = 4, nr = 5;
  Problem P = random_problem(rng, n, m, nc, nr, 1);
  std::vector<double> alc(nc, nan);
  fake_host::reset();
  // No request may come after the first write to alc.
  fake_host::on_request([&] {
    // The hook runs at each request and finds alc still filled with NaN. A failing request leaves
    // the routine early, so one made after results were written would leave alc half updated.
    for (double a : alc) EXPECT_TRUE(std::isnan(a));
  });
  int aux = 0;
  alcTovik_R(P.X.data(), &P.n, &P.m, P.Ki.data(), &P.d, &P.nug, &P.nc, P.Xc.data(), &P.nr,
             P.Xr.data(), &P.scale, P.vr.data(), &P.p, &aux, alc.data());
  const auto& ev = events();
  struct Want {
    std::size_t count, size;
  };
  // The first four are the views Xr, Xc, Ki and X, then come g, kxy, kx, ktKikx, k's row pointers
  // and k's block. With n = 3, nc = 4 and nr = 5 the counts are 5, 4, 3, 3, 3, 5, 3, 5, 5 and 15.
  const Want requests[] = {{nr, 8}, {nc, 8}, {n, 8},  {n, 8},  {n, 8},
                           {nr, 8}, {n, 8},  {nr, 8}, {nr, 8}, {nr * n, 8}};
  // An assertion rather than an expectation, because the loops below index the log up to entry 19.
  ASSERT_EQ(ev.size(), 20u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(ev[i].request) << i;
    EXPECT_EQ(ev[i].count, requests[i].count) << i;
    EXPECT_EQ(ev[i].size, requests[i].size) << i;
  }
  // Releases: ktKikx, g, kx, kxy, k's block, k's pointers, then the views
  // Xr, Xc, Ki, X.
  const int order[] = {7, 4, 6, 5, 9, 8, 0, 1, 2, 3};
  // Entry order[i] is the index of the request whose pointer the i-th release must return. The
  // first release is thus request 7, and the views go last, after the driver's own six blocks.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(ev[10 + i].request) << i;
    EXPECT_EQ(ev[10 + i].ptr, ev[order[i]].ptr) << i;
  }
  // The views point into the host's arrays, which are never released.
  EXPECT_EQ(fake_host::live(), 0u);
}

TEST(HostAllocator, AFailedRequestReleasesEverythingAndLeavesAlcAsItWas) {
  std::mt19937_64 rng(9);
  Problem P = random_problem(rng, 3, 2, 4, 5, 1);
  // Makes each of the ten requests fail in turn, counting from 0.
  for (long k = 0; k < 10; ++k) {
    std::vector<double> alc(P.nc, -7.0);
    int aux = 0;
    fake_host::reset(k);
    const bool raised = fake_host::call([&] {
      alcTovik_R(P.X.data(), &P.n, &P.m, P.Ki.data(), &P.d, &P.nug, &P.nc, P.Xc.data(),
                 &P.nr, P.Xr.data(), &P.scale, P.vr.data(), &P.p, &aux, alc.data());
    });
    EXPECT_TRUE(raised) << k;
    EXPECT_EQ(fake_host::live(), 0u) << "request " << k;
    for (double a : alc) EXPECT_EQ(a, -7.0) << k;
    // Everything taken was released, and only once.
    std::size_t taken = 0, given = 0;
    for (const auto& e : events()) (e.request ? taken : given)++;
    // A failed request isn't counted as taken. With k = 4 the four views were obtained before g
    // failed, so four requests and four releases are expected.
    EXPECT_EQ(taken, std::size_t(k));
    EXPECT_EQ(given, std::size_t(k));
  }
  // The driver on its own cleans up too.
  ref::Rows X(P.X, P.n, P.m), Ki(P.Ki, P.n, P.n), Xc(P.Xc, P.nc, P.m),
      Xr(P.Xr, P.nr, P.m);
  // Six rounds are enough here, as alcTovik called directly makes six requests.
  for (long k = 0; k < 6; ++k) {
    std::vector<double> alc(P.nc, -7.0);
    fake_host::reset(k);
    EXPECT_TRUE(fake_host::call([&] {
      alcTovik(P.m, X.get(), Ki.get(), P.d, P.nug, P.n, P.scale, P.nc, Xc.get(), P.nr,
               Xr.get(), P.vr.data(), &P.p, 0, alc.data());
    }));
    EXPECT_EQ(fake_host::live(), 0u) << k;
    for (double a : alc) EXPECT_EQ(a, -7.0) << k;
  }
  // Goes back to the default settings so that no chosen failure is left over for the tests that
  // follow.
  fake_host::reset();
}

// ---- registration

TEST(Registration, OneCRoutineTheCallRoutinesAndNoDynamicLookup) {
  R_init_Corvane(nullptr);
  const auto& r = fake_host::registration();
  EXPECT_EQ(r.calls, 1);
  const auto* c = static_cast<const R_CMethodDef*>(r.c_methods);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c[0].name, "alcTovik_R");
  EXPECT_EQ(c[0].fun, reinterpret_cast<DL_FUNC>(&alcTovik_R));
  // R checks the number of arguments of a .C call against this value, so it must equal the
  // parameter count of alcTovik_R, which is 15.
  EXPECT_EQ(c[0].numArgs, 15);
  EXPECT_EQ(c[0].types, nullptr);
  // An entry with a null name ends a registration table; R stops reading there.
  EXPECT_EQ(c[1].name, nullptr);
  EXPECT_EQ(c[1].fun, nullptr);
  struct Want {
    const char* name;
    DL_FUNC fun;
    int args;
  };
  // The order counts, since entries are compared by position. A routine added to or removed from
  // the library's table needs the same change here, at the same place, with its argument count.
  const Want want[] = {
      {"alcTovik_call_R", reinterpret_cast<DL_FUNC>(&alcTovik_call_R), 12},
      {"gp_border_R", reinterpret_cast<DL_FUNC>(&gp_border_R), 6},
      {"gp_solve_R", reinterpret_cast<DL_FUNC>(&gp_solve_R), 2},
      {"alc_gradient_call_R", reinterpret_cast<DL_FUNC>(&alc_gradient_call_R), 12},
      {"gp_correlation_R", reinterpret_cast<DL_FUNC>(&gp_correlation_R), 5},
      {"gp_gradient_R", reinterpret_cast<DL_FUNC>(&gp_gradient_R), 8},
      {"alc_path_limit_R", reinterpret_cast<DL_FUNC>(&alc_path_limit_R), 1},
      {"inverse_residual_R", reinterpret_cast<DL_FUNC>(&inverse_residual_R), 6},
      {"algebra_chol_R", reinterpret_cast<DL_FUNC>(&algebra_chol_R), 2},
      {"algebra_solve_R", reinterpret_cast<DL_FUNC>(&algebra_solve_R), 4},
      {"algebra_inverse_R", reinterpret_cast<DL_FUNC>(&algebra_inverse_R), 2},
      {"algebra_explained_R", reinterpret_cast<DL_FUNC>(&algebra_explained_R), 3},
      {"algebra_matvec_R", reinterpret_cast<DL_FUNC>(&algebra_matvec_R), 3},
      {"algebra_gls_R", reinterpret_cast<DL_FUNC>(&algebra_gls_R), 2},
      {"gp_local_R", reinterpret_cast<DL_FUNC>(&gp_local_R), 13},
      {"factor_alc_R", reinterpret_cast<DL_FUNC>(&factor_alc_R), 15},
      {"factor_W_R", reinterpret_cast<DL_FUNC>(&factor_W_R), 6},
      {"factor_append_R", reinterpret_cast<DL_FUNC>(&factor_append_R), 9},
      {"own_exp_R", reinterpret_cast<DL_FUNC>(&own_exp_R), 1},
      {"own_log_R", reinterpret_cast<DL_FUNC>(&own_log_R), 1},
      {"gp_cross_solve_R", reinterpret_cast<DL_FUNC>(&gp_cross_solve_R), 3},
      {"gp_append_R", reinterpret_cast<DL_FUNC>(&gp_append_R), 6},
      {"bfgs_start_R", reinterpret_cast<DL_FUNC>(&bfgs_start_R), 6},
      {"bfgs_step_R", reinterpret_cast<DL_FUNC>(&bfgs_step_R), 3},
      {"trend_alc_R", reinterpret_cast<DL_FUNC>(&trend_alc_R), 13},
  };
  const auto* calls = static_cast<const R_CallMethodDef*>(r.others[0]);
  ASSERT_NE(calls, nullptr);
  const std::size_t count = sizeof want / sizeof want[0];
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_STREQ(calls[i].name, want[i].name);
    EXPECT_EQ(calls[i].fun, want[i].fun) << want[i].name;
    EXPECT_EQ(calls[i].numArgs, want[i].args) << want[i].name;
  }
  // The terminator must follow directly after the last expected entry, so an extra routine at the
  // end of the table shows up here.
  EXPECT_EQ(calls[count].name, nullptr);
  // These are the tables for .Fortran and .External routines, and none are registered.
  EXPECT_EQ(r.others[1], nullptr);
  EXPECT_EQ(r.others[2], nullptr);
  EXPECT_EQ(r.dynamic_calls, 1);
  // With dynamic lookup switched off, R finds the package's routines only through the tables
  // above, so a routine absent from them can't be called by name.
  EXPECT_EQ(r.use_dynamic, 0);
  // The own exp, lent to C code outside the library.
  EXPECT_EQ(r.callables, 1);
  // Other packages fetch the function by exactly this pair of package and routine name, so
  // changing either string breaks them when they look it up.
  EXPECT_STREQ(r.callable_package, "Corvane");
  EXPECT_STREQ(r.callable_name, "own_exp_vector");
  EXPECT_EQ(r.callable, reinterpret_cast<const void*>(&own_exp_vector));
}

}  // namespace
