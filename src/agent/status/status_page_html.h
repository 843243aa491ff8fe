#pragma once
// The status page itself: one self-contained HTML document (styles and script inline).

#include <string_view>

namespace vtq {

extern const std::string_view STATUS_PAGE_HTML;

}  // namespace vtq
