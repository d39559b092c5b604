#include "fpstrict.h"

#include "storage/matrix.h"

#include <R_ext/RS.h>

#include <cstddef>
#include <cstdint>

using std::uint32_t;

extern "C" double sq(double x) { return x * x; }

extern "C" double* new_vector(uint32_t len) {
  return static_cast<double*>(
      R_chk_calloc(static_cast<std::size_t>(len), sizeof(double)));
}

namespace corvane {

void take_matrix(double*** slot, uint32_t rows, uint32_t cols) {
  // A matrix without rows has no entry 0 to hold its block; it gets one entry
  // anyway, pointing at an empty block, so it is released like any other.
  const uint32_t entries = rows == 0 ? 1u : rows;
  double** M = static_cast<double**>(
      R_chk_calloc(static_cast<std::size_t>(entries), sizeof(double*)));
  *slot = M;
  const uint32_t elements = rows * cols;  // 32-bit product by contract
  double* block = static_cast<double*>(
      R_chk_calloc(static_cast<std::size_t>(elements), sizeof(double)));
  M[0] = block;
  if (rows >= 2) M[1] = block + static_cast<std::size_t>(cols);
  uint32_t start = 2u * cols;
  for (uint32_t i = 2; i < rows; ++i) {
    M[i] = M[0] + static_cast<std::size_t>(start);
    start += cols;
  }
}

void release_matrix(double** M) {
  if (M == nullptr) return;
  // The pointer array comes zero-filled, so entry 0 is null until the block
  // request has returned; the block is found through entry 0, which therefore
  // must still point at it.
  if (M[0] != nullptr) R_chk_free(M[0]);
  R_chk_free(M);
}

}  // namespace corvane

extern "C" double** new_matrix(uint32_t rows, uint32_t cols) {
  double** M = nullptr;
  corvane::take_matrix(&M, rows, cols);
  return M;
}

extern "C" double** new_matrix_bones(double* v, uint32_t rows, uint32_t cols) {
  double** M = static_cast<double**>(
      R_chk_calloc(static_cast<std::size_t>(rows), sizeof(double*)));
  uint32_t start = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    M[i] = v + static_cast<std::size_t>(start);
    start += cols;
  }
  return M;
}

extern "C" void delete_matrix(double** M) {
  R_chk_free(M[0]);
  R_chk_free(M);
}
