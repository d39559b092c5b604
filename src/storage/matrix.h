// Room storage/: vectors and matrices from the host allocator, and their
// release on every way out of a call (guard.h). It includes nothing of the
// library but the files at the top of src/ (the rooms' order:
// tests/structure/rooms.sh).
//
// Vectors, row-pointer matrices and row views.
//
// Every matrix is passed around as a handle: a pointer to an array of row
// pointers, so element (i, j) is M[i][j] whether the rows belong to a
// row-pointer matrix (new_matrix, which owns one zero-filled row-major block)
// or to a row view (new_matrix_bones, which points into the caller's storage).
// All storage comes from the host allocator and goes back through its free.
//
// Counts are 32-bit unsigned, and the products rows * cols and i * cols are
// taken in 32-bit unsigned arithmetic: a block holds at most 2^32 - 1 elements
// and a view spans at most (rows - 1) * cols <= 2^32 - 1.
#ifndef CORVANE_STORAGE_MATRIX_H
#define CORVANE_STORAGE_MATRIX_H

#include <cstdint>

extern "C" {

// x * x, one multiplication.
double sq(double x);

// len zero-filled doubles; release with R_chk_free.
double* new_vector(std::uint32_t len);

// rows x cols zero-filled doubles behind rows row pointers; release with
// delete_matrix. rows == 0 gives a handle whose single entry points at an empty
// block, so that delete_matrix still accepts it.
double** new_matrix(std::uint32_t rows, std::uint32_t cols);

// Row pointers over the caller's row-major storage v; release the handle alone
// with R_chk_free, never with delete_matrix (which would free v).
double** new_matrix_bones(double* v, std::uint32_t rows, std::uint32_t cols);

// Releases the block (found through entry 0), then the pointer array.
void delete_matrix(double** M);

}  // extern "C"

namespace corvane {

// new_matrix in two visible steps: *slot receives the pointer array as soon as
// the host hands it out, before the block is requested, so that an owner whose
// call is cut short by a failed request still finds everything it must release
// (release_matrix). new_matrix is exactly this with a slot of its own.
void take_matrix(double*** slot, std::uint32_t rows, std::uint32_t cols);

// Releases what take_matrix left in *slot, however far it got; nothing when
// *slot is null. After a complete take_matrix this is delete_matrix.
void release_matrix(double** M);

}  // namespace corvane

#endif  // CORVANE_STORAGE_MATRIX_H
