// Any byte string is a sales text: parse_sold_count answers without raising, never a negative
// count.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/screen/text_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto count = vtq::parse_sold_count(text);
  if (count && *count < 0) std::abort();
  if (text.empty() && count) std::abort();
  return 0;
}
