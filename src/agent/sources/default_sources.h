#pragma once
// The system's own price sources, and the scrape entry point that uses them.

#include <string_view>

#include "agent/platform/clock.h"
#include "agent/scrape/app_probe.h"
#include "agent/scrape/price_source.h"
#include "agent/scrape/scrape_driver.h"

namespace vtq {

// The system's registry, built on first use: exactly one entry, "dewu" -> DewuSource.
const SourceRegistry& default_registry();

// The source registered in the system's registry as `source_name`; throws std::runtime_error
// "不支持的采集源: {source_name}" for an unregistered name.
const PriceSource& get_source(std::string_view source_name);

// run_scrape with the system's registry.
ProductSnapshot run_scrape(const ScrapeRequest& request, Clock& clock = system_clock());

// probe_app with the system's registry.
AppProbeResult probe_app(const AppProbeRequest& request, Clock& clock = system_clock());

}  // namespace vtq
