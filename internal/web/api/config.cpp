/*
 * Serves the settings file over HTTP and guards what a PATCH may change. A key table gives each
 * changeable key a kind, and the kind selects the type and range checks. Patch validates all
 * members first and calls the accessor once with the whole change, so one bad member keeps the
 * good ones from being written too. The range checks use the same conversions that yield the
 * stored values, so a value that passes also converts.
 */
#include "internal/web/api/config.h"

#include <cmath>
#include <map>

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {
namespace {

// 2^63: the first double above every int64.
constexpr double kTwo63 = 9223372036854775808.0;

// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit. The transparent std::less<> lets a string_view be looked up without building a string.
const std::map<std::string, ConfigValueKind, std::less<>>& PatchableKeys() {
  static const auto* const kKeys = new std::map<std::string, ConfigValueKind, std::less<>>{
      {"logLevel", ConfigValueKind::kText},
      {"hermesWatchInterval", ConfigValueKind::kDuration},
      {"snapshotMaxAgeConversation", ConfigValueKind::kDuration},
      {"snapshotMaxAgeMemory", ConfigValueKind::kDuration},
      {"snapshotMaxAgeSkill", ConfigValueKind::kDuration},
      {"snapshotMaxAgeTool", ConfigValueKind::kDuration},
      {"snapshotCadenceConversation", ConfigValueKind::kInteger},
      {"snapshotCadenceMemory", ConfigValueKind::kInteger},
      {"snapshotCadenceSkill", ConfigValueKind::kInteger},
      {"snapshotCadenceTool", ConfigValueKind::kInteger},
      {"storeHighWatermarkGB", ConfigValueKind::kFloat},
      {"tray", ConfigValueKind::kTray},
      {"web", ConfigValueKind::kWeb},
  };
  return *kKeys;
}

// Quotes the number as it was written in the request, such as 1e300. The range text is appended
// directly, so it brings its own leading space or is empty.
base::Error OutOfRange(std::string_view key, const base::JsonValue& v, std::string_view range) {
  return base::Errorf("config: {}: {} out of range{}", key, v.NumberText(), range);
}

// The number as a finite double; fails for a literal beyond the double range.
base::Result<double> FiniteNumber(const base::JsonValue& v) {
  auto d = v.AsDouble();
  if (!d || !std::isfinite(*d)) return std::unexpected(base::NewError("number out of range"));
  return *d;
}

base::Result<base::Duration> SecondsToDuration(const base::JsonValue& v) {
  TV_ASSIGN_OR_RETURN(double s, FiniteNumber(v));
  const double ns = s * 1e9;
  // The upper bound is strict because 2^63 itself does not fit an int64, and converting such a
  // double would be undefined behaviour. For example, 1e10 seconds become 1e19 ns and are refused,
  // while 9e9 seconds still fit.
  if (!(ns >= -kTwo63 && ns < kTwo63)) {
    return std::unexpected(base::NewError("duration out of range"));
  }
  return base::Duration(static_cast<int64_t>(ns));
}

}  // namespace

std::optional<ConfigValueKind> PatchableConfigKey(std::string_view key) {
  auto it = PatchableKeys().find(key);
  if (it == PatchableKeys().end()) return std::nullopt;
  return it->second;
}

bool IsDurationValue(const base::JsonValue& value) {
  // Any number passes here, whatever its size; the range is tested separately so that the caller
  // can tell a wrong type from a number that is too large.
  if (value.IsNumber()) return true;
  return value.IsString() && base::ParseDuration(value.AsString()).has_value();
}

base::Result<base::Duration> DurationFromAny(const base::JsonValue& value) {
  if (value.IsNumber()) return SecondsToDuration(value);
  if (value.IsString()) return base::ParseDuration(value.AsString());
  return std::unexpected(base::NewError("not a duration"));
}

base::Result<int64_t> IntegerFromNumber(const base::JsonValue& value) {
  // Tried first because a double cannot hold every int64: 9223372036854775807 would round to 2^63
  // and fail the test below. Only fractions, exponents and oversized numbers need the second path.
  if (auto exact = value.AsInt64()) return *exact;
  TV_ASSIGN_OR_RETURN(double d, FiniteNumber(value));
  if (!(d >= -kTwo63 && d < kTwo63)) {
    return std::unexpected(base::NewError("number out of range"));
  }
  return static_cast<int64_t>(std::trunc(d));
}

// Checks run from key to type to range and stop at the first failure, so a message about range
// implies that the type was right.
base::Error ValidateConfigValue(std::string_view key, const base::JsonValue& value) {
  auto kind = PatchableConfigKey(key);
  if (!kind) return base::Errorf("key not allowed in PATCH /api/config: {}", key);
  const std::string_view type = JSONTypeName(value);
  switch (*kind) {
    case ConfigValueKind::kText:
      if (!value.IsString()) return base::Errorf("config: {}: expected string, got {}", key, type);
      return {};
    case ConfigValueKind::kDuration:
      if (!IsDurationValue(value)) {
        return base::Errorf("config: {}: expected duration string or number of seconds, got {}",
                            key, type);
      }
      // Only numbers need this step: a text that does not fit has already failed to parse in
      // IsDurationValue.
      if (value.IsNumber() && !SecondsToDuration(value)) {
        return OutOfRange(key, value, " (seconds)");
      }
      return {};
    case ConfigValueKind::kInteger:
      if (!value.IsNumber()) return base::Errorf("config: {}: expected number, got {}", key, type);
      if (!IntegerFromNumber(value)) return OutOfRange(key, value, "");
      return {};
    case ConfigValueKind::kFloat:
      if (!value.IsNumber()) return base::Errorf("config: {}: expected number, got {}", key, type);
      if (!FiniteNumber(value)) return OutOfRange(key, value, "");
      return {};
    case ConfigValueKind::kTray:
    case ConfigValueKind::kWeb: {
      if (!value.IsObject()) return base::Errorf("config: {}: expected object, got {}", key, type);
      // A missing "enabled" is fine, since a change may name just the members it wants to set.
      if (const base::JsonValue* en = value.Find("enabled"); en != nullptr && !en->IsBool()) {
        return base::Errorf("config: {}.enabled: expected bool, got {}", key, JSONTypeName(*en));
      }
      // A tray has nothing more to check; web goes on to its port.
      if (*kind == ConfigValueKind::kTray) return {};
      const base::JsonValue* port = value.Find("port");
      if (port == nullptr) return {};
      if (!port->IsNumber()) {
        return base::Errorf("config: {}.port: expected number, got {}", key, JSONTypeName(*port));
      }
      // The range applies to the truncated value, so 65535.9 passes as 65535 and -0.5 as 0, while
      // -1 and 70000 are refused.
      auto p = IntegerFromNumber(*port);
      if (!p || *p < 0 || *p > 65535) {
        return base::Errorf("config: {}.port: {} out of range [0, 65535]", key, port->NumberText());
      }
      return {};
    }
  }
  return {};
}

void ConfigHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/config", Bind(this, &ConfigHandler::Get));
  router.Handle("PATCH /api/config", Bind(this, &ConfigHandler::Patch));
  router.Handle("GET /api/config/raw-path", Bind(this, &ConfigHandler::RawPath));
}

