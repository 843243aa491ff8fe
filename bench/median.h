#pragma once
// The median the benchmarks report: the middle value, or the mean of the two middle values.

#include <algorithm>
#include <cstddef>
#include <vector>

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}
