#pragma once
// The configuration family: the daemon settings file config.json read whole, a fixed set of its
// keys changed, and where the file lives.
//
//   GET   /api/config            200 the settings record; 500 internal
//   PATCH /api/config            200 {"updated": <the change as received>}; 400 validation
//   GET   /api/config/raw-path   200 {"path": <config.json>}
//
// Every key of a change is checked against the table below and every value against its JSON type
// and the range of the field it is stored in before anything is read or written; a change that
// fails a check writes nothing. The running daemon applies a change at its next settings reload
// or start.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/httpserver/router.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

// What a changeable key holds.
enum class ConfigValueKind {
  kText,      // logLevel: any text
  kDuration,  // a number of seconds or a duration text; stored in nanoseconds
  kInteger,   // a number, any fraction dropped
  kFloat,     // a number
  kTray,      // an object: enabled (bool)
  kWeb,       // an object: enabled (bool), port (number, 0-65535, any fraction dropped)
};
// The kind of a key that PATCH may change (compared exactly), or nullopt.
std::optional<ConfigValueKind> PatchableConfigKey(std::string_view key);

// The first problem of value for key, as the 400 text; nothing for a good value.
[[nodiscard]] base::Error ValidateConfigValue(std::string_view key, const base::JsonValue& value);
// Whether value is a number of seconds or a text that reads as a duration.
bool IsDurationValue(const base::JsonValue& value);
// A validated duration value: a number as that many seconds, a text as it reads.
base::Result<base::Duration> DurationFromAny(const base::JsonValue& value);
// A validated number truncated towards zero; fails when it does not fit an int64.
base::Result<int64_t> IntegerFromNumber(const base::JsonValue& value);

class ConfigAccessor {
 public:
  virtual ~ConfigAccessor() = default;
  // The settings record in its file form (a missing file: the empty record).
  virtual base::Result<base::RawJSON> Load() = 0;
  // Applies the validated members (key, value) to the file.
  [[nodiscard]] virtual base::Error Patch(const std::vector<base::JsonMember>& change) = 0;
  virtual std::string RawPath() = 0;
};

class ConfigHandler final : public HandlerRegistrar {
 public:
  explicit ConfigHandler(std::shared_ptr<ConfigAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Patch(httpserver::ResponseWriter& w, httpserver::Request& r);
  void RawPath(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<ConfigAccessor> accessor_;
};

}  // namespace torvelin::web::api
