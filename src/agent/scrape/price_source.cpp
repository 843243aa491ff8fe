/*
 * Keeps each price source under its own name and hands out references that hold until that source
 * is replaced or the registry is destroyed.
 */
#include "agent/scrape/price_source.h"

#include <stdexcept>
#include <utility>

namespace vtq {

void SourceRegistry::add(std::unique_ptr<PriceSource> source) {
  // A null source is ignored, so get can dereference whatever it finds.
  if (!source) return;
  std::string name(source->source_name());
  sources_.insert_or_assign(std::move(name), std::move(source));
}

const PriceSource& SourceRegistry::get(std::string_view source_name) const {
  const auto it = sources_.find(source_name);
  if (it == sources_.end()) {
    throw std::runtime_error("不支持的采集源: " + std::string(source_name));
  }
  return *it->second;
}

}  // namespace vtq
