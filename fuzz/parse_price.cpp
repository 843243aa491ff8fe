// Any byte string is a price text: parse_price answers without raising, never a negative price.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/screen/text_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto price = vtq::parse_price(text);
  if (price && *price < 0) std::abort();
  if (text.empty() && price) std::abort();
  return 0;
}
