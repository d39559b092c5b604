/*
 * Adapts alcTovik to a caller that passes every argument by pointer, as R's .C interface does.
 * alcTovik_R packs the pointers into one Entry and gives it to with_release along with run, which
 * builds row views and computes, and release, which frees those views. The values land directly in
 * the caller's alc array.
 */
#include "fpstrict.h"

#include "host/entry.h"

#include <R_ext/RS.h>

#include <cstdint>

#include "criterion/criterion.h"
#include "storage/guard.h"
#include "storage/matrix.h"

namespace {

// Filled by position in alcTovik_R, so the field order must match that initialiser; swapping two
// neighbours of one type, such as n and m, would still compile.
struct Entry {
  double* X;
  int* n;
  int* m;
  double* Ki;
  double* d;
  double* nug;
  int* nc;
  double* Xc;
  int* nr;
  double* Xr;
  double* scale;
  double* vr;
  int* p;
  int* aux;
  double* alc;

  // Row views over the host's arrays; null until made.
  double** Xr_rows;
  double** Xc_rows;
  double** Ki_rows;
  double** X_rows;
};

void run(void* data) {
  Entry& e = *static_cast<Entry*>(data);
  const int m = *e.m, n = *e.n, nc = *e.nc, nr = *e.nr;
  const auto um = static_cast<std::uint32_t>(m);
  const auto un = static_cast<std::uint32_t>(n);

  // Each view is stored in the Entry as soon as it is made, not in a local, so release can find it
  // even if a later step fails.
  e.Xr_rows = new_matrix_bones(e.Xr, static_cast<std::uint32_t>(nr), um);
  e.Xc_rows = new_matrix_bones(e.Xc, static_cast<std::uint32_t>(nc), um);
  e.Ki_rows = new_matrix_bones(e.Ki, un, un);
  e.X_rows = new_matrix_bones(e.X, un, um);

  alcTovik(m, e.X_rows, e.Ki_rows, *e.d, *e.nug, n, *e.scale, nc, e.Xc_rows, nr,
           e.Xr_rows, e.vr, e.p, *e.aux, e.alc);
}

// A view owns only its pointer array: it goes to the host's free, never to
// delete_matrix, which would free the host's array under it.
void release(void* data) {
  Entry& e = *static_cast<Entry*>(data);
  // Null marks a view that was never made: if run stops after two views, just those two are freed.
  if (e.Xr_rows != nullptr) R_chk_free(e.Xr_rows);
  if (e.Xc_rows != nullptr) R_chk_free(e.Xc_rows);
  if (e.Ki_rows != nullptr) R_chk_free(e.Ki_rows);
  if (e.X_rows != nullptr) R_chk_free(e.X_rows);
}

}  // namespace

extern "C" void alcTovik_R(double* X, int* n, int* m, double* Ki, double* d, double* nug,
                           int* nc, double* Xc, int* nr, double* Xr, double* scale,
                           double* vr, int* p, int* aux, double* alc) {
  Entry e{X,     n,  m, Ki,  d,   nug,     nc,      Xc,      nr,     Xr,
          scale, vr, p, aux, alc, nullptr, nullptr, nullptr, nullptr};
  corvane::with_release(run, release, &e);
}
