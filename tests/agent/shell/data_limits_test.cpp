#include "agent/shell/data_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vtq {
namespace {

TEST(DataLimits, DefaultsFollowTheFileSystemAndTheOperatorsValuesWin) {
  const std::uint64_t GiB = DATA_GIB;
  const struct {
    std::uint64_t capacity;
    DataLimits limits;
    std::uint64_t budget;
    std::uint64_t floor;
  } cases[] = {
      {10 * GiB, {}, 1 * GiB, 3 * GiB / 2},
      {100 * GiB, {}, 10 * GiB, 4 * GiB},
      {1000 * GiB, {}, 20 * GiB, 4 * GiB},
      {1000 * GiB, {5 * GiB, 0}, 5 * GiB, 0},
      {1000 * GiB, {0, 1 * GiB}, 0, 1 * GiB},
      // A capacity the product would overflow still gives the caps.
      {std::numeric_limits<std::uint64_t>::max(), {}, 20 * GiB, 4 * GiB},
      // Unknown capacity: no default limit at all.
      {0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budget_for(c.limits, c.capacity), c.budget) << c.capacity;
    EXPECT_EQ(floor_for(c.limits, c.capacity), c.floor) << c.capacity;
  }
}

}  // namespace
}  // namespace vtq
