#pragma once
// The p-th percentile (0..1) of a sample by the nearest rank; -1 for an empty one.

#include <algorithm>
#include <cstddef>
#include <vector>

inline double nearestRankPercentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}
