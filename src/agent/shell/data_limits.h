#pragma once
// The data directory's two limits as the operator sets them (--max-data-size,
// --min-free-space) and what they come to on a file system: what the node keeps to and what
// the doctor judges against.

#include <cstdint>
#include <optional>

namespace vtq {

inline constexpr std::uint64_t DATA_GIB = std::uint64_t{1} << 30;
// Defaults of the two limits: a share of the file system, at most a cap.
inline constexpr std::uint64_t DATA_BUDGET_PERCENT = 10;
inline constexpr std::uint64_t DATA_BUDGET_CAP = 20 * DATA_GIB;
inline constexpr std::uint64_t DATA_FLOOR_PERCENT = 15;
inline constexpr std::uint64_t DATA_FLOOR_CAP = 4 * DATA_GIB;

// The limits as the operator set them: absent means the default, 0 no limit.
struct DataLimits {
  std::optional<std::uint64_t> max_bytes;  // what run folders may take in all
  std::optional<std::uint64_t> min_free;   // what must stay free on the file system
};

// The limits in force on a file system of `capacity` bytes (0: no limit).
std::uint64_t budget_for(const DataLimits& limits, std::uint64_t capacity);
std::uint64_t floor_for(const DataLimits& limits, std::uint64_t capacity);

}  // namespace vtq
