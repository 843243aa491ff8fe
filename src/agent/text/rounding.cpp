#include "agent/text/rounding.h"

#include <cmath>

namespace vtq {

// floor and fmod are exact, and the fraction can only lose its lowest bit for values in
// (-0.5, 0), where it still compares above 0.5 or equal to it and either way rounds to 0, so
// the rounding mode never changes the answer (std::nearbyint would follow it).
double round_half_even(double value) {
  const double lower = std::floor(value);
  const double fraction = value - lower;
  if (fraction < 0.5) return lower;
  if (fraction > 0.5) return lower + 1.0;
  return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

}  // namespace vtq
