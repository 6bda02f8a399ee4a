#pragma once
// Assignment among grouped centers, for fits with many clusters: a row measures every group's
// center, then only the centers of the groups nearest to it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/matrix.hpp"

namespace vantorix {

struct GroupedAssignment {
  std::vector<size_t> labels;
  double distance_sum = 0.0;  // the rows' squared kernel distances to their labels, summed in row order
};

// centers (k x d) are grouped: group g holds centers [first[g], first[g + 1]) (first has G + 1
// entries, from 0 to k, never decreasing); group_centers is G x d. Each row ranks every group
// center by |g|^2 / 2 - x.g, keeps its `probes` nearest groups (the lower group on ties, NaN never
// kept before a number), and takes the nearest center of those groups by the direct kernel (the lower index on
// ties, NaN never winning; a row with no finite distance takes the lowest candidate).
GroupedAssignment assign_grouped(MatrixView<const float> data, MatrixView<const float> centers,
                                 std::span<const uint64_t> first, MatrixView<const float> group_centers, size_t probes);

// Float64 sums (k x d, row-major) and counts of the rows of each label. Each center's rows are
// added in row order, so the sums do not depend on the number of threads.
void sums_by_label(MatrixView<const float> data, std::span<const uint32_t> labels, size_t k, std::vector<double>& sums,
                   std::vector<uint64_t>& counts);

}  // namespace vantorix