void ConfigHandler::Get(httpserver::ResponseWriter& w, httpserver::Request&) {
  auto cfg = accessor_->Load();
  if (!cfg) {
    WriteError(w, 500, kCodeInternal, cfg.error().Message());
    return;
  }
  WriteJSON(w, 200, *cfg);
}

void ConfigHandler::Patch(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = ReadJSONBody(r);
  if (!body) {
    WriteError(w, 400, kCodeValidation, body.error().Message());
    return;
  }
  // null is let through here to share the "at least one key" answer with {}.
  if (!body->IsNull() && !body->IsObject()) {
    WriteError(w, 400, kCodeValidation,
               "invalid JSON: cannot unmarshal " + std::string(JSONTypeName(*body)) +
                   " into an object of settings");
    return;
  }
  // The null test comes first, so Members() is called only on an object.
  if (body->IsNull() || body->Members().empty()) {
    WriteError(w, 400, kCodeValidation, "patch body must contain at least one key");
    return;
  }
  // This loop must finish before the accessor is called; writing inside it would leave a change
  // half applied when a later member fails.
  for (const base::JsonMember& m : body->Members()) {
    if (base::Error err = ValidateConfigValue(m.Key, m.Value)) {
      WriteError(w, 400, kCodeValidation, err.Message());
      return;
    }
  }
  if (base::Error err = accessor_->Patch(body->Members())) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  struct Updated {
    base::JsonValue Change;
    static constexpr auto Fields() { return std::tuple{base::Field("updated", &Updated::Change)}; }
  };
  // The body is moved out only now, after the accessor has read its members, and the echo shows
  // the values as sent, not as converted.
  WriteJSON(w, 200, Updated{std::move(*body)});
}

void ConfigHandler::RawPath(httpserver::ResponseWriter& w, httpserver::Request&) {
  struct PathBody {
    std::string Path;
    static constexpr auto Fields() { return std::tuple{base::Field("path", &PathBody::Path)}; }
  };
  WriteJSON(w, 200, PathBody{accessor_->RawPath()});
}

}  // namespace torvelin::web::api
