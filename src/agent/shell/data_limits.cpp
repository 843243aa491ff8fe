/*
 * Resolves each limit to the operator's value as given, 0 included, or else to a capped share of
 * the capacity.
 */
#include "agent/shell/data_limits.h"

#include <algorithm>

namespace vtq {
namespace {

// Split so that a capacity near 2^64 bytes cannot overflow the product.
std::uint64_t share_capped(std::uint64_t capacity, std::uint64_t percent, std::uint64_t cap) {
  // For 250 bytes at 15 percent: 2 * 15 + 50 * 15 / 100 = 37, the same as the rounded-down direct
  // product.
  return std::min(capacity / 100 * percent + capacity % 100 * percent / 100, cap);
}

}  // namespace

std::uint64_t budget_for(const DataLimits& limits, std::uint64_t capacity) {
  return limits.max_bytes ? *limits.max_bytes
                          : share_capped(capacity, DATA_BUDGET_PERCENT, DATA_BUDGET_CAP);
}

std::uint64_t floor_for(const DataLimits& limits, std::uint64_t capacity) {
  return limits.min_free ? *limits.min_free
                         : share_capped(capacity, DATA_FLOOR_PERCENT, DATA_FLOOR_CAP);
}

}  // namespace vtq
