#pragma once
// Rounding of computed amounts to whole units.

namespace vtq {

// The integer nearest to `value`, ties to the even neighbour (2.5 -> 2, 3.5 -> 4, -2.5 -> -2),
// whatever the floating-point rounding mode is. NaN and infinities come back unchanged.
double round_half_even(double value);

}  // namespace vtq
