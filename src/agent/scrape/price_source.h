#pragma once
// Price sources: the interface every shopping app's source implements, and the registry that
// maps a source name to its one shared instance.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/screen/product_snapshot.h"

namespace vtq {

class ADBController;

// The app demands a login before it shows prices; the collection account must be logged in
// again. Never retried.
class LoginRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The app's rate limiting or slider verification is showing; retried after a back-off.
class RiskControlTriggered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file a source leaves in an attempt folder once it has read a product page's main price:
// the node it took, as {"dump": the dump's file name, "screenshot": the screenshot's file name
// or null, "bounds": [x1, y1, x2, y2], "text": the node's text, "price": fen or null,
// "screen": [width, height] of the dump's whole screen}.
inline constexpr std::string_view MAIN_PRICE_FILE_NAME = "main_price.json";

// The name of the source a scrape uses when the caller names none.
inline constexpr std::string_view DEFAULT_SOURCE = "dewu";

// One shopping app's way to open a product on the phone and read it. Sources hold no state
// between calls, so one instance serves every scrape. Every operation may throw LoginRequired,
// RiskControlTriggered or any other error.
class PriceSource {
 public:
  virtual ~PriceSource() = default;

  // The name under which the source is registered ("dewu").
  virtual std::string_view source_name() const = 0;

  // Brings the phone to the product's detail page; false when the page could not be reached.
  // `entry_type` and `entry_value` say how to find the product; files go into `output_dir`.
  virtual bool open_product(ADBController& adb, const std::string& entry_type,
                            const std::string& entry_value, const std::filesystem::path& output_dir,
                            bool fast_mode) const = 0;

  // Reads the open detail page (and, with `collect_skus`, each spec option's price) into a
  // snapshot; absent when the page yielded nothing to read.
  virtual std::optional<ProductSnapshot> collect(ADBController& adb,
                                                 const std::filesystem::path& output_dir,
                                                 bool collect_skus, bool fast_mode) const = 0;

  // Starts the app afresh on the phone, as opening a product starts it, and waits for its first
  // page; false when that page could not be confirmed. Throws LoginRequired when the app shows
  // its login page instead. Dumps go into `output_dir`.
  virtual bool open_app(ADBController& adb, const std::filesystem::path& output_dir) const = 0;
};

// A fixed map from source name to one source instance.
class SourceRegistry {
 public:
  // Registers `source` under its own name, replacing any earlier one of that name.
  void add(std::unique_ptr<PriceSource> source);

  // The source registered as `source_name`; throws std::runtime_error
  // "不支持的采集源: {source_name}" for an unregistered name.
  const PriceSource& get(std::string_view source_name) const;

 private:
  std::map<std::string, std::unique_ptr<PriceSource>, std::less<>> sources_;
};

}  // namespace vtq
