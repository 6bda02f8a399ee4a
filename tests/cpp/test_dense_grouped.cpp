#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "dense/dense_grouped.hpp"
#include "kernels/simd.hpp"

using namespace vantorix;

namespace {

Matrix<float> random_matrix(SeededRng& rng, size_t rows, size_t cols) {
  Matrix<float> m(rows, cols);
  for (float& v : m.values) v = float(rng.uniform_f64(-1.0, 1.0));
  return m;
}

}  // namespace

// Run under every kernel table (the suite also runs with SIMD off): with every group probed the
// grouped assignment is the direct kernel's nearest center, whichever form ranks the groups.
TEST(DenseGrouped, EveryGroupProbedIsTheNearestCenter) {
  SeededRng rng(11);
  const Matrix<float> data = random_matrix(rng, 300, 37), centers = random_matrix(rng, 20, 37);
  const std::vector<uint64_t> first = {0, 5, 5, 12, 20};  // one empty group
  const Matrix<float> groups = random_matrix(rng, 4, 37);
  const GroupedAssignment got = assign_grouped(data.view(), centers.view(), first, groups.view(), 4);
  double sum = 0.0;
  for (size_t r = 0; r < data.rows; ++r) {
    const auto [label, distance] = nearest_l2_center(data.row(r), std::span<const float>(centers.values), 20, 37);
    EXPECT_EQ(got.labels[r], label) << "row " << r;
    sum += double(distance);
  }
  EXPECT_EQ(got.distance_sum, sum);
}

TEST(DenseGrouped, SumsFollowTheLabelsInRowOrder) {
  SeededRng rng(12);
  const Matrix<float> data = random_matrix(rng, 500, 9);
  std::vector<uint32_t> labels(500);
  for (size_t r = 0; r < labels.size(); ++r) labels[r] = uint32_t((r * 7) % 13 == 0 ? 3 : r % 5);
  std::vector<double> sums;
  std::vector<uint64_t> counts;
  sums_by_label(data.view(), labels, 6, sums, counts);
  std::vector<double> want(6 * 9, 0.0);
  std::vector<uint64_t> want_counts(6, 0);
  for (size_t r = 0; r < 500; ++r) {
    ++want_counts[labels[r]];
    for (size_t c = 0; c < 9; ++c) want[labels[r] * 9 + c] += double(data.at(r, c));
  }
  EXPECT_EQ(sums, want);  // the same additions in the same order
  EXPECT_EQ(counts, want_counts);
  labels[17] = 6;
  EXPECT_THROW(sums_by_label(data.view(), labels, 6, sums, counts), VantorixError);
}
