/*
 * Checks that the source registry hands out one shared "dewu" instance and throws a runtime_error
 * naming the request for other names.
 */
#include "agent/sources/default_sources.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vtq {
namespace {

TEST(SourceRegistry, SystemRegistryHoldsDewuOnly) {
  EXPECT_EQ(DEFAULT_SOURCE, "dewu");
  EXPECT_EQ(get_source("dewu").source_name(), "dewu");
  EXPECT_EQ(&get_source("dewu"), &get_source("dewu"));  // one shared instance
  // Names match exactly: neither upper case nor a trailing blank finds "dewu".
  for (const char* name : {"", "x", "DEWU", "dewu "}) {
    SCOPED_TRACE(name);
    try {
      get_source(name);
      ADD_FAILURE() << "found";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), std::string("不支持的采集源: ") + name);
    }
  }
}

}  // namespace
}  // namespace vtq
