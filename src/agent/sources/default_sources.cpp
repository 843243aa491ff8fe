// The system's own sources and the entry points that use them. Kept apart from the registry and
// the driver so that those build and test without the app flows behind the real sources.
#include <memory>

#include "agent/dewu/dewu_source.h"
#include "agent/sources/default_sources.h"

namespace vtq {

const SourceRegistry& default_registry() {
  // Built once, on first use; sources are stateless, so every scrape may share them.
  static const SourceRegistry registry = [] {
    SourceRegistry r;
    r.add(std::make_unique<DewuSource>());
    return r;
  }();
  return registry;
}

const PriceSource& get_source(std::string_view source_name) {
  return default_registry().get(source_name);
}

ProductSnapshot run_scrape(const ScrapeRequest& request, Clock& clock) {
  return run_scrape(request, clock, default_registry());
}

AppProbeResult probe_app(const AppProbeRequest& request, Clock& clock) {
  return probe_app(request, clock, default_registry());
}

}  // namespace vtq
