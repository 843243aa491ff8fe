#pragma once
// The status page and the run page: self-contained HTML documents (styles and script inline).

#include <string_view>

namespace vtq {

extern const std::string_view STATUS_PAGE_HTML;
// A run's page: one document for every run, which reads the run's data from its own address.
extern const std::string_view RUN_PAGE_HTML;

}  // namespace vtq
