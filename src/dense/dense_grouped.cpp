#include "dense/dense_grouped.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/parallel.hpp"
#include "kernels/dense_kernels.hpp"
#include "kernels/simd.hpp"

namespace vantorix {

namespace {

void check_groups(MatrixView<const float> data, MatrixView<const float> centers, std::span<const uint64_t> first,
                  MatrixView<const float> group_centers, size_t probes) {
  const size_t k = centers.rows, d = centers.cols, groups = group_centers.rows;
  if (k == 0 || groups == 0) throw VantorixError::message("centers and group_centers must have rows");
  if (data.cols != d || group_centers.cols != d) {
    throw VantorixError::message("data, centers and group_centers must have the same number of columns, got " +
                                 std::to_string(data.cols) + ", " + std::to_string(d) + " and " +
                                 std::to_string(group_centers.cols));
  }
  if (first.size() != groups + 1 || first.front() != 0 || first.back() != k ||
      !std::is_sorted(first.begin(), first.end())) {
    throw VantorixError::message("group_first must hold " + std::to_string(groups + 1) +
                                 " non-decreasing entries from 0 to " + std::to_string(k));
  }
  if (probes == 0 || probes > groups) {
    throw VantorixError::message("probes must be between 1 and the number of groups (" + std::to_string(groups) +
                                 "), got " + std::to_string(probes));
  }
}

// Positions 0..keys.size() by key, ascending within each key (a counting sort): the positions
// of key b are order[offset[b]:offset[b + 1]]. Every key is below `buckets`.
template <class Key>
void order_by_key(std::span<const Key> keys, size_t buckets, std::vector<size_t>& offset, std::vector<size_t>& order) {
  offset.assign(buckets + 1, 0);
  for (Key key : keys) ++offset[size_t(key) + 1];
  for (size_t b = 0; b < buckets; ++b) offset[b + 1] += offset[b];
  std::vector<size_t> next(offset.begin(), offset.end() - 1);
  order.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[next[size_t(keys[i])]++] = i;
}

}  // namespace

GroupedAssignment assign_grouped(MatrixView<const float> data, MatrixView<const float> centers_view,
                                 std::span<const uint64_t> first, MatrixView<const float> group_view, size_t probes) {
  check_groups(data, centers_view, first, group_view, probes);
  const Matrix<float> centers = Matrix<float>::copy_named(centers_view, "centers");
  const Matrix<float> groups_m = Matrix<float>::copy_named(group_view, "group_centers");
  const size_t n = data.rows, d = centers.cols, groups = groups_m.rows, p = probes;
  const size_t pairs = checked_mul(n, p, "rows x probes");
  GroupedAssignment out;
  out.labels.assign(n, 0);
  if (n == 0) return out;
  const bool contiguous = data.is_c_contiguous();

  // 1. each row's probed groups, ascending. Groups are only ranked, so |g|^2 / 2 - x.g stands for
  // the distance (one multiply-add per value instead of a subtract and one); the dot products by
  // the packed wide form where the kernel table has one, group by group otherwise.
  std::vector<uint32_t> probed(pairs);
  std::optional<PackedCenters> packed;
  if (kernels().packed_centers) packed.emplace(groups_m);
  std::vector<float> half_norms(groups);
  for (size_t g = 0; g < groups; ++g) {
    const std::span<const float> gc(groups_m.data() + g * d, d);
    half_norms[g] = 0.5f * nearest_dot_center(gc, gc, 1, d).second;
  }
  parallel_chunks(n, 256, [&](size_t begin, size_t end) {
    std::vector<float> row(d), values(packed ? 4 * packed->groups : groups);
    std::vector<uint32_t> order(groups);
    for (size_t r = begin; r < end; ++r) {
      for (size_t c = 0; c < d; ++c) row[c] = data.at(r, c);
      if (packed) {
        packed_dot_all(row.data(), *packed, values.data());
      } else {
        for (size_t g = 0; g < groups; ++g) {
          values[g] = nearest_dot_center(row, std::span<const float>(groups_m.data() + g * d, d), 1, d).second;
        }
      }
      for (size_t g = 0; g < groups; ++g) {
        values[g] = half_norms[g] - values[g];
        if (std::isnan(values[g])) values[g] = std::numeric_limits<float>::infinity();
      }
      std::iota(order.begin(), order.end(), 0u);
      std::partial_sort(order.begin(), order.begin() + ptrdiff_t(p), order.end(), [&](uint32_t a, uint32_t b) {
        return values[a] < values[b] || (values[a] == values[b] && a < b);
      });
      std::sort(order.begin(), order.begin() + ptrdiff_t(p));
      std::copy(order.begin(), order.begin() + ptrdiff_t(p), probed.begin() + ptrdiff_t(r * p));
    }
  });

  // 2. the (row, probe) pairs of each group, in row order
  std::vector<size_t> offset, pair_of;
  order_by_key<uint32_t>(probed, groups, offset, pair_of);

  // 3. group by group, so that a group's centers stay in cache while its rows are measured: the
  // nearest center of the group for each pair (first strict minimum, NaN never winning)
  std::vector<float> pair_best(pairs);
  std::vector<size_t> pair_label(pairs);
  parallel_chunks(groups, 1, [&](size_t begin, size_t end) {
    std::vector<float> row(contiguous ? 0 : d);
    for (size_t g = begin; g < end; ++g) {
      const size_t lo = first[g], hi = first[g + 1];
      const std::span<const float> range(centers.data() + lo * d, (hi - lo) * d);
      for (size_t at = offset[g]; at < offset[g + 1]; ++at) {
        const size_t pair = pair_of[at], r = pair / p;
        std::span<const float> q;
        if (contiguous) {
          q = std::span<const float>(data.data + ptrdiff_t(r) * data.row_stride, d);
        } else {
          for (size_t c = 0; c < d; ++c) row[c] = data.at(r, c);
          q = row;
        }
        const auto [j, v] = nearest_l2_center(q, range, hi - lo, d);  // (0, +inf) for an empty group
        pair_best[pair] = v;
        pair_label[pair] = lo + j;
      }
    }
  });

  // 4. each row's nearest over its probes in ascending group order: ties keep the lower center; a
  // row with no finite distance takes its first candidate (center 0 when its groups are empty)
  for (size_t r = 0; r < n; ++r) {
    float best = std::numeric_limits<float>::infinity();
    size_t found = centers.rows;
    for (size_t i = 0; i < p; ++i) {
      const size_t pair = r * p + i, g = probed[pair];
      if (first[g] == first[g + 1]) continue;
      if (found == centers.rows || pair_best[pair] < best) best = std::min(best, pair_best[pair]), found = pair_label[pair];
    }
    out.labels[r] = found == centers.rows ? 0 : found;
    out.distance_sum += double(best);
  }
  return out;
}

void sums_by_label(MatrixView<const float> data, std::span<const uint32_t> labels, size_t k, std::vector<double>& sums,
                   std::vector<uint64_t>& counts) {
  const size_t n = data.rows, d = data.cols;
  if (labels.size() != n) {
    throw VantorixError::message("labels: expected " + std::to_string(n) + " labels, one per row, got " +
                                 std::to_string(labels.size()));
  }
  for (size_t r = 0; r < n; ++r) {
    if (labels[r] >= k) {
      throw VantorixError::message("labels: " + std::to_string(labels[r]) + " at row " + std::to_string(r) +
                                   " is not below k = " + std::to_string(k));
    }
  }
  std::vector<size_t> offset, order;  // rows by label, ascending within each
  order_by_key(labels, k, offset, order);
  counts.resize(k);
  for (size_t c = 0; c < k; ++c) counts[c] = offset[c + 1] - offset[c];
  sums = allocating(saturating_mul(saturating_mul(k, d), sizeof(double)), "the sums",
                    [&] { return std::vector<double>(k * d, 0.0); });
  parallel_chunks(k, 16, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      double* s = sums.data() + c * d;
      for (size_t i = offset[c]; i < offset[c + 1]; ++i) {
        const size_t r = order[i];
        for (size_t col = 0; col < d; ++col) s[col] += double(data.at(r, col));
      }
    }
  });
}

}  // namespace vantorix
