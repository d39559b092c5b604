/*
 * Checks the matrix and vector helpers through the log that fake_host keeps of allocator traffic.
 * Each test resets the log, makes one object, reads the count, size and address of its requests,
 * then releases it and expects nothing left live. An owning matrix is two requests, the row
 * pointers and then one block of elements, whereas a row view is a single request over storage the
 * caller keeps, and the two are released differently.
 */
#include <R_ext/RS.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_host.h"
#include "reference.h"
#include "storage/matrix.h"

namespace {

using fake_host::events;

struct Layout {
  unsigned rows, cols;
};

// GoogleTest finds this by the argument's namespace and uses it to show the parameter in failure
// messages.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.rows << " x " << l.cols; }

class MatrixLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(MatrixLayout, RowsAreContiguousOverOneZeroFilledBlock) {
  const auto [rows, cols] = GetParam();
  fake_host::reset();
  double** M = new_matrix(rows, cols);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].count, rows);
  EXPECT_EQ(events()[0].size, sizeof(double*));
  // One operand is widened first so that the product is formed in size_t and not in unsigned.
  EXPECT_EQ(events()[1].count, std::size_t(rows) * cols);
  EXPECT_EQ(events()[1].size, sizeof(double));
  const double* block = static_cast<const double*>(events()[1].ptr);
  EXPECT_EQ(static_cast<const void*>(M), events()[0].ptr);
  for (unsigned i = 0; i < rows; ++i) EXPECT_EQ(M[i], block + std::size_t(i) * cols) << i;
  // Comparing bits demands +0.0; a plain comparison would let -0.0 through.
  for (std::size_t e = 0; e < std::size_t(rows) * cols; ++e)
    EXPECT_EQ(ref::bits(block[e]), 0u) << e;

  // With the log restarted, events 0 and 1 are the two releases. The address in block is still
  // compared afterwards, but no longer read through.
  fake_host::reset();
  delete_matrix(M);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_FALSE(events()[0].request);
  EXPECT_EQ(events()[0].ptr, block);  // the block first, then the pointer array
  EXPECT_EQ(events()[1].ptr, static_cast<const void*>(M));
  EXPECT_EQ(fake_host::live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixLayout,
                         ::testing::Values(Layout{3, 4}, Layout{1, 5}, Layout{2, 3},
                                           Layout{4, 0}, Layout{1, 0}, Layout{17, 9}),
                         [](const auto& info) {
                           return std::to_string(info.param.rows) + "x" +
                                  std::to_string(info.param.cols);
                         });

TEST(Matrix, RowThreeByFourSharesElementsAcrossRowEnds) {
  fake_host::reset();
  double** M = new_matrix(3, 4);
  M[1][0] = 7.5;
  // Row 0 has four elements, so index 4 is the first of row 1, and row 2 starts at 2 * 4 = 8.
  EXPECT_EQ(M[0][4], 7.5);
  EXPECT_EQ(&M[2][0], &M[0][8]);
  delete_matrix(M);
  EXPECT_EQ(fake_host::live(), 0u);
}

TEST(Matrix, NoRowsStillGivesAHandleDeleteMatrixAccepts) {
  fake_host::reset();
  double** M = new_matrix(0, 6);
  ASSERT_EQ(events().size(), 2u);
  // One entry is requested so that entry 0 exists to hold the (empty) block.
  EXPECT_EQ(events()[0].count, 1u);
  EXPECT_EQ(events()[1].count, 0u);
  EXPECT_EQ(static_cast<const void*>(M[0]), events()[1].ptr);
  delete_matrix(M);
  EXPECT_EQ(fake_host::live(), 0u);
}

TEST(RowView, PointsIntoCallerStorageWithoutTouchingIt) {
  double v[6] = {1, 2, 3, 4, 5, 6};
  fake_host::reset();
  double** V = new_matrix_bones(v, 3, 2);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].count, 3u);
  EXPECT_EQ(events()[0].size, sizeof(double*));
  EXPECT_EQ(V[0], v);
  EXPECT_EQ(V[1], v + 2);
  EXPECT_EQ(V[2], v + 4);
  // Just the pointer array is released here. delete_matrix would release what V[0] points to as
  // well, and that is the caller's array.
  R_chk_free(V);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], i + 1.0);
  EXPECT_EQ(fake_host::live(), 0u);
}

TEST(RowView, NoRowsIsOneRequestAndNothingWritten) {
  double v = 1;
  fake_host::reset();
  double** V = new_matrix_bones(&v, 0, 5);
  ASSERT_EQ(events().size(), 1u);
  // Unlike new_matrix, a view without rows gets no spare entry, so V[0] must not be read.
  EXPECT_EQ(events()[0].count, 0u);
  EXPECT_EQ(v, 1.0);
  R_chk_free(V);
  EXPECT_EQ(fake_host::live(), 0u);
}

TEST(Vector, IsZeroFilledFromOneRequest) {
  fake_host::reset();
  double* x = new_vector(5);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].count, 5u);
  EXPECT_EQ(events()[0].size, sizeof(double));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ref::bits(x[i]), 0u);
  R_chk_free(x);
  EXPECT_EQ(fake_host::live(), 0u);
}

TEST(Sq, IsOneMultiplication) {
  EXPECT_EQ(sq(-3.0), 9.0);
  EXPECT_TRUE(std::isnan(sq(std::numeric_limits<double>::quiet_NaN())));
  // The square, 1e400, is beyond the largest double and overflows to infinity. Below, the product
  // of two negative zeros is +0.0, whose bits are all clear.
  EXPECT_EQ(sq(1e200), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ref::bits(sq(-0.0)), 0u);
}

}  // namespace
