// Any byte string is a spec text: normalize_spec answers without raising; a result is
// non-empty, carries no outer space, and normalising it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/screen/text_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto spec = vtq::normalize_spec(text);
  if (!spec) return 0;
  if (spec->empty() || spec->front() == ' ' || spec->back() == ' ') std::abort();
  if (vtq::normalize_spec(*spec) != spec) std::abort();
  return 0;
}
